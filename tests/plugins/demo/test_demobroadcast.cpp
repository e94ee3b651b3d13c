#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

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
#include "LbxDemoReceiver.h"
#include "NetworkNamespace.h"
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
