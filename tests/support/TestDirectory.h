#pragma once

#include <QMap>
#include <QObject>
#include <QStringList>

#include "NetworkObject.h"

// The script of the test directory plug-ins ("test-directory-default", which provides the default
// implementation, and "test-directory-other"). Each plug-in object is a network-object directory
// plug-in and a user-groups back-end at once and implements this interface next to them; a test
// reaches it by qobject_cast on the object the core's plug-in manager holds.
class TestDirectory
{
public:
    // The objects the plug-in's directories show: an object without parent uid sits below the
    // root, every other one below the object with that uid. A directory reads them on update().
    virtual void setObjects(const NetworkObjectList& objects) = 0;
    // Lazy directories read the root level on update() and a location's children only when it is
    // fetched (fetchObjects); later updates refresh the levels fetched so far. Applies to the
    // directories created before and after the call.
    virtual void setLazy(bool lazy) = 0;
    // Lets createNetworkObjectDirectory() return null.
    virtual void setDirectoryCreationFails(bool fails) = 0;
    virtual int createdDirectoryCount() const = 0;

    // The back-end's answers: the groups of each user; userGroups() lists all of them.
    virtual void setGroupsOfUsers(const QMap<QString, QStringList>& groupsOfUsers) = 0;
    // The domain-groups flag of every groupsOfUser() and userGroups() call so far, in call order.
    virtual QList<bool> domainGroupsFlags() const = 0;

    static Plugin::Uid defaultUid()
    {
        return Plugin::Uid(QStringLiteral("{6f0c2d9a-41e7-4b5c-8a3d-2e9f1c7b5a60}"));
    }

    static Plugin::Uid otherUid()
    {
        return Plugin::Uid(QStringLiteral("{b3e81f24-7c0d-4a96-9f5e-1d2c3b4a5968}"));
    }
};

#define TestDirectory_iid "Corlan.Tests.TestDirectory"

Q_DECLARE_INTERFACE(TestDirectory, TestDirectory_iid)
