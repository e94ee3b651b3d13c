/*
 * Emulates account lookups, SID mapping and logon checks on the passwd and group databases and
 * PAM. When tests have scripted users, groups, passwords or a domain in the shared state, those
 * scripts answer instead. A local SID is the machine prefix plus a relative id taken from the uid
 * (even) or the gid (odd), so accountName can invert userSid and groupSid. logonUser and
 * negotiateLogon record the call, then rely on checkCredentials, which compares scripted passwords
 * or runs PAM and may fall back to the guest account. Failures return nothing and set an error
 * through fail.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>
#include <QThread>
#include <QtEndian>

#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "State.h"
#include "standin/Processes.h"

namespace standin::users
{

using detail::fail;
using detail::state;

namespace
{

constexpr auto LocalSystemSid = "S-1-5-18";
constexpr auto AnonymousLogonSid = "S-1-5-7";
constexpr quint32 GuestRelativeId = 501;
constexpr auto GuestAccountName = "Guest";
// 8 header bytes plus 15 sub-authorities of 4 bytes each.
constexpr int MaximumSidSize = 68;
constexpr int MaximumSubAuthorities = 15;

// getgrent() and friends share one cursor per process.
QMutex s_groupDatabaseMutex;

User userFromPasswd(const passwd& entry)
{
    // The GECOS field holds the full name first, then comma-separated extras.
    const auto gecos = QString::fromLocal8Bit(entry.pw_gecos ? entry.pw_gecos : "");
    // Only the part before the first comma becomes the full name: "Full Name,Room 4" gives "Full
    // Name".
    return {QString::fromLocal8Bit(entry.pw_name), gecos.section(QLatin1Char(','), 0, 0), entry.pw_uid,
            entry.pw_gid, QString::fromLocal8Bit(entry.pw_dir ? entry.pw_dir : "")};
}

std::optional<QList<User>> scriptedUsers()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    // Returns nothing when users are not scripted; a scripted empty list still counts as scripted.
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
    // A fixed 16 KiB buffer. An entry that needs more makes the call fail, and the user is treated
    // as not found.
    QByteArray buffer(16384, '\0');
    // A non-null uid selects the lookup by id; otherwise the name is used.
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
    // setgrent rewinds the shared cursor. The mutex keeps another thread from moving it during
    // this walk.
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
    // Computed once per process. The SHA-256 of /etc/machine-id, or of the host name when that
    // file is missing or empty, supplies its first three big-endian 32-bit words as the three
    // numbers.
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
    // Only relative ids from 1000 up can come from userSid or groupSid, so the guest's id and
    // other values are rejected here.
    return ok && rid >= 1000 ? std::optional<quint32>(rid) : std::nullopt;
}

std::optional<detail::DomainScript> scriptedDomain()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.domain;
}

// Server names may come with the two leading backslashes of a UNC name.
bool isServer(const QString& serverName, const QString& name)
{
    QString bare = serverName;
    // Strips any number of leading backslashes before comparing.
    while (bare.startsWith(QLatin1Char('\\'))) {
        bare.remove(0, 1);
    }
    return bare.compare(name, Qt::CaseInsensitive) == 0;
}

bool isThisComputer(const QString& serverName)
{
    return serverName.isEmpty() || isServer(serverName, computerName());
}

bool isLocalDomain(const QString& domain)
{
    // An empty name, "." or this computer's name all mean the local accounts.
    return domain.isEmpty() || domain == QLatin1String(".") || domain.compare(computerName(), Qt::CaseInsensitive) == 0;
}

// Compares every byte, so the time taken tells nothing about the password.
bool sameSecret(const QByteArray& given, const QByteArray& wanted)
{
    // A length mismatch makes difference nonzero from the start. Bytes past the end of wanted are
    // compared against 0, so the loop always runs over all of given.
    int difference = given.size() ^ wanted.size();
    for (int i = 0; i < given.size(); ++i) {
        difference |= given[i] ^ (i < wanted.size() ? wanted[i] : 0);
    }
    return difference == 0;
}

void wipe(QByteArray& secret)
{
    // explicit_bzero is used because a plain clear of memory that is about to be freed may be
    // removed by the compiler.
    explicit_bzero(secret.data(), size_t(secret.size()));
}

struct PamConversation
{
    QByteArray password;
    // The pause PAM asks for after a failed check, in microseconds.
    unsigned failDelay = 0;
};

// The longest pause a failed check makes its caller wait.
constexpr unsigned MaximumFailDelay = 5000000;

// PAM hands the pause after a failure here instead of sleeping inside pam_authenticate, so the
// pause happens after PAM has let go of everything, on the caller's thread only.
void takeFailDelay(int status, unsigned delay, void* data)
{
    if (status != PAM_SUCCESS && data) {
        auto* conversation = static_cast<PamConversation*>(data);
        // Keeps the largest delay asked for during one check, capped at 5 seconds.
        conversation->failDelay = qMax(conversation->failDelay, qMin(delay, MaximumFailDelay));
    }
}

void freeResponses(pam_response* responses, int count)
{
    for (int i = 0; i < count; ++i) {
        // Each answer is zeroed before it is freed, because it may hold the password.
        if (responses[i].resp) {
            explicit_bzero(responses[i].resp, strlen(responses[i].resp));
            free(responses[i].resp);
        }
    }
    free(responses);
}

// Answers the password prompts; any other question has no answer here and ends the check.
int answerPam(int count, const pam_message** messages, pam_response** responses, void* data)
{
    if (count <= 0) {
        return PAM_CONV_ERR;
    }
    // PAM frees the answer array and its strings after a successful conversation, so they come
    // from calloc and strdup.
    auto* answers = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (!answers) {
        return PAM_BUF_ERR;
    }
    const auto* conversation = static_cast<const PamConversation*>(data);
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            // Every hidden prompt gets the same password.
            answers[i].resp = strdup(conversation->password.constData());
            if (!answers[i].resp) {
                freeResponses(answers, count);
                return PAM_BUF_ERR;
            }
            break;
        // Informational messages need no answer and keep a null response.
        case PAM_TEXT_INFO:
        case PAM_ERROR_MSG:
            break;
        default:
            freeResponses(answers, count);
            return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

QString pamConfigFolder()
{
    return qEnvironmentVariable("CORLAN_STANDIN_PAM_CONFIG_DIR");
}

QByteArray pamService()
{
    // A service named in the environment wins. Otherwise a dedicated service file in the PAM
    // folders selects that service, and login is the last choice.
    const auto configured = qEnvironmentVariable("CORLAN_STANDIN_PAM_SERVICE");
    if (!configured.isEmpty()) {
        return configured.toLocal8Bit();
    }
    const auto folder = pamConfigFolder();
    // A configured folder replaces both system folders.
    const QStringList folders = folder.isEmpty() ? QStringList{QStringLiteral("/etc/pam.d"), QStringLiteral("/usr/lib/pam.d")}
                                                 : QStringList{folder};
    for (const auto& candidate : folders) {
        if (QFileInfo::exists(candidate + QStringLiteral("/corlan"))) {
            return QByteArrayLiteral("corlan");
        }
    }
    return QByteArrayLiteral("login");
}

// Authenticates through PAM and checks that the account may be used: the user PAM ended with.
std::optional<QString> pamLogon(const QString& userName, const QString& password)
{
    PamConversation conversation{password.toUtf8()};
    const pam_conv conv{answerPam, &conversation};
    const auto service = pamService();
    const auto user = userName.toLocal8Bit();
    const auto folder = QFile::encodeName(pamConfigFolder());
    pam_handle_t* handle = nullptr;
    // pam_start_confdir reads service files from the configured folder instead of the system ones.
    int status = folder.isEmpty() ? pam_start(service.constData(), user.constData(), &conv, &handle)
                                  : pam_start_confdir(service.constData(), user.constData(), &conv, folder.constData(), &handle);
    std::optional<QString> identity;
    if (status == PAM_SUCCESS) {
        // The conversation's data is what PAM passes to the delay function.
        using DelayFunction = void (*)(int, unsigned, void*);
        pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(static_cast<DelayFunction>(takeFailDelay)));
        // PAM_DISALLOW_NULL_AUTHTOK refuses accounts with an empty password. Account management
        // runs only once authentication has passed.
        status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (status == PAM_SUCCESS) {
            status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        }
        const void* item = nullptr;
        // The name is read back from PAM, because modules may change the user during the check.
        if (status == PAM_SUCCESS && pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item) {
            identity = QString::fromLocal8Bit(static_cast<const char*>(item));
        }
        // pam_end receives the final status so that the modules can clean up for that outcome.
        pam_end(handle, status);
    }
    // The password is cleared whatever the outcome, before any pause.
    wipe(conversation.password);
    if (!identity && conversation.failDelay > 0) {
        // Guessing stays slow for the caller that guessed wrong; callers that must stay
        // responsive run the check on a thread of their own.
        QThread::usleep(conversation.failDelay);
    }
    return identity;
}

// The account the credentials log on: the scripted table or PAM decides; refused credentials
// give the guest account where the guest fallback is scripted.
std::optional<LogonIdentity> checkCredentials(const QString& domain, const QString& userName, const QString& password)
{
    std::optional<QString> expected;
    bool scripted = false;
    bool guestFallback = false;
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        // Once any password is scripted, PAM is not used for any user. A user with no scripted
        // password then gets no expected value and is refused.
        scripted = s.passwords.has_value();
        if (scripted && s.passwords->contains(userName.toLower())) {
            expected = s.passwords->value(userName.toLower());
        }
        guestFallback = s.guestLogon;
    }

    std::optional<QString> account;
    // Accounts without a password cannot log on over the network.
    if (isLocalDomain(domain) && !password.isEmpty() && !userName.isEmpty()) {
        // A named remote domain skips both checks and goes straight to the guest fallback or to
        // failure.
        if (!scripted) {
            account = pamLogon(userName, password);
        } else if (expected) {
            auto given = password.toUtf8();
            auto wanted = expected->toUtf8();
            if (sameSecret(given, wanted)) {
                // The name as given, not the scripted spelling, becomes the account.
                account = userName;
            }
            wipe(given);
            // Both copies are cleared whether or not they matched.
            wipe(wanted);
        }
    }

    if (account) {
        const auto sid = userSid(*account);
        // An account with no SID mapping, such as a scripted password for a user missing from the
        // scripted users, gets an empty SID.
        return LogonIdentity{*account, sid.value_or(QString())};
    }
    if (guestFallback) {
        // The guest fallback also answers credentials for another domain or with an empty
        // password.
        return LogonIdentity{QLatin1String(GuestAccountName), guestSid()};
    }
    return std::nullopt;
}

}

QString computerName()
{
    // Takes the first label of the host name, upper-cased and cut to 15 characters: "myhost.lan"
    // gives "MYHOST".
    return QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0).toUpper().left(15);
}

std::optional<User> findUser(const QString& name)
{
    if (const auto users = scriptedUsers()) {
        // A scripted list, even an empty one, replaces the passwd database, and its names match
        // without regard to case.
        return findScriptedUser(*users, [&name](const User& user) { return user.name.compare(name, Qt::CaseInsensitive) == 0; });
    }
    // The passwd lookup matches the name exactly.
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
        // A user belongs to a group through the primary gid or through an exact, case-sensitive
        // name in the member list.
        if (group.gid == user->gid || group.members.contains(user->name)) {
            names.append(group.name);
        }
    }
    return names;
}

std::optional<QString> domainController(const QString& domainName)
{
    const auto domain = scriptedDomain();
    // An empty name asks for the scripted domain, whatever it is called.
    if (!domain || (!domainName.isEmpty() && domainName.compare(domain->name, Qt::CaseInsensitive) != 0)) {
        return fail(ErrorNoSuchDomain, std::nullopt);
    }
    // The controller comes back with the two leading backslashes of a UNC name.
    return QStringLiteral("\\\\") + domain->controller;
}

std::optional<QStringList> globalGroups(const QString& serverName)
{
    const auto domain = scriptedDomain();
    QStringList names;
    if (isThisComputer(serverName)) {
        for (const auto& group : localGroups()) {
            names.append(group.name);
        }
    } else if (domain && isServer(serverName, domain->controller)) {
        for (const auto& group : domain->groups) {
            names.append(group.name);
        }
    } else {
        return fail(ErrorBadNetPath, std::nullopt);
    }
    return names;
}

std::optional<QStringList> globalGroupsOfUser(const QString& serverName, const QString& userName)
{
    if (isThisComputer(serverName)) {
        return localGroupsOfUser(userName);
    }
    const auto domain = scriptedDomain();
    if (!domain || !isServer(serverName, domain->controller)) {
        return fail(ErrorBadNetPath, std::nullopt);
    }
    QStringList names;
    bool known = false;
    for (const auto& group : domain->groups) {
        // Domain membership ignores case. A user in no domain group is reported as unknown rather
        // than given an empty list.
        const auto isMember = std::any_of(group.members.begin(), group.members.end(), [&userName](const QString& member) {
            return member.compare(userName, Qt::CaseInsensitive) == 0;
        });
        if (isMember) {
            names.append(group.name);
        }
        known = known || isMember;
    }
    return known ? std::optional<QStringList>(names) : fail(ErrorNoneMapped, std::nullopt);
}

std::optional<QString> userSid(const QString& userName)
{
    const auto user = findUser(userName);
    if (!user) {
        return fail(ErrorNoneMapped, std::nullopt);
    }
    // uid 0 maps to the local-system SID instead of a machine-relative one.
    if (user->uid == 0) {
        return QString::fromLatin1(LocalSystemSid);
    }
    // Users get the even relative id 1000 + 2 * uid, so uid 1001 gives 3002. groupSid gives groups
    // the odd 1001 + 2 * gid, so users and groups never collide.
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
        // The local-system SID maps back to whichever account has uid 0. Without such an account,
        // it falls through to the checks below and fails.
        if (const auto root = findUserById(0)) {
            return root->name;
        }
    }
    if (const auto rid = relativeId(sid)) {
        // Parity tells users from groups. 3002 is even, so it is uid (3002 - 1000) / 2 = 1001.
        // 3005 is odd, so it is gid (3005 - 1001) / 2 = 2002.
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
    // Needs at least "S-1-authority", and accepts at most 15 sub-authorities.
    if (parts.size() < 3 || parts.size() - 3 > MaximumSubAuthorities || parts[0] != QLatin1String("S") ||
        parts[1] != QLatin1String("1")) {
        return fail(ErrorInvalidParameter, QByteArray());
    }
    bool ok = false;
    const auto authority = parts[2].toULongLong(&ok);
    // The authority is 48 bits, stored big-endian in six bytes.
    if (!ok || authority > 0xFFFFFFFFFFFFULL) {
        return fail(ErrorInvalidParameter, QByteArray());
    }
    QByteArray binary;
    // The layout is revision 1, the sub-authority count, six authority bytes, then four
    // little-endian bytes per sub-authority. "S-1-5-18" becomes 01 01 00 00 00 00 00 05 12 00 00
    // 00.
    binary.append(char(1));
    binary.append(char(parts.size() - 3));
    for (int shift = 40; shift >= 0; shift -= 8) {
        binary.append(char((authority >> shift) & 0xFF));
    }
    for (int i = 3; i < parts.size(); ++i) {
        // toUInt rejects non-numbers and values above 32 bits.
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
    // The declared count must fit in the data; bytes past it are ignored.
    if (count > MaximumSubAuthorities || binary.size() < 8 + 4 * count) {
        return fail(ErrorInvalidParameter, QString());
    }
    quint64 authority = 0;
    for (int i = 2; i < 8; ++i) {
        // Reads the six authority bytes most significant first, mirroring sidToBinary.
        authority = (authority << 8) | quint8(binary[i]);
    }
    auto text = QStringLiteral("S-1-%1").arg(authority);
    for (int i = 0; i < count; ++i) {
        text += QLatin1Char('-') + QString::number(qFromLittleEndian<quint32>(binary.constData() + 8 + 4 * i));
    }
    return text;
}

QString guestSid()
{
    // The guest uses relative id 501 under the machine prefix, below the 1000 floor that
    // accountName maps back.
    return machineSidPrefix() + QLatin1Char('-') + QString::number(GuestRelativeId);
}

bool isGuestAccount(const QString& sid)
{
    // The anonymous-logon SID is treated as a guest as well.
    return sid == guestSid() || sid == QLatin1String(AnonymousLogonSid);
}

std::optional<QString> currentUserDisplayName()
{
    const auto token = processes::threadToken();
    // A thread token, when one exists, names the user. Otherwise the process token's uid is looked
    // up.
    const auto user = token ? findUser(token->userName) : findUserById(processes::currentToken().uid);
    return user ? std::optional<QString>(user->fullName) : fail(ErrorNoneMapped, std::nullopt);
}

std::optional<LogonIdentity> logonUser(const QString& domain, const QString& userName, const QString& password,
                                       LogonProvider provider)
{
    // Only the domain and the user name are recorded, together with the provider; the password is
    // left out.
    detail::record(testing::Facility::Users, QStringLiteral("logonUser"), {domain, userName},
                   {{QStringLiteral("provider"), int(provider)}});
    const auto identity = checkCredentials(domain, userName, password);
    // A guest fallback counts as success here.
    return identity ? identity : fail(ErrorLogonFailure, std::nullopt);
}

std::optional<LogonIdentity> negotiateLogon(const QString& domain, const QString& userName, const QString& password)
{
    detail::record(testing::Facility::Users, QStringLiteral("negotiateLogon"), {domain, userName});
    const auto identity = checkCredentials(domain, userName, password);
    // The same check as logonUser, failing with a different error.
    return identity ? identity : fail(ErrorSecurityLogonDenied, std::nullopt);
}

}
