#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>
#include <QtEndian>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "State.h"

namespace standin::users
{

using detail::fail;
using detail::state;

namespace
{

constexpr auto LocalSystemSid = "S-1-5-18";
constexpr int MaximumSidSize = 68;
constexpr int MaximumSubAuthorities = 15;

// getgrent() and friends share one cursor per process.
QMutex s_groupDatabaseMutex;

User userFromPasswd(const passwd& entry)
{
    // The GECOS field holds the full name first, then comma-separated extras.
    const auto gecos = QString::fromLocal8Bit(entry.pw_gecos ? entry.pw_gecos : "");
    return {QString::fromLocal8Bit(entry.pw_name), gecos.section(QLatin1Char(','), 0, 0), entry.pw_uid,
            entry.pw_gid, QString::fromLocal8Bit(entry.pw_dir ? entry.pw_dir : "")};
}

std::optional<QList<User>> scriptedUsers()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.users;
}

std::optional<QList<Group>> scriptedGroups()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.groups;
}

template<typename Predicate>
std::optional<User> findScriptedUser(const QList<User>& users, Predicate predicate)
{
    const auto it = std::find_if(users.begin(), users.end(), predicate);
    return it != users.end() ? std::optional<User>(*it) : std::nullopt;
}

std::optional<User> lookUpPasswd(const QString& name, const uint* uid)
{
    passwd entry{};
    passwd* result = nullptr;
    QByteArray buffer(16384, '\0');
    const auto status = uid ? getpwuid_r(*uid, &entry, buffer.data(), size_t(buffer.size()), &result)
                            : getpwnam_r(name.toLocal8Bit().constData(), &entry, buffer.data(),
                                         size_t(buffer.size()), &result);
    if (status != 0 || result == nullptr) {
        return std::nullopt;
    }
    return userFromPasswd(entry);
}

QList<Group> systemGroups()
{
    QMutexLocker locker(&s_groupDatabaseMutex);
    QList<Group> groups;
    setgrent();
    while (const auto* entry = getgrent()) {
        Group group{QString::fromLocal8Bit(entry->gr_name), entry->gr_gid, {}};
        for (auto member = entry->gr_mem; member && *member; ++member) {
            group.members.append(QString::fromLocal8Bit(*member));
        }
        groups.append(group);
    }
    endgrent();
    return groups;
}

// The machine's own identifier prefix "S-1-5-21-a-b-c", stable across restarts.
QString machineSidPrefix()
{
    static const QString prefix = [] {
        QFile file(QStringLiteral("/etc/machine-id"));
        auto seed = file.open(QFile::ReadOnly) ? file.readAll().trimmed() : QByteArray();
        if (seed.isEmpty()) {
            seed = QSysInfo::machineHostName().toUtf8();
        }
        const auto hash = QCryptographicHash::hash(seed, QCryptographicHash::Sha256);
        const auto part = [&hash](int index) {
            return QString::number(qFromBigEndian<quint32>(hash.constData() + 4 * index));
        };
        return QStringLiteral("S-1-5-21-%1-%2-%3").arg(part(0), part(1), part(2));
    }();
    return prefix;
}

std::optional<quint32> relativeId(const QString& sid)
{
    const QString prefix = machineSidPrefix() + QLatin1Char('-');
    if (!sid.startsWith(prefix)) {
        return std::nullopt;
    }
    bool ok = false;
    const auto rid = sid.mid(prefix.size()).toUInt(&ok);
    return ok && rid >= 1000 ? std::optional<quint32>(rid) : std::nullopt;
}

}

QString computerName()
{
    return QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0).toUpper().left(15);
}

std::optional<User> findUser(const QString& name)
{
    if (const auto users = scriptedUsers()) {
        return findScriptedUser(*users, [&name](const User& user) { return user.name.compare(name, Qt::CaseInsensitive) == 0; });
    }
    return lookUpPasswd(name, nullptr);
}

std::optional<User> findUserById(uint uid)
{
    if (const auto users = scriptedUsers()) {
        return findScriptedUser(*users, [uid](const User& user) { return user.uid == uid; });
    }
    return lookUpPasswd({}, &uid);
}

QList<Group> localGroups()
{
    if (const auto groups = scriptedGroups()) {
        return *groups;
    }
    return systemGroups();
}

std::optional<Group> findGroupById(uint gid)
{
    const auto groups = localGroups();
    const auto it = std::find_if(groups.begin(), groups.end(), [gid](const Group& group) { return group.gid == gid; });
    return it != groups.end() ? std::optional<Group>(*it) : std::nullopt;
}

std::optional<QStringList> localGroupsOfUser(const QString& userName)
{
    const auto user = findUser(userName);
    if (!user) {
        return fail(ErrorNoneMapped, std::nullopt);
    }
    QStringList names;
    for (const auto& group : localGroups()) {
        if (group.gid == user->gid || group.members.contains(user->name)) {
            names.append(group.name);
        }
    }
    return names;
}

std::optional<QString> domainController(const QString& domainName)
{
    Q_UNUSED(domainName)
    return fail(ErrorNoSuchDomain, std::nullopt);
}

std::optional<QString> userSid(const QString& userName)
{
    const auto user = findUser(userName);
    if (!user) {
        return fail(ErrorNoneMapped, std::nullopt);
    }
    if (user->uid == 0) {
        return QString::fromLatin1(LocalSystemSid);
    }
    return machineSidPrefix() + QLatin1Char('-') + QString::number(1000 + 2 * quint64(user->uid));
}

std::optional<QString> groupSid(const QString& groupName)
{
    const auto groups = localGroups();
    const auto it = std::find_if(groups.begin(), groups.end(), [&groupName](const Group& group) {
        return group.name.compare(groupName, Qt::CaseInsensitive) == 0;
    });
    if (it == groups.end()) {
        return fail(ErrorNoneMapped, std::nullopt);
    }
    return machineSidPrefix() + QLatin1Char('-') + QString::number(1001 + 2 * quint64(it->gid));
}

std::optional<QString> accountName(const QString& sid)
{
    if (sid == QLatin1String(LocalSystemSid)) {
        if (const auto root = findUserById(0)) {
            return root->name;
        }
    }
    if (const auto rid = relativeId(sid)) {
        if (*rid % 2 == 0) {
            if (const auto user = findUserById((*rid - 1000) / 2)) {
                return user->name;
            }
        } else if (const auto group = findGroupById((*rid - 1001) / 2)) {
            return group->name;
        }
    }
    return fail(ErrorNoneMapped, std::nullopt);
}

QByteArray sidToBinary(const QString& sid)
{
    const auto parts = sid.split(QLatin1Char('-'));
    if (parts.size() < 3 || parts.size() - 3 > MaximumSubAuthorities || parts[0] != QLatin1String("S") ||
        parts[1] != QLatin1String("1")) {
        return fail(ErrorInvalidParameter, QByteArray());
    }
    bool ok = false;
    const auto authority = parts[2].toULongLong(&ok);
    if (!ok || authority > 0xFFFFFFFFFFFFULL) {
        return fail(ErrorInvalidParameter, QByteArray());
    }
    QByteArray binary;
    binary.append(char(1));
    binary.append(char(parts.size() - 3));
    for (int shift = 40; shift >= 0; shift -= 8) {
        binary.append(char((authority >> shift) & 0xFF));
    }
    for (int i = 3; i < parts.size(); ++i) {
        const auto subAuthority = parts[i].toUInt(&ok);
        if (!ok) {
            return fail(ErrorInvalidParameter, QByteArray());
        }
        char bytes[4];
        qToLittleEndian(subAuthority, bytes);
        binary.append(bytes, 4);
    }
    return binary;
}

QString sidFromBinary(const QByteArray& binary)
{
    if (binary.size() < 8 || binary.size() > MaximumSidSize || binary[0] != 1) {
        return fail(ErrorInvalidParameter, QString());
    }
    const int count = quint8(binary[1]);
    if (count > MaximumSubAuthorities || binary.size() < 8 + 4 * count) {
        return fail(ErrorInvalidParameter, QString());
    }
    quint64 authority = 0;
    for (int i = 2; i < 8; ++i) {
        authority = (authority << 8) | quint8(binary[i]);
    }
    auto text = QStringLiteral("S-1-%1").arg(authority);
    for (int i = 0; i < count; ++i) {
        text += QLatin1Char('-') + QString::number(qFromLittleEndian<quint32>(binary.constData() + 8 + 4 * i));
    }
    return text;
}

bool checkLogon(const QString& domain, const QString& userName, const QString& password)
{
    detail::record(testing::Facility::Users, QStringLiteral("checkLogon"), {domain, userName});
    std::optional<QString> expected;
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.passwords.contains(userName.toLower())) {
            expected = s.passwords.value(userName.toLower());
        }
    }
    const bool domainMatches = domain.isEmpty() || domain.compare(computerName(), Qt::CaseInsensitive) == 0 ||
                               domain == QLatin1String(".");
    if (!expected || !domainMatches) {
        return fail(ErrorLogonFailure, false);
    }
    // Compare every byte, so the time taken tells nothing about the password.
    const auto given = password.toUtf8();
    const auto wanted = expected->toUtf8();
    int difference = given.size() ^ wanted.size();
    for (int i = 0; i < given.size(); ++i) {
        difference |= given[i] ^ (i < wanted.size() ? wanted[i] : 0);
    }
    return difference == 0 ? true : fail(ErrorLogonFailure, false);
}

}
