/*
 * Declares a test directory plug-in that is at once a plug-in, a directory provider, a user-groups
 * back-end and a TestDirectory control surface. It also declares the directory class the plug-in
 * creates. That directory holds references to the plug-in's object list and lazy flag rather than
 * copies, so tests change a live directory just by calling the plug-in's setters.
 */
#pragma once

#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryPluginInterface.h"
#include "PluginInterface.h"
#include "TestDirectory.h"
#include "UserGroupsBackendInterface.h"

// A directory whose source is the plug-in's object list, read level by level on every update().
class TestNetworkObjectDirectory : public NetworkObjectDirectory
{
    Q_OBJECT
public:
    TestNetworkObjectDirectory(const NetworkObjectList& source, const bool& lazy, QObject* parent);

    void update() override;
    void fetchObjects(const NetworkObject& object) override;

private:
    void updateLevel(const NetworkObject& parent);

    // Refers to the plug-in's m_objects, so the plug-in must outlive every directory it creates.
    const NetworkObjectList& m_source;
    // Refers to the plug-in's m_lazy and is read afresh on each update and fetch.
    const bool& m_lazy;
};

class TestDirectoryPlugin : public QObject,
                            PluginInterface,
                            NetworkObjectDirectoryPluginInterface,
                            UserGroupsBackendInterface,
                            TestDirectory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.TestDirectory")
    Q_INTERFACES(PluginInterface NetworkObjectDirectoryPluginInterface UserGroupsBackendInterface TestDirectory)
public:
    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    Plugin::Flags flags() const override;

    QString directoryName() const override;
    NetworkObjectDirectory* createNetworkObjectDirectory(QObject* parent) override;

    QString userGroupsBackendName() const override;
    void reloadConfiguration() override;
    QStringList userGroups(bool queryDomainGroups) override;
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override;
    QString userGroupSecurityIdentifier(const QString& groupName) override;

    void setObjects(const NetworkObjectList& objects) override;
    void setLazy(bool lazy) override;
    void setDirectoryCreationFails(bool fails) override;
    int createdDirectoryCount() const override;
    void setGroupsOfUsers(const QMap<QString, QStringList>& groupsOfUsers) override;
    QList<bool> domainGroupsFlags() const override;

private:
    NetworkObjectList m_objects;
    bool m_lazy{false};
    bool m_directoryCreationFails{false};
    // Counts only successful creations.
    int m_createdDirectoryCount{0};
    QMap<QString, QStringList> m_groupsOfUsers;
    // Grows with every userGroups and groupsOfUser call and is never cleared here.
    QList<bool> m_domainGroupsFlags;
};
