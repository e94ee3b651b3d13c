#pragma once

#include <QObject>
#include <QStringList>

#include "CorlanCoreExport.h"
#include "SecureArray.h"

// Users, groups, logon and authentication.
class CORLAN_CORE_EXPORT PlatformUserFunctions
{
    Q_GADGET
public:
    enum class UserProperty {
        None,
        LoginName,
        FullName
    };
    Q_ENUM(UserProperty)

    // A plain password.
    using Password = crypto::SecureArray;

    virtual ~PlatformUserFunctions() = default;

    // The session user's login name or full name.
    virtual QString currentUser(UserProperty property) = 0;

    virtual QStringList userGroups(bool queryDomainGroups) = 0;
    virtual QStringList groupsOfUser(const QString& username, bool queryDomainGroups) = 0;
    // Empty when the group is unknown.
    virtual QString userGroupSecurityIdentifier(const QString& groupName) = 0;

    virtual bool isAnyUserLoggedOn() = 0;

    // Remembers the credentials so that the next logon screen logs this user on.
    virtual bool prepareLogon(const QString& username, const Password& password) = 0;
    // Logs the user on at the logon screen now.
    virtual bool performLogon(const QString& username, const Password& password) = 0;
    virtual void logoff() = 0;

    // Checks the credentials of a local or domain account; nothing else happens.
    virtual bool authenticate(const QString& username, const Password& password) = 0;
};
