/*
 * Builds and consumes XOR parity packets for RTP video. fecBits reduces a packet to a bit string
 * that leaves out the sequence number and SSRC and carries the payload length instead. The encoder
 * XORs these strings over a run of consecutive sequence numbers and emits one parity payload when
 * the run reaches the group size. The decoder keeps recent media packets by sequence number, along
 * with pending parity entries. Each arriving packet triggers recover(), which rebuilds a packet
 * when exactly one of an entry's protected packets is missing, while prune() bounds both stores by
 * their distance from the newest sequence number.
 */
#include <algorithm>

#include "LbxDemoFec.h"
#include "LbxDemoRtp.h"

using LbxDemoRtp::readU16;
using LbxDemoRtp::writeU16;

namespace LbxDemoFec
{

// The result keeps bytes 0-1 as sent, puts the payload length in bytes 2-3 where the sequence
// number was, keeps the timestamp in 4-7, then appends the payload from byte 12 on, dropping the
// SSRC. A 112-byte packet gives 108 bytes with length 100.
QByteArray fecBits(const QByteArray& packet)
{
    const auto size = packet.size();
    if (size < LbxDemoRtp::HeaderSize) {
        return {};
    }
    QByteArray bits(size - 4, Qt::Uninitialized);
    auto* out = bits.data();
    const auto* in = packet.constData();
    out[0] = in[0];
    out[1] = in[1];
    writeU16(out + 2, quint16(size - LbxDemoRtp::HeaderSize));
    memcpy(out + 4, in + 4, 4);
    memcpy(out + 8, in + LbxDemoRtp::HeaderSize, size_t(size - LbxDemoRtp::HeaderSize));
    return bits;
}

}

namespace
{

// The target is first grown with zeros to the length of bits, so payloads of unequal size still
// XOR. A target longer than bits keeps its tail, the same as XOR with zero padding.
void xorInto(QByteArray& target, const QByteArray& bits)
{
    if (target.size() < bits.size()) {
        target.append(QByteArray(bits.size() - target.size(), 0));
    }
    auto* out = target.data();
    const auto* in = bits.constData();
    for (qint64 i = 0, n = bits.size(); i < n; ++i) {
        out[i] = char(out[i] ^ in[i]);
    }
}

}


LbxDemoFecEncoder::LbxDemoFecEncoder(int groupSize) :
    m_groupSize(std::clamp(groupSize, 1, LbxDemoFec::MaxGroupSize))
{
}

void LbxDemoFecEncoder::setGroupSize(int groupSize)
{
    m_groupSize = std::clamp(groupSize, 1, LbxDemoFec::MaxGroupSize);
}

QByteArray LbxDemoFecEncoder::addPacket(const QByteArray& packet)
{
    if (packet.size() < LbxDemoRtp::HeaderSize) {
        return {};
    }
    const auto sequence = readU16(packet.constData() + 2);
    // A packet that does not follow the group in sequence (a gap or a repeat) drops the partial
    // group and starts a new one with itself as base. The quint16 difference keeps 65535 then 0
    // consecutive.
    if (m_count == 0) {
        m_base = sequence;
        m_accumulator.clear();
    } else if (m_count != quint16(sequence - m_base)) {
        m_base = sequence;
        m_count = 0;
        m_accumulator.clear();
    }

    xorInto(m_accumulator, LbxDemoFec::fecBits(packet));

    ++m_count;
    // After the group size is lowered, a larger group in progress closes on its next packet, with
    // all of its packets in the mask.
    if (m_count < m_groupSize) {
        return {};
    }

    // The accumulator is bytes 0-7 of the parity header followed by the payload XOR.
    QByteArray parity(LbxDemoFec::ParityHeaderSize + m_accumulator.size() - 8, Qt::Uninitialized);
    auto* out = parity.data();
    memcpy(out, m_accumulator.constData(), 8);
    // Clears the version bits, which the decoder checks to accept a payload as parity.
    out[0] = char(out[0] & 0x3F);
    writeU16(out + 8, m_base);
    quint16 mask = 0x8000;
    // Example: three packets from base 100 set bits 15, 14, 13 and 12, mask 0xF000. With at most
    // 15 packets, k stops at 14, which is bit 0.
    for (int k = 0; k < m_count; ++k) {
        mask |= quint16(1u << (14 - k));
    }
    writeU16(out + 10, mask);
    memcpy(out + LbxDemoFec::ParityHeaderSize, m_accumulator.constData() + 8, size_t(m_accumulator.size() - 8));

    m_count = 0;
    m_accumulator.clear();
    return parity;
}

void LbxDemoFecEncoder::reset()
{
    m_count = 0;
    m_accumulator.clear();
}


QList<QByteArray> LbxDemoFecDecoder::addMediaPacket(quint16 sequence, const QByteArray& packet)
{
    if (m_hasNewest && qint16(quint16(m_newest - sequence)) > StoreSpan) {
        // It would be pruned with the next newer packet anyway; storing it only costs memory.
        return recover();
    }
    m_store.insert(sequence, packet);
    // The signed 16-bit difference counts up to 32767 ahead as newer, so a wrap from 65535 to 0
    // still advances the newest. An older or repeated sequence is stored without pruning, and a
    // repeat replaces the earlier copy.
    const auto ahead = qint16(quint16(sequence - m_newest));
    if (!m_hasNewest || ahead >= 1) {
        m_newest = sequence;
        m_hasNewest = true;
        prune(sequence);
    }
    return recover();
}

QList<QByteArray> LbxDemoFecDecoder::addFecPacket(const QByteArray& payload)
{
    // A byte 0 below 0x40 means the version bits are clear, as the encoder leaves them.
    if (payload.size() < LbxDemoFec::ParityHeaderSize || quint8(payload[0]) >= 0x40) {
        return {};
    }
    const auto mask = readU16(payload.constData() + 10);
    if ((mask & 0x8000) == 0) {
        return {};
    }
    PendingEntry entry;
    entry.base = readU16(payload.constData() + 8);
    // Bit 14 - k stands for base + k. A mask with only bit 15 gives an empty list, so recover()
    // drops the entry at once.
    for (int bit = 14; bit >= 0; --bit) {
        if (mask & (1u << bit)) {
            entry.protectedSequences.append(quint16(entry.base + (14 - bit)));
        }
    }
    // Rebuilds the encoder's accumulator layout: the 8 header bytes, then the payload XOR.
    entry.bits = payload.left(8) + payload.mid(LbxDemoFec::ParityHeaderSize);
    while (m_pending.size() >= MaxPendingEntries) {
        m_pending.removeFirst();
    }
    m_pending.append(entry);
    return recover();
}

QList<QByteArray> LbxDemoFecDecoder::recover()
{
    QList<QByteArray> recovered;
    for (int index = 0; index < m_pending.size();) {
        const auto& entry = m_pending[index];
        int missingCount = 0;
        quint16 missing = 0;
        for (const auto sequence : entry.protectedSequences) {
            if (!m_store.contains(sequence)) {
                ++missingCount;
                missing = sequence;
            }
        }
        // With two or more packets missing nothing can be rebuilt yet, so the entry waits for more
        // media.
        if (missingCount >= 2) {
            ++index;
            continue;
        }
        if (missingCount == 1) {
            // XORing the parity with every other protected packet leaves the missing packet's bit
            // string.
            auto working = entry.bits;
            for (const auto sequence : entry.protectedSequences) {
                if (sequence != missing) {
                    xorInto(working, LbxDemoFec::fecBits(m_store.value(sequence)));
                }
            }
            const qint64 length = working.size() >= 4 ? readU16(working.constData() + 2) : -1;
            // The recovered length must fit in what the XOR produced; otherwise the entry is
            // dropped without a packet.
            if (length >= 0 && working.size() >= length + 8) {
                QByteArray packet(LbxDemoRtp::HeaderSize + length, Qt::Uninitialized);
                auto* out = packet.data();
                // Sets RTP version 2 in the top bits, which neither fecBits nor the parity header
                // carries. The SSRC comes from setMediaSsrc().
                out[0] = char((quint8(working[0]) & 0x3F) | 0x80);
                out[1] = working[1];
                writeU16(out + 2, missing);
                memcpy(out + 4, working.constData() + 4, 4);
                LbxDemoRtp::writeU32(out + 8, m_mediaSsrc);
                memcpy(out + LbxDemoRtp::HeaderSize, working.constData() + 8, size_t(length));
                m_store.insert(missing, packet);
                recovered.append(packet);
                ++m_recovered;
            }
        }
        // An entry with none or one missing is dropped. The scan then restarts, because a rebuilt
        // packet can leave another entry with exactly one missing.
        m_pending.removeAt(index);
        index = 0;
    }
    return recovered;
}

void LbxDemoFecDecoder::prune(quint16 newest)
{
    for (auto it = m_store.begin(); it != m_store.end();) {
        // A packet ahead of the newest gives a negative difference and stays.
        if (qint16(quint16(newest - it.key())) > StoreSpan) {
            it = m_store.erase(it);
        } else {
            ++it;
        }
    }
    while (!m_pending.isEmpty()) {
        // Only entries at the front go, once they are at least PendingSpan behind. A base that
        // reads as ahead (more than 32767) stops the loop, as does the first entry still young
        // enough.
        const auto behind = quint16(newest - m_pending.first().base);
        if (behind < PendingSpan || behind > 32767) {
            break;
        }
        m_pending.removeFirst();
    }
}

void LbxDemoFecDecoder::reset()
{
    // The SSRC and the recovered count are kept.
    m_store.clear();
    m_pending.clear();
    m_hasNewest = false;
    m_newest = 0;
}
