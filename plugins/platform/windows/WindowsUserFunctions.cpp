#include "CorlanCore.h"
#include "WindowsUserFunctions.h"
#include "WtsSessionManager.h"
#include "standin/Sessions.h"
#include "standin/Users.h"

// The first rules for users: local accounts only, as this computer belongs to no domain. Still to
// come: domain groups through the domain controller, the display name read as the session user,
// the alternative authentication path and the logon by simulated input.

QString WindowsUserFunctions::currentUser(UserProperty property)
{
    const auto session = WtsSessionManager::currentSession();
    const auto userName = WtsSessionManager::querySessionInformation(session, WtsSessionManager::SessionInfo::UserName);
    switch (property) {
    case UserProperty::LoginName: {
        const auto domainName = WtsSessionManager::querySessionInformation(session, WtsSessionManager::SessionInfo::DomainName);
        if (userName.isEmpty() || domainName.isEmpty() || domainName == standin::users::computerName()) {
            return userName;
        }
        return domainName + QLatin1Char('\\') + userName;
    }
    case UserProperty::FullName: {
        const auto user = userName.isEmpty() ? std::nullopt : standin::users::findUser(userName);
        return user ? user->fullName : QString();
    }
    case UserProperty::None:
        break;
    }
    return {};
}

QStringList WindowsUserFunctions::userGroups(bool queryDomainGroups)
{
    Q_UNUSED(queryDomainGroups)
    QStringList groups;
    for (const auto& group : standin::users::localGroups()) {
        groups.append(group.name);
    }
    groups.removeDuplicates();
    groups.removeAll(QString());
    return groups;
}

QStringList WindowsUserFunctions::groupsOfUser(const QString& username, bool queryDomainGroups)
{
    Q_UNUSED(queryDomainGroups)
    auto groups = standin::users::localGroupsOfUser(CorlanCore::stripDomain(username));
    if (!groups) {
        vWarning() << "failed to fetch local groups for user" << username << standin::lastError();
        return {};
    }
    groups->removeDuplicates();
    groups->removeAll(QString());
    return *groups;
}

QString WindowsUserFunctions::userGroupSecurityIdentifier(const QString& groupName)
{
    const auto sid = standin::users::groupSid(groupName);
    if (!sid) {
        vCritical() << "Could not look up SID structure:" << standin::lastError();
        return {};
    }
    return *sid;
}

bool WindowsUserFunctions::isAnyUserLoggedOn()
{
    const auto sessions = WtsSessionManager::activeSessions();
    return std::any_of(sessions.begin(), sessions.end(), [](WtsSessionManager::SessionId session) {
        return !WtsSessionManager::querySessionInformation(session, WtsSessionManager::SessionInfo::UserName).isEmpty();
    });
}

bool WindowsUserFunctions::prepareLogon(const QString& username, const Password& password)
{
    // Logging a user on at the logon screen is not available yet.
    Q_UNUSED(username)
    Q_UNUSED(password)
    return false;
}

bool WindowsUserFunctions::performLogon(const QString& username, const Password& password)
{
    Q_UNUSED(username)
    Q_UNUSED(password)
    return false;
}

void WindowsUserFunctions::logoff()
{
    standin::sessions::logoff(WtsSessionManager::currentSession());
}

bool WindowsUserFunctions::authenticate(const QString& username, const Password& password)
{
    // "DOMAIN\user" names the account's domain; a plain name is looked for on this computer.
    const auto separator = username.indexOf(QLatin1Char('\\'));
    const auto domain = separator < 0 ? QString() : username.left(separator);
    const auto user = username.mid(separator + 1);
    return standin::users::checkLogon(domain, user, password.toString());
}
