#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "State.h"
#include "standin/Sessions.h"
#include "standin/Users.h"

namespace standin::sessions
{

using detail::fail;
using detail::state;

namespace
{

constexpr SessionId ServicesSession = 0;
constexpr SessionId ConsoleSession = 1;

QString currentLogin()
{
    char name[256] = {};
    if (getlogin_r(name, sizeof(name)) == 0 && name[0] != '\0') {
        return QString::fromLocal8Bit(name);
    }
    if (const auto user = users::findUserById(getuid())) {
        return user->name;
    }
    return {};
}

// When the login began: the start of this process's session leader, else of this process.
QDateTime loginTime()
{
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
        const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 19 ? fields[19].toLongLong() : -1;
    };
    auto ticks = startTicks(getsid(0));
    if (ticks < 0) {
        ticks = startTicks(getpid());
    }
    if (bootTime == 0 || ticks < 0) {
        return QDateTime::currentDateTimeUtc();
    }
    return QDateTime::fromSecsSinceEpoch(bootTime + ticks / sysconf(_SC_CLK_TCK), Qt::UTC);
}

QList<Session> defaultSessions()
{
    Session services;
    services.id = ServicesSession;
    services.state = State::Disconnected;
    services.windowStation = QStringLiteral("Services");

    static const auto since = loginTime();
    Session console;
    console.id = ConsoleSession;
    console.state = State::Active;
    console.windowStation = QStringLiteral("Console");
    console.userName = currentLogin();
    console.domainName = users::computerName();
    console.connectTime = since;
    console.logonTime = since;
    return {services, console};
}

}

const char* sessionEnvironmentVariable()
{
    return "CORLAN_STANDIN_SESSION_ID";
}

QList<Session> list()
{
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.sessions) {
            return *s.sessions;
        }
    }
    return defaultSessions();
}

std::optional<Session> find(SessionId id)
{
    const auto sessions = list();
    const auto it = std::find_if(sessions.begin(), sessions.end(), [id](const Session& session) { return session.id == id; });
    if (it == sessions.end()) {
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    return *it;
}

SessionId currentSession()
{
    bool ok = false;
    const auto fromEnvironment = qEnvironmentVariable(sessionEnvironmentVariable()).toUInt(&ok);
    if (ok) {
        return fromEnvironment;
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.sessions ? s.currentSession : ConsoleSession;
}

SessionId activeConsoleSession()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.sessions ? s.consoleSession : ConsoleSession;
}

std::optional<processes::Token> queryUserToken(SessionId id)
{
    const auto session = find(id);
    if (!session) {
        return std::nullopt;
    }
    const auto user = session->userName.isEmpty() ? std::nullopt : users::findUser(session->userName);
    if (!user) {
        return fail(ErrorNoToken, std::nullopt);
    }
    return processes::Token{user->name, user->uid, user->gid, id, user->homePath};
}

bool logoff(SessionId id)
{
    if (!find(id)) {
        return false;
    }
    detail::record(testing::Facility::Sessions, QStringLiteral("logoff"), {QString::number(id)});
    return true;
}

}
