/*
 * Tests VncConnection against a loopback VncTestServer, a hand-driven RfbTestSession and a
 * TestPlatform that records platform calls and answers pings as each test configures. Pure helpers
 * are checked directly: host and port parsing, the server scale divisor and its message. The
 * remaining tests start the connection's own thread with connectTo and then poll its state, its
 * framebuffer or the server's recorded input with QTRY macros, because results arrive
 * asynchronously. Two VncEvent subclasses run code inside the connection thread: one holds an
 * event halfway through writing, the other reads that thread's timer slack.
 */
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <rfb/rfbclient.h>
#include <sys/prctl.h>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "RfbTestSession.h"
#include "VncConnection.h"
#include "VncEvents.h"
#include "VncTestServer.h"

using State = VncConnection::State;
using PingResult = PlatformNetworkFunctions::PingResult;

namespace
{
// Upper bound in milliseconds for anything that needs a real handshake. It also bounds the held
// event's wait, so a failing test cannot block the connection thread forever.
constexpr int ConnectTimeout = 15000;
const QString loopback = QStringLiteral("127.0.0.1");

// A key event whose writing waits until the test lets it go on.
class HeldKeyEvent : public VncEvent
{
public:
    // Both semaphores belong to the test and must outlive the event; only references are stored.
    HeldKeyEvent(quint32 key, QSemaphore& started, QSemaphore& release) :
        m_key(key),
        m_started(started),
        m_release(release)
    {
    }

    // Runs on the connection thread. It first signals that the event has been taken from the
    // queue, then blocks until the test releases it or ConnectTimeout passes, and only then writes
    // the key press. Between those two points the event is neither queued nor written.
    void fire(rfbClient* client) override
    {
        m_started.release();
        m_release.tryAcquire(1, ConnectTimeout);
        SendKeyEvent(client, m_key, TRUE);
    }

private:
    const quint32 m_key;
    QSemaphore& m_started;
    QSemaphore& m_release;
};

// Reads, in the connection's thread, how late the kernel may end that thread's timed waits.
class TimerSlackProbe : public VncEvent
{
public:
    // The atomic is owned by the test. fire stores into it from the connection thread, which is
    // why the test reads it with loadAcquire.
    explicit TimerSlackProbe(QAtomicInteger<qint64>& slack) :
        m_slack(slack)
    {
    }

    // PR_GET_TIMERSLACK reports the calling thread's slack in nanoseconds, so this must run as a
    // queued event and not in the test thread.
    void fire(rfbClient*) override
    {
        m_slack.storeRelease(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    }

private:
    QAtomicInteger<qint64>& m_slack;
};
}

class VncConnectionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // m_platform points into this folder without owning it, so the folder must outlive every
        // use of m_platform.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("VncConnectionTest"));
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        // Only the core is torn down here; the plugin folder, and with it m_platform, lives until
        // the test object is destroyed.
        m_core.reset();
    }

    void init()
    {
        // Clears recorded calls and configured ping results, so assertions such as callsOf counts
        // only see the current test.
        m_platform->reset();
    }

    void setHost_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        // the port starts as 1234 in every row
        QTest::newRow("mapped IPv4") << "::ffff:10.0.0.5" << "10.0.0.5" << 1234;
        QTest::newRow("mapped IPv4 upper case") << "::FFFF:10.0.0.5" << "10.0.0.5" << 1234;
        QTest::newRow("mapped IPv4 with port") << "::ffff:10.0.0.5:11400" << "10.0.0.5" << 11400;
        QTest::newRow("bracketed mapped IPv4") << "[::ffff:10.0.0.5]:11400" << "10.0.0.5" << 11400;
        QTest::newRow("bracketed IPv6") << "[fe80::1]:5900" << "fe80::1" << 5900;
        // A trailing group of up to four hex digits is a valid IPv6 group, so fe80::1:5900 stays
        // the whole host. 21100 has five digits and can only be a port.
        QTest::newRow("IPv6 with five-digit port") << "fe80::1:21100" << "fe80::1" << 21100;
        QTest::newRow("IPv6 with four-digit tail") << "fe80::1:5900" << "fe80::1:5900" << 1234;
        QTest::newRow("plain IPv6") << "fe80::1" << "fe80::1" << 1234;
        QTest::newRow("name with port") << "pc01:11100" << "pc01" << 11100;
        QTest::newRow("IPv4 with port") << "192.168.1.2:5900" << "192.168.1.2" << 5900;
        // A zero port, or one too large to fit, is still cut from the host, but the port stays at
        // 1234. Compare setPort(0) below, which does store zero.
        QTest::newRow("port zero") << "pc01:0" << "pc01" << 1234;
        QTest::newRow("port beyond 32 bits") << "pc01:99999999999" << "pc01" << 1234;
        QTest::newRow("plain name") << "pc01.example.org" << "pc01.example.org" << 1234;
    }

    void setHost()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);

        VncConnection connection;
        // Set first, so rows without a usable port expect this value back unchanged.
        connection.setPort(1234);
        connection.setHost(text);
        QCOMPARE(connection.host(), host);
        QCOMPARE(connection.port(), port);
    }

    void portDefaultsAndNegativePortIgnored()
    {
        VncConnection connection;
        // 21100 is the default before any setPort. A negative value leaves the port untouched,
        // while zero is stored as given.
        QCOMPARE(connection.port(), 21100);
        connection.setPort(-5);
        QCOMPARE(connection.port(), 21100);
        connection.setPort(0);
        QCOMPARE(connection.port(), 0);
    }

    void serverScaleDivisor_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<QSize>("framebuffer");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<int>("divisor");

        // Worked: 1920/320 = 6 and 1080/200 = 5.4, and the expected divisor 5 is the smaller ratio
        // rounded down.
        QTest::newRow("full HD to 320x200") << 1 << QSize(1920, 1080) << QSize(320, 200) << 5;
        // Here framebuffer is the size already divided by current: 384x216 at divisor 5 stands for
        // 1920x1080. The divisor therefore stays 5 instead of falling to 384/320 = 1.
        QTest::newRow("already scaled stays") << 5 << QSize(384, 216) << QSize(320, 200) << 5;
        // An empty target resets the divisor to 1. A target larger than the screen also gives 1,
        // because the screen is never enlarged.
        QTest::newRow("no target") << 5 << QSize(384, 216) << QSize(0, 0) << 1;
        QTest::newRow("target larger than screen") << 1 << QSize(800, 600) << QSize(1920, 1080) << 1;
        // 3840/100 and 2160/100 would allow far more than 8, yet 8 is expected, so the divisor is
        // capped.
        QTest::newRow("at most 8") << 1 << QSize(3840, 2160) << QSize(100, 100) << 8;
    }

    void serverScaleDivisor()
    {
        QFETCH(int, current);
        QFETCH(QSize, framebuffer);
        QFETCH(QSize, target);
        QFETCH(int, divisor);

        QCOMPARE(VncConnection::serverScaleDivisor(current, framebuffer, target), divisor);
    }

    void serverScaleMessage()
    {
        // The divisor is derived as in the first serverScaleDivisor row, so the message is checked
        // for a computed value as well as for the literal 1. The expected bytes are compared
        // whole.
        const auto divisor = VncConnection::serverScaleDivisor(1, QSize(1920, 1080), QSize(320, 200));
        QCOMPARE(VncConnection::serverScaleMessage(divisor), QByteArray::fromHex("08050000"));
        QCOMPARE(VncConnection::serverScaleMessage(1), QByteArray::fromHex("08010000"));
    }

    void eventsDroppedUnlessConnected()
    {
        VncConnection connection;
        connection.setHost(loopback);
        // Nothing listens on this port and the ping is skipped, so the connection ends in
        // HostOffline without ever connecting.
        connection.setPort(closedPort());
        connection.setControlFlag(VncConnection::ControlFlag::SkipHostPing, true);

        // Before start the state is not Connected, so none of these calls reach the queue.
        connection.keyEvent(0x61, true);
        connection.mouseEvent(1, 2, 1);
        connection.clientCut(QStringLiteral("text"));
        connection.setQuality(VncConnectionConfiguration::Quality::Low);
        QVERIFY(connection.isEventQueueEmpty());

        connection.start();
        // Even after the thread has run and settled on a failure state, new input is still
        // discarded.
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), State::HostOffline, TestEnvironment::ConditionTimeout);
        connection.keyEvent(0x61, true);
        connection.clientCut(QStringLiteral("text"));
        QVERIFY(connection.isEventQueueEmpty());
    }

    void connectsAndReceivesFramebuffer_data()
    {
        QTest::addColumn<bool>("presentCompleteFrames");
        QTest::newRow("shared image") << false;
        QTest::newRow("complete frames") << true;
    }

    void connectsAndReceivesFramebuffer()
    {
        QFETCH(bool, presentCompleteFrames);

        VncTestServer server(QSize(64, 48));
        server.fill(0x336699);

        auto connection = std::make_unique<VncConnection>();
        // The test runs once for each presentation mode, and both must show the same pixels.
        connection->setControlFlag(VncConnection::ControlFlag::PresentCompleteFrames, presentCompleteFrames);
        QSignalSpy sizeSpy(connection.get(), &VncConnection::framebufferSizeChanged);
        connectTo(*connection, server);

        QTRY_COMPARE_WITH_TIMEOUT(connection->framebufferState(), VncConnection::FramebufferState::Valid, ConnectTimeout);
        // Exactly one size change is expected for the first framebuffer, carrying width and height
        // as two ints.
        QCOMPARE(sizeSpy.count(), 1);
        QCOMPARE(sizeSpy.first(), QVariantList({64, 48}));
        QTRY_COMPARE_WITH_TIMEOUT(connection->image().pixel(10, 10), qRgb(0x33, 0x66, 0x99), ConnectTimeout);
        QCOMPARE(connection->image().size(), QSize(64, 48));

        // A second fill checks that later updates reach the image too, read at the far corner
        // pixel 63,47.
        server.fill(0xcc8844);
        QTRY_COMPARE_WITH_TIMEOUT(connection->image().pixel(63, 47), qRgb(0xcc, 0x88, 0x44), ConnectTimeout);

        // Keepalive is configured once for the connection. The first recorded argument is skipped
        // and the rest are compared exactly as recorded.
        const auto keepalive = m_platform->callsOf(QStringLiteral("configureSocketKeepalive"));
        QCOMPARE(keepalive.size(), 1);
        QCOMPARE(keepalive.first().arguments.mid(1), QVariantList({true, 1000, 500, 5}));
    }

    void updateArrivingWithAnotherIsHandled_data()
    {
        // Reuses the same two presentation-mode rows.
        connectsAndReceivesFramebuffer_data();
    }

    void updateArrivingWithAnotherIsHandled()
    {
        QFETCH(bool, presentCompleteFrames);

        // The server answers the first request with an update without rectangles and, in the same
        // write, the pixels; it sends nothing more while its screen stays as it is. The client reads
        // both at once, and the second must not wait for further traffic from the server.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Each incoming socket gets a session serving a 32x24 framebuffer filled with one colour.
        connect(&server, &QTcpServer::newConnection, this, [&server]() {
            (new RfbTestSession(server.nextPendingConnection(), QSize(32, 24), 0x336699))->startHandshake();
        });

        VncConnection connection;
        connection.setControlFlag(VncConnection::ControlFlag::PresentCompleteFrames, presentCompleteFrames);
        connection.setHost(loopback);
        connection.setPort(server.serverPort());
        connection.start();

        // If the second message were left waiting for more traffic, this pixel would never arrive,
        // since the session sends nothing further.
        QTRY_COMPARE_WITH_TIMEOUT(connection.image().pixel(10, 10), qRgb(0x33, 0x66, 0x99), ConnectTimeout);
        QCOMPARE(connection.framebufferState(), VncConnection::FramebufferState::Valid);
    }

    void scaledFramebuffer()
    {
        VncTestServer server(QSize(64, 48));
        server.fill(0x00ff00);

        VncConnection connection;
        // Set before connecting, while there is no framebuffer yet and so nothing to scale.
        connection.setScaledSize(QSize(16, 12));
        QVERIFY(connection.scaledFramebuffer().isNull());

        connectTo(connection, server);
        QTRY_COMPARE_WITH_TIMEOUT(connection.framebufferState(), VncConnection::FramebufferState::Valid, ConnectTimeout);
        // The Valid state comes first and the scaled copy is produced afterwards, hence a separate
        // poll.
        QTRY_VERIFY_WITH_TIMEOUT(!connection.scaledFramebuffer().isNull(), TestEnvironment::ConditionTimeout);
        QCOMPARE(connection.scaledFramebuffer().size(), QSize(16, 12));

        // A zero size turns scaling off and drops the stored copy at once.
        connection.setScaledSize(QSize(0, 0));
        QVERIFY(connection.scaledFramebuffer().isNull());
    }

    void queuedInputReachesServer()
    {
        VncTestServer server(QSize(64, 48));
        VncConnection connection;
        connectTo(connection, server);
        QTRY_COMPARE_WITH_TIMEOUT(connection.framebufferState(), VncConnection::FramebufferState::Valid, ConnectTimeout);

        // The press and the release of the same key must both arrive, in that order.
        connection.keyEvent(0x01000444, true);
        connection.keyEvent(0x01000444, false);
        connection.mouseEvent(12, 34, 4);
        connection.clientCut(QStringLiteral("Grüße"));
        // The two quality changes are queued with the input. The test checks only that the
        // connection stays Connected afterwards.
        connection.setQuality(VncConnectionConfiguration::Quality::Low);
        connection.setQuality(VncConnectionConfiguration::Quality::Highest);

        QTRY_COMPARE_WITH_TIMEOUT(server.keyEvents().size(), 2, TestEnvironment::ConditionTimeout);
        QCOMPARE(server.keyEvents().at(0).key, 0x01000444u);
        QVERIFY(server.keyEvents().at(0).down);
        QVERIFY(!server.keyEvents().at(1).down);
        QTRY_VERIFY_WITH_TIMEOUT(!server.pointerEvents().isEmpty(), TestEnvironment::ConditionTimeout);
        QCOMPARE(server.pointerEvents().constLast().x, 12);
        QCOMPARE(server.pointerEvents().constLast().y, 34);
        QCOMPARE(server.pointerEvents().constLast().buttonMask, 4);
        // Non-ASCII cut text is expected on the server as its UTF-8 bytes.
        QTRY_COMPARE_WITH_TIMEOUT(server.cutText(), QStringLiteral("Grüße").toUtf8(),
                                  TestEnvironment::ConditionTimeout);
        QCOMPARE(connection.state(), State::Connected);
    }

    void waitsMayEndLateOnlyWhileLong_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("skipUpdates");
        QTest::addColumn<qint64>("slack");
        // A tenth of the message wait (500 µs, times 100 with an update interval, a tenth of it while
        // skipping updates), never below the kernel's default of 50 µs.
        QTest::newRow("monitoring, 50 ms waits") << 1000 << false << qint64(5000000);
        // Worked: a tenth of a 500 µs wait is 50 µs, or 50000 ns. With an interval the wait is 100
        // × 500 µs = 50 ms, and a tenth of that is 5000000 ns. While skipping updates the wait is
        // 50 µs, whose tenth of 5 µs is raised to 50000.
        QTest::newRow("watched, 500 µs waits") << 0 << false << qint64(50000);
        QTest::newRow("skipping updates, 50 µs waits") << 1000 << true << qint64(50000);
    }

    void waitsMayEndLateOnlyWhileLong()
    {
        QFETCH(int, interval);
        QFETCH(bool, skipUpdates);
        QFETCH(qint64, slack);

        VncTestServer server(QSize(64, 48));
        VncConnection connection;
        // Starts with the other tolerance, so that the change is seen to follow.
        connection.setFramebufferUpdateInterval(slack > 50000 ? 0 : 1000);
        connectTo(connection, server);
        QTRY_COMPARE_WITH_TIMEOUT(connection.framebufferState(), VncConnection::FramebufferState::Valid, ConnectTimeout);

        // Both changes are made while connected, so the connection thread must pick them up
        // between passes.
        connection.setFramebufferUpdateInterval(interval);
        connection.setControlFlag(VncConnection::ControlFlag::SkipFramebufferUpdates, skipUpdates);
        // A probe fires at the end of a pass: the pass after the change has set the new tolerance.
        constexpr qint64 NotYet = -2;
        // NotYet marks "no probe answer yet". prctl returns a non-negative slack, or -1 on error,
        // so it never yields this value.
        QAtomicInteger<qint64> measured(NotYet);
        qint64 lastSeen = NotYet;
        QVERIFY2(QTest::qWaitFor(
                     [&]() {
                         const auto value = measured.loadAcquire();
                         if (value == slack) {
                             return true;
                         }
                         if (value != NotYet) {
                             // Kept only for the failure message.
                             lastSeen = value;
                         }
                         if (value != NotYet || connection.isEventQueueEmpty()) {
                             measured.storeRelease(NotYet);
                             connection.enqueueEvent(new TimerSlackProbe(measured));
                         }
                         return false;
                     },
                     ConnectTimeout),
                 qPrintable(QStringLiteral("timer slack %1 ns").arg(lastSeen)));
    }

    // Callers stop the connection once its queue is empty (a master that quits, the command line):
    // an event already taken from the queue but not yet written must keep it from looking empty.
    void queueIsEmptyOnlyOnceItsEventsAreWritten()
    {
        VncTestServer server(QSize(64, 48));
        VncConnection connection;
        connectTo(connection, server);
        QTRY_COMPARE_WITH_TIMEOUT(connection.framebufferState(), VncConnection::FramebufferState::Valid, ConnectTimeout);

        QSemaphore started;
        QSemaphore release;
        connection.enqueueEvent(new HeldKeyEvent(0x62, started, release));
        // Proves the connection thread has taken the event. From here on it is out of the queue
        // but not yet written.
        QVERIFY(started.tryAcquire(1, ConnectTimeout));
        // This is the case the comment above guards: a held event still counts against emptiness.
        QVERIFY(!connection.isEventQueueEmpty());

        release.release();
        // Once released, the key is written, and only then does the queue report empty. Stopping
        // at that point must lose nothing.
        QVERIFY(QTest::qWaitFor([&connection]() { return connection.isEventQueueEmpty(); }, ConnectTimeout));
        connection.stop();
        // The server must still see the key even though stop was called right after the queue
        // emptied.
        QVERIFY(QTest::qWaitFor([&server]() { return !server.keyEvents().isEmpty(); }, ConnectTimeout));
        QCOMPARE(server.keyEvents().constFirst().key, 0x62u);
    }

    void serverScaling()
    {
        VncTestServer server(QSize(1920, 1080));
        VncConnection connection;
        // A 320x200 target on a 1920x1080 screen gives divisor 5, as in serverScaleDivisor.
        connection.setServerScaleTarget(QSize(320, 200));
        QSignalSpy sizeSpy(&connection, &VncConnection::framebufferSizeChanged);
        connectTo(connection, server);

        // the divisor goes out once the framebuffer has been valid for three seconds
        QTRY_VERIFY_WITH_TIMEOUT(sizeSpy.count() >= 2, 20000);
        // The first size change is the full 1920x1080; the second is 1920/5 × 1080/5 = 384x216.
        QCOMPARE(sizeSpy.constLast(), QVariantList({1920 / 5, 1080 / 5}));
        QCOMPARE(connection.state(), State::Connected);
    }

    void failureStates_data()
    {
        QTest::addColumn<bool>("skipHostPing");
        QTest::addColumn<PingResult>("pingResult");
        QTest::addColumn<State>("state");

        // With the port closed, the ping result chooses the failure. A reachable host means it is
        // up but nothing answers; an unknown host maps to a name resolution failure; no reply and
        // an undetermined ping both give HostOffline.
        QTest::newRow("reachable host") << false << PingResult::Reachable << State::ServerNotRunning;
        QTest::newRow("unknown host") << false << PingResult::HostUnknown << State::HostNameResolutionFailed;
        QTest::newRow("no reply") << false << PingResult::NoReply << State::HostOffline;
        QTest::newRow("undetermined") << false << PingResult::Undetermined << State::HostOffline;
        // Skipping the ping yields HostOffline, even though a reachable result is configured.
        QTest::newRow("ping skipped") << true << PingResult::Reachable << State::HostOffline;
    }

    void failureStates()
    {
        QFETCH(bool, skipHostPing);
        QFETCH(PingResult, pingResult);
        QFETCH(State, state);

        // Configured before start, so the ping from the connection thread sees it.
        m_platform->setPingResult(loopback, pingResult);

        VncConnection connection;
        connection.setControlFlag(VncConnection::ControlFlag::SkipHostPing, skipHostPing);
        connection.setHost(loopback);
        connection.setPort(closedPort());
        connection.start();

        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), state, ConnectTimeout);
        // The ping is recorded exactly when it is not skipped.
        QCOMPARE(m_platform->callsOf(QStringLiteral("ping")).isEmpty(), skipHostPing);
    }

    void killedServerGivesServerNotRunning()
    {
        // A reachable ping means the reconnect attempt after the server disappears ends in
        // ServerNotRunning rather than HostOffline.
        m_platform->setPingResult(loopback, PingResult::Reachable);

        auto server = std::make_unique<VncTestServer>(QSize(64, 48));
        VncConnection connection;
        QMutex statesMutex;
        QList<State> states;
        // stateChanged may be emitted on the connection thread. The direct connection records each
        // state as it happens, and the mutex guards the list against the test thread.
        connect(
            &connection, &VncConnection::stateChanged, this,
            [&]() {
                QMutexLocker locker(&statesMutex);
                states.append(connection.state());
            },
            Qt::DirectConnection);
        connectTo(connection, *server);
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), State::Connected, ConnectTimeout);

        // Destroying the server closes its side of the socket while the client is connected.
        server.reset();

        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), State::ServerNotRunning, ConnectTimeout);
        connection.stop();
        connection.wait();
        // Only the part from Connected on is compared: the connection drops to Disconnected, tries
        // again, fails with ServerNotRunning and ends Disconnected after stop. wait() ensures the
        // thread has finished appending before the list is read.
        QCOMPARE(states.mid(states.indexOf(State::Connected)),
                 QList<State>({State::Connected, State::Disconnected, State::Connecting, State::ServerNotRunning,
                              State::Disconnected}));
    }

    void stopAndDeleteLaterDeletesObject()
    {
        VncTestServer server(QSize(64, 48));
        // Created without an owner. QPointer turns null once the object is deleted.
        QPointer<VncConnection> connection = new VncConnection;
        connectTo(*connection, server);
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), State::Connected, ConnectTimeout);

        // Deletion is deferred, so the QTRY loop must spin the event loop until it happens.
        connection->stopAndDeleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(connection.isNull(), ConnectTimeout);
    }

    void destructorStopsRunningThread()
    {
        VncTestServer server(QSize(64, 48));
        auto connection = std::make_unique<VncConnection>();
        connectTo(*connection, server);
        QTRY_COMPARE_WITH_TIMEOUT(connection->state(), State::Connected, ConnectTimeout);

        // VncConnection is a QThread, so this pointer watches the same object.
        const QPointer<QThread> thread = connection.get();
        // Destroying the connection while its thread runs must stop that thread; reaching the next
        // line shows the destructor returned.
        connection.reset();
        QVERIFY(thread.isNull());
    }

private:
    // A loopback port the server helper reports as free, so a connection attempt there finds no
    // listener.
    static int closedPort()
    {
        return VncTestServer::freeLoopbackPort();
    }

    // Starts the connection thread against the server on loopback; callers then poll for the state
    // they need.
    static void connectTo(VncConnection& connection, const VncTestServer& server)
    {
        connection.setHost(loopback);
        connection.setPort(server.port());
        connection.start();
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Non-owning; it points into the plugin folder.
    TestPlatform* m_platform{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(VncConnectionTest)
#include "test_vncconnection.moc"
