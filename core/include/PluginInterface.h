#pragma once

#include <QObject>
#include <QString>
#include <QUuid>
#include <QVersionNumber>

#include "CorlanCoreExport.h"

// Identity and kind of a plug-in.
namespace Plugin
{
Q_NAMESPACE_EXPORT(CORLAN_CORE_EXPORT)

using Uid = QUuid;

enum PluginFlags {
    NoFlags = 0x0000,
    // The fallback of its kind: taken when the configured plug-in of that kind is missing or fails.
    ProvidesDefaultImplementation = 0x0001
};
Q_DECLARE_FLAGS(Flags, PluginFlags)
Q_FLAG_NS(Flags)

// Vendor and copyright texts of the plug-ins and built-in providers that ship with the system.
inline QString ownVendor()
{
    return QStringLiteral("Corlan");
}

inline QString ownCopyright()
{
    return QStringLiteral("Corlan developers");
}
}

Q_DECLARE_OPERATORS_FOR_FLAGS(Plugin::Flags)

// The base contract every plug-in object implements; an object without it is invisible to the
// system, whatever else it implements. Plug-in objects are deleted as QObjects, never through a
// contract, hence no virtual destructor.
class PluginInterface
{
public:
    virtual Plugin::Uid uid() const = 0;
    virtual QVersionNumber version() const = 0;
    virtual QString name() const = 0;
    virtual QString description() const = 0;
    virtual QString vendor() const = 0;
    virtual QString copyright() const = 0;

    virtual Plugin::Flags flags() const
    {
        return Plugin::NoFlags;
    }

    // Migrates the plug-in's own configuration keys from the version last seen on this computer.
    virtual void upgrade(const QVersionNumber& oldVersion)
    {
        Q_UNUSED(oldVersion)
    }
};

#define PluginInterface_iid "Corlan.Plugins.PluginInterface"

Q_DECLARE_INTERFACE(PluginInterface, PluginInterface_iid)
