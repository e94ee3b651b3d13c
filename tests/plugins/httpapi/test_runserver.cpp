/*
 * Runs the corlan-cli HTTP API server as a child process and drives it with curl and raw
 * QTcpSockets. The server is configured for a connection limit of 2 and an idle timeout of 3
 * seconds. initTestCase must run first: it adds the plugin, picks m_port, writes that
 * configuration and starts m_server, which the later slots reach through url(); cleanupTestCase
 * stops it. Data-driven rows compare status, content type and body per route. Other slots time the
 * thread pool and socket caps, check survival under load and with vanishing clients, HTTPS with an
 * EC key, and failed starts that use server instances of their own.
 */
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "HttpApiTestSupport.h"
#include "TestEnvironment.h"

using namespace HttpApiTestSupport;

namespace
{

// Expected bodies are compared byte for byte, so key order and spacing must match the server's
// output exactly.
const auto invalidConnection = QByteArrayLiteral(R"({"error":{"code":2,"message":"Invalid connection"}})");
const auto limitReached =
    QByteArrayLiteral(R"({"error":{"code":7,"message":"Limit for maximum number of connections reached"}})");
// Plain-text body that the rows below expect, with status 404, whenever a path has no route for
// the method used.
const auto fallbackText = QByteArrayLiteral("Invalid command or non-matching HTTP method");

}

// "corlan-cli httpapi runserver" as a process, with curl and raw sockets as its clients.
class RunServerTest : public QObject
{
    Q_OBJECT
private:
    // Filled by addPlugin in initTestCase and kept for the whole test case.
    CoreTestSupport::PluginFolder m_plugins;
    // Holds the generated keys and certificates and the garbage file used by startFailures.
    QTemporaryDir m_files;
    // Zero until initTestCase picks a free port; url() and the raw sockets all connect to it.
    quint16 m_port{0};
    // Shared by every slot except httpsWithEcKey and startFailures, which start their own
    // processes.
    RunningServer m_server;

    QString url(const QString& path, const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(m_port).arg(path);
    }

    static QProcessEnvironment debugEnvironment()
    {
        // Starts from the inherited environment so the child still finds its libraries and paths,
        // then adds CORLAN_HTTPAPI_DEBUG with no value.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_HTTPAPI_DEBUG"), QString());
        return environment;
    }

    // Key and self-signed certificate for 127.0.0.1 made by openssl; the key type as openssl names it.
    bool makeCertificate(const QString& name, const QStringList& keyArguments)
    {
        QProcess openssl;
        // -nodes leaves the key unencrypted so the server can read it without a passphrase; the
        // subjectAltName IP lets curl verify the certificate against 127.0.0.1. keyArguments are
        // appended last and choose the key type.
        openssl.start(QStringLiteral("openssl"),
                      QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-nodes"),
                                  QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                  QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                  QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
                                  m_files.filePath(name + QStringLiteral(".key")), QStringLiteral("-out"),
                                  m_files.filePath(name + QStringLiteral(".crt"))} +
                          keyArguments);
        // False if openssl does not finish within 60 s or exits non-zero, so a missing openssl
        // fails the calling QVERIFY.
        return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(addPlugin(m_plugins));
        m_port = freePort();
        // Later slots count on these values: 2 request threads (the "0 / 2" and "2 / 2" debug
        // lines, the 429 after two sleepers), and 3 seconds of silence before an idle socket is
        // closed.
        configure({{QStringLiteral("HttpServerPort"), m_port},
                   {QStringLiteral("ConnectionLimit"), 2},
                   {QStringLiteral("ConnectionIdleTimeout"), 3}});
        QVERIFY2(m_server.start(debugEnvironment()), m_server.errors().constData());
        // Only this exact line may be printed, which also confirms that the server took the
        // configured port.
        QCOMPARE(m_server.output().trimmed(),
                 QStringLiteral("[INFO] HttpAPI server running at port %1").arg(m_port).toUtf8());
    }

    void cleanupTestCase()
    {
        m_server.stop();
    }

    void routes_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");

        const auto json = QByteArrayLiteral("application/json");
        const auto text = QByteArrayLiteral("text/plain");
        // Random on each run, so no connection can already have this uid.
        const auto someUid = QUuid::createUuid().toString(QUuid::WithoutBraces);

        // The route exists for DELETE, so both rows get 401 invalidConnection rather than the 404
        // text.
        QTest::newRow("DELETE authentication without header")
            << "DELETE" << "/api/v1/authentication/x" << QStringList() << 401 << json << invalidConnection;
        QTest::newRow("DELETE authentication with an unknown uid")
            << "DELETE" << "/api/v1/authentication/x"
            << QStringList{QStringLiteral("-H"), QStringLiteral("connection-uid: {%1}").arg(someUid)} << 401 << json
            << invalidConnection;
        QTest::newRow("PUT authentication") << "PUT" << "/api/v1/authentication/x" << QStringList() << 404 << text
                                            << fallbackText;
        // Non-numeric seconds, an empty host and a host containing a slash all fall through to the
        // 404 text instead of reaching a handler.
        QTest::newRow("sleep with text") << "GET" << "/api/v1/debug/sleep/abc" << QStringList() << 404 << text
                                         << fallbackText;
        QTest::newRow("host state without host") << "GET" << "/api/v1/hoststate/" << QStringList() << 404 << text
                                                 << fallbackText;
        QTest::newRow("host state with a slash in the host")
            << "GET" << "/api/v1/hoststate/a/b" << QStringList() << 404 << text << fallbackText;
        QTest::newRow("POST feature") << "POST" << "/api/v1/feature" << QStringList() << 404 << text << fallbackText;
        QTest::newRow("unknown path") << "GET" << "/index.html" << QStringList() << 404 << text << fallbackText;
        QTest::newRow("sleep 0") << "GET" << "/api/v1/debug/sleep/0" << QStringList() << 200 << json
                                 << QByteArrayLiteral("{}");
        // The connection check answers first: the bad width is never reported when there is no
        // connection.
        QTest::newRow("framebuffer without connection")
            << "GET" << "/api/v1/framebuffer?width=abc" << QStringList() << 401 << json << invalidConnection;
        QTest::newRow("feature PUT without connection")
            << "PUT" << "/api/v1/feature/" + someUid << QStringList{QStringLiteral("--data"), QStringLiteral("[1]")}
            << 401 << json << invalidConnection;
        QTest::newRow("user without connection") << "GET" << "/api/v1/user" << QStringList() << 401 << json
                                                 << invalidConnection;
        // Credentials never travel in clear from another machine; from this one they may.
        QTest::newRow("POST authentication without method")
            << "POST" << "/api/v1/authentication/127.0.0.1"
            << QStringList{QStringLiteral("--data"), QStringLiteral(R"({"credentials":{"password":"x"}})")} << 400
            << json << QByteArrayLiteral(R"({"error":{"code":1,"message":"Invalid data"}})");
    }

    void routes()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QStringList, extra);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);

        // Builds "curl -X METHOD URL" plus the row's extra arguments.
        const auto result = curl(QStringList{QStringLiteral("-X"), method, url(path)} + extra);
        QCOMPARE(result.status, status);
        QCOMPARE(result.contentType, contentType);
        QCOMPARE(result.body, body);
    }

    void debugPageForEveryMethod()
    {
        // The debug page answers every one of these methods with the same page.
        for (const auto& method : {QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("DELETE")}) {
            const auto page = curl({QStringLiteral("-X"), method, url(QStringLiteral("/api/v1/debug/info"))});
            QCOMPARE(page.status, 200);
            QCOMPARE(page.contentType, QByteArrayLiteral("text/html"));
            QVERIFY(page.body.startsWith("<!DOCTYPE html>\n<html lang=\"en-US\">\n"));
            // "0 / 2": no request holds a pool thread while the page is built. The empty table
            // shows that no connection exists yet.
            QVERIFY2(page.body.contains("Number of active HTTP server threads: 0 / 2\n<br/>Total API requests: "),
                     page.body.constData());
            QVERIFY(page.body.contains("<table border=\"1\">\n<tr><th>Connection UUID</th><th>State</th><th>Host</th>"
                                       "<th>User</th><th>Server version</th></tr>\n</table>\n</body>\n</html>"));
        }
    }

    // Two slow requests take both pool threads: the third is answered at once, not queued.
    void requestBeyondPoolIsRefusedAtOnce()
    {
        // Long enough that a queued request would be told apart from a refused one even when the
        // sleepers took a while to reach the server.
        constexpr int SleepSeconds = 20;
        // Separate curl processes, so both sleeps run while this test keeps polling and sending.
        QProcess first;
        QProcess second;
        for (auto* sleeper : {&first, &second}) {
            sleeper->start(QStringLiteral("curl"),
                           {QStringLiteral("-s"), url(QStringLiteral("/api/v1/debug/sleep/%1").arg(SleepSeconds))});
            QVERIFY(sleeper->waitForStarted());
        }

        // The debug page is built outside the pool and tells when both sleepers hold a thread.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                // Polled for at most 10 s, half the sleep, so this wait gives up before the
                // sleepers could finish on their own.
                return curl({url(QStringLiteral("/api/v1/debug/info"))})
                    .body.contains("Number of active HTTP server threads: 2 / 2\n");
            },
            SleepSeconds * 1000 / 2));

        QElapsedTimer elapsed;
        elapsed.start();
        const auto refused = curl({url(QStringLiteral("/api/v1/debug/sleep/0"))});
        const auto answeredAfter = elapsed.elapsed();
        QCOMPARE(refused.status, 429);
        QCOMPARE(refused.body, limitReached);
        // The refusal must come within 5 s, a quarter of the sleep. A queued request would instead
        // wait for a sleeper to free its thread.
        QVERIFY2(answeredAfter < SleepSeconds * 1000 / 4, qPrintable(QString::number(answeredAfter)));

        QVERIFY(first.waitForFinished(60000));
        QVERIFY(second.waitForFinished(60000));
        // The first sleeper still got its own "{}", so refusing the third did not disturb it. With
        // both threads free again, sleep 0 is answered with 200.
        QCOMPARE(first.readAllStandardOutput(), QByteArrayLiteral("{}"));
        QCOMPARE(curl({url(QStringLiteral("/api/v1/debug/sleep/0"))}).status, 200);
    }

    // A limit of 2 allows 8 sockets. At the cap a new socket takes the place of the one that has
    // been silent the longest, once it has been silent for a while; when all are busy with requests
    // just begun, the new one is told so and closed at once.
    void socketsBeyondCapAndIdleOnesAreClosed()
    {
        // Opens 8 sockets, writes firstBytes on each and pauses 50 ms after each one. The pause
        // after the first lasts firstSocketAge instead, if that is longer. The results of the
        // waits are not checked here; the slot checks the states afterwards.
        const auto openSockets = [this](const QByteArray& firstBytes, int firstSocketAge = 0) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < 8; ++i) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                sockets.back()->connectToHost(QHostAddress::LocalHost, m_port);
                sockets.back()->waitForConnected(5000);
                sockets.back()->write(firstBytes);
                sockets.back()->waitForBytesWritten(1000);
                // The order of their last activity is the order of opening.
                QTest::qWait(i == 0 ? std::max(firstSocketAge, 50) : 50);
            }
            return sockets;
        };

        {
            // An unfinished request line with no blank line after it, so each socket is busy with
            // a request just begun.
            auto busy = openSockets("GET /api/v1/user HTTP/1.1\r\n");
            // Gives the server time to take in all 8 before the ninth arrives.
            QTest::qWait(300);
            QTcpSocket extra;
            extra.connectToHost(QHostAddress::LocalHost, m_port);
            QVERIFY(extra.waitForConnected(5000));
            // The close can come before waitForConnected returns, leaving the socket already
            // unconnected. Either way, what arrived before the close must be the 429 status line.
            QVERIFY(extra.state() == QAbstractSocket::UnconnectedState || extra.waitForDisconnected(30000));
            QVERIFY(extra.readAll().startsWith("HTTP/1.1 429 Too Many Requests\r\n"));
            for (const auto& socket : busy) {
                QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
            }
        }
        // The busy sockets were destroyed at the end of the block; this pause lets the server drop
        // them before the next eight connect.
        QTest::qWait(500);

        // A socket just taken in may not have been read yet: only the first has been silent long
        // enough to give way.
        auto sockets = openSockets({}, 2200);
        for (const auto& socket : sockets) {
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        }
        QTcpSocket extra;
        extra.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(extra.waitForConnected(5000));
        // The oldest socket is dropped to make room, and the newcomer keeps its place.
        QVERIFY(sockets.front()->waitForDisconnected(30000));
        QCOMPARE(extra.state(), QAbstractSocket::ConnectedState);

        // The others stay until their idle time (3 s) has passed.
        QTest::qWait(500);
        for (std::size_t i = 1; i < sockets.size(); ++i) {
            QCOMPARE(sockets[i]->state(), QAbstractSocket::ConnectedState);
        }
        // None of these ever sends a byte, so the 3 s idle timeout alone must close all nine
        // within 8 s.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return extra.state() == QAbstractSocket::UnconnectedState &&
                       std::all_of(sockets.begin(), sockets.end(), [](const auto& socket) {
                           return socket->state() == QAbstractSocket::UnconnectedState;
                       });
            },
            8000));

        // With them gone, a new socket is served again.
        QCOMPARE(curl({url(QStringLiteral("/api/v1/debug/sleep/0"))}).status, 200);
    }

    // Answers come back from the request threads while others are being handed out, on sockets
    // kept alive; clients that leave before their answer is ready are forgotten. The server stays
    // up through all of it and serves the next client.
    void pooledAnswersUnderLoadAndToGoneClients()
    {
        // A complete request with a uid that no connection has, so every answer is a short 401
        // JSON, or 429 when both threads are taken.
        const auto request = QByteArrayLiteral("DELETE /api/v1/authentication/x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Connection-Uid: 3f2504e0-4f89-11d3-9a0c-0305e82c3301\r\n\r\n");
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, m_port);
            QVERIFY(clients.back()->waitForConnected(5000));
        }
        int answers = 0;
        // 6 clients × 150 rounds = 900 requests on kept-alive sockets. All six write before any is
        // read, so up to six requests compete for two threads.
        for (int round = 0; round < 150; ++round) {
            for (const auto& client : clients) {
                client->write(request);
            }
            for (const auto& client : clients) {
                // Each answer is complete with its small JSON body.
                QByteArray received;
                QVERIFY(QTest::qWaitFor(
                    [&]() {
                        received += client->readAll();
                        // An answer counts as whole once its headers have ended and the JSON body
                        // has closed with '}', since both possible bodies end that way.
                        return received.contains("\r\n\r\n") && received.endsWith('}');
                    },
                    10000));
                QVERIFY2(received.startsWith("HTTP/1.1 401") || received.startsWith("HTTP/1.1 429"),
                         received.constData());
                ++answers;
            }
        }
        QCOMPARE(answers, 900);
        clients.clear();

        // Each leaving client asks for a 1 s sleep and aborts after 20 ms, so its answer is
        // produced after its socket is gone.
        for (int i = 0; i < 10; ++i) {
            QTcpSocket leaving;
            leaving.connectToHost(QHostAddress::LocalHost, m_port);
            QVERIFY(leaving.waitForConnected(5000));
            leaving.write("GET /api/v1/debug/sleep/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QVERIFY(leaving.waitForBytesWritten(5000));
            QTest::qWait(20);
            leaving.abort();
        }
        // Their answers are due now.
        QTest::qWait(2500);
        // After 2.5 s the 1 s sleeps are over. A running process and a served request show that
        // the late answers to closed sockets did not stop the server.
        QCOMPARE(m_server.process().state(), QProcess::Running);
        QCOMPARE(curl({url(QStringLiteral("/api/v1/debug/sleep/0"))}).status, 200);
    }

    // A number beyond the int range sleeps no time at all, instead of a wrapped one.
    void sleepBeyondIntRange_data()
    {
        QTest::addColumn<QString>("seconds");
        QTest::newRow("beyond int") << QStringLiteral("99999999999999");
        // One past 2147483647, the largest 32-bit int.
        QTest::newRow("just beyond int") << QStringLiteral("2147483648");
        QTest::newRow("below int") << QStringLiteral("-99999999999999");
        QTest::newRow("negative") << QStringLiteral("-5");
    }

    void sleepBeyondIntRange()
    {
        QFETCH(QString, seconds);
        // --max-time 20 makes a sleep that does happen end in a failed status rather than hang the
        // test.
        const auto answer = curl({QStringLiteral("--max-time"), QStringLiteral("20"),
                                  url(QStringLiteral("/api/v1/debug/sleep/") + seconds)});
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, QByteArrayLiteral("{}"));
    }

    void httpsWithEcKey()
    {
        // A P-256 EC key instead of openssl's default RSA.
        QVERIFY(makeCertificate(QStringLiteral("ec"), {QStringLiteral("-newkey"), QStringLiteral("ec"),
                                                       QStringLiteral("-pkeyopt"),
                                                       QStringLiteral("ec_paramgen_curve:prime256v1")}));
        const auto port = freePort();
        configure({{QStringLiteral("HttpServerPort"), port},
                   {QStringLiteral("HttpsEnabled"), true},
                   {QStringLiteral("TlsCertificateFile"), m_files.filePath(QStringLiteral("ec.crt"))},
                   {QStringLiteral("TlsPrivateKeyFile"), m_files.filePath(QStringLiteral("ec.key"))}});
        // A second server on its own port reads the HTTPS settings just stored; m_server keeps
        // running alongside it.
        RunningServer server;
        QVERIFY2(server.start(), server.errors().constData());

        const auto target = QStringLiteral("https://127.0.0.1:%1/api/v1/authentication/x").arg(port);
        const auto answer = curl({QStringLiteral("-X"), QStringLiteral("DELETE"), QStringLiteral("--cacert"),
                                  m_files.filePath(QStringLiteral("ec.crt")), target});
        QCOMPARE(answer.status, 401);
        QCOMPARE(answer.body, invalidConnection);

        // TLS 1.3 only, as the page promises.
        const auto old = curl({QStringLiteral("--tls-max"), QStringLiteral("1.2"), QStringLiteral("--cacert"),
                               m_files.filePath(QStringLiteral("ec.crt")), target});
        // With TLS 1.2 as the ceiling the handshake fails: curl exits non-zero and no HTTP status
        // is received.
        QVERIFY(old.exitCode != 0);
        QCOMPARE(old.status, 0);
    }

    void startFailures_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("logLine");

        // The HTTPS rows use a free port, so the failure comes from the certificate. The last row
        // runs plain HTTP on a port already taken, so only listening can fail.
        QTest::newRow("empty certificate path") << true << QString() << QStringLiteral("does not exist");
        QTest::newRow("certificate file without certificate")
            << true << QStringLiteral("garbage") << QStringLiteral("does not contain a valid TLS certificate");
        QTest::newRow("port in use") << false << QString() << QStringLiteral("can't listen at port");
    }

    void startFailures()
    {
        QFETCH(bool, https);
        QFETCH(QString, certificate);
        QFETCH(QString, logLine);

        // Rewritten for every row; its content is not a certificate.
        QFile garbage(m_files.filePath(QStringLiteral("garbage")));
        QVERIFY(garbage.open(QFile::WriteOnly));
        garbage.write("no certificate here\n");
        garbage.close();

        // Listening on any free port; its port is handed to the server only in the row that needs
        // a port in use.
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::Any, 0));
        const auto port = https ? freePort() : occupant.serverPort();
        // An empty certificate name stays an empty path instead of being joined to m_files.
        configure({{QStringLiteral("HttpServerPort"), port},
                   {QStringLiteral("HttpsEnabled"), https},
                   {QStringLiteral("TlsCertificateFile"), certificate.isEmpty() ? QString() : m_files.filePath(certificate)}});

        // The command line logs nothing unless asked to.
        qputenv("CORLAN_LOG_LEVEL", "warn");
        // Started directly rather than through RunningServer, because this run is expected to end
        // on its own.
        const auto run = TestProgram::run(QStringLiteral("corlan-cli"), {QStringLiteral("httpapi"), QStringLiteral("runserver")});
        // Unset at once, so the log level does not carry over to anything run later in this
        // process.
        qunsetenv("CORLAN_LOG_LEVEL");
        QVERIFY(run.finished);
        QVERIFY(run.exitCode != 0);
        // Both the generic start failure naming the port and the row's own reason must appear on
        // the error output.
        QVERIFY2(run.errors.contains(QStringLiteral("[ERROR] Failed to start HttpAPI server at port %1").arg(port)),
                 qPrintable(run.errors));
        QVERIFY2(run.errors.contains(logLine), qPrintable(run.errors));
    }
};

CORLAN_TEST_GUILESS_MAIN(RunServerTest)

#include "test_runserver.moc"
