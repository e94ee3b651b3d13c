#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QSize>

#include "LbxDemoControl.h"
#include "LbxDemoDecoder.h"
#include "LbxDemoFec.h"

class QTimer;
class QUdpSocket;

namespace LbxDemoCrypto
{
class Srtp;
}

// The viewer's end of the broadcast's media transport, living in a thread of its own: it takes the
// SRTP packets from the multicast group (or, in TCP mode, from the control channel), orders them in
// a jitter buffer, recovers single losses by parity, asks for retransmissions and key frames,
// reports reception, decodes complete frames straight to the viewer's size and passes on cursor
// positions and audio. It decides by itself when multicast does not work and when it is back.
//
// Every holder of the group key, and for the plain header anyone on the network, can send it
// packets: a packet is judged by its header before anything is allocated for it, and what it may
// make the receiver keep is capped.
class LbxDemoReceiver : public QObject
{
    Q_OBJECT
public:
    // Milliseconds; the wall clock since the epoch unless a test put its own clock in.
    using Clock = std::function<qint64()>;

    static constexpr int TimerInterval = 5;
    static constexpr int MulticastGapWait = 200;
    static constexpr int PliInterval = 500;
    static constexpr int FirstNackDelay = 5;
    static constexpr int NackRepeatInterval = 30;
    static constexpr int MaxNacksPerSequence = 3;
    static constexpr int MaxNacksPerRound = 64;
    static constexpr int MaxMissingPerGap = 512;
    // Genuine gaps stay far below this; it only bounds what forged sequence jumps can pile up.
    static constexpr int MaxMissingEntries = 16 * MaxMissingPerGap;
    static constexpr int ReportInterval = 1000;
    static constexpr int NoTrafficTimeout = 3000;
    static constexpr int QualityWindow = 5000;
    static constexpr int QualityStartGrace = 10000;
    static constexpr int RecoveryInterval = 2000;
    static constexpr int RecoveryPackets = 30;
    static constexpr int StatsInterval = 10000;
    static constexpr int LateDroppableAge = 100;
    static constexpr int ReceiveBufferSize = 4 * 1024 * 1024;
    // Bytes the jitter buffer may hold, counting a fixed cost per entry so that tiny packets
    // cannot make it grow without end either.
    static constexpr qint64 MaxBufferedBytes = 16 * 1024 * 1024;
    static constexpr int EntryOverhead = 64;

    struct Statistics
    {
        bool tcpMode = false;
        bool joined = false;
        bool stayOnTcp = false;
        bool waitingForKeyFrame = false;
        qint64 nextSequence = -1;
        qint64 highestSequence = -1;
        int buffered = 0;
        qint64 bufferedBytes = 0;
        int missing = 0;
        quint32 received = 0;
        quint32 lostDetected = 0;
        qint64 decoded = 0;
        qint64 dropped = 0;
        qint64 lateSkips = 0;
        qint64 nacks = 0;
        qint64 plis = 0;
        qint64 udpPackets = 0;
        qint64 fecRecovered = 0;
        qint64 decodedInPeriod = 0;
        qint64 lostInPeriod = 0;
        quint16 localPort = 0;
    };

    explicit LbxDemoReceiver(QObject* parent = nullptr);
    ~LbxDemoReceiver() override;

    // Called from the viewer's thread: the size in device pixels the frames are scaled to and the
    // part of the frame they show (a null rectangle for the whole frame).
    void setViewport(QSize targetSize, QRect area);

    // Before start: the receiver reads time only from this clock, and its own 5 ms timer stays
    // off, so a test moves time and calls tick() itself.
    void setClock(const Clock& clock);
    void tick();

    // Both read the receiver's state: call them in the receiver's thread.
    Statistics statistics() const;
    // The numbers currently in the missing set, sorted.
    QList<qint64> missingSequences() const;

Q_SIGNALS:
    void frameReady(QImage image, QSize frameSize);
    void cursorPos(int x, int y, bool visible, uint shapeId);
    void audioPacket(QByteArray opus);
    void audioLost(int frames);
    void multicastFailed();
    void multicastRecovered();
    void rtcpForTcp(QByteArray srtcpPacket);

public Q_SLOTS:
    void start(const QByteArray& groupKey, const LbxDemoSessionInfo& session, quint32 clientSsrc,
               const QHostAddress& serverAddress, quint16 rtcpPort, bool multicast);
    void updateSession(const LbxDemoSessionInfo& session);
    void receiveTcpMedia(const QByteArray& srtpPacket);
    void stop();

private:
    struct PacketEntry
    {
        quint32 timestamp = 0;
        bool marker = false;
        QByteArray payload;
        qint64 arrival = 0;
    };

    struct MissingEntry
    {
        qint64 sequence = 0;
        qint64 found = 0;
        qint64 lastNack = 0;
        int nacks = 0;
    };

    qint64 now() const;
    void readDatagrams();
    void processPacket(const QByteArray& bytes);
    void processVideoPacket(const QByteArray& packet, bool countAsReceived);
    void insertVideoPacket(const QByteArray& packet, int payloadOffset, quint16 sequence, quint32 timestamp,
                           bool marker);
    void assembleFrames();
    void skipToNextFrame(qint64 i, quint32 referenceTimestamp, bool partialFrame, bool noKeyFrameRequest);
    // False when the frame is thrown away because a key frame is awaited.
    bool passesKeyFrameWait(bool keyFrame);
    void decodeFrame(const QList<PacketEntry>& packets);
    void decodeAccessUnit(const QByteArray& data);
    void frameLost(bool requestKeyFrame);
    void sendPli();
    void sendNacks(qint64 now);
    void sendReceiverReport();
    void sendRtcp(QByteArray packet);
    void onTimer();
    void recoveryCheck(qint64 now);
    void logStatistics();
    void removeBuffered(qint64 sequence);
    bool acceptsPayloadType(quint32 ssrc, quint8 payloadType) const;
    qint64 extendSequence(quint16 sequence);

    Clock m_clock;
    bool m_ownTimer = true;

    LbxDemoSessionInfo m_session;
    quint32 m_clientSsrc = 0;
    QHostAddress m_serverAddress;
    quint16 m_rtcpPort = 0;
    bool m_tcpMode = true;
    bool m_joined = false;
    bool m_stayOnTcp = false;
    bool m_running = false;

    std::unique_ptr<LbxDemoCrypto::Srtp> m_inbound;
    std::unique_ptr<LbxDemoCrypto::Srtp> m_outbound;
    QUdpSocket* m_socket = nullptr;
    QTimer* m_timer = nullptr;
    LbxDemoDecoder m_decoder;
    LbxDemoFecDecoder m_fec;

    mutable QMutex m_viewportMutex;
    QSize m_targetSize{-1, -1};
    QRect m_area;

    std::map<qint64, PacketEntry> m_buffer;
    qint64 m_bufferedBytes = 0;
    QHash<qint64, MissingEntry> m_missing;
    qint64 m_nextSequence = -1;
    qint64 m_highestSequence = -1;
    qint64 m_baseSequence = -1;
    qint64 m_scanOrigin = -1;
    qint64 m_scanEnd = -1;
    bool m_waitingForKeyFrame = true;

    quint32 m_received = 0;
    quint32 m_expectedPrior = 0;
    quint32 m_lostPrior = 0;
    quint32 m_lostDetected = 0;
    double m_jitter = 0;
    qint32 m_previousTransit = 0;
    bool m_transitKnown = false;
    quint32 m_lastSr = 0;
    qint64 m_srArrival = 0;
    int m_lastCursorSequence = -1;
    int m_lastAudioSequence = -1;
    qint64 m_udpPackets = 0;
    qint64 m_udpPacketsAtCheck = 0;
    qint64 m_lastRecoveryCheck = 0;
    qint64 m_startTime = 0;
    qint64 m_lastReportTime = 0;
    qint64 m_lastPliTime = 0;
    qint64 m_lastStatsTime = 0;
    qint64 m_periodStart = 0;
    qint64 m_decodedInPeriod = 0;
    qint64 m_lostInPeriod = 0;
    qint64 m_decoded = 0;
    qint64 m_dropped = 0;
    qint64 m_lateSkips = 0;
    qint64 m_nacks = 0;
    qint64 m_plis = 0;
};
