#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "Processes.h"
#include "Standin.h"

// Terminal-services sessions, made of the machine's login sessions. Session 0 on the "Services"
// station, without a user, is always there: it is where services and other processes outside any
// login session run. The others come from the first source that is present:
// - the sessions a test scripted (standin::testing);
// - the session file named by CORLAN_STANDIN_SESSION_FILE (format below);
// - logind, through sd-login, when it runs;
// - otherwise one console session 1 for the user this process runs as (its real uid).
// A process learns its session from CORLAN_STANDIN_SESSION_ID, which programs started in a
// session receive; otherwise from logind or the session file (the session whose leader is among
// its ancestors), else it is in session 0 (the fallback source: session 1).
//
// Session file: the session records of logind's state files (/run/systemd/sessions/<id>), several
// in one file, each starting with a line "[<logind session id>]"; lines "KEY=VALUE", comments (from
// a "#" at the start of a line or after white space) and blank lines. A malformed file is refused
// with one log line naming the line; the sessions then stay as the last good file listed them. Keys read: UID, USER, STATE (active, online, closing), ACTIVE (1: in the
// foreground of its seat), CLASS (user, greeter), TYPE (x11, wayland, tty, ...), SEAT, DISPLAY,
// REMOTE (1 when remote), REMOTE_HOST, LEADER (pid of the session leader), REALTIME (start, in
// microseconds since the epoch). For example:
//   [2]
//   UID=1000
//   USER=alice
//   STATE=active
//   ACTIVE=1
//   CLASS=user
//   TYPE=x11
//   SEAT=seat0
//   DISPLAY=:0
//   LEADER=1234
//   REALTIME=1765650000000000
//
// Logind session ids become session numbers: "N" is N, "cN" is 0x10000 + N, any other id a
// number from 0x20000 up. The console session is the active session of seat0; a greeter session
// is listed without a user.
namespace standin::sessions
{

// In the order of the terminal-services connection states.
enum class State {
    Active,
    Connected,
    ConnectQuery,
    Shadow,
    Disconnected,
    Idle,
    Listen,
    Reset,
    Down,
    Init
};

// Address of a remote client: an address family (2 IPv4, 23 IPv6, 0 unspecified) and 20 bytes;
// an IPv4 address is in bytes 2 to 5, an IPv6 address in bytes 2 to 17.
struct ClientAddress
{
    quint32 family = 0;
    QByteArray address = QByteArray(20, '\0');
};

struct Session
{
    SessionId id = InvalidSession;
    State state = State::Disconnected;
    QString windowStation;
    QString userName;  // empty when nobody is logged on
    QString domainName;
    QString clientName;
    ClientAddress clientAddress;
    QDateTime connectTime;
    QDateTime logonTime;
    // What the login manager says about the session.
    QString loginId;       // its own id, such as "2" or "c1"
    QString seat;          // empty for a session without seat
    QString sessionClass;  // "user", "greeter"
    QString type;          // "x11", "wayland", "tty", "unspecified"
    QString display;       // the X display of an X11 session
    ProcessId leader = InvalidProcess;
    uint uid = uint(-1);
};

// One session as logind describes it, in the words of its state files.
struct LoginSession
{
    QString id;
    uint uid = uint(-1);
    QString user;
    QString state;  // "active", "online", "closing"
    bool active = false;
    QString sessionClass;
    QString type;
    QString seat;
    QString display;
    bool remote = false;
    QString remoteHost;
    qint64 leader = 0;
    qint64 realtimeUsec = 0;
};

// The variable that names the session file.
STANDIN_EXPORT const char* sessionFileVariable();
// The records of a session file (or of one state file of logind, given its id as defaultId).
// Malformed lines are skipped.
STANDIN_EXPORT QList<LoginSession> parseLoginSessions(const QByteArray& text, const QString& defaultId = QString());
// The same, strict: at the first malformed line (a header without its closing "]", a line that is
// neither header nor KEY=VALUE, KEY=VALUE before the first header, a session listed twice, a UID
// that is no number) nothing is returned and error says which line and why; empty when well formed.
STANDIN_EXPORT QList<LoginSession> parseLoginSessions(const QByteArray& text, const QString& defaultId, QString* error);
// The records of a folder of logind state files, one per session, named by session id.
STANDIN_EXPORT QList<LoginSession> readLoginSessionFolder(const QString& folder);
// The sessions that login records make: session 0 first, then the records' sessions by number.
STANDIN_EXPORT QList<Session> sessionsFromLogin(const QList<LoginSession>& records);
// The number of a logind session id.
STANDIN_EXPORT SessionId sessionNumber(const QString& loginId);
// The console session among login records: the active session on seat0.
STANDIN_EXPORT SessionId consoleFromLogin(const QList<LoginSession>& records);

// Calls back when sessions may have changed (logind's monitor, the session file, or a test's
// testing::notifySessionsChanged). Lives on the thread that creates it, which needs an event loop.
class STANDIN_EXPORT ChangeMonitor
{
public:
    explicit ChangeMonitor(std::function<void()> changed);
    ~ChangeMonitor();
    ChangeMonitor(const ChangeMonitor&) = delete;
    ChangeMonitor& operator=(const ChangeMonitor&) = delete;

private:
    struct Private;
    Private* d;
};

// Every session, ordered by id.
STANDIN_EXPORT QList<Session> list();
// One session; nothing (and ErrorInvalidParameter) when there is no such session.
STANDIN_EXPORT std::optional<Session> find(SessionId id);
// The session of the calling process.
STANDIN_EXPORT SessionId currentSession();
// The session attached to the physical console, InvalidSession when there is none.
STANDIN_EXPORT SessionId activeConsoleSession();
// The environment variable through which a process learns its session.
STANDIN_EXPORT const char* sessionEnvironmentVariable();

// The token of the session's user: nothing with ErrorNoToken when nobody is logged on, with
// ErrorInvalidParameter when there is no such session.
STANDIN_EXPORT std::optional<processes::Token> queryUserToken(SessionId id);

// Logging a session off would end a user's work: it is recorded, never executed.
STANDIN_EXPORT bool logoff(SessionId id);
// Notes a request to log a user on at the log-on screen (the credentials themselves go to the
// service's data store). Recorded; the record holds the user name and only the SHA-256 of the
// password (hexadecimal, "passwordSha256").
STANDIN_EXPORT bool prepareLogon(const QString& userName, const QByteArray& password);

}
