/*
 * Receives SRTP media packets, as UDP datagrams or handed in from the control channel, checks each
 * packet's stream and payload type, decrypts it and routes it by SSRC to video, parity, cursor or
 * audio handling. Video packets enter a jitter buffer keyed by an extended 64-bit sequence number.
 * assembleFrames takes out runs of packets that end in a marker packet, and decodeFrame turns each
 * run into data for the decoder. When a hole outlives its wait, assembly skips to the next frame
 * start. The timer, or tick under a test clock, drives NACKs for the missing set, receiver
 * reports, the fall back from multicast to TCP and the check for multicast recovery. start must
 * run first: it builds the SRTP contexts, socket and timer, and it sets m_running, which
 * processPacket and tick check.
 */
#include <QDateTime>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>

#include "CorlanCore.h"
#include "LbxDemoCrypto.h"
#include "LbxDemoReceiver.h"
#include "LbxDemoRtp.h"

using LbxDemoProtocol::Codec;

namespace
{

// What the receiver needs of a VP8 payload descriptor; offset -1 when it does not parse.
struct Vp8Descriptor
{
    int offset = -1;
    bool droppable = false;
    bool startOfFrame = false;
};

// Wraps the RTP helper so callers need only the payload: parsing starts at payload offset 0, and
// the picture id and temporal layer fields are filled but thrown away.
Vp8Descriptor vp8Descriptor(const QByteArray& payload)
{
    Vp8Descriptor descriptor;
    int pictureId = -1;
    bool tidPresent = false;
    int tid = 0;
    descriptor.offset = LbxDemoRtp::parseVp8Descriptor(payload, 0, descriptor.droppable, descriptor.startOfFrame,
                                                       pictureId, tidPresent, tid);
    return descriptor;
}

}

// The default clock is wall time in milliseconds since the epoch. setClock replaces it and also
// keeps the receiver's own timer from starting.
LbxDemoReceiver::LbxDemoReceiver(QObject* parent) :
    QObject(parent),
    m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

LbxDemoReceiver::~LbxDemoReceiver() = default;

// Called from the viewer's thread. decodeAccessUnit copies both fields under the same mutex, so a
// size and an area are always read as a pair.
void LbxDemoReceiver::setViewport(QSize targetSize, QRect area)
{
    QMutexLocker locker(&m_viewportMutex);
    m_targetSize = targetSize;
    m_area = area;
}

// Only takes effect on the timer if called before start: start starts the timer only while
// m_ownTimer is still true, so clearing it here leaves the timer created but idle.
void LbxDemoReceiver::setClock(const Clock& clock)
{
    m_clock = clock;
    m_ownTimer = false;
}

// Does nothing before start or after stop, which matches the m_running check in processPacket.
void LbxDemoReceiver::tick()
{
    if (m_running) {
        onTimer();
    }
}

LbxDemoReceiver::Statistics LbxDemoReceiver::statistics() const
{
    Statistics statistics;
    statistics.tcpMode = m_tcpMode;
    statistics.joined = m_joined;
    statistics.stayOnTcp = m_stayOnTcp;
    statistics.waitingForKeyFrame = m_waitingForKeyFrame;
    statistics.nextSequence = m_nextSequence;
    statistics.highestSequence = m_highestSequence;
    statistics.buffered = int(m_buffer.size());
    statistics.bufferedBytes = m_bufferedBytes;
    statistics.missing = int(m_missing.size());
    statistics.received = m_received;
    statistics.lostDetected = m_lostDetected;
    statistics.decoded = m_decoded;
    statistics.dropped = m_dropped;
    statistics.lateSkips = m_lateSkips;
    statistics.nacks = m_nacks;
    statistics.plis = m_plis;
    statistics.udpPackets = m_udpPackets;
    statistics.fecRecovered = m_fec.recoveredCount();
    statistics.decodedInPeriod = m_decodedInPeriod;
    statistics.lostInPeriod = m_lostInPeriod;
    // 0 before start has made a socket; after a failed media-port bind this is the ephemeral port
    // chosen instead.
    statistics.localPort = m_socket ? m_socket->localPort() : 0;
    return statistics;
}

QList<qint64> LbxDemoReceiver::missingSequences() const
{
    // QHash keys come in no defined order, so they are sorted before they are returned.
    auto sequences = m_missing.keys();
    std::sort(sequences.begin(), sequences.end());
    return sequences;
}

qint64 LbxDemoReceiver::now() const
{
    return m_clock();
}

void LbxDemoReceiver::start(const QByteArray& groupKey, const LbxDemoSessionInfo& session, quint32 clientSsrc,
                            const QHostAddress& serverAddress, quint16 rtcpPort, bool multicast)
{
    m_session = session;
    m_clientSsrc = clientSsrc;
    m_serverAddress = serverAddress;
    m_rtcpPort = rtcpPort;
    // TCP mode is chosen when the caller asks for unicast or the session names no multicast group.
    // A UDP socket is still bound in both cases.
    m_tcpMode = !multicast || session.multicastGroup.isEmpty();

    m_inbound = std::make_unique<LbxDemoCrypto::Srtp>(groupKey, LbxDemoCrypto::Srtp::Direction::Inbound);
    m_outbound = std::make_unique<LbxDemoCrypto::Srtp>(groupKey, LbxDemoCrypto::Srtp::Direction::Outbound);
    // A context that failed to set up is dropped. Without an inbound context processPacket ignores
    // everything, and without an outbound one sendRtcp sends nothing.
    if (!m_inbound->isValid()) {
        m_inbound.reset();
    }
    if (!m_outbound->isValid()) {
        m_outbound.reset();
    }

    m_fec.setMediaSsrc(m_session.videoSsrc);
    m_decoder.init(Codec(m_session.codec));

    // A second start replaces the old socket. The joined flag is reset because the new socket has
    // joined no group yet.
    delete m_socket;
    m_joined = false;
    m_socket = new QUdpSocket(this);
    const quint16 mediaPort = quint16(m_session.mediaPort);
    if (m_socket->bind(QHostAddress::AnyIPv4, mediaPort,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, ReceiveBufferSize);
        if (!m_tcpMode) {
            const QHostAddress group(m_session.multicastGroup);
            // The group is joined on the first IPv4 interface whose subnet contains the server
            // address. Once one join succeeds, the m_joined test skips every later address.
            const auto interfaces = QNetworkInterface::allInterfaces();
            for (const auto& networkInterface : interfaces) {
                for (const auto& entry : networkInterface.addressEntries()) {
                    if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol || m_joined) {
                        continue;
                    }
                    if (m_serverAddress.isInSubnet(entry.ip(), entry.prefixLength())) {
                        m_joined = m_socket->joinMulticastGroup(group, networkInterface);
                    }
                }
            }
            // If no interface matched, or the join there failed, this retries and lets the system
            // pick the interface.
            if (!m_joined) {
                m_joined = m_socket->joinMulticastGroup(group);
            }
            vInfo() << "LBXDEMO receiver: multicast" << qUtf8Printable(m_session.multicastGroup) << "port"
                    << mediaPort << (m_joined ? "joined" : "JOIN FAILED");
        }
    } else {
        vWarning() << "LBXDEMO receiver: could not bind media port" << mediaPort
                   << qUtf8Printable(m_socket->errorString());
        // On a failed bind the socket takes an ephemeral port instead, so it can still send RTCP.
        // No group is joined in that case.
        m_socket->bind(QHostAddress::AnyIPv4, 0);
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &LbxDemoReceiver::readDatagrams);

    // The timer is created and connected only once and kept across restarts, so a second start
    // does not connect onTimer twice.
    if (m_timer == nullptr) {
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(TimerInterval);
        connect(m_timer, &QTimer::timeout, this, &LbxDemoReceiver::onTimer);
    }
    if (m_ownTimer) {
        m_timer->start();
    }
    m_running = true;

    // All interval clocks start at the same moment, so the report, recovery, statistics and
    // quality windows all count from start.
    const auto time = now();
    m_startTime = time;
    m_lastRecoveryCheck = time;
    m_lastStatsTime = time;
    m_periodStart = time;
}

void LbxDemoReceiver::updateSession(const LbxDemoSessionInfo& session)
{
    // The comparison uses the stored session before it is overwritten below. A fresh decoder holds
    // no reference frame, so frames are thrown away until a key frame arrives.
    if (Codec(session.codec) != Codec(m_session.codec) || !m_decoder.isOpen()) {
        m_decoder.init(Codec(session.codec));
        m_waitingForKeyFrame = true;
    }
    m_session = session;
}

void LbxDemoReceiver::receiveTcpMedia(const QByteArray& srtpPacket)
{
    // Media from the control channel skips readDatagrams, so it never counts toward m_udpPackets
    // and cannot make the recovery check think multicast works.
    processPacket(srtpPacket);
}

void LbxDemoReceiver::stop()
{
    m_running = false;
    if (m_timer) {
        m_timer->stop();
    }
    if (m_socket) {
        if (m_joined) {
            m_socket->leaveMulticastGroup(QHostAddress(m_session.multicastGroup));
            m_joined = false;
        }
        m_socket->close();
    }
    m_decoder.close();
}

void LbxDemoReceiver::readDatagrams()
{
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const auto datagram = m_socket->receiveDatagram();
        // Every datagram is counted before any check. The no-traffic timeout and the recovery
        // check use this raw count, so packets refused later still count as multicast traffic.
        ++m_udpPackets;
        processPacket(datagram.data());
    }
}

// A packet is accepted only when its SSRC is one of the session's streams and its payload type is
// the one that stream carries. An audio SSRC of 0 means no audio, so SSRC 0 is never taken as
// audio.
bool LbxDemoReceiver::acceptsPayloadType(quint32 ssrc, quint8 payloadType) const
{
    if (ssrc == m_session.videoSsrc) {
        return payloadType ==
               (Codec(m_session.codec) == Codec::H264 ? LbxDemoRtp::PayloadH264 : LbxDemoRtp::PayloadVp8);
    }
    if (ssrc == m_session.fecSsrc) {
        return payloadType == LbxDemoRtp::PayloadFec;
    }
    if (ssrc == m_session.cursorSsrc) {
        return payloadType == LbxDemoRtp::PayloadCursor;
    }
    if (m_session.audioSsrc != 0 && ssrc == m_session.audioSsrc) {
        return payloadType == LbxDemoRtp::PayloadOpus;
    }
    return false;
}

void LbxDemoReceiver::processPacket(const QByteArray& bytes)
{
    if (!m_inbound || !m_running) {
        return;
    }

    if (LbxDemoRtp::isRtcpPacket(bytes)) {
        auto packet = bytes;
        if (!m_inbound->unprotectRtcp(packet)) {
            return;
        }
        LbxDemoRtp::RtcpFeedback feedback;
        if (LbxDemoRtp::parseRtcp(packet, feedback) && feedback.hasSenderReport) {
            // Keeps the middle 32 bits of the 64-bit NTP timestamp, which is the form a receiver
            // report echoes back as its last-SR field.
            m_lastSr = quint32(feedback.senderReportNtp >> 16);
            m_srArrival = now();
        }
        return;
    }

    // SRTP leaves the RTP header in clear: a packet of a stream or payload type this session does
    // not carry is refused before any copy or cryptographic work is spent on it.
    LbxDemoRtp::RtpHeader header;
    if (LbxDemoRtp::parseRtpHeader(bytes, header) < 0 || !acceptsPayloadType(header.ssrc, header.payloadType)) {
        return;
    }

    auto packet = bytes;
    if (!m_inbound->unprotect(packet)) {
        return;
    }
    // The header is parsed again from the decrypted copy, and the offset used below comes from
    // this parse, not from the bytes as received.
    const int offset = LbxDemoRtp::parseRtpHeader(packet, header);
    if (offset < 0 || !acceptsPayloadType(header.ssrc, header.payloadType)) {
        return;
    }

    if (header.ssrc == m_session.videoSsrc) {
        processVideoPacket(packet, true);
    } else if (header.ssrc == m_session.fecSsrc) {
        // Parity packets can rebuild lost media packets. Rebuilt packets take the video path with
        // countAsReceived false, so they change neither jitter nor the received count and are not
        // fed back to the parity decoder.
        const auto recovered = m_fec.addFecPacket(packet.mid(offset));
        for (const auto& recoveredPacket : recovered) {
            processVideoPacket(recoveredPacket, false);
        }
    } else if (header.ssrc == m_session.cursorSsrc) {
        const auto sequence = header.sequence;
        // The 16-bit difference read as signed handles wrap-around. With a last value of 65535,
        // sequence 0 gives +1 and passes; a repeated or older packet gives 0 or less and is
        // dropped.
        if (m_lastCursorSequence >= 0 && qint16(quint16(sequence - quint16(m_lastCursorSequence))) <= 0) {
            return;
        }
        m_lastCursorSequence = sequence;
        qint32 x = 0;
        qint32 y = 0;
        bool visible = false;
        quint32 shapeId = 0;
        if (packet.size() - offset > 12 && LbxDemoRtp::parseCursorPayload(packet, offset, x, y, visible, shapeId)) {
            Q_EMIT cursorPos(x, y, visible, shapeId);
        }
    } else if (m_session.audioSsrc != 0 && header.ssrc == m_session.audioSsrc) {
        const auto sequence = header.sequence;
        if (m_lastAudioSequence >= 0) {
            // Uses the same signed 16-bit distance as the cursor. A distance of 2 to 4 reports 1
            // to 3 lost frames. A larger jump reports no loss, but the packet is still passed on.
            const int distance = qint16(quint16(sequence - quint16(m_lastAudioSequence)));
            if (distance <= 0) {
                return;
            }
            if (distance >= 2 && distance <= 4) {
                Q_EMIT audioLost(distance - 1);
            }
        }
        m_lastAudioSequence = sequence;
        Q_EMIT audioPacket(packet.mid(offset));
    }
}

void LbxDemoReceiver::processVideoPacket(const QByteArray& packet, bool countAsReceived)
{
    LbxDemoRtp::RtpHeader header;
    const int offset = LbxDemoRtp::parseRtpHeader(packet, header);
    if (offset < 0 || header.ssrc != m_session.videoSsrc || !acceptsPayloadType(header.ssrc, header.payloadType)) {
        return;
    }
    if (countAsReceived) {
        ++m_received;
        // 32-bit wrap-around arithmetic keeps the transit difference right across a timestamp wrap.
        const auto transit = qint32(quint32(quint64(now()) * 90) - header.timestamp);
        if (m_transitKnown) {
            const double difference = std::abs(double(qint32(quint32(transit) - quint32(m_previousTransit))));
            // A running average with gain 1/16. Example: with jitter 0 and a change in transit of
            // 160 ticks, the estimate becomes 10.
            m_jitter += (difference - m_jitter) / 16.0;
        }
        m_previousTransit = transit;
        m_transitKnown = true;
    }
    insertVideoPacket(packet, offset, header.sequence, header.timestamp, header.marker);

    if (countAsReceived) {
        // The parity decoder is fed after insertion, so any packet it rebuilds from this one
        // enters the buffer after it. Rebuilt packets are passed with false, which stops them from
        // feeding the decoder again.
        const auto recovered = m_fec.addMediaPacket(header.sequence, packet);
        for (const auto& recoveredPacket : recovered) {
            processVideoPacket(recoveredPacket, false);
        }
    }
}

// Maps a 16-bit RTP sequence onto the 64-bit counter nearest the highest one seen. The candidate
// keeps the high bits of the highest and shifts by one wrap when it lies more than half the space
// away. Example: highest 65535 and new 2 gives candidate 2, which is below 65535-32768, so it
// becomes 65538. Highest 65538 and a late 65530 gives 131066, which is above 98306, so it becomes
// 65530. Only the very first call updates m_highestSequence here.
qint64 LbxDemoReceiver::extendSequence(quint16 sequence)
{
    if (m_highestSequence < 0) {
        m_highestSequence = sequence;
        m_baseSequence = sequence;
        return sequence;
    }
    qint64 candidate = (m_highestSequence & ~qint64(0xFFFF)) | sequence;
    if (candidate < m_highestSequence - 32768) {
        candidate += 65536;
    } else if (candidate > m_highestSequence + 32768) {
        candidate -= 65536;
    }
    return candidate;
}

void LbxDemoReceiver::insertVideoPacket(const QByteArray& packet, int payloadOffset, quint16 sequence,
                                        quint32 timestamp, bool marker)
{
    const auto e = extendSequence(sequence);
    // The first packet sets where assembly starts. Anything below the next expected sequence was
    // already used or skipped, so it is dropped.
    if (m_nextSequence < 0) {
        m_nextSequence = e;
    } else if (e < m_nextSequence) {
        return;
    }
    if (m_buffer.count(e) > 0) {
        return;
    }
    const qint64 cost = packet.size() - payloadOffset + EntryOverhead;
    // A packet that would push the buffer past the byte cap is dropped before any state changes,
    // so the highest sequence and the missing set stay as they were.
    if (m_bufferedBytes + cost > MaxBufferedBytes) {
        return;
    }

    // A packet that fills a known gap, by retransmission or parity, leaves the missing set, so it
    // is not NACKed again.
    m_missing.remove(e);

    const auto time = now();
    if (m_highestSequence >= 0 && e > m_highestSequence + 1) {
        // Each sequence skipped between the old highest and this one becomes missing, limited to
        // the last MaxMissingPerGap before e and to MaxMissingEntries in all. Example: highest 100
        // and e 104 add 101, 102 and 103, and each counts once in m_lostDetected.
        for (auto s = qMax(m_highestSequence + 1, e - MaxMissingPerGap); s < e; ++s) {
            if (s < m_nextSequence || m_buffer.count(s) > 0 || m_missing.contains(s)) {
                continue;
            }
            if (m_missing.size() >= MaxMissingEntries) {
                break;
            }
            m_missing.insert(s, MissingEntry{s, time, 0, 0});
            ++m_lostDetected;
        }
    }
    // The highest sequence only moves forward; a late packet never lowers it.
    m_highestSequence = qMax(m_highestSequence, e);

    PacketEntry entry;
    entry.timestamp = timestamp;
    entry.marker = marker;
    entry.payload = packet.mid(payloadOffset);
    entry.arrival = time;
    m_buffer.emplace(e, std::move(entry));
    m_bufferedBytes += cost;

    assembleFrames();
}

void LbxDemoReceiver::removeBuffered(qint64 sequence)
{
    const auto it = m_buffer.find(sequence);
    if (it != m_buffer.end()) {
        // Subtracts the same cost insertVideoPacket added, since the stored payload has exactly
        // the size counted there. This keeps m_bufferedBytes equal to the sum over the entries.
        m_bufferedBytes -= it->second.payload.size() + EntryOverhead;
        m_buffer.erase(it);
    }
    m_missing.remove(sequence);
}

void LbxDemoReceiver::assembleFrames()
{
    // Each pass drops stale entries, then looks for a run of consecutive sequences from
    // m_nextSequence that ends in a marker packet. A complete run is decoded as one frame and the
    // loop goes on; otherwise i ends at the first absent sequence.
    while (!m_buffer.empty() && m_nextSequence >= 0) {
        while (!m_buffer.empty() && m_buffer.begin()->first < m_nextSequence) {
            removeBuffered(m_buffer.begin()->first);
        }
        if (m_buffer.empty()) {
            return;
        }

        // The run from next sequence that is already known to be present and unfinished is not
        // walked again: a frame spread over many packets would otherwise cost quadratic time.
        qint64 i = m_nextSequence;
        if (m_scanOrigin == m_nextSequence && m_scanEnd > i) {
            i = m_scanEnd;
        }
        bool completed = false;
        for (auto it = m_buffer.find(i); it != m_buffer.end() && it->first == i; ++it) {
            if (it->second.marker) {
                completed = true;
                break;
            }
            ++i;
        }
        if (completed) {
            QList<PacketEntry> frame;
            frame.reserve(int(i - m_nextSequence + 1));
            for (auto s = m_nextSequence; s <= i; ++s) {
                const auto it = m_buffer.find(s);
                frame.append(it->second);
                removeBuffered(s);
            }
            m_nextSequence = i + 1;
            decodeFrame(frame);
            continue;
        }
        // Remembers where this scan from this start stopped, so the next pass resumes there while
        // m_nextSequence has not moved.
        m_scanOrigin = m_nextSequence;
        m_scanEnd = i;

        // The hole lies beyond everything received, so the frame is simply not finished yet: wait
        // for more packets.
        if (m_highestSequence < i) {
            return;
        }
        const auto time = now();
        auto missing = m_missing.find(i);
        if (missing == m_missing.end()) {
            // A hole inside the received range gets a missing entry if it has none, so its age is
            // measured from when it was first seen.
            missing = m_missing.insert(i, MissingEntry{i, time, 0, 0});
        }
        // In TCP mode the wait limit is 0, so a hole is given up at the first check. On multicast
        // it gets MulticastGapWait ms for a NACK or parity to fill it. Example: a hole found at
        // t=1000 is kept until a pass at t>=1200.
        const int waitLimit = m_tcpMode ? 0 : MulticastGapWait;
        if (time - missing->found < waitLimit) {
            return;
        }

        // In a partial frame some packets of the head frame sit before the hole, and their
        // timestamp marks the frame to skip past. A droppable VP8 frame is one no other frame
        // references, so losing it needs no key frame request.
        const bool partialFrame = i > m_nextSequence;
        const PacketEntry* first = partialFrame ? &m_buffer.at(m_nextSequence) : nullptr;
        bool noKeyFrameRequest = m_tcpMode;
        if (Codec(m_session.codec) == Codec::Vp8 && partialFrame) {
            const auto descriptor = vp8Descriptor(first->payload);
            if (descriptor.offset >= 0 && descriptor.droppable) {
                noKeyFrameRequest = true;
            }
        }
        const quint32 reference = partialFrame ? first->timestamp : 0;
        const auto before = m_nextSequence;
        skipToNextFrame(i, reference, partialFrame, noKeyFrameRequest);
        // No next frame start is buffered yet, so the hole stays and assembly stops. Otherwise the
        // loop tries the frame at the new start.
        if (m_nextSequence == before) {
            return;
        }
    }
}

void LbxDemoReceiver::skipToNextFrame(qint64 i, quint32 referenceTimestamp, bool partialFrame,
                                      bool noKeyFrameRequest)
{
    const bool h264 = Codec(m_session.codec) == Codec::H264;
    bool haveReference = partialFrame;
    quint32 reference = referenceTimestamp;
    qint64 found = -1;
    // Looks for the first buffered packet after the hole that starts another frame. With a
    // reference timestamp, from the partial frame or, for H.264, from the first packet after the
    // hole, that is the first packet with a different timestamp. For VP8 without a reference, it
    // is the first packet with the start-of-frame bit. Example for H.264 with no partial frame:
    // hole 10, then 11 and 12 with timestamp A and 13 with timestamp B give found 13.
    for (auto it = m_buffer.upper_bound(i); it != m_buffer.end(); ++it) {
        const auto& entry = it->second;
        if (haveReference) {
            if (entry.timestamp != reference) {
                found = it->first;
                break;
            }
        } else if (h264) {
            reference = entry.timestamp;
            haveReference = true;
        } else {
            const auto descriptor = vp8Descriptor(entry.payload);
            if (descriptor.offset >= 0 && descriptor.startOfFrame) {
                found = it->first;
                break;
            }
        }
    }
    if (found < 0) {
        return;
    }
    // Everything from the next sequence up to the found packet is dropped and counted as one lost
    // frame.
    for (auto s = m_nextSequence; s < found; ++s) {
        removeBuffered(s);
    }
    ++m_dropped;
    ++m_lostInPeriod;
    m_nextSequence = found;
    // The request is left out in TCP mode and for a droppable partial frame. Otherwise the PLI is
    // still limited by sendPli's interval.
    if (!noKeyFrameRequest) {
        m_waitingForKeyFrame = true;
        sendPli();
    }
}

void LbxDemoReceiver::frameLost(bool requestKeyFrame)
{
    ++m_dropped;
    ++m_lostInPeriod;
    if (requestKeyFrame) {
        m_waitingForKeyFrame = true;
        sendPli();
    }
}

bool LbxDemoReceiver::passesKeyFrameWait(bool keyFrame)
{
    if (!m_waitingForKeyFrame) {
        return true;
    }
    // While a key frame is awaited, each other frame is dropped, counted as lost and renews the
    // PLI. The first key frame ends the wait.
    if (!keyFrame) {
        ++m_dropped;
        ++m_lostInPeriod;
        sendPli();
        return false;
    }
    m_waitingForKeyFrame = false;
    return true;
}

void LbxDemoReceiver::decodeFrame(const QList<PacketEntry>& packets)
{
    if (Codec(m_session.codec) == Codec::H264) {
        QList<QByteArray> payloads;
        payloads.reserve(packets.size());
        for (const auto& packet : packets) {
            payloads.append(packet.payload);
        }
        QByteArray accessUnit;
        if (!LbxDemoRtp::depacketizeH264(payloads, accessUnit)) {
            // An access unit that cannot be rebuilt from the payloads is lost, and a key frame is
            // requested.
            frameLost(true);
            return;
        }
        const bool key = LbxDemoRtp::containsIdr(accessUnit);
        if (!passesKeyFrameWait(key)) {
            return;
        }
        decodeAccessUnit(accessUnit);
        return;
    }

    QByteArray data;
    bool startOfFrame = false;
    bool droppable = false;
    bool first = true;
    for (const auto& packet : packets) {
        const auto descriptor = vp8Descriptor(packet.payload);
        const int offset = descriptor.offset;
        // A payload without a descriptor that parses, or one that would push the frame past
        // MaxFrameSize, empties the data, so the frame counts as lost below.
        if (offset < 0 || data.size() + (packet.payload.size() - offset) > LbxDemoRtp::MaxFrameSize) {
            data.clear();
            break;
        }
        if (first) {
            startOfFrame = descriptor.startOfFrame;
            droppable = descriptor.droppable;
            first = false;
        }
        data.append(packet.payload.constData() + offset, packet.payload.size() - offset);
    }

    if (startOfFrame && !data.isEmpty()) {
        // In the first byte of a VP8 frame, bit 0 clear marks a key frame.
        const bool key = (quint8(data.at(0)) & 0x01) == 0;
        if (!passesKeyFrameWait(key)) {
            return;
        }
        // A droppable frame whose first packet arrived more than LateDroppableAge ms ago is
        // skipped without decoding. It counts in m_lateSkips, not as a lost frame, and no key
        // frame is asked for.
        if (droppable && now() - packets.first().arrival > LateDroppableAge) {
            ++m_lateSkips;
            return;
        }
        decodeAccessUnit(data);
        return;
    }
    // Reached when the frame lacked its start bit or had no usable data. A droppable frame is lost
    // without a key frame request.
    frameLost(!droppable);
}

void LbxDemoReceiver::decodeAccessUnit(const QByteArray& data)
{
    QSize targetSize;
    QRect area;
    {
        // The viewport is copied and the lock released before decoding, so setViewport never waits
        // for a decode.
        QMutexLocker locker(&m_viewportMutex);
        targetSize = m_targetSize;
        area = m_area;
    }
    QImage image;
    QSize frameSize;
    if (!m_decoder.decode(data, targetSize, area, image, frameSize)) {
        // Nothing later can be decoded on top of a broken reference, and a viewer on TCP gets no
        // periodic key frame that would end it by itself: ask for one.
        m_waitingForKeyFrame = true;
        sendPli();
        return;
    }
    ++m_decodedInPeriod;
    ++m_decoded;
    // The first decoded frame restarts the quality window, so frames lost while waiting for the
    // first key frame do not count against multicast.
    if (m_decoded == 1) {
        m_periodStart = now();
        m_decodedInPeriod = 1;
        m_lostInPeriod = 0;
    }
    Q_EMIT frameReady(image, frameSize);
}

void LbxDemoReceiver::sendPli()
{
    const auto time = now();
    // At most one PLI per PliInterval ms (500). Example: after a PLI at t=1000, the requests at
    // 1200 and 1499 are dropped and one at 1500 is sent.
    if (time - m_lastPliTime < PliInterval) {
        return;
    }
    m_lastPliTime = time;
    ++m_plis;
    sendRtcp(LbxDemoRtp::buildPli(m_clientSsrc, m_session.videoSsrc));
}

void LbxDemoReceiver::sendNacks(qint64 time)
{
    QList<quint16> sequences;
    for (auto it = m_missing.begin(); it != m_missing.end();) {
        auto& entry = it.value();
        // Entries behind the next sequence are no longer needed, so they are removed here; entries
        // that used up their NACKs stay until assembly passes them.
        if (entry.sequence < m_nextSequence) {
            it = m_missing.erase(it);
            continue;
        }
        // A missing sequence is first NACKed FirstNackDelay ms after it was found, then every
        // NackRepeatInterval ms, at most MaxNacksPerSequence times, and a round carries at most
        // MaxNacksPerRound sequences. Example: found at t=0 and still missing, it is NACKed at 5,
        // 35 and 65.
        if (time - entry.found >= FirstNackDelay && entry.nacks < MaxNacksPerSequence &&
            (entry.nacks == 0 || time - entry.lastNack >= NackRepeatInterval) &&
            sequences.size() < MaxNacksPerRound) {
            ++entry.nacks;
            entry.lastNack = time;
            // Only the low 16 bits are sent, the width of the sequence field on the wire.
            sequences.append(quint16(entry.sequence & 0xFFFF));
        }
        ++it;
    }
    if (!sequences.isEmpty()) {
        m_nacks += sequences.size();
        sendRtcp(LbxDemoRtp::buildNack(m_clientSsrc, m_session.videoSsrc, sequences));
    }
}

void LbxDemoReceiver::sendReceiverReport()
{
    LbxDemoRtp::ReportBlock block;
    block.sourceSsrc = m_session.videoSsrc;
    if (m_highestSequence >= 0 && m_baseSequence >= 0) {
        const auto expected = quint32(m_highestSequence + 1 - m_baseSequence);
        const auto interval = quint32(expected - m_expectedPrior);
        const auto lostInterval = quint32(m_lostDetected - m_lostPrior);
        // Losses detected since the last report over packets expected since then, in units of
        // 1/256 and capped at 255. Example: 200 expected and 10 lost give 10*256/200 = 12.
        block.fractionLost = interval == 0 ? 0 : quint8(qMin<quint64>(255, quint64(lostInterval) * 256 / interval));
        m_expectedPrior = expected;
        m_lostPrior = m_lostDetected;
        // m_received leaves out packets rebuilt by parity, so these count as lost here.
        block.cumulativeLost = qint32(expected - m_received);
        block.extendedHighestSequence = quint32(m_highestSequence & 0xFFFFFFFF);
        block.jitter = quint32(m_jitter);
    }
    block.lastSr = m_lastSr;
    // In units of 1/65536 second, so 500 ms gives 32768. It is 0 while no sender report has
    // arrived.
    block.delaySinceLastSr = m_srArrival != 0 ? quint32((now() - m_srArrival) * 65536 / 1000) : 0;
    sendRtcp(LbxDemoRtp::buildReceiverReport(m_clientSsrc, block));
}

void LbxDemoReceiver::sendRtcp(QByteArray packet)
{
    if (!m_outbound) {
        return;
    }
    if (!m_outbound->protectRtcp(packet)) {
        return;
    }
    // On multicast the report goes by unicast to the server's RTCP port. In TCP mode the protected
    // packet is handed out by signal for the control channel.
    if (!m_tcpMode && m_socket) {
        m_socket->writeDatagram(packet, m_serverAddress, m_rtcpPort);
    } else {
        Q_EMIT rtcpForTcp(packet);
    }
}

void LbxDemoReceiver::onTimer()
{
    // Runs before the checks so a hole that reached its wait limit is skipped even when no new
    // packet arrives.
    assembleFrames();
    const auto time = now();

    if (m_tcpMode) {
        if (time - m_lastReportTime >= ReportInterval) {
            m_lastReportTime = time;
            sendReceiverReport();
        }
        recoveryCheck(time);
    } else {
        sendNacks(time);
        if (time - m_lastReportTime >= ReportInterval) {
            m_lastReportTime = time;
            sendReceiverReport();
        }
        // Fires only when no datagram at all arrived in the first NoTrafficTimeout ms. m_stayOnTcp
        // stays false, so recoveryCheck can switch back once packets start to arrive.
        if (time - m_startTime >= NoTrafficTimeout && m_udpPackets == 0) {
            vWarning() << "LBXDEMO receiver: no multicast traffic - falling back to TCP";
            m_tcpMode = true;
            m_lastRecoveryCheck = time;
            m_udpPacketsAtCheck = m_udpPackets;
            Q_EMIT multicastFailed();
            recoveryCheck(time);
        } else if (time - m_periodStart >= QualityWindow) {
            if (m_decoded > 0 || time - m_startTime >= QualityStartGrace) {
                const auto lost = m_lostInPeriod;
                const auto total = lost + m_decodedInPeriod;
                if (lost >= 5 && total * 15 < lost * 100) {
                    vWarning() << "LBXDEMO receiver: poor multicast quality (" << lost << "of" << total
                               << "frames lost) - switching to TCP";
                    m_tcpMode = true;
                    m_stayOnTcp = true;
                    if (m_joined && m_socket) {
                        m_socket->leaveMulticastGroup(QHostAddress(m_session.multicastGroup));
                    }
                    m_joined = false;
                    m_waitingForKeyFrame = true;
                    Q_EMIT multicastFailed();
                }
            }
            m_periodStart = time;
            m_decodedInPeriod = 0;
            m_lostInPeriod = 0;
            if (m_tcpMode) {
                recoveryCheck(time);
            }
        }
    }

    if (time - m_lastStatsTime >= StatsInterval) {
        m_lastStatsTime = time;
        logStatistics();
    }
}

void LbxDemoReceiver::recoveryCheck(qint64 time)
{
    // Runs at most every RecoveryInterval ms, only while on TCP with the group still joined and no
    // permanent switch.
    if (!m_tcpMode || !m_joined || m_stayOnTcp || time - m_lastRecoveryCheck < RecoveryInterval) {
        return;
    }
    // Needs RecoveryPackets datagrams since the previous check. The baseline resets at every
    // check, so only traffic within the last interval counts.
    if (m_udpPackets - m_udpPacketsAtCheck >= RecoveryPackets) {
        vInfo() << "LBXDEMO receiver: multicast traffic recovered";
        m_tcpMode = false;
        Q_EMIT multicastRecovered();
    }
    m_lastRecoveryCheck = time;
    m_udpPacketsAtCheck = m_udpPackets;
}

void LbxDemoReceiver::logStatistics()
{
    vInfo() << "LBXDEMO receiver stats:" << (m_tcpMode ? "tcp" : "multicast") << "decoded" << m_decoded << "dropped"
            << m_dropped << "tid1-skip" << m_lateSkips << "fec-recovered" << m_fec.recoveredCount() << "nacks"
            << m_nacks << "pli" << m_plis << "udp-packets" << m_udpPackets;
}
