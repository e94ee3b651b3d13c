/*
 * Drives the demo server's control channel from the viewer side, against a server that captures
 * the shared CapturedScreen. Each test builds a DemoTestServer on a free port, connects one or
 * more ScriptedViewer sockets, writes handshake bytes, and then checks the reply, the close and
 * the log lines. A valid hello gets status 0 and a wrapped master key that the viewer opens with
 * the token. A wrong version or token gets a short status reply and then a close, while bad magic
 * or oversized fields close the connection with no reply at all. The last test checks real
 * captured frames over TCP: the first video packet must start a key frame, and the sequence
 * numbers that follow must be contiguous.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "DemoServerTestSupport.h"
#include "FreePort.h"
#include "Hash.h"
#include "LbxDemoControl.h"
#include "TestEnvironment.h"

// The control channel as a viewer written from its wire description meets it, against a server
// that captures a password-protected VNC server of its own, as in a session.
namespace
{

// Every server here is started with this token, except in emptyTokenOpensNothing; hellos that
// carry it expect status 0.
const QByteArray Token("capture-access-token-0123456789");

}

class DemoServerCaptureTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_programData.isValid());
        // This runs before every test function, so each server built later resolves ProgramData to
        // the temporary directory.
        qputenv("ProgramData", m_programData.path().toLocal8Bit());
    }

    void helloByteByByteIsAnsweredOnce()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        // Capability 7 lets the viewer take multicast, so unlike a capability-6 viewer it joins
        // with tcp 0, as checked at the end.
        const auto hello = viewer.hello(Token, 7);
        for (const auto byte : hello) {
            viewer.send(QByteArray(1, byte));
            QTest::qWait(2);
            viewer.pump();
            // Once any reply bytes have been pumped into the buffer, nothing further may still be
            // waiting on the socket.
            if (viewer.buffer.size() > 0) {
                QCOMPARE(viewer.socket.bytesAvailable(), 0); // nothing before the last byte
            }
        }
        const auto reply = viewer.waitForReply();
        QVERIFY(reply.has_value());
        QCOMPARE(reply->magic, 0x4C444D31u);
        QCOMPARE(int(reply->status), 0);
        QCOMPARE(reply->serverPublicKey.size(), 32);
        QCOMPARE(reply->wrappedKey.size(), 58);
        // Before the first encoded frame the size is 0 x 0; the capture may have been quicker.
        QVERIFY(reply->session.width == 0 || reply->session.width == 320);
        QVERIFY(reply->session.height == 0 || reply->session.height == 240);
        QCOMPARE(reply->session.fps, qint16(30));
        QCOMPARE(reply->session.mediaPort, quint16(test.server->mediaPort()));
        QCOMPARE(reply->session.videoSsrc, test.server->sessionInfo().videoSsrc);
        QVERIFY(reply->clientSsrc & 1u);
        QCOMPARE(viewer.openMasterKey(*reply, Token).size(), 30);

        // Once: what follows are the stream's own messages (parameters and cursor shapes; a
        // multicast viewer gets no media here), never a second reply.
        QTest::qWait(300);
        viewer.pump();
        QVERIFY(!viewer.buffer.startsWith(QByteArray::fromHex("4c444d31")));
        while (const auto message = viewer.takeMessage()) {
            QVERIFY2(message->type == 0 || message->type == 1, qPrintable(QString::number(message->type)));
        }
        QCOMPARE(int(test.server->clients().size()), 1);
        // The handshake leaves exactly one client, already in the Joined state and on multicast.
        QCOMPARE(test.server->clients().front()->state, int(DemoServer::Joined));
        QCOMPARE(test.server->clients().front()->tcp, 0);
    }

    void otherVersionGetsStatusThreeAndIsClosed()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        LogCapture log;
        // Only magic and version: the token and key that would follow are never needed.
        viewer.send(QByteArray::fromHex("4c444d310003"));
        QVERIFY(viewer.waitForClose());
        // The reply is just the magic and a single status byte, 3 here; no session data follows
        // it.
        QCOMPARE(viewer.buffer, QByteArray::fromHex("4c444d3103"));
        QVERIFY(log.contains(QStringLiteral("demo client 127.0.0.1 uses protocol 3")));
    }

    void wrongMagicIsResetWithoutReply()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        LogCapture log;
        // The hello is built field by field so that only the magic differs from a valid one
        // (0x4C444D32 instead of 0x4C444D31); the server writes nothing and the viewer sees the
        // remote host close.
        viewer.send(ScriptedViewer::hello(Token, 7, LbxDemoCrypto::publicKey(viewer.keyPair), 4, 0x4C444D32));
        QVERIFY(viewer.waitForClose());
        QVERIFY(viewer.buffer.isEmpty());
        QCOMPARE(viewer.socket.error(), QAbstractSocket::RemoteHostClosedError);
        QVERIFY(log.contains(QStringLiteral("invalid handshake from 127.0.0.1")));
    }

    void unknownTokenGetsStatusOne()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        LogCapture log;
        const QByteArray wrong("not-the-token");
        viewer.send(viewer.hello(wrong, 7));
        QVERIFY(viewer.waitForClose());
        QCOMPARE(viewer.buffer, QByteArray::fromHex("4c444d3101"));
        // The log identifies a wrong token only by its length (13 here), the number of open
        // sessions and the first 8 hex characters of its SHA-256; the loop below checks that
        // neither token's text appears in any line.
        const auto digest = crypto::Hash::sha256(wrong).toHex().left(8);
        QVERIFY2(log.contains(QStringLiteral("invalid access token from 127.0.0.1 len 13 sessions 1 %1")
                                  .arg(QString::fromLatin1(digest))),
                 qPrintable(log.lines.join(QLatin1Char('\n'))));
        for (const auto& line : std::as_const(log.lines)) {
            QVERIFY(!line.contains(QLatin1String("not-the-token")));
            QVERIFY(!line.contains(QString::fromLatin1(Token)));
        }
    }

    void emptyTokenOpensNothing()
    {
        // Even a server started with an empty token lets nobody in with one.
        DemoTestServer test(QByteArray(), FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        // Even the empty token gets a full reply, with status 1, before the connection is closed.
        const auto reply = viewer.join(test.server->controlPort(), QByteArray(), 7);
        QVERIFY(reply.has_value());
        QCOMPARE(int(reply->status), 1);
        QVERIFY(viewer.waitForClose());
    }

    void oversizedFieldsCloseTheConnection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Magic and version 4, the head of every row; the length fields that follow are written
        // big-endian by be32.
        const auto head = QByteArray::fromHex("4c444d310004");
        const auto be32 = [](quint32 value) {
            QByteArray bytes(4, 0);
            qToBigEndian(value, bytes.data());
            return bytes;
        };
        // Only 1000 bytes follow a declared length of 100 MiB, so the close must come from the
        // length field alone and not from waiting for the data.
        QTest::newRow("token of 100 MB") << head + be32(100 * 1024 * 1024) + QByteArray(1000, 't');
        QTest::newRow("token of 0x7FFFFFFF") << head + be32(0x7FFFFFFF) + QByteArray(1000, 't');
        // The token and capability are valid here; only the key length, 33, is rejected.
        QTest::newRow("key of 33 bytes") << head + be32(Token.size()) + Token + be32(7) + be32(33) + QByteArray(33, 'k');
        // A token length of 1000 is accepted as a length, so it is the 5000-byte key field that
        // has to end the connection.
        QTest::newRow("endless bytes") << head + be32(1000) + QByteArray(1000, 't') + be32(7) + be32(5000) +
                                              QByteArray(5000, 'k');
    }

    void oversizedFieldsCloseTheConnection()
    {
        QFETCH(QByteArray, bytes);
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        LogCapture log;
        viewer.send(bytes);
        // Well before the handshake time limit.
        QVERIFY(viewer.waitForClose(5000));
        QVERIFY(viewer.buffer.isEmpty());
        QVERIFY(log.contains(QStringLiteral("invalid handshake from 127.0.0.1")));
        QTRY_VERIFY_WITH_TIMEOUT(test.server->clients().empty(), 5000);
    }

    void silentConnectionIsClosedAfterTenSeconds()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        QVERIFY(viewer.connectTo(quint16(test.server->controlPort())));
        // The first 20 bytes of a valid hello start the handshake but never complete it.
        viewer.send(viewer.hello(Token, 7).left(20));
        // The connection is still open after 5 s and must close within the next 20 s, with no
        // reply written.
        QVERIFY(!viewer.waitForClose(5000));
        QVERIFY(viewer.waitForClose(20000));
        QVERIFY(viewer.buffer.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(test.server->clients().empty(), 5000);
    }

    void twoHellosWithOneToken()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer first;
        ScriptedViewer second;
        QVERIFY(first.connectTo(quint16(test.server->controlPort())));
        QVERIFY(second.connectTo(quint16(test.server->controlPort())));
        first.send(first.hello(Token, 7));
        second.send(second.hello(Token, 6));
        const auto firstReply = first.waitForReply();
        const auto secondReply = second.waitForReply();
        QVERIFY(firstReply && secondReply);
        QCOMPARE(int(firstReply->status), 0);
        QCOMPARE(int(secondReply->status), 0);
        // Each viewer gets its own SSRC and its own wrapping of the key, yet both open to the same
        // 30-byte master key.
        QVERIFY(firstReply->clientSsrc != secondReply->clientSsrc);
        QVERIFY(firstReply->wrappedKey != secondReply->wrappedKey);
        const auto key = first.openMasterKey(*firstReply, Token);
        QCOMPARE(key.size(), 30);
        QCOMPARE(second.openMasterKey(*secondReply, Token), key);
        // Another token cannot open it.
        QVERIFY(first.openMasterKey(*firstReply, Token + "x").isEmpty());
    }

    void tcpViewerGetsCapturedFrames()
    {
        DemoTestServer test(Token, FreePort::freePort(), 0, {}, false, &m_screen);
        ScriptedViewer viewer;
        const auto reply = viewer.join(test.server->controlPort(), Token, 6);
        QVERIFY(reply.has_value());
        QCOMPARE(int(reply->status), 0);
        const auto key = viewer.openMasterKey(*reply, Token);
        QCOMPARE(key.size(), 30);
        LbxDemoCrypto::Srtp inbound(key, LbxDemoCrypto::Srtp::Direction::Inbound);

        // The screen keeps changing, so frames keep coming.
        int phase = 1;
        QList<ScriptedViewer::Message> messages;
        QElapsedTimer timer;
        timer.start();
        int media = 0;
        // Each new phase repaints the VNC screen differently, so the capture keeps producing
        // frames until 12 media messages have come or 60 s have passed.
        while (media < 12 && timer.elapsed() < 60000) {
            m_screen.vnc.paintGradient(phase++);
            for (const auto& message : viewer.waitForMessages(2, 1, 100)) {
                messages.append(message);
                media += message.type == 2 ? 1 : 0;
            }
        }
        QVERIFY2(media >= 12, qPrintable(QString::number(media)));

        // The session update comes before any media and carries the captured 320 x 240 size and
        // codec 0.
        QCOMPARE(messages.first().type, qint8(0));
        QCOMPARE(messages.first().session.width, qint16(320));
        QCOMPARE(messages.first().session.height, qint16(240));
        QCOMPARE(messages.first().session.codec, qint8(0));

        QList<quint16> sequences;
        for (const auto& message : std::as_const(messages)) {
            if (message.type != 2) {
                continue;
            }
            auto packet = message.bytes;
            // Sender reports arrive mixed with media; they are unprotected with the RTCP context
            // and then left out of the sequence check.
            if (LbxDemoRtp::isRtcpPacket(packet)) {
                QVERIFY(inbound.unprotectRtcp(packet));
                continue;
            }
            QVERIFY(inbound.unprotect(packet));
            LbxDemoRtp::RtpHeader header;
            const auto offset = LbxDemoRtp::parseRtpHeader(packet, header);
            QVERIFY(offset > 0);
            if (header.ssrc != reply->session.videoSsrc) {
                continue; // a cursor position
            }
            QCOMPARE(header.payloadType, quint8(96));
            // Only the first video packet is inspected: its VP8 descriptor must mark the start of
            // a frame that is not droppable.
            if (sequences.isEmpty()) {
                // The viewer's first video packet starts a key frame.
                bool droppable = true;
                bool start = false;
                int pictureId = 0;
                bool tidPresent = false;
                int tid = -1;
                const auto data = LbxDemoRtp::parseVp8Descriptor(packet, offset, droppable, start, pictureId,
                                                                  tidPresent, tid);
                QVERIFY(data > 0);
                QVERIFY(start);
                QVERIFY(!droppable);
                // VP8 key frame: the lowest bit of the first byte is 0.
                QCOMPARE(packet.at(data) & 1, 0);
            }
            sequences.append(header.sequence);
        }
        // The quint16 cast lets the sequence numbers wrap, so 65535 followed by 0 still counts as
        // consecutive.
        QVERIFY(sequences.size() >= 3);
        for (int i = 1; i < sequences.size(); ++i) {
            QCOMPARE(sequences[i], quint16(sequences[i - 1] + 1));
        }
    }

private:
    QTemporaryDir m_programData;
    // All tests share one captured screen; each test's server captures it for as long as that test
    // runs.
    CapturedScreen m_screen;
};

CORLAN_TEST_GUILESS_MAIN(DemoServerCaptureTest)
#include "test_demoservercapture.moc"
