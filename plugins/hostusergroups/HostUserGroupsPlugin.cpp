/*
 * Supplies user groups from the operating system by forwarding each query to the platform plugin's
 * user functions, which are looked up again at every call.
 */
#include "HostUserGroupsPlugin.h"
#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"

namespace
{

// Looked up on each call and not stored.
PlatformUserFunctions& userFunctions()
{
    return CorlanCore::instance()->platformPlugin()->userFunctions();
}

}

HostUserGroupsPlugin::HostUserGroupsPlugin(QObject* parent) :
    QObject(parent)
{
}

Plugin::Uid HostUserGroupsPlugin::uid() const
{
    // Fixed identity of this plugin.
    return Plugin::Uid(QStringLiteral("2917cdeb-ac13-4099-8715-20368254a367"));
}

QVersionNumber HostUserGroupsPlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString HostUserGroupsPlugin::name() const
{
    return QStringLiteral("HostUserGroups");
}

QString HostUserGroupsPlugin::description() const
{
    return tr("User groups backend for system user groups");
}

QString HostUserGroupsPlugin::vendor() const
{
    return QStringLiteral("Corlan Community");
}

QString HostUserGroupsPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

Plugin::Flags HostUserGroupsPlugin::flags() const
{
    // Marked as the default implementation of its interface.
    return Plugin::ProvidesDefaultImplementation;
}

QString HostUserGroupsPlugin::userGroupsBackendName() const
{
    return tr("Default (system user groups)");
}

// Nothing is kept, so there is nothing to reload.
void HostUserGroupsPlugin::reloadConfiguration()
{
}

QStringList HostUserGroupsPlugin::userGroups(bool queryDomainGroups)
{
    // Every query is passed on unchanged to the platform.
    return userFunctions().userGroups(queryDomainGroups);
}

QStringList HostUserGroupsPlugin::groupsOfUser(const QString& username, bool queryDomainGroups)
{
    return userFunctions().groupsOfUser(username, queryDomainGroups);
}

QString HostUserGroupsPlugin::userGroupSecurityIdentifier(const QString& groupName)
{
    return userFunctions().userGroupSecurityIdentifier(groupName);
}
