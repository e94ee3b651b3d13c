#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "Standin.h"

// Users and groups, from passwd and group (scripted by tests instead). Accounts carry security
// identifiers: the local system account (uid 0) is S-1-5-18; other users and groups get the
// machine's identifier followed by a relative id of 1000 + 2 * uid for users and
// 1001 + 2 * gid for groups, so user and group ids never meet.
namespace standin::users
{

struct User
{
    QString name;
    QString fullName;
    uint uid = 0;
    uint gid = 0;
    QString homePath;
};

struct Group
{
    QString name;
    uint gid = 0;
    QStringList members;  // direct members by user name, primary-group members included
};

// The computer's name as the network knows it: the host name without its domain, in upper case,
// at most 15 characters. Local accounts belong to this "domain".
STANDIN_EXPORT QString computerName();

STANDIN_EXPORT std::optional<User> findUser(const QString& name);
STANDIN_EXPORT std::optional<User> findUserById(uint uid);
STANDIN_EXPORT std::optional<Group> findGroupById(uint gid);
STANDIN_EXPORT QList<Group> localGroups();
// The local groups the user belongs to directly; nothing (ErrorNoneMapped) for an unknown user.
STANDIN_EXPORT std::optional<QStringList> localGroupsOfUser(const QString& userName);

// The domain controller of a domain (empty: the computer's own domain), as "\\NAME". This
// computer belongs to no domain unless a test scripts one: nothing, with ErrorNoSuchDomain.
STANDIN_EXPORT std::optional<QString> domainController(const QString& domainName);
// The global (domain) groups kept by a server, and those a user belongs to there. An empty
// server name or this computer's name addresses this computer, whose global groups are its local
// groups; an unknown server fails with ErrorBadNetPath, an unknown user with ErrorNoneMapped.
STANDIN_EXPORT std::optional<QStringList> globalGroups(const QString& serverName);
STANDIN_EXPORT std::optional<QStringList> globalGroupsOfUser(const QString& serverName, const QString& userName);

// Security identifiers ("S-1-5-21-...") of a user or a group by name; nothing (ErrorNoneMapped)
// for an unknown name. A user and a group may share a name here, hence the two look-ups.
STANDIN_EXPORT std::optional<QString> userSid(const QString& userName);
STANDIN_EXPORT std::optional<QString> groupSid(const QString& groupName);
// The account a security identifier names: nothing (ErrorNoneMapped) when none does.
STANDIN_EXPORT std::optional<QString> accountName(const QString& sid);

// Binary form of a security identifier: revision 1, sub-authority count, 48-bit authority
// (big-endian), 32-bit sub-authorities (little-endian); at most 68 bytes.
STANDIN_EXPORT QByteArray sidToBinary(const QString& sid);
STANDIN_EXPORT QString sidFromBinary(const QByteArray& binary);

// The guest account (relative id 501 of the machine) and the anonymous logon (S-1-5-7): the
// identities a logon may fall back to when the credentials do not fit any account.
STANDIN_EXPORT QString guestSid();
STANDIN_EXPORT bool isGuestAccount(const QString& sid);

// The display name of the calling thread's user (the impersonated user, else the process's
// user): the full name, possibly empty; nothing (ErrorNoneMapped) for an account without entry.
STANDIN_EXPORT std::optional<QString> currentUserDisplayName();

// Who a logon check found: the account the system logged on, which need not be the one asked for.
struct LogonIdentity
{
    QString userName;
    QString sid;
};

enum class LogonProvider {
    Default = 0,
    WinNT40 = 2,
    WinNT50 = 3
};

// Checks a user name and password without logging anybody on, as a network logon does: the
// identity of the logon, nothing (ErrorLogonFailure) when the credentials are refused. The domain
// is empty, "." or this computer's name for local accounts. Tests script the accounts
// (standin::testing::setPassword); otherwise PAM checks them, through the service named by
// CORLAN_STANDIN_PAM_SERVICE, else "corlan" when that service is configured, else "login", read
// from CORLAN_STANDIN_PAM_CONFIG_DIR when that is set. The password is never recorded or logged.
// A refused check returns after the pause PAM asks for (at most 5 s), taken on the calling
// thread: a caller that serves others meanwhile runs checks on a thread of its own.
STANDIN_EXPORT std::optional<LogonIdentity> logonUser(const QString& domain, const QString& userName,
                                                      const QString& password, LogonProvider provider);
// The same check through a challenge-response handshake between two security contexts of this
// process: the identity of the accepting context; nothing (ErrorSecurityLogonDenied) on refusal.
STANDIN_EXPORT std::optional<LogonIdentity> negotiateLogon(const QString& domain, const QString& userName,
                                                           const QString& password);

}
