/*
 * Pins the chat wire format byte for byte and checks how the incremental Reader handles partial,
 * oversized, unknown and back-to-back input. Strings on the wire are a big-endian 32-bit byte
 * length followed by big-endian UTF-16, with 0xFFFFFFFF marking a null string; be32 and utf16
 * build that layout by hand so the tests don't use the encoder being tested. Reader is fed with
 * append and polled with readHello, readStatus or readFrame. It returns NeedMore until a whole
 * unit is buffered, and its Side decides which frame types count as known.
 */
#include <QDataStream>
#include <QTest>

#include "LbxChatProtocol.h"
#include "TestEnvironment.h"

using namespace LbxChatProtocol;

namespace
{

// Big-endian 32-bit value, for example 3 gives the bytes 00 00 00 03.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    bytes[0] = char(value >> 24);
    bytes[1] = char(value >> 16);
    bytes[2] = char(value >> 8);
    bytes[3] = char(value);
    return bytes;
}

QByteArray utf16(const QString& text)
{
    QByteArray bytes;
    for (const auto c : text) {
        bytes.append(char(c.unicode() >> 8));
        bytes.append(char(c.unicode() & 0xff));
    }
    // Length counts bytes, not characters: "Ann" becomes be32(6) plus 00 41 00 6E 00 6E.
    return be32(quint32(bytes.size())) + bytes;
}

}

class LbxChatProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void helloBytes()
    {
        const QByteArray token("\x01\x02\x03", 3);
        // Hello layout: the four bytes "LCH1", a 16-bit version of 2, the token with its 32-bit
        // length, then the name string.
        const QByteArray expected = QByteArray("LCH1") + QByteArray("\x00\x02", 2) + be32(3) + token + utf16(QStringLiteral("Ann"));
        QCOMPARE(encodeHello(token, QStringLiteral("Ann")), expected);
        // A null name is the null length, an empty one the length zero.
        QCOMPARE(encodeHello(token, QString()).right(4), be32(0xFFFFFFFF));
        QCOMPARE(encodeHello(token, QStringLiteral("")).right(4), be32(0));
    }

    void frameBytes_data()
    {
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<QByteArray>("expected");
        // A text frame: type byte 1, the 32-bit conversation id, the sender name (null here, so
        // 0xFFFFFFFF), then the text.
        QTest::newRow("text teacher") << encodeText(0, QString(), QStringLiteral("hi"))
                                      << QByteArray("\x01", 1) + be32(0) + be32(0xFFFFFFFF) + utf16(QStringLiteral("hi"));
        QTest::newRow("text empty") << encodeText(3, QStringLiteral("B"), QStringLiteral(""))
                                    << QByteArray("\x01", 1) + be32(3) + utf16(QStringLiteral("B")) + be32(0);
        // A permission frame is type 2 followed by a single flag byte.
        QTest::newRow("permission") << encodePermission(true) << QByteArray("\x02\x01", 2);
        // Membership: type 3, the group id, the group name, then a flag byte, here 0 for false.
        QTest::newRow("membership") << encodeMembership(2, QStringLiteral("G"), false)
                                    << QByteArray("\x03", 1) + be32(2) + utf16(QStringLiteral("G")) + QByteArray("\x00", 1);
        // A file frame adds the file name, the 32-bit data length and the raw data after the
        // common header.
        QTest::newRow("file") << encodeFile(0, QString(), QStringLiteral("a"), QByteArray("xyz"))
                              << QByteArray("\x04", 1) + be32(0) + be32(0xFFFFFFFF) + utf16(QStringLiteral("a")) + be32(3) +
                                     QByteArray("xyz");
        // A status is one bare byte with no type prefix.
        QTest::newRow("status") << encodeStatus(Rejected) << QByteArray("\x01", 1);
    }

    void frameBytes()
    {
        QFETCH(QByteArray, encoded);
        QFETCH(QByteArray, expected);
        QCOMPARE(encoded, expected);
    }

    void helloReadByteByByte()
    {
        Reader reader(Reader::Side::Hub);
        const QByteArray bytes = encodeHello(QByteArray(128, 'k'), QStringLiteral("Bình")) + encodeText(0, QString(), QStringLiteral("x"));
        Hello hello;
        int i = 0;
        // Polling before each append must report NeedMore; the loop stops at the byte that
        // completes the hello.
        for (; i < bytes.size(); ++i) {
            QCOMPARE(reader.readHello(&hello), Reader::Result::NeedMore);
            reader.append(bytes.mid(i, 1));
            if (reader.readHello(&hello) == Reader::Result::Message) {
                break;
            }
        }
        // The hello completes exactly at its last byte, so i is its size minus one.
        QCOMPARE(i, encodeHello(QByteArray(128, 'k'), QStringLiteral("Bình")).size() - 1);
        // Bytes past the hello stay buffered, so the text frame that follows is read intact.
        reader.append(bytes.mid(i + 1));
        QCOMPARE(hello.token, QByteArray(128, 'k'));
        QCOMPARE(hello.name, QStringLiteral("Bình"));
        Frame frame;
        QCOMPARE(reader.readFrame(&frame), Reader::Result::Message);
        QCOMPARE(frame.text, QStringLiteral("x"));
        QVERIFY(frame.senderName.isNull());
    }

    void nullAndEmptyKeptApart()
    {
        Reader reader(Reader::Side::Student);
        // The two frames mirror each other, one with a null sender and empty text, the other with
        // an empty sender and null text; both must come back unchanged.
        reader.append(encodeText(1, QString(), QStringLiteral("")) + encodeText(1, QStringLiteral(""), QString()));
        Frame first;
        Frame second;
        QCOMPARE(reader.readFrame(&first), Reader::Result::Message);
        QCOMPARE(reader.readFrame(&second), Reader::Result::Message);
        QVERIFY(first.senderName.isNull());
        QVERIFY(!first.text.isNull() && first.text.isEmpty());
        QVERIFY(!second.senderName.isNull() && second.senderName.isEmpty());
        QVERIFY(second.text.isNull());
    }

    void limits_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        const QByteArray text = QByteArray("\x01", 1) + be32(0);
        const auto hub = int(Reader::Side::Hub);
        const auto student = int(Reader::Side::Student);
        // Names are limited to 256 characters: 512 bytes pass.
        QTest::newRow("name 256") << hub << text + utf16(QString(256, QLatin1Char('n'))) + be32(0)
                                  << int(Reader::Result::Message);
        // A length of 514 bytes, that is 257 characters, is rejected from the length field alone,
        // before any name bytes arrive.
        QTest::newRow("name 257") << hub << text + be32(514) << int(Reader::Result::Invalid);
        // Texts are limited to 1048576 bytes; exactly that much is accepted.
        QTest::newRow("text 1 MiB") << student << text + be32(0xFFFFFFFF) + be32(1048576) + QByteArray(1048576, 'a')
                                    << int(Reader::Result::Message);
        // A length of 1048578 bytes, one character over, is invalid without waiting for the body.
        QTest::newRow("text above 1 MiB") << student << text + be32(0xFFFFFFFF) + be32(1048578)
                                          << int(Reader::Result::Invalid);
        // A length near the 32-bit maximum is invalid rather than read as a body to wait for.
        QTest::newRow("text 4 GiB") << hub << text + be32(0xFFFFFFFF) + be32(0xFFFFFFFE) << int(Reader::Result::Invalid);
        // An odd byte count cannot be UTF-16 and is invalid.
        QTest::newRow("odd length") << hub << text + be32(3) << int(Reader::Result::Invalid);
        QTest::newRow("file name 257") << student << QByteArray("\x04", 1) + be32(0) + be32(0xFFFFFFFF) + be32(514)
                                       << int(Reader::Result::Invalid);
        // Files above 52428800 bytes are not invalid but Skipped, so the connection can go on.
        QTest::newRow("file too big") << hub << QByteArray("\x04", 1) + be32(0) + be32(0xFFFFFFFF) + be32(0) +
                                                    be32(52428801)
                                      << int(Reader::Result::Skipped);
        // The hub side never accepts permission frames; they are Unknown there.
        QTest::newRow("permission at hub") << hub << QByteArray("\x02\x01", 2) << int(Reader::Result::Unknown);
        QTest::newRow("permission at student") << student << QByteArray("\x02\x01", 2) << int(Reader::Result::Message);
        QTest::newRow("type 5 at student") << student << QByteArray("\x05", 1) << int(Reader::Result::Unknown);
        QTest::newRow("type 0 at hub") << hub << QByteArray("\x00", 1) << int(Reader::Result::Unknown);
        // The body promises 10 bytes but only 4 are present, so the reader waits for more.
        QTest::newRow("cut text") << hub << text + be32(0xFFFFFFFF) + be32(10) + QByteArray(4, 'a')
                                  << int(Reader::Result::NeedMore);
    }

    void limits()
    {
        QFETCH(int, side);
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        Reader reader{Reader::Side(side)};
        reader.append(bytes);
        Frame frame;
        QCOMPARE(int(reader.readFrame(&frame)), result);
    }

    void helloLimits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        // A wrong magic or version is rejected from the first bytes, without waiting for a full
        // hello.
        QTest::newRow("wrong magic early") << QByteArray("LCH2") << int(Reader::Result::Invalid);
        QTest::newRow("wrong version early") << QByteArray("LCH1\x00\x03", 6) << int(Reader::Result::Invalid);
        // Oversized token and name lengths are rejected from the length field alone.
        QTest::newRow("huge token") << QByteArray("LCH1\x00\x02", 6) + be32(0x7FFFFFFF) << int(Reader::Result::Invalid);
        QTest::newRow("huge name") << QByteArray("LCH1\x00\x02", 6) + be32(0) + be32(0x7FFFFFFE)
                                   << int(Reader::Result::Invalid);
        // A plausible token length with no token bytes yet only asks for more.
        QTest::newRow("incomplete") << QByteArray("LCH1\x00\x02", 6) + be32(128) << int(Reader::Result::NeedMore);
    }

    void helloLimits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        Reader reader(Reader::Side::Hub);
        reader.append(bytes);
        Hello hello;
        QCOMPARE(int(reader.readHello(&hello)), result);
    }

    void oversizedFileSkippedAsItArrives()
    {
        Reader reader(Reader::Side::Hub);
        // Header of a file one byte over the limit; the 1000 data bytes after it are discarded
        // along with it.
        const QByteArray header = QByteArray("\x04", 1) + be32(0) + be32(0xFFFFFFFF) + utf16(QStringLiteral("big")) + be32(52428801);
        reader.append(header + QByteArray(1000, 'x'));
        Frame frame;
        // Skipped is reported as soon as the header is read, and nothing stays buffered.
        QCOMPARE(reader.readFrame(&frame), Reader::Result::Skipped);
        QCOMPARE(reader.bufferedBytes(), 0);
        qint64 remaining = 52428801 - 1000;
        const QByteArray chunk(65536, 'y');
        // Feeds the remaining 52427801 bytes in 64 KiB chunks; each is dropped on arrival, so the
        // buffer never grows and every poll says NeedMore.
        while (remaining > 0) {
            const auto part = chunk.left(int(qMin<qint64>(remaining, chunk.size())));
            reader.append(part);
            remaining -= part.size();
            QCOMPARE(reader.bufferedBytes(), 0);
            QCOMPARE(reader.readFrame(&frame), Reader::Result::NeedMore);
        }
        // The next frame in the stream is read as usual.
        reader.append(encodeText(0, QString(), QStringLiteral("after")));
        // Once exactly the announced length has been discarded, the reader is back at a frame
        // boundary.
        QCOMPARE(reader.readFrame(&frame), Reader::Result::Message);
        QCOMPARE(frame.text, QStringLiteral("after"));
    }

    void largestFileAccepted()
    {
        Reader reader(Reader::Side::Student);
        // Exactly 52428800 bytes, the largest size accepted in full.
        const QByteArray data(52428800, 'z');
        reader.append(encodeFile(2, QStringLiteral("T"), QStringLiteral("f.bin"), data));
        Frame frame;
        QCOMPARE(reader.readFrame(&frame), Reader::Result::Message);
        QCOMPARE(frame.data.size(), data.size());
        QCOMPARE(frame.conversation, 2);
        QCOMPARE(reader.bufferedBytes(), 0);
    }

    // Many frames per arrival, frames cut across arrivals, a status byte and an oversized file in
    // between: each is taken once, in order.
    void streamInUnevenChunks()
    {
        // The stream opens with the status byte, as a student end receives it from the hub.
        QByteArray stream = encodeStatus(Joined);
        QStringList sent;
        for (int i = 0; i < 2000; ++i) {
            sent.append(QStringLiteral("m%1").arg(i));
            stream += encodeText(i % 3, QString(), sent.constLast());
            if (i == 1000) {
                // An oversized file sits after message 1000, so skipping must resume exactly where
                // message 1001 begins.
                stream += QByteArray("\x04", 1) + be32(0) + be32(0xFFFFFFFF) + utf16(QStringLiteral("big")) + be32(52428801) +
                          QByteArray(52428801, 'x');
            }
        }
        Reader reader(Reader::Side::Student);
        qint8 status = -1;
        QStringList received;
        int skipped = 0;
        qsizetype at = 0;
        // Chunk sizes follow the sequence 1, 8, 57, 400, 2801 and so on, staying below 100004, so
        // frames and the skipped file are cut at uneven points.
        for (int chunk = 1; at < stream.size(); chunk = chunk * 7 % 100003 + 1) {
            reader.append(stream.mid(at, chunk));
            at += chunk;
            // Frames are read only once the status byte is taken, otherwise that byte would be
            // parsed as a frame type.
            if (status < 0 && reader.readStatus(&status) != Reader::Result::Message) {
                continue;
            }
            Frame frame;
            // Drains every complete frame from each chunk until the reader needs more bytes.
            for (auto result = reader.readFrame(&frame); result != Reader::Result::NeedMore; result = reader.readFrame(&frame)) {
                QVERIFY(result == Reader::Result::Message || result == Reader::Result::Skipped);
                if (result == Reader::Result::Skipped) {
                    ++skipped;
                } else {
                    received.append(frame.text);
                }
            }
        }
        QCOMPARE(status, qint8(Joined));
        QCOMPARE(skipped, 1);
        QCOMPARE(received, sent);
        QCOMPARE(reader.bufferedBytes(), 0);
    }

    void studentUnknownTypeKeepsBytes()
    {
        Reader reader(Reader::Side::Student);
        reader.append(QByteArray("\x09\x01\x02", 3));
        Frame frame;
        QCOMPARE(reader.readFrame(&frame), Reader::Result::Unknown);
        // An unknown type on the student side consumes nothing: all three bytes stay buffered.
        QCOMPARE(reader.bufferedBytes(), 3);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxChatProtocolTest)
#include "test_lbxchatprotocol.moc"
