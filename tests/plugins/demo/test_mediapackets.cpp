/*
 * Unit tests for the demo plugin's RTP, RTCP, VP8, H.264, cursor and FEC helpers, checked against
 * exact bytes. Small builders at the top make RTP packets with payloads that follow from their
 * sequence numbers, Annex B streams, and FEC parity over a group. edgeCases_data packs each edge
 * case into a std::function row, and edgeCases fetches and runs it. roundTrips packetizes random
 * VP8 frames and H.264 access units and expects exact reassembly. hostileInput sends random bytes
 * through every parser and one long-lived FEC decoder, and checks only size bounds.
 */
#include <functional>

#include <QRandomGenerator>
#include <QtTest>

#include "LbxDemoFec.h"
#include "LbxDemoRtp.h"
#include "TestEnvironment.h"

using namespace LbxDemoRtp;

using Check = std::function<void()>;
// Registers Check as a metatype so that QTest can hold a closure in a data column and QFETCH can
// read it back.
Q_DECLARE_METATYPE(Check)

namespace
{

// Builds a full RTP packet with buildRtpPacket. Each payload byte is (sequence * 31 + i * 7) &
// 0xFF, so packets with different numbers differ. For example, sequence 100 gives byte 1 = 3107 &
// 0xFF = 0x23. The default SSRC is the one the FEC decoder tests pass to setMediaSsrc.
QByteArray rtp(quint16 sequence, int payloadSize, quint8 payloadType = PayloadVp8, bool marker = false,
               quint32 timestamp = 90000, quint32 ssrc = 0x11223345)
{
    RtpHeader header;
    header.payloadType = payloadType;
    header.marker = marker;
    header.sequence = sequence;
    header.timestamp = timestamp;
    header.ssrc = ssrc;
    QByteArray payload(payloadSize, Qt::Uninitialized);
    for (int i = 0; i < payloadSize; ++i) {
        payload[i] = char((sequence * 31 + i * 7) & 0xFF);
    }
    return buildRtpPacket(header, payload);
}

// Puts a four-byte start code before each unit; the H.264 tests compare depacketized output
// against this form.
QByteArray annexB(const QList<QByteArray>& units)
{
    QByteArray stream;
    for (const auto& unit : units) {
        stream += QByteArray("\x00\x00\x00\x01", 4) + unit;
    }
    return stream;
}

// The first byte is the NAL header as given, for example 0x65 for type 5, and the rest is filled
// with 'n'. size must be at least 1 for unit[0] to exist.
QByteArray nalUnit(quint8 header, int size)
{
    QByteArray unit(size, 'n');
    unit[0] = char(header);
    return unit;
}

// Feeds a group of packets to an encoder and returns the parity payload of its last one.
QByteArray parityOf(const QList<QByteArray>& packets, int groupSize)
{
    // addPacket returns an empty array until a group closes, so the result is empty when fewer
    // than groupSize packets are fed.
    LbxDemoFecEncoder encoder(groupSize);
    QByteArray parity;
    for (const auto& packet : packets) {
        parity = encoder.addPacket(packet);
    }
    return parity;
}

QList<QByteArray> groupFrom(quint16 first, int count)
{
    QList<QByteArray> packets;
    for (int i = 0; i < count; ++i) {
        // Lengths, markers and payload types differ so that each field must be recovered.
        packets.append(rtp(quint16(first + i), 100 + 37 * i, i % 2 ? PayloadVp8 : PayloadH264, i == count - 1,
                           90000 + quint32(i / 3) * 3000));
    }
    return packets;
}

}

// The byte layouts of the broadcast's media packets, and the parity packets' recovery.
class MediaPacketsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Every edge case the packet formats and the forward error correction promise, one row each.
    void edgeCases_data()
    {
        // Each row carries only a closure. A failing QCOMPARE inside returns from that closure
        // alone and is reported under the row's name.
        QTest::addColumn<Check>("check");

        QTest::newRow("rtp: payload type 97 with marker starts 0x80 0xE1") << Check([] {
            RtpHeader header;
            header.payloadType = PayloadH264;
            header.marker = true;
            // An empty payload leaves just the 12-byte fixed header. 0x80 is version 2 with no
            // padding, extension or CSRCs, and 0xE1 is the marker bit 0x80 plus payload type 97
            // (0x61).
            const auto packet = buildRtpPacket(header, QByteArray());
            QCOMPARE(packet.size(), 12);
            QCOMPARE(quint8(packet[0]), quint8(0x80));
            QCOMPARE(quint8(packet[1]), quint8(0xE1));
        });
        QTest::newRow("rtp: 11 bytes refused") << Check([] {
            RtpHeader header;
            header.sequence = 77;
            // Eleven bytes are one short of the fixed header, so -1 comes back and the earlier
            // sequence 77 stays in header.
            QCOMPARE(parseRtpHeader(rtp(1, 0).left(11), header), -1);
            QCOMPARE(header.sequence, quint16(77));
        });
        QTest::newRow("rtp: versions 1 and 3 refused, 2 read") << Check([] {
            // The top two bits are the version: 0x40 and 0x7F are version 1, 0xC0 and 0xFF version
            // 3, and 0x00 version 0, and every one is refused.
            for (const auto first : {0x40, 0x7F, 0xC0, 0xFF, 0x00}) {
                auto packet = rtp(1, 4);
                packet[0] = char(first);
                RtpHeader header;
                QCOMPARE(parseRtpHeader(packet, header), -1);
            }
            RtpHeader header;
            // A valid packet returns payload offset 12 and fills every field, including the marker
            // and an SSRC with its top bit set.
            QCOMPARE(parseRtpHeader(rtp(4711, 4, PayloadCursor, true, 1234567, 0xDEADBEEF), header), 12);
            QCOMPARE(header.sequence, quint16(4711));
            QCOMPARE(header.payloadType, quint8(PayloadCursor));
            QVERIFY(header.marker);
            QCOMPARE(header.timestamp, 1234567u);
            QCOMPARE(header.ssrc, 0xDEADBEEFu);
        });
        QTest::newRow("rtp: three CSRCs give offset 24") << Check([] {
            auto packet = rtp(1, 20);
            // 0x83 sets a CSRC count of 3, so the offset is 12 + 3 * 4 = 24. A 24-byte prefix is
            // just long enough and 23 bytes are refused.
            packet[0] = char(0x83);
            RtpHeader header;
            QCOMPARE(parseRtpHeader(packet, header), 24);
            QCOMPARE(parseRtpHeader(packet.left(24), header), 24);
            QCOMPARE(parseRtpHeader(packet.left(23), header), -1);
        });
        QTest::newRow("rtp: extension within and past the end") << Check([] {
            auto packet = rtp(1, 20);
            // 0x90 sets the extension bit, and bytes 14..15 give the extension length in 32-bit
            // words. A length of 2 gives 12 + 4 + 2 * 4 = 24. A length of 5 would need 36 bytes of
            // this 32-byte packet, and 0xFFFF is refused too.
            packet[0] = char(0x90);
            packet[14] = 0;
            packet[15] = 2;
            RtpHeader header;
            QCOMPARE(parseRtpHeader(packet, header), 24);
            packet[15] = 5;
            QCOMPARE(parseRtpHeader(packet, header), -1);
            packet[14] = char(0xFF);
            packet[15] = char(0xFF);
            QCOMPARE(parseRtpHeader(packet, header), -1);
            // The extension header itself must fit.
            auto shortPacket = rtp(1, 3);
            // rtp(1, 3) is 15 bytes, one short of the 16 that the fixed header and the extension
            // header need together.
            shortPacket[0] = char(0x90);
            QCOMPARE(parseRtpHeader(shortPacket, header), -1);
            // Fifteen CSRCs and an extension header, all past a short packet.
            shortPacket[0] = char(0x9F);
            // 0x9F adds a CSRC count of 15, which puts the extension header at byte 72.
            QCOMPARE(parseRtpHeader(shortPacket, header), -1);
        });
        QTest::newRow("vp8: picture ID 300 written 0x81 0x2C and read back") << Check([] {
            // Picture ID 300 is 0x12C, and with the 0x80 flag for the two-byte form it is written
            // 0x81 0x2C. 0xB0 sets the extension, droppable and start bits, 0xA0 sets the
            // picture-ID and temporal-layer flags, and 0x60 carries tid 1 in its top two bits.
            const auto payloads = packetizeVp8(QByteArray(10, 'f'), 300, 1, true);
            QCOMPARE(payloads.size(), 1);
            const auto& payload = payloads.first();
            QCOMPARE(payload.left(5), QByteArray("\xB0\xA0\x81\x2C\x60", 5));
            bool droppable = false, start = false, tidPresent = false;
            int pictureId = 0, tid = 0;
            QCOMPARE(parseVp8Descriptor(payload, 0, droppable, start, pictureId, tidPresent, tid), 5);
            QVERIFY(droppable);
            QVERIFY(start);
            QCOMPARE(pictureId, 300);
            QVERIFY(tidPresent);
            QCOMPARE(tid, 1);
        });
        QTest::newRow("vp8: one-byte picture ID 0x05 read as 5") << Check([] {
            // 0x80 in the second byte is the picture-ID flag alone, and 0x05 without its top bit
            // is a one-byte ID, so the descriptor is 3 bytes. The outputs start at the opposite of
            // their expected values, which shows that each one is written.
            const QByteArray payload("\x90\x80\x05" "data", 7);
            bool droppable = true, start = false, tidPresent = true;
            int pictureId = 0, tid = 3;
            QCOMPARE(parseVp8Descriptor(payload, 0, droppable, start, pictureId, tidPresent, tid), 3);
            QCOMPARE(pictureId, 5);
            QVERIFY(!droppable);
            QVERIFY(start);
            QVERIFY(!tidPresent);
            QCOMPARE(tid, 0);
        });
        QTest::newRow("vp8: descriptors cut short refused, outputs kept") << Check([] {
            // 0xE0 adds the TL0PICIDX flag, so the whole descriptor is six bytes: two flag bytes,
            // the two-byte ID, 0x07 and the tid byte. Every shorter prefix, the empty one
            // included, is refused and leaves the outputs as they were.
            const QByteArray full("\x90\xE0\x81\x2C\x07\x60", 6);
            for (int length = 0; length < full.size(); ++length) {
                bool droppable = true, start = true, tidPresent = true;
                int pictureId = 42, tid = 2;
                QCOMPARE(parseVp8Descriptor(full.left(length), 0, droppable, start, pictureId, tidPresent, tid), -1);
                QCOMPARE(pictureId, 42);
                QCOMPARE(tid, 2);
            }
            bool droppable, start, tidPresent;
            int pictureId, tid;
            QCOMPARE(parseVp8Descriptor(full, 0, droppable, start, pictureId, tidPresent, tid), 6);
            // The start offset must lie inside the payload, so -1 and 6 (the size) are both
            // refused.
            QCOMPARE(parseVp8Descriptor(full, -1, droppable, start, pictureId, tidPresent, tid), -1);
            QCOMPARE(parseVp8Descriptor(full, 6, droppable, start, pictureId, tidPresent, tid), -1);
            // Not the first partition: no start of frame.
            QCOMPARE(parseVp8Descriptor(QByteArray("\x11x", 2), 0, droppable, start, pictureId, tidPresent, tid), 1);
            QVERIFY(!start);
        });
        QTest::newRow("vp8: 2390 bytes in two payloads, 2391 in three") << Check([] {
            // With 1200-byte payloads and a five-byte descriptor, each payload carries 1195 frame
            // bytes. So 2390 = 2 * 1195 fits in two payloads, and 2391 leaves one byte for a third
            // payload of 6 bytes. Only the first payload has the start bit 0x10 (0x90 against
            // 0x80).
            const auto two = packetizeVp8(QByteArray(2390, 'a'), 7, 0, false, 1200);
            QCOMPARE(two.size(), 2);
            QCOMPARE(two[0].size(), 1200);
            QCOMPARE(two[1].size(), 1200);
            QCOMPARE(quint8(two[0][0]), quint8(0x90));
            QCOMPARE(quint8(two[1][0]), quint8(0x80));
            const auto three = packetizeVp8(QByteArray(2391, 'a'), 7, 0, false, 1200);
            QCOMPARE(three.size(), 3);
            QCOMPARE(three[2].size(), 6);
            QCOMPARE(quint8(three[2][0]) & 0x10, 0);
            // An empty frame yields no payloads at all.
            QVERIFY(packetizeVp8(QByteArray(), 7, 0, false).isEmpty());
        });
        QTest::newRow("h264: 1200-byte unit one payload, 1201 as FU-A 1198 + 2") << Check([] {
            const auto unit1200 = nalUnit(0x65, 1200);
            // A unit exactly as long as the payload limit goes out unchanged as one payload,
            // without its start code.
            const auto one = packetizeH264(annexB({unit1200}), 1200);
            QCOMPARE(one.size(), 1);
            QCOMPARE(one[0], unit1200);

            const auto unit1201 = nalUnit(0x65, 1201);
            // One byte more needs FU-A. The original header byte is dropped, and the remaining
            // 1200 bytes split into 1198 + 2 behind a two-byte FU indicator and header. 0x60 | 28
            // keeps the NRI bits of 0x65 with type 28, and the FU header carries type 5 with the
            // start bit 0x80, then the end bit 0x40.
            const auto fragments = packetizeH264(annexB({unit1201}), 1200);
            QCOMPARE(fragments.size(), 2);
            QCOMPARE(fragments[0].size(), 2 + 1198);
            QCOMPARE(fragments[1].size(), 2 + 2);
            QCOMPARE(quint8(fragments[0][0]), quint8(0x60 | 28));
            QCOMPARE(quint8(fragments[0][1]), quint8(0x80 | 5));
            QCOMPARE(quint8(fragments[1][1]), quint8(0x40 | 5));
            QByteArray accessUnit;
            // Reassembly restores the start code and the original header byte 0x65.
            QVERIFY(depacketizeH264(fragments, accessUnit));
            QCOMPARE(accessUnit, annexB({unit1201}));
        });
        QTest::newRow("h264: the three depacketize failures") << Check([] {
            // A 3000-byte unit leaves 2999 body bytes, split 1198 + 1198 + 603 over three
            // fragments. The first list below lacks the end fragment and the second lacks the
            // start fragment.
            const auto fragments = packetizeH264(annexB({nalUnit(0x65, 3000)}), 1200);
            QCOMPARE(fragments.size(), 3);
            QByteArray accessUnit("kept");
            QVERIFY(!depacketizeH264(fragments.mid(0, 2), accessUnit));
            QVERIFY(!depacketizeH264(fragments.mid(1), accessUnit));
            // A list made of NAL types 0, 30 and 31 and an empty payload is refused as well.
            QVERIFY(!depacketizeH264({nalUnit(0x00, 10), nalUnit(0x1E, 10), nalUnit(0x1F, 3), QByteArray()}, accessUnit));
            // After each failure the output still holds what it held before the call.
            QCOMPARE(accessUnit, QByteArray("kept"));
        });
        QTest::newRow("h264: STAP-A read, and refused when a size runs past") << Check([] {
            // 0x18 is STAP-A (type 24), followed by units that each sit behind a 16-bit size: two
            // bytes 67 01, then three bytes 68 02 03.
            QByteArray stap("\x18\x00\x02\x67\x01\x00\x03\x68\x02\x03", 10);
            QByteArray accessUnit;
            QVERIFY(depacketizeH264({stap}, accessUnit));
            QCOMPARE(accessUnit, annexB({QByteArray("\x67\x01", 2), QByteArray("\x68\x02\x03", 3)}));
            auto broken = stap;
            // Byte 6 is the low byte of the second size, and 4 asks for one byte more than the
            // three that remain.
            broken[6] = 4;
            QVERIFY(!depacketizeH264({broken}, accessUnit));
            // A trailing single byte cannot hold a size and is refused, and so is a size of 65535
            // in a 3-byte payload.
            QVERIFY(!depacketizeH264({stap + '\x00'}, accessUnit));
            QVERIFY(!depacketizeH264({QByteArray("\x18\xFF\xFF", 3)}, accessUnit));
        });
        QTest::newRow("h264: annex B split, IDR detection") << Check([] {
            // The junk before the first start code is discarded, and three- and four-byte start
            // codes both split. So the zero before 00 00 01 counts as part of the start code, not
            // as part of unit 67 42.
            const QByteArray stream("junk\x00\x00\x01\x67\x42\x00\x00\x00\x01\x65\x88\x00\x00\x01\x06", 19);
            const auto units = splitAnnexB(stream);
            QCOMPARE(units.size(), 3);
            QCOMPARE(units[0], QByteArray("\x67\x42", 2));
            QCOMPARE(units[1], QByteArray("\x65\x88", 2));
            QCOMPARE(units[2], QByteArray("\x06", 1));
            // containsIdr finds the type 5 unit 0x65, and a stream holding only type 1 (0x41) has
            // none.
            QVERIFY(containsIdr(stream));
            QVERIFY(!containsIdr(annexB({nalUnit(0x41, 5)})));
            // Without a complete start code there are no units. A lone start code gives no unit or
            // one empty unit, and value(0) accepts both.
            QVERIFY(splitAnnexB(QByteArray("\x00\x01", 2)).isEmpty());
            QVERIFY(splitAnnexB(QByteArray("\x01\x02\x03\x04", 4)).isEmpty());
            QVERIFY(splitAnnexB(QByteArray("\x00\x00\x01", 3)).value(0).isEmpty());
        });
        QTest::newRow("nack: 5,4,65535,7,30 gives (65535, 0x00B0), (30, 0)") << Check([] {
            // Sorting follows sequence order across the wrap, so 65535 comes before 4.
            QCOMPARE(sortSequenceNumbers({5, 4, 65535, 7, 30}), QList<quint16>({65535, 4, 5, 7, 30}));
            const auto nack = buildNack(0x01020305, 0x0A0B0C0D, {5, 4, 65535, 7, 30});
            // 0x81 is version 2 with FMT 1, 0xCD is type 205, and 4 is the length in words after
            // the first. Sender and media SSRC follow, then pairs of a base number and a mask over
            // the next 16 numbers. 65535 with bits 4, 5 and 7 (0x00B0) names 4, 5 and 7 across the
            // wrap, and 30 is too far from 65535, so it gets its own pair. Below, {9, 9, 10}
            // becomes the single pair 9 with bit 0 (for 10), with length 3.
            QCOMPARE(nack.toHex(), QByteArray("81cd000401020305" "0a0b0c0d" "ffff00b0" "001e0000"));
            RtcpFeedback feedback;
            QVERIFY(parseRtcp(nack, feedback));
            QCOMPARE(feedback.senderSsrc, 0x01020305u);
            QCOMPARE(feedback.nackMediaSsrc, 0x0A0B0C0Du);
            QCOMPARE(feedback.nackSequences, QList<quint16>({65535, 4, 5, 7, 30}));
            // A repeated number is named once.
            QCOMPARE(buildNack(1, 2, {9, 9, 10}).toHex(), QByteArray("81cd00030000000100000002" "00090001"));
        });
        QTest::newRow("nack: empty list is 12 bytes with length 2") << Check([] {
            // Twelve bytes are three words, so the length field is 2.
            QCOMPARE(buildNack(7, 9, {}).toHex(), QByteArray("81cd0002" "00000007" "00000009"));
        });
        QTest::newRow("rtcp: SR and NACK parsed together") << Check([] {
            // Twenty-eight bytes with type 0xC8 (200) and length 6, that is 8 header bytes plus 20
            // bytes of sender info and no report blocks.
            const auto sr = buildSenderReport(0x55, 0x0123456789ABCDEFull, 9000, 10, 12000);
            QCOMPARE(sr.size(), 28);
            QCOMPARE(sr.left(4), QByteArray("\x80\xC8\x00\x06", 4));
            RtcpFeedback feedback;
            // Both sub-packets of the compound datagram are read, and senderSsrc ends up as the
            // NACK's 0x66.
            QVERIFY(parseRtcp(sr + buildNack(0x66, 0x77, {100, 102}), feedback));
            QVERIFY(feedback.hasSenderReport);
            QCOMPARE(feedback.senderReportNtp, 0x0123456789ABCDEFull);
            QCOMPARE(feedback.senderSsrc, 0x66u);
            QCOMPARE(feedback.nackMediaSsrc, 0x77u);
            QCOMPARE(feedback.nackSequences, QList<quint16>({100, 102}));
            QVERIFY(!feedback.pliRequested);
            QVERIFY(!feedback.hasReceiverReport);
        });
        QTest::newRow("rtcp: sub-packet past the datagram keeps what came before") << Check([] {
            auto nack = buildNack(0x66, 0x77, {100});
            // A length of 9 claims 40 bytes in a 16-byte packet, so parsing stops there. The PLI
            // before it still counts, and the call returns true.
            nack[3] = 9;
            RtcpFeedback feedback;
            QVERIFY(parseRtcp(buildPli(0x44, 0x77) + nack, feedback));
            QVERIFY(feedback.pliRequested);
            QCOMPARE(feedback.senderSsrc, 0x44u);
            QVERIFY(feedback.nackSequences.isEmpty());
            RtcpFeedback none;
            // With nothing valid before it the call returns false. So does a PLI whose length
            // field is 0, and so does a packet whose 0x41 first byte marks version 1.
            QVERIFY(!parseRtcp(nack, none));
            QVERIFY(!parseRtcp(QByteArray("\x81\xCE\x00\x00\x00\x00\x00\x00", 8), none));
            QVERIFY(!parseRtcp(QByteArray("\x41\xCE\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12), none));
            QVERIFY(!none.pliRequested);
        });
        QTest::newRow("rtcp: receiver report both ways, lost count clamped and signed") << Check([] {
            ReportBlock block;
            block.sourceSsrc = 0x99;
            block.fractionLost = 64;
            // -20000000 does not fit the 24-bit signed field and comes back clamped to -8388608.
            // Further down, 9000000 becomes 8388607.
            block.cumulativeLost = -20000000;
            block.extendedHighestSequence = 0x10005;
            block.jitter = 33;
            block.lastSr = 0xAABBCCDD;
            block.delaySinceLastSr = 65536;
            const auto rr = buildReceiverReport(0x42, block);
            QCOMPARE(rr.size(), 32);
            // Thirty-two bytes: 0x81 counts one report block, 0xC9 is type 201, and 7 is the
            // length.
            QCOMPARE(rr.left(4), QByteArray("\x81\xC9\x00\x07", 4));
            RtcpFeedback feedback;
            QVERIFY(parseRtcp(rr, feedback));
            QVERIFY(feedback.hasReceiverReport);
            QCOMPARE(feedback.reportBlock.cumulativeLost, -8388608);
            QCOMPARE(feedback.reportBlock.fractionLost, quint8(64));
            QCOMPARE(feedback.reportBlock.extendedHighestSequence, 0x10005u);
            QCOMPARE(feedback.reportBlock.lastSr, 0xAABBCCDDu);
            QCOMPARE(feedback.reportBlock.delaySinceLastSr, 65536u);
            block.cumulativeLost = 9000000;
            RtcpFeedback clamped;
            QVERIFY(parseRtcp(buildReceiverReport(0x42, block), clamped));
            QCOMPARE(clamped.reportBlock.cumulativeLost, 8388607);
        });
        QTest::newRow("rtcp: isRtcpPacket by the second byte") << Check([] {
            // Only the second byte decides: 200 and 206 count as RTCP, 0xE0 and 0x60 do not, and a
            // single byte is too short.
            QVERIFY(isRtcpPacket(QByteArray("\x80\xC8", 2)));
            QVERIFY(isRtcpPacket(QByteArray("\x81\xCE", 2)));
            QVERIFY(!isRtcpPacket(QByteArray("\x80\xE0", 2)));
            QVERIFY(!isRtcpPacket(QByteArray("\x80\x60", 2)));
            QVERIFY(!isRtcpPacket(QByteArray("\x80", 1)));
        });
        QTest::newRow("ntp: seconds from 1900, millisecond fraction") << Check([] {
            // 1500 ms is 1 s past the Unix epoch, so the seconds are 2208988800 + 1, and the half
            // second is 2^31 in the 32-bit fraction.
            QCOMPARE(ntpTimestampFromMSecs(1500), (quint64(2208988801u) << 32) | 2147483648u);
            const auto now = ntpTimestampNow() >> 32;
            // The current seconds pass if they lie beyond Unix second 1700000000, or if they form
            // a wrapped count below 0x7FFFFFFF.
            QVERIFY(now > quint64(2208988800u) + 1700000000u || now < 0x7FFFFFFF);
        });
        QTest::newRow("cursor: 13 bytes, signed positions") << Check([] {
            const auto payload = buildCursorPayload(-5, 70000, true, 0xCAFEBABE);
            // The layout is big-endian x, y, one visibility byte, then the shape: -5 is fffffffb
            // and 70000 is 0x11170. Twelve bytes are one short and are refused.
            QCOMPARE(payload.toHex(), QByteArray("fffffffb" "00011170" "01" "cafebabe"));
            qint32 x = 0, y = 0;
            bool visible = false;
            quint32 shape = 0;
            QVERIFY(parseCursorPayload(payload, 0, x, y, visible, shape));
            QCOMPARE(x, -5);
            QCOMPARE(y, 70000);
            QVERIFY(visible);
            QCOMPARE(shape, 0xCAFEBABEu);
            QVERIFY(!parseCursorPayload(payload.left(12), 0, x, y, visible, shape));
        });

        QTest::newRow("fec: group of ten 100..109, parity 00 64 FF E0") << Check([] {
            // Parity arrives only with the tenth packet. Bytes 8..9 hold the base 0x0064 = 100,
            // and bytes 10..11 hold bit 15 plus one bit per packet, ten more bits in 0xFFE0. The
            // parity is as long as the longest packet, 12 + 100 + 37 * 9 = 445 bytes.
            LbxDemoFecEncoder encoder(10);
            const auto packets = groupFrom(100, 10);
            for (int i = 0; i < 9; ++i) {
                QVERIFY(encoder.addPacket(packets[i]).isEmpty());
            }
            const auto parity = encoder.addPacket(packets[9]);
            QCOMPARE(parity.mid(8, 4), QByteArray("\x00\x64\xFF\xE0", 4));
            QCOMPARE(quint8(parity[0]) & 0xC0, 0);
            QCOMPARE(parity.size(), 12 + 100 + 37 * 9);
        });
        QTest::newRow("fec: group of five, mask 0xFC00") << Check([] {
            // Five packets give bit 15 plus five bits, that is 0xFC00.
            const auto parity = parityOf(groupFrom(100, 5), 5);
            QCOMPARE(parity.mid(10, 2), QByteArray("\xFC\x00", 2));
        });
        QTest::newRow("fec: 100, 101, 103 restart the group at 103") << Check([] {
            // 102 never comes, so 103 does not continue 100, 101 but starts a new group. 103..105
            // then close it with base 0x67 = 103 and mask 0xF000, bit 15 plus three. An 11-byte
            // input, too short for an RTP header, brings no parity.
            LbxDemoFecEncoder encoder(3);
            QVERIFY(encoder.addPacket(rtp(100, 10)).isEmpty());
            QVERIFY(encoder.addPacket(rtp(101, 10)).isEmpty());
            QVERIFY(encoder.addPacket(rtp(103, 10)).isEmpty());
            QVERIFY(encoder.addPacket(rtp(104, 10)).isEmpty());
            const auto parity = encoder.addPacket(rtp(105, 10));
            QCOMPARE(parity.mid(8, 4), QByteArray("\x00\x67\xF0\x00", 4));
            QVERIFY(encoder.addPacket(QByteArray(11, 0)).isEmpty());
        });
        QTest::newRow("fec: 200, 1212, 700 bytes give a 1212-byte parity") << Check([] {
            // rtp() adds a 12-byte header, so these packets are 200, 1212 and 700 bytes long, and
            // the parity takes the longest length, 1212.
            const auto parity = parityOf({rtp(1, 188), rtp(2, 1200), rtp(3, 688)}, 3);
            QCOMPARE(parity.size(), 1212);
        });
        QTest::newRow("fec: parity without bit 15 or with byte 0 top bits ignored") << Check([] {
            auto packets = groupFrom(10, 3);
            const auto parity = parityOf(packets, 3);
            // Each variant is refused: byte 10 set to 0x7F clears bit 15, byte 0 has bit 6 or bit
            // 7 set, or the parity is cut to 11 bytes. 11 is the only loss, so an accepted parity
            // would have rebuilt it, and nothing stays pending.
            for (const auto& broken : {withByte(parity, 10, 0x7F), withByte(parity, 0, char(parity[0] | 0x40)),
                                       withByte(parity, 0, char(parity[0] | 0x80)), parity.left(11)}) {
                LbxDemoFecDecoder decoder;
                decoder.addMediaPacket(10, packets[0]);
                decoder.addMediaPacket(12, packets[2]);
                QVERIFY(decoder.addFecPacket(broken).isEmpty());
                QCOMPARE(decoder.pendingCount(), 0);
            }
        });
        QTest::newRow("fec: any single loss rebuilt byte for byte, parity last or first") << Check([] {
            // For each of the ten positions, and with the parity before or after the media,
            // exactly one packet comes back. It matches byte for byte, which covers its length,
            // marker, payload type and timestamp.
            const auto packets = groupFrom(100, 10);
            const auto parity = parityOf(packets, 10);
            for (int lost = 0; lost < packets.size(); ++lost) {
                for (const bool parityFirst : {false, true}) {
                    LbxDemoFecDecoder decoder;
                    // 0x11223345 is the SSRC that rtp() writes by default.
                    decoder.setMediaSsrc(0x11223345);
                    QList<QByteArray> recovered;
                    if (parityFirst) {
                        QVERIFY(decoder.addFecPacket(parity).isEmpty());
                    }
                    for (int i = 0; i < packets.size(); ++i) {
                        if (i != lost) {
                            recovered += decoder.addMediaPacket(quint16(100 + i), packets[i]);
                        }
                    }
                    if (!parityFirst) {
                        recovered += decoder.addFecPacket(parity);
                    }
                    QCOMPARE(recovered.size(), 1);
                    QCOMPARE(recovered.first().toHex(), packets[lost].toHex());
                    QCOMPARE(decoder.recoveredCount(), 1);
                }
            }
        });
        QTest::newRow("fec: group across 65535 -> 0") << Check([] {
            // 65533..65537 become 65533, 65534, 65535, 0 and 1. The base is 0xFFFD, and a single
            // loss on either side of the wrap is rebuilt.
            const auto packets = groupFrom(65533, 5);
            const auto parity = parityOf(packets, 5);
            QCOMPARE(parity.mid(8, 4), QByteArray("\xFF\xFD\xFC\x00", 4));
            for (int lost = 0; lost < 5; ++lost) {
                LbxDemoFecDecoder decoder;
                decoder.setMediaSsrc(0x11223345);
                for (int i = 0; i < 5; ++i) {
                    if (i != lost) {
                        decoder.addMediaPacket(quint16(65533 + i), packets[i]);
                    }
                }
                const auto recovered = decoder.addFecPacket(parity);
                QCOMPARE(recovered.size(), 1);
                QCOMPARE(recovered.first(), packets[lost]);
            }
        });
        QTest::newRow("fec: two losses recovered once one is retransmitted") << Check([] {
            const auto packets = groupFrom(300, 5);
            LbxDemoFecDecoder decoder;
            decoder.setMediaSsrc(0x11223345);
            // 301 and 303 are missing, which is more than one parity can fill, so the parity waits
            // as one pending entry. When 301 arrives, 303 is left as the only gap and is rebuilt.
            for (const int i : {0, 2, 4}) {
                QVERIFY(decoder.addMediaPacket(quint16(300 + i), packets[i]).isEmpty());
            }
            QVERIFY(decoder.addFecPacket(parityOf(packets, 5)).isEmpty());
            QCOMPARE(decoder.pendingCount(), 1);
            const auto recovered = decoder.addMediaPacket(301, packets[1]);
            QCOMPARE(recovered.size(), 1);
            QCOMPARE(recovered.first(), packets[3]);
            QCOMPARE(decoder.pendingCount(), 0);
        });
        QTest::newRow("fec: a recovered packet completes another group") << Check([] {
            // Two parity packets over overlapping sets: 500..502 and 502..504, with 501 and 502 lost.
            const auto packets = groupFrom(500, 5);
            // The first parity alone faces two losses and waits. The second has only 502 missing
            // and rebuilds it, which completes the first, and that one then yields 501, in that
            // order.
            const auto first = parityOf(packets.mid(0, 3), 3);
            const auto second = parityOf(packets.mid(2, 3), 3);
            LbxDemoFecDecoder decoder;
            decoder.setMediaSsrc(0x11223345);
            decoder.addMediaPacket(500, packets[0]);
            decoder.addMediaPacket(503, packets[3]);
            decoder.addMediaPacket(504, packets[4]);
            QVERIFY(decoder.addFecPacket(first).isEmpty());
            const auto recovered = decoder.addFecPacket(second);
            QCOMPARE(recovered.size(), 2);
            QCOMPARE(recovered[0], packets[2]);
            QCOMPARE(recovered[1], packets[1]);
        });
        QTest::newRow("fec: prune at 1025 behind and parity at 513 behind") << Check([] {
            LbxDemoFecDecoder decoder;
            // 1000 and 2024 are 1024 apart and both are kept. With 2025 the packet 1000 falls 1025
            // behind and is dropped, and adding 1000 again is refused.
            decoder.addMediaPacket(1000, rtp(1000, 10));
            decoder.addMediaPacket(2024, rtp(2024, 10));
            QCOMPARE(decoder.storedCount(), 2);
            decoder.addMediaPacket(2025, rtp(2025, 10));
            QCOMPARE(decoder.storedCount(), 2);
            // Something 1025 behind is not kept at all.
            decoder.addMediaPacket(1000, rtp(1000, 10));
            QCOMPARE(decoder.storedCount(), 2);

            // The parity bases are 1512 and 1513. prune(2025) drops 1512, which is 513 behind, and
            // keeps 1513 at 512 behind until 2026 arrives and puts it 513 behind.
            const auto groupA = groupFrom(1512, 3);
            const auto groupB = groupFrom(1513, 3);
            decoder.addFecPacket(parityOf(groupA, 3));
            decoder.addFecPacket(parityOf(groupB, 3));
            QCOMPARE(decoder.pendingCount(), 2);
            decoder.prune(2025);
            QCOMPARE(decoder.pendingCount(), 1);
            decoder.addMediaPacket(2026, rtp(2026, 10));
            QCOMPARE(decoder.pendingCount(), 0);

            // reset empties both the packet store and the pending list.
            decoder.reset();
            QCOMPARE(decoder.storedCount(), 0);
            QCOMPARE(decoder.pendingCount(), 0);
        });
        QTest::newRow("fec: the pending list is bounded") << Check([] {
            LbxDemoFecDecoder decoder;
            const auto parity = parityOf(groupFrom(40000, 3), 3);
            // Adding the same parity past the limit leaves exactly MaxPendingEntries entries.
            for (int i = 0; i < LbxDemoFecDecoder::MaxPendingEntries + 10; ++i) {
                decoder.addFecPacket(parity);
            }
            QCOMPARE(decoder.pendingCount(), LbxDemoFecDecoder::MaxPendingEntries);
        });
    }

    void edgeCases()
    {
        // Runs the current row's closure.
        QFETCH(Check, check);
        check();
    }

    // A packet's header and payloads survive a round trip for random sizes.
    void roundTrips()
    {
        // Each of 200 rounds packetizes a random frame of 1..19999 bytes at the default payload
        // size. Every payload must stay within MaxPayloadSize and open with a five-byte
        // descriptor, even for picture IDs below 128. Only the first payload may carry start, and
        // the bodies joined together must give the frame back.
        auto* random = QRandomGenerator::global();
        for (int round = 0; round < 200; ++round) {
            QByteArray frame(int(random->bounded(1, 20000)), Qt::Uninitialized);
            for (auto& byte : frame) {
                byte = char(random->bounded(256));
            }
            QByteArray assembled;
            bool first = true;
            // Odd rounds set droppable and also use tid 1.
            for (const auto& payload : packetizeVp8(frame, round, round % 2, round % 2 == 1)) {
                QVERIFY(payload.size() <= MaxPayloadSize);
                bool droppable, start, tidPresent;
                int pictureId, tid;
                const auto offset = parseVp8Descriptor(payload, 0, droppable, start, pictureId, tidPresent, tid);
                QCOMPARE(offset, 5);
                QCOMPARE(start, first);
                QCOMPARE(pictureId, round);
                QCOMPARE(tid, round % 2);
                first = false;
                assembled += payload.mid(offset);
            }
            QCOMPARE(assembled, frame);

            // Units without emulated start codes in them, as an encoder writes them.
            QList<QByteArray> units;
            const int count = int(random->bounded(1, 6));
            for (int i = 0; i < count; ++i) {
                QByteArray unit(int(random->bounded(1, 5000)), Qt::Uninitialized);
                for (auto& byte : unit) {
                    // Bytes from 1 to 255 contain no zero, so no 00 00 01 can occur inside a unit.
                    byte = char(random->bounded(1, 256));
                }
                // Header 0x60 plus a type from 1 to 23 keeps clear of type 0 and of the aggregate
                // and fragment types from 24 up.
                unit[0] = char(0x60 | random->bounded(1, 24));
                units.append(unit);
            }
            QByteArray accessUnit;
            const auto payloads = packetizeH264(annexB(units), MaxPayloadSize);
            for (const auto& payload : payloads) {
                QVERIFY(payload.size() <= MaxPayloadSize);
            }
            QVERIFY(depacketizeH264(payloads, accessUnit));
            QCOMPARE(accessUnit, annexB(units));
        }
    }

    // Random bytes never make a parser read outside its input (the sanitizers would tell) and
    // never yield more than the limits allow.
    void hostileInput()
    {
        // One decoder lives through all 20000 rounds, so its stores fill and get pruned. Each
        // round sends 0..79 random bytes through every parser. Returned offsets must not pass the
        // input, and H.264 output must stay within MaxFrameSize.
        auto* random = QRandomGenerator::global();
        LbxDemoFecDecoder decoder;
        for (int round = 0; round < 20000; ++round) {
            QByteArray bytes(int(random->bounded(0, 80)), Qt::Uninitialized);
            for (auto& byte : bytes) {
                byte = char(random->bounded(256));
            }
            RtpHeader header;
            const auto offset = parseRtpHeader(bytes, header);
            QVERIFY(offset <= bytes.size());
            bool droppable, start, tidPresent;
            int pictureId, tid;
            QVERIFY(parseVp8Descriptor(bytes, 0, droppable, start, pictureId, tidPresent, tid) <= bytes.size());
            RtcpFeedback feedback;
            parseRtcp(bytes, feedback);
            QByteArray accessUnit;
            depacketizeH264({bytes, bytes.mid(1)}, accessUnit);
            QVERIFY(accessUnit.size() <= MaxFrameSize);
            // Media under 12 bytes is replaced by a valid 15-byte packet, so the store keeps
            // taking one new number per round.
            decoder.addMediaPacket(quint16(round), bytes.size() >= 12 ? bytes : rtp(quint16(round), 3));
            decoder.addFecPacket(bytes);
        }
        // Numbers run from 0 to 19999, and pruning must hold the store to StoreSpan + 1 packets.
        QVERIFY(decoder.storedCount() <= LbxDemoFecDecoder::StoreSpan + 1);
    }

private:
    // bytes is taken by value, so the parity shared across the loop keeps its original bytes.
    static QByteArray withByte(QByteArray bytes, int index, char value)
    {
        bytes[index] = value;
        return bytes;
    }
};

CORLAN_TEST_GUILESS_MAIN(MediaPacketsTest)
#include "test_mediapackets.moc"
