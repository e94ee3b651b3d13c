/*
 * Performs one HTTP/1.1 GET over a socket it drives itself, following redirects and limiting every
 * received byte. get() builds one Exchange per address. Each Exchange connects, sends the request
 * once the connection (or the TLS handshake) is up, and spins a local event loop. Socket signals
 * feed receive(), which reads bounded blocks into process(), a state machine over Phase: head,
 * body, chunk-size line, chunk data, the line break after it, and trailers. finish() fixes the
 * outcome once and quits the loop; fail() first records the reason in the Result that get() shares
 * with every Exchange.
 */
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QIODevice>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTimer>

#include "LbxHttpGet.h"
#include "PeerText.h"

namespace
{

// A chunk-size line is a hexadecimal number and perhaps extensions; nothing honest is longer.
constexpr qsizetype MaximumChunkLineSize = 1024;
// The most read from the socket at once; reads in the head, trailer and chunk-line phases are cut
// further by their limits.
constexpr qint64 ReadBlockSize = 64 * 1024;
// Caps the socket's own read buffer, so a peer sending faster than the parser takes bytes is held
// back rather than buffered without bound.
constexpr qint64 SocketBufferSize = 1024 * 1024;

// Only these statuses are followed; 300, 304 and any of these without a Location header end in the
// status != 200 failure.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Checked both for the first address and for every redirect target.
bool isHttpScheme(const QUrl& url)
{
    const auto scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// One request and its answer over one connection.
class Exchange
{
public:
    // Redirect means redirectTarget() holds the next address; Failed means the shared Result
    // already carries the failure and its text.
    enum class Outcome {
        Done,
        Redirect,
        Failed
    };

    // Request and result are held by reference and must outlive the Exchange. The deadline is
    // copied but keeps its fixed end, so time spent on earlier redirects is gone for this one.
    Exchange(const LbxHttpGet::Request& request, const QUrl& url, const QDeadlineTimer& deadline,
             LbxHttpGet::Result& result) :
        m_request(request),
        m_url(url),
        m_deadline(deadline),
        m_result(result)
    {
    }

    // Socket, loop and timers live on this stack frame; their addresses go into members so the
    // callbacks reach them, and those members are reset before returning.
    Outcome run()
    {
        const bool secure = m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const auto host = m_url.host(QUrl::FullyEncoded);
        if (host.isEmpty()) {
            return fail(QStringLiteral("no host in %1").arg(printableUrl()));
        }
        // An address without a port gets the scheme's default; the Host header below names a port
        // only when the address gave one.
        const auto port = quint16(m_url.port(secure ? 443 : 80));

        QSslSocket socket;
        m_socket = &socket;
        socket.setReadBufferSize(SocketBufferSize);
        QEventLoop loop;
        m_loop = &loop;

        QTimer overall;
        overall.setSingleShot(true);
        // Connected to the loop as context, so the lambda cannot run once the loop is gone.
        QObject::connect(&overall, &QTimer::timeout, &loop, [this]() { fail(QStringLiteral("Operation timed out")); });
        QTimer idle;
        idle.setSingleShot(true);
        m_idle = &idle;
        QObject::connect(&idle, &QTimer::timeout, &loop, [this]() { fail(QStringLiteral("Transfer timed out")); });

        // Builds the request from the address. Path "/a", query "b=1" and port 8443 give "GET
        // /a?b=1" and "Host: h:8443"; an empty path becomes "/", and a host containing ':' (an
        // IPv6 literal) is put in brackets.
        const auto sendRequest = [this]() {
            m_idle->start(m_request.transferTimeoutMs);
            auto target = m_url.path(QUrl::FullyEncoded).toLatin1();
            if (target.isEmpty()) {
                target = "/";
            }
            if (m_url.hasQuery()) {
                target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
            }
            auto hostHeader = m_url.host(QUrl::FullyEncoded).toLatin1();
            if (hostHeader.contains(':')) {
                hostHeader = '[' + hostHeader + ']';
            }
            if (m_url.port() >= 0) {
                hostHeader += ':' + QByteArray::number(m_url.port());
            }
            // Only an unencoded body is asked for: its size is what the limits are about.
            const QByteArray text = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nUser-Agent: " +
                                    m_request.userAgent +
                                    "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
            m_socket->write(text);
        };
        // Every handler below ends in receive(), closed() or fail(), so m_finished decides whether
        // any later signal still changes the outcome.
        QObject::connect(&socket, &QSslSocket::readyRead, &loop, [this]() { receive(); });
        QObject::connect(&socket, &QSslSocket::disconnected, &loop, [this]() { closed(); });
        QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, [this](QAbstractSocket::SocketError error) {
            // A peer closing the connection is a normal end for a body that runs until close, so
            // it goes through closed() rather than fail().
            if (error == QAbstractSocket::RemoteHostClosedError) {
                closed();
            } else {
                // Qt's texts name the host, which a redirect chose.
                fail(PeerText::printable(m_socket->errorString()));
            }
        });
        // Bytes leaving count as movement too, so a slow request send does not trip the idle
        // timer.
        QObject::connect(&socket, &QSslSocket::bytesWritten, &loop, [this]() { m_idle->start(m_request.transferTimeoutMs); });

        if (secure) {
            // Verification stays as configured: errors are not ignored, the name is the host's.
            socket.setSslConfiguration(m_request.ssl);
            // The request is written only after the handshake, so no byte of it goes out before
            // the certificate is verified.
            QObject::connect(&socket, &QSslSocket::encrypted, &loop, sendRequest);
            socket.connectToHostEncrypted(host, port);
        } else {
            QObject::connect(&socket, &QSslSocket::connected, &loop, sendRequest);
            socket.connectToHost(host, port);
        }

        // Started before connecting, so a connect or handshake that stalls also ends the GET.
        idle.start(m_request.transferTimeoutMs);
        overall.start(int(qBound(qint64(0), m_deadline.remainingTime(), qint64(std::numeric_limits<int>::max()))));
        // A failure during the connect calls may already have finished the exchange; quit() on a
        // loop not yet running would be lost, so exec is skipped.
        if (!m_finished) {
            loop.exec();
        }
        overall.stop();
        idle.stop();
        // What the socket still holds is not wanted any more.
        socket.disconnect();
        // The socket's signals were disconnected first, so nothing emitted by abort reaches
        // closed() or fail() after the loop is gone.
        socket.abort();
        m_socket = nullptr;
        m_loop = nullptr;
        return m_outcome;
    }

    // Only meaningful after Outcome::Redirect; already resolved against the current address.
    QUrl redirectTarget() const
    {
        return m_redirect;
    }

private:
    // Head and Trailers collect into m_head, ChunkLine into m_line; ChunkDataEnd expects CRLF or a
    // bare LF after a chunk's data.
    enum class Phase {
        Head,
        Body,
        ChunkLine,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Finished
    };
    // Chunked when Transfer-Encoding is given, Length when only Content-Length is, UntilClose when
    // neither is.
    enum class Framing {
        Length,
        Chunked,
        UntilClose
    };

    // The first call wins; later calls leave the outcome and the Result untouched and return the
    // stored outcome.
    Outcome finish(Outcome outcome)
    {
        if (!m_finished) {
            m_finished = true;
            m_outcome = outcome;
            if (m_loop) {
                m_loop->quit();
            }
        }
        return m_outcome;
    }

    // The address as a message may show it: a redirect chose it, as long and with whatever
    // characters it liked (decoded for display, a control or bidirectional character is one again).
    QString printableUrl() const
    {
        return PeerText::printable(m_url.toDisplayString());
    }

    // Only the first failure's reason is kept; a timeout firing after an earlier error does not
    // overwrite it.
    Outcome fail(const QString& text, LbxHttpGet::Failure failure = LbxHttpGet::Failure::Transfer)
    {
        if (!m_finished) {
            m_result.failure = failure;
            m_result.errorText = text;
        }
        return finish(Outcome::Failed);
    }

    // Each readyRead restarts the idle timer and drains the socket until the exchange finishes or
    // nothing is left.
    void receive()
    {
        m_idle->start(m_request.transferTimeoutMs);
        while (!m_finished && m_socket->bytesAvailable() > 0) {
            if (m_phase == Phase::Head || m_phase == Phase::Trailers || m_phase == Phase::ChunkLine) {
                // Never more than one byte beyond what the limit still allows.
                const auto allowed = m_phase == Phase::ChunkLine ? MaximumChunkLineSize - m_line.size()
                                                                 : LbxHttpGet::MaximumHeaderSize - m_headBytes;
                // Example: 65530 of 65536 head bytes used leaves 6 allowed, so at most 7 are read;
                // the extra byte is what lets process() see the limit crossed. At least one byte
                // is read, so a used-up allowance still makes progress.
                const auto data = m_socket->read(qMax(qint64(1), qMin(qint64(allowed) + 1, ReadBlockSize)));
                process(data);
            } else {
                process(m_socket->read(ReadBlockSize));
            }
        }
    }

    // Everything received, in order; what a phase does not take goes on to the next.
    void process(QByteArray data)
    {
        // Each case consumes its part of data and leaves the rest for the phase it switched to.
        while (!m_finished && !data.isEmpty()) {
            switch (m_phase) {
            case Phase::Head:
            case Phase::Trailers: {
                m_head += data;
                m_headBytes += data.size();
                data.clear();
                const auto end = headEnd(m_head);
                // No blank line yet: more bytes are awaited unless the count already passed the
                // limit.
                if (end.first < 0) {
                    if (m_headBytes > LbxHttpGet::MaximumHeaderSize) {
                        fail(QStringLiteral("response headers larger than %1 bytes").arg(LbxHttpGet::MaximumHeaderSize));
                    }
                    break;
                }
                // Bytes behind the end of the block were counted; they belong to what follows.
                data = m_head.mid(end.first + end.second);
                // Only the block's own bytes stay counted. The count is never reset, so interim
                // 1xx heads, the final head and chunked trailers all share one limit.
                m_headBytes -= data.size();
                const auto block = m_head.left(end.first);
                m_head.clear();
                // The blank line after the trailers ends a chunked body; anything following is
                // ignored because the loop stops.
                if (m_phase == Phase::Trailers) {
                    finish(Outcome::Done);
                } else {
                    headReceived(block);
                }
                break;
            }
            case Phase::Body:
                // takeBody always returns empty; with Length framing, bytes beyond the announced
                // length are dropped once the exchange finishes.
                data = takeBody(data);
                break;
            case Phase::ChunkLine: {
                const auto lineEnd = data.indexOf('\n');
                // The line is taken up to and including its LF, and the rest goes on to ChunkData.
                m_line += data.left(lineEnd < 0 ? data.size() : lineEnd + 1);
                data = lineEnd < 0 ? QByteArray() : data.mid(lineEnd + 1);
                if (lineEnd < 0) {
                    // Receive caps reads at the allowance plus one, so an overlong line without an
                    // LF is caught on the first read that exceeds it.
                    if (m_line.size() > MaximumChunkLineSize) {
                        fail(QStringLiteral("invalid chunked transfer from server"));
                    }
                    break;
                }
                chunkLineReceived();
                break;
            }
            case Phase::ChunkData: {
                // Example: 10 bytes arrive with 4 left in the chunk; 4 are delivered and 6 go on
                // to ChunkDataEnd.
                const auto take = qMin(qint64(data.size()), m_remaining);
                deliver(data.left(take));
                data = data.mid(take);
                m_remaining -= take;
                if (m_remaining == 0) {
                    m_phase = Phase::ChunkDataEnd;
                }
                break;
            }
            case Phase::ChunkDataEnd: {
                // The line break behind a chunk's data, a byte at a time.
                const auto c = data.at(0);
                data = data.mid(1);
                // m_line, empty in this phase, marks that a CR was seen. "\r\n" and "\n" are
                // accepted; a second CR or any other byte fails.
                if (c == '\r' && m_line.isEmpty()) {
                    m_line = "\r";
                } else if (c == '\n') {
                    m_line.clear();
                    m_phase = Phase::ChunkLine;
                } else {
                    fail(QStringLiteral("invalid chunked transfer from server"));
                }
                break;
            }
            case Phase::Finished:
                data.clear();
                break;
            }
        }
    }

    // The offset of the blank line that ends a block of header lines and its length.
    static QPair<qsizetype, qsizetype> headEnd(const QByteArray& head)
    {
        // The earlier of CRLFCRLF and LFLF ends the block. "HTTP/1.1 200 OK\r\n\r\n" gives {15,
        // 4}; neither gives {-1, 0}.
        const auto crlf = head.indexOf("\r\n\r\n");
        const auto lf = head.indexOf("\n\n");
        if (lf >= 0 && (crlf < 0 || lf < crlf)) {
            return {lf, 2};
        }
        return {crlf, crlf < 0 ? 0 : 4};
    }

    void headReceived(const QByteArray& block)
    {
        // Lines are split on LF with a trailing CR removed, so bare-LF responses parse alike.
        auto lines = block.split('\n');
        for (auto& line : lines) {
            if (line.endsWith('\r')) {
                line.chop(1);
            }
        }
        static const QRegularExpression statusLine(
            QRegularExpression::anchoredPattern(QStringLiteral("HTTP/1\\.[01] ([0-9]{3})(?: (.*))?")));
        const auto match = statusLine.match(QString::fromLatin1(lines.value(0)));
        if (!match.hasMatch()) {
            fail(QStringLiteral("invalid response from server: %1").arg(PeerText::printable(lines.value(0), 60)));
            return;
        }
        const auto status = match.captured(1).toInt();
        // The reason phrase starts after "HTTP/1.x NNN ", which is 13 bytes.
        const auto reason = lines.value(0).mid(13);

        QList<QPair<QByteArray, QByteArray>> headers;
        for (int i = 1; i < lines.size(); ++i) {
            const auto& line = lines[i];
            // A continuation line starting with a space or tab is appended, with one space, to the
            // previous header's value.
            if ((line.startsWith(' ') || line.startsWith('\t')) && !headers.isEmpty()) {
                headers.last().second += ' ' + line.trimmed();
                continue;
            }
            const auto colon = line.indexOf(':');
            // Names are trimmed and lower-cased for lookup; a line without a colon, or starting
            // with one, is skipped.
            if (colon > 0) {
                headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
            }
        }
        const auto values = [&headers](const char* name) {
            QList<QByteArray> found;
            for (const auto& header : std::as_const(headers)) {
                if (header.first == name) {
                    found.append(header.second);
                }
            }
            return found;
        };

        // An interim answer comes before the real one; its lines count against the same limit.
        if (status >= 100 && status < 200) {
            // The phase stays Head and m_head is empty, so the next block is parsed as a new head;
            // status stays unset.
            return;
        }
        m_result.status = status;

        if (isRedirect(status) && !values("location").isEmpty()) {
            // Only the first Location counts. A relative one is resolved against the current
            // address, and a strict-mode parse error leaves an invalid URL that get() refuses.
            m_redirect = m_url.resolved(QUrl::fromEncoded(values("location").constFirst(), QUrl::StrictMode));
            finish(Outcome::Redirect);
            return;
        }
        if (status != 200) {
            fail(QStringLiteral("Error transferring %1 - server replied: %2").arg(printableUrl(), PeerText::printable(reason)));
            return;
        }

        const auto transferEncodings = values("transfer-encoding");
        const auto lengths = values("content-length");
        if (!transferEncodings.isEmpty()) {
            // Transfer-Encoding overrides Content-Length; anything but a single "chunked" (in any
            // case), "gzip, chunked" too, is refused.
            if (transferEncodings.size() != 1 || transferEncodings.first().toLower() != "chunked") {
                fail(QStringLiteral("unsupported transfer encoding from server"));
                return;
            }
            m_framing = Framing::Chunked;
            m_phase = Phase::ChunkLine;
            return;
        }
        if (!lengths.isEmpty()) {
            static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,18}")));
            for (const auto& length : lengths) {
                // Every copy must be 1 to 18 digits, which fits qint64, and byte-identical: "10"
                // and "010" together fail.
                if (!digits.match(QString::fromLatin1(length)).hasMatch() || length != lengths.first()) {
                    fail(QStringLiteral("invalid Content-Length from server"));
                    return;
                }
            }
            m_framing = Framing::Length;
            m_remaining = lengths.first().toLongLong();
            // A body announced beyond the limit is refused before any of it is read.
            if (!m_request.device && m_request.maxSize >= 0 && m_remaining > m_request.maxSize) {
                // With a device no size limit applies, here or in deliver().
                fail({}, LbxHttpGet::Failure::TooLarge);
                return;
            }
            m_phase = Phase::Body;
            // An empty body completes at once, without waiting for more bytes.
            if (m_remaining == 0) {
                finish(Outcome::Done);
            }
            return;
        }
        // Without framing headers, the body is whatever arrives until the peer closes.
        m_framing = Framing::UntilClose;
        m_phase = Phase::Body;
    }

    // Example: Content-Length 100 with 60 bytes delivered and 50 arriving; 40 are delivered and
    // the exchange is done.
    QByteArray takeBody(const QByteArray& data)
    {
        if (m_framing == Framing::UntilClose) {
            deliver(data);
            return {};
        }
        const auto take = qMin(qint64(data.size()), m_remaining);
        deliver(data.left(take));
        m_remaining -= take;
        if (m_remaining == 0) {
            finish(Outcome::Done);
        }
        return {};
    }

    void chunkLineReceived()
    {
        auto line = m_line.trimmed();
        m_line.clear();
        const auto extension = line.indexOf(';');
        if (extension >= 0) {
            // Chunk extensions after ';' are dropped. "1a;x=y\r\n" gives 26 bytes.
            line = line.left(extension).trimmed();
        }
        // At most 15 hex digits, so the size stays well inside qint64.
        static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{1,15}")));
        if (!hex.match(QString::fromLatin1(line)).hasMatch()) {
            fail(QStringLiteral("invalid chunked transfer from server"));
            return;
        }
        m_remaining = line.toLongLong(nullptr, 16);
        if (m_remaining == 0) {
            // Trailer lines follow, up to a blank line; they share the headers' limit.
            // The line break before them makes an empty trailer section end like a header block.
            m_head = "\r\n";
            m_phase = Phase::Trailers;
            return;
        }
        m_phase = Phase::ChunkData;
    }

    // Nothing is delivered after finishing. A short device write is WriteFailed; for a collected
    // body the limit is checked before appending, so the body never exceeds maxSize: with 100
    // allowed, 90 held and 20 arriving, it fails.
    void deliver(const QByteArray& data)
    {
        if (data.isEmpty() || m_finished) {
            return;
        }
        if (m_request.device) {
            if (m_request.device->write(data) != data.size()) {
                fail({}, LbxHttpGet::Failure::WriteFailed);
            }
            return;
        }
        if (m_request.maxSize >= 0 && m_result.body.size() + data.size() > m_request.maxSize) {
            fail({}, LbxHttpGet::Failure::TooLarge);
            return;
        }
        m_result.body.append(data);
    }

    void closed()
    {
        if (m_finished) {
            return;
        }
        // The last bytes may still wait in the socket.
        receive();
        if (m_finished) {
            return;
        }
        // Only a body that runs until close ends well on close; a Length or chunked body cut short
        // fails.
        if (m_phase == Phase::Body && m_framing == Framing::UntilClose) {
            finish(Outcome::Done);
            return;
        }
        fail(m_phase == Phase::Head ? QStringLiteral("Connection closed")
                                    : QStringLiteral("Connection closed before the whole body arrived"));
    }

    const LbxHttpGet::Request& m_request;
    const QUrl m_url;
    const QDeadlineTimer m_deadline;
    LbxHttpGet::Result& m_result;

    QSslSocket* m_socket = nullptr;
    QEventLoop* m_loop = nullptr;
    QTimer* m_idle = nullptr;
    // Guards every state change after the outcome is fixed; the default Failed is what run()
    // returns if nothing set one.
    bool m_finished = false;
    Outcome m_outcome = Outcome::Failed;
    QUrl m_redirect;

    Phase m_phase = Phase::Head;
    Framing m_framing = Framing::UntilClose;
    QByteArray m_head;
    // Head bytes counted against MaximumHeaderSize, across interim heads and trailers.
    qint64 m_headBytes = 0;
    QByteArray m_line;
    // Bytes still due of the Content-Length body or of the current chunk.
    qint64 m_remaining = 0;
};

}

// One deadline covers the whole GET. Each pass checks the address, clears the collected body and
// runs one Exchange; the Result returned carries the last answer's status.
LbxHttpGet::Result LbxHttpGet::get(const Request& request)
{
    Result result;
    const QDeadlineTimer deadline(request.timeoutMs);
    auto url = request.url;

    for (int redirects = 0;; ++redirects) {
        if (!url.isValid() || !isHttpScheme(url)) {
            result.failure = Failure::Transfer;
            result.errorText = QStringLiteral("Protocol \"%1\" is unknown").arg(PeerText::printable(url.scheme(), 40));
            return result;
        }
        // Bytes of an earlier answer's body never reach the caller.
        result.body.clear();
        Exchange exchange(request, url, deadline, result);
        const auto outcome = exchange.run();
        if (outcome == Exchange::Outcome::Done) {
            result.failure = Failure::None;
            result.errorText.clear();
            return result;
        }
        if (outcome == Exchange::Outcome::Failed) {
            return result;
        }

        const auto target = exchange.redirectTarget();
        // Set before the checks so each early return reports Transfer; a later Done overwrites it.
        result.failure = Failure::Transfer;
        // With 50 allowed, the 51st redirect fails, so 50 are followed.
        if (redirects + 1 > MaximumRedirects) {
            result.errorText = QStringLiteral("Too many redirects");
            return result;
        }
        if (!target.isValid() || !isHttpScheme(target)) {
            result.errorText = QStringLiteral("Redirect to an unsupported address");
            return result;
        }
        // Never from an encrypted connection to a plain one.
        if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
            target.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
            result.errorText = QStringLiteral("Insecure redirect");
            return result;
        }
        url = target;
    }
}
