#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

// One XOR parity packet per group of consecutive video packets, after the idea of RFC 5109 but
// with a parity header of its own (not interoperable with RFC 5109 receivers):
//   0     XOR of byte 0 of the protected packets, top two bits cleared
//   1     XOR of byte 1 (marker, payload type)
//   2-3   XOR of the payload lengths
//   4-7   XOR of the timestamps
//   8-9   sequence number of the group's first packet
//   10-11 bit 15 always set; bit 14 - k for the packet base + k of the group
//   12-   XOR of the payloads, zero-padded to the longest
namespace LbxDemoFec
{

constexpr int ParityHeaderSize = 12;
constexpr int MaxGroupSize = 15;

// The protection bit string of an RTP packet of N >= 12 bytes (N - 4 bytes); empty for a shorter one.
QByteArray fecBits(const QByteArray& packet);

}

class LbxDemoFecEncoder
{
public:
    explicit LbxDemoFecEncoder(int groupSize = 10);

    int groupSize() const { return m_groupSize; }
    // 1..15; a group in progress keeps going towards the new size.
    void setGroupSize(int groupSize);

    // The parity payload when the packet completes a group, else empty.
    QByteArray addPacket(const QByteArray& packet);
    void reset();

private:
    int m_groupSize;
    int m_count = 0;
    quint16 m_base = 0;
    QByteArray m_accumulator;
};

class LbxDemoFecDecoder
{
public:
    // A parity entry older than this many sequence numbers behind the newest is given up; so is a
    // stored packet beyond StoreSpan.
    static constexpr int PendingSpan = 513;
    static constexpr int StoreSpan = 1024;
    // Hostile parity packets could otherwise pile up without end (their bases ahead of the newest).
    static constexpr int MaxPendingEntries = 1024;

    void setMediaSsrc(quint32 ssrc) { m_mediaSsrc = ssrc; }
    quint32 mediaSsrc() const { return m_mediaSsrc; }

    QList<QByteArray> addMediaPacket(quint16 sequence, const QByteArray& packet);
    QList<QByteArray> addFecPacket(const QByteArray& payload);
    void prune(quint16 newest);
    void reset();

    qint64 recoveredCount() const { return m_recovered; }
    int storedCount() const { return int(m_store.size()); }
    int pendingCount() const { return int(m_pending.size()); }

private:
    struct PendingEntry
    {
        quint16 base;
        QList<quint16> protectedSequences;
        QByteArray bits;
    };

    QList<QByteArray> recover();

    quint32 m_mediaSsrc = 0;
    QHash<quint16, QByteArray> m_store;
    QList<PendingEntry> m_pending;
    quint16 m_newest = 0;
    bool m_hasNewest = false;
    qint64 m_recovered = 0;
};
