/*
 * Runs a local HTTPS server and a plain HTTP server that answer requests from a table of canned
 * responses keyed by path. The constructor first uses the openssl program to make a throwaway CA
 * and server certificate in a temporary folder, then listens on free loopback ports. m_valid is
 * set only when all of that succeeds; otherwise m_error says why. serve() collects each request's
 * head, records it in m_requests and replies with the matching response, a 404, a stall, or an
 * endless stream through sendEndlessly(). TestSigning makes ed25519 keys and signatures with the
 * same openssl helper.
 */
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

#include "TestHttpsServer.h"

namespace
{

// Runs openssl in folder with input on stdin. Stdin is closed in every case, so commands that read
// it do not wait for more. On failure *error, which must not be null, gets the command and
// openssl's stderr.
bool runOpenssl(const QStringList& arguments, const QString& folder, QString* error, const QByteArray& input = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(30000)) {
        *error = QStringLiteral("openssl did not start");
        return false;
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2").arg(arguments.join(QLatin1Char(' ')),
                                                               QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

TestHttpsServer::TestHttpsServer()
{
    // Without certificates the object stays invalid and neither server listens.
    if (!makeCertificates()) {
        return;
    }

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setLocalCertificate(QSslCertificate(readFile(m_dir.filePath(QStringLiteral("server.crt"))), QSsl::Pem));
    ssl.setPrivateKey(QSslKey(readFile(m_dir.filePath(QStringLiteral("server.key"))), QSsl::Rsa, QSsl::Pem));
    // Clients are never asked for a certificate of their own.
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_https.setSslConfiguration(ssl);

    connect(&m_https, &QTcpServer::pendingConnectionAvailable, this, [this]() {
        // One signal can stand for several waiting connections, so the queue is drained in a loop.
        while (auto socket = m_https.nextPendingConnection()) {
            serve(socket, true);
        }
    });
    connect(&m_http, &QTcpServer::newConnection, this, [this]() {
        while (auto socket = m_http.nextPendingConnection()) {
            serve(socket, false);
        }
    });

    // Port 0 lets the system pick a free port; serverPort() later reports it for the URLs.
    if (!m_https.listen(QHostAddress::LocalHost, 0) || !m_http.listen(QHostAddress::LocalHost, 0)) {
        m_error = QStringLiteral("cannot listen on loopback");
        return;
    }
    m_valid = true;
}

bool TestHttpsServer::makeCertificates()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const auto folder = m_dir.path();
    QFile extensions(m_dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly) ||
        extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                         "extendedKeyUsage=serverAuth\n") < 0) {
        m_error = QStringLiteral("cannot write the extensions file");
        return false;
    }
    extensions.close();

    return runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                       QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                       QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=Corlan Test CA")},
                      folder, &m_error) &&
           runOpenssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                       QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                      folder, &m_error) &&
           runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                       QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                       QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.crt"),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                      folder, &m_error);
}

QString TestHttpsServer::caCertificateFile() const
{
    return m_dir.filePath(QStringLiteral("ca.crt"));
}

QUrl TestHttpsServer::httpsUrl(const QString& path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_https.serverPort()).arg(path));
}

QUrl TestHttpsServer::httpUrl(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_http.serverPort()).arg(path));
}

void TestHttpsServer::setResponse(const QString& path, const Response& response)
{
    // Keyed by the path without its query, as serve() looks it up; setting a path again replaces
    // its response.
    m_responses.insert(path.toUtf8(), response);
}

void TestHttpsServer::clearResponses()
{
    m_responses.clear();
}

void TestHttpsServer::serve(QTcpSocket* socket, bool secure)
{
    // The server object becomes the socket's owner, so sockets still open are deleted together
    // with it.
    socket->setParent(this);
    // Shared by all copies of the handler, so bytes from several readyRead signals collect until
    // the blank line that ends the head arrives.
    auto buffer = std::make_shared<QByteArray>();
    const auto handle = [this, socket, secure, buffer]() {
        buffer->append(socket->readAll());
        const auto end = buffer->indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const auto lines = buffer->left(end).split('\n');
        buffer->clear();
        // Only the head is used. Removing this object's connections stops further readyRead
        // handling, so a body or a second request is ignored. The disconnected-to-deleteLater
        // connection has the socket as receiver and stays.
        socket->disconnect(this);

        Request request;
        request.secure = secure;
        // A request line "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1", split at the first '?'
        // into path "/a" and query "b=1".
        const auto target = lines.value(0).trimmed().split(' ').value(1);
        const auto questionMark = target.indexOf('?');
        request.path = questionMark < 0 ? target : target.left(questionMark);
        request.query = questionMark < 0 ? QByteArray() : target.mid(questionMark + 1);
        for (int i = 1; i < lines.size(); ++i) {
            const auto colon = lines[i].indexOf(':');
            if (colon > 0) {
                // Header names are lowercased and both sides trimmed; lines without a colon, or
                // with one at the very start, are skipped.
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
        }
        m_requests.append(request);

        // A path without a response set gets status 404 with the body "not found".
        const auto response = m_responses.value(request.path, Response{404, QByteArrayLiteral("not found"), {}, false});
        // A stalled response is still recorded as a request, but nothing is written and the
        // connection stays open.
        if (response.stall) {
            return;
        }
        QByteArray answer;
        if (response.rawHead.isEmpty()) {
            answer = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
            // A non-negative announcedLength goes into Content-Length instead of the real body
            // size, so the header can disagree with the body.
            const auto length = response.announcedLength >= 0 ? response.announcedLength : qint64(response.body.size());
            answer += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n";
            for (const auto& header : response.headers) {
                answer += header.first + ": " + header.second + "\r\n";
            }
            answer += "\r\n" + response.body;
        } else {
            // A raw head is sent verbatim before the body; status and headers are then ignored.
            answer = response.rawHead + response.body;
        }
        socket->write(answer);
        if (!response.endless.isEmpty()) {
            sendEndlessly(socket, response);
            return;
        }
        // After a normal answer the connection is closed, matching the "Connection: close" header.
        socket->disconnectFromHost();
    };
    connect(socket, &QTcpSocket::readyRead, this, handle);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes that arrived before the readyRead connection existed would not signal again, so they
    // are handled at once.
    if (socket->bytesAvailable() > 0) {
        handle();
    }
}

void TestHttpsServer::sendEndlessly(QTcpSocket* socket, const Response& response)
{
    // Written as the client takes it, so that this process holds little of it.
    constexpr qint64 InFlight = 1024 * 1024;
    QByteArray block;
    // The block holds whole repeats of the pattern and at least 64 KiB: a 1000-byte pattern
    // repeats 66 times, giving 66000 bytes.
    while (block.size() < 64 * 1024) {
        block += response.endless;
    }
    auto sent = std::make_shared<qint64>(0);
    // Writes whole blocks while connected, below the limit, and while less than InFlight is
    // queued, counting plain plus encrypted bytes. sent counts whole blocks, so the total can pass
    // the limit by up to one block. The socket is closed once the limit is reached.
    const auto pump = [socket, block, sent, limit = response.endlessLimit]() {
        const auto ssl = qobject_cast<QSslSocket*>(socket);
        const auto pending = [socket, ssl]() { return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0); };
        while (socket->state() == QAbstractSocket::ConnectedState && *sent < limit && pending() < InFlight) {
            socket->write(block);
            *sent += block.size();
        }
        if (*sent >= limit && socket->state() == QAbstractSocket::ConnectedState) {
            socket->disconnectFromHost();
        }
    };
    // Each drained write runs the pump again, which keeps the queue topped up.
    connect(socket, &QTcpSocket::bytesWritten, socket, pump);
    if (const auto ssl = qobject_cast<QSslSocket*>(socket)) {
        // On TLS the encrypted queue drains separately, so its progress also runs the pump.
        connect(ssl, &QSslSocket::encryptedBytesWritten, socket, pump);
    }
    // The first round is started by hand; later rounds follow the write signals.
    pump();
}

namespace TestSigning
{

// Writes a new key pair into folder and returns the public key as 64 hex digits. The DER public
// key ends with the 32 raw key bytes, which right(32) takes. Returns empty on failure;
// *privateKeyFile gets the PEM path only on success.
QString makeEd25519Key(const QString& folder, QString* privateKeyFile)
{
    QString error;
    const QString keyFile = folder + QStringLiteral("/ed25519.pem");
    const QString publicFile = folder + QStringLiteral("/ed25519.pub.der");
    if (!runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"), QStringLiteral("-out"), keyFile},
                    folder, &error) ||
        !runOpenssl({QStringLiteral("pkey"), QStringLiteral("-in"), keyFile, QStringLiteral("-pubout"), QStringLiteral("-outform"),
                     QStringLiteral("DER"), QStringLiteral("-out"), publicFile},
                    folder, &error)) {
        qWarning() << error;
        return {};
    }
    const auto der = readFile(publicFile);
    if (der.size() < 32) {
        return {};
    }
    if (privateKeyFile) {
        *privateKeyFile = keyFile;
    }
    return QString::fromLatin1(der.right(32).toHex());
}

// Signs the data itself (-rawin), which ed25519 requires instead of a digest. The input and the
// signature go through files beside the key, overwritten on each call. Returns empty on failure.
QByteArray signEd25519(const QString& privateKeyFile, const QByteArray& data)
{
    const QFileInfo keyInfo(privateKeyFile);
    const auto folder = keyInfo.absolutePath();
    const QString input = folder + QStringLiteral("/to-sign.bin");
    const QString output = folder + QStringLiteral("/signature.bin");
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        return {};
    }
    file.close();
    QString error;
    if (!runOpenssl({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"), QStringLiteral("-inkey"),
                     privateKeyFile, QStringLiteral("-in"), input, QStringLiteral("-out"), output},
                    folder, &error)) {
        qWarning() << error;
        return {};
    }
    return readFile(output);
}

}
