#pragma once

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include "NetworkObject.h"

// The line formats of the import and export files: format strings with placeholders and
// regular expressions whose capture groups are tagged with placeholders, such as "(%name%:.*)".
class NetworkObjectTextFormat
{
    Q_DECLARE_TR_FUNCTIONS(InternalDirectoryPlugin)
public:
    NetworkObjectTextFormat() = delete;

    // In the order in which they are listed and processed.
    static const QStringList& formatPlaceholders();

    static QString networkObjectTypeName(NetworkObject::Type type);
    static NetworkObject::Type parseNetworkObjectType(const QString& text);

    // Every placeholder becomes a tagged group taking a quoted field (see quoteField) or any run
    // of characters but line ends; the rest of the format string stays regular-expression text.
    static QString formatToExpression(const QString& format);

    // The format string as an expression for whole records written with quoted fields: an
    // unquoted field holds no separator character and no double quote, and the record must match
    // from its start to its end (line end aside). Lines it does not match are read with
    // formatToExpression, where the first field takes surplus separators.
    static QString formatToQuotedRecordExpression(const QString& format);

    // The text of a format string between its placeholders: the characters that separate fields.
    static QString separatorCharacters(const QString& format);

    // A value as one field of a line: enclosed in double quotes, inner quotes doubled, when it
    // holds a separator character, a double quote or a line end, or begins or ends with white
    // space (which the import would trim); otherwise unchanged.
    static QString quoteField(const QString& value, const QString& separators);

    // The records of a file's text, each ending with a line feed when a line end followed it in
    // the file: lines end with CR, LF or CRLF. With quoted fields, a line end inside a field that
    // opens with a double quote (at the start of a record or after a separator character) stays
    // part of the field. lineNumbers receives the line each record begins on, counted from 1.
    static QStringList splitRecords(const QString& text, const QString& separators, bool quotedFields,
                                    QList<int>* lineNumbers = nullptr);

    // Reads lines with one expression, compiled once.
    class LineParser
    {
    public:
        // With quotedFields, a field enclosed in double quotes is taken without its quotes and with
        // inner doubled quotes made single, and is not trimmed inside the quotes.
        // A record expression (formatToQuotedRecordExpression), when given, is tried first.
        LineParser(const QString& expression, bool quotedFields, const QString& recordExpression = {});

        // The object a line describes, or one of type None when the line does not match. The line's
        // location is set from its %location% field unless it is given already.
        NetworkObject parse(const QString& line, QString& location) const;

    private:
        struct Expression
        {
            QStringList tags;
            QRegularExpression expression;
        };
        static Expression compile(const QString& taggedExpression);
        QString field(const QStringList& tags, const QRegularExpressionMatch& match, const QString& placeholder,
                      bool trim) const;

        Expression m_lenient;
        Expression m_record;
        bool m_quotedFields;
    };

    static NetworkObject toNetworkObject(const QString& line, const QString& expression, QString& location);

    // The format string with the object's values, each quoted where needed (quoteField) unless the
    // format string sets double quotes of its own.
    static QString formatNetworkObject(const NetworkObject& object, const QString& format, const QString& locationName);
};
