/*
 * Lists the computer's login sessions as Session records and tracks changes to them. sessionView
 * picks one source, in this order: a scripted session list or scripted login records from the
 * shared state, a session file named by an environment variable, logind through sd-login, or a
 * fallback built from utmp and this process's own identity. Login records from the file, logind or
 * the script pass through parseLoginSessions and sessionsFromLogin, which number them with
 * sessionNumber and put services session 0 first. currentSession, activeConsoleSession and
 * sessionOfProcess each branch on the source sessionView chose. A ChangeMonitor watches the file
 * or logind and registers its callback in a process-wide registry; a non-empty registry marks this
 * process as the one that warns about a refused session file.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QHash>
#include <QHostAddress>
#include <QDebug>
#include <QMutex>
#include <QSet>
#include <QPointer>
#include <QSocketNotifier>

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <pwd.h>
#include <utmpx.h>
#include <paths.h>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "State.h"
#include "standin/Sessions.h"
#include "standin/Users.h"

namespace standin::sessions
{

using detail::fail;
using detail::state;

namespace
{

// Always the first entry of the lists that sessionsFromLogin and fallbackSessions return, and the
// answer for a process found in no session; sessionNumber never yields 0, since numeric ids must
// be above 0 and every other id maps to 0x10000 or more.
constexpr SessionId ServicesSession = 0;
// The fallback console's id; fallback sessions are built only when no login records are read, so
// it never meets a login session that sessionNumber also maps to 1.
constexpr SessionId FallbackSession = 1;
constexpr auto LogindStateFolder = "/run/systemd/sessions";

// Empty when users::findUserById finds nobody; callers then keep the empty name or put the number
// in its place.
QString userNameOf(uint uid)
{
    const auto user = users::findUserById(uid);
    return user ? user->name : QString();
}

QString sessionFilePath()
{
    return qEnvironmentVariable(sessionFileVariable());
}

bool logindRuns()
{
    // sd_booted() tells whether systemd (and with it logind) manages this machine; in a container
    // without it the state folders may exist but stay empty.
    return sd_booted() > 0;
}

// Takes over a string sd-login allocated.
QString take(int result, char* text)
{
    QString value;
    if (result >= 0 && text) {
        value = QString::fromUtf8(text);
    }
    // Freed whether or not the call succeeded; free() of a null pointer does nothing, so a failed
    // call that left the text null needs no special case.
    free(text);
    return value;
}

// The change monitors of this process.
struct MonitorRegistry
{
    QMutex mutex;
    // Pointers to the changed member of each live ChangeMonitor; the destructor removes its
    // pointer before deleting the object that holds it.
    QList<std::function<void()>*> callbacks;
};

MonitorRegistry& monitorRegistry()
{
    static MonitorRegistry registry;
    return registry;
}

// Whether this process acts on the sessions: it watches them (the service, which starts and ends
// a server for each).
bool watchesSessions()
{
    auto& registry = monitorRegistry();
    QMutexLocker locker(&registry.mutex);
    return !registry.callbacks.isEmpty();
}

// Larger than any session file a lab writes by hand or a login manager by program.
constexpr qint64 SessionFileLimit = 1024 * 1024;

QList<LoginSession> readFile(const QString& path, const QString& defaultId)
{
    QFile file(path);
    if (!file.open(QFile::ReadOnly)) {
        return {};
    }
    // A larger file is cut at the limit and the rest parsed; no error is collected, so malformed
    // lines are skipped. With defaultId, keys before any header belong to a session of that id.
    return parseLoginSessions(file.read(SessionFileLimit), defaultId);
}

// The session file a person writes: a malformed one is refused, and the sessions stay as the last
// good file listed them (none before the first), so a typo in the file never logs every user off.
// Every program of the computer reads the file; the refusal is logged once, with the line it names,
// by the program that acts on the sessions (the service), and at debug level by the others (its
// servers and workers), so that one bad file makes one warning.
QList<LoginSession> readSessionFile(const QString& path)
{
    // Per path: records is the last good parse, error the last refusal and warned the last refusal
    // logged as a warning.
    struct LastRead
    {
        QList<LoginSession> records;
        QString error;
        QString warned;
    };
    static QMutex mutex;
    static QHash<QString, LastRead> lastReads;

    QFile file(path);
    if (!file.open(QFile::ReadOnly)) {
        return {};
    }
    QString error;
    // One byte past the limit, so an oversized file shows itself: a read returning 1048577 bytes
    // means the file is larger than 1048576, and it is then refused without being parsed.
    auto text = file.read(SessionFileLimit + 1);
    auto records = text.size() > SessionFileLimit ? QList<LoginSession>{}
                                                  : parseLoginSessions(text, QString(), &error);
    if (text.size() > SessionFileLimit) {
        error = QStringLiteral("larger than %1 bytes").arg(SessionFileLimit);
    }

    // Asked before this function's mutex is taken, so the registry mutex and this one are never
    // held together.
    const auto acting = watchesSessions();
    QMutexLocker locker(&mutex);
    // The first read of a path creates an empty entry, so a file refused before any good read
    // yields no sessions.
    auto& last = lastReads[path];
    // A good read clears both error texts, so the same mistake made again later is reported again.
    if (error.isEmpty()) {
        last.records = records;
        last.error.clear();
        last.warned.clear();
        return records;
    }
    const auto message = QStringLiteral("session file %1 refused, keeping the sessions it listed before: %2").arg(path, error);
    // A process may start watching after its first read: the warning still comes, once.
    if (acting && error != last.warned) {
        last.warned = error;
        qWarning().noquote() << message;
    } else if (!acting && error != last.error) {
        qDebug().noquote() << message;
    }
    last.error = error;
    return last.records;
}

QList<LoginSession> fromLogind()
{
    char** ids = nullptr;
    // Returns the number of ids or a negative error; a negative count or a null array leaves the
    // loop unrun and the list empty.
    const auto count = sd_get_sessions(&ids);
    QList<LoginSession> records;
    for (int i = 0; i < count && ids; ++i) {
        const char* id = ids[i];
        LoginSession record;
        record.id = QString::fromUtf8(id);
        // Leader and start time are only in the state file with this version of sd-login.
        const auto stateFile = readFile(QStringLiteral("%1/%2").arg(QLatin1String(LogindStateFolder), record.id), record.id);
        // The state file is parsed with the id as default, so its header-less keys fill one record
        // that replaces the empty one; the sd-login values below then overwrite the fields they
        // cover.
        if (!stateFile.isEmpty()) {
            record = stateFile.first();
        }
        // When the call fails, the uid and user from the state file stay.
        uid_t uid = 0;
        if (sd_session_get_uid(id, &uid) >= 0) {
            record.uid = uid;
            record.user = userNameOf(uid);
        }
        char* text = nullptr;
        record.state = take(sd_session_get_state(id, &text), text);
        // Reset before each call, so a call that fails without setting it never hands take the
        // pointer it has already freed.
        text = nullptr;
        record.sessionClass = take(sd_session_get_class(id, &text), text);
        text = nullptr;
        record.type = take(sd_session_get_type(id, &text), text);
        text = nullptr;
        record.seat = take(sd_session_get_seat(id, &text), text);
        text = nullptr;
        record.display = take(sd_session_get_display(id, &text), text);
        text = nullptr;
        record.remoteHost = take(sd_session_get_remote_host(id, &text), text);
        // Negative results are errors and count as false.
        record.active = sd_session_is_active(id) > 0;
        record.remote = sd_session_is_remote(id) > 0;
        records.append(record);
        // sd-login gives each id string and the array itself to the caller, so both are freed
        // here.
        free(ids[i]);
    }
    free(ids);
    return records;
}

using Source = detail::SessionSource;
using View = detail::SessionView;

// When the login began: the start of this process's session leader, else of this process.
QDateTime loginTime()
{
    // The "btime" line holds the boot time in seconds since the epoch.
    QFile stat(QStringLiteral("/proc/stat"));
    qint64 bootTime = 0;
    if (stat.open(QFile::ReadOnly)) {
        for (const auto& line : stat.readAll().split('\n')) {
            if (line.startsWith("btime ")) {
                bootTime = line.mid(6).trimmed().toLongLong();
            }
        }
    }
    const auto startTicks = [](pid_t pid) -> qint64 {
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QFile::ReadOnly)) {
            return -1;
        }
        // The command name may hold spaces; the fields after it are separated by single spaces.
        const auto text = file.readAll();
        // Fields start after the last ") ", so index 0 is the state field and index 19 is the
        // start time in clock ticks after boot.
        const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 19 ? fields[19].toLongLong() : -1;
    };
    // getsid(0) is the session leader's pid; if its stat cannot be read, this process's own start
    // is used.
    auto ticks = startTicks(getsid(0));
    if (ticks < 0) {
        ticks = startTicks(getpid());
    }
    if (bootTime == 0 || ticks < 0) {
        // Without the boot time or a start time, the login is taken to begin now.
        return QDateTime::currentDateTimeUtc();
    }
    // Example: boot time 1000, 4550 ticks and 100 ticks per second give 1000 + 45 = 1045 seconds;
    // the integer division drops the half second.
    return QDateTime::fromSecsSinceEpoch(bootTime + ticks / sysconf(_SC_CLK_TCK), Qt::UTC);
}

// Session 0 has no user and is always Disconnected.
Session servicesSession()
{
    Session services;
    services.id = ServicesSession;
    services.state = State::Disconnected;
    services.windowStation = QStringLiteral("Services");
    return services;
}

struct UtmpLogin
{
    QString user;
    QString line;
    qint64 pid = 0;
    qint64 seconds = 0;
};

// The login on the console as utmp tells: the one on the foreground virtual terminal, else one on
// an X display (":0"), else one on a virtual terminal; remote logins (pseudo terminals) never.
std::optional<UtmpLogin> consoleLoginFromUtmp()
{
    // The environment variable, when set, replaces the system utmp path.
    const auto configured = qEnvironmentVariable("CORLAN_STANDIN_UTMP_FILE");
    QFile file(configured.isEmpty() ? QStringLiteral(_PATH_UTMP) : configured);
    if (!file.open(QFile::ReadOnly)) {
        return std::nullopt;
    }
    // A few hundred records at most on any machine.
    const auto data = file.read(qint64(sizeof(utmpx)) * 4096);
    QFile activeFile(QStringLiteral("/sys/class/tty/tty0/active"));
    // Names the foreground virtual terminal, such as "tty2", in the form utmp keeps in ut_line.
    const auto activeTerminal = activeFile.open(QFile::ReadOnly) ? QString::fromLatin1(activeFile.read(64).trimmed()) : QString();

    std::optional<UtmpLogin> onActive, onDisplay, onTerminal;
    // Only whole records are read; trailing bytes shorter than one record are dropped.
    for (qsizetype offset = 0; offset + qsizetype(sizeof(utmpx)) <= data.size(); offset += sizeof(utmpx)) {
        utmpx record;
        // Copied into a local record because the byte buffer need not be aligned for utmpx.
        memcpy(&record, data.constData() + offset, sizeof(record));
        // Only user logins with a name count; dead processes, boot records and the like are
        // skipped.
        if (record.ut_type != USER_PROCESS || record.ut_user[0] == '\0') {
            continue;
        }
        UtmpLogin login;
        // The length is always given (strnlen within the field), so the strlen() that fromLocal8Bit
        // keeps for a negative length never runs on these unterminated fields; GCC 12 warns about
        // that branch all the same once it is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
        login.user = QString::fromLocal8Bit(record.ut_user, int(strnlen(record.ut_user, sizeof(record.ut_user))));
        login.line = QString::fromLocal8Bit(record.ut_line, int(strnlen(record.ut_line, sizeof(record.ut_line))));
#pragma GCC diagnostic pop
        login.pid = record.ut_pid;
        login.seconds = record.ut_tv.tv_sec;
        if (!activeTerminal.isEmpty() && login.line == activeTerminal) {
            // A later login on the active terminal replaces an earlier one, while for displays and
            // terminals the first one found is kept.
            onActive = login;
        } else if (login.line.startsWith(QLatin1Char(':'))) {
            onDisplay = onDisplay ? onDisplay : login;
        } else if (login.line.startsWith(QLatin1String("tty")) || login.line == QLatin1String("console")) {
            onTerminal = onTerminal ? onTerminal : login;
        }
    }
    // Example: logins on tty3 (active), ":0" and tty1 give tty3; with none on tty3, ":0" wins over
    // tty1.
    return onActive ? onActive : onDisplay ? onDisplay : onTerminal;
}

// Without any login manager: the console is the session of the user logged on at the console as
// utmp tells, else of the user this process really runs as (not the login name of the terminal,
// which stays the same through su and runuser).
QList<Session> fallbackSessions()
{
    // Computed once per process, so every fallback list shows the same login time.
    static const auto since = loginTime();
    Session console;
    console.id = FallbackSession;
    console.state = State::Active;
    console.windowStation = QStringLiteral("Console");
    console.uid = getuid();
    console.userName = userNameOf(getuid());
    if (console.userName.isEmpty()) {
        // Without a user entry, the name is the uid's number, e.g. "1001".
        console.userName = QString::number(getuid());
    }
    console.domainName = users::computerName();
    console.connectTime = since;
    console.logonTime = since;
    console.leader = ProcessId(getsid(0));
    console.display = qEnvironmentVariable("DISPLAY");
    // Only a utmp login of another user overrides this process's uid, leader, times and display;
    // when the names match, this process's own values stay.
    if (const auto login = consoleLoginFromUtmp(); login && login->user != console.userName) {
        const auto user = users::findUser(login->user);
        console.userName = login->user;
        // uint(-1) marks a user whose uid cannot be found.
        console.uid = user ? user->uid : uint(-1);
        console.leader = login->pid > 0 ? ProcessId(login->pid) : InvalidProcess;
        console.logonTime = console.connectTime = QDateTime::fromSecsSinceEpoch(login->seconds, Qt::UTC);
        if (login->line.startsWith(QLatin1Char(':'))) {
            console.display = login->line;
        }
    }
    console.seat = QStringLiteral("seat0");
    console.sessionClass = QStringLiteral("user");
    // A display from DISPLAY or from utmp makes the session "x11", else "tty".
    console.type = console.display.isEmpty() ? QStringLiteral("tty") : QStringLiteral("x11");
    return {servicesSession(), console};
}

}

}

namespace standin::detail
{

// The shared state's mutex is held only while copying from it; files and sd-login are read after
// it is released. A scripted session list is returned as it stands with no records, while scripted
// login records, file and logind records all go through sessionsFromLogin. Only File, Logind and
// ScriptedLogin views carry records, which activeConsoleSession and sessionOfProcess use.
SessionView sessionView()
{
    using namespace sessions;
    View result;
    std::optional<QList<LoginSession>> scriptedLogin;
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.sessions) {
            result.source = Source::Scripted;
            result.sessions = *s.sessions;
            result.current = s.currentSession;
            result.console = s.consoleSession;
            return result;
        }
        scriptedLogin = s.loginSessions;
    }
    if (scriptedLogin) {
        result.source = Source::ScriptedLogin;
        result.records = *scriptedLogin;
    } else if (const auto path = sessionFilePath(); !path.isEmpty()) {
        result.source = Source::File;
        result.records = readSessionFile(path);
    } else if (logindRuns()) {
        result.source = Source::Logind;
        result.records = fromLogind();
    } else {
        result.source = Source::Fallback;
        result.sessions = fallbackSessions();
        return result;
    }
    result.sessions = sessionsFromLogin(result.records);
    return result;
}

}

namespace standin::sessions
{

namespace
{

using detail::sessionView;

// Reads the parent pid, the second field after the command name; 0 when the process is gone, which
// ends the ancestor walk in sessionByLeader.
qint64 parentOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QFile::ReadOnly)) {
        return 0;
    }
    const auto text = file.readAll();
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

SessionId sessionFromEnvironment()
{
    bool ok = false;
    const auto id = qEnvironmentVariable(sessionEnvironmentVariable()).toUInt(&ok);
    // Missing or non-numeric gives InvalidSession; "0" is a valid number and names the services
    // session.
    return ok ? id : InvalidSession;
}

}

const char* sessionEnvironmentVariable()
{
    return "CORLAN_STANDIN_SESSION_ID";
}

const char* sessionFileVariable()
{
    return "CORLAN_STANDIN_SESSION_FILE";
}

QList<LoginSession> parseLoginSessions(const QByteArray& text, const QString& defaultId)
{
    // Lenient form: bad lines are skipped instead of refusing the whole text.
    return parseLoginSessions(text, defaultId, nullptr);
}

// Two modes: with an error pointer, the first bad line stops the parse, returns an empty list and
// sets the error to "line N: reason: text"; without one, bad lines are skipped. A successful parse
// clears the error. Records without an id are dropped, and a record with a uid but no USER gets
// its name from the uid.
QList<LoginSession> parseLoginSessions(const QByteArray& text, const QString& defaultId, QString* error)
{
    QList<LoginSession> records;
    std::optional<LoginSession> current;
    // A default id opens a record before any header, for files that describe one session without a
    // header line.
    if (!defaultId.isEmpty()) {
        current = LoginSession{};
        current->id = defaultId;
    }
    const auto finish = [&] {
        if (current && !current->id.isEmpty()) {
            // A uid of uint(-1) means none, and no name is looked up for it.
            if (current->user.isEmpty() && current->uid != uint(-1)) {
                current->user = userNameOf(current->uid);
            }
            records.append(*current);
        }
        current.reset();
    };
    QSet<QString> ids;
    int lineNumber = 0;
    for (auto line : text.split('\n')) {
        ++lineNumber;
        // Only writes the message, with the first 80 bytes of the trimmed line; each caller
        // decides whether to stop.
        const auto refuse = [&](const char* reason) {
            if (error) {
                *error = QStringLiteral("line %1: %2: %3")
                             .arg(lineNumber)
                             .arg(QLatin1String(reason), QString::fromUtf8(line.trimmed().left(80)));
            }
        };
        // A comment runs from a "#" at the start of the line or after white space to its end.
        for (qsizetype i = 0; i < line.size(); ++i) {
            // Example: "USER=a#b" stays whole because "#" follows "a", while "USER=a #b" becomes
            // "USER=a".
            if (line.at(i) == '#' && (i == 0 || line.at(i - 1) == ' ' || line.at(i - 1) == '\t')) {
                line.truncate(i);
                break;
            }
        }
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        if (line.startsWith('[')) {
            // Example: "[ 3 ]" gives id "3"; "[]", "[3" and "[a]b]" are refused.
            const auto id = line.endsWith(']') ? line.mid(1, line.size() - 2).trimmed() : QByteArray();
            if (!line.endsWith(']') || id.isEmpty() || id.contains('[') || id.contains(']')) {
                refuse("not a session header \"[<session id>]\"");
                if (error) {
                    return {};
                }
                // Leniently, keys after a bad header then count as before the first header and are
                // skipped until the next good header.
                current.reset();
                continue;
            }
            // The default id is not in ids, so a header repeating it is not counted twice;
            // leniently, a duplicate starts a second record with the same id.
            if (ids.contains(QString::fromUtf8(id))) {
                refuse("the session is listed twice");
                if (error) {
                    return {};
                }
            }
            finish();
            current = LoginSession{};
            current->id = QString::fromUtf8(id);
            ids.insert(current->id);
            continue;
        }
        const auto separator = line.indexOf('=');
        // -1 means no "=" and 0 an empty key; both are refused.
        if (separator <= 0) {
            refuse("neither a session header \"[<session id>]\" nor KEY=VALUE");
            if (error) {
                return {};
            }
            continue;
        }
        if (!current) {
            refuse("KEY=VALUE before the first session header");
            if (error) {
                return {};
            }
            continue;
        }
        // Keys are matched case-sensitively; unknown keys are ignored.
        const auto key = line.left(separator).trimmed();
        const auto value = QString::fromUtf8(line.mid(separator + 1).trimmed());
        auto& record = *current;
        if (key == "UID") {
            bool ok = false;
            const auto uid = value.toUInt(&ok);
            if (!ok && error) {
                refuse("UID is not a number");
                return {};
            }
            // Leniently, a UID that is not a number becomes uint(-1).
            record.uid = ok ? uid : uint(-1);
        } else if (key == "USER") {
            record.user = value;
        } else if (key == "STATE") {
            record.state = value;
        } else if (key == "ACTIVE") {
            // Only the exact value "1" is true; "yes" or "true" count as false.
            record.active = value == QLatin1String("1");
        } else if (key == "CLASS") {
            record.sessionClass = value;
        } else if (key == "TYPE") {
            record.type = value;
        } else if (key == "SEAT") {
            record.seat = value;
        } else if (key == "DISPLAY") {
            record.display = value;
        } else if (key == "REMOTE") {
            record.remote = value == QLatin1String("1");
        } else if (key == "REMOTE_HOST") {
            record.remoteHost = value;
        } else if (key == "LEADER") {
            // A value that is not a number gives 0, which sessionsFromLogin later treats as no
            // leader.
            record.leader = value.toLongLong();
        } else if (key == "REALTIME") {
            record.realtimeUsec = value.toLongLong();
        }
    }
    // Appends the last open record, which no following header closed.
    finish();
    if (error) {
        error->clear();
    }
    return records;
}

QList<LoginSession> readLoginSessionFolder(const QString& folder)
{
    QList<LoginSession> records;
    const QDir directory(folder);
    // Each regular file in name order, its name serving as the session id; a missing folder yields
    // no records.
    for (const auto& name : directory.entryList(QDir::Files, QDir::Name)) {
        records += readFile(directory.filePath(name), name);
    }
    return records;
}

// Example: "5" gives 5, "c2" gives 0x10002 and "abc" gives 0x20000 plus the low 16 bits of its
// hash; "0", "c" and numbers of 0x10000 or more also take the hash branch.
SessionId sessionNumber(const QString& loginId)
{
    bool ok = false;
    const auto number = loginId.toUInt(&ok);
    if (ok && number > 0 && number < 0x10000) {
        return number;
    }
    if (loginId.startsWith(QLatin1Char('c'))) {
        const auto console = loginId.mid(1).toUInt(&ok);
        if (ok && console < 0x10000) {
            return 0x10000 + console;
        }
    }
    return 0x20000 + (qHash(loginId) & 0xFFFF);
}

// Sessions of a class other than user or greeter are left out; an empty class counts as user.
QList<Session> sessionsFromLogin(const QList<LoginSession>& records)
{
    QList<Session> sessions{servicesSession()};
    for (const auto& record : records) {
        // Sessions of the service manager itself and background jobs are nobody's desktop.
        if (!record.sessionClass.isEmpty() && record.sessionClass != QLatin1String("user") &&
            record.sessionClass != QLatin1String("greeter")) {
            continue;
        }
        Session session;
        session.id = sessionNumber(record.id);
        session.loginId = record.id;
        // Example: "closing" gives Down, "active" or an empty state with ACTIVE=1 gives Active,
        // and "online" gives Disconnected.
        if (record.state == QLatin1String("closing")) {
            session.state = State::Down;
        } else if (record.state == QLatin1String("active") || (record.state.isEmpty() && record.active)) {
            session.state = State::Active;
        } else {
            session.state = State::Disconnected;
        }
        // seat0 is the console, another seat is "multiseat", and a session without a seat is
        // treated as remote.
        if (record.seat == QLatin1String("seat0")) {
            session.windowStation = QStringLiteral("Console");
        } else if (!record.seat.isEmpty()) {
            session.windowStation = QStringLiteral("multiseat");
        } else {
            session.windowStation = QStringLiteral("RDP-Tcp");
        }
        session.uid = record.uid;
        // A greeter runs as a system account while nobody is logged on.
        if (record.sessionClass != QLatin1String("greeter")) {
            session.userName = record.user.isEmpty() && record.uid != uint(-1) ? userNameOf(record.uid) : record.user;
        }
        if (!session.userName.isEmpty()) {
            session.domainName = users::computerName();
        }
        if (record.remote || !record.remoteHost.isEmpty()) {
            session.clientName = record.remoteHost;
            const QHostAddress address(record.remoteHost);
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                session.clientAddress.family = 2;
                const auto ip = address.toIPv4Address();
                for (int i = 0; i < 4; ++i) {
                    session.clientAddress.address[2 + i] = char((ip >> (24 - 8 * i)) & 0xFF);
                }
            } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                session.clientAddress.family = 23;
                const auto ip = address.toIPv6Address();
                for (int i = 0; i < 16; ++i) {
                    session.clientAddress.address[2 + i] = char(ip[i]);
                }
            } else {
                // A host name that is no address is copied as up to 17 Latin-1 bytes from index 2.
                session.clientAddress.address.replace(2, qMin(int(record.remoteHost.size()), 17),
                                                      record.remoteHost.toLatin1().left(17));
            }
        }
        if (record.realtimeUsec > 0) {
            // Microseconds to milliseconds: 1500000 becomes 1500.
            session.connectTime = QDateTime::fromMSecsSinceEpoch(record.realtimeUsec / 1000, Qt::UTC);
            session.logonTime = session.connectTime;
        }
        session.seat = record.seat;
        session.sessionClass = record.sessionClass.isEmpty() ? QStringLiteral("user") : record.sessionClass;
        session.type = record.type;
        session.display = record.display;
        // Only a positive leader below SyntheticProcessBase is kept; 0, negative and larger values
        // become InvalidProcess.
        session.leader = record.leader > 0 && record.leader < SyntheticProcessBase ? ProcessId(record.leader) : InvalidProcess;
        sessions.append(session);
    }
    // Ordered by id, so session 0 stays first.
    std::sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
    return sessions;
}

// The first seat0 record that is active and not closing; unlike sessionsFromLogin, the class is
// not checked.
SessionId consoleFromLogin(const QList<LoginSession>& records)
{
    for (const auto& record : records) {
        if (record.seat == QLatin1String("seat0") && record.active && record.state != QLatin1String("closing")) {
            return sessionNumber(record.id);
        }
    }
    return InvalidSession;
}

QList<Session> list()
{
    // Rebuilds the whole view, rereading the file or logind, on every call.
    return sessionView().sessions;
}

std::optional<Session> find(SessionId id)
{
    const auto sessions = list();
    const auto it = std::find_if(sessions.begin(), sessions.end(), [id](const Session& session) { return session.id == id; });
    if (it == sessions.end()) {
        // An unknown id fails with ErrorInvalidParameter.
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    return *it;
}

SessionId currentSession()
{
    // The environment variable wins over every source, even a scripted one.
    if (const auto fromEnvironment = sessionFromEnvironment(); fromEnvironment != InvalidSession) {
        return fromEnvironment;
    }
    // Without it, this process is placed by its pid and real uid, walking parents through /proc
    // where needed.
    return detail::sessionOfProcess(sessionView(), ProcessId(getpid()), getuid(), [](qint64 pid) { return parentOf(pid); });
}

SessionId activeConsoleSession()
{
    const auto current = sessionView();
    // Scripted and fallback views answer directly; logind is asked for seat0's active session;
    // file and scripted login records go through consoleFromLogin.
    switch (current.source) {
    case Source::Scripted:
        return current.console;
    case Source::Fallback:
        return FallbackSession;
    case Source::Logind: {
        char* session = nullptr;
        const auto id = take(sd_seat_get_active("seat0", &session, nullptr), session);
        return id.isEmpty() ? InvalidSession : sessionNumber(id);
    }
    case Source::ScriptedLogin:
    case Source::File:
        break;
    }
    return consoleFromLogin(current.records);
}

std::optional<processes::Token> queryUserToken(SessionId id)
{
    const auto session = find(id);
    if (!session) {
        return std::nullopt;
    }
    // A session with no user name, such as session 0 or a greeter, has no token.
    const auto user = session->userName.isEmpty() ? std::nullopt : users::findUser(session->userName);
    if (!user) {
        return fail(ErrorNoToken, std::nullopt);
    }
    return processes::Token{user->name, user->uid, user->gid, id, user->homePath};
}

bool logoff(SessionId id)
{
    // Only records the action, and only for a session that exists; an unknown id returns false
    // with find's error.
    if (!find(id)) {
        return false;
    }
    detail::recordMachineAction(testing::Facility::Sessions, QStringLiteral("logoff"), {QString::number(id)});
    return true;
}

bool prepareLogon(const QString& userName, const QByteArray& password)
{
    // The password itself is not recorded, only the user name and the hex SHA-256 of the password;
    // the call always reports success.
    detail::recordMachineAction(
        testing::Facility::Sessions, QStringLiteral("prepareLogon"), {userName},
        {{QStringLiteral("passwordSha256"),
          QString::fromLatin1(QCryptographicHash::hash(password, QCryptographicHash::Sha256).toHex())}});
    return true;
}

struct ChangeMonitor::Private
{
    std::function<void()> changed;
    sd_login_monitor* monitor = nullptr;
    QSocketNotifier* notifier = nullptr;
    QFileSystemWatcher* watcher = nullptr;
};

// Watches the session file when its variable is set, else logind when it runs, else nothing; each
// monitor registers its callback either way, so creating one makes this process the one that warns
// about a refused session file.
ChangeMonitor::ChangeMonitor(std::function<void()> changed) :
    d(new Private{std::move(changed)})
{
    const auto path = sessionFilePath();
    if (!path.isEmpty()) {
        // The folder too: a file replaced by a rename is a new file the old watch does not see.
        d->watcher = new QFileSystemWatcher;
        // The folder too: a file replaced by a rename is a new file the old watch does not see.
        d->watcher->addPath(QFileInfo(path).absolutePath());
        if (QFileInfo::exists(path)) {
            d->watcher->addPath(path);
        }
        const auto notify = [this, path] {
            // A file that was removed and written again drops out of the watcher's list and is
            // added back here.
            if (QFileInfo::exists(path) && !d->watcher->files().contains(path)) {
                d->watcher->addPath(path);
            }
            d->changed();
        };
        // The watcher is the context object, so these connections end when it is deleted.
        QObject::connect(d->watcher, &QFileSystemWatcher::fileChanged, d->watcher, notify);
        QObject::connect(d->watcher, &QFileSystemWatcher::directoryChanged, d->watcher, notify);
    } else if (logindRuns() && sd_login_monitor_new("session", &d->monitor) >= 0) {
        d->notifier = new QSocketNotifier(qintptr(sd_login_monitor_get_fd(d->monitor)), QSocketNotifier::Read);
        QObject::connect(d->notifier, &QSocketNotifier::activated, d->notifier, [this] {
            // Flushing clears the monitor's pending events; without it the descriptor stays
            // readable and the notifier fires again.
            sd_login_monitor_flush(d->monitor);
            d->changed();
        });
    }
    auto& registry = monitorRegistry();
    QMutexLocker locker(&registry.mutex);
    registry.callbacks.append(&d->changed);
}

ChangeMonitor::~ChangeMonitor()
{
    {
        auto& registry = monitorRegistry();
        QMutexLocker locker(&registry.mutex);
        // Unregistered first, so the registry never keeps the address of the callback deleted
        // below.
        registry.callbacks.removeAll(&d->changed);
    }
    delete d->notifier;
    delete d->watcher;
    if (d->monitor) {
        sd_login_monitor_unref(d->monitor);
    }
    delete d;
}

}

namespace standin::detail
{

// Walks from pid up through its parents, 64 steps at most and stopping at pid 1 or 0, until a pid
// that leads a session. Example: if 400 leads session 3 and 512's parent is 400, 512 gives 3; a
// chain that reaches pid 1 gives session 0.
SessionId sessionByLeader(const QList<sessions::Session>& sessions, qint64 pid, const std::function<qint64(qint64)>& parent)
{
    QHash<qint64, SessionId> leaders;
    for (const auto& session : sessions) {
        if (session.leader != InvalidProcess && session.leader != 0) {
            leaders.insert(session.leader, session.id);
        }
    }
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (const auto it = leaders.constFind(pid); it != leaders.constEnd()) {
            return *it;
        }
        pid = parent(pid);
    }
    return sessions::ServicesSession;
}

SessionId sessionOfProcess(const SessionView& view, ProcessId pid, uint uid, const std::function<qint64(qint64)>& parent)
{
    using namespace sessions;
    // Only this process itself is placed by the scripted or fallback current session; other
    // processes are placed by their uid.
    const auto self = pid == ProcessId(getpid());
    // Without a login manager that knows processes, the console user's processes are taken to
    // run in the console session.
    const auto byConsoleUser = [&view, uid](SessionId console) {
        const auto it = std::find_if(view.sessions.begin(), view.sessions.end(),
                                     [console](const Session& session) { return session.id == console; });
        if (it != view.sessions.end() && !it->userName.isEmpty()) {
            const auto user = users::findUser(it->userName);
            if (user && user->uid == uid) {
                return console;
            }
        }
        return ServicesSession;
    };
    switch (view.source) {
    case SessionSource::Scripted:
        // Another process counts as in the console session only when its uid matches the console
        // user's; otherwise it counts as in session 0.
        return self ? view.current : byConsoleUser(view.console);
    case SessionSource::Fallback:
        return self ? FallbackSession : byConsoleUser(FallbackSession);
    case SessionSource::Logind: {
        char* session = nullptr;
        const auto id = take(sd_pid_get_session(pid_t(pid), &session), session);
        // logind knows each process's session; a process in none counts as in session 0.
        return id.isEmpty() ? ServicesSession : sessionNumber(id);
    }
    case SessionSource::ScriptedLogin:
    case SessionSource::File:
        break;
    }
    // File and scripted login records know sessions only by their leaders, so the process's
    // ancestors are matched against them.
    return sessionByLeader(view.sessions, pid, parent);
}

void notifySessionMonitors()
{
    auto& registry = sessions::monitorRegistry();
    QMutexLocker locker(&registry.mutex);
    // The list is copied and the lock released before the callbacks run, so a callback may create
    // or destroy a monitor, which takes the same mutex, without deadlocking.
    const auto callbacks = registry.callbacks;
    locker.unlock();
    for (auto* callback : callbacks) {
        (*callback)();
    }
}

}
