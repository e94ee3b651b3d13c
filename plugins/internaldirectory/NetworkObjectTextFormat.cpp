/*
 * Converts between network objects and lines of text. On export, formatNetworkObject fills a
 * format string's placeholders in one left-to-right pass and quotes values through quoteField. On
 * import, the format string becomes a tagged regular expression, splitRecords cuts the file text
 * into records, and LineParser compiles the expression once. The parser strips the tags to leave
 * plain capture groups, then maps each group back to its placeholder. Type names are translated
 * strings, so they are read back only in the language they were written in.
 */
#include "NetworkObjectTextFormat.h"

namespace
{

const auto locationPlaceholder = QStringLiteral("%location%");
const auto namePlaceholder = QStringLiteral("%name%");
const auto hostPlaceholder = QStringLiteral("%host%");
const auto macPlaceholder = QStringLiteral("%mac%");
const auto typePlaceholder = QStringLiteral("%type%");

}

const QStringList& NetworkObjectTextFormat::formatPlaceholders()
{
    // Built on first call. Its order is the order in which placeholders are replaced and tried.
    static const QStringList placeholders{locationPlaceholder, namePlaceholder, hostPlaceholder, macPlaceholder,
                                          typePlaceholder};
    return placeholders;
}

QString NetworkObjectTextFormat::networkObjectTypeName(NetworkObject::Type type)
{
    switch (type) {
    case NetworkObject::Type::None:
        // parseNetworkObjectType reads these names back through the same tr calls; "None" and
        // "Invalid" have no reverse mapping.
        return tr("None");
    case NetworkObject::Type::Root:
        return tr("Root");
    case NetworkObject::Type::Location:
        return tr("Location");
    case NetworkObject::Type::Host:
        return tr("Computer");
    default:
        break;
    }
    return tr("Invalid");
}

NetworkObject::Type NetworkObjectTextFormat::parseNetworkObjectType(const QString& text)
{
    // Unknown text gives None, which parse then reads as a computer. A type field "Printer", for
    // example, yields a Host.
    if (text == tr("Location")) {
        return NetworkObject::Type::Location;
    }
    if (text == tr("Computer")) {
        return NetworkObject::Type::Host;
    }
    if (text == tr("Root")) {
        return NetworkObject::Type::Root;
    }
    return NetworkObject::Type::None;
}

QString NetworkObjectTextFormat::formatToExpression(const QString& format)
{
    // A quoted field may hold anything, line ends included; an unquoted one ends at a line end.
    auto expression = format;
    for (const auto& placeholder : formatPlaceholders()) {
        // Each placeholder becomes "(%name%:…)"; the "%name%:" prefix is the tag that compile
        // removes. The quoted alternative allows blanks around the quotes and doubled quotes
        // inside, and since [^"] includes line ends, it can span lines.
        expression.replace(placeholder,
                           QStringLiteral("(%1:[ \\t]*\"(?:[^\"]|\"\")*\"[ \\t]*|[^\\n\\r]*)").arg(placeholder));
    }
    return expression;
}

QString NetworkObjectTextFormat::formatToQuotedRecordExpression(const QString& format)
{
    // The unquoted field excludes line ends, the double quote and every separator character. For
    // "%name%;%host%" the class becomes [^\n\r"\;]*.
    QString unquoted = QStringLiteral("[^\\n\\r\"");
    for (const auto c : separatorCharacters(format)) {
        // Inside a class, a backslash makes any character that is no letter or digit literal.
        if (!c.isLetterOrNumber()) {
            unquoted += QLatin1Char('\\');
        }
        unquoted += c;
    }
    unquoted += QStringLiteral("]*");

    auto expression = format;
    for (const auto& placeholder : formatPlaceholders()) {
        expression.replace(placeholder,
                           QStringLiteral("(%1:[ \\t]*\"(?:[^\"]|\"\")*\"[ \\t]*|%2)").arg(placeholder, unquoted));
    }
    // \A and \z anchor the whole record, and \n? allows the line feed that splitRecords leaves at
    // a record's end. The group is non-capturing, so tag numbering is unchanged.
    return QStringLiteral("\\A(?:%1)\\n?\\z").arg(expression);
}

QString NetworkObjectTextFormat::separatorCharacters(const QString& format)
{
    // For "%name%;%host%" this gives ";". Regular-expression text counts too: "%name%\s+%host%"
    // gives "\s+", making the backslash, "s" and "+" all separators.
    auto separators = format;
    for (const auto& placeholder : formatPlaceholders()) {
        separators.remove(placeholder);
    }
    return separators;
}

QString NetworkObjectTextFormat::quoteField(const QString& value, const QString& separators)
{
    // An empty value is never quoted and reads back as empty.
    if (value.isEmpty()) {
        return value;
    }
    // The scan stops at the first reason to quote. A value say "hi" becomes "say ""hi""" in the
    // output.
    bool needsQuotes = value.front().isSpace() || value.back().isSpace();
    for (qsizetype i = 0; i < value.size() && !needsQuotes; ++i) {
        const auto c = value.at(i);
        needsQuotes = c == QLatin1Char('"') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || separators.contains(c);
    }
    if (!needsQuotes) {
        return value;
    }
    auto quoted = value;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QStringList NetworkObjectTextFormat::splitRecords(const QString& text, const QString& separators, bool quotedFields,
                                                  QList<int>* lineNumbers)
{
    QStringList records;
    QString record;
    int line = 1;
    int recordLine = 1;
    bool inQuotes = false;
    // True where a field begins: at the start of a record and after a separator character,
    // blanks between not counted.
    bool fieldStart = true;

    // A record ended by a line end gets a line feed whatever the file used (CR, LF or CRLF). The
    // next record begins on the line just counted.
    const auto finish = [&](bool lineEnd) {
        if (lineEnd) {
            record += QLatin1Char('\n');
        }
        records.append(record);
        if (lineNumbers) {
            lineNumbers->append(recordLine);
        }
        record.clear();
        recordLine = line;
        fieldStart = true;
    };

    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto c = text.at(i);
        const bool lineEnd = c == QLatin1Char('\n') || c == QLatin1Char('\r');
        if (lineEnd) {
            // CRLF counts as one line end; inside quotes both characters are kept as they are.
            const bool crlf = c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n');
            if (inQuotes) {
                record += c;
                if (crlf) {
                    record += text.at(++i);
                }
                ++line;
                continue;
            }
            if (crlf) {
                ++i;
            }
            ++line;
            finish(true);
            continue;
        }

        record += c;
        // Without quoted fields, every line end ends a record and double quotes have no meaning.
        if (!quotedFields) {
            continue;
        }
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                // A doubled quote is an escaped quote: both characters are kept and the field
                // stays open. A single quote closes the field, and fieldStart turns false so a
                // later quote in the same field can't reopen it.
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    record += text.at(++i);
                } else {
                    inQuotes = false;
                    fieldStart = false;
                }
            }
        } else if (c == QLatin1Char('"') && fieldStart) {
            // A quote opens a field only at its start. A quote mid-field stays literal, so 5" disk
            // stays on one record.
            inQuotes = true;
        } else if (separators.contains(c)) {
            fieldStart = true;
        } else if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) {
            fieldStart = false;
        }
    }

    // Text after the last line end becomes a record without a line feed. An unclosed quote makes
    // the rest of the file one record, and empty text gives no records.
    if (!record.isEmpty()) {
        finish(false);
    }
    return records;
}

NetworkObjectTextFormat::LineParser::LineParser(const QString& expression, bool quotedFields,
                                                const QString& recordExpression) :
    m_lenient(compile(expression)),
    m_quotedFields(quotedFields)
{
    // Without a record expression, m_record keeps an empty pattern, which parse tests for.
    if (!recordExpression.isEmpty()) {
        m_record = compile(recordExpression);
    }
}

NetworkObjectTextFormat::LineParser::Expression NetworkObjectTextFormat::LineParser::compile(const QString& taggedExpression)
{
    // The pattern object is made once and kept for the life of the process.
    static const QRegularExpression tagPattern(QStringLiteral("\\((%\\w+%):[^)]+\\)"));

    Expression result;
    // Each match is a "(%x%:" group, so the tags are listed in the order their groups open.
    auto tagMatches = tagPattern.globalMatch(taggedExpression);
    while (tagMatches.hasNext()) {
        result.tags.append(tagMatches.next().captured(1));
    }

    auto untaggedExpression = taggedExpression;
    for (const auto& tag : std::as_const(result.tags)) {
        // Removing "%x%:" leaves "(" and the rest, so each tagged group becomes a plain capturing
        // group.
        untaggedExpression.replace(tag + QLatin1Char(':'), QString());
    }
    result.expression.setPattern(untaggedExpression);
    // This compiles the pattern now rather than at the first match.
    result.expression.optimize();
    return result;
}

QString NetworkObjectTextFormat::LineParser::field(const QStringList& tags, const QRegularExpressionMatch& match,
                                                   const QString& placeholder, bool trim) const
{
    // The n-th tag is capture group n, whether or not other groups of the expression carry tags.
    const auto index = tags.indexOf(placeholder);
    if (index < 0) {
        return {};
    }
    auto value = match.captured(int(index) + 1);
    if (!trim) {
        return value;
    }
    value = value.trimmed();
    // Trimming first removes the blanks that the expressions allow around quotes. "a""b" in quotes
    // gives a"b, while "a"b" in quotes has a lone inner quote and is kept as it is.
    if (m_quotedFields && value.size() >= 2 && value.front() == QLatin1Char('"') && value.back() == QLatin1Char('"')) {
        auto inner = value.mid(1, value.size() - 2);
        // Only a field whose inner quotes all come in pairs was written quoted.
        if (!QString(inner).remove(QLatin1String("\"\"")).contains(QLatin1Char('"'))) {
            return inner.replace(QLatin1String("\"\""), QLatin1String("\""));
        }
    }
    return value;
}

NetworkObject NetworkObjectTextFormat::LineParser::parse(const QString& line, QString& location) const
{
    const Expression* used = nullptr;
    QRegularExpressionMatch match;
    // The record expression, when given, is tried first; no match falls back to the lenient one.
    if (!m_record.expression.pattern().isEmpty()) {
        match = m_record.expression.match(line);
        used = match.hasMatch() ? &m_record : nullptr;
    }
    if (used == nullptr) {
        match = m_lenient.expression.match(line);
        if (!match.hasMatch()) {
            return NetworkObject();
        }
        used = &m_lenient;
    }
    const auto& tags = used->tags;

    // Without a %type% tag, every line is a computer. The type text is not trimmed, so blanks
    // around it make it unknown.
    const auto type = tags.contains(typePlaceholder) ? parseNetworkObjectType(field(tags, match, typePlaceholder, false))
                                                     : NetworkObject::Type::Host;
    auto name = field(tags, match, namePlaceholder, true);
    auto hostAddress = field(tags, match, hostPlaceholder, true);
    const auto macAddress = field(tags, match, macPlaceholder, true);

    // A location line keeps only its name and leaves the location argument untouched.
    if (type == NetworkObject::Type::Location) {
        return NetworkObject(NetworkObject::Type::Location, name);
    }

    // A location already in the variable wins over the line's field.
    if (location.isEmpty() && tags.contains(locationPlaceholder)) {
        location = field(tags, match, locationPlaceholder, true);
    }

    if (hostAddress.isEmpty()) {
        hostAddress = name;
    } else if (name.isEmpty()) {
        name = hostAddress;
    }

    return NetworkObject(NetworkObject::Type::Host, name, hostAddress, macAddress);
}

NetworkObject NetworkObjectTextFormat::toNetworkObject(const QString& line, const QString& expression, QString& location)
{
    // Compiles a new parser for this one line, without quoted fields or a record expression.
    return LineParser(expression, false).parse(line, location);
}

QString NetworkObjectTextFormat::formatNetworkObject(const NetworkObject& object, const QString& format,
                                                     const QString& locationName)
{
    const auto separators = separatorCharacters(format);
    // A format that sets quotes of its own is left to them.
    const bool quote = !separators.contains(QLatin1Char('"'));
    const auto value = [&](const QString& text) { return quote ? quoteField(text, separators) : text; };

    // The type name is never quoted.
    const QList<QPair<QString, QString>> values{{locationPlaceholder, value(locationName)},
                                                {namePlaceholder, value(object.name())},
                                                {hostPlaceholder, value(object.hostAddress())},
                                                {macPlaceholder, value(object.macAddress())},
                                                {typePlaceholder, networkObjectTypeName(object.type())}};

    // One pass over the format: a value that happens to contain a placeholder's text stays as it is.
    QString line;
    // At each position the placeholders are tried in order. Output already written is never
    // scanned again, so a name "%host%" appears literally.
    for (qsizetype i = 0; i < format.size();) {
        bool replaced = false;
        for (const auto& [placeholder, text] : values) {
            if (QStringView(format).mid(i).startsWith(placeholder)) {
                line += text;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            line += format.at(i++);
        }
    }
    return line;
}
