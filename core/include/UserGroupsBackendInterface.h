#pragma once

#include <QObject>
#include <QStringList>

// A source of user groups and group memberships for access control.
class UserGroupsBackendInterface
{
public:
    virtual QString userGroupsBackendName() const = 0;
    virtual void reloadConfiguration() = 0;
    virtual QStringList userGroups(bool queryDomainGroups) = 0;
    // Why the last answer of userGroups() may lack groups (a query that failed or hit a limit of
    // the server); empty when it was whole. A caller never takes a group missing from an
    // incomplete answer for one that does not exist.
    virtual QString userGroupsError() const
    {
        return {};
    }
    virtual QStringList groupsOfUser(const QString& username, bool queryDomainGroups) = 0;
    // Empty when the group is unknown.
    virtual QString userGroupSecurityIdentifier(const QString& groupName) = 0;
};

#define UserGroupsBackendInterface_iid "Corlan.Plugins.UserGroupsBackendInterface"

Q_DECLARE_INTERFACE(UserGroupsBackendInterface, UserGroupsBackendInterface_iid)
