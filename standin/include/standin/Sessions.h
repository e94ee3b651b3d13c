#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include "Processes.h"
#include "Standin.h"

// Terminal-services sessions. By default there are two: session 0 on the "Services" station
// without a user, and the console session 1 whose user is the current login. A process learns
// its session from CORLAN_STANDIN_SESSION_ID, which programs started in a session receive, and
// is otherwise in the console session. Tests script other sessions (standin::testing).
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

}
