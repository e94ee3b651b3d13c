/*
 * Exercises FeatureMessage: its construction defaults, how arguments are stored under enum keys,
 * the exact plain and RFB byte layout, a round trip over real TCP sockets using a read
 * transaction, and how receive() treats truncated, oversized, mistyped or missing values. The
 * helpers in the anonymous namespace serialize a message into a QBuffer, build arbitrary value
 * sequences with VariantArrayMessage to produce input no FeatureMessage would send, and feed bytes
 * back through receive(). registeredStringListLimit also registers a list limit with
 * FeatureMessageListLimits for one uid and command, outside any single message.
 */
#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

#include "FeatureMessage.h"
#include "FeatureMessageListLimits.h"
#include "TestEnvironment.h"
#include "VariantArrayMessage.h"

namespace
{
// Keys for setArgument and argument. A message stores each value under the enum's numeric value as
// a decimal string, so Text, Count and Seventh become "0", "1" and "7". The gap before 7 shows
// that the key follows the value, not the position.
enum class Argument {
    Text,
    Count,
    Seventh = 7
};

// A fixed uid, so that the expected wire bytes in wireBytes_data can spell it out.
const QUuid SampleUid(QStringLiteral("{1815941e-eaef-43ab-b9cd-5403dca3f749}"));

// Serializes with sendPlain into an in-memory buffer; an empty result means the send failed.
QByteArray plainBytes(const FeatureMessage& message)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    return message.sendPlain(&buffer) ? buffer.data() : QByteArray();
}

// Writes the raw values one after another, exactly as given. This lets tests produce a wrong type
// in the uid or command slot, a missing field or an oversized string.
QByteArray variantMessageBytes(const QVariantList& values)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    VariantArrayMessage message(&buffer);
    for (const auto& value : values) {
        message.write(value);
    }
    return message.send() ? buffer.data() : QByteArray();
}

// Receives from a buffer that holds the given bytes.
bool receiveFrom(QByteArray data, FeatureMessage& message)
{
    // data is taken by value because QBuffer wraps a modifiable array; the caller's bytes are left
    // untouched.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return message.receive(&buffer);
}
}

class FeatureMessageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults()
    {
        const FeatureMessage message;
        // A default-constructed message has a null uid, DefaultCommand and no arguments. The
        // two-argument constructor sets only the uid and the command.
        QVERIFY(message.featureUid().isNull());
        QCOMPARE(message.command(), FeatureMessage::DefaultCommand);
        QCOMPARE(message.command(), -1);
        QCOMPARE(FeatureMessage::InitCommand, -2);
        QVERIFY(message.arguments().isEmpty());

        const FeatureMessage withCommand(SampleUid, 3);
        QCOMPARE(withCommand.featureUid(), SampleUid);
        QCOMPARE(withCommand.command(), 3);
        QVERIFY(withCommand.arguments().isEmpty());
    }

    void arguments()
    {
        FeatureMessage message(SampleUid, 0);
        // An absent key yields an invalid QVariant rather than some default value.
        QVERIFY(!message.argument(Argument::Text).isValid());

        // setArgument returns the message itself, so calls chain. Setting the same key twice keeps
        // only the last value, which is why "7" maps to 7 and not to "replaced".
        message.setArgument(Argument::Text, QStringLiteral("first")).setArgument(Argument::Count, 2);
        message.setArgument(Argument::Seventh, QStringLiteral("replaced")).setArgument(Argument::Seventh, 7);

        const QVariantMap expected{{QStringLiteral("0"), QStringLiteral("first")},
                                   {QStringLiteral("1"), 2},
                                   {QStringLiteral("7"), 7}};
        QCOMPARE(message.arguments(), expected);
        QCOMPARE(message.argument(Argument::Text), QVariant(QStringLiteral("first")));
        QCOMPARE(message.argument(Argument::Seventh), QVariant(7));
    }

    void wireBytes_data()
    {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QByteArray>("plainHex");

        // length | uid: type 30, null flag, 16 bytes | command: type 2, null flag, 3 | arguments: type 8,
        // null flag, count, then key (length, UTF-16) and value per entry
        const QByteArray head = "0000001e 00 1815941eeaef43abb9cd5403dca3f749 00000002 00 00000003 00000008 00";
        // The length prefix does not count itself. The uid field takes 21 bytes, the command 9,
        // the map header 5 and the count 4, which gives 39, written as 0x27.
        QTest::newRow("no arguments") << QVariantMap() << QByteArray("00000027 " + head + " 00000000");
        // The one entry adds 4 bytes for the key length, 2 for the UTF-16 key and 9 for the int
        // value, so 39 + 15 = 54, written as 0x36.
        QTest::newRow("one argument") << QVariantMap{{QStringLiteral("0"), 5}}
                                      << QByteArray("00000036 " + head + " 00000001 00000002 0030 00000002 00 00000005");
    }

    void wireBytes()
    {
        QFETCH(QVariantMap, arguments);
        QFETCH(QByteArray, plainHex);

        FeatureMessage message(SampleUid, 3);
        if (!arguments.isEmpty()) {
            // Only the row's first value is used, and always under Text, whose key "0" matches the
            // expected bytes.
            message.setArgument(Argument::Text, arguments.first());
        }

        // fromHex skips the spaces, so the rows can group their fields for reading.
        const auto plain = QByteArray::fromHex(plainHex);

        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(message.sendPlain(&buffer));
        // Comparing the hex forms makes a failure print readable byte dumps.
        QCOMPARE(buffer.data().toHex(' '), plain.toHex(' '));

        // Emptying the buffer and seeking to 0 reuses the open device, so the RFB form starts at
        // offset 0.
        buffer.buffer().clear();
        buffer.seek(0);
        QVERIFY(message.sendAsRfbMessage(&buffer));
        // The RFB form is the plain form with one message type byte in front.
        QCOMPARE(buffer.data().toHex(' '), QByteArray::fromHex(QByteArray("29" + plainHex)).toHex(' '));
    }

    void roundTripOverRfbSocket()
    {
        // Real TCP sockets are used here, unlike the buffers elsewhere, so a message may arrive
        // split across several reads.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(30000));
        QVERIFY(server.waitForNewConnection(30000));
        auto* peer = server.nextPendingConnection();

        FeatureMessage first(SampleUid, 3);
        // A QByteArray argument next to the string checks that a second value type survives the
        // trip.
        first.setArgument(Argument::Text, QStringLiteral("hello")).setArgument(Argument::Count, QByteArray("x"));
        // The second message has InitCommand and no arguments, showing that a negative command and
        // an empty map come through as well.
        const FeatureMessage second(QUuid::createUuid(), FeatureMessage::InitCommand);
        QVERIFY(first.sendAsRfbMessage(&client));
        QVERIFY(second.sendAsRfbMessage(&client));
        QVERIFY(client.flush());

        // As a non-blocking reader does it: take the type byte, and put it back while the rest
        // of the message has not arrived yet.
        for (const auto& expected : {first, second}) {
            FeatureMessage received;
            for (;;) {
                // startTransaction records the read position. rollbackTransaction puts the type
                // byte and anything else read back into the socket's buffer, so the next attempt
                // starts at the type byte again.
                peer->startTransaction();
                char type = 0;
                // isReadyForReceive runs after the type byte has been consumed, so it judges only
                // the plain part. If that part is not complete, the loop waits for more data and
                // retries.
                if (peer->getChar(&type) && FeatureMessage::isReadyForReceive(peer)) {
                    QCOMPARE(type, FeatureMessage::RfbMessageType);
                    QVERIFY(received.receive(peer));
                    peer->commitTransaction();
                    break;
                }
                peer->rollbackTransaction();
                QVERIFY(peer->waitForReadyRead(30000));
            }
            QCOMPARE(received.featureUid(), expected.featureUid());
            QCOMPARE(received.command(), expected.command());
            QCOMPARE(received.arguments(), expected.arguments());
        }
        // No leftover bytes shows that each receive() consumed exactly one message.
        QCOMPARE(peer->bytesAvailable(), 0);
    }

    void failedReceiveKeepsContent_data()
    {
        QTest::addColumn<QByteArray>("data");
        // The complete plain form of a message with no arguments. The rows cut it to nothing, to 3
        // bytes and to all but the last byte, so both the length prefix and the body end up short.
        const auto complete = plainBytes(FeatureMessage(QUuid::createUuid(), 9));
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("three bytes") << complete.left(3);
        QTest::newRow("one byte missing") << complete.chopped(1);
    }

    void failedReceiveKeepsContent()
    {
        QFETCH(QByteArray, data);

        FeatureMessage message(SampleUid, 4);
        message.setArgument(Argument::Count, 1);
        const auto before = message.arguments();

        // The failed receive logs this warning; ignoring it keeps it from failing the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not receive message!")));
        QVERIFY(!receiveFrom(data, message));
        // A failed receive leaves the uid, command and arguments as they were before.
        QCOMPARE(message.featureUid(), SampleUid);
        QCOMPARE(message.command(), 4);
        QCOMPARE(message.arguments(), before);
    }

    void refusedOrMissingValuesBecomeEmpty_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("command");

        // The only string has one character more than half of VariantStream::MaxStringSize. The
        // row expects receive to succeed and keep the uid and command 5, while the arguments come
        // out empty.
        const QVariantMap oversizedArguments{{QStringLiteral("0"), QString(int(VariantStream::MaxStringSize / 2) + 1, u'a')}};
        QTest::newRow("oversized argument") << variantMessageBytes({SampleUid, 5, oversizedArguments}) << 5;
        // With only the uid present, the command becomes 0 and the arguments empty.
        QTest::newRow("uid only") << variantMessageBytes({SampleUid}) << 0;
        // A 64-bit 6 in the command slot still arrives as command 6.
        QTest::newRow("command of another type") << variantMessageBytes({SampleUid, Q_INT64_C(6), QVariantMap()}) << 6;
    }

    void refusedOrMissingValuesBecomeEmpty()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, command);

        // The starting uid, command and argument differ from every row's data, so each compare
        // shows that receive replaced them.
        FeatureMessage message(QUuid::createUuid(), 1);
        message.setArgument(Argument::Count, 1);
        QVERIFY(receiveFrom(data, message));
        QCOMPARE(message.featureUid(), SampleUid);
        QCOMPARE(message.command(), command);
        QVERIFY(message.arguments().isEmpty());
    }

    // Long lists of names pass in the messages registered for them, and only there.
    void registeredStringListLimit()
    {
        const QUuid listingUid(QStringLiteral("{0b8a3c7e-4d61-4a8e-9f1c-2e7d5b6a9c40}"));
        QStringList names;
        // The 5000 names are refused under the general element limit, as the empty arguments of
        // before show.
        for (int i = 0; i < 5000; ++i) {
            names.append(QStringLiteral("folder/file-%1.docx").arg(i));
        }
        FeatureMessage sent(listingUid, 6);
        sent.setArgument(Argument::Seventh, names);
        const auto bytes = plainBytes(sent);
        QVERIFY(!bytes.isEmpty());

        // With no limit registered, receive still succeeds; only the arguments come out empty.
        FeatureMessage before;
        QVERIFY(receiveFrom(bytes, before));
        QVERIFY(before.arguments().isEmpty());

        // An unregistered uid and command get VariantStream::MaxElements.
        QCOMPARE(FeatureMessageListLimits::stringListLimit(listingUid, 6), VariantStream::MaxElements);
        // Asking for the largest 32-bit value is capped at VariantStream::MaxStringListElements,
        // as the next compare shows.
        FeatureMessageListLimits::setStringListLimit(listingUid, 6, 0xFFFFFFFF);
        QCOMPARE(FeatureMessageListLimits::stringListLimit(listingUid, 6), VariantStream::MaxStringListElements);
        FeatureMessage received;
        QVERIFY(receiveFrom(bytes, received));
        QCOMPARE(received.argument(Argument::Seventh).toStringList(), names);

        // Another command of the same feature keeps the general limit.
        FeatureMessage other(listingUid, 7);
        other.setArgument(Argument::Seventh, names);
        FeatureMessage otherReceived;
        QVERIFY(receiveFrom(plainBytes(other), otherReceived));
        QVERIFY(otherReceived.arguments().isEmpty());
    }

    void refusedUidMakesEverythingEmpty()
    {
        FeatureMessage message(SampleUid, 1);
        // A double sits where the uid belongs. receive still returns true, but the uid is null,
        // the command 0 and the arguments empty.
        QVERIFY(receiveFrom(variantMessageBytes({1.5, 7, QVariantMap{{QStringLiteral("0"), 1}}}), message));
        QVERIFY(message.featureUid().isNull());
        QCOMPARE(message.command(), 0);
        QVERIFY(message.arguments().isEmpty());
    }

    void nullDevice()
    {
        FeatureMessage message(SampleUid, 1);
        const auto noDevice = QRegularExpression(QStringLiteral("no IO device!"));
        // Each of the three calls that take a device logs this critical message once and returns
        // false.
        QTest::ignoreMessage(QtCriticalMsg, noDevice);
        QVERIFY(!message.sendPlain(nullptr));
        QTest::ignoreMessage(QtCriticalMsg, noDevice);
        QVERIFY(!message.sendAsRfbMessage(nullptr));
        QTest::ignoreMessage(QtCriticalMsg, noDevice);
        QVERIFY(!message.receive(nullptr));
        // failOnWarning turns any later warning into a failure, so isReadyForReceive(nullptr) must
        // return false without logging.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QVERIFY(!FeatureMessage::isReadyForReceive(nullptr));
        // None of the failed calls touched the message.
        QCOMPARE(message.featureUid(), SampleUid);
    }

    void oversizedMessageWritesNothing_data()
    {
        QTest::addColumn<bool>("asRfbMessage");
        QTest::newRow("plain") << false;
        QTest::newRow("RFB") << true;
    }

    void oversizedMessageWritesNothing()
    {
        QFETCH(bool, asRfbMessage);

        FeatureMessage message(SampleUid, 1);
        // Two byte arrays of VariantStream::MaxByteArraySize each together exceed what may be
        // sent, in either form.
        message.setArgument(Argument::Text, QByteArray(int(VariantStream::MaxByteArraySize), 'a'))
            .setArgument(Argument::Count, QByteArray(int(VariantStream::MaxByteArraySize), 'b'));

        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("refusing to send oversized")));
        QVERIFY(!(asRfbMessage ? message.sendAsRfbMessage(&buffer) : message.sendPlain(&buffer)));
        // The size is refused before anything is written, so the device holds no partial message.
        QCOMPARE(buffer.size(), 0);

        // The device stays usable for the next message.
        QVERIFY(FeatureMessage(SampleUid, 2).sendAsRfbMessage(&buffer));
        // RfbMessageType as the first byte shows that the next message starts at the beginning of
        // the device, with nothing left over in front of it.
        QCOMPARE(buffer.data().at(0), FeatureMessage::RfbMessageType);
    }

    void debugText_data()
    {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("text");

        // The "%1" in a value checks that the text is put out literally and not taken as a
        // placeholder.
        QTest::newRow("no arguments") << QVariantMap() << QStringLiteral("FeatureMessage(,3,{})");
        QTest::newRow("arguments") << QVariantMap{{QStringLiteral("0"), 5}, {QStringLiteral("1"), QStringLiteral("x%1")}}
                                   << QStringLiteral("FeatureMessage(,3,{\"0\":5,\"1\":\"x%1\"})");
    }

    void debugText()
    {
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, text);

        FeatureMessage message(SampleUid, 3);
        for (auto it = arguments.cbegin(); it != arguments.cend(); ++it) {
            // Each map key goes back to an Argument through its number, so setArgument stores it
            // under the same key string.
            message.setArgument(static_cast<Argument>(it.key().toInt()), it.value());
        }

        QString output;
        // nospace() stops QDebug from adding its own spaces, so the text can be compared exactly.
        QDebug(&output).nospace() << message;
        QCOMPARE(output, text);
    }
};

CORLAN_TEST_GUILESS_MAIN(FeatureMessageTest)
#include "test_featuremessage.moc"
