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

// The domain controller of a domain (empty: the computer's own domain). This computer belongs
// to no domain: nothing, with ErrorNoSuchDomain.
STANDIN_EXPORT std::optional<QString> domainController(const QString& domainName);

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

// Checks a user name and password without logging anybody on. Only scripted passwords are
// known so far (standin::testing::setPassword); everything else fails with ErrorLogonFailure.
STANDIN_EXPORT bool checkLogon(const QString& domain, const QString& userName, const QString& password);

}
