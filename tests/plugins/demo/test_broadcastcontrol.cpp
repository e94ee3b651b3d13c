/*
 * Checks the broadcast control protocol's wire format: the port and multicast-group arithmetic,
 * the byte layout of the hello, reply, session, cursor, media and client messages, and how the
 * parsers judge partial, oversized or foreign input. Each test builds messages with the encoder
 * functions and feeds them to parseHello, parseReply, parseClientMessage, parseServerMessage or
 * the device readers, so one test covers both directions. The tests inspect the status, consumed,
 * needed, value and reason fields of the returned ReadResult. Incomplete, invalid and unknown-type
 * results consume nothing, so a caller can retry once more bytes arrive. The helpers in the
 * anonymous namespace build expected bytes by hand.
 */
#include <QBuffer>
#include <QDataStream>
#include <QHostAddress>
#include <QtTest>

#include "LbxDemoControl.h"
#include "TestEnvironment.h"

using namespace LbxDemoControl;
using LbxDemoProtocol::ControlMessage;

namespace
{

// Turns a hex literal into raw bytes; at call sites adjacent string literals concatenate, so each
// field can be written as its own group.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Four bytes, most significant first, used to forge length fields; for example be32(1025) gives 00
// 00 04 01.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, 0);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// Writes each UTF-16 code unit high byte first, matching the big-endian QString payload of
// QDataStream; 14 characters give 28 bytes.
QByteArray utf16(const QString& text)
{
    QByteArray bytes;
    for (const auto c : text) {
        bytes.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
    }
    return bytes;
}

// Several fields hold values whose encoding is easy to spot: the negative originX tests sign
// handling, and the SSRCs 0x80000001 and 0xFFFFFFFF set the top bit of unsigned 32-bit fields.
// Several tests share this record, so changing a field changes their expected bytes.
LbxDemoSessionInfo sampleSession()
{
    LbxDemoSessionInfo info;
    info.codec = 1;
    info.width = 1920;
    info.height = 1080;
    info.originX = -1920;
    info.originY = 16;
    info.multicastGroup = QStringLiteral("239.255.83.152");
    info.mediaPort = 21500;
    info.videoSsrc = 0x80000001u;
    info.fecSsrc = 3;
    info.cursorSsrc = 0xFFFFFFFFu;
    info.audioSsrc = 0;
    return info;
}

}

class BroadcastControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each step of one in the control port moves the media port by two, keeps RTCP one above media
    // and raises the group's last octet by one: 21403 is offset 3, so media is 21500 + 6 = 21506,
    // RTCP is 21507 and the group ends in .155.
    void portsAndGroupFollowTheControlPort_data()
    {
        QTest::addColumn<int>("controlPort");
        QTest::addColumn<int>("media");
        QTest::addColumn<int>("rtcp");
        QTest::addColumn<QString>("group");
        QTest::newRow("default") << 21400 << 21500 << 21501 << QStringLiteral("239.255.83.152");
        QTest::newRow("offset 1") << 21401 << 21502 << 21503 << QStringLiteral("239.255.83.153");
        QTest::newRow("offset 3") << 21403 << 21506 << 21507 << QStringLiteral("239.255.83.155");
    }

    void portsAndGroupFollowTheControlPort()
    {
        QFETCH(int, controlPort);
        QFETCH(int, media);
        QFETCH(int, rtcp);
        QFETCH(QString, group);
        QCOMPARE(mediaPort(controlPort), media);
        QCOMPARE(rtcpPort(controlPort), rtcp);
        QCOMPARE(multicastGroup(controlPort), group);
    }

    // Expected layout, all big-endian: four-byte magic, 16-bit version 4, 32-bit token length 3
    // followed by the token, 32-bit flags 7, then 32-bit key length 32 followed by the key.
    void helloHasTheDocumentedBytes()
    {
        const QByteArray key(32, '\x11');
        const QByteArray bytes = helloMessage(QByteArray("tok"), 7, key);
        QCOMPARE(bytes, hex("4c444d31" "0004" "00000003") + "tok" + hex("00000007" "00000020") + key);
    }

    // The leading 00 is the message type, then comes the codec byte, width 0x0780 = 1920, height
    // 0x0438 = 1080, the two-byte 001e field, originX -1920 as fffff880, originY 16, the group's
    // byte length 0x1c = 28 and its UTF-16 text, media port 0x53fc = 21500, and the four SSRCs.
    void sessionRecordHasTwelveFieldsInOrder()
    {
        const auto info = sampleSession();
        const QByteArray bytes = sessionUpdateMessage(info);
        QCOMPARE(bytes,
                 hex("00" "01" "0780" "0438" "001e" "fffff880" "00000010" "0000001c") +
                     utf16(QStringLiteral("239.255.83.152")) +
                     hex("53fc" "80000001" "00000003" "ffffffff" "00000000"));
    }

    void emptyGroupIsAnEmptyTextNotANullOne()
    {
        LbxDemoSessionInfo info;
        info.multicastGroup = QString(); // null on purpose
        const QByteArray bytes = sessionUpdateMessage(info);
        // The message is one type byte, 15 bytes of fixed fields before the group, a 4-byte length
        // and 18 bytes after it (a 2-byte port and four 4-byte SSRCs). The length at offset 16
        // must be 0, not the 0xFFFFFFFF that QDataStream writes for a null QString.
        QCOMPARE(bytes.size(), 1 + 15 + 4 + 18);
        QCOMPARE(bytes.mid(16, 4), hex("00000000"));
    }

    void sessionRecordRoundTripsThroughTheDataStream()
    {
        const auto info = sampleSession();
        QByteArray bytes;
        {
            // The inner scope destroys the writing stream before the bytes are read back.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out.setVersion(StreamVersion);
            out << info;
        }
        // Streaming the record directly writes no type byte: 15 fixed bytes, a 4-byte length, 28
        // bytes of UTF-16 group text and 18 trailing bytes.
        QCOMPARE(bytes.size(), 15 + 4 + 28 + 18);
        QDataStream in(bytes);
        in.setVersion(StreamVersion);
        LbxDemoSessionInfo read;
        in >> read;
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(read == info);
        // atEnd shows the reader takes exactly what the writer produced, with nothing left over.
        QVERIFY(in.atEnd());
    }

    void sessionRecordReadRefusesAnOversizedGroup()
    {
        // mid(1) drops the type byte, so offset 15 is the group length field; 0x7FFFFFF0 must be
        // refused before any attempt to read that many bytes.
        auto bytes = sessionUpdateMessage(sampleSession()).mid(1);
        bytes.replace(15, 4, be32(0x7FFFFFF0u));
        QDataStream in(bytes);
        in.setVersion(StreamVersion);
        LbxDemoSessionInfo read;
        in >> read;
        QCOMPARE(in.status(), QDataStream::ReadCorruptData);
        // A refused read leaves the target equal to a default-constructed record rather than
        // half-filled.
        QVERIFY(read == LbxDemoSessionInfo());
    }

    void helloIsCompleteOnlyWithItsLastByte()
    {
        const QByteArray key(32, '\x22');
        const QByteArray bytes = helloMessage(QByteArray(128, 'T'), 6, key);
        // Tries every proper prefix, from empty to one byte short. Each must ask for more bytes
        // than it has, so a caller can wait for result.needed bytes before trying again.
        for (int length = 0; length < bytes.size(); ++length) {
            Hello hello;
            const auto result = parseHello(QByteArrayView(bytes).first(length), hello);
            QCOMPARE(int(result.status), int(ReadStatus::Incomplete));
            QCOMPARE(result.consumed, 0);
            QVERIFY(result.needed > length);
            QVERIFY(hello.token.isEmpty());
        }
        Hello hello;
        // A UseTcp message after the hello checks that consumed stops at the hello's own end and
        // does not swallow the next message.
        const auto result = parseHello(QByteArray(bytes + useTcpMessage()), hello);
        QCOMPARE(int(result.status), int(ReadStatus::Complete));
        QCOMPARE(result.consumed, bytes.size());
        QCOMPARE(hello.token, QByteArray(128, 'T'));
        QCOMPARE(hello.flags, 6);
        QCOMPARE(hello.publicKey, key);
    }

    void helloOfAnotherVersionIsJudgedOnItsFirstSixBytes()
    {
        const QByteArray bytes = hex("4c444d31" "0003");
        Hello hello;
        // Only the magic and the 16-bit version are present, and that is already enough to reject
        // version 3. Unlike Incomplete or Invalid, this result counts the six header bytes as
        // consumed and reports the version through value.
        const auto result = parseHello(bytes, hello);
        QCOMPARE(int(result.status), int(ReadStatus::VersionMismatch));
        QCOMPARE(result.value, 3);
        QCOMPARE(result.consumed, 6);
    }

    void helloWithAWrongMagicIsRefusedWhenComplete()
    {
        auto bytes = helloMessage(QByteArray("token"), 7, QByteArray(32, 'k'));
        bytes[0] = 'X';
        Hello hello;
        // With the magic spoiled, a hello one byte short still reads as Incomplete: the magic is
        // judged only once the whole hello has arrived.
        QCOMPARE(int(parseHello(bytes.first(bytes.size() - 1), hello).status), int(ReadStatus::Incomplete));
        const auto result = parseHello(bytes, hello);
        QCOMPARE(int(result.status), int(ReadStatus::BadMagic));
        QCOMPARE(result.consumed, 0);
    }

    void helloFieldLengthsAreJudgedBeforeTheirBytes_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        // head is the magic plus version 4 and tail is flags 7; every row ends right after a
        // length field, so the parser must refuse the length itself without waiting for the bytes
        // it announces.
        const auto head = hex("4c444d31" "0004");
        const auto tail = hex("00000007");
        // Token lengths of 1025 bytes and above are refused, up to the largest 32-bit values.
        QTest::newRow("token 100 MB") << head + be32(100 * 1024 * 1024);
        QTest::newRow("token 0x7FFFFFFF") << head + be32(0x7FFFFFFFu);
        QTest::newRow("token 1025") << head + be32(1025);
        // be32(4) + "abcd" is a legal token, so only the key length is at fault here; it must be
        // exactly 32, so 31, 33, 0 and the null marker 0xFFFFFFFF all fail.
        QTest::newRow("key 33") << head + be32(4) + "abcd" + tail + be32(33);
        QTest::newRow("key 31") << head + be32(4) + "abcd" + tail + be32(31);
        QTest::newRow("key null") << head + be32(4) + "abcd" + tail + be32(0xFFFFFFFFu);
        QTest::newRow("key 0") << head + be32(4) + "abcd" + tail + be32(0);
    }

    void helloFieldLengthsAreJudgedBeforeTheirBytes()
    {
        QFETCH(QByteArray, prefix);
        Hello hello;
        const auto result = parseHello(prefix, hello);
        QCOMPARE(int(result.status), int(ReadStatus::Invalid));
        QCOMPARE(result.consumed, 0);
        QVERIFY(!result.reason.isEmpty());
    }

    void helloAcceptsTheLongestToken()
    {
        const QByteArray bytes = helloMessage(QByteArray(MaxTokenSize, 'x'), 4, QByteArray(32, 'k'));
        // A hello carrying the largest allowed token must fit within MaxUnreadBeforeHello, or a
        // reader that bounds its unread bytes would drop a valid hello.
        QVERIFY(bytes.size() <= MaxUnreadBeforeHello);
        Hello hello;
        QCOMPARE(int(parseHello(bytes, hello).status), int(ReadStatus::Complete));
        QCOMPARE(hello.token.size(), MaxTokenSize);
    }

    void acceptedReplyRoundTrips()
    {
        const QByteArray bytes =
            acceptReply(QByteArray(32, 's'), QByteArray(58, 'w'), sampleSession(), 0xDEADBEEFu) + mediaMessage("x");
        // Bytes 0 to 4 are the magic and reply status 0 for acceptance. mediaMessage("x") appends
        // 6 bytes (type, 32-bit length 1, one payload byte), so prefixes shorter than size - 6 are
        // Incomplete and consumed equals size - 6.
        QCOMPARE(bytes.left(5), hex("4c444d31" "00"));
        Reply reply;
        for (int length = 0; length < bytes.size() - 6; ++length) {
            QCOMPARE(int(parseReply(QByteArrayView(bytes).first(length), reply).status), int(ReadStatus::Incomplete));
        }
        const auto result = parseReply(bytes, reply);
        QCOMPARE(int(result.status), int(ReadStatus::Complete));
        QCOMPARE(result.consumed, bytes.size() - 6);
        QCOMPARE(reply.serverPublicKey, QByteArray(32, 's'));
        QCOMPARE(reply.wrappedKey, QByteArray(58, 'w'));
        QVERIFY(reply.session == sampleSession());
        QCOMPARE(reply.clientSsrc, 0xDEADBEEFu);
    }

    void refusalsAreMagicAndStatusOnly_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("invalid token") << int(ReplyStatus::InvalidToken);
        QTest::newRow("version mismatch") << int(ReplyStatus::VersionMismatch);
    }

    void refusalsAreMagicAndStatusOnly()
    {
        QFETCH(int, status);
        const QByteArray bytes = rejectReply(ReplyStatus(status));
        // A refusal is five bytes, the magic and the status byte, with no body; value echoes the
        // status and all five bytes count as consumed.
        QCOMPARE(bytes, hex("4c444d31") + char(status));
        Reply reply;
        const auto result = parseReply(bytes, reply);
        QCOMPARE(int(result.status), int(ReadStatus::Rejected));
        QCOMPARE(result.value, status);
        QCOMPARE(result.consumed, 5);
    }

    void replyKeyFieldsAreBounded()
    {
        // After the accepted status comes a 32-bit key length, and 0x7FFFFFFF must be refused
        // before any bytes are waited for.
        const QByteArray bytes = hex("4c444d31" "00") + be32(0x7FFFFFFFu);
        Reply reply;
        QCOMPARE(int(parseReply(bytes, reply).status), int(ReadStatus::Invalid));
    }

    void clientMessagesRoundTrip()
    {
        const QByteArray bytes = useTcpMessage() + rtcpMessage("feedback") + useMulticastMessage();
        // UseTcp and UseMulticast are one type byte each, while Rtcp carries a 32-bit length of 8
        // before its payload.
        QCOMPARE(bytes, hex("03" "04" "00000008") + "feedback" + hex("05"));
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        ClientMessage message;
        QCOMPARE(int(readClientMessage(buffer, message).status), int(ReadStatus::Complete));
        QCOMPARE(int(message.type), int(ControlMessage::UseTcp));
        QCOMPARE(int(readClientMessage(buffer, message).status), int(ReadStatus::Complete));
        QCOMPARE(int(message.type), int(ControlMessage::Rtcp));
        QCOMPARE(message.packet, QByteArray("feedback"));
        QCOMPARE(int(readClientMessage(buffer, message).status), int(ReadStatus::Complete));
        QCOMPARE(int(message.type), int(ControlMessage::UseMulticast));
        // Once the three messages are read the device is empty, and that reads as Incomplete
        // rather than as an error.
        QCOMPARE(int(readClientMessage(buffer, message).status), int(ReadStatus::Incomplete));
    }

    void unknownTypesAreReportedWithoutConsuming_data()
    {
        QTest::addColumn<bool>("fromServer");
        QTest::addColumn<int>("type");
        // Types valid in one direction are refused in the other: the client sends 3, 4 and 5, the
        // server sends 0, 1 and 2. The -1 row sends byte 0xff and expects value -1 back.
        QTest::newRow("client sends SessionUpdate") << false << 0;
        QTest::newRow("client sends Media") << false << 2;
        QTest::newRow("client sends 6") << false << 6;
        QTest::newRow("client sends -1") << false << -1;
        QTest::newRow("server sends UseTcp") << true << 3;
        QTest::newRow("server sends Rtcp") << true << 4;
        QTest::newRow("server sends 9") << true << 9;
    }

    void unknownTypesAreReportedWithoutConsuming()
    {
        QFETCH(bool, fromServer);
        QFETCH(int, type);
        const QByteArray bytes(1, char(type));
        ReadResult result;
        if (fromServer) {
            ServerMessage message;
            result = parseServerMessage(bytes, message);
        } else {
            ClientMessage message;
            result = parseClientMessage(bytes, message);
        }
        QCOMPARE(int(result.status), int(ReadStatus::UnknownType));
        QCOMPARE(result.value, type);
        QCOMPARE(result.consumed, 0);
    }

    void packetLengthsAreBounded_data()
    {
        QTest::addColumn<bool>("fromServer");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("rtcp") << false << hex("04") + be32(MaxPacketSize + 1);
        QTest::newRow("media") << true << hex("02") + be32(0x7FFFFFFFu);
        // Cursor header with type 01, shape 1, hotspot 0,0 and size 16 x 16, followed by an image
        // length one past MaxCursorImageSize.
        QTest::newRow("cursor") << true << hex("01" "00000001" "0000" "0000" "0010" "0010") + be32(MaxCursorImageSize + 1);
        // A session update with zeroed fields up to the group length. MaxGroupBytes + 2 is even
        // but over the limit, while 3 is small but odd and cannot hold whole UTF-16 units.
        QTest::newRow("group") << true << hex("00" "00" "0000" "0000" "001e" "00000000" "00000000") + be32(MaxGroupBytes + 2);
        QTest::newRow("odd group") << true << hex("00" "00" "0000" "0000" "001e" "00000000" "00000000") + be32(3);
    }

    void packetLengthsAreBounded()
    {
        QFETCH(bool, fromServer);
        QFETCH(QByteArray, bytes);
        ReadResult result;
        if (fromServer) {
            ServerMessage message;
            result = parseServerMessage(bytes, message);
        } else {
            ClientMessage message;
            result = parseClientMessage(bytes, message);
        }
        QCOMPARE(int(result.status), int(ReadStatus::Invalid));
    }

    void serverMessagesRoundTripThroughADevice()
    {
        CursorShape shape;
        shape.shapeId = 42;
        shape.hotspotX = 3;
        shape.hotspotY = 4;
        shape.width = 64;
        shape.height = 64;
        shape.image = QByteArray(64 * 64 * 4, '\x7f');
        const QByteArray packet(1300, 'p');
        const QByteArray bytes = cursorShapeMessage(shape) + sessionUpdateMessage(sampleSession()) + mediaMessage(packet);
        // The cursor header is 17 bytes: type 01, shape 42, hotspot 3,4, 64 x 64, and image length
        // 0x4000 = 64 x 64 x 4.
        QCOMPARE(bytes.left(17), hex("01" "0000002a" "0003" "0004" "0040" "0040" "00004000"));

        // Delivered in pieces, as a socket would; each message is taken once it is whole.
        QBuffer buffer;
        // ReadWrite lets the test append at the end and read from a saved position on the same
        // buffer.
        buffer.open(QIODevice::ReadWrite);
        QList<ServerMessage> messages;
        // The 17772 bytes (16401 cursor, 66 session, 1305 media) arrive in 18 pieces of at most
        // 1000 bytes.
        for (int offset = 0; offset < bytes.size(); offset += 1000) {
            // Saves the read position, appends the piece at the end and seeks back. This works
            // only if an Incomplete read leaves the position at the start of the unfinished
            // message.
            const auto position = buffer.pos();
            buffer.seek(buffer.size());
            buffer.write(bytes.mid(offset, 1000));
            buffer.seek(position);
            for (;;) {
                ServerMessage message;
                const auto result = readServerMessage(buffer, message);
                if (result.status != ReadStatus::Complete) {
                    QCOMPARE(int(result.status), int(ReadStatus::Incomplete));
                    break;
                }
                messages.append(message);
            }
        }
        QCOMPARE(messages.size(), 3);
        QCOMPARE(int(messages[0].type), int(ControlMessage::CursorShape));
        QCOMPARE(messages[0].cursorShape.shapeId, 42);
        QCOMPARE(messages[0].cursorShape.image, shape.image);
        QCOMPARE(int(messages[1].type), int(ControlMessage::SessionUpdate));
        QVERIFY(messages[1].session == sampleSession());
        QCOMPARE(int(messages[2].type), int(ControlMessage::Media));
        QCOMPARE(messages[2].packet, packet);
        // atEnd shows every byte was taken and nothing was left buffered.
        QVERIFY(buffer.atEnd());
    }

    void addressesAreTakenInTheirIpv4Form()
    {
        // An IPv4-mapped IPv6 address is unwrapped to plain IPv4, while plain IPv4 and true IPv6
        // addresses come back as given.
        QCOMPARE(plainAddress(QHostAddress(QStringLiteral("::ffff:10.1.2.3"))), QHostAddress(QStringLiteral("10.1.2.3")));
        QCOMPARE(plainAddress(QHostAddress(QStringLiteral("10.1.2.3"))), QHostAddress(QStringLiteral("10.1.2.3")));
        QCOMPARE(plainAddress(QHostAddress(QStringLiteral("fe80::1"))), QHostAddress(QStringLiteral("fe80::1")));
        // The loopback interface is no wireless link; an address no interface holds is none either.
        QVERIFY(!isWirelessInterfaceAddress(QHostAddress::LocalHost));
        QVERIFY(!isWirelessInterfaceAddress(QHostAddress(QStringLiteral("::ffff:127.0.0.1"))));
        QVERIFY(!isWirelessInterfaceAddress(QHostAddress(QStringLiteral("192.0.2.77"))));
    }

    void sessionInfoTravelsThroughQueuedSignals()
    {
        // A valid metatype lets Qt copy the record across a queued connection; the QVariant round
        // trip checks that the copy compares equal.
        QVERIFY(QMetaType::fromType<LbxDemoSessionInfo>().isValid());
        const QVariant value = QVariant::fromValue(sampleSession());
        QVERIFY(value.value<LbxDemoSessionInfo>() == sampleSession());
    }
};

CORLAN_TEST_GUILESS_MAIN(BroadcastControlTest)
#include "test_broadcastcontrol.moc"
