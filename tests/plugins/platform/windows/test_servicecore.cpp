#include <QFile>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <semaphore.h>

#include "SasEventListener.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "WindowsServiceCore.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

const auto ServiceName = QStringLiteral("CorlanService");
constexpr SessionId ConsoleSession = 1;
constexpr int Timeout = 30000;

sessions::Session consoleSession()
{
    sessions::Session session;
    session.id = ConsoleSession;
    session.state = sessions::State::Active;
    session.windowStation = QStringLiteral("Console");
    session.userName = QStringLiteral("alice");
    return session;
}

sessions::Session remoteSession(SessionId id, const QString& user)
{
    auto session = consoleSession();
    session.id = id;
    session.userName = user;
    session.windowStation = QStringLiteral("RDP-Tcp");
    return session;
}

// The sessions the servers were started in, in order.
QList<SessionId> startedServers()
{
    QList<SessionId> starts;
    for (const auto& call : testing::calls(testing::Facility::Processes)) {
        if (call.operation == QLatin1String("start") && call.arguments.value(0) == QLatin1String(SESSION_SERVER_STUB)) {
            starts.append(call.details.value(QStringLiteral("session")).toUInt());
        }
    }
    return starts;
}

int sasCalls()
{
    int count = 0;
    for (const auto& call : testing::calls(testing::Facility::Power)) {
        count += call.operation == QLatin1String("sendSAS") ? 1 : 0;
    }
    return count;
}

}

// The service host in this process, with the session stub as its server: what its controls do,
// and when it runs the updater.
class ServiceCoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
    }

    void init()
    {
        testing::reset();
        testing::setSessions({consoleSession()}, 0, ConsoleSession);
    }

    void cleanup()
    {
        qunsetenv(services::serviceMarkerVariable());
        sem_unlink(events::Event::semaphoreName(QLatin1String(WindowsServiceCore::SessionStopEventName)).constData());
        sem_unlink(events::Event::semaphoreName(QLatin1String(SasEventListener::RequestEventName)).constData());
    }

    void updaterRunsAtRandomWholeSeconds_data()
    {
        QTest::addColumn<quint32>("random");
        QTest::addColumn<qint64>("firstRun");
        QTest::addColumn<qint64>("secondRun");
        QTest::newRow("lowest") << 0u << qint64(600000) << qint64(600000 + 1800000);
        QTest::newRow("highest") << 0xFFFFFFFFu << qint64(1799000) << qint64(1799000 + 2399000);
        QTest::newRow("middle") << 0x80000000u << qint64(1200000) << qint64(1200000 + 2100000);
    }

    void updaterRunsAtRandomWholeSeconds()
    {
        QFETCH(quint32, random);
        QFETCH(qint64, firstRun);
        QFETCH(qint64, secondRun);

        QTemporaryDir folder;
        const auto updater = writeUpdater(folder);
        qint64 now = 1000;
        WindowsServiceCore::Options options;
        options.clock = [&now] { return now; };
        options.random = [random] { return random; };
        options.updaterProgram = updater;
        options.mode = PlatformSessionManager::Mode::Local;
        WindowsServiceCore core(ServiceName, [] {}, options);

        // The first check starts the clock: the first run is due from then on.
        core.runUpdaterIfDue();
        QCOMPARE(core.nextUpdaterRun(), firstRun);
        now += firstRun - 1;
        core.runUpdaterIfDue();
        QTest::qWait(200);
        QVERIFY(!QFile::exists(updater + QStringLiteral(".ran")));

        now += 1;
        core.runUpdaterIfDue();
        // The script's file exists before its line is written: its text is what is waited for.
        const auto ran = [&updater] {
            QFile record(updater + QStringLiteral(".ran"));
            return record.open(QIODevice::ReadOnly) ? record.readAll().trimmed() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(ran(), QByteArray("update auto"), TestEnvironment::ConditionTimeout);
        QCOMPARE(core.nextUpdaterRun(), secondRun);

        // A stop request suppresses a due run.
        QFile::remove(updater + QStringLiteral(".ran"));
        now += secondRun;
        core.requestStop();
        core.runUpdaterIfDue();
        QTest::qWait(200);
        QVERIFY(!QFile::exists(updater + QStringLiteral(".ran")));
    }

    void notStartedByTheServiceManager()
    {
        WindowsServiceCore::Options options;
        options.mode = PlatformSessionManager::Mode::Local;
        bool entered = false;
        WindowsServiceCore core(ServiceName, [&entered] { entered = true; }, options);
        QVERIFY(!core.runAsService());
        QVERIFY(!entered);
    }

    // Only a change of the console session replaces its server; the stop control ends it.
    void localModeControls()
    {
        qputenv(services::serviceMarkerVariable(), ServiceName.toUtf8());
        WindowsServiceCore::Options options;
        options.mode = PlatformSessionManager::Mode::Local;
        options.serverProgram = QStringLiteral(SESSION_SERVER_STUB);
        options.updaterProgram = QStringLiteral("/nonexistent/corlan-wcli");

        std::atomic<int> result{-1};
        std::unique_ptr<QThread> dispatcher(QThread::create([&options, &result] {
            WindowsServiceCore core(ServiceName, [] { WindowsServiceCore::instance()->manageServerInstances(); }, options);
            result = core.runAsService() ? 1 : 0;
        }));
        dispatcher->start();

        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), QList<SessionId>{ConsoleSession}, Timeout);
        auto status = services::reportedStatus(ServiceName);
        QVERIFY(status);
        QCOMPARE(status->state, services::State::Running);
        QCOMPARE(status->controlsAccepted, 0x85u);
        QCOMPARE(status->checkPoint, 0u);

        // Lock, unlock, remote control, create, terminate, and an interrogation: nothing happens
        // in the next pass.
        for (quint32 event = services::SessionLock; event <= services::SessionTerminate; ++event) {
            QVERIFY(testing::sendServiceControl(services::ControlSessionChange, event, ConsoleSession));
        }
        QVERIFY(testing::sendServiceControl(services::ControlInterrogate, 0, InvalidSession));
        QTest::qWait(WindowsServiceCore::PassInterval + 1000);
        QCOMPARE(startedServers().size(), 1);
        QCOMPARE(services::reportedStatus(ServiceName)->state, services::State::Running);

        // A logon in a remote session, and the console's own user logging on again in the same
        // session, leave the console's server alone.
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::SessionLogon, 7));
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::ConsoleConnect, ConsoleSession));
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::SessionLogon, ConsoleSession));
        QTest::qWait(WindowsServiceCore::PassInterval + 1000);
        QCOMPARE(startedServers(), QList<SessionId>{ConsoleSession});

        // A console in another session replaces the server, which ends on the stop event.
        constexpr SessionId NextConsole = 3;
        auto next = consoleSession();
        next.id = NextConsole;
        testing::setSessions({next}, 0, NextConsole);
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::ConsoleConnect, NextConsole));
        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), (QList<SessionId>{ConsoleSession, NextConsole}), Timeout);

        QVERIFY(testing::sendServiceControl(services::ControlStop, 0, InvalidSession));
        QVERIFY(dispatcher->wait(Timeout));
        QCOMPARE(result.load(), 1);
        status = services::reportedStatus(ServiceName);
        QCOMPARE(status->state, services::State::Stopped);
        QCOMPARE(status->checkPoint, 0u);
        // The stub ended on the stop event: nothing had to be terminated.
        for (const auto& call : testing::calls(testing::Facility::Processes)) {
            QVERIFY(call.operation != QLatin1String("terminate"));
        }
    }

    // Mode Active: an RDP session beside the console takes the server; when it ends, the console
    // gets one again.
    void activeModeFollowsTheRemoteSession()
    {
        qputenv(services::serviceMarkerVariable(), ServiceName.toUtf8());
        WindowsServiceCore::Options options;
        options.mode = PlatformSessionManager::Mode::Active;
        options.serverProgram = QStringLiteral(SESSION_SERVER_STUB);
        options.updaterProgram = QStringLiteral("/nonexistent/corlan-wcli");

        WindowsServiceCore* service = nullptr;
        std::atomic<bool> ready{false};
        std::unique_ptr<QThread> dispatcher(QThread::create([&] {
            WindowsServiceCore core(ServiceName, [] { WindowsServiceCore::instance()->manageServerInstances(); }, options);
            service = &core;
            ready = true;
            core.runAsService();
        }));
        dispatcher->start();
        QTRY_VERIFY_WITH_TIMEOUT(ready.load(), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), QList<SessionId>{ConsoleSession}, Timeout);

        testing::setSessions({consoleSession(), remoteSession(3, QStringLiteral("bob"))}, 0, ConsoleSession);
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::SessionLogon, 3));
        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), (QList<SessionId>{ConsoleSession, 3}), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(service->sessionManager().sessionMap().contains(QStringLiteral("3")), Timeout);
        QVERIFY(!service->sessionManager().sessionMap().contains(QString::number(ConsoleSession)));

        testing::setSessions({consoleSession()}, 0, ConsoleSession);
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::SessionLogoff, 3));
        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), (QList<SessionId>{ConsoleSession, 3, ConsoleSession}), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(!service->sessionManager().sessionMap().contains(QStringLiteral("3")), Timeout);

        QVERIFY(testing::sendServiceControl(services::ControlStop, 0, InvalidSession));
        QVERIFY(dispatcher->wait(Timeout));
    }

    // More sessions than the maximum session count: the one without a session id gets no server
    // (a server without an id would take the console's ports) and one log line; once another
    // session gives its id back, it gets both.
    void sessionBeyondTheMaximumGetsNoServer()
    {
        qputenv(services::serviceMarkerVariable(), ServiceName.toUtf8());
        WindowsServiceCore::Options options;
        options.mode = PlatformSessionManager::Mode::Multi;
        options.maximumSessionCount = 2;
        options.serverProgram = QStringLiteral(SESSION_SERVER_STUB);
        options.updaterProgram = QStringLiteral("/nonexistent/corlan-wcli");
        testing::setSessions({consoleSession(), remoteSession(3, QStringLiteral("bob")), remoteSession(4, QStringLiteral("carol"))},
                             0, ConsoleSession);

        static QAtomicInt refusals{0};
        refusals = 0;
        const auto previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtWarningMsg && message.contains(QLatin1String("no session id left for session 4"))) {
                refusals.ref();
            }
        });

        WindowsServiceCore* service = nullptr;
        std::atomic<bool> ready{false};
        std::unique_ptr<QThread> dispatcher(QThread::create([&] {
            WindowsServiceCore core(ServiceName, [] { WindowsServiceCore::instance()->manageServerInstances(); }, options);
            service = &core;
            ready = true;
            core.runAsService();
        }));
        dispatcher->start();
        QTRY_VERIFY_WITH_TIMEOUT(ready.load(), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), (QList<SessionId>{ConsoleSession, 3}), Timeout);
        // Three more passes: still no server for session 4, and the refusal said once.
        QTest::qWait(3 * WindowsServiceCore::PassInterval);
        QCOMPARE(startedServers(), (QList<SessionId>{ConsoleSession, 3}));
        QCOMPARE(refusals.loadRelaxed(), 1);
        QVERIFY(!service->sessionManager().sessionMap().contains(QStringLiteral("4")));

        // Bob logs off: carol's session takes the id he gave back.
        testing::setSessions({consoleSession(), remoteSession(4, QStringLiteral("carol"))}, 0, ConsoleSession);
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::SessionLogoff, 3));
        QTRY_COMPARE_WITH_TIMEOUT(startedServers(), (QList<SessionId>{ConsoleSession, 3, 4}), Timeout);
        QCOMPARE(service->sessionManager().sessionMap().value(QStringLiteral("4")).toInt(), 1);
        qInstallMessageHandler(previousHandler);
        QCOMPARE(refusals.loadRelaxed(), 1);

        QVERIFY(testing::sendServiceControl(services::ControlStop, 0, InvalidSession));
        QVERIFY(dispatcher->wait(Timeout));
    }

    // Sessions that end together are stopped together: their servers share one grace time, so a
    // new session waits for one grace time, not one per ended session.
    void endedSessionsAreStoppedTogether()
    {
        qputenv(services::serviceMarkerVariable(), ServiceName.toUtf8());
        WindowsServiceCore::Options options;
        options.mode = PlatformSessionManager::Mode::Multi;
        options.serverProgram = QStringLiteral(SESSION_SERVER_STUB);
        options.updaterProgram = QStringLiteral("/nonexistent/corlan-wcli");
        QList<sessions::Session> all{consoleSession()};
        for (SessionId id = 3; id < 7; ++id) {
            all.append(remoteSession(id, QStringLiteral("user%1").arg(id)));
        }
        testing::setSessions(all, 0, ConsoleSession);

        std::unique_ptr<QThread> dispatcher(QThread::create([&options] {
            WindowsServiceCore core(ServiceName, [] { WindowsServiceCore::instance()->manageServerInstances(); }, options);
            core.runAsService();
        }));
        dispatcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(startedServers().size(), 5, Timeout);

        // Four logoffs and a new session at once. The ended sessions' servers do not see the
        // console's stop event, so each uses the whole grace time: one after another that would
        // be 20 s before the new session's server.
        testing::setSessions({consoleSession(), remoteSession(9, QStringLiteral("new"))}, 0, ConsoleSession);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(testing::sendServiceControl(services::ControlSessionChange, services::SessionLogoff, 3));
        QTRY_VERIFY_WITH_TIMEOUT(startedServers().contains(9), Timeout);
        QVERIFY2(timer.elapsed() < 4 * CorlanServerProcess::DefaultStopGraceTimeMs - 3000,
                 qPrintable(QString::number(timer.elapsed())));

        QVERIFY(testing::sendServiceControl(services::ControlStop, 0, InvalidSession));
        QVERIFY(dispatcher->wait(Timeout));
    }

    void sasListenerSendsOnceForSeveralRequests()
    {
        const auto request = events::Event::create(QLatin1String(SasEventListener::RequestEventName));
        SasEventListener listener;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(request.set());
        }
        listener.start();
        QTRY_COMPARE_WITH_TIMEOUT(sasCalls(), 1, TestEnvironment::ConditionTimeout);
        QTest::qWait(300);
        QCOMPARE(sasCalls(), 1);
        const auto calls = testing::calls(testing::Facility::Power);
        QCOMPARE(calls.last().details.value(QStringLiteral("asUser")).toBool(), false);

        // Stopping does not wait for the listener's time-out.
        QElapsedTimer timer;
        timer.start();
        listener.stop();
        QVERIFY(listener.wait(5000));
        QVERIFY(timer.elapsed() < SasEventListener::WaitInterval);
    }

private:
    static QString writeUpdater(const QTemporaryDir& folder)
    {
        const auto path = folder.filePath(QStringLiteral("corlan-wcli"));
        QFile script(path);
        script.open(QFile::WriteOnly);
        script.write("#!/bin/sh\necho \"$@\" > \"$0.ran\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
};

CORLAN_TEST_GUILESS_MAIN(ServiceCoreTest)

#include "test_servicecore.moc"
