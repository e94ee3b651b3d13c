#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "standin/Sessions.h"
#include "standin/Standin.h"

// Queries on the terminal-services sessions and their processes. Nothing is cached: every call
// asks the system afresh.
class WtsSessionManager
{
    Q_GADGET
public:
    using SessionId = standin::SessionId;
    using ProcessId = standin::ProcessId;
    using SessionList = QList<SessionId>;

    static constexpr SessionId InvalidSession = standin::InvalidSession;
    static constexpr ProcessId InvalidProcess = standin::InvalidProcess;

    enum class SessionInfo {
        UserName,
        DomainName,
        SessionUptime,
        ClientAddress,
        ClientName
    };
    Q_ENUM(SessionInfo)

    // InvalidSession when it cannot be determined.
    static SessionId currentSession();
    // InvalidSession when no session is attached to the console.
    static SessionId activeConsoleSession();
    // The active sessions and those on a "multiseat" window station, in enumeration order.
    static SessionList activeSessions();

    // Empty on failure.
    static QString querySessionInformation(SessionId sessionId, SessionInfo sessionInfo);
    // The text form of the security identifier of the session's user; empty on failure.
    static QString queryUserSid(SessionId sessionId);

    // The first process of that executable name (never id 0) in the session, or in any session
    // for InvalidSession.
    static ProcessId findProcessId(const QString& processName, SessionId sessionId = InvalidSession);
    // A process of the user that may be opened: the user's shell when there is one. One in the
    // preferred session comes first, then one in any session.
    static ProcessId findUserProcessId(const QString& userName, SessionId preferredSession = InvalidSession);

    // A client address as text: dotted decimal for IPv4, eight groups of four hexadecimal digits
    // for IPv6, the bytes as text for an unspecified family, empty for any other family.
    static QString formatClientAddress(const standin::sessions::ClientAddress& clientAddress);
};
