/*
 * Implements the user side of the platform: the current user's login and full name, local and
 * domain groups, group SIDs, logon by typing credentials into the logon screen, logoff, and
 * checking credentials. Logon goes in two steps: prepareLogon stores credentials with the logon
 * helper and logs the session off, and performLogon later types them through a
 * DesktopInputController, feeding the password as UTF-16 straight from its secure array.
 * authenticate logs on with the credentials, through LogonUser providers or a negotiated logon as
 * configured, and accepts only the account that was asked for. Group lists merge local and domain
 * groups with duplicates and empty names dropped.
 */
#include <QThread>

#include <algorithm>

#include "CorlanCore.h"
#include "DesktopInputController.h"
#include "KeysymTranslator.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsUserFunctions.h"
#include "WindowsCoreFunctions.h"
#include "WtsSessionManager.h"
#include "standin/Processes.h"
#include "standin/Sessions.h"
#include "standin/Users.h"

namespace
{

constexpr quint32 TabKeysym = 0xFF09;
constexpr quint32 ReturnKeysym = 0xFF0D;
constexpr quint32 DeleteKeysym = 0xFFFF;

// Decodes UTF-8 byte by byte as QString does (a malformed sequence gives U+FFFD) and hands on
// every UTF-16 code unit.
template<typename Consumer>
void forEachUtf16CodeUnit(const crypto::SecureArray& utf8, Consumer consume)
{
    // A lead byte picks the length and its payload bits; e.g. C3 A9 has length 2, code point 0x03,
    // then (0x03 << 6) | 0x29 = U+00E9.
    const auto* bytes = reinterpret_cast<const uchar*>(utf8.constData());
    const auto size = utf8.size();
    qsizetype i = 0;
    while (i < size) {
        const uchar lead = bytes[i];
        int length = 0;
        char32_t codePoint = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        }
        // A sequence cut off by the end of the data, or a byte that cannot lead one (length 0), is
        // invalid.
        bool valid = length > 0 && i + length <= size;
        for (int k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above
        // U+10FFFF and surrogate code points.
        valid = valid && codePoint >= minimum && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
        if (!valid) {
            // One U+FFFD per rejected lead byte; decoding resumes at the very next byte, not after
            // the sequence.
            consume(char16_t(0xFFFD));
            ++i;
            continue;
        }
        i += length;
        if (codePoint >= 0x10000) {
            // Above the BMP a surrogate pair is produced: U+1F600 gives 0xF600, so D800 + 0x3D =
            // D83D and DC00 + 0x200 = DE00.
            consume(char16_t(0xD800 + ((codePoint - 0x10000) >> 10)));
            consume(char16_t(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        } else {
            consume(char16_t(codePoint));
        }
        codePoint = 0;
    }
}

// Keeps the first of equal names and drops empty ones, in the order given.
QStringList withoutDuplicates(QStringList names)
{
    names.removeDuplicates();
    // QString() compares equal to an empty string, so empty names go too.
    names.removeAll(QString());
    return names;
}

}

QString WindowsUserFunctions::currentUser(UserProperty property)
{
    switch (property) {
    case UserProperty::LoginName: {
        const auto session = WtsSessionManager::currentSession();
        const auto userName = WtsSessionManager::querySessionInformation(session, WtsSessionManager::SessionInfo::UserName);
        const auto domainName = WtsSessionManager::querySessionInformation(session, WtsSessionManager::SessionInfo::DomainName);
        // Local accounts belong to the "domain" named like the computer (exactly, letter case included).
        if (userName.isEmpty() || domainName.isEmpty() || domainName == standin::users::computerName()) {
            return userName;
        }
        return domainName + QLatin1Char('\\') + userName;
    }
    case UserProperty::FullName:
        return currentUserFullName();
    case UserProperty::None:
        break;
    }
    return {};
}

QStringList WindowsUserFunctions::userGroups(bool queryDomainGroups)
{
    auto groups = localUserGroups();
    if (queryDomainGroups) {
        // Domain groups follow the local ones, so a name present in both keeps its local position.
        groups += domainUserGroups();
    }
    return withoutDuplicates(groups);
}

QStringList WindowsUserFunctions::groupsOfUser(const QString& username, bool queryDomainGroups)
{
    auto groups = localGroupsOfUser(username);
    if (queryDomainGroups) {
        groups += domainGroupsOfUser(username);
    }
    return withoutDuplicates(groups);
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
    // True as soon as one active session has a user name.
    return std::any_of(sessions.begin(), sessions.end(), [](WtsSessionManager::SessionId session) {
        return !WtsSessionManager::querySessionInformation(session, WtsSessionManager::SessionInfo::UserName).isEmpty();
    });
}

bool WindowsUserFunctions::prepareLogon(const QString& username, const Password& password)
{
    // The session is logged off only once the helper accepted the credentials.
    if (!m_logonHelper.prepare(username, password)) {
        return false;
    }
    logoff();
    return true;
}

bool WindowsUserFunctions::performLogon(const QString& username, const Password& password)
{
    const Win32PlatformConfiguration configuration;
    // A negative delay is clamped to 0 where it is used.
    const auto startDelay = configuration.logonInputStartDelay();

    DesktopInputController input(configuration.logonKeyPressInterval());

    WindowsCoreFunctions::terminateOnScreenKeyboards();

    // Keys follow a fixed order: on-screen keyboards are ended, the secure attention sequence
    // requested, the start delay waited, optionally Return plus another delay, then Delete, the
    // user name, Tab, the password and Return.
    KeysymTranslator::requestSecureAttentionSequence();

    QThread::msleep(ulong(std::max(0, startDelay)));

    if (configuration.logonConfirmLegalNotice()) {
        input.pressAndReleaseKey(ReturnKeysym);
        QThread::msleep(ulong(std::max(0, startDelay)));
    }

    input.pressAndReleaseKey(DeleteKeysym);
    for (const auto character : username) {
        input.pressAndReleaseKey(character.unicode());
    }
    input.pressAndReleaseKey(TabKeysym);
    // Straight from the secure array into the queue: no plain copy of the password is made.
    forEachUtf16CodeUnit(password, [&input](char16_t codeUnit) { input.pressAndReleaseKey(codeUnit); });
    input.pressAndReleaseKey(ReturnKeysym);

    // Waits for all queued key presses; if any failed, the logon counts as failed.
    input.waitUntilDone();
    if (!input.succeeded()) {
        vCritical() << "the credentials could not be typed into the logon screen";
        return false;
    }
    return true;
}

void WindowsUserFunctions::logoff()
{
    // Forced: a hanging program must not keep the session alive.
    standin::sessions::logoff(WtsSessionManager::currentSession());
}

bool WindowsUserFunctions::authenticate(const QString& username, const Password& password)
{
    // "DOMAIN\user" names the account's domain; with any other number of backslashes the whole
    // text is the user name.
    const auto parts = username.split(QLatin1Char('\\'));
    // "CORP\bob" gives domain "CORP" and user "bob"; "bob" or "a\b\c" give an empty domain and the
    // whole text as user.
    const auto domain = parts.size() == 2 ? parts[0] : QString();
    const auto user = parts.size() == 2 ? parts[1] : username;

    // An account without a password proves nothing about who is asking.
    if (password.isEmpty()) {
        vDebug() << "empty password refused for" << username;
        return false;
    }

    // A plain copy is needed by the logon calls; it is overwritten with null characters once they
    // are done.
    auto passwordText = password.toString();
    std::optional<standin::users::LogonIdentity> identity;
    if (Win32PlatformConfiguration().disableSSPIBasedUserAuthentication()) {
        // Providers are tried in this order until one yields an identity.
        for (const auto provider : {standin::users::LogonProvider::Default, standin::users::LogonProvider::WinNT50,
                                    standin::users::LogonProvider::WinNT40}) {
            identity = standin::users::logonUser(domain, user, passwordText, provider);
            vDebug() << "LogonUserW()" << int(provider) << identity.has_value() << standin::lastError();
            if (identity) {
                break;
            }
        }
    } else {
        identity = standin::users::negotiateLogon(domain, user, passwordText);
        // Taken right after the call so that logging cannot change it; shown as eight upper-case
        // hex digits, e.g. 5 gives "00000005".
        const auto error = standin::lastError();
        if (!identity) {
            vCritical() << qUtf8Printable(QStringLiteral("AcceptSecurityContext failed with %1")
                                              .arg(QString::number(quint32(error), 16).toUpper().rightJustified(8, QLatin1Char('0'))));
        }
        vDebug() << "SSPLogonUser()" << identity.has_value() << error;
    }
    passwordText.fill(QChar());

    if (!identity) {
        return false;
    }
    // A system may log unknown credentials on as its guest, or map them to another account:
    // neither proves the password of the account asked for.
    if (standin::users::isGuestAccount(identity->sid) || identity->userName.compare(user, Qt::CaseInsensitive) != 0) {
        vWarning() << "credentials for" << username << "were accepted only for another account";
        return false;
    }
    return true;
}

QString WindowsUserFunctions::domainController(const QString& domainName)
{
    const auto controller = standin::users::domainController(domainName);
    if (!controller) {
        vWarning() << "querying domain controller for domain" << domainName << "failed with:" << standin::lastError();
        return {};
    }
    // Leading backslashes of the controller name are dropped, e.g. "\\dc1" gives "dc1".
    return QString(*controller).remove(QLatin1Char('\\'));
}

QString WindowsUserFunctions::currentUserFullName()
{
    const auto session = WtsSessionManager::currentSession();
    const auto sessionUser = standin::sessions::queryUserToken(session);
    if (!sessionUser) {
        // No session, or its user has no account here: there is no full name to tell, and the
        // login name still stands for the user.
        vDebug() << "could not query user token for session" << session;
        return {};
    }

    // A caller that already is the session user need not act as that user.
    const auto caller = standin::processes::threadToken().value_or(standin::processes::currentToken());
    // The thread token, when present, reflects an impersonation already in place; otherwise the
    // process token is compared by uid.
    const bool impersonating = caller.uid != sessionUser->uid;
    if (impersonating && !standin::processes::impersonate(*sessionUser)) {
        vCritical() << "could not impersonate session user";
        return {};
    }

    const auto displayName = standin::users::currentUserDisplayName();
    if (!displayName) {
        vWarning() << "GetUserNameExW failed:" << standin::lastError();
    }

    // Reverted only when this call impersonated, so a caller's own impersonation is left as it
    // was.
    if (impersonating) {
        standin::processes::revertToSelf();
    }
    // An empty string when the display name could not be read.
    return displayName.value_or(QString());
}

QStringList WindowsUserFunctions::localUserGroups()
{
    QStringList names;
    for (const auto& group : standin::users::localGroups()) {
        names.append(group.name);
    }
    return names;
}

QStringList WindowsUserFunctions::localGroupsOfUser(const QString& username)
{
    // Local groups are looked up by the name without its domain part.
    const auto groups = standin::users::localGroupsOfUser(CorlanCore::stripDomain(username));
    if (!groups) {
        vWarning() << "failed to fetch local groups for user" << username << standin::lastError();
        return {};
    }
    return *groups;
}

QStringList WindowsUserFunctions::domainUserGroups()
{
    // Without a controller this computer answers, which lists its own groups.
    const auto controller = domainController({});
    const auto groups = standin::users::globalGroups(controller);
    if (!groups) {
        vWarning() << "failed to fetch domain groups from DC" << controller << standin::lastError();
        return {};
    }
    return *groups;
}

QStringList WindowsUserFunctions::domainGroupsOfUser(const QString& username)
{
    const auto parts = username.split(QLatin1Char('\\'));
    // The domain comes from the part before the first backslash when there is one; otherwise the
    // empty domain is used.
    const auto controller = domainController(parts.size() >= 2 ? parts.first() : QString());
    // The user is looked up without domain on the controller found for the domain.
    const auto groups = standin::users::globalGroupsOfUser(controller, CorlanCore::stripDomain(username));
    if (!groups) {
        vWarning() << "failed to fetch domain groups for user" << username << "from DC" << controller
                   << standin::lastError();
        return {};
    }
    return *groups;
}
