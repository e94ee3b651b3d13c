/*
 * Test-side sender that produces broadcast traffic a receiver under test can decrypt with key().
 * Each packet goes through buildRtpPacket and then the outbound SRTP context, so tests choose only
 * SSRC, payload type, sequence, timestamp and marker. The session() description advertises the
 * same SSRCs and a square VP8 picture of FrameSide pixels. A second, inbound context with the same
 * key lets feedback() read a viewer's SRTCP as the server would, and the static helpers encode
 * images into VP8 key frames already split into RTP payloads.
 */
#pragma once

#include <QImage>
#include <QList>

#include "LbxDemoControl.h"
#include "LbxDemoCrypto.h"
#include "LbxDemoEncoder.h"
#include "LbxDemoRtp.h"

// A scripted broadcast sender for receiver tests: it protects packets with the group key the way
// the server does, numbers them, and cuts real VP8 frames into payloads.
class ScriptedBroadcast
{
public:
    static constexpr quint32 VideoSsrc = 0x10000001;
    static constexpr quint32 FecSsrc = 0x10000003;
    static constexpr quint32 CursorSsrc = 0x10000005;
    static constexpr quint32 AudioSsrc = 0x10000007;
    static constexpr quint32 ClientSsrc = 0x20000001;
    static constexpr int FrameSide = 64;

    // m_key is declared before the two SRTP contexts, so it is already set when they are built
    // from it; both share the same random key, one per direction.
    ScriptedBroadcast() :
        m_key(LbxDemoCrypto::randomBytes(LbxDemoCrypto::MasterKeySize)),
        m_outbound(m_key, LbxDemoCrypto::Srtp::Direction::Outbound),
        m_serverInbound(m_key, LbxDemoCrypto::Srtp::Direction::Inbound)
    {
        m_session.codec = qint8(LbxDemoProtocol::Codec::Vp8);
        m_session.width = FrameSide;
        m_session.height = FrameSide;
        m_session.fps = 30;
        m_session.multicastGroup = QStringLiteral("239.255.83.152");
        m_session.videoSsrc = VideoSsrc;
        m_session.fecSsrc = FecSsrc;
        m_session.cursorSsrc = CursorSsrc;
        m_session.audioSsrc = AudioSsrc;
    }

    QByteArray key() const { return m_key; }
    // Returned by reference so a test can change the advertised session before handing it to a
    // receiver.
    LbxDemoSessionInfo& session() { return m_session; }

    QByteArray packet(quint32 ssrc, quint8 payloadType, quint16 sequence, quint32 timestamp, bool marker,
                      const QByteArray& payload)
    {
        auto bytes = LbxDemoRtp::buildRtpPacket(LbxDemoRtp::RtpHeader{payloadType, marker, sequence, timestamp, ssrc},
                                                payload);
        m_outbound.protect(bytes);
        return bytes;
    }

    QByteArray videoPacket(quint16 sequence, quint32 timestamp, bool marker, const QByteArray& payload)
    {
        return packet(VideoSsrc, LbxDemoRtp::PayloadVp8, sequence, timestamp, marker, payload);
    }

    QByteArray audioPacket(quint16 sequence)
    {
        // The timestamp grows with the sequence (sequence 3 gives 2880), and the payload names the
        // sequence, e.g. opus3, so a receiver's output can be matched to the packet it came from.
        return packet(AudioSsrc, LbxDemoRtp::PayloadOpus, sequence, sequence * 960u, false,
                      QByteArray("opus") + QByteArray::number(sequence));
    }

    QByteArray rtcp(QByteArray packet)
    {
        m_outbound.protectRtcp(packet);
        return packet;
    }

    // What the server reads from a viewer's SRTCP packet.
    LbxDemoRtp::RtcpFeedback feedback(QByteArray srtcp)
    {
        LbxDemoRtp::RtcpFeedback result;
        // A packet that fails to unprotect yields a default-constructed feedback instead of a
        // parse of undecrypted bytes.
        if (m_serverInbound.unprotectRtcp(srtcp)) {
            LbxDemoRtp::parseRtcp(srtcp, result);
        }
        return result;
    }

    // One VP8 key frame of the image, cut into RTP payloads.
    static QList<QByteArray> keyFrame(const QImage& image)
    {
        LbxDemoEncoder encoder;
        if (!encoder.init({image.width(), image.height(), 30, 0, 1})) {
            return {};
        }
        // Only the first encoded packet is used; an encoder that fails to start or returns nothing
        // gives an empty list.
        const auto packets = encoder.encode(image, {}, true);
        return packets.isEmpty() ? QList<QByteArray>{} : LbxDemoRtp::packetizeVp8(packets.first().data, 0, 0, false);
    }

    // VP8 key frames of a small moving picture, each cut into RTP payloads.
    static QList<QList<QByteArray>> keyFrames(int count)
    {
        QList<QList<QByteArray>> frames;
        LbxDemoEncoder encoder;
        if (!encoder.init({FrameSide, FrameSide, 30, 0, 1})) {
            return frames;
        }
        for (int i = 0; i < count; ++i) {
            QImage image(FrameSide, FrameSide, QImage::Format_RGB32);
            // Each index gets its own colour, e.g. i = 3 fills with (111, 17, 128), so consecutive
            // frames differ. A single failed encode discards all frames built so far.
            image.fill(qRgb((i * 37) % 256, (i * 91) % 256, 128));
            const auto packets = encoder.encode(image, {}, true);
            if (packets.isEmpty()) {
                return {};
            }
            // The frame index i is passed where keyFrame passes 0.
            frames.append(LbxDemoRtp::packetizeVp8(packets.first().data, i, 0, false));
        }
        return frames;
    }

private:
    QByteArray m_key;
    LbxDemoCrypto::Srtp m_outbound;
    LbxDemoCrypto::Srtp m_serverInbound;
    LbxDemoSessionInfo m_session;
};
