/*
 * Runs the program as a service: it registers with the dispatcher, reports status to the service
 * manager and, in the loop of manageServerInstances, keeps one server process per served session.
 * That loop restarts stopped servers and ends those whose session has left. The control handler
 * reaches the loop only through the atomic flags m_stopRequested and m_sessionChanged and two
 * events that cut the PassInterval wait short; status is shared under m_statusMutex. The session
 * manager's mode picks either the console-only loop or the all-sessions loop, and it also hands
 * out the session ids. Each pass may also start the updater, at randomised intervals.
 */
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include <map>
#include <set>
#include <vector>
#include <memory>

#include "CorlanCore.h"
#include "CorlanServerProcess.h"
#include "Filesystem.h"
#include "SasEventListener.h"
#include "WindowsCoreFunctions.h"
#include "WindowsInputDeviceFunctions.h"
#include "WindowsServiceCore.h"

using standin::services::State;

namespace
{

WindowsServiceCore* s_instance = nullptr;
// This counter is shared by every instance and never reset, so check points keep rising across all
// pending reports (1, 2, 3 and so on). Running and Stopped report 0 instead.
QAtomicInteger<quint32> s_checkPoint{1};

constexpr quint32 AcceptedControls = 0x85;
const auto ConsolePlatformSessionId = QStringLiteral("0 (console)");

// Returns milliseconds since the first call. The comma expression starts the timer once, on that
// first call.
qint64 monotonicClock()
{
    static QElapsedTimer timer;
    static const bool started = (timer.start(), true);
    Q_UNUSED(started)
    return timer.elapsed();
}

quint32 globalRandom()
{
    return QRandomGenerator::global()->generate();
}

// Whole seconds from base to base + range - 1, chosen by one 32-bit random value.
qint64 randomDelay(quint32 random, qint64 baseSeconds, qint64 rangeSeconds)
{
    // Example: base 600, range 1200 and random 0x80000000 (half of 2^32) give (0x80000000 * 1200)
    // >> 32 = 600, so 1200 s, returned as 1200000 ms. Random 0 gives 600 s, and the largest 32-bit
    // value gives 1799 s.
    return (baseSeconds + qint64((quint64(random) * quint64(rangeSeconds)) >> 32)) * 1000;
}

}

WindowsServiceCore::WindowsServiceCore(const QString& name, const ServiceEntryPoint& entryPoint) :
    WindowsServiceCore(name, entryPoint, Options())
{
}

// An explicit mode in the options also brings its own maximum session count. Without one, both
// come from the configuration.
WindowsServiceCore::WindowsServiceCore(const QString& name, const ServiceEntryPoint& entryPoint, Options options) :
    m_name(name),
    m_entryPoint(entryPoint),
    m_options(std::move(options)),
    m_sessionManager(m_options.mode ? *m_options.mode : PlatformSessionManager::configuredMode(),
                     m_options.mode ? m_options.maximumSessionCount : PlatformSessionManager::configuredMaximumSessionCount())
{
    // Clock and random source can be replaced through the options; these defaults apply otherwise.
    if (!m_options.clock) {
        m_options.clock = monotonicClock;
    }
    if (!m_options.random) {
        m_options.random = globalRandom;
    }

    // Made here rather than once the service runs: the control handler may set them from the
    // dispatcher's thread as soon as it is registered.
    m_stopEvent = standin::events::Event::create(QString());
    m_sessionChangeEvent = standin::events::Event::create(QString());

    // The servers find their own session ids; one inherited from here would put them all on the
    // same ports.
    qunsetenv(CorlanCore::sessionIdEnvironmentVariable().toLatin1().constData());

    s_instance = this;

    // In mode Active, while several sessions are listed the console session gets no id of its own.
    bool registerConsole = true;
    if (m_sessionManager.mode() == PlatformSessionManager::Mode::Active) {
        registerConsole = WtsSessionManager::activeSessions().size() <= 1 &&
                          WtsSessionManager::activeConsoleSession() != WtsSessionManager::InvalidSession;
    }
    if (registerConsole) {
        m_sessionManager.openSession(ConsolePlatformSessionId);
    }
}

WindowsServiceCore::~WindowsServiceCore()
{
    // Only the current instance clears the pointer, so destroying an older object leaves a newer
    // one reachable.
    if (s_instance == this) {
        s_instance = nullptr;
    }
}

WindowsServiceCore* WindowsServiceCore::instance()
{
    // A null result is logged but still returned, so callers have to check it.
    if (s_instance == nullptr) {
        vCritical() << "invalid instance!";
    }
    return s_instance;
}

bool WindowsServiceCore::runAsService()
{
    WindowsCoreFunctions::enablePrivilege(QStringLiteral("SeAssignPrimaryTokenPrivilege"), true);
    WindowsCoreFunctions::enablePrivilege(QStringLiteral("SeIncreaseQuotaPrivilege"), true);

    WindowsInputDeviceFunctions::checkInterceptionInstallation();
    // Input locks whose process ended while locked leave devices off and the lock's power scheme
    // active; a service start gives the machine back its input.
    WindowsInputDeviceFunctions::undoAbandonedLocks();

    // serviceMain runs through the dispatcher. Only a failure of the dispatcher call itself
    // returns false here.
    if (!standin::services::runDispatcher(m_name, [this]() { serviceMain(); })) {
        vCritical() << "StartServiceCtrlDispatcher failed.";
        return false;
    }
    return true;
}

void WindowsServiceCore::serviceMain()
{
    if (!standin::services::registerControlHandler(
            m_name, [this](quint32 control, quint32 eventType, WtsSessionManager::SessionId session) {
                serviceCtrl(control, eventType, session);
            })) {
        vCritical() << "Invalid service status handle";
        return;
    }

    // reportStatus accepts no controls while StartPending; controls are offered only from the
    // Running report onwards.
    if (!reportStatus(State::StartPending, 0, StartWaitHint)) {
        vCritical() << "Service start timed out";
        reportStatus(State::Stopped, 0, 0);
        return;
    }

    if (!reportStatus(State::Running, 0, 0)) {
        vCritical() << "Could not report service as running";
        return;
    }

    SasEventListener sasEventListener;
    sasEventListener.start();

    m_entryPoint();

    // The two events stay open until the service object ends: the control handler may still set
    // them until the dispatcher returns.
    sasEventListener.stop();
    // The wait is bounded by WaitInterval, so a listener that does not end cannot hold up the
    // final Stopped report.
    sasEventListener.wait(SasEventListener::WaitInterval);

    reportStatus(State::Stopped, 0, 0);
}

QString WindowsServiceCore::controlName(quint32 control)
{
    static const QMap<quint32, QString> names{{1, QStringLiteral("STOP")},
                                              {2, QStringLiteral("PAUSE")},
                                              {3, QStringLiteral("CONTINUE")},
                                              {4, QStringLiteral("INTERROGATE")},
                                              {5, QStringLiteral("SHUTDOWN")},
                                              {6, QStringLiteral("PARAM CHANGE")},
                                              {11, QStringLiteral("DEVICE EVENT")},
                                              {12, QStringLiteral("HARDWARE PROFILE CHANGE")},
                                              {13, QStringLiteral("POWER EVENT")},
                                              {14, QStringLiteral("SESSION CHANGE")}};
    // Unknown codes yield an empty string, which serviceCtrl takes as a reason not to log.
    return names.value(control);
}

QString WindowsServiceCore::sessionEventName(quint32 eventType)
{
    static const QMap<quint32, QString> names{{1, QStringLiteral("CONSOLE CONNECT")},
                                              {2, QStringLiteral("CONSOLE DISCONNECT")},
                                              {3, QStringLiteral("REMOTE CONNECT")},
                                              {4, QStringLiteral("REMOTE DISCONNECT")},
                                              {5, QStringLiteral("LOGON")},
                                              {6, QStringLiteral("LOGOFF")},
                                              {7, QStringLiteral("LOCK")},
                                              {8, QStringLiteral("UNLOCK")},
                                              {9, QStringLiteral("REMOTE CONTROL")},
                                              {10, QStringLiteral("CREATE")},
                                              {11, QStringLiteral("TERMINATE")}};
    return names.value(eventType);
}

void WindowsServiceCore::serviceCtrl(quint32 control, quint32 eventType, WtsSessionManager::SessionId session)
{
    using namespace standin::services;

    if (control == ControlSessionChange) {
        if (const auto name = sessionEventName(eventType); !name.isEmpty()) {
            vDebug() << "session change event:" << name << "for session" << session;
        }
        // Events outside ConsoleConnect..SessionLogoff are logged only. The flag is set before the
        // event, so a loop woken by the event finds it.
        if (eventType >= ConsoleConnect && eventType <= SessionLogoff) {
            m_sessionChanged.storeRelease(1);
            m_sessionChangeEvent.set();
        }
    } else {
        if (const auto name = controlName(control); !name.isEmpty()) {
            vDebug() << "control code:" << name << "event type:" << eventType;
        }
        // StopPending is stored before the stop is requested, so the status reported below already
        // carries it.
        if (control == ControlStop || control == ControlShutdown) {
            {
                QMutexLocker locker(&m_statusMutex);
                m_status.state = State::StopPending;
            }
            requestStop();
        }
    }

    // Every control is answered with the current state, and reportStatus advances the check point
    // whenever that state is pending.
    State state;
    {
        QMutexLocker locker(&m_statusMutex);
        state = m_status.state;
    }
    reportStatus(state, 0, 0);
}

void WindowsServiceCore::requestStop()
{
    m_stopRequested.storeRelease(1);
    m_stopEvent.set();
}

bool WindowsServiceCore::reportStatus(State state, quint32 exitCode, quint32 waitHint)
{
    standin::services::Status status;
    {
        QMutexLocker locker(&m_statusMutex);
        m_status.controlsAccepted = state == State::StartPending ? 0 : AcceptedControls;
        m_status.state = state;
        m_status.exitCode = exitCode;
        m_status.waitHint = waitHint;
        m_status.checkPoint = (state == State::Running || state == State::Stopped) ? 0 : s_checkPoint.fetchAndAddOrdered(1);
        status = m_status;
    }

    // The status is sent outside the lock, from the copy taken under it.
    if (!standin::services::setStatus(m_name, status)) {
        vCritical() << "SetServiceStatus failed.";
        return false;
    }
    return true;
}

void WindowsServiceCore::manageServerInstances()
{
    // The named event is created and reset before any server is started, so it begins this run
    // unsignalled.
    m_sessionStopEvent = standin::events::Event::create(QLatin1String(SessionStopEventName));
    m_sessionStopEvent.reset();

    if (m_sessionManager.mode() == PlatformSessionManager::Mode::Local) {
        manageServerForConsoleSession();
    } else {
        manageServersForAllSessions();
    }

    m_sessionStopEvent.close();
}

QString WindowsServiceCore::serverProgram() const
{
    // An empty serverProgram option means the server path from the filesystem settings.
    return m_options.serverProgram.isEmpty() ? CorlanCore::instance()->filesystem()->serverFilePath()
                                             : m_options.serverProgram;
}

void WindowsServiceCore::waitForNextPass()
{
    // Returns after PassInterval at the latest, or earlier when a session change or a stop is
    // signalled.
    standin::events::Event::waitAny({m_sessionChangeEvent, m_stopEvent}, PassInterval);
}

void WindowsServiceCore::manageServerForConsoleSession()
{
    auto previousSession = WtsSessionManager::InvalidSession;
    std::unique_ptr<CorlanServerProcess> server;

    do {
        // Consumes the flag, so each change is seen by one pass only.
        const bool sessionChanged = m_sessionChanged.testAndSetOrdered(1, 0);
        const auto currentSession = WtsSessionManager::activeConsoleSession();

        if (previousSession == currentSession && sessionChanged) {
            // Events of other sessions, and a log-on or reconnection that leaves the console in
            // the same session, leave that session's server alone: replacing it would drop every
            // teacher's connection for nothing.
            vDebug() << "session event, console session" << currentSession << "unchanged: its server stays";
        }

        if (previousSession != currentSession) {
            vInfo() << "Session ID changed from" << previousSession << "to" << currentSession;

            // The server's age is subtracted from ReplacementWait: a server older than that is not
            // waited for before its object is destroyed.
            if (server) {
                m_sessionStopEvent.set();
                // The server gets the rest of its first 10 s to end by itself; waiting on its
                // process ends as soon as it has.
                const auto remaining = ReplacementWait - server->age();
                if (remaining > 0) {
                    server->waitForExit(int(remaining));
                }
                server.reset();
            } else if (previousSession != WtsSessionManager::InvalidSession) {
                m_sessionStopEvent.set();
            }

            // No new server is started once a stop is requested, nor for the invalid session.
            if (currentSession != WtsSessionManager::InvalidSession && !m_stopRequested.loadAcquire()) {
                server = std::make_unique<CorlanServerProcess>(currentSession, m_dataManager.serviceDataToken(),
                                                               serverProgram());
            }
        } else if (server && !server->isRunning()) {
            vDebug() << "server not running - (re)starting";
            if (currentSession != WtsSessionManager::InvalidSession) {
                server->restartIfStopped();
            }
        }

        runUpdaterIfDue();
        waitForNextPass();

        // Updated after the wait, so the next pass compares against the session this pass served.
        previousSession = currentSession;
    } while (!m_stopRequested.loadAcquire());

    vInfo() << "Service shutdown";
    // The stop event is signalled before the server object is destroyed.
    m_sessionStopEvent.set();
    server.reset();
}

void WindowsServiceCore::manageServersForAllSessions()
{
    const bool activeMode = m_sessionManager.mode() == PlatformSessionManager::Mode::Active;
    std::map<WtsSessionManager::SessionId, std::unique_ptr<CorlanServerProcess>> servers;
    // Sessions beyond the maximum session count: a server without a session id of its own would
    // take the console's ports. They are tried again once another session has given its id back.
    std::set<WtsSessionManager::SessionId> withoutId;
    bool idReturned = false;

    do {
        auto sessions = WtsSessionManager::activeSessions();
        const auto consoleSession = WtsSessionManager::activeConsoleSession();
        // The console session is added when the active list lacks it, so it is served like the
        // rest.
        if (consoleSession != WtsSessionManager::InvalidSession && !sessions.contains(consoleSession)) {
            sessions.append(consoleSession);
        }

        bool closeConsoleToo = false;
        bool openConsoleToo = false;
        // Example in mode Active: sessions {console} alone opens an id for the console's number.
        // Sessions {console, 3} drop the console and close its id, so only session 3 is served.
        if (activeMode) {
            if (sessions.size() == 1) {
                openConsoleToo = sessions.first() == consoleSession;
            } else if (sessions.size() > 1) {
                closeConsoleToo = true;
                sessions.removeAll(consoleSession);
            }
        }

        std::vector<std::unique_ptr<CorlanServerProcess>> ended;
        for (auto it = servers.begin(); it != servers.end();) {
            if (sessions.contains(it->first)) {
                it->second->restartIfStopped();
                ++it;
                continue;
            }
            // Ids of ended sessions go back to the session manager, except the console's when
            // closeConsoleToo is false. Any returned id lets sessions in withoutId try again in
            // this pass.
            ended.push_back(std::move(it->second));
            if (it->first != consoleSession || closeConsoleToo) {
                m_sessionManager.closeSession(QString::number(it->first));
                idReturned = true;
            }
            it = servers.erase(it);
        }
        // Ended servers are stopped, within one shared grace time, before any new server starts.
        stopTogether(ended);

        // Sessions that have ended leave the waiting set.
        for (auto it = withoutId.begin(); it != withoutId.end();) {
            it = sessions.contains(*it) ? std::next(it) : withoutId.erase(it);
        }

        for (const auto session : std::as_const(sessions)) {
            // A session waiting for an id is retried only in a pass where some id was returned.
            if (servers.count(session) > 0 || (withoutId.count(session) > 0 && !idReturned)) {
                continue;
            }
            // The console opens no id here unless openConsoleToo is set; otherwise its server
            // starts without one.
            if (session != consoleSession || openConsoleToo) {
                if (m_sessionManager.openSession(QString::number(session)) == PlatformSessionManager::InvalidSessionId) {
                    // insert().second is true only the first time, so the warning appears once per
                    // waiting session.
                    if (withoutId.insert(session).second) {
                        vWarning() << "no session id left for session" << session << "(at most"
                                   << m_sessionManager.maximumSessionCount()
                                   << "sessions are served): it gets no server";
                    }
                    continue;
                }
                if (withoutId.erase(session) > 0) {
                    vInfo() << "session" << session << "got a session id: starting its server";
                }
            }
            servers[session] =
                std::make_unique<CorlanServerProcess>(session, m_dataManager.serviceDataToken(), serverProgram());
        }
        // Cleared after use, so returned ids are offered to waiting sessions in the same pass
        // only.
        idReturned = false;

        runUpdaterIfDue();
        waitForNextPass();
    } while (!m_stopRequested.loadAcquire());

    vInfo() << "Service shutdown";
    m_sessionStopEvent.set();

    // All remaining servers are stopped together, sharing one grace time.
    std::vector<std::unique_ptr<CorlanServerProcess>> all;
    for (auto& server : servers) {
        all.push_back(std::move(server.second));
    }
    servers.clear();
    stopTogether(all);
}

void WindowsServiceCore::stopTogether(std::vector<std::unique_ptr<CorlanServerProcess>>& servers)
{
    // Every server gets the same grace time at once: ten sessions ending together keep a new
    // session, or the service's own stop, waiting no longer than one.
    QDeadlineTimer grace(CorlanServerProcess::DefaultStopGraceTimeMs);
    for (auto& server : servers) {
        // Later servers get only what is left of the grace time after the earlier waits.
        server->waitForExit(int(grace.remainingTime()));
    }
    for (auto& server : servers) {
        // Stopping comes only after all the waits, so no server's stop eats into another's grace
        // time.
        server->stop(0);
    }
    servers.clear();
}

void WindowsServiceCore::runUpdaterIfDue()
{
    // The first call fixes the start of the updater clock and a first run 600 to 1799 s in. This
    // happens even when a stop is already requested.
    if (!m_updaterClockValid) {
        m_updaterClockValid = true;
        m_updaterClockStart = m_options.clock();
        m_nextUpdaterRun = randomDelay(m_options.random(), 600, 1200);
    }

    if (m_stopRequested.loadAcquire()) {
        return;
    }

    const auto elapsed = m_options.clock() - m_updaterClockStart;
    if (elapsed < m_nextUpdaterRun) {
        return;
    }
    // The next run counts from this one, 1800 to 2399 s later, so runs are about 30 to 40 minutes
    // apart.
    m_nextUpdaterRun = elapsed + randomDelay(m_options.random(), 1800, 600);

    const auto applicationDirectory = QCoreApplication::applicationDirPath();
    const auto program = m_options.updaterProgram.isEmpty()
                             ? QDir(applicationDirectory).filePath(QStringLiteral("corlan-wcli") + CorlanCore::executableSuffix())
                             : m_options.updaterProgram;
    // The updater is started detached in the application directory with the arguments update auto.
    // The service does not wait for it, and a failure is only logged.
    if (!QProcess::startDetached(program, {QStringLiteral("update"), QStringLiteral("auto")}, applicationDirectory)) {
        vWarning() << "could not start updater" << program;
    }
}
