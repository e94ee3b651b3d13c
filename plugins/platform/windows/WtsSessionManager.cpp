/*
 * Answers questions about terminal-services sessions and their processes by asking the system on
 * every call; nothing is kept between calls. Session queries look a session up by id and pick one
 * field, with formatClientAddress turning the client address into text. The process searches walk
 * the full process list in its order and return the first match. InvalidSession means "no session"
 * as a result and "any session" as a search filter. Failures end in empty strings or
 * InvalidProcess, with a debug line when a session has simply ended and a critical line otherwise.
 */
#include <QDateTime>
#include <QHash>
#include <QMetaEnum>

#include <algorithm>

#include "CorlanCore.h"
#include "WtsSessionManager.h"
#include "standin/Processes.h"
#include "standin/Users.h"

namespace
{

// Address family codes compared with ClientAddress::family; every other family formats as empty
// text.
constexpr quint32 FamilyUnspecified = 0;
constexpr quint32 FamilyIpv4 = 2;
constexpr quint32 FamilyIpv6 = 23;

// The shell that findUserProcessId prefers, compared with standin::processes::sameExecutableName
// rather than plain string equality.
const auto ShellProcessName = QStringLiteral("explorer.exe");

}

WtsSessionManager::SessionId WtsSessionManager::currentSession()
{
    const auto session = standin::sessions::currentSession();
    if (session == InvalidSession) {
        // A program started outside any login session (by hand, by a script): nothing is wrong.
        vDebug() << "no session:" << standin::lastError();
    }
    return session;
}

WtsSessionManager::SessionId WtsSessionManager::activeConsoleSession()
{
    return standin::sessions::activeConsoleSession();
}

WtsSessionManager::SessionList WtsSessionManager::activeSessions()
{
    SessionList sessions;
    // A session counts when it is active, or in any state when its window station is named
    // "multiseat" in any letter case; the order follows the system's list.
    for (const auto& session : standin::sessions::list()) {
        if (session.state == standin::sessions::State::Active ||
            session.windowStation.compare(QLatin1String("multiseat"), Qt::CaseInsensitive) == 0) {
            sessions.append(session.id);
        }
    }
    return sessions;
}

QString WtsSessionManager::querySessionInformation(SessionId sessionId, SessionInfo sessionInfo)
{
    if (sessionId == InvalidSession) {
        // The current session of a program outside any session: there is nothing to tell.
        vDebug() << "called with invalid session ID";
        return {};
    }
    // valueToKey gives null for a number that is no SessionInfo enumerator, so a value cast from
    // an out-of-range int is rejected here instead of falling through the switch.
    if (!QMetaEnum::fromType<SessionInfo>().valueToKey(int(sessionInfo))) {
        vCritical() << "invalid session info" << int(sessionInfo) << "requested";
        return {};
    }

    const auto session = standin::sessions::find(sessionId);
    if (!session) {
        const auto error = standin::lastError();
        // Sessions end whenever their user logs off; a server asking about its ended session
        // before it is stopped sees nothing wrong.
        if (error == standin::ErrorInvalidParameter) {
            vDebug() << "session" << sessionId << "has ended";
        } else {
            vCritical() << error;
        }
        return {};
    }

    switch (sessionInfo) {
    case SessionInfo::UserName:
        return session->userName;
    case SessionInfo::DomainName:
        return session->domainName;
    case SessionInfo::ClientName:
        return session->clientName;
    case SessionInfo::ClientAddress:
        return formatClientAddress(session->clientAddress);
    // For example, connected at 10:00:00, logged on at 10:05:00 and asked at 10:06:00 gives "60".
    case SessionInfo::SessionUptime: {
        // A logon after the client connected restarts the count.
        const auto since = std::max(session->connectTime, session->logonTime);
        return QString::number(since.secsTo(QDateTime::currentDateTimeUtc()));
    }
    }
    return {};
}

QString WtsSessionManager::queryUserSid(SessionId sessionId)
{
    const auto session = standin::sessions::find(sessionId);
    // An ended session is told apart by its error code, as in querySessionInformation; a found
    // session without a user name counts as a failure too.
    if (!session && standin::lastError() == standin::ErrorInvalidParameter) {
        vDebug() << "session" << sessionId << "has ended";
        return {};
    }
    if (!session || session->userName.isEmpty()) {
        vCritical() << "could not query user token for session" << sessionId;
        return {};
    }
    // The identifier is looked up from the session's account name, not from a token of the
    // session.
    const auto sid = standin::users::userSid(session->userName);
    if (!sid) {
        vCritical() << "failed to obtain information about user token for session" << sessionId;
        return {};
    }
    return *sid;
}

WtsSessionManager::ProcessId WtsSessionManager::findProcessId(const QString& processName, SessionId sessionId)
{
    for (const auto& process : standin::processes::list()) {
        // Process id 0 is skipped; with several matches, the first in the system's list order
        // wins.
        if (process.id != 0 && (sessionId == InvalidSession || process.sessionId == sessionId) &&
            standin::processes::sameExecutableName(process.name, processName)) {
            return process.id;
        }
    }
    return InvalidProcess;
}

WtsSessionManager::ProcessId WtsSessionManager::findUserProcessId(const QString& userName, SessionId preferredSession)
{
    const auto userSid = standin::users::userSid(userName);
    if (!userSid) {
        // The caller says what it could not do for the user; this is only why.
        vDebug() << "could not look up SID structure:" << standin::lastError();
        return InvalidProcess;
    }

    // Processes are owned by accounts, compared by their identifiers as the system does.
    QHash<QString, bool> isUser;
    const auto ownedByUser = [&](const standin::processes::ProcessInfo& process) {
        if (process.id == 0 || process.userName.isEmpty()) {
            return false;
        }
        const auto known = isUser.constFind(process.userName);
        if (known != isUser.constEnd()) {
            return *known;
        }
        const auto sid = standin::users::userSid(process.userName);
        return isUser[process.userName] = sid && *sid == *userSid;
    };

    // Listed once, so the preferred-session search and the fallback both see the same snapshot.
    const auto processes = standin::processes::list();
    const auto find = [&](SessionId session) {
        const auto inSession = [session](const standin::processes::ProcessInfo& process) {
            return session == InvalidSession || process.sessionId == session;
        };
        // First pass: the user's shell. Second pass: any other accessible process of the user, for
        // example when no shell runs.
        for (const auto& process : processes) {
            if (process.accessible && inSession(process) &&
                standin::processes::sameExecutableName(process.name, ShellProcessName) && ownedByUser(process)) {
                return process.id;
            }
        }
        for (const auto& process : processes) {
            if (process.accessible && inSession(process) && ownedByUser(process)) {
                return process.id;
            }
        }
        return InvalidProcess;
    };
    // With a preferred session, that session is searched first; when nothing is found there, the
    // whole list is searched with any session allowed.
    if (preferredSession != InvalidSession) {
        if (const auto process = find(preferredSession); process != InvalidProcess) {
            return process;
        }
    }
    return find(InvalidSession);
}

QString WtsSessionManager::formatClientAddress(const standin::sessions::ClientAddress& clientAddress)
{
    // Used only after the size check, which makes every index read below (at most 17) valid.
    const auto byte = [&clientAddress](int index) { return quint8(clientAddress.address.at(index)); };
    if (clientAddress.address.size() < 20) {
        return {};
    }
    switch (clientAddress.family) {
    case FamilyIpv4:
        return QStringLiteral("%1.%2.%3.%4").arg(byte(2)).arg(byte(3)).arg(byte(4)).arg(byte(5));
    case FamilyIpv6: {
        QString text;
        // Bytes 2 to 17 in pairs, with a colon before every pair after the first. Each byte
        // becomes two lowercase hex digits with leading zeros, so 20 01 0d b8 … gives
        // "2001:0db8:…"; groups are never shortened.
        for (int index = 2; index < 18; ++index) {
            if (index >= 4 && index % 2 == 0) {
                text += QLatin1Char(':');
            }
            text += QStringLiteral("%1").arg(byte(index), 2, 16, QLatin1Char('0'));
        }
        return text;
    }
    case FamilyUnspecified: {
        // The bytes up to the first NUL, or all of them when there is none, read as Latin-1.
        const auto end = clientAddress.address.indexOf('\0');
        return QString::fromLatin1(clientAddress.address.left(end < 0 ? clientAddress.address.size() : end));
    }
    default:
        return {};
    }
}
