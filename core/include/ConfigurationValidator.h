#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QStringList>
#include <QVariant>

#include "CorlanCoreExport.h"

namespace Configuration
{

class Object;
class Property;

// Checks configuration values against the property that owns them: its type (taken from the
// property's default, or from its typed class where the default is empty), the values of an
// enumeration, and the range a property declares. Every program that takes a value from outside
// (an imported file, the command line) or relies on one that must be exact (a port to listen on)
// asks here, so they all agree on what a valid value is.
class CORLAN_CORE_EXPORT Validator
{
public:
    Validator() = delete;

    // One refused value: the key path ("Section/Key") and why.
    struct Problem
    {
        QString keyPath;
        QString reason;

        QString toString() const
        {
            return QStringLiteral("%1: %2").arg(keyPath, reason);
        }
    };
    using Problems = QList<Problem>;

    // The largest settings file that is read.
    static constexpr qint64 MaximumFileSize = 16 * 1024 * 1024;

    // Declares the smallest and largest whole number the property accepts. The page widgets bound
    // to the property take the same range.
    static void declareRange(Property* property, qint64 minimum, qint64 maximum);
    static bool hasRange(const Property* property);
    static qint64 minimum(const Property* property);
    static qint64 maximum(const Property* property);

    // The type of the property's values (QString for a password).
    static QMetaType valueType(const Property* property);

    // Why the value cannot be the property's; empty when it can.
    static QString check(const Property* property, const QVariant& value);

    // Every value of the tree (a configuration's data, values at their key paths) that belongs to
    // a property below propertiesRoot and is not valid for it. Key paths that belong to no property
    // go to unknownKeys when given.
    static Problems checkTree(const QObject* propertiesRoot, const Object& tree, QStringList* unknownKeys = nullptr);

    // Reads a settings file in the layout of the JSON store: false with a message naming the error
    // (unreadable, larger than MaximumFileSize, no JSON, no object) and nothing read otherwise.
    static bool readSettingsFile(const QString& filePath, QJsonObject* json, QString* error);
};

}
