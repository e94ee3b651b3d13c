/*
 * Guards the HTTP server's sockets before the HTTP library reads from them. Each admitted socket
 * gets a watch that peeks at its incoming bytes and feeds them to a framing parser, which tracks
 * where each request starts, where its headers end and how long its body is. The watch also times
 * the socket against a request deadline, an answer deadline and an idle deadline. A request the
 * framing rejects, or one that runs out of time, is answered here; the socket is then drained and
 * closed after a linger. The limits object keeps the list of watches and, at the cap, closes an
 * idle or stalled socket to admit a new one, or turns the new one away with 429. The plain and TLS
 * servers pass every accepted socket through admit, and the TLS server also runs and bounds the
 * handshakes before a socket is handed on.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include "HttpApiListener.h"

namespace
{

// Empty text is not digits, so an empty Content-Length value is Malformed rather than read as
// zero.
bool isDigits(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds a complete HTTP/1.1 response that closes the connection. For example, answer(413,
// "Payload Too Large", "Request body too large") gives a status line, two headers, a
// Content-Length of 22 and the text.
QByteArray answer(int status, const char* reason, const QByteArray& text,
                  const QByteArray& contentType = QByteArrayLiteral("text/plain"))
{
    return QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + ' ' + reason +
           QByteArrayLiteral("\r\nContent-Type: ") + contentType + QByteArrayLiteral("\r\nContent-Length: ") +
           QByteArray::number(text.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n") + text;
}

}

// Walks the view once, state by state. Each case either advances position or changes state, so the
// loop ends. Bodies are counted, never stored; only header and chunk lines are buffered.
HttpApiRequestFraming::Verdict HttpApiRequestFraming::feed(QByteArrayView data)
{
    qsizetype position = 0;
    while (position < data.size()) {
        switch (m_state) {
        // Everything after a refusal is ignored and reported as Fine, so the caller sees the
        // refusal verdict only once.
        case State::Refused:
            return Verdict::Fine;

        case State::Idle: {
            const char c = data[position];
            // Empty lines between requests are allowed.
            if (c == '\r' || c == '\n') {
                ++position;
                break;
            }
            // The byte is not consumed here: the next pass, now in Headers, appends it as the
            // first byte of the request line.
            m_state = State::Headers;
            m_header.clear();
            ++m_startedRequests;
            break;
        }

        case State::Headers: {
            // Takes the text up to and including the next newline, or the rest of the data when no
            // newline has arrived yet. A header line split across reads is therefore joined in
            // m_header.
            const auto end = data.indexOf('\n', position);
            const auto taken = (end < 0 ? data.size() : end + 1) - position;
            // The size is checked before appending, so m_header never grows past the maximum. For
            // example, 65,530 bytes held plus a 10-byte line make 65,540, which is over 65,536 and
            // refuses.
            if (m_header.size() + taken > MaximumHeaderSize) {
                return refuse(Verdict::HeaderTooLarge);
            }
            m_header.append(data.sliced(position, taken));
            position += taken;
            // The headers end with an empty line, either CRLF or a bare LF. The test only runs
            // once a newline has been taken, so the tail of m_header is a complete line.
            if (end >= 0 && (m_header.endsWith("\n\r\n") || m_header.endsWith("\n\n"))) {
                const auto verdict = headersComplete();
                if (verdict != Verdict::Fine) {
                    return refuse(verdict);
                }
            }
            break;
        }

        case State::Body:
        case State::ChunkData: {
            // Takes the smaller of what the body still owes and what is left in this read; the
            // rest of the data belongs to the next state or request.
            const auto taken = std::min<qint64>(m_remaining, data.size() - position);
            m_remaining -= taken;
            position += taken;
            if (m_remaining == 0) {
                // A plain body ends the request. A chunk's data must still be followed by its own
                // line end, which ChunkDataEnd checks.
                if (m_state == State::Body) {
                    completeRequest();
                } else {
                    m_state = State::ChunkDataEnd;
                    m_line.clear();
                }
            }
            break;
        }

        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailers: {
            // These line-based states consume one byte per pass and collect the line without its
            // newline.
            const char c = data[position++];
            if (c != '\n') {
                m_line.append(c);
                // After a chunk's data the only byte allowed before the newline is a single '\r'.
                // Anything else refuses at once, without waiting for a line end.
                if (m_line.size() > MaximumChunkLine ||
                    (m_state == State::ChunkDataEnd && m_line != "\r")) {
                    return refuse(Verdict::Malformed);
                }
                break;
            }
            // A bare LF is accepted as a line end, as well as CRLF.
            if (m_line.endsWith('\r')) {
                m_line.chop(1);
            }
            if (m_state == State::ChunkSize) {
                const auto verdict = chunkSizeComplete();
                if (verdict != Verdict::Fine) {
                    return refuse(verdict);
                }
            } else if (m_state == State::ChunkDataEnd) {
                if (!m_line.isEmpty()) {
                    return refuse(Verdict::Malformed);
                }
                m_state = State::ChunkSize;
            } else if (m_line.isEmpty()) {
                completeRequest();
            } else {
                // Trailer lines are gathered only to bound their total size against the same
                // header maximum.
                m_header.append(m_line);
                if (m_header.size() > MaximumHeaderSize) {
                    return refuse(Verdict::HeaderTooLarge);
                }
            }
            m_line.clear();
            break;
        }
        }
    }
    return Verdict::Fine;
}

HttpApiRequestFraming::Verdict HttpApiRequestFraming::headersComplete()
{
    QByteArray contentLength;
    QByteArray transferEncoding;
    // Splitting on '\n' leaves a trailing '\r' on each line; trimmed() below removes it from names
    // and values.
    const auto lines = m_header.split('\n');
    // The request line goes first; folded continuation lines carry none of the two headers.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        const auto colon = line.indexOf(':');
        // A colon at position 0 or none at all means there is no header name, so the line is
        // skipped.
        if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t')) {
            continue;
        }
        const auto name = line.left(colon).trimmed().toLower();
        const auto value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            // Two different lengths leave it open where the request ends.
            if (!contentLength.isNull() && contentLength != value) {
                return Verdict::Malformed;
            }
            contentLength = value;
        } else if (name == "transfer-encoding") {
            // Several Transfer-Encoding headers are joined with commas. Headers "gzip" and
            // "chunked" therefore become "gzip,chunked", which fails the exact "chunked" test
            // below.
            transferEncoding = transferEncoding.isNull() ? value : transferEncoding + ',' + value;
        }
    }
    // m_header is emptied because the chunk states reuse it to size the trailers. m_bodySize
    // restarts the chunk total for this request.
    m_header.clear();
    m_bodySize = 0;

    if (!transferEncoding.isNull()) {
        // Both headers, or a coding other than plain chunks, would leave the end of the request
        // open to interpretation.
        if (!contentLength.isNull() || transferEncoding.trimmed().toLower() != "chunked") {
            return Verdict::Malformed;
        }
        m_state = State::ChunkSize;
        m_line.clear();
        return Verdict::Fine;
    }

    // With neither header the request has no body and ends with its headers.
    if (contentLength.isNull()) {
        completeRequest();
        return Verdict::Fine;
    }
    if (!isDigits(contentLength)) {
        return Verdict::Malformed;
    }
    // More digits than any allowed size has are too large, whatever their value.
    bool ok = false;
    // Up to 18 digits always fit in qint64, so toLongLong cannot overflow. A longer string leaves
    // ok false. For example, "2000000" parses but is over 1,048,576, giving BodyTooLarge.
    const auto length = contentLength.size() > 18 ? -1 : contentLength.toLongLong(&ok);
    if (!ok || length > MaximumBodySize) {
        return Verdict::BodyTooLarge;
    }
    // A zero length must complete here. The Body state only finishes when further data arrives, so
    // the request would otherwise stay open until the next byte.
    if (length == 0) {
        completeRequest();
    } else {
        m_remaining = length;
        m_state = State::Body;
    }
    return Verdict::Fine;
}

HttpApiRequestFraming::Verdict HttpApiRequestFraming::chunkSizeComplete()
{
    const auto semicolon = m_line.indexOf(';');
    // Chunk extensions after ';' are ignored; only the hexadecimal size counts.
    const auto sizeText = (semicolon < 0 ? m_line : m_line.left(semicolon)).trimmed();
    // At most 15 hex digits keeps a size below 2^60, so neither the conversion nor the sum with
    // m_bodySize can overflow.
    if (sizeText.isEmpty() || sizeText.size() > 15 ||
        !std::all_of(sizeText.begin(), sizeText.end(), [](char c) { return std::isxdigit(uchar(c)); })) {
        return Verdict::Malformed;
    }
    const auto size = sizeText.toLongLong(nullptr, 16);
    // The limit applies to the sum of all chunks. For example, two chunks of 0x80000 reach exactly
    // 1,048,576 and pass, and any further byte refuses.
    if (m_bodySize + size > MaximumBodySize) {
        return Verdict::BodyTooLarge;
    }
    m_bodySize += size;
    // A zero-size chunk is the last one. Its trailers follow, and m_header is emptied to measure
    // them.
    if (size == 0) {
        m_state = State::Trailers;
        m_header.clear();
    } else {
        m_remaining = size;
        m_state = State::ChunkData;
    }
    return Verdict::Fine;
}

// Back in Idle, the next non-newline byte starts a new request; the counter tells the watch that
// an answer is now owed.
void HttpApiRequestFraming::completeRequest()
{
    m_state = State::Idle;
    m_header.clear();
    m_line.clear();
    ++m_completedRequests;
}

// Once in Refused, every later feed returns Fine without reading, and the buffers are released.
HttpApiRequestFraming::Verdict HttpApiRequestFraming::refuse(Verdict verdict)
{
    m_state = State::Refused;
    m_header.clear();
    m_line.clear();
    return verdict;
}

// Watches one socket from its admission to its end.
class HttpApiSocketWatch : public QObject
{
public:
    // Parented to the socket, the watch is deleted with it, and the destructor takes it off the
    // limits' list.
    HttpApiSocketWatch(QTcpSocket* socket, HttpApiSocketLimits* limits) :
        QObject(socket),
        m_socket(socket),
        m_limits(limits)
    {
        m_lastActivity.start();
        // Until its first request starts, a socket's age counts from its admission.
        m_requestStart.start();
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &HttpApiSocketWatch::timedOut);
        // Connected before the HTTP library connects its own reader, so the bytes are seen first.
        connect(socket, &QTcpSocket::readyRead, this, &HttpApiSocketWatch::readyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &HttpApiSocketWatch::bytesWritten);
        // On disconnect the socket stops counting against the cap at once, before anything deletes
        // it.
        connect(socket, &QTcpSocket::disconnected, this, [this]() { detach(); });
        reschedule();
    }

    ~HttpApiSocketWatch() override
    {
        detach();
    }

    // A kept-alive socket: all it asked is answered. It may be closed to make room.
    bool isIdle() const
    {
        // A socket that has sent nothing yet is not idle. m_pendingAnswers at zero means every
        // completed request's answer has been written out.
        return !m_refused && m_framing.startedRequests() > 0 && !m_framing.inRequest() && m_pendingAnswers == 0;
    }

    // A request that has been trickling in for a while, or a socket that has sent nothing for as
    // long: it may give way when no idle socket does. A socket just taken in is not one of them,
    // its request may simply not have been read yet.
    bool isStalled() const
    {
        return !m_refused && (m_framing.inRequest() || m_framing.startedRequests() == 0) &&
               m_requestStart.elapsed() >= HttpApiSocketLimits::SlowRequestAge;
    }

    qint64 idleTime() const
    {
        return m_lastActivity.elapsed();
    }

    qint64 requestAge() const
    {
        return m_requestStart.elapsed();
    }

    // Forgets the limits: the socket no longer counts against the cap.
    void detach()
    {
        if (m_limits) {
            m_limits->remove(this);
            m_limits = nullptr;
        }
    }

    void close()
    {
        detach();
        m_socket->abort();
    }

    // Peeks instead of reading, so the bytes stay in the socket for the HTTP library. The counters
    // are compared before and after to see whether this read started or finished requests.
    void readyRead()
    {
        if (m_refused) {
            // The rest of a refused request is dropped unseen by the HTTP library.
            m_socket->skip(m_socket->bytesAvailable());
            return;
        }

        m_lastActivity.restart();
        const auto started = m_framing.startedRequests();
        const auto completed = m_framing.completedRequests();
        const auto verdict = m_framing.feed(m_socket->peek(m_socket->bytesAvailable()));

        switch (verdict) {
        case HttpApiRequestFraming::Verdict::Fine: break;
        case HttpApiRequestFraming::Verdict::HeaderTooLarge:
            refuse(431, "Request Header Fields Too Large", "Request header too large");
            return;
        case HttpApiRequestFraming::Verdict::BodyTooLarge:
            refuse(413, "Payload Too Large", "Request body too large");
            return;
        case HttpApiRequestFraming::Verdict::Malformed:
            refuse(400, "Bad Request", "Malformed request");
            return;
        }

        if (m_framing.startedRequests() != started) {
            // The request clock restarts at the read in which a request began, not at that
            // request's exact first byte.
            m_requestStart.start();
        }
        if (m_framing.completedRequests() != completed) {
            // The answer clock starts at the first unanswered request; requests completed while
            // already waiting do not push it back.
            if (m_pendingAnswers == 0) {
                m_answerSince.start();
            }
            // For example, a read that completes two pipelined requests adds 2.
            m_pendingAnswers += m_framing.completedRequests() - completed;
        }
        reschedule();
    }

private:
    void bytesWritten()
    {
        if (m_refused) {
            return;
        }
        m_lastActivity.restart();
        // Only an empty write buffer counts as every pending answer sent; a partial write just
        // refreshes the activity time.
        if (m_socket->bytesToWrite() == 0) {
            m_pendingAnswers = 0;
        }
        reschedule();
    }

    // Picks one deadline by priority: an open request uses the fixed request limit, pending
    // answers use the answer timeout, and otherwise the idle timeout applies. A detached watch
    // gets 0 and fires at once. The clamp keeps an overdue deadline at zero and a long one within
    // int.
    void reschedule()
    {
        if (m_refused) {
            return;
        }
        qint64 remaining = 0;
        if (m_framing.inRequest()) {
            remaining = HttpApiSocketLimits::RequestTimeLimit - m_requestStart.elapsed();
        } else if (m_pendingAnswers > 0) {
            remaining = m_limits ? m_limits->m_answerTimeout - m_answerSince.elapsed() : 0;
        } else {
            remaining = m_limits ? m_limits->m_idleTimeout - m_lastActivity.elapsed() : 0;
        }
        m_timer.start(int(std::clamp<qint64>(remaining, 0, std::numeric_limits<int>::max())));
    }

    // When the chosen deadline has not quite passed, reschedule starts the timer again for the
    // rest. A refused socket's timer is the linger, so it just closes.
    void timedOut()
    {
        if (m_refused) {
            close();
            return;
        }
        if (m_framing.inRequest()) {
            if (m_requestStart.elapsed() >= HttpApiSocketLimits::RequestTimeLimit) {
                refuse(408, "Request Timeout", "Request not complete in time");
                return;
            }
        } else if (m_pendingAnswers > 0) {
            if (!m_limits || m_answerSince.elapsed() >= m_limits->m_answerTimeout) {
                close();
                return;
            }
        } else if (!m_limits || m_lastActivity.elapsed() >= m_limits->m_idleTimeout) {
            close();
            return;
        }
        reschedule();
    }

    // Answers the request ourselves and closes the socket after a short while; the HTTP library
    // never sees another byte of it.
    void refuse(int status, const char* reason, const char* text)
    {
        // Setting this first makes readyRead, bytesWritten and reschedule leave the socket and the
        // linger timer alone from here on.
        m_refused = true;
        // The rest is taken from the network only as fast as it is dropped, instead of piling up
        // in the socket's buffer.
        m_socket->setReadBufferSize(HttpApiSocketLimits::ReadBufferSize);
        m_socket->skip(m_socket->bytesAvailable());
        // It no longer counts against the cap: it is going.
        detach();
        m_socket->write(answer(status, reason, QByteArray(text)));
        // When the linger ends, timedOut sees m_refused and aborts the socket.
        m_timer.start(HttpApiSocketLimits::LingerTime);
    }

    QTcpSocket* const m_socket;
    HttpApiSocketLimits* m_limits;
    HttpApiRequestFraming m_framing;
    QTimer m_timer;
    QElapsedTimer m_lastActivity;
    QElapsedTimer m_requestStart;
    QElapsedTimer m_answerSince;
    int m_pendingAnswers{0};
    bool m_refused{false};
};

HttpApiSocketLimits::HttpApiSocketLimits(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent) :
    QObject(parent),
    m_maximumSockets(maximumSockets),
    m_idleTimeout(idleTimeout),
    m_answerTimeout(answerTimeout)
{
}

HttpApiSocketLimits::~HttpApiSocketLimits()
{
    // Sockets may outlive this object (the HTTP library holds them); their watches forget it.
    const auto watches = m_watches;
    for (auto* watch : watches) {
        watch->detach();
    }
}

QTcpSocket* HttpApiSocketLimits::admit(QTcpSocket* socket)
{
    // makeRoom runs only at the cap. It closes one socket, whose detach takes it off the list,
    // freeing the slot the new watch fills.
    if (m_watches.size() >= m_maximumSockets && !makeRoom()) {
        turnAway(socket);
        return nullptr;
    }

    auto* watch = new HttpApiSocketWatch(socket, this);
    m_watches.append(watch);
    // Bytes that arrived with the end of a TLS handshake are looked at before the library reads them.
    if (socket->bytesAvailable() > 0) {
        watch->readyRead();
    }
    return socket;
}

// Prefers the idle socket that has been idle longest. Only when none is idle does it take the
// stalled socket whose request is oldest, and it returns false when neither exists.
bool HttpApiSocketLimits::makeRoom()
{
    HttpApiSocketWatch* victim = nullptr;
    for (auto* watch : std::as_const(m_watches)) {
        if (watch->isIdle() && (victim == nullptr || watch->idleTime() > victim->idleTime())) {
            victim = watch;
        }
    }
    if (victim == nullptr) {
        for (auto* watch : std::as_const(m_watches)) {
            if (watch->isStalled() && (victim == nullptr || watch->requestAge() > victim->requestAge())) {
                victim = watch;
            }
        }
    }
    if (victim == nullptr) {
        return false;
    }
    victim->close();
    return true;
}

// The socket gets no watch and is never returned to the library. It deletes itself on disconnect
// or after LingerTime.
void HttpApiSocketLimits::turnAway(QTcpSocket* socket)
{
    socket->setReadBufferSize(ReadBufferSize);
    // Incoming bytes are dropped as they arrive, with the read buffer bounded.
    connect(socket, &QTcpSocket::readyRead, socket, [socket]() { socket->skip(socket->bytesAvailable()); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(answer(429, "Too Many Requests", m_refusalBody, m_refusalContentType));
    QTimer::singleShot(LingerTime, socket, [socket]() {
        socket->abort();
        socket->deleteLater();
    });
}

void HttpApiSocketLimits::setRefusal(const QByteArray& contentType, const QByteArray& body)
{
    m_refusalContentType = contentType;
    m_refusalBody = body;
}

void HttpApiSocketLimits::remove(HttpApiSocketWatch* watch)
{
    m_watches.removeOne(watch);
}

HttpApiTcpServer::HttpApiTcpServer(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent) :
    QTcpServer(parent),
    m_limits(new HttpApiSocketLimits(maximumSockets, idleTimeout, answerTimeout, this))
{
}

QTcpSocket* HttpApiTcpServer::nextPendingConnection()
{
    // A socket that is turned away is skipped and the next queued one tried, so a call yields the
    // first admitted socket, or null once the queue is empty.
    while (auto* socket = QTcpServer::nextPendingConnection()) {
        if (m_limits->admit(socket)) {
            return socket;
        }
    }
    return nullptr;
}

HttpApiTlsServer::HttpApiTlsServer(const QSslConfiguration& configuration, int maximumSockets, int idleTimeout,
                                   int answerTimeout, QObject* parent) :
    QTcpServer(parent),
    m_configuration(configuration),
    m_limits(new HttpApiSocketLimits(maximumSockets, idleTimeout, answerTimeout, this))
{
}

QTcpSocket* HttpApiTlsServer::nextPendingConnection()
{
    while (auto* socket = QTcpServer::nextPendingConnection()) {
        if (m_limits->admit(socket)) {
            return socket;
        }
    }
    return nullptr;
}

void HttpApiTlsServer::incomingConnection(qintptr handle)
{
    auto* socket = new QSslSocket(this);
    // When the descriptor cannot be taken over, no socket owns it, so it is closed directly.
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        ::close(int(handle));
        return;
    }

    // Dropping the oldest before appending keeps the list at no more than
    // MaximumPendingHandshakes.
    if (m_handshakes.size() >= MaximumPendingHandshakes) {
        // A handshake that has taken longest is the likeliest not to finish at all.
        dropHandshake(m_handshakes.constFirst());
    }
    m_handshakes.append(socket);

    socket->setSslConfiguration(m_configuration);
    // Encryption, disconnect, error and timeout each lead to handshakeFinished or dropHandshake.
    // Both return early when the socket is no longer listed, so only the first outcome acts.
    connect(socket, &QSslSocket::encrypted, this, [this, socket]() { handshakeFinished(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket]() { dropHandshake(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket]() { dropHandshake(socket); });
    // The timer is a child of the socket, so it goes with it; handshakeFinished finds it again by
    // this name.
    auto* timer = new QTimer(socket);
    timer->setObjectName(QStringLiteral("handshake timer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, socket]() { dropHandshake(socket); });
    timer->start(HandshakeTimeout);

    socket->startServerEncryption();
}

void HttpApiTlsServer::handshakeFinished(QSslSocket* socket)
{
    if (!m_handshakes.removeOne(socket)) {
        return;
    }
    // Cuts the socket's connections to this server, so a later error or disconnect no longer drops
    // a socket that has been handed on.
    socket->disconnect(this);
    // The timer's connection runs from the timer, not the socket, so the call above leaves it.
    // Deleting the timer stops it from dropping the socket later.
    delete socket->findChild<QTimer*>(QStringLiteral("handshake timer"), Qt::FindDirectChildrenOnly);

    addPendingConnection(socket);
    // The HTTP library takes sockets when this signal tells of them; it is not emitted for
    // sockets added after the accept.
    static const auto available = QMetaMethod::fromSignal(&QTcpServer::pendingConnectionAvailable);
    available.invoke(this, Qt::DirectConnection);
}

void HttpApiTlsServer::dropHandshake(QSslSocket* socket)
{
    if (!m_handshakes.removeOne(socket)) {
        return;
    }
    // deleteLater instead of delete, since this can run inside one of the socket's own signals.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}
