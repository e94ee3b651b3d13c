/*
 * Tests LbxDemoReceiver against a ScriptedBroadcast that builds its protected media and RTCP
 * packets and decodes the receiver's RTCP back into feedback. Each test calls startReceiver first.
 * Timer-driven behaviour is hit at exact millisecond edges by setting m_now and calling tick.
 * Receiver RTCP is collected from m_tcpRtcp or from the UDP socket, depending on mode. init puts
 * the clock, sequence and timestamp back to fixed values before each test, and cleanup stops the
 * receiver before freeing it, the socket and the stream.
 */
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

#include "BroadcastStreamSupport.h"
#include "FreePort.h"
#include "LbxDemoReceiver.h"
#include "TestEnvironment.h"

// The media receiver on scripted SRTP packets, with time read from the test's own clock: packets
// go in through the TCP hand-over (the same path as datagrams), the timer is ticked by hand, and
// RTCP comes out on a UDP socket standing for the server's RTCP port or through rtcpForTcp.
class MediaReceiverTest : public QObject
{
    Q_OBJECT
private:
    // Milliseconds returned to the receiver by its clock; nothing moves it except the tests.
    qint64 m_now = 0;
    // One payload list per key frame, taken from ScriptedBroadcast::keyFrames. sendFrame cycles
    // through the lists.
    QList<QList<QByteArray>> m_frames;
    std::unique_ptr<ScriptedBroadcast> m_stream;
    std::unique_ptr<LbxDemoReceiver> m_receiver;
    std::unique_ptr<QUdpSocket> m_serverRtcp;
    // Packets emitted through rtcpForTcp, kept until tcpRtcp drains them.
    QList<QByteArray> m_tcpRtcp;
    // The next RTP number. It is a quint16, so it wraps from 65535 to 0 like the wire field.
    quint16 m_sequence = 0;
    // Raised by 3000 before each frame, so all packets of a frame share one timestamp.
    quint32 m_timestamp = 0;
    int m_frameIndex = 0;

    // The media port is a free local port, and the server RTCP socket binds an ephemeral localhost
    // port whose number goes to start. The clock and the rtcpForTcp connection are set up before
    // start, so they are in place for everything the receiver does afterwards.
    void startReceiver(bool multicast)
    {
        m_stream = std::make_unique<ScriptedBroadcast>();
        m_stream->session().mediaPort = FreePort::freePort();
        m_serverRtcp = std::make_unique<QUdpSocket>();
        QVERIFY(m_serverRtcp->bind(QHostAddress::LocalHost, 0));
        m_receiver = std::make_unique<LbxDemoReceiver>();
        m_receiver->setClock([this] { return m_now; });
        connect(m_receiver.get(), &LbxDemoReceiver::rtcpForTcp, this,
                [this](const QByteArray& packet) { m_tcpRtcp.append(packet); });
        m_receiver->start(m_stream->key(), m_stream->session(), ScriptedBroadcast::ClientSsrc,
                          QHostAddress::LocalHost, m_serverRtcp->localPort(), multicast);
    }

    void feed(const QByteArray& packet) { m_receiver->receiveTcpMedia(packet); }

    // The next key frame at the next sequence numbers, leaving out the packets at the given
    // positions; the first payload's start-of-frame bit cleared when broken. Returns its numbers.
    QList<quint16> sendFrame(const QList<int>& leaveOut = {}, bool broken = false)
    {
        // The payload list is a copy, and payload below is copied again, so breaking a frame never
        // alters m_frames.
        const auto payloads = m_frames.at(m_frameIndex++ % m_frames.size());
        QList<quint16> sequences;
        m_timestamp += 3000;
        for (int i = 0; i < payloads.size(); ++i) {
            auto payload = payloads.at(i);
            if (broken && i == 0) {
                payload[0] = char(quint8(payload[0]) & ~0x10);
            }
            // A left-out packet still uses up its number, and that is what opens a gap.
            const auto sequence = m_sequence++;
            sequences.append(sequence);
            if (!leaveOut.contains(i)) {
                // Only the last packet of the frame carries the marker.
                feed(m_stream->videoPacket(sequence, m_timestamp, i == payloads.size() - 1, payload));
            }
        }
        return sequences;
    }

    void tickAt(qint64 offset, qint64 base)
    {
        // Moves the clock to base + offset before ticking, so each timer edge is hit at an exact
        // millisecond.
        m_now = base + offset;
        m_receiver->tick();
    }

    // What reached the server's RTCP port; waits up to timeout for at least minimum packets.
    QList<LbxDemoRtp::RtcpFeedback> serverRtcp(int minimum, int timeout = 5000)
    {
        // With minimum 0 it collects what arrives during one 50 ms wait and then returns, which is
        // how the tests show that nothing was sent. Otherwise it waits in 100 ms steps until
        // minimum packets have arrived or the timeout passes.
        QList<LbxDemoRtp::RtcpFeedback> received;
        QElapsedTimer timer;
        timer.start();
        forever {
            while (m_serverRtcp->hasPendingDatagrams()) {
                received.append(m_stream->feedback(m_serverRtcp->receiveDatagram().data()));
            }
            if (received.size() >= minimum || timer.elapsed() > timeout) {
                return received;
            }
            m_serverRtcp->waitForReadyRead(minimum == 0 ? 50 : 100);
            if (minimum == 0 && !m_serverRtcp->hasPendingDatagrams()) {
                return received;
            }
        }
    }

    // Keeps only feedback that carries a NACK, one list per packet.
    static QList<QList<quint16>> nacksOf(const QList<LbxDemoRtp::RtcpFeedback>& packets)
    {
        QList<QList<quint16>> nacks;
        for (const auto& packet : packets) {
            if (!packet.nackSequences.isEmpty()) {
                nacks.append(packet.nackSequences);
            }
        }
        return nacks;
    }

    static int plisOf(const QList<LbxDemoRtp::RtcpFeedback>& packets)
    {
        return int(std::count_if(packets.cbegin(), packets.cend(), [](const auto& p) { return p.pliRequested; }));
    }

    QList<LbxDemoRtp::RtcpFeedback> tcpRtcp()
    {
        QList<LbxDemoRtp::RtcpFeedback> result;
        for (const auto& packet : std::as_const(m_tcpRtcp)) {
            result.append(m_stream->feedback(packet));
        }
        // Draining makes each check see only the packets emitted since the last call.
        m_tcpRtcp.clear();
        return result;
    }

    // One datagram to the media port, so that the no-traffic fallback stays away.
    void sendDatagrams(int count)
    {
        // Notes udpPackets first, then polls for up to 10 s until every datagram sent here has
        // been counted; none of them is media.
        const auto before = m_receiver->statistics().udpPackets;
        QUdpSocket sender;
        for (int i = 0; i < count; ++i) {
            sender.writeDatagram(QByteArray("not media"), QHostAddress::LocalHost, m_receiver->statistics().localPort);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_receiver->statistics().udpPackets, before + count, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_frames = ScriptedBroadcast::keyFrames(8);
        QVERIFY(!m_frames.isEmpty());
    }

    void init()
    {
        // Every test starts from the same clock value, sequence 1000 and timestamp 90000.
        m_now = 1700000000000;
        m_sequence = 1000;
        m_timestamp = 90000;
        m_frameIndex = 0;
        m_tcpRtcp.clear();
    }

    void cleanup()
    {
        if (m_receiver) {
            // The receiver is stopped while the socket and stream it was started with still exist.
            m_receiver->stop();
        }
        m_receiver.reset();
        m_serverRtcp.reset();
        m_stream.reset();
    }

    void firstReportAndKeyFrameRequests()
    {
        startReceiver(false);
        // A tick before any media sends one receiver report with an all-zero block for the video
        // SSRC.
        m_receiver->tick();
        auto rtcp = tcpRtcp();
        QCOMPARE(rtcp.size(), 1);
        QVERIFY(rtcp[0].hasReceiverReport);
        QCOMPARE(rtcp[0].senderSsrc, ScriptedBroadcast::ClientSsrc);
        QCOMPARE(rtcp[0].reportBlock.sourceSsrc, ScriptedBroadcast::VideoSsrc);
        QCOMPARE(rtcp[0].reportBlock.fractionLost, quint8(0));
        QCOMPARE(rtcp[0].reportBlock.cumulativeLost, 0);
        QCOMPARE(rtcp[0].reportBlock.extendedHighestSequence, 0u);
        QCOMPARE(rtcp[0].reportBlock.jitter, 0u);
        QCOMPARE(rtcp[0].reportBlock.lastSr, 0u);
        QCOMPARE(rtcp[0].reportBlock.delaySinceLastSr, 0u);

        // A frame without its start: one key-frame request at once, the next only 500 ms later.
        const auto base = m_now;
        // The first broken frame brings a PLI at once, at base + 0. The second, at the same time,
        // and the third, at 499 ms, fall inside the 500 ms hold, and the fourth, at 500 ms, brings
        // the next PLI. All four frames are dropped, and the wait for a key frame stays set.
        sendFrame({}, true);
        QCOMPARE(plisOf(tcpRtcp()), 1);
        sendFrame({}, true);
        m_now = base + 499;
        sendFrame({}, true);
        QCOMPARE(plisOf(tcpRtcp()), 0);
        m_now = base + 500;
        sendFrame({}, true);
        QCOMPARE(plisOf(tcpRtcp()), 1);
        QCOMPARE(m_receiver->statistics().plis, qint64(2));
        QCOMPARE(m_receiver->statistics().dropped, qint64(4));
        QVERIFY(m_receiver->statistics().waitingForKeyFrame);

        // A sender report is echoed in the next receiver report.
        const quint64 ntp = 0x0123456789ABCDEFull;
        feed(m_stream->rtcp(LbxDemoRtp::buildSenderReport(ScriptedBroadcast::VideoSsrc, ntp, 1, 2, 3)));
        m_now += 1500;
        m_receiver->tick();
        rtcp = tcpRtcp();
        QCOMPARE(rtcp.size(), 1);
        // lastSr is ntp >> 16 cut to 32 bits, here 0x456789AB. The delay is counted in 1/65536 s,
        // so 1500 ms gives 98304.
        QCOMPARE(rtcp[0].reportBlock.lastSr, quint32(ntp >> 16));
        QCOMPARE(rtcp[0].reportBlock.delaySinceLastSr, quint32(1500 * 65536 / 1000));
    }

    void sequenceWrap()
    {
        // Starting at 65530, the twelve frames cross 65535 to 0. The receiver extends the numbers
        // past 65535, so highestSequence ends above 65536, and the report carries that same
        // extended value.
        startReceiver(true);
        QSignalSpy frames(m_receiver.get(), &LbxDemoReceiver::frameReady);
        m_sequence = 65530;
        int packets = 0;
        for (int i = 0; i < 12; ++i) {
            packets += int(sendFrame().size());
        }
        QCOMPARE(frames.size(), 12);
        // The second argument of frameReady is the source size, FrameSide by FrameSide.
        QCOMPARE(frames.first().at(1).toSize(), QSize(ScriptedBroadcast::FrameSide, ScriptedBroadcast::FrameSide));
        const auto statistics = m_receiver->statistics();
        QCOMPARE(statistics.decoded, qint64(12));
        QCOMPARE(statistics.dropped, qint64(0));
        QCOMPARE(statistics.missing, 0);
        QCOMPARE(statistics.lostDetected, 0u);
        QCOMPARE(statistics.highestSequence, qint64(65530 + packets - 1));
        QCOMPARE(statistics.nextSequence, qint64(65530 + packets));
        QVERIFY(statistics.highestSequence > 65536);

        m_receiver->tick();
        // In multicast mode this report goes to the server's UDP port.
        const auto rtcp = serverRtcp(1);
        QCOMPARE(rtcp.size(), 1);
        QCOMPARE(rtcp[0].reportBlock.extendedHighestSequence, quint32(65530 + packets - 1));
        QCOMPARE(rtcp[0].reportBlock.cumulativeLost, 0);
    }

    void gapEntersAtMost512()
    {
        startReceiver(true);
        // After one frame from 100, the next 1000 numbers are skipped. Only the last 512 of that
        // gap are entered and counted as lost.
        m_sequence = 100;
        sendFrame();
        m_sequence = quint16(m_sequence + 1000);
        const auto later = sendFrame();
        const auto statistics = m_receiver->statistics();
        QCOMPARE(statistics.lostDetected, 512u);
        // The last 512 of the gap, and the number the next frame waits for (entered by the
        // assembly, not counted as lost).
        auto missing = m_receiver->missingSequences();
        QCOMPARE(missing.size(), 513);
        QCOMPARE(missing.takeFirst(), statistics.nextSequence);
        QCOMPARE(missing.first(), qint64(later.first() - 512));
        QCOMPARE(missing.last(), qint64(later.first() - 1));
    }

    void nackTimingInMulticastMode()
    {
        startReceiver(true);
        QSignalSpy frames(m_receiver.get(), &LbxDemoReceiver::frameReady);
        m_receiver->tick();
        QCOMPARE(serverRtcp(1).size(), 1); // the first receiver report

        // The second frame loses its first packet, so only the first frame decodes while the gap
        // stays open.
        sendFrame();
        const auto lost = sendFrame({0}).first();
        const auto found = m_now;
        sendFrame();
        QCOMPARE(m_receiver->missingSequences(), QList<qint64>{lost});

        // Times are measured from the moment the gap was seen. NACKs go out at 5, 35 and 65 ms and
        // at no other tick, and no PLI goes out. At 200 ms the receiver gives up: it drops the
        // frame, sends one PLI and decodes the frame after the gap.
        const struct
        {
            qint64 at;
            bool nack;
        } ticks[] = {{4, false}, {5, true}, {20, false}, {34, false}, {35, true}, {64, false},
                     {65, true}, {95, false}, {150, false}, {199, false}};
        for (const auto& tick : ticks) {
            tickAt(tick.at, found);
            const auto rtcp = serverRtcp(tick.nack ? 1 : 0);
            const auto nacks = nacksOf(rtcp);
            QVERIFY2(nacks.size() == (tick.nack ? 1 : 0), qPrintable(QStringLiteral("at %1 ms").arg(tick.at)));
            if (tick.nack) {
                QCOMPARE(nacks.first(), QList<quint16>{lost});
            }
            QCOMPARE(plisOf(rtcp), 0);
        }
        QCOMPARE(m_receiver->statistics().nacks, qint64(3));
        QCOMPARE(m_receiver->statistics().dropped, qint64(0));
        QCOMPARE(frames.size(), 1);

        tickAt(200, found);
        const auto rtcp = serverRtcp(1);
        QCOMPARE(plisOf(rtcp), 1);
        QCOMPARE(m_receiver->statistics().dropped, qint64(1));
        QCOMPARE(m_receiver->statistics().missing, 0);
        QCOMPARE(frames.size(), 2); // the key frame after the gap
    }

    void gapInTcpModeIsSkippedAtOnce()
    {
        startReceiver(false);
        QSignalSpy frames(m_receiver.get(), &LbxDemoReceiver::frameReady);
        sendFrame();
        sendFrame({0});
        sendFrame();
        m_receiver->tick();
        // The base is the current m_now, so each tick lands further out: the clock moves 5 + 10 +
        // ... + 300 = 9150 ms past the gap, and still no NACK or PLI goes out.
        for (int offset = 5; offset <= 300; offset += 5) {
            tickAt(offset, m_now);
        }
        QCOMPARE(frames.size(), 2);
        QCOMPARE(m_receiver->statistics().dropped, qint64(1));
        QCOMPARE(m_receiver->statistics().nacks, qint64(0));
        QCOMPARE(m_receiver->statistics().plis, qint64(0));
        const auto rtcp = tcpRtcp();
        QVERIFY(nacksOf(rtcp).isEmpty());
        QCOMPARE(plisOf(rtcp), 0);
        // Nothing reaches the UDP RTCP port in this mode either.
        QCOMPARE(serverRtcp(0).size(), 0);
    }

    void audioSequence_data()
    {
        // Gaps of two and three missing frames are reported as lost. A jump of five (11..15
        // missing) is passed on without a loss report. The older 9 is dropped, and across the wrap
        // the single missing 0 is reported.
        QTest::addColumn<QList<int>>("sequences");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("10, 11") << QList<int>{10, 11} << QStringList{"packet 10", "packet 11"};
        QTest::newRow("10, 13") << QList<int>{10, 13} << QStringList{"packet 10", "lost 2", "packet 13"};
        QTest::newRow("10, 14") << QList<int>{10, 14} << QStringList{"packet 10", "lost 3", "packet 14"};
        QTest::newRow("10, 16") << QList<int>{10, 16} << QStringList{"packet 10", "packet 16"};
        QTest::newRow("10, 9") << QList<int>{10, 9} << QStringList{"packet 10"};
        QTest::newRow("65535, 1") << QList<int>{65535, 1} << QStringList{"packet 65535", "lost 1", "packet 1"};
    }

    void audioSequence()
    {
        QFETCH(QList<int>, sequences);
        QFETCH(QStringList, events);
        startReceiver(false);
        QStringList seen;
        // The slot records the payload after its first four bytes, and the rows expect that text
        // to be the sequence number.
        connect(m_receiver.get(), &LbxDemoReceiver::audioPacket, this,
                [&seen](const QByteArray& opus) { seen.append(QStringLiteral("packet ") + QString::fromLatin1(opus.mid(4))); });
        connect(m_receiver.get(), &LbxDemoReceiver::audioLost, this,
                [&seen](int frames) { seen.append(QStringLiteral("lost %1").arg(frames)); });
        for (const auto sequence : sequences) {
            feed(m_stream->audioPacket(quint16(sequence)));
        }
        QCOMPARE(seen, events);
    }

    void repeatedAudioIsDropped()
    {
        // The same packet fed twice is passed on only once.
        startReceiver(false);
        QSignalSpy packets(m_receiver.get(), &LbxDemoReceiver::audioPacket);
        const auto packet = m_stream->audioPacket(10);
        feed(packet);
        feed(packet);
        QCOMPARE(packets.size(), 1);
    }

    void cursorPackets()
    {
        startReceiver(false);
        QSignalSpy cursor(m_receiver.get(), &LbxDemoReceiver::cursorPos);
        const auto full = LbxDemoRtp::buildCursorPayload(-5, 700, true, 0xDEADBEEF);
        // A 12-byte payload is one short of the 13-byte cursor layout, so nothing is emitted.
        feed(m_stream->packet(ScriptedBroadcast::CursorSsrc, LbxDemoRtp::PayloadCursor, 7, 1, false, full.left(12)));
        QCOMPARE(cursor.size(), 0);
        // The short packet took number 7: an older one is ignored, a newer one shown.
        feed(m_stream->packet(ScriptedBroadcast::CursorSsrc, LbxDemoRtp::PayloadCursor, 6, 1, false, full));
        QCOMPARE(cursor.size(), 0);
        feed(m_stream->packet(ScriptedBroadcast::CursorSsrc, LbxDemoRtp::PayloadCursor, 8, 1, false, full));
        QCOMPARE(cursor.size(), 1);
        QCOMPARE(cursor[0].at(0).toInt(), -5);
        QCOMPARE(cursor[0].at(1).toInt(), 700);
        QCOMPARE(cursor[0].at(2).toBool(), true);
        QCOMPARE(cursor[0].at(3).toUInt(), 0xDEADBEEFu);
    }

    void qualityWindow_data()
    {
        // decoded counts good frames in the period and lost counts broken ones. The rows put the
        // switch between 5 of 30 and 5 of 34, and show that four losses alone do not switch while
        // five of five do.
        QTest::addColumn<int>("decoded");
        QTest::addColumn<int>("lost");
        QTest::addColumn<bool>("switches");
        QTest::newRow("5 of 30") << 25 << 5 << true;
        QTest::newRow("4 of 4") << 0 << 4 << false;
        QTest::newRow("5 of 34") << 29 << 5 << false;
        QTest::newRow("5 of 5 before any frame") << 0 << 5 << true;
    }

    void qualityWindow()
    {
        QFETCH(int, decoded);
        QFETCH(int, lost);
        QFETCH(bool, switches);
        startReceiver(true);
        QSignalSpy failed(m_receiver.get(), &LbxDemoReceiver::multicastFailed);
        sendDatagrams(1);
        const auto start = m_now;

        if (decoded == 0) {
            // Without a decoded frame the window is judged only 10 s after the start.
            tickAt(5000, start);
            QCOMPARE(failed.size(), 0);
        }
        // First come decoded - lost good frames. Each broken frame is then followed by a good key
        // frame, but only when frames decode at all. So 25 and 5 give 20 + 5 good frames and 5
        // broken ones.
        for (int i = 0; i < decoded - lost; ++i) {
            sendFrame();
        }
        for (int i = 0; i < lost; ++i) {
            sendFrame({}, true);
            if (decoded > 0) {
                sendFrame(); // a key frame ends the wait the loss started
            }
        }
        QCOMPARE(m_receiver->statistics().decodedInPeriod, qint64(decoded));
        QCOMPARE(m_receiver->statistics().lostInPeriod, qint64(lost));
        // With decoded frames the window is judged 5000 ms after the start, and without them 5000
        // ms after the first 5000. So 4999 ms is too early and 5000 ms decides.
        tickAt(4999, decoded > 0 ? start : start + 5000);
        QCOMPARE(failed.size(), 0);
        tickAt(5000, decoded > 0 ? start : start + 5000);
        QCOMPARE(failed.size(), switches ? 1 : 0);
        const auto statistics = m_receiver->statistics();
        // A switch moves to TCP for good and leaves the group. Without a switch, joined may be
        // either value.
        QCOMPARE(statistics.tcpMode, switches);
        QCOMPARE(statistics.stayOnTcp, switches);
        QCOMPARE(statistics.joined, statistics.joined && !switches);
        QCOMPARE(statistics.lostInPeriod, qint64(0));
    }

    void noTrafficFallbackAndRecovery()
    {
        // With no datagram for 3000 ms, multicastFailed fires once and TCP mode starts, and at
        // 3100 ms it does not fire again. If the socket is still in the group, 29 datagrams before
        // the 5000 ms check do not bring multicast back. 30 counted by the 7000 ms check do, while
        // 6999 ms is still too early.
        startReceiver(true);
        QSignalSpy failed(m_receiver.get(), &LbxDemoReceiver::multicastFailed);
        QSignalSpy recovered(m_receiver.get(), &LbxDemoReceiver::multicastRecovered);
        const auto start = m_now;
        tickAt(2999, start);
        QCOMPARE(failed.size(), 0);
        tickAt(3000, start);
        QCOMPARE(failed.size(), 1);
        QVERIFY(m_receiver->statistics().tcpMode);
        tickAt(3100, start);
        QCOMPARE(failed.size(), 1);
        // Recovery needs the group membership, so the rest is skipped when the join failed on this
        // host.
        if (!m_receiver->statistics().joined) {
            QSKIP("the media socket could not join the group here");
        }

        // 29 datagrams within a check are not enough, 30 are.
        sendDatagrams(29);
        tickAt(5000, start);
        QCOMPARE(recovered.size(), 0);
        sendDatagrams(30);
        tickAt(6999, start);
        QCOMPARE(recovered.size(), 0);
        tickAt(7000, start);
        QCOMPARE(recovered.size(), 1);
        QVERIFY(!m_receiver->statistics().tcpMode);
    }

    void foreignPacketsCostNothing()
    {
        // Each packet must be refused before it changes any state. The five are an unknown SSRC,
        // H.264 on the video SSRC, Opus on the cursor SSRC, three loose bytes, and a valid video
        // packet with one bit of its last byte flipped.
        startReceiver(true);
        const auto payload = m_frames.first().first();
        feed(m_stream->packet(0x12345678, LbxDemoRtp::PayloadVp8, 1, 1, true, payload));
        feed(m_stream->packet(ScriptedBroadcast::VideoSsrc, LbxDemoRtp::PayloadH264, 2, 1, true, payload));
        feed(m_stream->packet(ScriptedBroadcast::CursorSsrc, LbxDemoRtp::PayloadOpus, 3, 1, true, payload));
        feed(QByteArray(3, 'x'));
        auto forged = m_stream->videoPacket(4, 1, true, payload);
        forged[forged.size() - 1] = char(forged[forged.size() - 1] ^ 1);
        feed(forged);
        const auto statistics = m_receiver->statistics();
        QCOMPARE(statistics.received, 0u);
        QCOMPARE(statistics.buffered, 0);
        // -1 means no packet has been accepted yet.
        QCOMPARE(statistics.nextSequence, qint64(-1));
    }

    void jitterBufferIsCapped()
    {
        startReceiver(true);
        // Full-size payloads carry start bit 0x10 and no marker, so no frame completes and every
        // packet stays buffered. 200 packets beyond what MaxBufferedBytes holds must be trimmed to
        // the byte cap, with more than half still kept.
        const QByteArray payload(LbxDemoRtp::MaxPayloadSize, char(0x10));
        const int count = int(LbxDemoReceiver::MaxBufferedBytes / LbxDemoRtp::MaxPayloadSize) + 200;
        for (int i = 0; i < count; ++i) {
            feed(m_stream->videoPacket(quint16(i), 1, false, payload));
        }
        const auto statistics = m_receiver->statistics();
        QVERIFY(statistics.bufferedBytes <= LbxDemoReceiver::MaxBufferedBytes);
        QVERIFY(statistics.buffered < count);
        QVERIFY(statistics.buffered > count / 2);
    }

    void decoderErrorAsksForKeyFrame()
    {
        startReceiver(false);
        QSignalSpy frames(m_receiver.get(), &LbxDemoReceiver::frameReady);
        auto payload = m_frames.first().first();
        bool droppable = false, start = false, tidPresent = false;
        int pictureId = 0, tid = 0;
        // Keeps the real descriptor of a start packet, so the receiver treats the packet as the
        // start of a frame.
        const int offset = LbxDemoRtp::parseVp8Descriptor(payload, 0, droppable, start, pictureId, tidPresent, tid);
        QVERIFY(offset > 0 && start);
        // A key-frame tag over bytes no decoder accepts.
        payload = payload.left(offset) + QByteArray(40, char(0x00));
        feed(m_stream->videoPacket(m_sequence++, 3000, true, payload));
        QCOMPARE(frames.size(), 0);
        // The decoder failure sends one PLI and sets the wait for a key frame, and the next good
        // frame clears that wait.
        QCOMPARE(m_receiver->statistics().plis, qint64(1));
        QVERIFY(m_receiver->statistics().waitingForKeyFrame);
        QCOMPARE(plisOf(tcpRtcp()), 1);
        sendFrame();
        QCOMPARE(frames.size(), 1);
        QVERIFY(!m_receiver->statistics().waitingForKeyFrame);
    }

    void viewportScalesFrames()
    {
        startReceiver(false);
        QSignalSpy frames(m_receiver.get(), &LbxDemoReceiver::frameReady);
        // The image comes out at the 32x32 viewport, while the second argument still reports the
        // 64x64 source.
        m_receiver->setViewport(QSize(32, 32), QRect(0, 0, 32, 32));
        sendFrame();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].at(0).value<QImage>().size(), QSize(32, 32));
        QCOMPARE(frames[0].at(1).toSize(), QSize(64, 64));
    }
};

CORLAN_TEST_GUILESS_MAIN(MediaReceiverTest)
#include "test_mediareceiver.moc"
