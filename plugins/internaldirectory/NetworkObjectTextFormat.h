#pragma once

#include <QCoreApplication>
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

    // Every placeholder becomes a tagged group taking any run of characters but line ends; the
    // rest of the format string stays regular-expression text.
    static QString formatToExpression(const QString& format);

    // The object a line describes, or one of type None when the line does not match. The line's
    // location is set from its %location% field unless it is given already.
    static NetworkObject toNetworkObject(const QString& line, const QString& expression, QString& location);

    static QString formatNetworkObject(const NetworkObject& object, const QString& format, const QString& locationName);
};
