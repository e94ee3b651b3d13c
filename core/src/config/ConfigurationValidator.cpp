/*
 * Checks configuration values against the type of the property they belong to and reports each
 * problem as a short translated reason, where an empty text means the value is accepted. check
 * picks a checker from the type that valueType reports. Whole numbers go through wholeNumber and
 * then checkRange, which narrows the type's limits by any range set with declareRange. checkTree
 * walks a nested data map and matches each leaf to a property found below a root object.
 * readSettingsFile loads a size-limited JSON file whose top level must be an object.
 */
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ConfigurationObject.h"
#include "ConfigurationProperty.h"
#include "ConfigurationValidator.h"

namespace Configuration
{

namespace
{

// Kept on the property object itself, so a range goes with its property.
constexpr const char* MinimumProperty = "CorlanValueMinimum";
// hasRange reports a range only when both of these names are set, and declareRange always sets
// them together.
constexpr const char* MaximumProperty = "CorlanValueMaximum";

// Every reason text here is translated in the Configuration::Validator context.
QString tr(const char* text)
{
    return QCoreApplication::translate("Configuration::Validator", text);
}

QString quoted(const QVariant& value)
{
    auto text = value.toString();
    // A text longer than this is cut: a 50-character value shows its first 40 characters and an
    // ellipsis, so a huge stored value cannot flood the message.
    constexpr int MaximumShownLength = 40;
    if (text.size() > MaximumShownLength) {
        text = text.left(MaximumShownLength) + QStringLiteral("…");
    }
    return QStringLiteral("\"%1\"").arg(text);
}

bool isText(const QVariant& value)
{
    // Byte arrays count as text too, so they pass the same text checks as strings.
    return value.metaType().id() == QMetaType::QString || value.metaType().id() == QMetaType::QByteArray;
}

bool isList(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QJsonArray:
        return true;
    default:
        return false;
    }
}

bool isStructured(const QVariant& value)
{
    // Values with inner elements, meaning any list or a map in variant or JSON form; text and
    // string-list settings refuse them.
    return isList(value) || value.metaType().id() == QMetaType::QVariantMap ||
           value.metaType().id() == QMetaType::QJsonObject;
}

// The whole number a value stands for, the way the typed properties read it: integers, integral
// floating-point numbers (JSON numbers) and decimal texts (the settings file's values).
bool wholeNumber(const QVariant& value, qint64* number)
{
    const auto& type = value.metaType();
    // Enumerations are taken by their numeric value before the switch, because their type ids are
    // not among the listed ones.
    if (type.flags().testFlag(QMetaType::IsEnumeration)) {
        *number = value.toLongLong();
        return true;
    }
    switch (type.id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        *number = value.toLongLong();
        return true;
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // An unsigned 64-bit value above the largest qint64 would turn negative on conversion, so
        // 2^63 is refused while 2^63-1 passes.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max())) {
            return false;
        }
        *number = value.toLongLong();
        return true;
    case QMetaType::Double:
    case QMetaType::Float: {
        const auto real = value.toDouble();
        // Beyond 2^53 a double no longer tells neighbouring integers apart.
        constexpr double Exact = 9007199254740992.0;
        // 3.0 gives 3, while 3.5, infinity and NaN are refused.
        if (!std::isfinite(real) || std::trunc(real) != real || std::fabs(real) > Exact) {
            return false;
        }
        *number = qint64(real);
        return true;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        bool ok = false;
        *number = value.toString().toLongLong(&ok, 10);
        return ok;
    }
    default:
        return false;
    }
}

// Empty, or a uid with or without braces; the null uid (all zeros) is one as well.
bool isUid(const QString& text)
{
    if (text.isEmpty()) {
        return true;
    }
    const auto uid = QUuid::fromString(text);
    // QUuid::fromString returns the null uid for unreadable text, so a null result passes only
    // when the text really is the all-zero uid written with or without braces.
    return !uid.isNull() || text == uid.toString(QUuid::WithoutBraces) || text == uid.toString(QUuid::WithBraces);
}

QMetaEnum metaEnum(const QMetaType& type)
{
    const auto* metaObject = type.metaObject();
    if (metaObject == nullptr) {
        return {};
    }
    // The type name is stripped of its scope before the lookup, so "Outer::Mode" is searched as
    // "Mode" in the enclosing meta object.
    QByteArray name(type.name());
    if (const auto separator = name.lastIndexOf("::"); separator >= 0) {
        name = name.mid(separator + 2);
    }
    const auto index = metaObject->indexOfEnumerator(name.constData());
    // An invalid QMetaEnum marks an enumeration unknown to the meta-object system, and
    // checkEnumeration then falls back to the int range.
    return index >= 0 ? metaObject->enumerator(index) : QMetaEnum();
}

QString checkRange(const Property* property, qint64 number, qint64 minimum, qint64 maximum)
{
    // A declared range can only narrow the type's limits. With a range of 0 to 100 on an int
    // property, 150 is reported as outside 0 to 100, and a declared -5 to 10 on a uint property is
    // checked as 0 to 10.
    if (Validator::hasRange(property)) {
        minimum = std::max(minimum, Validator::minimum(property));
        maximum = std::min(maximum, Validator::maximum(property));
    }
    if (number < minimum || number > maximum) {
        return tr("%1 is outside the range %2 to %3").arg(number).arg(minimum).arg(maximum);
    }
    return {};
}

QString checkWholeNumber(const Property* property, const QVariant& value, qint64 minimum, qint64 maximum)
{
    qint64 number = 0;
    // A value that is not a number is reported before any range check and is quoted as it was
    // given.
    if (!wholeNumber(value, &number)) {
        return tr("%1 is not a whole number").arg(quoted(value));
    }
    return checkRange(property, number, minimum, maximum);
}

QString checkEnumeration(const Property* property, const QMetaType& type, const QVariant& value)
{
    const auto enumeration = metaEnum(type);
    qint64 number = 0;
    bool known = wholeNumber(value, &number);
    // Text that is not a number is tried as an enumerator key, so both a value and the name of its
    // key are accepted when the enumeration is known.
    if (!known && isText(value) && enumeration.isValid()) {
        int keyValue = 0;
        keyValue = enumeration.keyToValue(value.toString().toLatin1().constData(), &known);
        number = keyValue;
    }
    if (!known) {
        return tr("%1 is not a whole number").arg(quoted(value));
    }
    if (!enumeration.isValid()) {
        // Without meta information any int passes, narrowed by a declared range.
        return checkRange(property, number, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    }
    // An enumeration may hold helpers beside its values (a count, aliases of the ends): a declared
    // range keeps them out.
    QList<qint64> values;
    for (int i = 0; i < enumeration.keyCount(); ++i) {
        const qint64 value = enumeration.value(i);
        // Aliases of one value are listed only once.
        if (!values.contains(value) && (!Validator::hasRange(property) || (value >= Validator::minimum(property) &&
                                                                          value <= Validator::maximum(property)))) {
            values.append(value);
        }
    }
    if (!values.contains(number)) {
        // Sorting only orders the message, for example "5 is not one of the values 0, 1, 2".
        std::sort(values.begin(), values.end());
        QStringList texts;
        for (const auto value : values) {
            texts.append(QString::number(value));
        }
        return tr("%1 is not one of the values %2").arg(number).arg(texts.join(QStringLiteral(", ")));
    }
    return {};
}

// Accepts a real bool, the texts true, false, 1 and 0 in any letter case, or a whole number 0 or
// 1; "yes" and 2 are refused.
QString checkBool(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::Bool) {
        return {};
    }
    if (isText(value)) {
        const auto text = value.toString().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("false") || text == QLatin1String("1") ||
            text == QLatin1String("0")) {
            return {};
        }
    } else if (qint64 number = 0; wholeNumber(value, &number) && (number == 0 || number == 1)) {
        return {};
    }
    return tr("%1 is neither true nor false").arg(quoted(value));
}

QString checkStringList(const QVariant& value)
{
    // A plain text or a string list passes as it is, and variant or JSON arrays pass unless an
    // element is itself a list or a map.
    if (isText(value) || value.metaType().id() == QMetaType::QStringList) {
        return {};
    }
    if (value.metaType().id() == QMetaType::QVariantList || value.metaType().id() == QMetaType::QJsonArray) {
        for (const auto& element : value.toList()) {
            if (isStructured(element)) {
                return tr("holds an element that is no text");
            }
        }
        return {};
    }
    return tr("%1 is not a list of texts").arg(quoted(value));
}

void checkTreeLevel(const QObject* root, const Object::DataMap& tree, const QString& parentKey,
                    Validator::Problems* problems, QStringList* unknownKeys)
{
    auto* properties = const_cast<QObject*>(root); // Property::find only reads
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        // Levels are joined with slashes, so key "port" under group "network" is reported as
        // "network/port".
        const QString keyPath = parentKey.isEmpty() ? it.key() : parentKey + QLatin1Char('/') + it.key();
        // Property::find searches recursively, so the property may sit anywhere below the root as
        // long as its key and parent key match this level.
        const auto* property = Property::find(properties, it.key(), parentKey);
        if (it->metaType().id() == QMetaType::QVariantMap) {
            // A map where a property is declared is an error. A map with no property is a group,
            // and the walk descends into it with the longer path as the parent key.
            if (property != nullptr) {
                problems->append({keyPath, tr("is a group of settings, not a single value")});
            } else {
                checkTreeLevel(root, it->toMap(), keyPath, problems, unknownKeys);
            }
            continue;
        }
        if (property == nullptr) {
            // Unmatched leaves are collected only when the caller asks for them and never count as
            // problems.
            if (unknownKeys != nullptr) {
                unknownKeys->append(keyPath);
            }
            continue;
        }
        if (const auto reason = Validator::check(property, *it); !reason.isEmpty()) {
            problems->append({keyPath, reason});
        }
    }
}

}

void Validator::declareRange(Property* property, qint64 minimum, qint64 maximum)
{
    // Stored as dynamic Qt properties on the property object; a later call replaces both ends.
    property->setProperty(MinimumProperty, minimum);
    property->setProperty(MaximumProperty, maximum);
}

bool Validator::hasRange(const Property* property)
{
    return property->property(MinimumProperty).isValid() && property->property(MaximumProperty).isValid();
}

qint64 Validator::minimum(const Property* property)
{
    // Reads 0 when no range is set, so callers test hasRange first.
    return property->property(MinimumProperty).toLongLong();
}

qint64 Validator::maximum(const Property* property)
{
    return property->property(MaximumProperty).toLongLong();
}

QMetaType Validator::valueType(const Property* property)
{
    // Passwords and settings without a default (JSON arrays and objects) tell their type only
    // through their typed class.
    if (dynamic_cast<const TypedProperty<Password>*>(property) != nullptr) {
        return QMetaType::fromType<QString>();
    }
    // Otherwise the default decides the type, so a default of 8080 makes the property an Int.
    if (property->defaultValue().isValid()) {
        return property->defaultValue().metaType();
    }
    if (dynamic_cast<const TypedProperty<QJsonArray>*>(property) != nullptr) {
        return QMetaType::fromType<QJsonArray>();
    }
    if (dynamic_cast<const TypedProperty<QJsonObject>*>(property) != nullptr) {
        return QMetaType::fromType<QJsonObject>();
    }
    // An invalid type reaches the default branch of check, which accepts any value.
    return {};
}

QString Validator::check(const Property* property, const QVariant& value)
{
    // A missing or null value is refused before the type is looked at, whatever the property's
    // type.
    if (!value.isValid() || value.isNull()) {
        return tr("has no value");
    }
    // A map is never one setting, so no property type accepts it.
    if (value.metaType().id() == QMetaType::QVariantMap) {
        return tr("is a group of settings, not a single value");
    }

    const auto type = valueType(property);
    // Enumerations are tested before the switch because each has its own type id.
    if (type.flags().testFlag(QMetaType::IsEnumeration)) {
        return checkEnumeration(property, type, value);
    }

    switch (type.id()) {
    case QMetaType::Bool:
        return checkBool(value);
    case QMetaType::Int:
        return checkWholeNumber(property, value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    case QMetaType::UInt:
        // A uint must lie between 0 and 4294967295, so -1 is reported as outside that range.
        return checkWholeNumber(property, value, 0, std::numeric_limits<uint>::max());
    case QMetaType::LongLong:
        return checkWholeNumber(property, value, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
    case QMetaType::QString:
        // Any scalar, a number included, counts as text; only lists and maps fail.
        return isStructured(value) ? tr("is not a text") : QString();
    case QMetaType::QUuid:
        if (value.metaType().id() == QMetaType::QUuid || (isText(value) && isUid(value.toString()))) {
            return {};
        }
        return tr("%1 is not a uid").arg(quoted(value));
    case QMetaType::QStringList:
        return checkStringList(value);
    case QMetaType::QJsonArray:
        // A variant list is accepted beside a real JSON array, while a JSON object is accepted
        // only in its JSON form, since check has already refused maps.
        return value.metaType().id() == QMetaType::QJsonArray || value.metaType().id() == QMetaType::QVariantList
                   ? QString()
                   : tr("%1 is not a JSON array").arg(quoted(value));
    case QMetaType::QJsonObject:
        return value.metaType().id() == QMetaType::QJsonObject ? QString()
                                                                : tr("%1 is not a JSON object").arg(quoted(value));
    case QMetaType::QColor:
        if ((value.metaType().id() == QMetaType::QColor && value.value<QColor>().isValid()) ||
            (isText(value) && QColor::isValidColorName(value.toString()))) {
            return {};
        }
        return tr("%1 is not a colour").arg(quoted(value));
    default:
        // A type this check does not know: whatever the property makes of it.
        return {};
    }
}

Validator::Problems Validator::checkTree(const QObject* propertiesRoot, const Object& tree, QStringList* unknownKeys)
{
    Problems problems;
    // The walk starts at the top level with an empty parent key and goes depth first in map key
    // order, so the problems inside a group come before those of later keys.
    checkTreeLevel(propertiesRoot, tree.data(), {}, &problems, unknownKeys);
    return problems;
}

bool Validator::readSettingsFile(const QString& filePath, QJsonObject* json, QString* error)
{
    // Stores the message only when the caller passed a place for it, and returns false so that
    // each failure is a single return.
    const auto setError = [error](const QString& text) {
        if (error != nullptr) {
            *error = text;
        }
        return false;
    };

    const QFileInfo info(filePath);
    // A missing path or a directory is refused before anything is opened.
    if (!info.exists() || !info.isFile()) {
        return setError(tr("The file \"%1\" does not exist.").arg(filePath));
    }
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        return setError(tr("The file \"%1\" could not be read: %2").arg(filePath, file.errorString()));
    }
    // The size a file claims is not trusted: at most one byte more than allowed is read.
    const auto tooLarge = tr("The file \"%1\" is larger than 16 MiB, the largest settings file that is read.").arg(filePath);
    if (file.size() > MaximumFileSize) {
        return setError(tooLarge);
    }
    const auto data = file.read(MaximumFileSize + 1);
    // Getting more than MaximumFileSize bytes means the file is over the limit, whatever size it
    // reported.
    if (data.size() > MaximumFileSize) {
        return setError(tooLarge);
    }
    // The read error is checked after the size test, so data cut short by an error is never
    // parsed.
    if (file.error() != QFileDevice::NoError) {
        return setError(tr("The file \"%1\" could not be read: %2").arg(filePath, file.errorString()));
    }

    QJsonParseError parseError{};
    const auto document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The offset is the parser's byte position within the data read from the file.
        return setError(tr("The file \"%1\" is no valid JSON: %2 at byte %3.")
                            .arg(filePath, parseError.errorString())
                            .arg(parseError.offset));
    }
    // Valid JSON whose top level is an array or a scalar is refused, because settings must be
    // keyed.
    if (!document.isObject()) {
        return setError(tr("The file \"%1\" holds no settings: its JSON is not an object.").arg(filePath));
    }
    *json = document.object();
    // json is assigned only on success, so every failure leaves the caller's object untouched.
    return true;
}

}
