/*
 * Tests CorlanServerProcess, which starts a server program in a session with the service token and
 * stops it through a named stop event. It terminates the server when the grace time runs out and
 * restarts an ended server after a growing wait. Process starts and terminations are read from the
 * recorded Processes calls. The scripts written in initTestCase give one server that ignores the
 * stop event and one that exits at once. cleanup unlinks the semaphore behind the stop event after
 * each test, so every test starts with the event unset.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <semaphore.h>

#include "CorlanServerProcess.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "standin/Events.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// Name of the stop event that the tests set before stopping a server.
const auto StopEventName = QStringLiteral("Global\\SessionEventCorlan");
// The session the tests start servers in; the start call records it.
constexpr WtsSessionManager::SessionId ConsoleSession = 1;

// Recorded process calls with the given operation, in call order.
QList<testing::Call> callsOf(const QString& operation)
{
    QList<testing::Call> result;
    for (const auto& call : testing::calls(testing::Facility::Processes)) {
        if (call.operation == operation) {
            result.append(call);
        }
    }
    return result;
}

}

class ServerProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Keeps this run's stop event apart from every other run's.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());

        // A server that never looks at the stop event.
        m_stubbornServer = m_folder.filePath(QStringLiteral("stubborn-server"));
        // Sleeps for 60 s and never reacts to the stop event, so only termination ends it early.
        QFile script(m_stubbornServer);
        QVERIFY(script.open(QFile::WriteOnly));
        script.write("#!/bin/sh\nexec sleep 60\n");
        script.close();
        // The script must be executable to be started.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        // A server that cannot run: it ends at once.
        m_failingServer = m_folder.filePath(QStringLiteral("failing-server"));
        QFile failing(m_failingServer);
        QVERIFY(failing.open(QFile::WriteOnly));
        // Exits with status 1 at once, so every start becomes a short run.
        failing.write("#!/bin/sh\nexit 1\n");
        failing.close();
        QVERIFY(failing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void init()
    {
        testing::reset();
    }

    void cleanup()
    {
        // Removes the semaphore behind the stop event so that a set event does not carry into the
        // next test.
        sem_unlink(events::Event::semaphoreName(StopEventName).constData());
    }

    void startsInTheSessionWithTheServiceToken()
    {
        // A 256-byte token, checked below to reach the server only as CORLAN_SERVICE_DATA_TOKEN in
        // the extra environment.
        const CorlanServerProcess::Token token(QByteArray(256, 'a'));
        CorlanServerProcess server(ConsoleSession, token, QStringLiteral(SESSION_SERVER_STUB));
        QVERIFY(server.isRunning());

        const auto starts = callsOf(QStringLiteral("start"));
        QCOMPARE(starts.size(), 1);
        // No arguments, and the token as the one extra variable.
        QCOMPARE(starts[0].arguments, QStringList{QStringLiteral(SESSION_SERVER_STUB)});
        QCOMPARE(starts[0].details.value(QStringLiteral("extraEnvironment")).toStringList(),
                 QStringList{QStringLiteral("CORLAN_SERVICE_DATA_TOKEN=") + QString(256, QLatin1Char('a'))});
        QCOMPARE(starts[0].details.value(QStringLiteral("session")).toUInt(), ConsoleSession);
        QCOMPARE(starts[0].details.value(QStringLiteral("desktop")).toString(), QStringLiteral("Winsta0\\Default"));

        // Sets the stop event so the server can end before the object is destroyed.
        QVERIFY(events::Event::create(StopEventName).set());
    }

    void stopLetsAServerEndThroughTheStopEvent()
    {
        // With a 60 s grace time, a quick return from stop shows the server ended through the
        // event, and no terminate is recorded.
        CorlanServerProcess server(ConsoleSession, QByteArray("token"), QStringLiteral(SESSION_SERVER_STUB), 60000);
        QVERIFY(server.isRunning());

        // What the service does before it replaces the server of the console session.
        QVERIFY(events::Event::create(StopEventName).set());
        server.stop();

        QVERIFY(!server.isRunning());
        QCOMPARE(server.processId(), WtsSessionManager::InvalidProcess);
        QVERIFY(callsOf(QStringLiteral("terminate")).isEmpty());
    }

    void stopTerminatesAServerThatIgnoresTheStopEvent()
    {
        // A 200 ms grace time, after which stop terminates the script.
        CorlanServerProcess server(ConsoleSession, QByteArray("token"), m_stubbornServer, 200);
        QVERIFY(server.isRunning());
        const auto processId = server.processId();

        QVERIFY(events::Event::create(StopEventName).set());
        server.stop();

        QVERIFY(!server.isRunning());
        const auto terminations = callsOf(QStringLiteral("terminate"));
        QCOMPARE(terminations.size(), 1);
        // The one termination names the process id, and its /proc entry is gone.
        QCOMPARE(terminations[0].arguments.value(0), QString::number(processId));
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(processId)));
    }

    void stopGraceTimeDefaultsToFiveSeconds()
    {
        // The program does not exist, so nothing starts; only the default grace time is checked.
        CorlanServerProcess server(ConsoleSession, QByteArray("token"), m_folder.filePath(QStringLiteral("missing")));
        QCOMPARE(server.stopGraceTime(), 5000);
        QCOMPARE(CorlanServerProcess::DefaultStopGraceTimeMs, 5000);
    }

    void failedStartLeavesAStoppedObject()
    {
        CorlanServerProcess server(ConsoleSession, QByteArray("token"), m_folder.filePath(QStringLiteral("missing")));
        QVERIFY(!server.isRunning());
        QCOMPARE(server.processId(), WtsSessionManager::InvalidProcess);

        // Nothing to wait for and nothing to terminate.
        server.stop();
        QVERIFY(callsOf(QStringLiteral("terminate")).isEmpty());
    }

    void restartIfStoppedStartsOnlyAnEndedServer()
    {
        CorlanServerProcess server(ConsoleSession, QByteArray("token"), m_stubbornServer, 200);
        // Returns false while the server still runs, and no second start is made.
        QVERIFY(!server.restartIfStopped());
        QCOMPARE(callsOf(QStringLiteral("start")).size(), 1);

        const auto first = server.processId();
        // Ends the process from outside; the next restartIfStopped starts a new one with a
        // different id.
        QVERIFY(WindowsCoreFunctions::terminateProcess(PlatformCoreFunctions::ProcessId(first), 5000));
        QVERIFY(server.restartIfStopped());
        QCOMPARE(callsOf(QStringLiteral("start")).size(), 2);
        QVERIFY(server.isRunning());
        QVERIFY(server.processId() != first);
    }

    void restartWaitDoublesUpToAMinute_data()
    {
        QTest::addColumn<int>("shortRuns");
        QTest::addColumn<qint64>("wait");
        // No wait for the first end, 10000 ms for the second, doubling after that and capped at
        // 60000; e.g. 4 short runs give 10000 * 2 * 2 = 40000, and 5 would give 80000, which is
        // capped to 60000.
        QTest::newRow("none") << 0 << qint64(0);
        QTest::newRow("first end") << 1 << qint64(0);
        QTest::newRow("second") << 2 << qint64(10000);
        QTest::newRow("third") << 3 << qint64(20000);
        QTest::newRow("fourth") << 4 << qint64(40000);
        QTest::newRow("fifth") << 5 << qint64(60000);
        QTest::newRow("many") << 1000 << qint64(60000);
    }

    void restartWaitDoublesUpToAMinute()
    {
        QFETCH(int, shortRuns);
        QFETCH(qint64, wait);
        QCOMPARE(CorlanServerProcess::restartWait(shortRuns), wait);
    }

    // A server that keeps ending is started again later each time; a run of a minute forgives.
    void restartBacksOffAServerThatKeepsEnding()
    {
        qint64 now = 1000;
        // The last argument is the clock and returns now, so waits are tested by advancing now
        // instead of sleeping.
        CorlanServerProcess server(ConsoleSession, QByteArray("token"), m_failingServer, 200, [&now] { return now; });
        // Waits up to 20 s of real time for the failing script to end, then moves the clock on by
        // advance and tries a restart.
        const auto endThenTry = [&](qint64 advance) {
            QDeadlineTimer deadline(20000);
            while (server.isRunning() && !deadline.hasExpired()) {
                QTest::qWait(20);
            }
            now += advance;
            return server.restartIfStopped();
        };

        // The first end: started again at once.
        QVERIFY(endThenTry(0));
        QCOMPARE(callsOf(QStringLiteral("start")).size(), 2);
        // The second: 10 s after its start, not sooner.
        QVERIFY(!endThenTry(9999));
        QCOMPARE(server.shortRuns(), 2);
        QVERIFY(endThenTry(1));
        // Then 20 s, 40 s, and 60 s for good.
        for (const qint64 wait : {20000, 40000, 60000, 60000}) {
            QVERIFY(!endThenTry(wait - 1));
            QVERIFY(endThenTry(1));
        }
        // One initial start, one at once, one after 10 s and four in the loop make 7.
        QCOMPARE(callsOf(QStringLiteral("start")).size(), 7);
        QCOMPARE(server.shortRuns(), 6);

        // A run that lasted a minute counts as good: the next start is at once again.
        now += CorlanServerProcess::StableRunTime;
        QVERIFY(endThenTry(0));
        QCOMPARE(server.shortRuns(), 0);
        QCOMPARE(callsOf(QStringLiteral("start")).size(), 8);
    }

private:
    QTemporaryDir m_folder;
    QString m_stubbornServer;
    QString m_failingServer;
};

CORLAN_TEST_GUILESS_MAIN(ServerProcessTest)

#include "test_serverprocess.moc"
