#pragma once

#include <QByteArray>
#include <QList>
#include <QtEndian>

// The bytes of the broadcast's media packets: RTP with its VP8, H.264, cursor and audio payloads,
// and the RTCP feedback. Multi-byte fields are big-endian. Every parser reads hostile input (each
// viewer holds the group key and anyone on the network may send), so no field read from a packet
// moves a read past its end, and a refused packet leaves the caller's outputs untouched.
namespace LbxDemoRtp
{

enum PayloadType : quint8 {
    PayloadVp8 = 96,
    PayloadH264 = 97,
    PayloadFec = 98,
    PayloadCursor = 100,
    PayloadOpus = 111
};

constexpr int HeaderSize = 12;
constexpr int Vp8DescriptorSize = 5;
constexpr int MaxPayloadSize = 1200;
constexpr int CursorPayloadSize = 13;
// No access unit the broadcast sends comes near this; an assembly beyond it is refused.
constexpr int MaxFrameSize = 16 * 1024 * 1024;
constexpr quint32 NtpEpochOffset = 2208988800u;

struct RtpHeader
{
    quint8 payloadType = 0;
    bool marker = false;
    quint16 sequence = 0;
    quint32 timestamp = 0;
    quint32 ssrc = 0;
};

struct ReportBlock
{
    quint32 sourceSsrc = 0;
    quint8 fractionLost = 0;
    qint32 cumulativeLost = 0;
    quint32 extendedHighestSequence = 0;
    quint32 jitter = 0;
    quint32 lastSr = 0;
    quint32 delaySinceLastSr = 0;
};

struct RtcpFeedback
{
    quint32 senderSsrc = 0;
    bool hasReceiverReport = false;
    ReportBlock reportBlock;
    bool hasSenderReport = false;
    quint64 senderReportNtp = 0;
    quint32 nackMediaSsrc = 0;
    QList<quint16> nackSequences;
    bool pliRequested = false;
};

QByteArray buildRtpPacket(const RtpHeader& header, const char* payload, int length);
QByteArray buildRtpPacket(const RtpHeader& header, const QByteArray& payload);
// The offset of the payload, or -1 (the header is then left as it was).
int parseRtpHeader(const QByteArray& packet, RtpHeader& header);

QList<QByteArray> packetizeVp8(const QByteArray& frame, int pictureId, int tid, bool droppable,
                               int maxPayloadSize = MaxPayloadSize);
// The offset of the VP8 data behind the descriptor that starts at offset, or -1 (outputs untouched).
int parseVp8Descriptor(const QByteArray& payload, int offset, bool& droppable, bool& startOfFrame, int& pictureId,
                       bool& tidPresent, int& tid);

QList<QByteArray> splitAnnexB(const QByteArray& accessUnit);
bool containsIdr(const QByteArray& accessUnit);
QList<QByteArray> packetizeH264(const QByteArray& accessUnit, int maxPayloadSize = MaxPayloadSize);
// The frame's payloads in sequence order into one Annex B access unit; accessUnit is set only on
// success, which needs every fragment closed, a non-empty result and at most MaxFrameSize bytes.
bool depacketizeH264(const QList<QByteArray>& payloads, QByteArray& accessUnit);

QByteArray buildCursorPayload(qint32 x, qint32 y, bool visible, quint32 shapeId);
bool parseCursorPayload(const QByteArray& payload, int offset, qint32& x, qint32& y, bool& visible, quint32& shapeId);

quint64 ntpTimestampNow();
quint64 ntpTimestampFromMSecs(qint64 msecsSinceEpoch);

QByteArray buildSenderReport(quint32 ssrc, quint64 ntpTime, quint32 rtpTimestamp, quint32 packetCount,
                             quint32 octetCount);
QByteArray buildReceiverReport(quint32 senderSsrc, const ReportBlock& block);
QByteArray buildPli(quint32 senderSsrc, quint32 mediaSsrc);
QByteArray buildNack(quint32 senderSsrc, quint32 mediaSsrc, const QList<quint16>& lostSequences);

// True when at least one SR, RR, NACK or PLI was read; what was read before a broken sub-packet stays.
bool parseRtcp(const QByteArray& packet, RtcpFeedback& feedback);
bool isRtcpPacket(const QByteArray& packet);

// a before b when the signed 16-bit a - b is negative (65535 before 0).
inline bool sequenceLess(quint16 a, quint16 b)
{
    return qint16(quint16(a - b)) < 0;
}
QList<quint16> sortSequenceNumbers(QList<quint16> sequences);

// Big-endian helpers for the packet code of the broadcast; the caller has checked the bounds.
inline quint16 readU16(const char* data)
{
    return qFromBigEndian<quint16>(data);
}
inline quint32 readU32(const char* data)
{
    return qFromBigEndian<quint32>(data);
}
inline void writeU16(char* data, quint16 value)
{
    qToBigEndian(value, data);
}
inline void writeU32(char* data, quint32 value)
{
    qToBigEndian(value, data);
}
inline void appendU16(QByteArray& out, quint16 value)
{
    char bytes[2];
    writeU16(bytes, value);
    out.append(bytes, 2);
}
inline void appendU32(QByteArray& out, quint32 value)
{
    char bytes[4];
    writeU32(bytes, value);
    out.append(bytes, 4);
}

}
