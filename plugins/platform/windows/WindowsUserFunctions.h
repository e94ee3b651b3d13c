#pragma once

#include "LogonHelper.h"
#include "PlatformUserFunctions.h"

// Users and groups of this computer and its domain, the user of this process's session, and the
// check of a user's password.
class WindowsUserFunctions : public PlatformUserFunctions
{
public:
    QString currentUser(UserProperty property) override;

    QStringList userGroups(bool queryDomainGroups) override;
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override;
    QString userGroupSecurityIdentifier(const QString& groupName) override;

    bool isAnyUserLoggedOn() override;

    // Stores the credentials with the service and logs the session off, so the next server types
    // them into the logon screen; nothing when somebody is logged on.
    bool prepareLogon(const QString& username, const Password& password) override;
    // Types the credentials into the logon screen; false, with a log line, when the input desktop
    // could not be opened or a key could not be sent.
    bool performLogon(const QString& username, const Password& password) override;
    void logoff() override;

    // True only when the system accepts the password for exactly that account: a logon that falls
    // back to the guest account or ends as another user does not count, nor does an empty password.
    bool authenticate(const QString& username, const Password& password) override;

    // The name of the domain controller of a domain (empty: this computer's domain), without
    // backslashes; empty when there is none.
    static QString domainController(const QString& domainName);

private:
    static QString currentUserFullName();

    static QStringList localUserGroups();
    static QStringList localGroupsOfUser(const QString& username);
    static QStringList domainUserGroups();
    static QStringList domainGroupsOfUser(const QString& username);

    LogonHelper m_logonHelper{*this};
};
