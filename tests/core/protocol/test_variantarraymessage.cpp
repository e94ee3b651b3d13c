/*
 * Tests the framing of VariantArrayMessage: a 4-byte big-endian payload length followed by the
 * values in VariantStream form. messageBytes builds frames into a QBuffer, and SocketPair carries
 * them over loopback TCP. Together they check the exact bytes on the wire, the refusal to send
 * past MaxMessageSize, and that isReadyForReceive and a failed receive leave incomplete frames
 * unread. They also check that back-to-back frames are split correctly and that an oversized
 * length closes the connection. The tests build a fresh VariantArrayMessage for each frame, on the
 * same device, and read its values after receive in write order.
 */
#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

#include "TestEnvironment.h"
#include "VariantArrayMessage.h"

namespace
{
// Encodes a quint32 the way QDataStream does by default, big-endian, which matches the length
// prefix and the type ids inside the frames.
QByteArray bigEndian(quint32 value)
{
    QByteArray data;
    QDataStream(&data, QIODevice::WriteOnly) << value;
    return data;
}

// Writes the values as one frame and returns its bytes. A refused send gives an empty array, which
// cannot be mistaken for an empty message because that one is the four zero bytes of its length.
QByteArray messageBytes(const QVariantList& values)
{
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    VariantArrayMessage message(&target);
    for (const auto& value : values) {
        message.write(value);
    }
    if (!message.send()) {
        return {};
    }
    return target.data();
}

// Two connected TCP sockets on the loopback interface.
class SocketPair
{
public:
    // Both waits are bounded at 30 seconds. If no connection arrives, peer stays null and
    // isConnected reports false, which every test checks before using peer.
    SocketPair()
    {
        server.listen(QHostAddress::LocalHost);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (server.waitForNewConnection(30000)) {
            peer = server.nextPendingConnection();
        }
        client.waitForConnected(30000);
    }

    bool isConnected() const
    {
        return peer && client.state() == QAbstractSocket::ConnectedState;
    }

    // Sends the bytes from the client and waits until the peer has all of them buffered.
    bool transfer(const QByteArray& data)
    {
        // Counting from what the peer already holds lets transfer be called again while earlier
        // bytes are still unread, as partialMessageIsNotConsumed does.
        const auto expected = peer->bytesAvailable() + data.size();
        client.write(data);
        client.flush();
        // One readyRead may deliver only part of the data, so the loop keeps waiting until the
        // full count arrives or a wait times out.
        while (peer->bytesAvailable() < expected) {
            if (!peer->waitForReadyRead(30000)) {
                return false;
            }
        }
        // Checking for equality rather than at least makes any extra, unexpected bytes a failure.
        return peer->bytesAvailable() == expected;
    }

    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* peer{nullptr};
};
}

class VariantArrayMessageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wireForm()
    {
        // The payload of one int is 9 bytes: a 4-byte type id, a 1-byte null flag of zero and the
        // 4-byte value. The frame starts with that 9 as its length.
        QCOMPARE(messageBytes({5}), bigEndian(9) + bigEndian(QMetaType::Int) + QByteArray(1, '\0') + bigEndian(5));
        // A frame with no values is just a zero length.
        QCOMPARE(messageBytes({}), QByteArray(4, '\0'));

        QBuffer target;
        target.open(QIODevice::WriteOnly);
        VariantArrayMessage message(&target);
        // Payload sizes add up as 9 for the int, 11 for the one-character string (type id 4, flag
        // 1, length 4, one UTF-16 unit 2) and 6 for the bool (4, 1, 1), so 26 in all.
        message.write(1).write(QStringLiteral("a")).write(true);
        QVERIFY(message.send());
        // size() counts only the payload, so the device holds four more bytes for the length
        // prefix.
        QCOMPARE(message.size(), 9 + 11 + 6);
        QCOMPARE(target.data().left(4), bigEndian(9 + 11 + 6));
        QCOMPARE(target.size(), 4 + message.size());
    }

    void sizeLimitOnSending_data()
    {
        QTest::addColumn<int>("extraBytes");
        QTest::addColumn<bool>("sent");
        QTest::newRow("at limit") << 0 << true;
        QTest::newRow("one byte over") << 1 << false;
    }

    void sizeLimitOnSending()
    {
        QFETCH(int, extraBytes);
        QFETCH(bool, sent);

        // Two byte arrays of 9 header bytes each fill the message to the limit exactly.
        const auto firstSize = int(VariantStream::MaxByteArraySize);
        // With MaxByteArraySize as the first array, the second gets what is left after both 9-byte
        // headers, so the payload is exactly MaxMessageSize plus extraBytes.
        const auto secondSize = int(VariantArrayMessage::MaxMessageSize) - firstSize - 2 * 9 + extraBytes;

        QBuffer target;
        target.open(QIODevice::WriteOnly);
        VariantArrayMessage message(&target);
        message.write(QByteArray(firstSize, 'a')).write(QByteArray(secondSize, 'b'));
        // The oversized payload is still taken by write, and size() already shows it before
        // sending.
        QCOMPARE(message.size(), qint64(VariantArrayMessage::MaxMessageSize) + extraBytes);

        if (!sent) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("refusing to send oversized variant message")));
        }
        QCOMPARE(message.send(), sent);
        // A refused send writes nothing at all, not even the length prefix.
        QCOMPARE(target.size(), sent ? message.size() + 4 : 0);

        if (sent) {
            // Reopening for reading rewinds the same QBuffer, so the frame just written can be
            // received from its start.
            target.close();
            target.open(QIODevice::ReadOnly);
            VariantArrayMessage received(&target);
            QVERIFY(received.isReadyForReceive());
            QVERIFY(received.receive());
            QCOMPARE(received.read().toByteArray().size(), firstSize);
            QCOMPARE(received.read().toByteArray().size(), secondSize);
        }
    }

    void readiness_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("ready");

        // A two-value frame, cut below at points inside the length field, at its end and just
        // before the payload's end.
        const auto complete = messageBytes({QStringLiteral("hello"), 42});
        QTest::newRow("nothing") << QByteArray() << false;
        QTest::newRow("three bytes") << complete.left(3) << false;
        QTest::newRow("length field only") << complete.left(4) << false;
        QTest::newRow("one payload byte missing") << complete.chopped(1) << false;
        QTest::newRow("complete") << complete << true;
        QTest::newRow("complete and more") << complete + complete.left(5) << true;
        QTest::newRow("empty message") << QByteArray(4, '\0') << true;
        // A length equal to MaxMessageSize is allowed, so this row is merely not ready instead of
        // closing the device as a larger length would.
        QTest::newRow("largest length, no payload") << bigEndian(VariantArrayMessage::MaxMessageSize) << false;
    }

    void readiness()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, ready);

        QBuffer device(&data);
        device.open(QIODevice::ReadOnly);
        // Whatever the answer, checking readiness must leave the device open and unread at
        // position 0, so a later receive still sees the whole frame.
        QCOMPARE(VariantArrayMessage(&device).isReadyForReceive(), ready);
        QVERIFY(device.isOpen());
        QCOMPARE(device.pos(), 0);
    }

    void messagesBackToBackOnASocket()
    {
        SocketPair sockets;
        QVERIFY(sockets.isConnected());

        const QVariantList first{QUuid::createUuid(), 7, QVariantMap{{QStringLiteral("0"), QStringLiteral("x")}}};
        const QVariantList second{QByteArray("payload"), QStringList{QStringLiteral("a"), QStringLiteral("b")}};
        // All three frames go out in one write, so the peer buffers them together and each read
        // below must find its frame boundary from the length prefix.
        QVERIFY(sockets.transfer(messageBytes(first) + messageBytes(second) + messageBytes({})));

        for (const auto& expected : {first, second, QVariantList{}}) {
            // Each frame gets its own message object on the same socket, and receive takes only
            // that frame's bytes, leaving the next one buffered.
            VariantArrayMessage message(sockets.peer);
            QVERIFY(message.isReadyForReceive());
            QVERIFY(message.receive());
            for (const auto& value : expected) {
                QCOMPARE(message.read(), value);
            }
            // Reading past the last value of a frame yields an invalid QVariant instead of
            // spilling into the next frame.
            QVERIFY(!message.read().isValid());
        }
        QCOMPARE(sockets.peer->bytesAvailable(), 0);
        QVERIFY(!VariantArrayMessage(sockets.peer).isReadyForReceive());
    }

    void partialMessageIsNotConsumed()
    {
        SocketPair sockets;
        QVERIFY(sockets.isConnected());

        const auto data = messageBytes({QStringLiteral("complete me"), 99});
        // The cuts fall inside the length field, exactly at its end, and one byte short of the
        // payload's end.
        for (const auto size : {2, 4, int(data.size()) - 1}) {
            QVERIFY(sockets.transfer(data.left(size)));
            VariantArrayMessage message(sockets.peer);
            QVERIFY(!message.isReadyForReceive());
            QVERIFY(!message.receive());
            // Neither the readiness check nor the failed receive takes any bytes off the socket.
            QCOMPARE(sockets.peer->bytesAvailable(), size);

            // Start over with the next size.
            sockets.peer->readAll();
        }

        // A receive on an incomplete frame leaves its 7 bytes buffered, so the rest can arrive
        // later and a new message object still reads the whole frame.
        QVERIFY(sockets.transfer(data.left(7)));
        QVERIFY(!VariantArrayMessage(sockets.peer).receive());
        QVERIFY(sockets.transfer(data.mid(7)));

        VariantArrayMessage message(sockets.peer);
        QVERIFY(message.isReadyForReceive());
        QVERIFY(message.receive());
        QCOMPARE(message.read(), QVariant(QStringLiteral("complete me")));
        QCOMPARE(message.read(), QVariant(99));
        QCOMPARE(sockets.peer->bytesAvailable(), 0);
    }

    void oversizedLengthClosesTheDevice_data()
    {
        QTest::addColumn<bool>("checkReadinessFirst");
        QTest::newRow("isReadyForReceive") << true;
        QTest::newRow("receive") << false;
    }

    void oversizedLengthClosesTheDevice()
    {
        QFETCH(bool, checkReadinessFirst);

        SocketPair sockets;
        QVERIFY(sockets.isConnected());
        // A length one above MaxMessageSize is refused without waiting for a payload, and the 16
        // trailing bytes show the device is closed even with data pending.
        QVERIFY(sockets.transfer(bigEndian(VariantArrayMessage::MaxMessageSize + 1) + QByteArray(16, 'x')));

        VariantArrayMessage message(sockets.peer);
        if (checkReadinessFirst) {
            // The number in the expected warning is the length just sent, so this pattern only
            // matches while MaxMessageSize is 33554432.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("invalid variant message size 33554433")));
            QVERIFY(!message.isReadyForReceive());
        } else {
            QVERIFY(!message.receive());
        }
        // Closing the peer socket makes the client see the disconnect, which the timed compare
        // waits for.
        QVERIFY(!sockets.peer->isOpen());
        QTRY_COMPARE_WITH_TIMEOUT(sockets.client.state(), QAbstractSocket::UnconnectedState,
                                  TestEnvironment::ConditionTimeout);
    }

    void receivedValuesAreValidated()
    {
        QByteArray payload;
        {
            QDataStream stream(&payload, QIODevice::WriteOnly);
            // Building the payload directly with QDataStream puts a double, which the reader
            // refuses, into a correctly framed message.
            stream.setVersion(QDataStream::Qt_5_4);
            stream << QVariant(2.5) << QVariant(1);
        }
        QByteArray data = bigEndian(quint32(payload.size())) + payload;
        QBuffer device(&data);
        device.open(QIODevice::ReadOnly);

        VariantArrayMessage message(&device);
        // Framing is judged apart from content, so receive succeeds on a well-formed frame even
        // though its values are refused.
        QVERIFY(message.receive());
        // The refused double makes the following int unreadable too, yet receive has already taken
        // the whole frame, leaving the device at its end.
        QVERIFY(!message.read().isValid());
        QVERIFY(!message.read().isValid());
        QVERIFY(device.atEnd());
    }
};

CORLAN_TEST_GUILESS_MAIN(VariantArrayMessageTest)
#include "test_variantarraymessage.moc"
