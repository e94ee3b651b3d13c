#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <memory>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoClient.h"
#include "DemoServerTestSupport.h"
#include "DemoView.h"
#include "DemoViewerTestSupport.h"
#include "FreePort.h"
#include "LbxDemoControl.h"
#include "LbxDemoReceiver.h"
#include "NetworkNamespace.h"
#include "ResidentSet.h"
#include "TestEnvironment.h"

namespace
{

constexpr int Wait = 20000;
const QByteArray Token = QByteArray(128, 'B');

// Keeps the captured VNC screen changing, so that the capture keeps encoding frames.
class ScreenAnimation : public QObject
{
public:
    explicit ScreenAnimation(CapturedScreen& screen) :
        m_screen(screen)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { m_screen.vnc.paintGradient(m_phase++); });
        m_timer.start(40);
    }

    static constexpr int Width = 320;
    static constexpr int Height = 240;

private:
    CapturedScreen& m_screen;
    QTimer m_timer;
    int m_phase = 1;
};

LbxDemoReceiver::Statistics statisticsOf(DemoClient& client)
{
    LbxDemoReceiver::Statistics statistics;
    if (auto* receiver = client.receiver()) {
        QMetaObject::invokeMethod(receiver, [&] { statistics = receiver->statistics(); }, Qt::BlockingQueuedConnection);
    }
    return statistics;
}

}

// A viewer window against the real broadcast server, which captures an animated password-protected
// VNC server, all in one process, in a network namespace of the test's own where the kernel allows one.
class DemoBroadcastTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<ViewerCore> m_viewer;

    void setTransportMode(int mode) { m_viewer->setTransportMode(mode); }

    static int serverTransport()
    {
        // Outside a namespace of its own, the test keeps its server from offering multicast.
        return NetworkNamespace::refusal().isEmpty() ? DemoConfiguration::TransportMulticast
                                                     : DemoConfiguration::TransportTcpOnly;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_viewer = std::make_unique<ViewerCore>(QStringLiteral("DemoBroadcastTest"), Token);
    }

    void cleanupTestCase() { m_viewer.reset(); }

    void tcpViewerAndRestart()
    {
        setTransportMode(DemoConfiguration::TransportTcpOnly);
        const auto port = FreePort::freePort();
        CapturedScreen screen;
        ScreenAnimation animation(screen);
        auto server = std::make_unique<DemoTestServer>(Token, port, serverTransport(), DemoServer::Clock{}, false, &screen);
        QVERIFY(server->server->isRunning());
        // The viewer's part starts once the capture has something to send.
        QTRY_VERIFY_WITH_TIMEOUT(server->server->sessionInfo().width != 0, Wait);

        QElapsedTimer timer;
        timer.start();
        DemoClient client(QStringLiteral("127.0.0.1"), port, false, QRect());
        QSignalSpy active(&client, &DemoClient::streamActiveChanged);
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 1, Wait);
        const auto firstFrame = timer.elapsed();
        QVERIFY2(firstFrame < 2000, qPrintable(QStringLiteral("first frame after %1 ms").arg(firstFrame)));
        QCOMPARE(active.first().first().toBool(), true);
        QCOMPARE(client.helloFlags(), 6);
        QCOMPARE(int(server->server->clients().size()), 1);
        QCOMPARE(server->server->clients().front()->tcp, 1);
        QVERIFY(!client.view()->frame().isNull());
        QCOMPARE(client.view()->area(), QRect(0, 0, ScreenAnimation::Width, ScreenAnimation::Height));
        // Receiver reports travel over the control channel.
        QTRY_VERIFY_WITH_TIMEOUT(server->server->clients().front()->lastReportMs != 0, Wait);
        QTest::qWait(300);
        QCOMPARE(active.size(), 1);

        server.reset();
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 2, Wait);
        QCOMPARE(active.at(1).first().toBool(), false);
        QTest::qWait(500);
        QCOMPARE(active.size(), 2);

        server = std::make_unique<DemoTestServer>(Token, port, serverTransport(), DemoServer::Clock{}, false, &screen);
        QVERIFY(server->server->isRunning());
        timer.restart();
        QTRY_VERIFY_WITH_TIMEOUT(!server->server->clients().empty() && server->server->clients().front()->state ==
                                                                           DemoServer::Joined,
                                 Wait);
        const auto reconnect = timer.elapsed();
        QVERIFY2(reconnect <= 3000, qPrintable(QStringLiteral("reconnected after %1 ms").arg(reconnect)));
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 3, Wait);
        QCOMPARE(active.at(2).first().toBool(), true);
    }

    // Two honest viewers and a third that joins, never reads again and asks for TCP every 100 ms:
    // the third is dropped once its backlog passes the cap (or it has not drained for the stall
    // timeout), the server holds no more for it than the cap, its requests do not turn into a key
    // frame a second, and the honest viewers go on without reconnecting. The figures are printed;
    // frame-rate targets are the broadcast bench's.
    void aViewerThatNeverReadsIsDroppedAndTheClassGoesOn()
    {
        setTransportMode(DemoConfiguration::TransportTcpOnly);
        const auto port = FreePort::freePort();
        CapturedScreen screen;
        ScreenAnimation animation(screen);
        DemoTestServer test(Token, port, DemoConfiguration::TransportTcpOnly, DemoServer::Clock{}, false, &screen);
        auto& server = *test.server;
        QVERIFY(server.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(server.sessionInfo().width != 0, Wait);

        DemoClient first(QStringLiteral("127.0.0.1"), port, false, QRect());
        DemoClient second(QStringLiteral("127.0.0.1"), port, false, QRect());
        QSignalSpy firstActive(&first, &DemoClient::streamActiveChanged);
        QSignalSpy secondActive(&second, &DemoClient::streamActiveChanged);
        QTRY_COMPARE_WITH_TIMEOUT(firstActive.size(), 1, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(secondActive.size(), 1, Wait);
        // Settle: the first seconds of a stream are not its steady state.
        QTest::qWait(3000);

        ScriptedViewer third;
        QVERIFY(third.connectTo(quint16(port)));
        // A small receive buffer, so that its window closes soon once it stops reading.
        third.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        third.send(third.hello(Token, 6));
        const auto reply = third.waitForReply();
        QVERIFY(reply && reply->status == 0);
        // From here on it reads nothing.
        third.socket.setReadBufferSize(1);
        const auto thirdSsrc = reply->clientSsrc;
        const auto findThird = [&]() -> const DemoServer::Client* {
            for (const auto& client : server.clients()) {
                if (client->ssrc == thirdSsrc) {
                    return client.get();
                }
            }
            return nullptr;
        };
        QVERIFY(findThird() != nullptr);

        constexpr int WindowMs = 30000;
        const auto rssBefore = residentSetKiB();
        auto rssHighest = rssBefore;
        const auto keyFramesBefore = server.totals().keyFrames;
        const auto firstBefore = statisticsOf(first).decoded;
        const auto secondBefore = statisticsOf(second).decoded;
        qint64 highestBacklog = 0;
        qint64 highestCap = 0;
        qint64 droppedAfter = -1;
        QStringList targets;
        QElapsedTimer window;
        window.start();
        qint64 nextTarget = 0;
        qint64 firstAtHalf = -1;
        qint64 secondAtHalf = -1;
        while (window.elapsed() < WindowMs) {
            if (droppedAfter < 0) {
                if (third.socket.state() == QAbstractSocket::ConnectedState) {
                    third.socket.write(LbxDemoControl::useTcpMessage());
                }
                if (const auto* client = findThird(); client != nullptr && !client->closing) {
                    highestBacklog = std::max(highestBacklog, client->socket->bytesToWrite());
                } else {
                    droppedAfter = window.elapsed();
                }
            }
            highestCap = std::max(highestCap, server.backlogCap());
            rssHighest = std::max(rssHighest, residentSetKiB());
            if (window.elapsed() >= nextTarget) {
                // As the master's re-sends do.
                server.addToken(Token);
                targets.append(QString::number(server.targetKbps()));
                nextTarget += 2000;
            }
            if (firstAtHalf < 0 && window.elapsed() >= WindowMs / 2) {
                firstAtHalf = statisticsOf(first).decoded;
                secondAtHalf = statisticsOf(second).decoded;
            }
            QTest::qWait(100);
        }
        const auto seconds = double(window.elapsed()) / 1000;
        const auto keyFrames = server.totals().keyFrames - keyFramesBefore;
        const auto firstDecoded = statisticsOf(first).decoded;
        const auto secondDecoded = statisticsOf(second).decoded;
        // The core's log handler keeps info lines back: the figures go straight to the output.
        std::printf("never-reading viewer dropped after %lld ms, its highest backlog %lld bytes (cap up to %lld)\n"
                    "resident set %lld KiB before, at most %lld KiB during %.1f s\n"
                    "honest viewers: %.1f and %.1f frame/s; %lld key frames in %.1f s; target kbit/s every 2 s: %s\n",
                    droppedAfter, highestBacklog, highestCap, rssBefore, rssHighest, seconds,
                    double(firstDecoded - firstBefore) / seconds, double(secondDecoded - secondBefore) / seconds,
                    keyFrames, seconds, qPrintable(targets.join(QLatin1Char(' '))));
        std::fflush(stdout);

        // Dropped, and never held more than the cap for it.
        QVERIFY2(droppedAfter >= 0, "the never-reading viewer is still connected");
        third.socket.setReadBufferSize(0);
        QVERIFY(third.waitForClose());
        QVERIFY(highestBacklog <= highestCap);
        QTRY_COMPARE_WITH_TIMEOUT(int(server.clients().size()), 2, Wait);
        // Its backlog is gone with it: the process grew by far less than an unbounded backlog would
        // have made it (the bound is loose, the process decodes too).
        QVERIFY2(rssHighest - rssBefore < 64 * 1024,
                 qPrintable(QStringLiteral("grew by %1 KiB").arg(rssHighest - rssBefore)));
        // UseTcp every 100 ms is not a key frame a second: a viewer's requests pass once per
        // interval at most.
        QVERIFY2(keyFrames * 3 <= qint64(seconds) + 3, qPrintable(QStringLiteral("%1 key frames").arg(keyFrames)));
        // The honest viewers never lost their stream and kept showing frames to the end.
        QCOMPARE(firstActive.size(), 1);
        QCOMPARE(secondActive.size(), 1);
        QVERIFY(firstDecoded > firstAtHalf && secondDecoded > secondAtHalf);
    }

    void multicastViewer()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        setTransportMode(DemoConfiguration::TransportMulticast);
        const auto port = FreePort::freePort();
        CapturedScreen screen;
        ScreenAnimation animation(screen);
        DemoTestServer server(Token, port, DemoConfiguration::TransportMulticast, {}, true, &screen);
        QVERIFY(server.server->isRunning());

        DemoClient client(QStringLiteral("127.0.0.1"), port, false, QRect());
        QSignalSpy active(&client, &DemoClient::streamActiveChanged);
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 1, Wait);
        QCOMPARE(client.helloFlags(), 7);
        QCOMPARE(server.server->clients().front()->tcp, 0);

        // The frames came by multicast: the receiver counts datagrams and stays in multicast mode.
        auto* receiver = client.receiver();
        QVERIFY(receiver);
        LbxDemoReceiver::Statistics statistics;
        const auto read = [&] {
            QMetaObject::invokeMethod(receiver, [&] { statistics = receiver->statistics(); },
                                      Qt::BlockingQueuedConnection);
        };
        QTRY_VERIFY_WITH_TIMEOUT((read(), statistics.udpPackets > 10 && statistics.decoded > 3), Wait);
        QVERIFY(statistics.joined);
        QVERIFY(!statistics.tcpMode);

        // The server counts the viewer's UDP receiver reports.
        QTRY_VERIFY_WITH_TIMEOUT(server.server->clients().front()->lastReportMs != 0, Wait);
        const auto clients = server.server->statistics(0).value(QStringLiteral("clients")).toArray();
        QCOMPARE(clients.size(), 1);
        QVERIFY(clients.first().toObject().value(QStringLiteral("reportAgeMs")).toDouble() >= 0);
        QCOMPARE(clients.first().toObject().value(QStringLiteral("mode")).toString(), QStringLiteral("multicast"));
        QCOMPARE(server.server->statistics(0).value(QStringLiteral("multicastClients")).toInt(), 1);
        QCOMPARE(active.size(), 1);
    }
};

int main(int argc, char** argv)
{
    NetworkNamespace::enter(argc, argv);
    const QDir isolated(TestEnvironment::isolate());
    // The server writes its statistics file into the program-data folder.
    isolated.mkpath(QStringLiteral("programdata"));
    qputenv("ProgramData", isolated.filePath(QStringLiteral("programdata")).toLocal8Bit());
    QApplication app(argc, argv);
    DemoBroadcastTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demobroadcast.moc"
