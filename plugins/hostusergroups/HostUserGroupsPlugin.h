#pragma once

#include "PluginInterface.h"
#include "UserGroupsBackendInterface.h"

// The default user-groups back-end: the groups the computer's own operating system knows. It keeps
// nothing itself and asks the platform at every call, so answers follow account changes at once.
class HostUserGroupsPlugin : public QObject, PluginInterface, UserGroupsBackendInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.HostUserGroups")
    Q_INTERFACES(PluginInterface UserGroupsBackendInterface)
public:
    explicit HostUserGroupsPlugin(QObject* parent = nullptr);
    ~HostUserGroupsPlugin() override = default;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    Plugin::Flags flags() const override;

    QString userGroupsBackendName() const override;
    void reloadConfiguration() override;
    QStringList userGroups(bool queryDomainGroups) override;
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override;
    QString userGroupSecurityIdentifier(const QString& groupName) override;
};
