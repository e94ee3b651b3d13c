#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QTimer>

#include <optional>

class QTcpSocket;
class VncClientProtocol;
class VncServerProtocol;

// Relays one master to the internal VNC server. The connection runs the server side of the
// handshake with the master and the client side of a plain RFB handshake with the VNC server (both
// state machines come from the subclass); once both are complete it forwards every message
// unchanged, checking what the master sends.
//
// "Client" in the names below is the master side, "server" the internal VNC server side.
//
// Each socket's write buffer is the one ordered output towards its peer. Framebuffer updates are
// relayed piece by piece as they arrive, not once the last byte of a large update is in: the master
// starts receiving it while the VNC server is still sending it. The server's own messages written
// meanwhile are held back until the update in progress has been relayed to its end, so nothing ever
// lands inside a relayed message, and messages of the server's own wait while the master's backlog
// exceeds RelayBacklogWatermark. The VNC server side is read on through a read buffer bounded to the
// piece being taken, so that the one VNC server all masters share never waits for a slow master:
// it only sends what was asked for. Everything held for a master (its unwritten output, held
// replies, what was read for it) counts against the pending-bytes limit, beyond which the master is
// cut; a master that asks for more than it reads reaches it soon. The pixels of raw rectangles, the
// bulk of the stream, go from one socket to the other through one buffer by the system calls
// alone, and the relay is woken for them in large pieces rather than for every piece the VNC server
// writes.
//
// Every master message is checked before it is passed on: update requests are clipped to the
// framebuffer and dropped when nothing is left of them, pointer positions are kept inside it, scale
// factors that would leave nothing of the screen are refused, and encodings the relay cannot
// measure are withheld from the VNC server. Update requests that come while the VNC server owes an
// update are merged and passed on once it begins. The work done for one connection in one turn of
// the event loop is bounded, so that a busy master does not hold back the others.
class VncProxyConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultHandshakeTimeout = 30000;
    static constexpr qint64 SocketReadBufferSize = 0x4000000;
    static constexpr qint64 DefaultPendingBytesLimit = 0x4000000;
    static constexpr qint64 RelayBacklogWatermark = 4 * 1024 * 1024;
    static constexpr int MaxEncodings = 64;
    static constexpr int RetryInterval = 250;
    static constexpr int ClientStreamFlushInterval = 500;
    static constexpr int VncServerConnectRetryInterval = 100;
    // A connected master that has not sent its protocol version by then is closed.
    static constexpr int DefaultVersionTimeout = 5000;
    // The master socket's read buffer before authentication: the largest message then plus its
    // length prefix.
    static constexpr qint64 HandshakeReadBufferSize = 64 * 1024 + 4;
    // The VNC server socket's read buffer while relaying, unless the piece being taken needs more.
    static constexpr qint64 RelayReadBufferSize = 4 * 1024 * 1024;
    // The master socket's read buffer while relaying, unless a feature message needs more: what a
    // master sends while the VNC server is behind waits in the system's buffers instead.
    static constexpr qint64 ClientRelayReadBufferSize = 256 * 1024;
    static constexpr int MaxClientMessagesPerTurn = 512;
    static constexpr qint64 MaxRelayedBytesPerTurn = 4 * 1024 * 1024;
    // Raw pixels go straight from socket to socket through a buffer of this size, unless the
    // VNC server socket's own buffer holds at least the threshold already.
    static constexpr qint64 DirectRelayBufferSize = 1024 * 1024;
    // While raw pixels are coming, the relay wakes once this much of them is there.
    static constexpr qint64 ReceiveLowWatermark = 256 * 1024;
    static constexpr qint64 DirectRelayThreshold = 64 * 1024;

    // Takes over the master socket; neither reads nor writes before start().
    VncProxyConnection(QTcpSocket* clientSocket, int vncServerPort, QObject* parent);
    ~VncProxyConnection() override;

    // Starts the handshake timer and greets the master.
    void start();

    QTcpSocket* clientSocket() const
    {
        return m_clientSocket;
    }

    QTcpSocket* serverSocket() const
    {
        return m_serverSocket;
    }

    // Both take effect for a connection not started yet.
    void setHandshakeTimeout(int milliseconds)
    {
        m_handshakeTimer.setInterval(milliseconds);
    }

    void setVersionTimeout(int milliseconds)
    {
        m_versionTimer.setInterval(milliseconds);
    }

    void setPendingBytesLimit(qint64 bytes)
    {
        m_pendingBytesLimit = bytes;
    }

    qint64 pendingBytesLimit() const
    {
        return m_pendingBytesLimit;
    }

    // Closes both sockets; whatever is still unwritten is dropped.
    void close()
    {
        closeSockets();
    }

    // Whether the master has not got through its handshake yet.
    bool isInHandshake();
    // Whether the master has not even sent its protocol version yet.
    bool isWaitingForVersion();

    // Milliseconds since start().
    qint64 age() const
    {
        return m_startTime.isValid() ? m_startTime.elapsed() : 0;
    }

    // Bytes held for the master: unwritten output, held replies and what was read for it.
    qint64 heldBytes() const;

    // Appends whole messages to the output towards the master, after the end of a framebuffer
    // update still being relayed; false when the master was cut.
    bool writeToClient(const QByteArray& data);

Q_SIGNALS:
    // The VNC server socket disconnected.
    void clientConnectionClosed();
    // The master socket disconnected.
    void serverConnectionClosed();
    // Whole messages only are pending towards the master and its backlog is small: a good moment
    // for messages of the server's own.
    void clientStreamSynchronized();

protected:
    virtual bool receiveClientMessage();
    virtual bool receiveServerMessage();
    virtual VncClientProtocol& clientProtocol() = 0;
    virtual VncServerProtocol& serverProtocol() = 0;

    // Moves exactly that many bytes of the master socket to the VNC server; false (nothing
    // consumed) while they have not all arrived or the VNC server is behind.
    bool forwardDataToServer(qint64 length);
    bool writeToServer(const QByteArray& data);
    // Lets the master's socket take in a message of that many bytes whole.
    void ensureClientReadBuffer(qint64 messageSize);

public:
    // Back to the relay's bound once a large message has been taken.
    void releaseClientReadBuffer();

protected:
    // Passes an update request on clipped to the framebuffer; one that asks for nothing is dropped
    // (true: it is dealt with). While the VNC server owes an update it will send, the request is
    // held, merged with others, until that update begins or another message of the master follows.
    bool forwardUpdateRequest(QByteArray request);

protected Q_SLOTS:
    void readFromClient();
    void readFromServer();

private:
    bool isRelaying();
    void updateRelayState();
    bool forwardEncodings(quint16 encodingCount);
    bool forwardPointerEvent();
    bool forwardScaleFactor();
    bool isClientBacklogOverLimit();
    void cutSlowClient();
    bool flushClientStream();
    bool write(QTcpSocket* socket, const QByteArray& data, const char* slowPeerMessage);
    bool write(QTcpSocket* socket, const char* data, qint64 size, const char* slowPeerMessage);
    bool checkBacklog(QTcpSocket* socket, const char* slowPeerMessage);
    qint64 relayRawPixels();
    void closeSockets();
    void handleHandshakeTimeout();
    void resumeAfterWrite(QTcpSocket* socket, QTimer& readRetryTimer);
    bool writeUpdateRequest(const QRect& rect, bool incremental);
    bool writeHeldUpdateRequest();
    void handleUpdateStart();

    struct HeldUpdateRequest
    {
        QRect rect;
        bool incremental;
    };

    const int m_vncServerPort;
    QTcpSocket* const m_clientSocket;
    QTcpSocket* const m_serverSocket;
    QTimer m_clientStreamTimer;
    QTimer m_clientReadRetryTimer;
    QTimer m_serverReadRetryTimer;
    QTimer m_handshakeTimer;
    QTimer m_versionTimer;
    QElapsedTimer m_startTime;
    qint64 m_pendingBytesLimit{DefaultPendingBytesLimit};
    QByteArray m_heldClientData;
    int m_receiveLowWatermark{1};
    bool m_serverSocketConnected{false};
    // The last rectangles were raw: their pixels are taken straight from the socket.
    bool m_relayingRawPixels{false};
    // The last scale factor passed on: the framebuffer the VNC server sends is the screen divided by it.
    int m_scaleFactor{1};
    // A request was passed on and no update has begun since.
    bool m_updateRequested{false};
    // One of them was not incremental: the VNC server answers it whatever changed.
    bool m_updateForced{false};
    // Requests that came meanwhile, merged.
    std::optional<HeldUpdateRequest> m_heldUpdateRequest;
};
