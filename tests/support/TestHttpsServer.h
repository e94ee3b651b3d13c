#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

class QTcpSocket;

// An HTTPS server on a free loopback port, with a plain HTTP port beside it, for clients in the
// test's own thread (their local event loops serve it). Its certificate comes from a CA made with
// openssl when the server is built, so a client trusts it only through caCertificateFile().
// Answers are set per path; every request is recorded.
class TestHttpsServer : public QObject
{
    Q_OBJECT
public:
    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        // Sends nothing at all, keeping the connection open.
        bool stall = false;
        // The length announced in the header when not negative (a body cut off when larger).
        qint64 announcedLength = -1;
        // When not empty: sent in place of the status line and headers the server would make.
        QByteArray rawHead = {};
        // When not empty: sent again and again behind the head, as fast as the client reads,
        // until it goes or endlessLimit bytes went out (then the server closes).
        QByteArray endless = {};
        qint64 endlessLimit = 512 * 1024 * 1024;
    };

    struct Request
    {
        bool secure = false;
        QByteArray path;
        QByteArray query;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
    };

    TestHttpsServer();

    // False when openssl or a port failed; see errorText().
    bool isValid() const
    {
        return m_valid;
    }
    QString errorText() const
    {
        return m_error;
    }

    QString caCertificateFile() const;
    QUrl httpsUrl(const QString& path) const;
    QUrl httpUrl(const QString& path) const;

    // Paths not set answer 404.
    void setResponse(const QString& path, const Response& response);
    void clearResponses();

    QList<Request> requests() const
    {
        return m_requests;
    }
    void clearRequests()
    {
        m_requests.clear();
    }

private:
    bool makeCertificates();
    void serve(QTcpSocket* socket, bool secure);
    static void sendEndlessly(QTcpSocket* socket, const Response& response);

    QTemporaryDir m_dir;
    QSslServer m_https;
    QTcpServer m_http;
    QMap<QByteArray, Response> m_responses;
    QList<Request> m_requests;
    bool m_valid = false;
    QString m_error;
};

namespace TestSigning
{
// An Ed25519 key pair made with openssl in the folder; the public key as 64 hexadecimal characters
// (empty on failure).
QString makeEd25519Key(const QString& folder, QString* privateKeyFile);
// The raw 64-byte Ed25519 signature of the data (empty on failure).
QByteArray signEd25519(const QString& privateKeyFile, const QByteArray& data);
}
