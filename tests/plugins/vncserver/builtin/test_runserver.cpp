/*
 * Starts the built-in server's runner program as a child process and talks to it over the network.
 * The runner takes the plug-in file and a port as arguments and reads the password from its
 * standard input. The tests check that the runner listens only on loopback, stops when the named
 * stop event is set, ignores an event set before it starts, refuses passwords of the wrong size at
 * start, and judges simultaneous first logins correctly. A last test runs the full server program
 * with the plug-in configured and checks that it ends on SIGTERM. cleanup kills any runner still
 * alive after each test and resets the stop event, so no test inherits another's process or
 * signal.
 */
#include <QNetworkInterface>
#include <QProcess>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "VncTestClient.h"
#include "standin/Events.h"
#include "FreePort.h"

namespace
{

// This limit, in milliseconds, bounds process start and end and every wait for listening.
constexpr int Timeout = 30000;
// The named event the runner watches; setting it asks the server to stop.
const auto StopEventName = QStringLiteral("Global\\SessionEventCorlan");

using FreePort::freePort;

// True only if a TCP connection completes within waitMs. It serves both to detect listening and to
// prove a port is refused.
bool accepts(const QHostAddress& address, quint16 port, int waitMs = 2000)
{
    QTcpSocket probe;
    probe.connectToHost(address, port);
    return probe.waitForConnected(waitMs);
}

QString pluginFile()
{
    // The plug-in is looked up one directory above the test executable's own.
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins/builtin-tesselvnc-server.so"));
}

// An IPv4 address of this machine other than the loopback one; null when there is none.
QHostAddress otherAddress()
{
    // Only IPv4 addresses are considered, and the first that is not loopback is used.
    for (const auto& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            return address;
        }
    }
    return {};
}

}

class RunServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Stop events of this run stay apart from every other's.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        // The folder is kept for the whole run; the last test copies the plug-in into its path.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        QVERIFY(QFile::exists(pluginFile()));
    }

    void cleanup()
    {
        // A runner left alive by a failed test is killed, so the next test starts without it.
        if (m_runner) {
            if (m_runner->state() != QProcess::NotRunning) {
                m_runner->kill();
                m_runner->waitForFinished();
            }
            m_runner.reset();
        }
        // An event left set, as by eventSetBeforeStartIsIgnored, is reset so that it cannot stop a
        // later runner. When no event exists, open yields null and there is nothing to do.
        auto event = standin::events::Event::open(StopEventName);
        if (!event.isNull()) {
            event.reset();
        }
    }

    void listensOnLoopbackOnlyAndStopsOnTheEvent()
    {
        const auto port = freePort();
        startRunner(port, "k3Y9pA2z");
        // If the runner never listens, its error output becomes the failure message.
        QVERIFY2(waitUntilListening(port), m_runner->readAllStandardError().constData());

        const auto other = otherAddress();
        // Connections on a non-loopback address must be refused. This check is skipped on a
        // machine that has no such address.
        if (!other.isNull()) {
            QVERIFY(!accepts(other, port));
        }

        // The event is opened, not created, so the test expects it to exist already while the
        // runner listens.
        auto event = standin::events::Event::open(StopEventName);
        QVERIFY(!event.isNull());
        QElapsedTimer timer;
        timer.start();
        // The timer measures from setting the event to the runner's exit.
        QVERIFY(event.set());
        QVERIFY(m_runner->waitForFinished(Timeout));
        // About 100 ms plus the teardown; generous for a loaded machine.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(m_runner->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_runner->exitCode(), 0);
        // A clean stop prints a true result and exits with code 0.
        QVERIFY(m_runner->readAllStandardOutput().contains("runServer: true"));
        // The event is left reset.
        QCOMPARE(event.wait(0), standin::events::WaitResult::TimedOut);
        // After exit, the port no longer accepts connections.
        QVERIFY(!accepts(QHostAddress::LocalHost, port, 500));
    }

    void eventSetBeforeStartIsIgnored()
    {
        // The event is created and set before the runner exists. Half a second after listening,
        // the runner must still be running and accepting.
        auto event = standin::events::Event::create(StopEventName);
        QVERIFY(!event.isNull());
        QVERIFY(event.set());

        const auto port = freePort();
        startRunner(port, "k3Y9pA2z");
        QVERIFY(waitUntilListening(port));
        QTest::qWait(500);
        QCOMPARE(m_runner->state(), QProcess::Running);
        QVERIFY(accepts(QHostAddress::LocalHost, port));

        // SIGTERM interrupts the server's thread, which ends the server without the event.
        m_runner->terminate();
        QVERIFY(m_runner->waitForFinished(Timeout));
        QCOMPARE(m_runner->exitCode(), 0);
        QVERIFY(m_runner->readAllStandardOutput().contains("runServer: true"));
    }

    void passwordOfTheWrongSize_data()
    {
        QTest::addColumn<QByteArray>("password");
        // Passwords one byte shorter and one byte longer than the one the other tests use must
        // both stop the runner at start, with exit code 1 and no listening port.
        QTest::newRow("7 bytes") << QByteArray("k3Y9pA2");
        QTest::newRow("9 bytes") << QByteArray("k3Y9pA2zq");
    }

    void passwordOfTheWrongSize()
    {
        QFETCH(QByteArray, password);
        const auto port = freePort();
        startRunner(port, password);
        QVERIFY(m_runner->waitForFinished(Timeout));
        QCOMPARE(m_runner->exitCode(), 1);
        QVERIFY(m_runner->readAllStandardOutput().contains("runServer: false"));
        QVERIFY(m_runner->readAllStandardError().contains("Requested password too short!"));
        QVERIFY(!accepts(QHostAddress::LocalHost, port, 500));
    }

    // The first logins of a fresh server arrive at the same moment, as a teacher's master and a
    // remote view do right after the server starts: every right password is accepted, a wrong one
    // and a challenge sent back unchanged are refused. Fresh servers, because only the first
    // answers of a process meet each other in the server's one-time set-up.
    void firstLoginsAtTheSameMomentAreJudgedAlike()
    {
        const QByteArray password("k3Y9pA2z");
        constexpr int Rounds = 10;
        enum class Answer { Right, Wrong, Echo };
        const std::vector<Answer> answers{Answer::Right, Answer::Right, Answer::Right, Answer::Right,
                                          Answer::Wrong, Answer::Echo};
        // RFB security results are 32-bit big-endian values: zero means the login was accepted,
        // and 1 means it failed.
        const auto accepted = QByteArray(4, '\0');
        const auto refused = RawRfbClient::be32(1);

        for (int round = 0; round < Rounds; ++round) {
            const auto port = freePort();
            startRunner(port, password);
            QVERIFY2(waitUntilListening(port), m_runner->readAllStandardError().constData());

            const int count = int(answers.size());
            std::vector<QByteArray> results(answers.size());
            // ready counts the viewers that hold their answer. go releases all of them at once.
            QSemaphore ready;
            QSemaphore go;
            std::vector<std::thread> viewers;
            for (int i = 0; i < count; ++i) {
                viewers.emplace_back([&, i] {
                    RawRfbClient viewer;
                    // If the viewer cannot connect, the challenge stays empty.
                    QByteArray challenge = viewer.connect(port) ? viewer.readChallenge() : QByteArray();
                    QByteArray response;
                    switch (answers[size_t(i)]) {
                    case Answer::Right: response = RawRfbClient::vncResponse(challenge, password); break;
                    case Answer::Wrong: response = RawRfbClient::vncResponse(challenge, "wrongpw1"); break;
                    case Answer::Echo: response = challenge; break;
                    }
                    // Every viewer holds its answer before any sends it, so that the server checks
                    // them all at once.
                    ready.release();
                    go.acquire();
                    // Only a 16-byte response, the size of an RFB challenge, is sent. Otherwise
                    // the result stays empty and fails the comparison below.
                    if (response.size() == 16) {
                        results[size_t(i)] = viewer.answerChallenge(response);
                    }
                });
            }
            // go is released even when not every viewer reported ready, so no thread blocks
            // forever and all can be joined.
            const bool allReady = ready.tryAcquire(count, Timeout);
            go.release(count);
            for (auto& viewer : viewers) {
                viewer.join();
            }
            // The check comes after the joins because a failing check returns at once, and
            // destroying a thread that is still joinable would end the program.
            QVERIFY2(allReady, "the viewers did not all get their challenge");

            for (int i = 0; i < count; ++i) {
                const auto& expected = answers[size_t(i)] == Answer::Right ? accepted : refused;
                QVERIFY2(results[size_t(i)] == expected,
                         qPrintable(QStringLiteral("round %1, viewer %2: SecurityResult %3")
                                        .arg(round)
                                        .arg(i)
                                        .arg(QString::fromLatin1(results[size_t(i)].toHex()))));
            }

            // Each round ends its runner, so the next round meets a fresh process and its one-time
            // set-up again.
            m_runner->terminate();
            QVERIFY(m_runner->waitForFinished(Timeout));
            QCOMPARE(m_runner->exitCode(), 0);
        }
    }

    void serverProgramWithThePluginEndsOnSigterm()
    {
        const auto serverPort = freePort();
        const auto vncPort = freePort();
        // The stored configuration selects the plug-in, gives every port a free value, and limits
        // connections to the local machine.
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setVncServerPlugin(QUuid(QStringLiteral("39d7a07f-94db-4912-aa1a-c4df8aee3879")));
            configuration.setCorlanServerPort(serverPort);
            configuration.setVncServerPort(vncPort);
            configuration.setFeatureWorkerManagerPort(freePort());
            configuration.setLocalConnectOnly(true);
        });
        // The server program loads plug-ins from the test's plug-in folder, so the built plug-in
        // is copied there.
        QVERIFY(QFile::copy(pluginFile(), m_plugins->path() + QStringLiteral("/builtin-tesselvnc-server.so")));

        m_runner = std::make_unique<QProcess>();
        m_runner->setProgram(TestProgram::path(QStringLiteral("corlan-server")));
        m_runner->start();
        QVERIFY(m_runner->waitForStarted());
        // The built-in server listens on the internal port (plus the session id) once it runs.
        QVERIFY2(QTest::qWaitFor([&] { return accepts(QHostAddress::LocalHost, vncPort, 200) ||
                                              accepts(QHostAddress::LocalHost, quint16(vncPort + 1), 200) ||
                                              m_runner->state() != QProcess::Running; },
                                 Timeout),
                 "no internal VNC server");
        // The wait may have ended because the process exited, so this confirms it still runs.
        QCOMPARE(m_runner->state(), QProcess::Running);

        // The server program takes SIGTERM's default action; the plug-in's threads must not keep it.
        m_runner->terminate();
        QVERIFY(m_runner->waitForFinished(Timeout));
        // The plug-in's error message must not appear in the server's error output.
        QVERIFY2(!m_runner->readAllStandardError().contains("An error occurred while running the VNC server plugin"),
                 "the plug-in reported an error");
    }

private:
    // The runner gets the plug-in path and port as arguments. The password goes to its standard
    // input, which is then closed so the runner sees the end of it.
    void startRunner(quint16 port, const QByteArray& password)
    {
        m_runner = std::make_unique<QProcess>();
        m_runner->setProgram(TestProgram::path(QStringLiteral("corlan-vncserver-run")));
        m_runner->setArguments({pluginFile(), QString::number(port)});
        m_runner->start();
        QVERIFY(m_runner->waitForStarted());
        m_runner->write(password);
        m_runner->closeWriteChannel();
    }

    // Polls until the port accepts connections or the runner exits. It succeeds only while the
    // runner still runs, so a runner that quit does not count as listening.
    bool waitUntilListening(quint16 port)
    {
        return QTest::qWaitFor([&] { return accepts(QHostAddress::LocalHost, port, 200) ||
                                            m_runner->state() != QProcess::Running; },
                               Timeout) &&
               m_runner->state() == QProcess::Running;
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    // The current runner process; cleanup kills it if it is still alive and releases it after
    // every test.
    std::unique_ptr<QProcess> m_runner;
};

CORLAN_TEST_GUILESS_MAIN(RunServerTest)
#include "test_runserver.moc"
