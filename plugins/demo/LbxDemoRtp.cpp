/*
 * Builds and parses the broadcast's RTP packets, its VP8 and H.264 payloads, the cursor payload
 * and the RTCP reports and feedback, all as QByteArray buffers written with the header's
 * big-endian helpers. On the sending side a frame is split into payloads, and buildRtpPacket wraps
 * each one. On the receiving side parseRtpHeader strips the header and hands the rest to
 * parseVp8Descriptor, depacketizeH264 or parseCursorPayload. Each parser checks a length before
 * every read and writes its outputs only once all checks pass. buildNack sorts with
 * sortSequenceNumbers, so lost numbers that wrap past 65535 still share bitmask entries.
 */
#include <algorithm>

#include <QDateTime>

#include "LbxDemoRtp.h"

namespace LbxDemoRtp
{

QByteArray buildRtpPacket(const RtpHeader& header, const char* payload, int length)
{
    // A negative length counts as zero: the packet is then the bare 12-byte header and payload is
    // not read.
    length = std::max(length, 0);
    QByteArray packet(HeaderSize + length, Qt::Uninitialized);
    auto* data = packet.data();
    // 0x80 is version 2 with no padding, no extension and no CSRC list, which is why the payload
    // starts right at HeaderSize.
    data[0] = char(0x80);
    // Only the low 7 bits of payloadType fit beside the marker bit; a marked VP8 packet gets 0x80
    // | 96 = 0xE0.
    data[1] = char((header.marker ? 0x80 : 0x00) | (header.payloadType & 0x7F));
    writeU16(data + 2, header.sequence);
    writeU32(data + 4, header.timestamp);
    writeU32(data + 8, header.ssrc);
    if (length > 0) {
        memcpy(data + HeaderSize, payload, size_t(length));
    }
    return packet;
}

QByteArray buildRtpPacket(const RtpHeader& header, const QByteArray& payload)
{
    return buildRtpPacket(header, payload.constData(), int(payload.size()));
}

int parseRtpHeader(const QByteArray& packet, RtpHeader& header)
{
    const qint64 size = packet.size();
    if (size < HeaderSize) {
        return -1;
    }
    const auto* data = packet.constData();
    const auto first = quint8(data[0]);
    // Accepts only first bytes whose top two bits are 10 (version 2); the padding bit is not
    // examined.
    if (first < 0x80 || first > 0xBF) {
        return -1;
    }
    // Example: a first byte of 0x91 has CSRC count 1 and the extension bit set; 4 CSRC bytes put
    // the extension's 16-bit word count at bytes 18..19, and a count of 1 gives a payload offset
    // of 16 + 4 + 4 = 24.
    const qint64 csrcBytes = 4 * (first & 0x0F);
    qint64 offset = HeaderSize + csrcBytes;
    if (first & 0x10) {
        if (size < 16 + csrcBytes) {
            return -1;
        }
        offset = 16 + csrcBytes + 4 * qint64(readU16(data + 14 + csrcBytes));
    }
    if (offset > size) {
        return -1;
    }

    // Fields are written only here, after every bound check, so a refused packet leaves header as
    // it was.
    header.marker = (quint8(data[1]) & 0x80) != 0;
    header.payloadType = quint8(data[1]) & 0x7F;
    header.sequence = readU16(data + 2);
    header.timestamp = readU32(data + 4);
    header.ssrc = readU32(data + 8);
    return int(offset);
}


QList<QByteArray> packetizeVp8(const QByteArray& frame, int pictureId, int tid, bool droppable, int maxPayloadSize)
{
    QList<QByteArray> payloads;
    // Each payload carries the fixed five-byte descriptor, so with the default 1200 a 2500-byte
    // frame splits into chunks of 1195, 1195 and 110 bytes.
    const int room = maxPayloadSize - Vp8DescriptorSize;
    if (frame.isEmpty() || room < 1) {
        return payloads;
    }
    // 0x8000 selects the 15-bit picture id form, so pictureId wraps modulo 32768: 32769 is sent as
    // 1.
    const auto pictureField = quint16(0x8000 | (pictureId & 0x7FFF));
    payloads.reserve(int((frame.size() + room - 1) / room));
    for (qint64 position = 0; position < frame.size(); position += room) {
        const auto chunk = int(std::min<qint64>(room, frame.size() - position));
        QByteArray payload(Vp8DescriptorSize + chunk, Qt::Uninitialized);
        auto* data = payload.data();
        // 0x80 announces the extension byte, 0x20 carries the droppable flag and 0x10 marks the
        // frame's first payload; the partition index stays zero.
        data[0] = char(0x80 | (droppable ? 0x20 : 0x00) | (position == 0 ? 0x10 : 0x00));
        // 0xA0 declares a picture id and a temporal layer byte, which are the bytes 2..4 written
        // below.
        data[1] = char(0xA0);
        writeU16(data + 2, pictureField);
        // The temporal id takes the top two bits, so tid 5 is sent as 1; bit 0x20 is set in every
        // payload.
        data[4] = char(((tid & 0x03) << 6) | 0x20);
        memcpy(data + Vp8DescriptorSize, frame.constData() + position, size_t(chunk));
        payloads.append(payload);
    }
    return payloads;
}

int parseVp8Descriptor(const QByteArray& payload, int offset, bool& droppable, bool& startOfFrame, int& pictureId,
                       bool& tidPresent, int& tid)
{
    const qint64 size = payload.size();
    if (offset < 0 || offset >= size) {
        return -1;
    }
    const auto* data = payload.constData();
    qint64 position = offset;
    const auto first = quint8(data[position++]);
    const bool isDroppable = first & 0x20;
    // Start of frame needs both the start bit and partition index zero; a start bit on a later
    // partition does not count.
    const bool isStart = (first & 0x10) && (first & 0x0F) == 0;
    int picture = -1;
    bool hasTid = false;
    int temporalId = 0;

    if (first & 0x80) {
        if (position >= size) {
            return -1;
        }
        // Each optional field is read only after checking that one more byte exists, in the order
        // this byte's bits give: picture id (0x80), one skipped byte (0x40), then the tid byte.
        const auto extension = quint8(data[position++]);
        if (extension & 0x80) {
            if (position >= size) {
                return -1;
            }
            const auto high = quint8(data[position++]);
            // A set high bit means the two-byte 15-bit form, otherwise the single byte is a 7-bit
            // id; pictureId stays -1 when no id is present.
            if (high & 0x80) {
                if (position >= size) {
                    return -1;
                }
                picture = ((high & 0x7F) << 8) | quint8(data[position++]);
            } else {
                picture = high;
            }
        }
        if (extension & 0x40) {
            if (position >= size) {
                return -1;
            }
            ++position;
        }
        // Either bit of 0x30 means the byte is present, but tidPresent reports only 0x20; with
        // just 0x10 the byte is skipped and tid stays 0.
        if (extension & 0x30) {
            if (position >= size) {
                return -1;
            }
            const auto tidByte = quint8(data[position++]);
            hasTid = extension & 0x20;
            temporalId = tidByte >> 6;
        }
    }

    droppable = isDroppable;
    startOfFrame = isStart;
    pictureId = picture;
    tidPresent = hasTid;
    tid = temporalId;
    return int(position);
}


namespace
{

// The position of the next start code at or after from and its length (3 or 4), or -1.
qint64 findStartCode(const QByteArray& stream, qint64 from, int& length)
{
    const auto* data = stream.constData();
    const qint64 size = stream.size();
    for (qint64 i = from; i + 2 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero before 00 00 01 joins a four-byte code only when it lies at or after from, so
            // the previous unit's last byte is never claimed.
            if (i > from && data[i - 1] == 0) {
                length = 4;
                return i - 1;
            }
            length = 3;
            return i;
        }
    }
    return -1;
}

}

QList<QByteArray> splitAnnexB(const QByteArray& accessUnit)
{
    QList<QByteArray> units;
    // Fewer than three bytes cannot hold a start code; bytes before the first start code are
    // dropped, and a stream with none gives an empty list.
    if (accessUnit.size() < 3) {
        return units;
    }
    int length = 0;
    auto start = findStartCode(accessUnit, 0, length);
    while (start >= 0) {
        const auto unitBegin = start + length;
        int nextLength = 0;
        const auto next = findStartCode(accessUnit, unitBegin, nextLength);
        // Example: 00 00 00 01 67 AA 00 00 01 68 BB gives units 67 AA and 68 BB; the last unit
        // runs to the end of the buffer.
        const auto unitEnd = next >= 0 ? next : accessUnit.size();
        units.append(accessUnit.mid(unitBegin, unitEnd - unitBegin));
        start = next;
        length = nextLength;
    }
    return units;
}

bool containsIdr(const QByteArray& accessUnit)
{
    const auto units = splitAnnexB(accessUnit);
    return std::any_of(units.cbegin(), units.cend(),
                       [](const QByteArray& unit) { return !unit.isEmpty() && (quint8(unit[0]) & 0x1F) == 5; });
}

QList<QByteArray> packetizeH264(const QByteArray& accessUnit, int maxPayloadSize)
{
    QList<QByteArray> payloads;
    // Two bytes go to the fragment indicator and header; the unit's own header byte is not copied
    // but rebuilt from them.
    const int room = maxPayloadSize - 2;
    if (room < 1) {
        return payloads;
    }
    for (const auto& unit : splitAnnexB(accessUnit)) {
        if (unit.isEmpty()) {
            continue;
        }
        // A unit of exactly maxPayloadSize bytes still goes out whole, without framing.
        if (unit.size() <= maxPayloadSize) {
            payloads.append(unit);
            continue;
        }
        const auto header = quint8(unit[0]);
        // Type 28 fragments keep the unit's top three header bits (0xE0) and carry its original
        // type in the second byte.
        const auto indicator = char((header & 0xE0) | 28);
        const auto type = quint8(header & 0x1F);
        // Example: a 2500-byte unit with the default limit leaves room 1198 for the 2499 bytes
        // after its header, giving fragments of 1198, 1198 and 103 bytes, the first flagged 0x80
        // and the last 0x40.
        for (qint64 position = 1; position < unit.size(); position += room) {
            const auto chunk = std::min<qint64>(room, unit.size() - position);
            QByteArray payload;
            payload.reserve(2 + chunk);
            payload.append(indicator);
            payload.append(char((position == 1 ? 0x80 : 0x00) | (position + chunk == unit.size() ? 0x40 : 0x00) | type));
            payload.append(unit.constData() + position, chunk);
            payloads.append(payload);
        }
    }
    return payloads;
}

bool depacketizeH264(const QList<QByteArray>& payloads, QByteArray& accessUnit)
{
    // Every unit is emitted behind the four-byte start code, whatever length the sender's stream
    // used.
    static const QByteArray startCode("\x00\x00\x00\x01", 4);
    QByteArray output;
    QByteArray fragment;
    bool fragmentOpen = false;

    // Each append is checked against MaxFrameSize first, so a refused frame never grows output
    // past it.
    const auto fits = [&output](qint64 more) { return output.size() + more <= MaxFrameSize; };

    for (const auto& payload : payloads) {
        if (payload.isEmpty()) {
            continue;
        }
        const auto* data = payload.constData();
        const qint64 size = payload.size();
        const int type = quint8(data[0]) & 0x1F;
        // Types 1 to 23 are single units copied whole, type 24 packs several units each behind a
        // 16-bit size, type 28 carries fragments, and any other type is skipped without failing.
        if (type >= 1 && type <= 23) {
            if (!fits(4 + size)) {
                return false;
            }
            output += startCode;
            output.append(data, size);
        } else if (type == 24) {
            // An aggregate of two bytes or less holds no unit and is skipped; a longer one must be
            // consumed exactly, so a stray trailing byte or a size past the end refuses the frame.
            if (size <= 2) {
                continue;
            }
            for (qint64 position = 1; position < size;) {
                if (position + 2 > size) {
                    return false;
                }
                const qint64 unitSize = readU16(data + position);
                position += 2;
                if (position + unitSize > size || !fits(4 + unitSize)) {
                    return false;
                }
                output += startCode;
                output.append(data + position, unitSize);
                position += unitSize;
            }
        } else if (type == 28) {
            if (size < 2) {
                return false;
            }
            const auto indicator = quint8(data[0]);
            const auto fuHeader = quint8(data[1]);
            // A start fragment discards any unfinished one and rebuilds the unit's header from the
            // indicator's top three bits and the fragment header's type; a continuation with
            // nothing open refuses the frame.
            if (fuHeader & 0x80) {
                fragment.clear();
                fragment.append(char((indicator & 0xE0) | (fuHeader & 0x1F)));
            } else if (!fragmentOpen) {
                return false;
            }
            if (fragment.size() + (size - 2) > MaxFrameSize) {
                return false;
            }
            fragment.append(data + 2, size - 2);
            fragmentOpen = true;
            // The end flag appends the finished unit; a fragment still open after the last payload
            // makes the check below refuse.
            if (fuHeader & 0x40) {
                if (!fits(4 + fragment.size())) {
                    return false;
                }
                output += startCode;
                output += fragment;
                fragment.clear();
                fragmentOpen = false;
            }
        }
    }

    // accessUnit is assigned only past this point, so it keeps its old value on every refusal.
    if (fragmentOpen || output.isEmpty()) {
        return false;
    }
    accessUnit = output;
    return true;
}


QByteArray buildCursorPayload(qint32 x, qint32 y, bool visible, quint32 shapeId)
{
    // Thirteen bytes: x and y as big-endian 32-bit two's complement at 0 and 4, the visibility
    // byte at 8, the shape id at 9.
    QByteArray payload(CursorPayloadSize, Qt::Uninitialized);
    auto* data = payload.data();
    writeU32(data, quint32(x));
    writeU32(data + 4, quint32(y));
    data[8] = visible ? 1 : 0;
    writeU32(data + 9, shapeId);
    return payload;
}

bool parseCursorPayload(const QByteArray& payload, int offset, qint32& x, qint32& y, bool& visible, quint32& shapeId)
{
    // The remaining length is compared, so an offset near the end refuses instead of reading past
    // it; any nonzero visibility byte reads as visible.
    if (offset < 0 || payload.size() - offset < CursorPayloadSize) {
        return false;
    }
    const auto* data = payload.constData() + offset;
    x = qint32(readU32(data));
    y = qint32(readU32(data + 4));
    visible = data[8] != 0;
    shapeId = readU32(data + 9);
    return true;
}


quint64 ntpTimestampFromMSecs(qint64 msecsSinceEpoch)
{
    // Example: 1500 ms gives 1 second and 500 ms, and (500 << 32) / 1000 is 0x80000000, half a
    // second as a 32-bit binary fraction.
    const auto seconds = quint64(msecsSinceEpoch / 1000);
    const auto milliseconds = quint64(msecsSinceEpoch % 1000);
    // NtpEpochOffset moves Unix seconds to the NTP epoch; the cast to 32 bits keeps only the
    // seconds field, wrapping when it overflows.
    return (quint64(quint32(seconds + NtpEpochOffset)) << 32) | ((milliseconds << 32) / 1000);
}

quint64 ntpTimestampNow()
{
    return ntpTimestampFromMSecs(QDateTime::currentMSecsSinceEpoch());
}

QByteArray buildSenderReport(quint32 ssrc, quint64 ntpTime, quint32 rtpTimestamp, quint32 packetCount,
                             quint32 octetCount)
{
    // Type 200 with a length of 6 words: the 28-byte report with no report blocks, matching the
    // reserve.
    QByteArray packet("\x80\xC8\x00\x06", 4);
    packet.reserve(28);
    appendU32(packet, ssrc);
    appendU32(packet, quint32(ntpTime >> 32));
    appendU32(packet, quint32(ntpTime));
    appendU32(packet, rtpTimestamp);
    appendU32(packet, packetCount);
    appendU32(packet, octetCount);
    return packet;
}

QByteArray buildReceiverReport(quint32 senderSsrc, const ReportBlock& block)
{
    // Type 201 with count 1 for the single block; a length of 7 words gives 32 bytes.
    QByteArray packet("\x81\xC9\x00\x07", 4);
    packet.reserve(32);
    appendU32(packet, senderSsrc);
    appendU32(packet, block.sourceSsrc);
    // The loss count has only 24 signed bits, so it is clamped first; -1 goes out as 0xFFFFFF
    // below the fraction byte.
    const auto lost = std::clamp<qint32>(block.cumulativeLost, -8388608, 8388607);
    appendU32(packet, (quint32(block.fractionLost) << 24) | (quint32(lost) & 0x00FFFFFF));
    appendU32(packet, block.extendedHighestSequence);
    appendU32(packet, block.jitter);
    appendU32(packet, block.lastSr);
    appendU32(packet, block.delaySinceLastSr);
    return packet;
}

QByteArray buildPli(quint32 senderSsrc, quint32 mediaSsrc)
{
    // Format 1 of type 206 with length 2: header, sender and media SSRC, 12 bytes in all.
    QByteArray packet("\x81\xCE\x00\x02", 4);
    appendU32(packet, senderSsrc);
    appendU32(packet, mediaSsrc);
    return packet;
}

QByteArray buildNack(quint32 senderSsrc, quint32 mediaSsrc, const QList<quint16>& lostSequences)
{
    // The length field counts 32-bit words: two for the SSRCs, one per entry.
    constexpr int MaxEntries = 0xFFFF - 2;
    struct Entry
    {
        quint16 packetId;
        quint16 mask;
    };
    QList<Entry> entries;
    // Neighbours fold into one entry: lost 10, 11, 13 and 30 give (10, mask 0x0005) for 11 and 13
    // at distances 1 and 3, then (30, 0), since 30 lies 20 past 10. Repeats add nothing, and after
    // sorting 65535 and 0 share an entry (distance 1).
    for (const auto sequence : sortSequenceNumbers(lostSequences)) {
        if (!entries.isEmpty()) {
            auto& open = entries.last();
            const auto distance = quint16(sequence - open.packetId);
            if (distance == 0) {
                continue;
            }
            if (distance <= 16) {
                open.mask |= quint16(1u << (distance - 1));
                continue;
            }
        }
        // The cap keeps entries + 2 within the 16-bit length field; numbers past it are left out.
        if (entries.size() >= MaxEntries) {
            break;
        }
        entries.append({sequence, 0});
    }

    QByteArray packet("\x81\xCD", 2);
    packet.reserve(12 + 4 * entries.size());
    appendU16(packet, quint16(entries.size() + 2));
    appendU32(packet, senderSsrc);
    appendU32(packet, mediaSsrc);
    for (const auto& entry : entries) {
        appendU16(packet, entry.packetId);
        appendU16(packet, entry.mask);
    }
    return packet;
}

bool parseRtcp(const QByteArray& packet, RtcpFeedback& feedback)
{
    // Every FCI entry names at most 17 sequence numbers; no more than all of them are kept.
    constexpr int MaxNackSequences = 65536;

    const auto* data = packet.constData();
    const qint64 size = packet.size();
    bool found = false;
    qint64 position = 0;
    // Walks a compound packet one sub-packet at a time; a wrong version, a zero length or a length
    // past the end stops the walk and keeps what was already read.
    while (size - position >= 4) {
        const auto* sub = data + position;
        const auto first = quint8(sub[0]);
        const qint64 length = readU16(sub + 2);
        const qint64 subSize = (length + 1) * 4;
        if (first < 0x80 || first > 0xBF || length == 0 || subSize > size - position) {
            break;
        }
        const int count = first & 0x1F;
        // Each sub-packet overwrites senderSsrc, so the last one read decides it, even one of an
        // unhandled type.
        feedback.senderSsrc = readU32(sub + 4);
        switch (quint8(sub[1])) {
        case 200:
            // 28 bytes reach past the NTP field; only the NTP value is kept.
            if (subSize >= 28) {
                feedback.hasSenderReport = true;
                feedback.senderReportNtp = (quint64(readU32(sub + 8)) << 32) | readU32(sub + 12);
                found = true;
            }
            break;
        case 201:
            // Only the first report block is read; any further blocks are ignored.
            if (count >= 1 && subSize >= 32) {
                auto& block = feedback.reportBlock;
                block.sourceSsrc = readU32(sub + 8);
                const auto lossWord = readU32(sub + 12);
                block.fractionLost = quint8(lossWord >> 24);
                // Shifting the 24-bit field to the top and back with a signed shift extends its
                // sign: 0xFFFFFF becomes -1.
                block.cumulativeLost = qint32(lossWord << 8) >> 8;
                block.extendedHighestSequence = readU32(sub + 16);
                block.jitter = readU32(sub + 20);
                block.lastSr = readU32(sub + 24);
                block.delaySinceLastSr = readU32(sub + 28);
                feedback.hasReceiverReport = true;
                found = true;
            }
            break;
        case 205:
            // For types 205 and 206 the count bits hold the feedback format, and only format 1 is
            // read.
            if (count == 1 && subSize >= 12) {
                feedback.nackMediaSsrc = readU32(sub + 8);
                for (qint64 entry = 12; entry + 4 <= subSize && feedback.nackSequences.size() < MaxNackSequences;
                     entry += 4) {
                    const auto packetId = readU16(sub + entry);
                    const auto mask = readU16(sub + entry + 2);
                    feedback.nackSequences.append(packetId);
                    for (int bit = 0; bit < 16; ++bit) {
                        // Bit b of the mask names packetId + b + 1, the reverse of buildNack;
                        // numbers are appended in entry order, neither sorted nor deduplicated.
                        if (mask & (1u << bit)) {
                            feedback.nackSequences.append(quint16(packetId + bit + 1));
                        }
                    }
                }
                found = true;
            }
            break;
        case 206:
            if (count == 1) {
                feedback.pliRequested = true;
                found = true;
            }
            break;
        default:
            break;
        }
        position += subSize;
    }
    return found;
}

bool isRtcpPacket(const QByteArray& packet)
{
    if (packet.size() < 2) {
        return false;
    }
    const auto type = quint8(packet[1]);
    // Types 192 to 223 lie outside the second bytes of the RTP packets here: a marked VP8 packet
    // has 0x80 | 96 = 224, an unmarked one 96.
    return type >= 192 && type <= 223;
}

QList<quint16> sortSequenceNumbers(QList<quint16> sequences)
{
    // The wrap-around order is no strict weak ordering when the numbers span more than half the
    // circle; a merge sort stays within the list whatever the comparisons say, where an
    // introsort's unguarded insertion may not.
    std::stable_sort(sequences.begin(), sequences.end(), sequenceLess);
    return sequences;
}

}
