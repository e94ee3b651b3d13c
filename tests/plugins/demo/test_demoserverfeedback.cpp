#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QtTest>

#include "DemoServerTestSupport.h"
#include "LbxDemoSender.h"
#include "NetworkNamespace.h"
#include "TestEnvironment.h"

// The viewers' feedback over real UDP, and the multicast group, inside the test's own network
// namespace: the server runs on its configured default port there.
namespace
{

const QByteArray Token("feedback-token");

// A viewer of the control channel with its own UDP socket for feedback and unicast retransmissions.
struct UdpViewer
{
    explicit UdpViewer(const QHostAddress& udpAddress = QHostAddress::LocalHost)
    {
        udp.bind(udpAddress, 0);
    }

    bool join(DemoServer& server, qint32 flags)
    {
        reply = control.join(server.controlPort(), Token, flags);
        if (!reply || reply->status != 0) {
            return false;
        }
        masterKey = control.openMasterKey(*reply, Token);
        outbound = std::make_unique<LbxDemoCrypto::Srtp>(masterKey, LbxDemoCrypto::Srtp::Direction::Outbound);
        return masterKey.size() == 30;
    }

    // Feedback claiming the given SSRC, protected with this viewer's key, sent to the RTCP port.
    void sendRtcp(QByteArray packet, int rtcpPort)
    {
        QVERIFY(outbound->protectRtcp(packet));
        udp.writeDatagram(packet, QHostAddress::LocalHost, quint16(rtcpPort));
    }

    void nack(quint32 ssrc, quint16 sequence, int rtcpPort)
    {
        sendRtcp(LbxDemoRtp::buildNack(ssrc, reply->session.videoSsrc, {sequence}), rtcpPort);
    }

    QList<QByteArray> received()
    {
        QList<QByteArray> datagrams;
        while (udp.hasPendingDatagrams()) {
            datagrams.append(udp.receiveDatagram().data());
        }
        return datagrams;
    }

    bool waitForDatagram(int milliseconds = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!udp.hasPendingDatagrams() && timer.elapsed() < milliseconds) {
            QTest::qWait(5);
        }
        return udp.hasPendingDatagrams();
    }

    ScriptedViewer control;
    QUdpSocket udp;
    std::optional<ScriptedViewer::Reply> reply;
    QByteArray masterKey;
    std::unique_ptr<LbxDemoCrypto::Srtp> outbound;
};

// The RTP datagrams that arrived (the periodic sender reports left out).
QList<QByteArray> drain(QUdpSocket& socket, int waitMs)
{
    QList<QByteArray> datagrams;
    QTest::qWait(waitMs);
    while (socket.hasPendingDatagrams()) {
        const auto data = socket.receiveDatagram().data();
        if (!LbxDemoRtp::isRtcpPacket(data)) {
            datagrams.append(data);
        }
    }
    return datagrams;
}

}

class DemoServerFeedbackTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void nacksAreAnsweredByUnicastThenMulticast()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        qint64 clock = 2000000;
        DemoTestServer test(Token, 0, DemoConfiguration::TransportMulticast, [&clock] { return clock; }, true);
        auto& server = *test.server;
        QVERIFY(server.isRunning());
        QCOMPARE(server.controlPort(), 21400);
        QCOMPARE(server.multicastGroup(), QStringLiteral("239.255.83.152"));

        QUdpSocket group;
        QVERIFY(group.bind(QHostAddress::AnyIPv4, quint16(server.mediaPort()), QUdpSocket::ShareAddress));
        QVERIFY(group.joinMulticastGroup(QHostAddress(server.multicastGroup()), QNetworkInterface::interfaceFromName("lo")));

        UdpViewer first;
        UdpViewer second;
        UdpViewer third;
        UdpViewer forger(QHostAddress(QStringLiteral("127.0.0.2")));
        UdpViewer tcpViewer;
        QVERIFY(first.join(server, 7));
        QVERIFY(second.join(server, 7));
        QVERIFY(third.join(server, 7));
        QVERIFY(forger.join(server, 7));
        QVERIFY(tcpViewer.join(server, 6));
        QCOMPARE(first.reply->session.group, QStringLiteral("239.255.83.152"));

        // Ten packets: ten on the group and one parity packet, since multicast viewers exist.
        test.source->frame(QByteArray(10 * 1195, 'v'), true);
        QTRY_VERIFY_WITH_TIMEOUT(server.sender()->packetsSent() >= 11, 10000);
        auto media = drain(group, 200);
        QCOMPARE(media.size(), 11);
        QCOMPARE(server.totals().fecPackets, qint64(1));
        LbxDemoCrypto::Srtp inbound(first.masterKey, LbxDemoCrypto::Srtp::Direction::Inbound);
        auto packet = media.first();
        const auto original = packet;
        QVERIFY(inbound.unprotect(packet));
        LbxDemoRtp::RtpHeader header;
        QVERIFY(LbxDemoRtp::parseRtpHeader(packet, header) > 0);
        QCOMPARE(header.ssrc, first.reply->session.videoSsrc);
        const auto sequence = header.sequence;

        // Another viewer claims the first one's SSRC from an address that is not the first one's:
        // nothing goes anywhere. (Its packet index is moved on first, so that the first viewer's own
        // later feedback is no replay of it and the forged one no replay of anything.)
        for (int i = 0; i < 10; ++i) {
            auto skipped = LbxDemoRtp::buildPli(first.reply->clientSsrc, 0);
            QVERIFY(forger.outbound->protectRtcp(skipped));
        }
        forger.nack(first.reply->clientSsrc, sequence, server.rtcpPort());
        // A TCP viewer's NACK is ignored.
        tcpViewer.nack(tcpViewer.reply->clientSsrc, sequence, server.rtcpPort());
        QTest::qWait(300);
        QCOMPARE(server.totals().retransmits, qint64(0));
        QCOMPARE(server.totals().multicastRetransmits, qint64(0));
        QVERIFY(forger.received().isEmpty());
        QVERIFY(drain(group, 0).isEmpty());
        QCOMPARE(server.clients().front()->nacks, qint64(0));

        // Three NACKs of one packet within 50 ms: two unicast copies and one to the group.
        first.nack(first.reply->clientSsrc, sequence, server.rtcpPort());
        second.nack(second.reply->clientSsrc, sequence, server.rtcpPort());
        third.nack(third.reply->clientSsrc, sequence, server.rtcpPort());
        QTRY_COMPARE_WITH_TIMEOUT(server.totals().multicastRetransmits, qint64(1), 10000);
        QCOMPARE(server.totals().retransmits, qint64(2));
        QVERIFY(first.waitForDatagram());
        QVERIFY(second.waitForDatagram());
        QTest::qWait(300);
        QCOMPARE(first.received(), QList<QByteArray>{original});
        QCOMPARE(second.received(), QList<QByteArray>{original});
        QVERIFY(third.received().isEmpty());
        QCOMPARE(drain(group, 0), QList<QByteArray>{original});

        // A fourth within 50 ms of that: nothing.
        first.nack(first.reply->clientSsrc, sequence, server.rtcpPort());
        QTRY_COMPARE_WITH_TIMEOUT(server.clients().front()->nacks, qint64(2), 10000);
        QTest::qWait(300);
        QCOMPARE(server.totals().retransmits, qint64(2));
        QCOMPARE(server.totals().multicastRetransmits, qint64(1));
        QVERIFY(first.received().isEmpty());
        QVERIFY(drain(group, 0).isEmpty());

        // A new burst later on starts with a unicast copy again.
        clock += 51;
        second.nack(second.reply->clientSsrc, sequence, server.rtcpPort());
        QTRY_COMPARE_WITH_TIMEOUT(server.totals().retransmits, qint64(3), 10000);
        QVERIFY(second.waitForDatagram());
        QCOMPARE(second.received(), QList<QByteArray>{original});

        // A packet number the history does not hold is ignored.
        third.nack(third.reply->clientSsrc, quint16(sequence + 1000), server.rtcpPort());
        QTRY_COMPARE_WITH_TIMEOUT(server.clients()[2]->nacks, qint64(2), 10000);
        QTest::qWait(200);
        QCOMPARE(server.totals().retransmits, qint64(3));
    }

    void receiverReportsAndPictureLoss()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        qint64 clock = 3000000;
        DemoTestServer test(Token, 0, DemoConfiguration::TransportMulticast, [&clock] { return clock; }, true);
        auto& server = *test.server;
        UdpViewer viewer;
        QVERIFY(viewer.join(server, 7));
        const auto& client = *server.clients().front();

        LbxDemoRtp::ReportBlock block;
        block.sourceSsrc = viewer.reply->session.videoSsrc;
        block.fractionLost = 64;
        block.cumulativeLost = 12;
        block.jitter = 900;
        viewer.sendRtcp(LbxDemoRtp::buildReceiverReport(viewer.reply->clientSsrc, block), server.rtcpPort());
        QTRY_COMPARE_WITH_TIMEOUT(client.lastReportMs, clock, 10000);
        QCOMPARE(client.lossFraction, 0.25);
        QCOMPARE(client.cumulativeLost, qint64(12));
        QCOMPARE(client.jitter, 900u);
        QCOMPARE(client.rtcpAddress, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(client.rtcpPort, viewer.udp.localPort());

        // Rate control takes the report: 0.25 at a reported 2000 kbit/s.
        test.source->frame(QByteArray(100, 'k'), true, 0, 640, 480, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(server.totals().framesSent, qint64(1), 10000);
        server.controlRate();
        QCOMPARE(server.targetKbps(), 1600);
        QCOMPARE(test.source->bitrateLimit, 1600);
        QCOMPARE(server.fecGroupSize(), 5);
        QCOMPARE(server.sender()->rate(), 20000);

        // A picture loss indication, over the control channel this time.
        clock += 5000;
        const auto requests = test.source->keyFrameRequests;
        auto pli = LbxDemoRtp::buildPli(viewer.reply->clientSsrc, viewer.reply->session.videoSsrc);
        QVERIFY(viewer.outbound->protectRtcp(pli));
        viewer.control.send(LbxDemoControl::rtcpMessage(pli));
        QTRY_COMPARE_WITH_TIMEOUT(client.plis, qint64(1), 10000);
        QCOMPARE(server.totals().plis, qint64(1));
        QCOMPARE(test.source->keyFrameRequests, requests + 1);

        // Feedback under an SSRC no viewer has is dropped.
        viewer.sendRtcp(LbxDemoRtp::buildPli(0x12345679u, viewer.reply->session.videoSsrc), server.rtcpPort());
        QTest::qWait(300);
        QCOMPARE(server.totals().plis, qint64(1));
    }

    void onlyTcpViewersGetNoParityAndNoGroupTraffic()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        DemoTestServer test(Token, 0, DemoConfiguration::TransportMulticast, {}, true);
        auto& server = *test.server;
        UdpViewer viewer;
        QVERIFY(viewer.join(server, 6));
        test.source->frame(QByteArray(10 * 1195, 'v'), true);
        const auto messages = viewer.control.waitForMessages(2, 10);
        QCOMPARE(std::count_if(messages.cbegin(), messages.cend(), [](const auto& m) { return m.type == 2; }), 10);
        QCOMPARE(server.totals().fecPackets, qint64(0));
        QTest::qWait(200);
        QCOMPARE(server.sender()->packetsSent(), qint64(0));
    }
};

int main(int argc, char** argv)
{
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    DemoServerFeedbackTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demoserverfeedback.moc"
