/*
 * Drives the HTTP API end to end by running curl against a real corlan-server and an API process
 * started through RunningServer. initTestCase stores a configuration with free ports, creates the
 * teacher key pair, starts the server with an action log in a temporary directory, waits until its
 * port accepts connections and then starts the API with debug logging. The tests share the server,
 * the API and the key, and cleanupTestCase stops both processes. TypeListServer imitates a
 * computer that only gets as far as announcing its authentication types, so the API's handling of
 * odd type lists can be checked without the real server.
 */
#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include "HttpApiTestSupport.h"
#include "PrivateKey.h"
#include "RfbCorlanAuth.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "VariantArrayMessage.h"

using namespace HttpApiTestSupport;

namespace
{

const auto keyFileMethod = QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314");
const auto logonMethod = QStringLiteral("63611f7c-b457-42c7-832e-67d0f9281085");
const auto monitoringUid = QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694");
const auto rebootUid = QStringLiteral("4f7d98f0-395a-4fff-b968-e49b8d0f748c");

// Invalid JSON or a non-object document gives an empty object, so callers read missing values
// rather than failing.
QJsonObject jsonObject(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// Reads error.code from a JSON error answer; any body without that path yields 0, which never
// equals a code a test expects.
int errorCode(const CurlResult& result)
{
    return jsonObject(result.body).value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt();
}

// A computer's server as far as the authentication types: version, security type 40 and then the
// given message, whatever the client answers.
class TypeListServer : public QObject
{
public:
    // The reply is serialised once into m_message here; every connecting client later receives the
    // same bytes.
    explicit TypeListServer(const QVariantList& types)
    {
        QBuffer buffer(&m_message);
        buffer.open(QBuffer::WriteOnly);
        VariantArrayMessage message(&buffer);
        for (const auto& value : types) {
            message.write(value);
        }
        message.send();

        // Port 0 lets the system choose a free port, which port() reports to the tests.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (auto* socket = m_server.nextPendingConnection()) {
                socket->write("RFB 003.008\n");
                socket->write(QByteArray::fromHex("0128"));
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() {
                    // Reads can arrive in pieces, so the bytes received so far are kept in a
                    // property of each socket and the length is checked on the accumulated total.
                    const QByteArray received = socket->property("received").toByteArray() + socket->readAll();
                    socket->setProperty("received", received);
                    // The "sent" property makes sure the type message is written only once per
                    // socket, however many reads follow.
                    if (received.size() >= 13 && !socket->property("sent").toBool()) {
                        socket->setProperty("sent", true);
                        socket->write(m_message);
                    }
                });
            }
        });
    }

    quint16 port() const
    {
        return m_server.serverPort();
    }

private:
    QTcpServer m_server;
    // The serialised type message written to each client after it has answered.
    QByteArray m_message;
};

}

// The HTTP API between curl and a real corlan-server (offscreen VNC server, stand-in platform):
// authentication, the computer's resources, feature control and the debug page.
class ResourcesTest : public QObject
{
    Q_OBJECT
private:
    // Holds the action log; the directory and its contents go away with the test object.
    QTemporaryDir m_files;
    QString m_pluginDir;
    // The port the server program listens on; initTestCase waits on it before starting the API.
    quint16 m_serverPort{0};
    // The port the API listens on, used by url() whenever no other port is passed.
    quint16 m_httpPort{0};
    QString m_keyData;
    // The corlan-server process, terminated in cleanupTestCase.
    QProcess m_server;
    // The API under test for every test but statisticsAndHostStates, which starts its own.
    RunningServer m_api;

    QString url(const QString& path, quint16 port = 0) const
    {
        // A port of 0 selects m_httpPort, so only tests with their own API instance pass a port.
        return QStringLiteral("http://127.0.0.1:%1/api/v1/%2").arg(port ? port : m_httpPort).arg(path);
    }

    QString actionLog() const
    {
        return m_files.filePath(QStringLiteral("actions.log"));
    }

    static QProcessEnvironment debugEnvironment()
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        // Adds CORLAN_HTTPAPI_DEBUG to the inherited environment; both API instances whose
        // debug/info page is read are started with it.
        environment.insert(QStringLiteral("CORLAN_HTTPAPI_DEBUG"), QString());
        return environment;
    }

    void storeConfiguration(quint16 serverPort, quint16 httpPort)
    {
        // The two remaining ports of the server program configuration are taken from freePort and
        // are not used by these tests.
        CoreTestSupport::storeServerProgramConfiguration(
            serverPort, freePort(), freePort(), [&](CorlanConfiguration& configuration) {
                // Logon configured and a key present: the server offers both methods.
                configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::LogonAuthentication);
                // Both values go into the HttpAPI section, where the API reads its port and its
                // authentication time-out.
                configuration.setValue(QStringLiteral("HttpServerPort"), httpPort, QStringLiteral("HttpAPI"));
                configuration.setValue(QStringLiteral("ConnectionAuthenticationTimeout"), AuthenticationTimeout,
                                       QStringLiteral("HttpAPI"));
            });
    }

    // Authenticates with the teacher's key; the connection uid, or empty.
    QByteArray openConnection(const QString& host = QStringLiteral("127.0.0.1"))
    {
        const QJsonObject body{{QStringLiteral("method"), keyFileMethod},
                               {QStringLiteral("credentials"),
                                QJsonObject{{QStringLiteral("keyname"), QStringLiteral("teacher")},
                                            {QStringLiteral("keydata"), m_keyData}}}};
        // The credentials are sent as compact JSON in the POST body to the authentication resource
        // of the given host.
        const auto result = curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data"),
                                  QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                  url(QStringLiteral("authentication/") + host)});
        // A failed authentication has no connection-uid, so the result is then an empty array.
        return jsonObject(result.body).value(QStringLiteral("connection-uid")).toString().toUtf8();
    }

    static QStringList withConnection(const QByteArray& uid, const QStringList& arguments)
    {
        // The header comes first and the given curl arguments after it, so the URL stays the last
        // argument.
        return QStringList{QStringLiteral("-H"), QStringLiteral("Connection-Uid: %1").arg(QString::fromUtf8(uid))} +
               arguments;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The plugin directory is derived from the build directory and exported before any process
        // starts, so the server and the API inherit it.
        m_pluginDir = QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins"));
        qputenv("CORLAN_PLUGIN_DIR", m_pluginDir.toLocal8Bit());

        const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("teacher"));
        QVERIFY(key.has_value());
        // The key is kept as PEM text; it is sent as keydata and later searched for in the API's
        // log.
        m_keyData = QString::fromUtf8(key->toPEM().toByteArray());

        m_serverPort = freePort();
        m_httpPort = freePort();
        storeConfiguration(m_serverPort, m_httpPort);

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_STANDIN_ACTION_LOG"), actionLog());
        m_server.setProcessEnvironment(environment);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Children inherit the action log variable; errors are forwarded to the test's own error
        // output.
        m_server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(m_server.waitForStarted());
        QTcpSocket probe;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                // Aborting before each attempt resets the socket so a refused connection can be
                // retried; each try waits 100 ms, for up to 30 s overall.
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100);
            },
            30000));
        probe.abort();

        auto apiEnvironment = debugEnvironment();
        apiEnvironment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("debug"));
        // On failure the API's collected error output becomes the message of the failed check.
        QVERIFY2(m_api.start(apiEnvironment), m_api.errors().constData());
    }

    void cleanupTestCase()
    {
        // The API is stopped before the server it talks to.
        m_api.stop();
        m_server.terminate();
        // The server gets 30 s to end after terminate before it is killed.
        if (!m_server.waitForFinished(30000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    void methodsInServerOrder()
    {
        const auto result = curl({url(QStringLiteral("authentication/127.0.0.1"))});
        QCOMPARE(result.status, 200);
        // The exact body shows the order in which the server offers the key file and logon
        // methods.
        QCOMPARE(result.body, QStringLiteral(R"({"methods":["%1","%2"]})").arg(keyFileMethod, logonMethod).toUtf8());
    }

    void connectionWithResources()
    {
        const auto before = QDateTime::currentSecsSinceEpoch();
        // The method is sent upper-case and in braces, so the API must accept that spelling of the
        // uid.
        const QJsonObject body{{QStringLiteral("method"), QStringLiteral("{%1}").arg(keyFileMethod.toUpper())},
                               {QStringLiteral("credentials"),
                                QJsonObject{{QStringLiteral("keyname"), QStringLiteral("teacher")},
                                            {QStringLiteral("keydata"), m_keyData}}}};
        const auto opened = curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data"),
                                  QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                  url(QStringLiteral("authentication/127.0.0.1"))});
        QCOMPARE(opened.status, 200);
        const auto answer = jsonObject(opened.body);
        const auto uid = answer.value(QStringLiteral("connection-uid")).toString().toUtf8();
        QVERIFY(!QUuid::fromString(QString::fromUtf8(uid)).isNull());
        const auto validUntil = qint64(answer.value(QStringLiteral("validUntil")).toDouble());
        // validUntil must lie 10800 s after the request, within 2 s plus the time the call took;
        // with before at 1000 and a 1 s call, it must be within 3 of 11800.
        QVERIFY(qAbs(validUntil - (before + 10800)) <= 2 + (QDateTime::currentSecsSinceEpoch() - before));

        // The first full update may still be on its way.
        CurlResult image;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                image = curl(withConnection(uid, {url(QStringLiteral("framebuffer"))}));
                // 503 means no image yet; the loop retries for up to 15 s until any other status
                // arrives, which must then be 200.
                return image.status != 503;
            },
            15000));
        QCOMPARE(image.status, 200);
        QCOMPARE(image.contentType, QByteArrayLiteral("image/png"));
        QCOMPARE(QImage::fromData(image.body, "PNG").size(), QSize(640, 480));

        const auto half = curl(withConnection(uid, {url(QStringLiteral("framebuffer?width=320"))}));
        QCOMPARE(QImage::fromData(half.body, "PNG").size(), QSize(320, 240));
        const auto upper = curl(withConnection(uid, {url(QStringLiteral("framebuffer?format=PNG"))}));
        // The format value is matched case-sensitively: "PNG" is refused with error code 9.
        QCOMPARE(upper.status, 503);
        QCOMPARE(errorCode(upper), 9);
        const auto jpeg = curl(withConnection(uid, {url(QStringLiteral("framebuffer?format=jpeg&quality=50"))}));
        QCOMPARE(jpeg.status, 200);
        // A JPEG answer begins with the JPEG start marker; the decoded size must match the full
        // framebuffer.
        QVERIFY(jpeg.body.startsWith("\xff\xd8"));
        QCOMPARE(QImage::fromData(jpeg.body, "JPEG").size(), QSize(640, 480));
        // Absurd sizes are bounded instead of allocated.
        const auto huge = curl(withConnection(uid, {url(QStringLiteral("framebuffer?width=100000&height=3"))}));
        // The width is limited to 8192 while the requested height of 3 stays as asked.
        QCOMPARE(QImage::fromData(huge.body, "PNG").size(), QSize(8192, 3));

        const auto features =
            QJsonDocument::fromJson(curl(withConnection(uid, {url(QStringLiteral("feature"))})).body).array();
        const auto monitoring = std::find_if(features.begin(), features.end(), [](const QJsonValue& value) {
            return value.toObject().value(QStringLiteral("uid")).toString() == monitoringUid;
        });
        QVERIFY(monitoring != features.end());
        // The monitoring feature has the null uid as its parent, so it stands at the top level.
        QCOMPARE((*monitoring).toObject().value(QStringLiteral("parentUid")).toString(),
                 QStringLiteral("00000000-0000-0000-0000-000000000000"));

        // A feature id that is not a uid reads as inactive rather than as an error.
        QCOMPARE(curl(withConnection(uid, {url(QStringLiteral("feature/abc"))})).body,
                 QByteArrayLiteral(R"({"active":false})"));
        const auto noActive = curl(withConnection(uid, {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data"),
                                                        QStringLiteral("{}"), url(QStringLiteral("feature/") + rebootUid)}));
        // A PUT without an active field is refused with code 1; an unknown feature uid below gives
        // code 3.
        QCOMPARE(errorCode(noActive), 1);
        const auto unknown = curl(withConnection(uid, {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data"),
                                                       QStringLiteral("{}"),
                                                       url(QStringLiteral("feature/") + QUuid::createUuid().toString())}));
        QCOMPARE(errorCode(unknown), 3);

        // Reboot reaches the computer, whose stand-in records it instead of rebooting.
        const auto reboot = curl(withConnection(uid, {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data"),
                                                      QStringLiteral(R"({"active":true})"),
                                                      url(QStringLiteral("feature/") + rebootUid)}));
        QCOMPARE(reboot.status, 200);
        QCOMPARE(reboot.body, QByteArrayLiteral("{}"));
        // The reboot is checked in the action log, polled for up to 15 s because it reaches the
        // computer after the answer.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                QFile log(actionLog());
                return log.open(QFile::ReadOnly) && log.readAll().contains("\"shutdown\"");
            },
            15000));

        const auto user = jsonObject(curl(withConnection(uid, {url(QStringLiteral("user"))})).body);
        QVERIFY(user.contains(QStringLiteral("login")) && user.contains(QStringLiteral("fullName")));
        const auto session = jsonObject(curl(withConnection(uid, {url(QStringLiteral("session"))})).body);
        // QJsonObject::keys returns the keys sorted, so this compares the exact set of session
        // fields.
        QCOMPARE(session.keys(), (QStringList{QStringLiteral("sessionClientAddress"), QStringLiteral("sessionClientName"),
                                              QStringLiteral("sessionHostName"), QStringLiteral("sessionId"),
                                              QStringLiteral("sessionUptime")}));

        // The page and the log name the connection by its digest only.
        const auto page = curl({url(QStringLiteral("debug/info"))});
        QVERIFY(page.body.contains("<td>Connected</td><td>127.0.0.1</td>"));
        // The page lists the connection's state and host but must not contain its uid.
        QVERIFY(!page.body.contains(uid));

        const auto closeArguments = withConnection(uid, {QStringLiteral("-X"), QStringLiteral("DELETE"),
                                                         url(QStringLiteral("authentication/anything"))});
        QCOMPARE(curl(closeArguments).body, QByteArrayLiteral("{}"));
        // The first DELETE closes the connection and answers {}; the second finds no such
        // connection and gets 401.
        QCOMPARE(curl(closeArguments).status, 401);

        // The API's log must contain neither the connection uid nor a 40-byte slice from inside
        // the PEM key text.
        QVERIFY(!m_api.errors().contains(uid));
        QVERIFY(!m_api.errors().contains(m_keyData.toUtf8().mid(40, 40)));
    }

    // Each row gives the host, the method, the credentials and the HTTP status and error code
    // expected back.
    void authenticationFailures_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("credentials");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("code");

        QTest::newRow("wrong password")
            << QStringLiteral("127.0.0.1") << logonMethod
            << QJsonObject{{QStringLiteral("username"), QStringLiteral("corlan-nobody")},
                           {QStringLiteral("password"), QStringLiteral("wrong")}}
            << 401 << 6;
        QTest::newRow("empty key name") << QStringLiteral("127.0.0.1") << keyFileMethod
                                        << QJsonObject{{QStringLiteral("keyname"), QString()},
                                                       {QStringLiteral("keydata"), m_keyData}}
                                        << 400 << 4;
        // A method uid the API only offers for querying cannot be used to authenticate and gets
        // 400 with code 5.
        QTest::newRow("query-only method") << QStringLiteral("127.0.0.1")
                                           << QStringLiteral("0f4e6525-56e9-4660-8e4e-959e6b53f737") << QJsonObject()
                                           << 400 << 5;
        // Ended as soon as the connection fails, not after the time-out.
        QTest::newRow("closed port") << QStringLiteral("127.0.0.1:%1").arg(freePort()) << keyFileMethod
                                     << QJsonObject{{QStringLiteral("keyname"), QStringLiteral("teacher")},
                                                    {QStringLiteral("keydata"), m_keyData}}
                                     << 408 << 8;
    }

    void authenticationFailures()
    {
        QFETCH(QString, host);
        QFETCH(QString, method);
        QFETCH(QJsonObject, credentials);
        QFETCH(int, status);
        QFETCH(int, code);

        const QJsonObject body{{QStringLiteral("method"), method}, {QStringLiteral("credentials"), credentials}};
        QElapsedTimer elapsed;
        elapsed.start();
        const auto result = curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data"),
                                  QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                  url(QStringLiteral("authentication/") + host)});
        QCOMPARE(result.status, status);
        QCOMPARE(errorCode(result), code);
        // A closed port ends the wait as soon as the connection fails, not after the time-out.
        if (status == 408) {
            // The elapsed time is checked only for the 408 row, against the configured
            // authentication time-out in seconds.
            QVERIFY2(elapsed.elapsed() < AuthenticationTimeout * 1000, qPrintable(QString::number(elapsed.elapsed())));
        }
    }

    void typeLists()
    {
        // A computer offering only the token type: none of its types maps to a method the API
        // offers here.
        TypeListServer tokenOnly({1, int(RfbCorlanAuth::Type::Token)});
        // A type message the API cannot accept, which must end in a protocol mismatch error.
        TypeListServer invalid({0});

        QProcess tokenRequest;
        tokenRequest.start(QStringLiteral("curl"), {QStringLiteral("-s"),
                                                    url(QStringLiteral("authentication/127.0.0.1:%1").arg(tokenOnly.port()))});
        QVERIFY(QTest::qWaitFor([&]() { return tokenRequest.state() == QProcess::NotRunning; }, 20000));
        // The API process must still be running after the odd type list; otherwise the last 3000
        // bytes of its errors are shown.
        QVERIFY2(m_api.process().state() == QProcess::Running, m_api.errors().right(3000).constData());
        QCOMPARE(tokenRequest.readAllStandardOutput(), QByteArrayLiteral(R"({"methods":[]})"));

        QElapsedTimer elapsed;
        elapsed.start();
        QProcess invalidRequest;
        // Complete credentials: incomplete ones are refused before the computer is asked.
        const QJsonObject body{{QStringLiteral("method"), keyFileMethod},
                               {QStringLiteral("credentials"),
                                QJsonObject{{QStringLiteral("keyname"), QStringLiteral("teacher")},
                                            {QStringLiteral("keydata"), m_keyData}}}};
        invalidRequest.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-X"), QStringLiteral("POST"),
                                                      QStringLiteral("--data"),
                                                      QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                                      url(QStringLiteral("authentication/127.0.0.1:%1").arg(invalid.port()))});
        // curl is run as a separate process and polled so the test's event loop keeps serving
        // TypeListServer meanwhile.
        QVERIFY(QTest::qWaitFor([&]() { return invalidRequest.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(invalidRequest.readAllStandardOutput(),
                 QByteArrayLiteral(R"({"error":{"code":12,"message":"Protocol mismatch error"}})"));
        // At once, not after the authentication time-out.
        QVERIFY2(elapsed.elapsed() < AuthenticationTimeout * 1000 - 500, qPrintable(QString::number(elapsed.elapsed())));
    }

    // A fresh server: 25 requests in its first statistics period, then its host states.
    void statisticsAndHostStates()
    {
        const auto httpPort = freePort();
        const auto closedPort = freePort();
        // The new API points at a port with no server, while m_api keeps talking to the running
        // one.
        storeConfiguration(closedPort, httpPort);
        RunningServer api;
        QVERIFY(api.start(debugEnvironment()));
        QElapsedTimer sinceStart;
        sinceStart.start();

        // One curl for all of them: 25 program starts can outlast the period on a loaded machine.
        QStringList arguments{QStringLiteral("-s"), QStringLiteral("-w"), QStringLiteral("%{http_code}\n")};
        for (int i = 0; i < 25; ++i) {
            // Each URL gets its own -o /dev/null, so only the status codes written by -w reach
            // standard output: 25 lines of 401 without a connection uid.
            arguments << QStringLiteral("-o") << QStringLiteral("/dev/null") << url(QStringLiteral("user"), httpPort);
        }
        QProcess requests;
        requests.start(QStringLiteral("curl"), arguments);
        QVERIFY(requests.waitForFinished(30000));
        QCOMPARE(requests.readAllStandardOutput(), QByteArrayLiteral("401\n").repeated(25));
        // The requests must end within 9 s so all 25 fall into the first 10 s period.
        QVERIFY2(sinceStart.elapsed() < 9000, "the requests took longer than a statistics period");
        // Waiting until 10.5 s after the start lets the first period close before the page is
        // read; 25 requests over 10 s are expected to read as 2/s.
        QTest::qWait(int(10500 - sinceStart.elapsed()));
        const auto page = curl({url(QStringLiteral("debug/info"), httpPort)});
        QVERIFY2(page.body.contains("Total API requests: 25 (2/s in the past 10 s)\n<br/>"), page.body.constData());

        // This instance asks the closed port: the machine answers ping, no server runs.
        QCOMPARE(curl({url(QStringLiteral("hoststate/127.0.0.1"), httpPort)}).body, QByteArrayLiteral("up"));
        QCOMPARE(curl({url(QStringLiteral("hoststate/corlan-nobody.invalid"), httpPort)}).body,
                 QByteArrayLiteral(R"({"state":"down"})"));
        // Through m_api, whose server runs, the same host is reported online.
        QCOMPARE(curl({url(QStringLiteral("hoststate/127.0.0.1"))}).body, QByteArrayLiteral(R"({"state":"online"})"));
    }
};

// The test's own main macro runs the test object without a GUI application.
CORLAN_TEST_GUILESS_MAIN(ResourcesTest)

#include "test_resources.moc"
