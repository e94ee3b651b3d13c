#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "DemoServerTestSupport.h"
#include "FreePort.h"
#include "Hash.h"
#include "LbxDemoControl.h"
#include "TestEnvironment.h"

namespace
{

const QByteArray Token("first-access-token-0123456789");

// Frames of the given size that look like nothing in particular.
QByteArray frameBytes(int size, char fill)
{
    QByteArray bytes(size, fill);
    for (int i = 0; i < size; i += 97) {
        bytes[i] = char(i);
    }
    return bytes;
}

}

class DemoServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_programData.isValid());
        qputenv("ProgramData", m_programData.path().toLocal8Bit());
    }

    void identitiesAndPorts()
    {
        const auto port = FreePort::freePort();
        QVERIFY(port != 0);
        DemoTestServer test(Token, port);
        auto& server = *test.server;
        QVERIFY(server.isRunning());
        QCOMPARE(server.controlPort(), int(port));
        QCOMPARE(server.mediaPort(), port + port % 100 + 100);
        QCOMPARE(server.rtcpPort(), port + port % 100 + 101);
        QCOMPARE(server.multicastGroup(), QStringLiteral("239.255.%1.%2").arg((port >> 8) & 255).arg(port & 255));
        QVERIFY(test.source->started);

        const auto info = server.sessionInfo();
        QCOMPARE(info.fps, qint16(30));
        QCOMPARE(info.width, qint16(0));
        QCOMPARE(info.multicastGroup, server.multicastGroup());
        QCOMPARE(info.mediaPort, quint16(server.mediaPort()));
        for (const auto ssrc : {info.videoSsrc, info.fecSsrc, info.cursorSsrc}) {
            QVERIFY(ssrc & 1u);
        }
        // No sound configured: no audio stream announced.
        QCOMPARE(info.audioSsrc, 0u);
        QVERIFY(server.hasTokens());
        QCOMPARE(server.fecGroupSize(), 10);
    }

    void tcpOnlyServerAnnouncesAnEmptyGroup()
    {
        DemoTestServer test(Token, FreePort::freePort(), DemoConfiguration::TransportTcpOnly);
        QVERIFY(test.server->isRunning());
        const QByteArray bytes = LbxDemoControl::sessionUpdateMessage(test.server->sessionInfo());
        // Group length 0, not the null text's 0xFFFFFFFF.
        QCOMPARE(bytes.mid(1 + 15, 4), QByteArray(4, '\0'));
    }

    void portInUseLeavesTheServerInert()
    {
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any, FreePort::freePort()));
        LogCapture log;
        DemoTestServer test(Token, blocker.serverPort());
        QVERIFY(!test.server->isRunning());
        QVERIFY(log.contains(QStringLiteral("could not listen on demo server port %1").arg(blocker.serverPort())));
        QVERIFY(!test.server->hasTokens());
        QVERIFY(!test.source->started);
    }

    void tcpViewerGetsSessionUpdateAndProtectedFrames()
    {
        DemoTestServer test(Token, FreePort::freePort());
        ScriptedViewer viewer;
        const auto reply = viewer.join(test.server->controlPort(), Token, 6);
        QVERIFY(reply && reply->status == 0);
        QCOMPARE(test.server->clients().front()->tcp, 1);
        const auto key = viewer.openMasterKey(*reply, Token);
        LbxDemoCrypto::Srtp inbound(key, LbxDemoCrypto::Srtp::Direction::Inbound);
        QVERIFY(inbound.isValid());

        // Before a key frame the viewer gets nothing of the stream, then the key frame and what follows.
        test.source->frame(frameBytes(3000, 'a'), false, 0, 1280, 720);
        test.source->frame(frameBytes(3000, 'k'), true, 0, 1280, 720);
        test.source->frame(frameBytes(500, 'd'), false, 0, 1280, 720);
        const auto messages = viewer.waitForMessages(2, 4);
        QCOMPARE(messages.first().type, qint8(0));
        QCOMPARE(messages.first().session.width, qint16(1280));
        QCOMPARE(messages.first().session.height, qint16(720));
        QCOMPARE(messages.first().session.videoSsrc, reply->session.videoSsrc);

        QList<quint16> sequences;
        QList<bool> markers;
        QByteArray firstFrame;
        for (const auto& message : messages) {
            if (message.type != 2) {
                QCOMPARE(message.type, qint8(0));
                continue;
            }
            auto packet = message.bytes;
            QVERIFY(inbound.unprotect(packet));
            LbxDemoRtp::RtpHeader header;
            const auto offset = LbxDemoRtp::parseRtpHeader(packet, header);
            QVERIFY(offset >= 0);
            QCOMPARE(header.payloadType, quint8(96));
            QCOMPARE(header.ssrc, reply->session.videoSsrc);
            sequences.append(header.sequence);
            markers.append(header.marker);
            if (sequences.size() <= 3) {
                firstFrame += packet.mid(offset + 5);
            }
        }
        QCOMPARE(sequences.size(), 4);
        for (int i = 1; i < sequences.size(); ++i) {
            QCOMPARE(sequences[i], quint16(sequences[i - 1] + 1));
        }
        QCOMPARE(markers, QList<bool>({false, false, true, true}));
        QCOMPARE(firstFrame, frameBytes(3000, 'k'));
        // The first frame was the only one with nobody to see it ... yet its numbers were used,
        // since a viewer had joined: the key frame's first packet follows the skipped frame's three.
        QVERIFY(sequences.first() < 32768 + 3);
        QCOMPARE(test.server->totals().framesSent, qint64(3));
        QCOMPARE(test.server->totals().keyFrames, qint64(1));
        QCOMPARE(test.server->totals().fecPackets, qint64(0));

        // The same parameters again: no new session update.
        test.source->frame(frameBytes(100, 'e'), false, 0, 1280, 720);
        const auto more = viewer.waitForMessages(2, 1);
        QCOMPARE(more.size(), 1);
    }

    void cursorAudioAndSenderReportsReachTcpViewers()
    {
        DemoTestServer test(Token, FreePort::freePort());
        // A shape made before anyone joined is replayed right after the reply.
        QImage shape(2, 3, QImage::Format_RGB32);
        shape.fill(QColor(10, 20, 30));
        test.source->cursorShapeReady(7, 1, 2, shape);
        QTest::qWait(20);

        ScriptedViewer viewer;
        const auto reply = viewer.join(test.server->controlPort(), Token, 6);
        QVERIFY(reply && reply->status == 0);
        const auto shapes = viewer.waitForMessages(1, 1);
        QCOMPARE(shapes.size(), 1);
        QCOMPARE(shapes.first().bytes.size(), 2 * 3 * 4);
        // Blue, green, red, alpha.
        QCOMPARE(shapes.first().bytes.left(4), QByteArray::fromHex("1e140aff"));

        LbxDemoCrypto::Srtp inbound(viewer.openMasterKey(*reply, Token), LbxDemoCrypto::Srtp::Direction::Inbound);
        test.source->frame(frameBytes(100, 'k'), true, 0, 640, 480, 2000, 100, 50);
        test.source->cursorPosReady(130, 40, true, 7);
        // The capture's signals come queued; the audio after them.
        QTest::qWait(20);
        test.server->onAudioPacket(QByteArray("opus"), 960);
        test.server->sendSenderReport();
        // The sender-report timer may add reports of its own; packets are told apart by their kind.
        QMap<int, QByteArray> rtp;
        QByteArray report;
        QElapsedTimer timer;
        timer.start();
        while ((rtp.size() < 3 || report.isEmpty()) && timer.elapsed() < 10000) {
            for (const auto& message : viewer.waitForMessages(2, 1, 200)) {
                if (message.type != 2) {
                    continue;
                }
                auto packet = message.bytes;
                if (LbxDemoRtp::isRtcpPacket(packet)) {
                    QVERIFY(inbound.unprotectRtcp(packet));
                    report = packet;
                } else {
                    QVERIFY(inbound.unprotect(packet));
                    LbxDemoRtp::RtpHeader header;
                    QVERIFY(LbxDemoRtp::parseRtpHeader(packet, header) > 0);
                    rtp.insert(header.payloadType, packet);
                }
            }
        }
        QCOMPARE(rtp.keys(), QList<int>({96, 100, 111}));

        LbxDemoRtp::RtpHeader header;
        const auto cursor = rtp.value(100);
        const auto cursorOffset = LbxDemoRtp::parseRtpHeader(cursor, header);
        QVERIFY(header.marker);
        QCOMPARE(header.ssrc, reply->session.cursorSsrc);
        // Relative to the captured area's origin.
        QCOMPARE(cursor.mid(cursorOffset), QByteArray::fromHex("0000001e" "fffffff6" "01" "00000007"));

        const auto audio = rtp.value(111);
        const auto audioOffset = LbxDemoRtp::parseRtpHeader(audio, header);
        QVERIFY(!header.marker);
        QCOMPARE(header.timestamp, 960u);
        // No sound was configured, so the session announced none; the stream itself has its SSRC.
        QCOMPARE(reply->session.audioSsrc, 0u);
        QVERIFY(header.ssrc & 1u);
        QCOMPARE(audio.mid(audioOffset), QByteArray("opus"));

        LbxDemoRtp::RtcpFeedback feedback;
        QVERIFY(LbxDemoRtp::parseRtcp(report, feedback));
        QVERIFY(feedback.hasSenderReport);
        QCOMPARE(feedback.senderSsrc, reply->session.videoSsrc);
        // Packet and octet counts of the video stream: one packet of 105 payload bytes.
        QCOMPARE(LbxDemoRtp::readU32(report.constData() + 20), 1u);
        QCOMPARE(LbxDemoRtp::readU32(report.constData() + 24), 105u);
    }

    void framesWithoutViewersUseNoSequenceNumbers()
    {
        DemoTestServer test(Token, FreePort::freePort());
        test.source->frame(frameBytes(3000, 'k'), true, 0, 800, 600);
        QTest::qWait(50);
        QCOMPARE(test.server->sessionInfo().width, qint16(800));
        QCOMPARE(test.server->totals().framesSent, qint64(0));

        ScriptedViewer viewer;
        const auto reply = viewer.join(test.server->controlPort(), Token, 6);
        QVERIFY(reply && reply->status == 0);
        QCOMPARE(reply->session.width, qint16(800));
    }

    void tokensExpireOnTheInjectedClock()
    {
        qint64 clock = 1000000;
        DemoTestServer test(Token, FreePort::freePort(), 0, [&clock] { return clock; });
        auto& server = *test.server;
        QSignalSpy expired(&server, &DemoServer::allTokensExpired);

        // The first token expires as every other when it is not refreshed: a start message
        // alone leaves no broadcast behind.
        QVERIFY(server.tokens().value(Token).expiring);
        clock += 30000;
        server.checkTokens();
        QVERIFY(server.hasTokens());
        QCOMPARE(expired.size(), 0);
        server.addToken(Token);
        QVERIFY(server.tokens().value(Token).expiring);

        // Refreshed, it expires 30 s after its last refresh.
        clock += 20000;
        server.addToken(Token);
        clock += 30000;
        server.checkTokens();
        QVERIFY(server.hasTokens());
        server.addToken(QByteArray("second"));
        server.addToken(QByteArray());
        QCOMPARE(server.tokens().size(), 2);
        clock += 1;
        LogCapture log;
        server.checkTokens();
        QVERIFY(!server.tokens().contains(Token));
        QVERIFY(log.contains(QStringLiteral("LBXDEMO access token expired (master gone)")));
        QCOMPARE(expired.size(), 0);

        // The second, refreshed once, goes as well; the same tick reports the empty table, and so
        // does every further one.
        server.addToken(QByteArray("second"));
        clock += 30001;
        server.checkTokens();
        QVERIFY(!server.hasTokens());
        QCOMPARE(expired.size(), 1);
        server.checkTokens();
        QCOMPARE(expired.size(), 2);
    }

    void removingATokenDisconnectsItsViewers()
    {
        DemoTestServer test(Token, FreePort::freePort());
        test.server->addToken(QByteArray("other"));
        ScriptedViewer first;
        ScriptedViewer second;
        ScriptedViewer third;
        for (auto* viewer : {&first, &second, &third}) {
            QVERIFY(viewer->connectTo(quint16(test.server->controlPort())));
        }
        first.send(first.hello(Token, 7));
        second.send(second.hello(Token, 6));
        third.send(third.hello(QByteArray("other"), 7));
        for (auto* viewer : {&first, &second, &third}) {
            QVERIFY(viewer->waitForReply().has_value());
        }
        QCOMPARE(int(test.server->clients().size()), 3);

        test.server->removeToken(QByteArray("unknown"));
        QTest::qWait(200);
        QCOMPARE(int(test.server->clients().size()), 3);

        test.server->removeToken(Token);
        QVERIFY(first.waitForClose());
        QVERIFY(second.waitForClose());
        QVERIFY(!third.waitForClose(500));
        QTRY_COMPARE_WITH_TIMEOUT(int(test.server->clients().size()), 1, 5000);
        QVERIFY(test.server->hasTokens());
    }

    void keyFrameRequestsAreCoalesced()
    {
        DemoTestServer test(Token, FreePort::freePort());
        for (int i = 0; i < 10; ++i) {
            test.server->requestKeyFrame();
            QTest::qWait(10);
        }
        QCOMPARE(test.source->keyFrameRequests, 1);
        QTRY_COMPARE_WITH_TIMEOUT(test.source->keyFrameRequests, 2, 5000);
        QTest::qWait(1300);
        QCOMPARE(test.source->keyFrameRequests, 2);
    }

    // A viewer's own requests (here UseTcp every few milliseconds) pass at most once per interval;
    // one made sooner waits for the interval's end, and is dropped when a key frame went out meanwhile.
    void aViewersKeyFrameRequestsAreLimited()
    {
        qint64 clock = 700000;
        DemoTestServer test(Token, FreePort::freePort(), 0, [&clock] { return clock; });
        ScriptedViewer viewer;
        QVERIFY(viewer.join(test.server->controlPort(), Token, 6).has_value());
        QTRY_COMPARE_WITH_TIMEOUT(test.source->keyFrameRequests, 1, 5000);
        const auto& client = *test.server->clients().front();
        for (int i = 0; i < 20; ++i) {
            viewer.send(LbxDemoControl::useTcpMessage());
            QTest::qWait(5);
        }
        QTRY_VERIFY_WITH_TIMEOUT(client.keyFrameRequestDeferred, 5000);
        // Well past the global coalescing second: still the hello's request alone.
        clock += 1500;
        QTest::qWait(1500);
        QCOMPARE(test.source->keyFrameRequests, 1);

        // The interval over, the waiting request goes on, once.
        clock += DemoServer::ViewerKeyFrameIntervalMs;
        QTRY_COMPARE_WITH_TIMEOUT(test.source->keyFrameRequests, 2, int(DemoServer::ViewerKeyFrameIntervalMs) + 10000);
        QVERIFY(!client.keyFrameRequestDeferred);

        // Asked again within the interval, but a key frame goes out first: nothing more is asked.
        clock += 100;
        viewer.send(LbxDemoControl::useTcpMessage());
        QTRY_VERIFY_WITH_TIMEOUT(client.keyFrameRequestDeferred, 5000);
        clock += 100;
        test.source->frame(frameBytes(1000, 'K'), true, 0, 640, 480, 2000);
        clock += DemoServer::ViewerKeyFrameIntervalMs;
        QTRY_VERIFY_WITH_TIMEOUT(!client.keyFrameRequestDeferred, int(DemoServer::ViewerKeyFrameIntervalMs) + 10000);
        QCOMPARE(test.source->keyFrameRequests, 2);
    }

    void periodicKeyFrameOnlyForMulticastViewers()
    {
        qint64 clock = 500000;
        DemoTestServer test(Token, FreePort::freePort(), 0, [&clock] { return clock; });
        ScriptedViewer viewer;
        QVERIFY(viewer.join(test.server->controlPort(), Token, 6).has_value());
        QCOMPARE(test.source->keyFrameRequests, 1);
        clock += 10000;
        test.server->periodicKeyFrame();
        QCOMPARE(test.source->keyFrameRequests, 1);

        // Multicast again: now the period asks for one.
        viewer.send(LbxDemoControl::useMulticastMessage());
        QTRY_COMPARE_WITH_TIMEOUT(test.server->clients().front()->tcp, 0, 5000);
        test.server->periodicKeyFrame();
        QCOMPARE(test.source->keyFrameRequests, 2);
    }

    void transportModeMessages()
    {
        DemoTestServer test(Token, FreePort::freePort(), DemoConfiguration::TransportTcpOnly);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        // Able to take multicast, but the server offers none.
        viewer.send(viewer.hello(Token, 7));
        QVERIFY(viewer.waitForReply().has_value());
        const auto& client = *test.server->clients().front();
        QCOMPARE(client.tcp, 1);
        viewer.send(LbxDemoControl::useMulticastMessage());
        QTest::qWait(100);
        QCOMPARE(client.tcp, 1);

        // Already TCP: no log line, yet a key frame is asked for (once this viewer's interval since
        // its hello has passed).
        LogCapture log;
        const auto requests = test.source->keyFrameRequests;
        viewer.send(LbxDemoControl::useTcpMessage());
        QTRY_VERIFY_WITH_TIMEOUT(test.source->keyFrameRequests > requests, int(DemoServer::ViewerKeyFrameIntervalMs) + 10000);
        QVERIFY(!log.contains(QStringLiteral("switching to TCP")));

        // An unknown type drops the viewer.
        viewer.send(QByteArray(1, char(9)));
        QVERIFY(viewer.waitForClose());
        QVERIFY(log.contains(QStringLiteral("unknown demo control message 9 - dropping client")));
    }

    void captureSourceSelection_data()
    {
        QTest::addColumn<int>("screen");
        QTest::addColumn<quint64>("window");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QRect>("expectedRect");
        QTest::addColumn<quint64>("expectedWindow");
        QTest::newRow("rectangle") << 1 << quint64(77) << QRect(10, 20, 300, 200) << 1 << QRect(10, 20, 300, 200)
                                   << quint64(0);
        QTest::newRow("window") << 1 << quint64(77) << QRect() << 2 << QRect() << quint64(77);
        QTest::newRow("empty rectangle, no window, no screen") << -1 << quint64(0) << QRect(10, 10, -5, 4) << 0
                                                               << QRect() << quint64(0);
        // No screens in a program without a GUI: the null rectangle.
        QTest::newRow("screen") << 0 << quint64(0) << QRect() << 1 << QRect() << quint64(0);
    }

    void captureSourceSelection()
    {
        QFETCH(int, screen);
        QFETCH(quint64, window);
        QFETCH(QRect, rect);
        QFETCH(int, mode);
        QFETCH(QRect, expectedRect);
        QFETCH(quint64, expectedWindow);
        DemoTestServer test(Token, FreePort::freePort());
        test.server->setCaptureSource(screen, window, rect);
        QCOMPARE(test.source->sourceMode, mode);
        QCOMPARE(test.source->sourceRect, expectedRect);
        QCOMPARE(test.source->sourceWindow, expectedWindow);
    }

    void backloggedTcpViewerWaitsForAKeyFrame()
    {
        DemoTestServer test(Token, FreePort::freePort());
        ScriptedViewer viewer;
        // A small receive window, so the server's own buffer fills soon once the viewer stops reading.
        viewer.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QVERIFY(viewer.join(test.server->controlPort(), Token, 6).has_value());
        const auto& client = *test.server->clients().front();

        // A key frame of 30 kB at 2000 kbit/s: T = max(60000, 75000) = 75000.
        test.source->frame(frameBytes(30000, 'K'), true, 0, 640, 480, 2000);
        QTest::qWait(20);
        QVERIFY(!client.waitingForKeyFrame);
        // The viewer stops reading; base-layer frames pile up until more than T waits unsent
        // (the last frame admitted takes the backlog to about 100 kB).
        viewer.socket.setReadBufferSize(1);
        for (int i = 0; i < 400 && client.socket->bytesToWrite() <= 75000; ++i) {
            test.source->frame(frameBytes(40000, 'f'), false, 0, 640, 480, 2000);
            QTest::qWait(5);
        }
        QVERIFY(client.socket->bytesToWrite() > 75000);
        QVERIFY(!client.waitingForKeyFrame);
        const auto requestsBefore = test.source->keyFrameRequests;
        test.source->frame(frameBytes(20000, 'f'), false, 0, 640, 480, 2000);
        QTest::qWait(20);
        QVERIFY(client.waitingForKeyFrame);
        // The rate control's timer takes the period's count when it runs.
        QVERIFY(client.stalls <= 1);
        QVERIFY(client.stalledSinceMs != 0);
        const auto dropped = client.droppedFrames;
        QVERIFY(dropped >= 1);
        // Still backlogged: more frames are missed and no key frame is asked for.
        const auto backlog = client.socket->bytesToWrite();
        test.source->frame(frameBytes(20000, 'f'), false, 0, 640, 480, 2000);
        QTest::qWait(20);
        QCOMPARE(client.droppedFrames, dropped + 1);
        QCOMPARE(client.socket->bytesToWrite(), backlog);
        QTest::qWait(1100);
        QCOMPARE(test.source->keyFrameRequests, requestsBefore);

        // The viewer reads again; once the backlog is below T / 4 one key frame is requested ...
        viewer.socket.setReadBufferSize(0);
        QTRY_VERIFY_WITH_TIMEOUT((viewer.pump(), client.socket->bytesToWrite() < 75000 / 4), 20000);
        test.source->frame(frameBytes(20000, 'f'), false, 0, 640, 480, 2000);
        test.source->frame(frameBytes(20000, 'f'), false, 0, 640, 480, 2000);
        QTest::qWait(20);
        QVERIFY(client.keyFrameRequested);
        QTRY_COMPARE_WITH_TIMEOUT(test.source->keyFrameRequests, requestsBefore + 1, 5000);
        QTest::qWait(1100);
        QCOMPARE(test.source->keyFrameRequests, requestsBefore + 1);

        // ... and the next key frame reaches it again.
        viewer.buffer.clear();
        QTRY_VERIFY_WITH_TIMEOUT((viewer.pump(), viewer.buffer.clear(), client.socket->bytesToWrite() == 0), 20000);
        QTest::qWait(200);
        viewer.pump();
        viewer.buffer.clear();
        test.source->frame(frameBytes(2000, 'N'), true, 0, 640, 480, 2000);
        const auto messages = viewer.waitForMessages(2, 2);
        QCOMPARE(messages.size(), 2);
        QVERIFY(!client.waitingForKeyFrame);
    }

    // A TCP viewer that reads nothing counts one stall, however many key frames it is sent, and
    // is dropped: when a key frame would take its backlog over the cap, or when its connection has
    // delivered nothing for the stall timeout.
    void aViewerThatReadsNothingIsDropped_data()
    {
        QTest::addColumn<bool>("byKeyFrames");
        QTest::newRow("key frames over the cap") << true;
        QTest::newRow("stalled past the timeout") << false;
    }

    void aViewerThatReadsNothingIsDropped()
    {
        QFETCH(bool, byKeyFrames);
        qint64 clock = 900000;
        DemoTestServer test(Token, FreePort::freePort(), 0, [&clock] { return clock; });
        ScriptedViewer viewer;
        viewer.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QVERIFY(viewer.join(test.server->controlPort(), Token, 6).has_value());
        QCOMPARE(int(test.server->clients().size()), 1);
        const auto& client = *test.server->clients().front();
        LogCapture log;

        // T = max(2 x 30000, 75000) = 75000; the cap is the larger of 2 T and 512 KiB.
        test.source->frame(frameBytes(30000, 'K'), true, 0, 640, 480, 2000);
        QTest::qWait(20);
        QCOMPARE(test.server->backlogCap(), DemoServer::MinimumBacklogCapBytes);
        viewer.socket.setReadBufferSize(1);
        for (int i = 0; i < 400 && !client.waitingForKeyFrame; ++i) {
            test.source->frame(frameBytes(40000, 'f'), false, 0, 640, 480, 2000);
            QTest::qWait(5);
        }
        QVERIFY(client.waitingForKeyFrame);
        QVERIFY(client.stalledSinceMs != 0);
        // The rate control's timer may have taken the count meanwhile.
        QVERIFY(client.stalls <= 1);
        const auto stalledSince = client.stalledSinceMs;

        if (byKeyFrames) {
            // Each key frame reaches it and stalls it again, without a second stall, until the
            // next one would take it over the cap.
            qint64 highest = 0;
            for (int i = 0; i < 100 && int(test.server->clients().size()) == 1 && !client.closing; ++i) {
                clock += 10;
                test.source->frame(frameBytes(30000, 'K'), true, 0, 640, 480, 2000);
                test.source->frame(frameBytes(1000, 'f'), false, 0, 640, 480, 2000);
                QTest::qWait(5);
                if (int(test.server->clients().size()) == 1 && !client.closing) {
                    highest = std::max(highest, client.socket->bytesToWrite());
                    QVERIFY(client.stalls <= 1);
                    QCOMPARE(client.stalledSinceMs, stalledSince);
                }
            }
            QVERIFY(highest <= DemoServer::MinimumBacklogCapBytes);
        } else {
            // Nothing it is sent gets through any more: once the connection has delivered nothing
            // for the timeout, it goes (not before).
            // The token is refreshed as the master's re-sends do, so that only the stall ends it.
            QTest::qWait(200);
            test.server->controlRate();
            clock += DemoServer::StalledViewerTimeoutMs;
            test.server->addToken(Token);
            test.server->controlRate();
            QCOMPARE(int(test.server->clients().size()), 1);
            QVERIFY(!client.closing);
            for (int i = 0; i < 3 && !client.closing; ++i) {
                clock += DemoServer::StalledViewerTimeoutMs + 1;
                test.server->addToken(Token);
                test.server->controlRate();
            }
        }
        QVERIFY(client.closing);
        QVERIFY(log.contains(QStringLiteral("does not read its stream")));
        QTRY_VERIFY_WITH_TIMEOUT(test.server->clients().empty(), 5000);
        // Reading again, the viewer finds its connection closed.
        viewer.socket.setReadBufferSize(0);
        QVERIFY(viewer.waitForClose());
    }

    void droppableFramesAreSkippedAboveAThirdOfTheBudget()
    {
        DemoTestServer test(Token, FreePort::freePort());
        ScriptedViewer viewer;
        viewer.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QVERIFY(viewer.join(test.server->controlPort(), Token, 6).has_value());
        const auto& client = *test.server->clients().front();

        test.source->frame(frameBytes(1000, 'K'), true, 0, 640, 480, 2000);
        // Fill beyond T / 3 (25000) but not beyond T (75000).
        viewer.socket.setReadBufferSize(1);
        for (int i = 0; i < 400 && client.socket->bytesToWrite() <= 30000; ++i) {
            test.source->frame(frameBytes(4000, 'f'), false, 0, 640, 480, 2000);
            QTest::qWait(5);
        }
        const auto backlog = client.socket->bytesToWrite();
        QVERIFY(backlog > 25000 && backlog <= 75000);
        const auto dropped = client.droppedFrames;
        test.source->frame(frameBytes(1000, 'd'), false, 1, 640, 480, 2000);
        QTest::qWait(20);
        // The rate control's timer takes the period's count when it runs: the total stays.
        QVERIFY(client.droppableSkips <= 1);
        QCOMPARE(client.droppedFrames, dropped + 1);
        QVERIFY(client.skippingDroppable);
        QCOMPARE(client.socket->bytesToWrite(), backlog);
        // The next base-layer frame reaches it.
        test.source->frame(frameBytes(1000, 'b'), false, 0, 640, 480, 2000);
        QTest::qWait(20);
        QVERIFY(!client.skippingDroppable);
        QVERIFY(client.socket->bytesToWrite() > backlog);
    }

    void statisticsFileHasEveryKey()
    {
        DemoTestServer test(Token, FreePort::freePort());
        ScriptedViewer viewer;
        QVERIFY(viewer.join(test.server->controlPort(), Token, 6).has_value());
        test.source->frame(frameBytes(1000, 'K'), true, 0, 640, 480, 2000);
        QTest::qWait(20);

        LogCapture log;
        test.server->writeStats();
        const auto path = m_programData.filePath(QStringLiteral("Labrix/labrix-demo-stats.json"));
        QCOMPARE(DemoServer::statisticsFilePath(), path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto document = QJsonDocument::fromJson(file.readAll());
        QVERIFY(document.isObject());
        const auto root = document.object();
        const QStringList keys{"time", "codec", "encoder", "width", "height", "bitrateKbps", "targetKbps", "maxKbps",
                               "sentMbps", "framesSent", "keyFrames", "retransmits", "multicastRetransmits", "pli",
                               "fecPackets", "fecGroup", "multicastGroup", "multicastClients", "wirelessUplink",
                               "tcpClients", "audio", "clients"};
        for (const auto& key : keys) {
            QVERIFY2(root.contains(key), qPrintable(key));
        }
        QCOMPARE(root.size(), keys.size());
        QCOMPARE(root.value(QStringLiteral("codec")).toString(), QStringLiteral("VP8"));
        QCOMPARE(root.value(QStringLiteral("encoder")).toString(), QStringLiteral("libvpx"));
        QCOMPARE(root.value(QStringLiteral("width")).toInt(), 640);
        QCOMPARE(root.value(QStringLiteral("framesSent")).toInt(), 1);
        QCOMPARE(root.value(QStringLiteral("tcpClients")).toInt(), 1);
        QCOMPARE(root.value(QStringLiteral("multicastClients")).toInt(), 0);
        QCOMPARE(root.value(QStringLiteral("audio")).toBool(), false);
        const auto clients = root.value(QStringLiteral("clients")).toArray();
        QCOMPARE(clients.size(), 1);
        const auto client = clients.first().toObject();
        const QStringList clientKeys{"address", "mode", "lossPct", "cumulativeLost", "jitterMs", "reportAgeMs",
                                     "nacks", "plis", "tcpBacklog", "tcpDroppedFrames"};
        for (const auto& key : clientKeys) {
            QVERIFY2(client.contains(key), qPrintable(key));
        }
        QCOMPARE(client.size(), clientKeys.size());
        QCOMPARE(client.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(client.value(QStringLiteral("mode")).toString(), QStringLiteral("tcp"));
        QCOMPARE(client.value(QStringLiteral("reportAgeMs")).toInt(), -1);

        // The summary goes to the log at the first call and every fifth after it.
        QVERIFY(log.contains(QStringLiteral("LBXDEMO stats: libvpx 640 x 480 2000 kbps sent")));
        const auto count = [&log] {
            return std::count_if(log.lines.cbegin(), log.lines.cend(),
                                 [](const QString& line) { return line.contains(QLatin1String("LBXDEMO stats:")); });
        };
        for (int i = 0; i < 4; ++i) {
            test.server->writeStats();
        }
        QCOMPARE(count(), 1);
        test.server->writeStats();
        QCOMPARE(count(), 2);
    }

private:
    QTemporaryDir m_programData;
};

CORLAN_TEST_GUILESS_MAIN(DemoServerTest)
#include "test_demoserver.moc"
