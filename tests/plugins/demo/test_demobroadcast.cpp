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
#include "LbxDemoEncoder.h"
#include "LbxDemoReceiver.h"
#include "NetworkNamespace.h"
#include "TestEnvironment.h"

namespace
{

constexpr int Wait = 20000;
const QByteArray Token = QByteArray(128, 'B');

// Feeds a server's capture seam with a moving picture encoded by the broadcast's own encoder at 30
// frames a second, with a key frame whenever the server asks for one.
class AnimatedSource : public QObject
{
public:
    explicit AnimatedSource(DemoTestServer& server) :
        m_server(server)
    {
        m_encoder.init({Width, Height, 30, 0, 1});
        connect(&m_timer, &QTimer::timeout, this, &AnimatedSource::produce);
        m_timer.start(33);
    }

    static constexpr int Width = 320;
    static constexpr int Height = 240;

private:
    void produce()
    {
        auto* source = m_server.source;
        if (source == nullptr || !m_encoder.isOpen()) {
            return;
        }
        QImage image(Width, Height, QImage::Format_RGB32);
        image.fill(qRgb(20, 40, 160));
        const int x = (m_frame * 8) % (Width - 40);
        for (int row = 100; row < 140; ++row) {
            for (int column = x; column < x + 40; ++column) {
                image.setPixel(column, row, qRgb(240, 240, 40));
            }
        }
        const bool forceKey = m_frame == 0 || source->keyFrameRequests != m_keyRequests;
        m_keyRequests = source->keyFrameRequests;
        ++m_frame;
        for (const auto& packet : m_encoder.encode(image, {}, forceKey)) {
            source->frame(packet.data, packet.keyFrame, packet.tid, Width, Height);
        }
    }

    DemoTestServer& m_server;
    LbxDemoEncoder m_encoder;
    QTimer m_timer;
    int m_frame = 0;
    int m_keyRequests = 0;
};

}

// A viewer window against the real broadcast server (over a synthetic capture) in one process, in a
// network namespace of the test's own where the kernel allows one.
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
        auto server = std::make_unique<DemoTestServer>(Token, port, serverTransport());
        QVERIFY(server->server->isRunning());
        auto animation = std::make_unique<AnimatedSource>(*server);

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
        QCOMPARE(client.view()->area(), QRect(0, 0, AnimatedSource::Width, AnimatedSource::Height));
        // Receiver reports travel over the control channel.
        QTRY_VERIFY_WITH_TIMEOUT(server->server->clients().front()->lastReportMs != 0, Wait);
        QTest::qWait(300);
        QCOMPARE(active.size(), 1);

        animation.reset();
        server.reset();
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 2, Wait);
        QCOMPARE(active.at(1).first().toBool(), false);
        QTest::qWait(500);
        QCOMPARE(active.size(), 2);

        server = std::make_unique<DemoTestServer>(Token, port, serverTransport());
        QVERIFY(server->server->isRunning());
        animation = std::make_unique<AnimatedSource>(*server);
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
        DemoTestServer server(Token, port, DemoConfiguration::TransportMulticast, {}, true);
        QVERIFY(server.server->isRunning());
        AnimatedSource animation(server);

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
    TestEnvironment::isolate();
    QApplication app(argc, argv);
    DemoBroadcastTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demobroadcast.moc"
