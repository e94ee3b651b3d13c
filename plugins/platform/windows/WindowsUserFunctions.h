#pragma once

#include "PlatformUserFunctions.h"

// Users and groups of this computer, and the user of this process's session.
class WindowsUserFunctions : public PlatformUserFunctions
{
public:
    QString currentUser(UserProperty property) override;

    QStringList userGroups(bool queryDomainGroups) override;
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override;
    QString userGroupSecurityIdentifier(const QString& groupName) override;

    bool isAnyUserLoggedOn() override;

    bool prepareLogon(const QString& username, const Password& password) override;
    bool performLogon(const QString& username, const Password& password) override;
    void logoff() override;

    bool authenticate(const QString& username, const Password& password) override;
};
