/*
 * Starts a real corlan-server and two "corlan-cli httpapi runserver" processes in front of it, one
 * over plain HTTP and one over HTTPS with a self-signed certificate made by openssl. It then sends
 * abusive traffic over real sockets. Each test checks that every socket gets a complete answer
 * with an allowed status, that answers stay within time bounds, that memory stays bounded, and
 * that the API process keeps running. initTestCase must succeed first: it makes the keys and
 * certificate, stores the server configuration, waits until the server accepts connections, and
 * starts both API servers. Some tests start further API servers with their own limits through
 * startApi, which rewrites the stored configuration on each call. Socket work goes through the
 * HttpApiTestSupport helpers.
 */
#include <QJsonDocument>
#include <QImage>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QtTest>

#include "HttpApiTestSupport.h"
#include "PrivateKey.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"

using namespace HttpApiTestSupport;

namespace
{

// Rounds per flood test: 20, or the value of CORLAN_TEST_ROUNDS when that variable is set.
const int Rounds = qEnvironmentVariableIsSet("CORLAN_TEST_ROUNDS") ? qEnvironmentVariableIntValue("CORLAN_TEST_ROUNDS") : 20;
// Sockets sent at once in one burst.
constexpr int Parallel = 64;
// The listener's limits, as a client sees them.
constexpr int RequestTimeLimit = 10000;
// Silent TLS sockets are expected to be closed within twice this limit.
constexpr int HandshakeTimeout = 10000;

}

// "corlan-cli httpapi runserver" (HTTP and HTTPS) in front of a real corlan-server, driven as a
// hostile client on the network would: floods of unauthenticated requests, silent and dropped TLS
// sockets, requests that trickle in, bodies far beyond any legitimate size.
class HostileLoadTest : public QObject
{
    Q_OBJECT
private:
    // Holds server.crt and server.key; the directory goes away with the test object.
    QTemporaryDir m_files;
    quint16 m_serverPort{0};
    // PEM text of the teacher key a legitimate client authenticates with.
    QString m_keyData;
    // A well-formed key the server has no reason to trust, used for refusals with 401.
    QString m_wrongKeyData;
    QProcess m_server;
    quint16 m_httpPort{0};
    quint16 m_httpsPort{0};
    // Long-lived API servers started in initTestCase and stopped in cleanupTestCase.
    RunningServer m_http;
    RunningServer m_https;

    QString certificateFile() const
    {
        return m_files.filePath(QStringLiteral("server.crt"));
    }

    // The stored configuration is the last one's plus these values: each server states whether it
    // takes TLS, or it would take what the one before took.
    bool startApi(RunningServer& api, quint16 port, QVariantMap values)
    {
        // Makes HttpsEnabled explicit, so an HTTP server started after the HTTPS one does not
        // inherit TLS from the stored configuration.
        values.insert(QStringLiteral("HttpsEnabled"), values.value(QStringLiteral("HttpsEnabled"), false));
        // The server port stays that of the running corlan-server; the other two ports are fresh
        // free ports on each call.
        CoreTestSupport::storeServerProgramConfiguration(
            m_serverPort, freePort(), freePort(), [&](CorlanConfiguration& configuration) {
                // The port and the authentication time-out are written before the caller's values,
                // so a value in the map, such as a time-out, overrides them.
                configuration.setValue(QStringLiteral("HttpServerPort"), port, QStringLiteral("HttpAPI"));
                configuration.setValue(QStringLiteral("ConnectionAuthenticationTimeout"), AuthenticationTimeout,
                                       QStringLiteral("HttpAPI"));
                for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
                    configuration.setValue(it.key(), it.value(), QStringLiteral("HttpAPI"));
                }
            });
        // Returns false when the process fails to start; callers then print its errors().
        return api.start();
    }

    QVariantMap httpsValues() const
    {
        return {{QStringLiteral("HttpsEnabled"), true},
                {QStringLiteral("TlsCertificateFile"), certificateFile()},
                {QStringLiteral("TlsPrivateKeyFile"), m_files.filePath(QStringLiteral("server.key"))}};
    }

    // Authenticates with the teacher's key; the connection uid, or empty.
    QByteArray openConnection(quint16 port, const std::optional<QSslConfiguration>& tls = {},
                              QByteArray* received = nullptr) const
    {
        return HttpApiTestSupport::openConnection(port, m_keyData, tls, received);
    }

    std::optional<QSslConfiguration> tlsFor(quint16 port) const
    {
        return port == m_httpsPort ? std::optional<QSslConfiguration>(trusting(certificateFile())) : std::nullopt;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Child processes load the plug-ins from the build directory.
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toLocal8Bit());

        const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("teacher"));
        QVERIFY(key.has_value());
        // The PEM text of the stored teacher key is what legitimate clients send in their
        // credentials.
        m_keyData = QString::fromUtf8(key->toPEM().toByteArray());
        // Well-formed, but not the teacher's.
        m_wrongKeyData = QString::fromUtf8(crypto::PrivateKey::generate(2048).toPEM().toByteArray());

        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                       QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-keyout"),
                       m_files.filePath(QStringLiteral("server.key")), QStringLiteral("-out"), certificateFile()});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);

        m_serverPort = freePort();
        // Stored before the server starts, so it listens on m_serverPort.
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, freePort(), freePort());
        // The server's error output goes to the test's own, for diagnosing failures.
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(m_server.waitForStarted());
        QTcpSocket probe;
        // Polls with a fresh connection attempt of 100 ms until one is accepted, for at most 30 s;
        // abort resets the socket between attempts.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100);
            },
            30000));
        probe.abort();

        m_httpPort = freePort();
        // HTTP first, then HTTPS; each call rewrites the stored configuration before its process
        // starts.
        QVERIFY2(startApi(m_http, m_httpPort, {}), m_http.errors().constData());
        m_httpsPort = freePort();
        QVERIFY2(startApi(m_https, m_httpsPort, httpsValues()), m_https.errors().constData());
    }

    void cleanupTestCase()
    {
        // The API processes stop before the server; the server gets 30 s to end after terminate
        // and is then killed.
        m_http.stop();
        m_https.stop();
        m_server.terminate();
        if (!m_server.waitForFinished(30000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    // Floods of requests without valid credentials, each answered, and the server stays up and
    // serves a legitimate client afterwards.
    void floodsWithoutCredentials_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("HTTP") << false;
        QTest::newRow("HTTPS") << true;
    }

    void floodsWithoutCredentials()
    {
        QFETCH(bool, https);
        const auto port = https ? m_httpsPort : m_httpPort;
        auto& api = https ? m_https : m_http;
        const auto tls = https ? std::optional<QSslConfiguration>(trusting(certificateFile())) : std::nullopt;

        const auto wrongKey = credentialsBody(m_wrongKeyData);
        // The same request repeated Parallel times, all sent at once.
        const QList<QByteArray> gets(Parallel, request("GET", "/api/v1/authentication/127.0.0.1"));
        const QList<QByteArray> posts(Parallel, request("POST", "/api/v1/authentication/127.0.0.1", wrongKey));
        // What an unauthenticated request may get: the methods or a refusal, never silence.
        const QList<int> expectedForGet{200, 408, 429};
        const QList<int> expectedForPost{401, 408, 429};
        for (int round = 0; round < Rounds; ++round) {
            for (const auto& [requests, expected] :
                 {std::pair{gets, expectedForGet}, std::pair{posts, expectedForPost}}) {
                const auto exchanges = exchangeInParallel(port, requests, tls);
                for (const auto& exchange : exchanges) {
                    QVERIFY2(expected.contains(exchange.status()) && exchange.complete(),
                             qPrintable(QStringLiteral("round %1: %2").arg(round).arg(statuses(exchanges))));
                }
                // Checked after every burst, so a crash is tied to its round; the last 3000 bytes
                // of error output are printed.
                QVERIFY2(api.process().state() == QProcess::Running, api.errors().right(3000).constData());
            }
        }

        // A legitimate client then authenticates and reads the picture.
        QByteArray uid;
        // Retries authentication for up to 60 s, since connections left from the flood may still
        // take the room.
        QVERIFY(QTest::qWaitFor([&]() { return !(uid = openConnection(port, tls)).isEmpty(); }, 60000));
        Exchange image;
        // Repeats the request while it answers 503. The final answer must be 200 with a decodable
        // PNG.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                image = exchangeInParallel(port, {request("GET", "/api/v1/framebuffer", {}, uid)}, tls).first();
                return image.status() != 503;
            },
            30000));
        QCOMPARE(image.status(), 200);
        QVERIFY(!QImage::fromData(image.body(), "PNG").isNull());
        // DELETE closes the connection again, so it does not count against the limit in later
        // tests.
        const auto closed =
            exchangeInParallel(port, {request("DELETE", "/api/v1/authentication/127.0.0.1", {}, uid)}, tls).first();
        QCOMPARE(closed.status(), 200);
        QVERIFY2(api.process().state() == QProcess::Running, api.errors().right(3000).constData());
    }

    // Every API connection to the computer comes from this machine's address, which the computer
    // lets have only a few handshakes pending. Requests without valid credentials, all at once,
    // neither lock a legitimate client out nor wait out the authentication time-out themselves.
    void floodDoesNotLockOutAClient_data()
    {
        QTest::addColumn<bool>("wellFormed");
        QTest::addColumn<bool>("post");

        QTest::newRow("malformed key, GET methods") << false << false;
        QTest::newRow("malformed key, POST teacher key") << false << true;
        QTest::newRow("key not trusted, GET methods") << true << false;
        QTest::newRow("key not trusted, POST teacher key") << true << true;
    }

    void floodDoesNotLockOutAClient()
    {
        QFETCH(bool, wellFormed);
        QFETCH(bool, post);

        // The default time-out: a request that waited it out would take 15 s.
        constexpr int Timeout = 15;
        RunningServer api;
        const auto port = freePort();
        QVERIFY2(startApi(api, port, {{QStringLiteral("ConnectionAuthenticationTimeout"), Timeout}}),
                 api.errors().constData());

        constexpr int Flood = 30;
        // A well-formed but untrusted key is refused with 401; text that is no key at all is
        // refused with 400.
        const auto bad = request("POST", "/api/v1/authentication/127.0.0.1",
                                 credentialsBody(wellFormed ? m_wrongKeyData : QStringLiteral("not a key")));
        const auto good = post ? request("POST", "/api/v1/authentication/127.0.0.1", credentialsBody(m_keyData))
                               : request("GET", "/api/v1/authentication/127.0.0.1");
        // The legitimate client comes in the middle of the flood.
        QList<QByteArray> requests(Flood, bad);
        // 31 requests in all, and the legitimate one sits at index 15.
        requests.insert(Flood / 2, good);

        const auto exchanges = exchangeInParallel(port, requests);
        const auto& served = exchanges.at(Flood / 2);
        QVERIFY2(served.status() == 200, served.received.constData());
        qInfo() << "legitimate client served after" << served.answeredAfter << "ms";
        // A third of the time-out on a busy machine; about 0.1 s on an idle one.
        QVERIFY2(served.answeredAfter >= 0 && served.answeredAfter < Timeout * 1000 / 3,
                 qPrintable(QString::number(served.answeredAfter)));

        qint64 slowest = 0;
        // Every other request is refused with the expected status, and even the slowest refusal
        // stays under 5000 ms, so none of them sat out the time-out.
        for (qsizetype i = 0; i < exchanges.size(); ++i) {
            if (i == Flood / 2) {
                continue;
            }
            const auto& exchange = exchanges.at(i);
            // Refused for what they are: bad credentials, or a key the computer does not trust.
            QVERIFY2(exchange.status() == (wellFormed ? 401 : 400), qPrintable(statuses(exchanges)));
            slowest = std::max(slowest, exchange.answeredAfter);
        }
        qInfo() << "slowest refusal after" << slowest << "ms";
        QVERIFY2(slowest < Timeout * 1000 / 3, qPrintable(QString::number(slowest)));
        QVERIFY2(api.process().state() == QProcess::Running, api.errors().right(3000).constData());
    }

    // With the limit reached, another authentication is refused at once, also when one of the
    // open connections was just used.
    void connectionLimitRefusesAtOnce()
    {
        RunningServer limited;
        const auto port = freePort();
        // With a limit of 2, two authentications succeed and a third is refused.
        QVERIFY2(startApi(limited, port, {{QStringLiteral("ConnectionLimit"), 2}}), limited.errors().constData());
        QByteArray answer;
        const auto first = openConnection(port, {}, &answer);
        QVERIFY2(!first.isEmpty(), answer.constData());
        QVERIFY2(!openConnection(port, {}, &answer).isEmpty(), answer.constData());

        // One open connection is used right before the refused attempt, which must not make room
        // or delay the refusal.
        QCOMPARE(exchangeInParallel(port, {request("GET", "/api/v1/user", {}, first)}).first().status(), 200);
        QElapsedTimer elapsed;
        elapsed.start();
        const auto refused =
            exchangeInParallel(port, {request("POST", "/api/v1/authentication/127.0.0.1", credentialsBody(m_keyData))})
                .first();
        QCOMPARE(refused.status(), 429);
        // Error code 7 with its text.
        QCOMPARE(refused.body(),
                 QByteArrayLiteral(R"({"error":{"code":7,"message":"Limit for maximum number of connections reached"}})"));
        // Not after an authentication attempt: that would take up to its time-out.
        QVERIFY2(elapsed.elapsed() < AuthenticationTimeout * 1000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(limited.process().state() == QProcess::Running, limited.errors().right(3000).constData());
    }

    // A flood beyond the listener's room (four sockets for each of the two request threads): every
    // socket hears an answer, those without room too, and none is closed unanswered.
    void floodBeyondTheRoomIsAnswered()
    {
        RunningServer limited;
        const auto port = freePort();
        // With a limit of 2 the room is eight sockets, by the count in the comment above, so each
        // burst of 64 goes far beyond it.
        QVERIFY2(startApi(limited, port, {{QStringLiteral("ConnectionLimit"), 2}}), limited.errors().constData());
        const QList<QByteArray> gets(Parallel, request("GET", "/api/v1/authentication/127.0.0.1"));
        for (int round = 0; round < 3; ++round) {
            const auto exchanges = exchangeInParallel(port, gets);
            for (const auto& exchange : exchanges) {
                QVERIFY2(QList<int>({200, 408, 429}).contains(exchange.status()) && exchange.complete(),
                         qPrintable(QStringLiteral("round %1: %2").arg(round).arg(statuses(exchanges))));
            }
            // At least one request per round must be served, so the refusals never crowd out every
            // client.
            QVERIFY2(std::any_of(exchanges.begin(), exchanges.end(), [](const Exchange& e) { return e.status() == 200; }),
                     qPrintable(statuses(exchanges)));
        }
        QVERIFY2(limited.process().state() == QProcess::Running, limited.errors().right(3000).constData());
    }

    void tlsListenerKeepsAccepting()
    {
        const auto tls = trusting(certificateFile());
        // Opens plain TCP sockets to the HTTPS port and never starts TLS, so the server is left
        // waiting in the handshake. The outcome of each connection attempt is ignored.
        const auto openSockets = [this](int count) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < count; ++i) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                sockets.back()->connectToHost(QHostAddress::LocalHost, m_httpsPort);
            }
            for (auto& socket : sockets) {
                socket->waitForConnected(5000);
            }
            return sockets;
        };

        // Silent sockets closed after a while, as in the report.
        {
            // 31 silent sockets, closed from the client side when the block ends after 3 s.
            auto sockets = openSockets(31);
            QTest::qWait(3000);
        }

        // 40 that stay silent and 40 dropped at once.
        auto silent = openSockets(40);
        // The returned vector is discarded at once, so 40 sockets are dropped right after
        // connecting.
        openSockets(40);

        QElapsedTimer served;
        served.start();
        // With 40 silent sockets still open, a request with a made-up uid must still be answered
        // with 401 in under 2000 ms.
        const auto answer =
            exchangeInParallel(m_httpsPort, {request("DELETE", "/api/v1/authentication/x")}, tls, 2000).first();
        QCOMPARE(answer.status(), 401);
        QVERIFY2(served.elapsed() < 2000, qPrintable(QString::number(served.elapsed())));

        // Well-behaved clients in parallel are all served.
        const auto exchanges = exchangeInParallel(m_httpsPort, QList<QByteArray>(60, request("GET", "/nothing")), tls);
        for (const auto& exchange : exchanges) {
            QVERIFY2(exchange.status() == 404, qPrintable(statuses(exchanges)));
        }

        // The silent ones do not stay for ever.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return std::all_of(silent.begin(), silent.end(), [](const auto& socket) {
                    return socket->state() == QAbstractSocket::UnconnectedState;
                });
            },
            HandshakeTimeout * 2));
        QVERIFY2(m_https.process().state() == QProcess::Running, m_https.errors().right(3000).constData());
    }

    // Sockets that send one header line after another hold their place for a limited time only.
    void slowClientsCannotHoldTheSlots()
    {
        // The default limit of 32 requests allows 128 sockets.
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        // 128 sockets, four times the default limit of 32, which fills the room completely.
        for (int i = 0; i < 128; ++i) {
            slow.push_back(std::make_unique<QTcpSocket>());
            slow.back()->connectToHost(QHostAddress::LocalHost, m_httpPort);
        }
        for (auto& socket : slow) {
            QVERIFY(socket->waitForConnected(5000));
            // Only the request line is sent; the header block never ends.
            socket->write("GET /api/v1/user HTTP/1.1\r\n");
        }
        QElapsedTimer sinceStart;
        sinceStart.start();
        QTimer trickle;
        // Sends one more header line to each socket still open every second. This keeps the
        // sockets from going idle, so only a limit on the total request time can end them.
        QObject::connect(&trickle, &QTimer::timeout, [&]() {
            for (auto& socket : slow) {
                if (socket->state() == QAbstractSocket::ConnectedState) {
                    socket->write("X-Slow: 1\r\n");
                }
            }
        });
        trickle.start(1000);
        // 2.5 s covers at least two trickle rounds before the check.
        QTest::qWait(2500);

        QElapsedTimer served;
        served.start();
        // A fresh request must still get an answer, 401 without credentials, within the time limit
        // while all 128 sockets are held.
        const auto answer =
            exchangeInParallel(m_httpPort, {request("GET", "/api/v1/user")}, {}, RequestTimeLimit).first();
        QCOMPARE(answer.status(), 401);
        QVERIFY(served.elapsed() < RequestTimeLimit);

        // Every one of them is gone after the time limit; those still there then are told why.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return std::all_of(slow.begin(), slow.end(), [](const auto& socket) {
                    return socket->state() == QAbstractSocket::UnconnectedState;
                });
            },
            RequestTimeLimit * 3));
        QVERIFY(sinceStart.elapsed() >= RequestTimeLimit - 1000);
        // readAll still returns data buffered before the disconnect; more than 100 of the 128
        // sockets must have been told 408.
        const auto timedOut = std::count_if(slow.begin(), slow.end(), [](const auto& socket) {
            return socket->readAll().startsWith("HTTP/1.1 408 Request Timeout\r\n");
        });
        QVERIFY2(timedOut > 100, qPrintable(QString::number(timedOut)));
    }

    void oversizedRequestsAreRefusedUnread_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("bodySize");
        QTest::addColumn<int>("status");

        // 314572800 bytes is 300 MiB, announced with Content-Length, which the server must refuse
        // before reading the body.
        QTest::newRow("authentication, 300 MB")
            << QByteArray("POST /api/v1/authentication/127.0.0.1 HTTP/1.1\r\nHost: x\r\nContent-Length: 314572800\r\n\r\n")
            << qint64(314572800) << 413;
        QTest::newRow("no route, 300 MB")
            << QByteArray("POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 314572800\r\n\r\n") << qint64(314572800)
            << 413;
        // The first chunk-size line announces a chunk larger than allowed; the loop then sends 300
        // MiB of data after it.
        QTest::newRow("chunks, 300 MB")
            << QByteArray("PUT /api/v1/feature/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000000\r\n")
            << qint64(314572800) << 413;
        // The header value never ends, so the limit on the header size must answer 431.
        QTest::newRow("endless header") << QByteArray("GET /api/v1/user HTTP/1.1\r\nX-Long: ") << qint64(314572800)
                                        << 431;
    }

    void oversizedRequestsAreRefusedUnread()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, bodySize);
        QFETCH(int, status);

        const auto pid = m_http.process().processId();
        // Resident memory of the API process is sampled before and throughout the upload; it must
        // grow by less than 20 * 1024 KiB.
        const auto before = residentKiB(pid);
        qint64 peak = before;

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_httpPort);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(head);
        // 64 KiB blocks, queued only while less than 1 MiB waits to be written, so the test itself
        // never buffers the whole 300 MiB.
        const QByteArray block(1 << 16, 'x');
        qint64 sent = 0;
        QByteArray received;
        QElapsedTimer elapsed;
        elapsed.start();
        // Stops when the server closes the socket, when the blank line ending an answer's head
        // arrives, or after 60 s.
        while (socket.state() == QAbstractSocket::ConnectedState && !received.contains("\r\n\r\n") &&
               elapsed.elapsed() < 60000) {
            if (sent < bodySize && socket.bytesToWrite() < (1 << 20)) {
                socket.write(block);
                sent += block.size();
            }
            socket.waitForBytesWritten(10);
            // While still sending it only polls; once everything is sent it waits up to 100 ms for
            // data.
            if (socket.waitForReadyRead(sent < bodySize ? 0 : 100)) {
                received += socket.readAll();
            }
            peak = std::max(peak, residentKiB(pid));
        }
        // Takes whatever arrived after the loop ended, for example just before the server closed
        // the socket.
        received += socket.readAll();

        QVERIFY2(received.startsWith(QByteArray("HTTP/1.1 " + QByteArray::number(status) + ' ')), received.left(200).constData());
        // The answer must come while the body is still going out, which shows the server refused
        // it unread.
        QVERIFY2(sent < bodySize, "the whole body went out before the answer came");
        QVERIFY2(peak - before < 20 * 1024, qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(peak)));
        // The server must close the refused socket within 10 s.
        QVERIFY2(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10000),
                 "the refused socket stays open");
        QVERIFY2(m_http.process().state() == QProcess::Running, m_http.errors().right(3000).constData());
    }

    // The largest body allowed reaches its operation.
    void bodyAtTheCapIsServed()
    {
        // The framing adds 34 bytes to (1 << 20) - 64 bytes of padding, so the body stays just
        // under 1 MiB.
        const QByteArray body = "{\"method\":\"nonsense\",\"padding\":\"" + QByteArray((1 << 20) - 64, 'x') + "\"}";
        QVERIFY(body.size() <= 1 << 20);
        const auto answer =
            exchangeInParallel(m_httpPort, {request("POST", "/api/v1/authentication/127.0.0.1", body)}).first();
        // The body reaches the operation, which rejects the unknown method with error code 1, not
        // with a size refusal.
        QCOMPARE(answer.status(), 400);
        QCOMPARE(answer.body(), QByteArrayLiteral(R"({"error":{"code":1,"message":"Invalid data"}})"));
    }
};

CORLAN_TEST_GUILESS_MAIN(HostileLoadTest)

#include "test_hostileload.moc"
