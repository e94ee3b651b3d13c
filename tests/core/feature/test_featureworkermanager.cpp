/*
 * Drives FeatureWorkerManager end to end. Managed system workers are started as real processes and
 * session workers through the test platform's runProgramAsUser. The test also opens connections of
 * its own with WorkerConnection and acts as a worker. init() gives each test a fresh plugin
 * folder, core, free port, TestServer and log capture, and cleanup() tears them down;
 * CORLAN_TEST_WORKER_BEHAVIOUR chooses how a started test worker misbehaves. Messages that reach
 * the server side are read back from RecordingFeatureProvider. Tokens are taken from the standard
 * input data that the platform was asked to pass. The tests cover queuing and order,
 * authentication, timeouts and retries, replacing and retiring workers, ending processes, thread
 * checks and the session id.
 */
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <csignal>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "Filesystem.h"
#include "FreePort.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestServer.h"
#include "featureplugin/RecordingFeatureProvider.h"

using CoreTestSupport::PluginFolder;

namespace
{

// Only Text is needed; its key "0" is where textsFromWorker and the tests read the text.
enum class Argument {
    Text
};

const auto workerFeatureUid = TestFeatures::WorkerFeatureUid;

FeatureMessage textMessage(FeatureMessage::Command command, const QString& text)
{
    // setArgument returns the message, so the chained result is returned directly.
    return FeatureMessage(workerFeatureUid, command).setArgument(Argument::Text, text);
}

QList<RecordingFeatureProvider::Call> messagesFromWorker()
{
    // The calls the feature provider plugin recorded for messages coming from a worker, each with
    // its uid, command and arguments.
    return RecordingFeatureProvider::callsOf(QStringLiteral("handleFeatureMessageFromWorker"));
}

QStringList textsFromWorker()
{
    QStringList texts;
    for (const auto& call : messagesFromWorker()) {
        // Formats each call as "command:text"; command 1 with text "first" gives "1:first",
        // matching the expected lists.
        texts.append(QStringLiteral("%1:%2").arg(call.command).arg(call.arguments.value(QStringLiteral("0")).toString()));
    }
    return texts;
}

bool processExists(int processId)
{
    // Signal 0 sends nothing and only checks whether the process could be signalled, so a result
    // of 0 means it still exists.
    return ::kill(processId, 0) == 0;
}

// A connection to the worker manager made by the test itself, as a session worker would. The
// manager runs in the test's thread, so every wait keeps the event loop going.
class WorkerConnection
{
public:
    explicit WorkerConnection(int port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    }

    bool send(const FeatureMessage& message)
    {
        // qWaitFor keeps processing events for up to Timeout, which the manager in this same
        // thread needs in order to accept the connection. The message then goes out in plain form,
        // without the RFB type byte, and is flushed.
        return QTest::qWaitFor([this]() { return m_socket.state() == QAbstractSocket::ConnectedState; }, Timeout) &&
               message.sendPlain(&m_socket) && m_socket.flush();
    }

    bool authenticate(const QByteArray& token)
    {
        // The token may come as a string as well as as bytes.
        return send(FeatureMessage(workerFeatureUid, FeatureMessage::InitCommand)
                        .setArgument(FeatureWorkerManager::MessageArgument::AuthToken, QString::fromLatin1(token)));
    }

    // The next message from the manager; a message with the null uid when none came in time.
    FeatureMessage receive()
    {
        FeatureMessage message;
        // Waits until isReadyForReceive reports the socket ready. On timeout nothing is read and
        // the default message, with its null uid, is returned.
        if (QTest::qWaitFor([this]() { return FeatureMessage::isReadyForReceive(&m_socket); }, Timeout)) {
            message.receive(&m_socket);
        }
        return message;
    }

    bool isClosedByPeer()
    {
        // Counts as closed by the peer once the socket is unconnected within Timeout; the test
        // never closes these sockets itself before asking.
        return QTest::qWaitFor([this]() { return m_socket.state() == QAbstractSocket::UnconnectedState; }, Timeout);
    }

    void close()
    {
        m_socket.disconnectFromHost();
    }

private:
    // Ten seconds for each wait.
    static constexpr int Timeout = 10000;

    QTcpSocket m_socket;
};

}

class FeatureWorkerManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Only the test platform and test feature plugins are loaded, which provide the worker
        // feature, RecordingFeatureProvider and TestPlatform.
        m_plugins = std::make_unique<PluginFolder>(QStringList{QStringLiteral("test-platform"), QStringLiteral("test-features")});
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("FeatureWorkerManagerTest"));
        // A port that is free at this moment; the configuration points the manager at it.
        m_port = FreePort::freePort();
        QVERIFY(m_port > 0);
        m_core->configuration()->setFeatureWorkerManagerPort(m_port);
        // The same port is also put into the environment as CORLAN_TEST_WORKER_PORT. The last test
        // sets it to the port the manager listens at.
        qputenv("CORLAN_TEST_WORKER_PORT", QByteArray::number(m_port));

        // The server owns the manager that workerManager() returns. It is created only after the
        // configuration holds the port.
        m_server = std::make_unique<TestServer>();
        m_log = std::make_unique<LogCapture>();

        // Call records are kept by the plugins, RecordingFeatureProvider's through static
        // functions, and are cleared so that every count starts at zero.
        platform()->clearCalls();
        RecordingFeatureProvider::clearCalls();
    }

    void cleanup()
    {
        // Removing these variables makes the next test start default workers.
        qunsetenv("CORLAN_TEST_WORKER_BEHAVIOUR");
        qunsetenv("CORLAN_SESSION_ID");
        // Objects are torn down in reverse order of creation, so the server, and with it the
        // manager, goes before the core and the plugins.
        m_log.reset();
        m_server.reset();
        m_core.reset();
        m_plugins.reset();
    }

    void managedWorkerGetsQueuedMessagesInOrder()
    {
        auto& manager = workerManager();

        // Queued before the worker has even started; -5 is echoed but a negative command from a
        // worker reaches no provider.
        manager.sendMessageToManagedSystemWorker(textMessage(1, QStringLiteral("first")));
        // -5 sits between the others, so its absence from the recorded calls shows that a negative
        // command coming from a worker is dropped while the rest keep their order.
        manager.sendMessageToManagedSystemWorker(textMessage(-5, QStringLiteral("ignored")));
        manager.sendMessageToManagedSystemWorker(textMessage(2, QStringLiteral("second")));
        // Sending to a managed worker starts it on demand, and it counts as running before it has
        // connected.
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));

        QTRY_COMPARE_WITH_TIMEOUT(messagesFromWorker().size(), 2, 10000);
        QCOMPARE(textsFromWorker(), (QStringList{QStringLiteral("1:first"), QStringLiteral("2:second")}));
        QCOMPARE(messagesFromWorker().constFirst().featureUid, workerFeatureUid);

        // While the worker runs, its feature is listed as active for the server.
        QVERIFY(m_core->featureManager()->activeFeatures(*m_server).contains(workerFeatureUid));

        manager.stopWorker(workerFeatureUid);
        // stopWorker takes effect at once: the worker and its active feature are gone without
        // waiting.
        QVERIFY(!manager.isWorkerRunning(workerFeatureUid));
        QVERIFY(!m_core->featureManager()->activeFeatures(*m_server).contains(workerFeatureUid));
    }

    void refusedFirstMessage_data()
    {
        QTest::addColumn<QString>("behaviour");
        // Each behaviour makes the test worker's first connection fail authentication: a token
        // altered in one byte, a token one byte short, or the right token with command -1.
        QTest::newRow("token differing in one byte") << QStringLiteral("bad-token");
        QTest::newRow("token one byte short") << QStringLiteral("short-token");
        QTest::newRow("right token, command -1") << QStringLiteral("bad-command");
    }

    // The refused connection is closed, the worker stays registered and its real connection with
    // the right token is accepted afterwards.
    void refusedFirstMessage()
    {
        QFETCH(QString, behaviour);
        qputenv("CORLAN_TEST_WORKER_BEHAVIOUR", behaviour.toUtf8());

        workerManager().sendMessageToManagedSystemWorker(textMessage(3, QStringLiteral("after retry")));

        // The message queued before the refusal arrives exactly once, over the accepted
        // connection.
        QTRY_COMPARE_WITH_TIMEOUT(textsFromWorker(), QStringList{QStringLiteral("3:after retry")}, 10000);
        // Exactly one refusal is logged for the one bad attempt.
        QCOMPARE(LogCapture::count(QStringLiteral("failed to authenticate - closing connection")), 1);
    }

    void workerEndingBeforeAuthenticationIsDropped()
    {
        // With exit-early the worker ends before it authenticates.
        qputenv("CORLAN_TEST_WORKER_BEHAVIOUR", "exit-early");
        auto& manager = workerManager();

        manager.sendMessageToManagedSystemWorker(textMessage(1, QStringLiteral("lost")));
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));

        // The manager notices that the process has ended and drops the worker, its queue and its
        // active feature.
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isWorkerRunning(workerFeatureUid), 10000);
        QVERIFY(!m_core->featureManager()->activeFeatures(*m_server).contains(workerFeatureUid));
        QCOMPARE(LogCapture::count(QStringLiteral("ended before it connected")), 1);

        // A message queued now starts a new worker instead of vanishing into the old queue.
        qunsetenv("CORLAN_TEST_WORKER_BEHAVIOUR");
        // With the variable removed, this start gives a worker that connects; only "2:delivered"
        // arrives, because "1:lost" went with the old queue.
        manager.sendMessageToManagedSystemWorker(textMessage(2, QStringLiteral("delivered")));
        QTRY_COMPARE_WITH_TIMEOUT(textsFromWorker(), QStringList{QStringLiteral("2:delivered")}, 10000);
        manager.stopWorker(workerFeatureUid);
    }

    void stopKillsWorkerThatDoesNotEnd()
    {
        // A lingering worker reports its process id as the text of its first message.
        qputenv("CORLAN_TEST_WORKER_BEHAVIOUR", "linger");
        auto& manager = workerManager();
        // 100 ms pass between asking the worker to end and killing it.
        manager.setStopGracePeriod(100);

        QVERIFY(manager.startManagedSystemWorker(workerFeatureUid));
        QTRY_COMPARE_WITH_TIMEOUT(messagesFromWorker().size(), 1, 10000);
        // The process id arrives as argument "0" of that first message.
        const auto processId = messagesFromWorker().constFirst().arguments.value(QStringLiteral("0")).toInt();
        QVERIFY(processId > 0);

        manager.stopWorker(workerFeatureUid);
        // The manager forgets the worker at once, while the process lives on until the grace
        // period runs out.
        QVERIFY(!manager.isWorkerRunning(workerFeatureUid));
        // It ignores both the lost connection and SIGTERM: only the kill ends it.
        QVERIFY(processExists(processId));
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(processId), 10000);
    }

    // Neither the worker still registered nor the one replaced a moment ago (whose grace timer
    // would only fire later) may outlive the manager, although both ignore SIGTERM.
    void destructionEndsManagedWorkers()
    {
        qputenv("CORLAN_TEST_WORKER_BEHAVIOUR", "linger");
        auto& manager = workerManager();

        QList<int> processIds;
        // The second start replaces the first worker, whose kill is still waiting on its grace
        // timer; both process ids are collected.
        for (int started = 1; started <= 2; ++started) {
            QVERIFY(manager.startManagedSystemWorker(workerFeatureUid));
            QTRY_COMPARE_WITH_TIMEOUT(messagesFromWorker().size(), started, 10000);
            processIds.append(messagesFromWorker().constLast().arguments.value(QStringLiteral("0")).toInt());
            QVERIFY(processIds.constLast() > 0);
        }
        for (const auto processId : std::as_const(processIds)) {
            QVERIFY(processExists(processId));
        }

        // Destroying the server destroys the manager. The check right after has no wait, so both
        // processes must already be gone when the reset returns.
        m_server.reset();

        for (const auto processId : std::as_const(processIds)) {
            QVERIFY2(!processExists(processId), qPrintable(QString::number(processId)));
        }
    }

    void sessionWorkerStartedThroughPlatform()
    {
        // The logged-on user and the desktop name the platform reports; both must reappear in the
        // runProgramAsUser call.
        platform()->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        platform()->setAnswer(QStringLiteral("activeDesktopName"), QStringLiteral("seat0"));
        auto& manager = workerManager();

        // Both messages are sent before any worker exists. Only the first starts one; the second
        // joins the same queue.
        manager.sendMessageToUnmanagedSessionWorker(textMessage(1, QStringLiteral("first")));
        manager.sendMessageToUnmanagedSessionWorker(textMessage(2, QStringLiteral("second")));

        const auto starts = platform()->callsOf(QStringLiteral("runProgramAsUser"));
        // One start serves both messages.
        QCOMPARE(starts.size(), 1);
        const auto& start = starts.constFirst().arguments;
        // Arguments 0 to 4 of the start are the worker program next to the application, the
        // feature uid with braces as its only argument, the user's login, the desktop, and the
        // standard input data that carries the token.
        QCOMPARE(start.value(0).toString(), QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("corlan-worker")));
        QCOMPARE(start.value(1).toStringList(), QStringList{workerFeatureUid.toString(QUuid::WithBraces)});
        QCOMPARE(start.value(2).toString(), QStringLiteral("alice"));
        QCOMPARE(start.value(3).toString(), QStringLiteral("seat0"));
        // tokenOf returns empty for anything but the expected shape, so a non-empty token means
        // well-formed data.
        const auto token = tokenOf(start.value(4).toByteArray());
        QVERIFY(!token.isEmpty());

        WorkerConnection worker(m_port);
        QVERIFY(worker.authenticate(token));
        // The held messages are delivered in the order they were sent once the worker has
        // authenticated.
        QCOMPARE(worker.receive().arguments().value(QStringLiteral("0")).toString(), QStringLiteral("first"));
        QCOMPARE(worker.receive().arguments().value(QStringLiteral("0")).toString(), QStringLiteral("second"));

        // A message queued for a connected worker goes out with the next tick.
        manager.sendMessage(textMessage(3, QStringLiteral("third")));
        QCOMPARE(worker.receive().command(), 3);

        // A message from the worker reaches the provider's handleFeatureMessageFromWorker with its
        // command and text.
        QVERIFY(worker.send(textMessage(4, QStringLiteral("from worker"))));
        QTRY_COMPARE_WITH_TIMEOUT(textsFromWorker(), QStringList{QStringLiteral("4:from worker")}, 10000);

        // Another connection that speaks for the connected worker's feature is closed.
        WorkerConnection intruder(m_port);
        // The token is valid, but the feature already has a connected worker, so this connection
        // is refused and closed while the first one stays.
        QVERIFY(intruder.authenticate(token));
        QVERIFY(intruder.isClosedByPeer());
        QCOMPARE(LogCapture::count(QStringLiteral("rejecting message from unauthenticated socket for")), 1);
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));

        // The manager forgets a worker whose connection has closed.
        worker.close();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isWorkerRunning(workerFeatureUid), 10000);
    }

    void sessionWorkerNotStarted_data()
    {
        QTest::addColumn<QString>("loginName");
        QTest::addColumn<bool>("platformStarts");
        QTest::addColumn<int>("platformCalls");
        QTest::addColumn<QString>("logText");

        // With no login name the platform is never asked to start anything. When the platform
        // refuses, it is asked once and the failure is logged. In both rows no worker counts as
        // running afterwards.
        QTest::newRow("nobody logged on") << QString() << true << 0 << QString();
        QTest::newRow("platform fails") << QStringLiteral("alice") << false << 1
                                        << QStringLiteral("failed to start worker for feature");
    }

    void sessionWorkerNotStarted()
    {
        QFETCH(QString, loginName);
        QFETCH(bool, platformStarts);
        QFETCH(int, platformCalls);
        QFETCH(QString, logText);

        platform()->setCurrentUser(loginName, loginName);
        platform()->setAnswer(QStringLiteral("runProgramAsUser"), platformStarts);

        workerManager().sendMessageToUnmanagedSessionWorker(textMessage(1, QStringLiteral("later")));

        QCOMPARE(platform()->callsOf(QStringLiteral("runProgramAsUser")).size(), platformCalls);
        QVERIFY(!workerManager().isWorkerRunning(workerFeatureUid));
        // Only the failing row expects a log line; an empty logText skips the check.
        if (!logText.isEmpty()) {
            QCOMPARE(LogCapture::count(logText), 1);
        }
    }

    // A session worker that does not connect in time (it could not open the display, or the
    // machine is loaded) no longer counts as running, and the next message starts another; the
    // first of the two that connects gets every message held, the other is refused.
    void sessionWorkerThatIsLateMeetsAnother_data()
    {
        QTest::addColumn<bool>("lateComesFirst");
        QTest::newRow("the late one comes first") << true;
        QTest::newRow("the new one comes first") << false;
    }

    void sessionWorkerThatIsLateMeetsAnother()
    {
        QFETCH(bool, lateComesFirst);
        platform()->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        auto& manager = workerManager();
        // Only 300 ms to connect, so the first start times out quickly.
        manager.setSessionWorkerConnectTimeout(300);

        manager.sendMessageToUnmanagedSessionWorker(textMessage(1, QStringLiteral("held")));
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));
        // The worker that did not connect in time stops counting as running, and one log line says
        // so.
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isWorkerRunning(workerFeatureUid), 10000);
        QCOMPARE(LogCapture::count(QStringLiteral("did not connect within")), 1);

        // The second has all the time it needs.
        manager.setSessionWorkerConnectTimeout(FeatureWorkerManager::DefaultSessionWorkerConnectTimeout);
        // This message starts a second worker, so runProgramAsUser has now been called twice, with
        // two tokens.
        manager.sendMessageToUnmanagedSessionWorker(textMessage(2, QStringLiteral("again")));
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));
        const auto starts = platform()->callsOf(QStringLiteral("runProgramAsUser"));
        QCOMPARE(starts.size(), 2);
        const auto lateToken = tokenOf(starts[0].arguments.value(4).toByteArray());
        const auto newToken = tokenOf(starts[1].arguments.value(4).toByteArray());

        WorkerConnection first(m_port);
        // Whichever token arrives first is accepted. That connection gets the late start's held
        // message and then the new one, in order.
        QVERIFY(first.authenticate(lateComesFirst ? lateToken : newToken));
        QCOMPARE(first.receive().arguments().value(QStringLiteral("0")).toString(), QStringLiteral("held"));
        QCOMPARE(first.receive().arguments().value(QStringLiteral("0")).toString(), QStringLiteral("again"));

        WorkerConnection second(m_port);
        QVERIFY(second.authenticate(lateComesFirst ? newToken : lateToken));
        // The other token is refused once a worker is connected.
        QVERIFY(second.isClosedByPeer());

        // The one that came stays; nothing is marked late any more.
        QTest::qWait(600);
        // 600 ms is twice the old timeout, so a timer left over from the late start would have
        // fired by now. Yet the worker still runs and the log count stays at 1.
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));
        QCOMPARE(LogCapture::count(QStringLiteral("did not connect within")), 1);
        manager.sendMessageToUnmanagedSessionWorker(textMessage(3, QStringLiteral("later")));
        QCOMPARE(first.receive().arguments().value(QStringLiteral("0")).toString(), QStringLiteral("later"));
        // The connected worker gets the new message without another start.
        QCOMPARE(platform()->callsOf(QStringLiteral("runProgramAsUser")).size(), 2);
    }

    // A late session worker with no other started meanwhile is taken when it comes at last, with
    // the messages held for it.
    void lateSessionWorkerIsTaken()
    {
        platform()->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        auto& manager = workerManager();
        manager.setSessionWorkerConnectTimeout(300);

        manager.sendMessageToUnmanagedSessionWorker(textMessage(1, QStringLiteral("held")));
        // It times out and counts as not running, yet its token is still accepted below.
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isWorkerRunning(workerFeatureUid), 10000);
        const auto starts = platform()->callsOf(QStringLiteral("runProgramAsUser"));
        QCOMPARE(starts.size(), 1);

        WorkerConnection late(m_port);
        QVERIFY(late.authenticate(tokenOf(starts[0].arguments.value(4).toByteArray())));
        const auto message = late.receive();
        QCOMPARE(message.command(), 1);
        QCOMPARE(message.arguments().value(QStringLiteral("0")).toString(), QStringLiteral("held"));
        // Once it has connected, it counts as running again.
        QTRY_VERIFY_WITH_TIMEOUT(manager.isWorkerRunning(workerFeatureUid), 10000);
    }

    // Messages that meet a failed start wait together behind one retry: however many come, the
    // platform is asked once per retry, and the worker then gets them in order, without repeats of
    // the message before and, beyond the limit, without the oldest.
    void sessionWorkerMessagesWaitForOneRetry_data()
    {
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("received");

        // Consecutive repeats of "1:same" collapse to one, but the "1:same" after "2:other" is
        // kept, which gives three messages.
        QStringList repeated(50, QStringLiteral("1:same"));
        QTest::newRow("repeats") << repeated + QStringList{QStringLiteral("2:other"), QStringLiteral("1:same")}
                                 << QStringList{QStringLiteral("1:same"), QStringLiteral("2:other"), QStringLiteral("1:same")};

        QStringList numbered;
        for (int i = 0; i < 100; ++i) {
            numbered.append(QStringLiteral("3:%1").arg(i));
        }
        // 101 messages are sent: "1:first" plus 0 to 99. Only the newest 64, from 36 to 99, are
        // expected, so "1:first" and the 36 oldest numbered ones are dropped.
        QTest::newRow("beyond the limit") << QStringList{QStringLiteral("1:first")} + numbered << numbered.mid(36);
    }

    void sessionWorkerMessagesWaitForOneRetry()
    {
        QFETCH(QStringList, sent);
        QFETCH(QStringList, received);

        platform()->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        // The platform refuses the first start, so everything sent waits for the retry.
        platform()->setAnswer(QStringLiteral("runProgramAsUser"), false);
        auto& manager = workerManager();
        for (const auto& text : std::as_const(sent)) {
            const auto parts = text.split(QLatin1Char(':'));
            manager.sendMessageToUnmanagedSessionWorker(textMessage(parts.value(0).toInt(), parts.value(1)));
        }
        // However many messages came in, the platform was asked only once.
        QCOMPARE(platform()->callsOf(QStringLiteral("runProgramAsUser")).size(), 1);

        // The user logs on: the one retry starts the worker.
        platform()->setAnswer(QStringLiteral("runProgramAsUser"), true);
        // The retry comes on its own within 30 seconds, without any further message.
        QTRY_COMPARE_WITH_TIMEOUT(platform()->callsOf(QStringLiteral("runProgramAsUser")).size(), 2, 30000);
        QTest::qWait(500);
        // Half a second later there is no third call, so there was one retry and it succeeded.
        QCOMPARE(platform()->callsOf(QStringLiteral("runProgramAsUser")).size(), 2);

        WorkerConnection worker(m_port);
        QVERIFY(worker.authenticate(tokenOf(platform()->callsOf(QStringLiteral("runProgramAsUser")).constLast().arguments.value(4).toByteArray())));
        QStringList texts;
        for (qsizetype i = 0; i < received.size(); ++i) {
            // Each read waits up to WorkerConnection's timeout. A message that does not come gives
            // the default message and fails the compare.
            const auto message = worker.receive();
            texts.append(QStringLiteral("%1:%2").arg(message.command()).arg(message.arguments().value(QStringLiteral("0")).toString()));
        }
        QCOMPARE(texts, received);
    }

    // A new start stops the earlier worker: its token is no longer accepted and its queue is gone.
    void startReplacesEarlierWorker()
    {
        auto& manager = workerManager();

        // Two starts in a row, each followed by a message. The second start stops the first worker
        // and drops its queue together with "old".
        QVERIFY(manager.startUnmanagedSessionWorker(workerFeatureUid));
        manager.sendMessage(textMessage(1, QStringLiteral("old")));
        QVERIFY(manager.startUnmanagedSessionWorker(workerFeatureUid));
        manager.sendMessage(textMessage(2, QStringLiteral("new")));

        const auto starts = platform()->callsOf(QStringLiteral("runProgramAsUser"));
        QCOMPARE(starts.size(), 2);
        const auto oldToken = tokenOf(starts[0].arguments.value(4).toByteArray());
        const auto newToken = tokenOf(starts[1].arguments.value(4).toByteArray());
        // Each start gets a token of its own.
        QVERIFY(oldToken != newToken);

        WorkerConnection oldWorker(m_port);
        QVERIFY(oldWorker.authenticate(oldToken));
        // The old worker's token is no longer accepted.
        QVERIFY(oldWorker.isClosedByPeer());

        WorkerConnection newWorker(m_port);
        QVERIFY(newWorker.authenticate(newToken));
        const auto message = newWorker.receive();
        // Only the message sent after the second start arrives.
        QCOMPARE(message.command(), 2);
        QCOMPARE(message.arguments().value(QStringLiteral("0")).toString(), QStringLiteral("new"));
    }

    // A worker that ends itself on a message: what comes for its feature afterwards starts a new
    // worker instead of going into the connection about to close, and what the ending worker
    // still sends is handled.
    void retiredWorkerLeavesLaterMessagesToANewOne()
    {
        platform()->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        auto& manager = workerManager();
        const auto text = [](const FeatureMessage& message) {
            return QStringLiteral("%1:%2").arg(message.command()).arg(message.arguments().value(QStringLiteral("0")).toString());
        };

        // Starts a worker with a first message and connects as that worker.
        manager.sendMessageToUnmanagedSessionWorker(textMessage(1, QStringLiteral("first")));
        WorkerConnection ending(m_port);
        QVERIFY(ending.authenticate(tokenOf(platform()->callsOf(QStringLiteral("runProgramAsUser")).constLast().arguments.value(4).toByteArray())));
        QCOMPARE(text(ending.receive()), QStringLiteral("1:first"));

        // The last message goes out at once, not with a tick after the worker was forgotten.
        manager.sendMessageToUnmanagedSessionWorker(textMessage(2, QStringLiteral("last")));
        manager.retireWorker(workerFeatureUid);
        // The retired worker no longer counts as running, although its connection is still open.
        QVERIFY(!manager.isWorkerRunning(workerFeatureUid));
        QCOMPARE(text(ending.receive()), QStringLiteral("2:last"));

        // With no running worker, this message starts a new one, which is the second
        // runProgramAsUser call.
        manager.sendMessageToUnmanagedSessionWorker(textMessage(3, QStringLiteral("next")));
        const auto starts = platform()->callsOf(QStringLiteral("runProgramAsUser"));
        QCOMPARE(starts.size(), 2);
        WorkerConnection next(m_port);
        QVERIFY(next.authenticate(tokenOf(starts.constLast().arguments.value(4).toByteArray())));
        QCOMPARE(text(next.receive()), QStringLiteral("3:next"));

        // The retired connection, still open, can send, and its message reaches the provider.
        QVERIFY(ending.send(textMessage(4, QStringLiteral("goodbye"))));
        QTRY_COMPARE_WITH_TIMEOUT(textsFromWorker(), QStringList{QStringLiteral("4:goodbye")}, 10000);

        // The ending worker's connection closing leaves the new worker in place.
        ending.close();
        // Half a second lets the manager handle the closed connection; the new worker stays in
        // place.
        QTest::qWait(500);
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));
        manager.sendMessageToUnmanagedSessionWorker(textMessage(5, QStringLiteral("later")));
        QCOMPARE(text(next.receive()), QStringLiteral("5:later"));

        // Retiring a worker that has not connected yet changes nothing: it gets its queue when it comes.
        manager.stopWorker(workerFeatureUid);
        // After stopWorker, this message starts another worker. Retiring it before it has
        // connected keeps it running with its queue.
        manager.sendMessageToUnmanagedSessionWorker(textMessage(6, QStringLiteral("queued")));
        manager.retireWorker(workerFeatureUid);
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));
        WorkerConnection starting(m_port);
        QVERIFY(starting.authenticate(tokenOf(platform()->callsOf(QStringLiteral("runProgramAsUser")).constLast().arguments.value(4).toByteArray())));
        QCOMPARE(text(starting.receive()), QStringLiteral("6:queued"));
    }

    // The memory checker is found by name; a stand-in on PATH records the arguments it got.
    void valgrindWorkers_data()
    {
        QTest::addColumn<bool>("valgrindFound");
        QTest::newRow("memory checker found") << true;
        QTest::newRow("memory checker missing") << false;
    }

    void valgrindWorkers()
    {
        QFETCH(bool, valgrindFound);

        // This temporary directory becomes the whole PATH, so only a program placed in it can be
        // found by name.
        const QTemporaryDir binDir;
        const auto argumentsFile = QDir(binDir.path()).filePath(QStringLiteral("arguments"));
        if (valgrindFound) {
            QFile script(QDir(binDir.path()).filePath(QStringLiteral("valgrind")));
            QVERIFY(script.open(QFile::WriteOnly));
            // The script writes each argument on a line of its own to argumentsFile and ends
            // without connecting.
            script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + argumentsFile.toUtf8() + "\"\n");
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }

        const auto path = qgetenv("PATH");
        // PATH and CORLAN_VALGRIND_WORKERS are changed only around the start call and restored
        // right after it.
        qputenv("PATH", binDir.path().toUtf8());
        qputenv("CORLAN_VALGRIND_WORKERS", "1");
        auto& manager = workerManager();
        // The start reports success even when the program then cannot run or ends at once.
        const auto started = manager.startManagedSystemWorker(workerFeatureUid);
        qputenv("PATH", path);
        qunsetenv("CORLAN_VALGRIND_WORKERS");

        QVERIFY(started);
        // The stand-in ends without connecting, the missing program does not start: either way
        // the worker is forgotten.
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isWorkerRunning(workerFeatureUid), 10000);

        if (valgrindFound) {
            QFile arguments(argumentsFile);
            QVERIFY(arguments.open(QFile::ReadOnly));
            const auto uidText = workerFeatureUid.toString(QUuid::WithoutBraces);
            // Expected: the valgrind options, a log file named after the uid without braces, the
            // worker program path, and the uid in QUuid's default form as the worker's own
            // argument.
            QCOMPARE(QString::fromUtf8(arguments.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                     (QStringList{QStringLiteral("--error-limit=no"), QStringLiteral("--leak-check=full"),
                                  QStringLiteral("--show-leak-kinds=all"), QStringLiteral("--log-file=valgrind-%1.log").arg(uidText),
                                  m_core->filesystem()->workerFilePath(), workerFeatureUid.toString()}));
            QCOMPARE(LogCapture::count(QStringLiteral("ended before it connected")), 1);
        } else {
            QCOMPARE(LogCapture::count(QStringLiteral("could not start worker program")), 1);
        }
    }

    void messageWithoutWorkerIsDropped()
    {
        // sendMessage only delivers to an existing worker. It starts none, so the message is
        // dropped with a log line.
        workerManager().sendMessage(textMessage(1, QStringLiteral("nowhere")));
        QCOMPARE(LogCapture::count(QStringLiteral("worker does not exist for feature")), 1);
        QVERIFY(!workerManager().isWorkerRunning(workerFeatureUid));
    }

    void startAndStopOnlyOnManagerThread()
    {
        auto& manager = workerManager();
        QVERIFY(manager.startUnmanagedSessionWorker(workerFeatureUid));

        bool started = true;
        // Both calls come from a thread other than the manager's. Each is refused with its own
        // "thread mismatch" log line, which gives a count of 2.
        std::unique_ptr<QThread> thread(QThread::create([&]() {
            started = manager.startManagedSystemWorker(TestFeatures::ModeFeatureUid);
            manager.stopWorker(workerFeatureUid);
        }));
        thread->start();
        QVERIFY(thread->wait(10000));

        // The start returned false, nothing runs for ModeFeatureUid, and the stop of the running
        // worker was ignored.
        QVERIFY(!started);
        QVERIFY(!manager.isWorkerRunning(TestFeatures::ModeFeatureUid));
        QVERIFY(manager.isWorkerRunning(workerFeatureUid));
        QCOMPARE(LogCapture::count(QStringLiteral("thread mismatch for feature")), 2);
    }

    // Runs last: it changes the stored configuration. Both kinds of worker are told the server's
    // session id, whatever the environment they would inherit or get from the user's session says.
    void listensAtPortPlusSessionIdAndTellsWorkersTheId()
    {
        // init()'s objects are torn down first, so this test's core is built from the
        // configuration stored below.
        cleanup();

        PluginFolder plugins({QStringLiteral("test-platform"), QStringLiteral("test-features")});
        // Subtracting 2 makes port + 2 the free port, which is where the manager for session id 2
        // is expected to listen.
        const auto port = FreePort::freePort() - 2;
        CoreTestSupport::storeConfiguration([port](CorlanConfiguration& configuration) {
            configuration.setMultiSession(true);
            configuration.setFeatureWorkerManagerPort(port);
        });
        // The session id the core reads when it is constructed, checked just below.
        qputenv("CORLAN_SESSION_ID", "2");

        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("SessionTest"));
            QCOMPARE(core.sessionId(), 2);
            TestServer server;

            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(port + 2));
            QVERIFY(socket.waitForConnected());

            // What a worker would otherwise inherit from here.
            qputenv("CORLAN_SESSION_ID", "7");
            // Port + 2 is where this manager listens.
            qputenv("CORLAN_TEST_WORKER_PORT", QByteArray::number(port + 2));
            qputenv("CORLAN_TEST_WORKER_BEHAVIOUR", "linger");
            auto& manager = server.featureWorkerManager();
            // 100 ms of grace before the lingering worker is killed on stop.
            manager.setStopGracePeriod(100);
            QVERIFY(manager.startManagedSystemWorker(workerFeatureUid));
            QTRY_COMPARE_WITH_TIMEOUT(messagesFromWorker().size(), 1, 10000);
            // The lingering worker reports the session id it was given as argument "1". It is "2",
            // not the "7" now set in the environment.
            QCOMPARE(messagesFromWorker().constFirst().arguments.value(QStringLiteral("1")).toString(), QStringLiteral("2"));
            manager.stopWorker(workerFeatureUid);

            plugins.platform()->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
            manager.sendMessageToUnmanagedSessionWorker(textMessage(1, QStringLiteral("first")));
            const auto starts = plugins.platform()->callsOf(QStringLiteral("runProgramAsUser"));
            QCOMPARE(starts.size(), 1);
            // A session worker gets the session id through the environment list passed to
            // runProgramAsUser as argument 5, which holds only CORLAN_SESSION_ID=2.
            QCOMPARE(starts.constFirst().arguments.value(5).toStringList(), QStringList{QStringLiteral("CORLAN_SESSION_ID=2")});
        }

        // Stores single-session mode and a fixed port again, so the stored configuration no longer
        // holds this test's values.
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setMultiSession(false);
            configuration.setFeatureWorkerManagerPort(21300);
        });
    }

private:
    FeatureWorkerManager& workerManager()
    {
        // The manager belongs to m_server, so the reference is valid only until m_server is reset.
        return m_server->featureWorkerManager();
    }

    TestPlatform* platform()
    {
        return m_plugins->platform();
    }

    // The token from the standard input data of a started worker: 172 characters of Base64
    // holding 128 bytes, and a line feed.
    static QByteArray tokenOf(const QByteArray& standardInput)
    {
        // Returns empty when the trailing line feed is missing, the Base64 is invalid, the length
        // is not 172 or the decoded size is not 128. 128 bytes make 43 groups of three when
        // rounded up, and 4 × 43 = 172 characters.
        if (!standardInput.endsWith('\n')) {
            return {};
        }
        const auto token = standardInput.chopped(1);
        const auto decoded = QByteArray::fromBase64Encoding(token, QByteArray::AbortOnBase64DecodingErrors);
        // With AbortOnBase64DecodingErrors, any invalid character makes decoding fail, and the
        // result then converts to false.
        return token.size() == 172 && decoded && decoded.decoded.size() == 128 ? token : QByteArray();
    }

    // These are created in init() and reset in cleanup(), one set for each test function.
    std::unique_ptr<PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<LogCapture> m_log;
    // The port found free in init(); WorkerConnection connects to it.
    int m_port{0};
};

CORLAN_TEST_GUILESS_MAIN(FeatureWorkerManagerTest)

#include "test_featureworkermanager.moc"
