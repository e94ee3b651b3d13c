#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRect>

#include "LbxDemoControl.h"
#include "LbxDemoCrypto.h"
#include "LbxDemoFec.h"
#include "SecureArray.h"

class QTcpServer;
class QTcpSocket;
class QTimer;
class QUdpSocket;
class DemoConfiguration;
class DemoFrameSource;
class LbxDemoAudioCapture;
class LbxDemoSender;

// The sending end of one screen broadcast: the control channel's listener, the viewers, the access
// tokens, the stream identities and keys, the media path from encoded frames to protected packets
// for the multicast group and the TCP viewers, the viewers' feedback, rate control and statistics.
// Lives on the thread that made it (the feature worker's main thread); the capture and the media
// sender are threads of their own.
class DemoServer : public QObject
{
    Q_OBJECT
public:
    using Password = crypto::SecureArray;
    using Clock = std::function<qint64()>;
    using FrameSourceFactory = std::function<DemoFrameSource*(int vncServerPort, const Password& vncServerPassword,
                                                              int codecPreference, int maxBitrateKbps)>;

    static constexpr int DefaultPort = 21400;
    static constexpr int MasterKeySize = LbxDemoCrypto::MasterKeySize;
    static constexpr int HistorySize = 2048;
    static constexpr int MaxPayloadSize = 1200;
    static constexpr int Fps = 30;
    static constexpr int SendBufferSize = 262144;
    static constexpr int KeyFrameRequestIntervalMs = 1000;
    static constexpr int SenderReportIntervalMs = 1000;
    static constexpr int RateControlIntervalMs = 2000;
    static constexpr int StatisticsIntervalMs = 2000;
    static constexpr int TokenCheckIntervalMs = 5000;
    static constexpr int PeriodicKeyFrameIntervalMs = 10000;
    static constexpr qint64 TokenLifetimeMs = 30000;
    static constexpr qint64 NackBurstMs = 50;
    static constexpr int UnicastRetransmitsPerBurst = 2;
    static constexpr qint64 NackBookkeepingMs = 1000;
    static constexpr int MinimumBacklogBytes = 49152;
    // What a TCP viewer may leave unsent before it is dropped: twice the stall threshold (room for
    // two more key frames beyond it), at least this.
    static constexpr qint64 MinimumBacklogCapBytes = 524288;
    // A viewer whose connection has had bytes to deliver and delivered none for this long reads
    // nothing: dropped.
    static constexpr qint64 StalledViewerTimeoutMs = 10000;
    // One viewer's own key-frame requests (hello, UseTcp, PLI, drained backlog) reach the coalescing
    // rule at most this often; one made sooner waits for the interval's end.
    static constexpr qint64 ViewerKeyFrameIntervalMs = 5000;
    static constexpr int StatisticsLogEvery = 5;

    enum ClientState {
        New = 0,
        Joined = 1
    };

    struct Client
    {
        QTcpSocket* socket = nullptr;
        QByteArray token;
        int state = New;
        // 0 multicast mode, 1 TCP mode.
        int tcp = 0;
        quint32 ssrc = 0;
        QHostAddress rtcpAddress;
        quint16 rtcpPort = 0;
        bool waitingForKeyFrame = true;
        bool skippingDroppable = false;
        bool keyFrameRequested = false;
        int stalls = 0;
        int droppableSkips = 0;
        qint64 joinedMs = 0;
        qint64 droppedFrames = 0;
        qint64 lastReportMs = 0;
        double lossFraction = 0.0;
        quint32 jitter = 0;
        qint64 cumulativeLost = 0;
        qint64 nacks = 0;
        qint64 plis = 0;
        // TCP mode: when its backlog last went above the stall threshold without draining since
        // (0: not stalled).
        qint64 stalledSinceMs = 0;
        // When its connection last delivered anything (or had nothing to deliver), and what it had
        // acknowledged and still queued then.
        qint64 lastProgressMs = 0;
        qint64 ackedBytes = -1;
        qint64 queuedBytes = 0;
        // Its own key-frame requests: the last one passed on, and whether one waits for the interval.
        qint64 lastKeyFrameRequestMs = 0;
        bool keyFrameRequestMade = false;
        bool keyFrameRequestDeferred = false;
        // Refused: its reply (if any) is on the way out and nothing more is read from it.
        bool closing = false;
        // The peer of the control connection, in IPv4 form where it is one; UDP feedback that
        // claims this viewer's SSRC is taken only from there.
        QHostAddress peerAddress;
    };

    struct TokenInfo
    {
        qint64 lastSeen = 0;
        bool expiring = false;
    };

    // What tests put in place of the machine's parts.
    struct Environment
    {
        // The capture; none given: the screen capture of the internal VNC server.
        FrameSourceFactory frameSource;
        // Milliseconds; none given: the wall clock.
        Clock clock;
        // The media sender's multicast comes back to this host (tests in their own network only).
        bool multicastLoopback = false;
    };

    DemoServer(int vncServerPort, const Password& vncServerPassword, const Password& demoAccessToken,
               const DemoConfiguration& configuration, int demoServerPort, QObject* parent = nullptr);
    DemoServer(int vncServerPort, const Password& vncServerPassword, const Password& demoAccessToken,
               const DemoConfiguration& configuration, int demoServerPort, QObject* parent,
               const Environment& environment);
    ~DemoServer() override;

    // False when listening failed: the server is inert.
    bool isRunning() const { return m_running; }
    int controlPort() const { return m_port; }
    int mediaPort() const;
    int rtcpPort() const;
    QString multicastGroup() const;
    bool multicastEnabled() const { return m_multicastEnabled; }
    bool wirelessUplink() const { return m_wirelessUplink; }

    void setCaptureSource(int screen, quint64 window, const QRect& rect);

    void addToken(const QByteArray& token);
    void removeToken(const QByteArray& token);
    bool hasTokens() const { return !m_tokens.isEmpty(); }
    QHash<QByteArray, TokenInfo> tokens() const { return m_tokens; }

    // The stream parameters as a viewer gets them.
    LbxDemoSessionInfo sessionInfo() const;
    const std::vector<std::unique_ptr<Client>>& clients() const { return m_clients; }
    DemoFrameSource* frameSource() const { return m_frameSource; }
    LbxDemoSender* sender() const { return m_sender; }
    int targetKbps() const { return m_targetKbps; }
    int fecGroupSize() const { return m_fecEncoder.groupSize(); }

    struct Totals
    {
        qint64 framesSent = 0;
        qint64 keyFrames = 0;
        qint64 retransmits = 0;
        qint64 multicastRetransmits = 0;
        qint64 plis = 0;
        qint64 fecPackets = 0;
    };
    Totals totals() const { return m_totals; }

    // The statistics document as writeStats writes it (sentMbps from the given byte total).
    QJsonObject statistics(qint64 sentBytesSincePreviousWrite) const;
    static QString statisticsFilePath();

    // The timers' work; public so that a test can run one tick at a time.
    void checkTokens();
    void sendSenderReport();
    void controlRate();
    void writeStats();
    void periodicKeyFrame();
    // Coalesced: at most one request reaches the capture per second.
    void requestKeyFrame();
    // The backlog above which a viewer is dropped, as of the last frame.
    qint64 backlogCap() const { return m_backlogCap; }

    // Where the media path meets the capture (the capture's signals arrive here, on this thread).
    void onFrameReady(const QByteArray& data, bool keyFrame, int tid, int codec, int width, int height, int originX,
                      int originY, int bitrateKbps, int maxBitrateKbps, const QString& encoderName);
    void onCursorShapeReady(quint32 shapeId, int hotspotX, int hotspotY, const QImage& image);
    void onCursorPosReady(int x, int y, bool visible, quint32 shapeId);
    void onAudioPacket(const QByteArray& opus, quint32 timestamp);

Q_SIGNALS:
    void allTokensExpired();

private:
    enum class HandshakeResult {
        Incomplete,
        Failed,
        Accepted
    };

    struct HistoryEntry
    {
        quint16 sequence = 0;
        QByteArray packet;
    };

    struct NackState
    {
        qint64 time = 0;
        int count = 0;
    };

    qint64 now() const;
    quint32 rtpTimestamp() const;
    bool offersMulticast() const { return m_multicastEnabled && !m_wirelessUplink; }
    Client* findClient(const QTcpSocket* socket) const;
    bool hasJoinedMulticastClient() const;

    void acceptPendingConnections();
    void readClient(QTcpSocket* socket);
    void removeClient(QTcpSocket* socket);
    void expireHello(QTcpSocket* socket);
    HandshakeResult processHandshake(Client& client);
    void processControlMessages(Client& client);
    bool isKnownToken(const QByteArray& token) const;

    void readRtcpSocket();
    void handleRtcp(QByteArray packet, const QHostAddress& address, quint16 port, Client* client);
    void retransmit(quint16 sequence, Client& client);

    void sendVideoPacket(const QByteArray& payload, quint8 payloadType, bool marker, quint32 timestamp,
                         bool withParity);
    void distributePacket(const QByteArray& packet);
    void sendToAll(const QByteArray& message);
    void writeTo(Client& client, const QByteArray& message);
    // A viewer that does not read what it is sent: its connection is closed, its record goes with it.
    void dropClient(Client& client, qint64 backlog);
    // A viewer's own request for a key frame, limited per viewer before it is coalesced.
    void requestKeyFrameFor(Client& client);
    void dropStalledClients();

    const Clock m_clock;
    int m_port = DefaultPort;
    bool m_running = false;
    bool m_multicastEnabled = true;
    bool m_wirelessUplink = false;
    bool m_audioEnabled = false;

    QTcpServer* m_listener = nullptr;
    QUdpSocket* m_rtcpSocket = nullptr;
    DemoFrameSource* m_frameSource = nullptr;
    LbxDemoSender* m_sender = nullptr;
    LbxDemoAudioCapture* m_audioCapture = nullptr;

    crypto::SecureArray m_masterKey;
    std::unique_ptr<LbxDemoCrypto::Srtp> m_sendSession;
    std::unique_ptr<LbxDemoCrypto::Srtp> m_receiveSession;

    std::vector<std::unique_ptr<Client>> m_clients;

    // Current stream parameters.
    qint8 m_codec = 0;
    qint16 m_width = 0;
    qint16 m_height = 0;
    int m_originX = 0;
    int m_originY = 0;
    QString m_encoderName;
    int m_bitrateKbps = 0;
    int m_maxBitrateKbps = 0;
    int m_targetKbps = 0;
    int m_goodPeriods = 0;

    quint32 m_videoSsrc = 0;
    quint32 m_fecSsrc = 0;
    quint32 m_cursorSsrc = 0;
    quint32 m_audioSsrc = 0;
    quint16 m_videoSequence = 0;
    quint16 m_fecSequence = 0;
    quint16 m_cursorSequence = 0;
    quint16 m_audioSequence = 0;
    int m_pictureId = 0;
    qint64 m_startMs = 0;

    quint32 m_videoPacketCount = 0;
    quint32 m_videoOctetCount = 0;

    LbxDemoFecEncoder m_fecEncoder{10};

    QList<HistoryEntry> m_history;
    QHash<quint16, NackState> m_nackCounts;
    QHash<quint16, qint64> m_lastMulticastRetransmit;

    qint64 m_lastKeyFrameRequest = 0;
    bool m_keyFrameRequestPending = false;
    qint64 m_lastKeyFrameSize = 0;
    qint64 m_lastKeyFrameSentMs = 0;
    qint64 m_backlogCap = MinimumBacklogCapBytes;

    Totals m_totals;
    QByteArray m_lastCursorShape;

    QHash<QByteArray, TokenInfo> m_tokens;

    qint64 m_statsPreviousBytes = 0;
    int m_statsCalls = 0;

    QList<QTimer*> m_timers;
};
