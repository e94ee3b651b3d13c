#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSslConfiguration>
#include <QTcpServer>

class QSslSocket;
class QTcpSocket;
class HttpApiSocketWatch;

// Follows the requests on one socket as far as their framing: where a request starts and where its
// headers and its body end. It only looks at the bytes; the HTTP library reads them.
class HttpApiRequestFraming
{
public:
    // The largest legitimate request, a PEM key in a JSON object, is a few KiB.
    static constexpr qsizetype MaximumHeaderSize = 64 * 1024;
    static constexpr qint64 MaximumBodySize = 1024 * 1024;
    static constexpr qsizetype MaximumChunkLine = 256;

    enum class Verdict {
        Fine,
        HeaderTooLarge,
        BodyTooLarge,
        Malformed
    };

    // Once a verdict other than Fine is given, the stream is not followed any further.
    Verdict feed(QByteArrayView data);

    bool inRequest() const
    {
        return m_state != State::Idle;
    }

    int startedRequests() const
    {
        return m_startedRequests;
    }

    int completedRequests() const
    {
        return m_completedRequests;
    }

private:
    enum class State {
        Idle,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Refused
    };

    Verdict headersComplete();
    Verdict chunkSizeComplete();
    void completeRequest();
    Verdict refuse(Verdict verdict);

    State m_state{State::Idle};
    QByteArray m_line;
    QByteArray m_header;
    qint64 m_remaining{0};
    qint64 m_bodySize{0};
    int m_startedRequests{0};
    int m_completedRequests{0};
};

// Keeps the HTTP server's sockets in bounds, which the HTTP library does not: a request must be
// complete within a fixed time from its first byte, its body may not exceed a fixed size, a socket
// that waits for nothing is closed after the idle time, and at the cap a new socket takes the place
// of the kept-alive one idle the longest (or else of the request that has been trickling in, or
// the socket silent since its admission, the longest); only when there is no such socket is the
// new one turned away, with an answer that says so.
class HttpApiSocketLimits : public QObject
{
    Q_OBJECT
public:
    // From the first byte of a request to its last.
    static constexpr int RequestTimeLimit = 10000;
    // A request this old that is still incomplete may give way to a new socket at the cap.
    static constexpr int SlowRequestAge = 2000;
    // How long a refused request's remaining bytes are read and dropped before the socket is
    // closed, so that the client can read the answer before the close resets the connection.
    static constexpr int LingerTime = 1000;
    static constexpr qint64 ReadBufferSize = 256 * 1024;

    HttpApiSocketLimits(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent);
    ~HttpApiSocketLimits() override;

    // The socket when it may stay, else null (it is answered 429, closed and deleted).
    QTcpSocket* admit(QTcpSocket* socket);

    // The body of the answer to a socket turned away at the cap.
    void setRefusal(const QByteArray& contentType, const QByteArray& body);

    int openSockets() const
    {
        return int(m_watches.size());
    }

    int maximumSockets() const
    {
        return m_maximumSockets;
    }

private:
    friend class HttpApiSocketWatch;

    bool makeRoom();
    void turnAway(QTcpSocket* socket);
    void remove(HttpApiSocketWatch* watch);

    const int m_maximumSockets;
    const int m_idleTimeout;
    const int m_answerTimeout;
    QList<HttpApiSocketWatch*> m_watches;
    QByteArray m_refusalContentType{QByteArrayLiteral("text/plain")};
    QByteArray m_refusalBody{QByteArrayLiteral("Too many connections")};
};

// The plain listening socket, its sockets kept within those limits.
class HttpApiTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    HttpApiTcpServer(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent);

    QTcpSocket* nextPendingConnection() override;

    HttpApiSocketLimits* limits() const
    {
        return m_limits;
    }

private:
    HttpApiSocketLimits* const m_limits;
};

// The TLS listening socket. It runs the handshakes itself: only a socket whose handshake has
// finished is handed on, the handshakes in progress are bounded (the oldest gives way) and timed
// out, and a dropped one is cleaned up at once, so that the listener never stops accepting.
class HttpApiTlsServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int MaximumPendingHandshakes = 128;
    static constexpr int HandshakeTimeout = 10000;

    HttpApiTlsServer(const QSslConfiguration& configuration, int maximumSockets, int idleTimeout, int answerTimeout,
                     QObject* parent);

    QTcpSocket* nextPendingConnection() override;

    int pendingHandshakes() const
    {
        return int(m_handshakes.size());
    }

    HttpApiSocketLimits* limits() const
    {
        return m_limits;
    }

protected:
    void incomingConnection(qintptr handle) override;

private:
    void handshakeFinished(QSslSocket* socket);
    void dropHandshake(QSslSocket* socket);

    const QSslConfiguration m_configuration;
    HttpApiSocketLimits* const m_limits;
    // Oldest first.
    QList<QSslSocket*> m_handshakes;
};
