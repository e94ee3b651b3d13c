#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <QtTest>

#include "HttpApiTestSupport.h"
#include "PrivateKey.h"
#include "ServerProgramConfiguration.h"
#include "TcpConnections.h"
#include "TestEnvironment.h"

using namespace HttpApiTestSupport;

namespace
{

// The default: a request that left the computer's handshake open would hold it this long.
constexpr int AuthenticationTimeoutSeconds = 15;
const auto KeyFileMethod = QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314");
const auto LogonMethod = QStringLiteral("63611f7c-b457-42c7-832e-67d0f9281085");
const QByteArray NotOffered = R"({"error":{"code":5,"message":"Authentication method not offered by server"}})";

}

// "corlan-cli httpapi runserver" in front of a real corlan-server that has no keys and so offers
// logon only; clients ask for the key-file method. The computer keeps only a few handshakes
// pending for the API's address: requests refused for a method the computer does not offer must
// not keep theirs open and shut every later client out.
class UnofferedMethodTest : public QObject
{
    Q_OBJECT
private:
    quint16 m_serverPort{0};
    QProcess m_server;
    quint16 m_apiPort{0};
    RunningServer m_api;
    QByteArray m_keyFileRequest;

    int establishedToServer() const
    {
        return TcpConnections::serverSide(m_serverPort);
    }

    void verifyMethodsAnswer(const Exchange& exchange)
    {
        QVERIFY2(exchange.status() == 200, exchange.received.constData());
        const auto methods = QJsonDocument::fromJson(exchange.body()).object().value(QStringLiteral("methods"));
        QCOMPARE(methods, QJsonValue(QJsonArray{LogonMethod}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("CORLAN_PLUGIN_DIR",
                QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toLocal8Bit());

        // A well-formed key: the request passes every check made before the computer is asked.
        const auto keyData = QString::fromUtf8(crypto::PrivateKey::generate(2048).toPEM().toByteArray());
        const QJsonObject body{{QStringLiteral("method"), KeyFileMethod},
                               {QStringLiteral("credentials"),
                                QJsonObject{{QStringLiteral("keyname"), QStringLiteral("teacher")},
                                            {QStringLiteral("keydata"), keyData}}}};
        m_keyFileRequest = request("POST", "/api/v1/authentication/127.0.0.1",
                                   QJsonDocument(body).toJson(QJsonDocument::Compact));

        m_serverPort = freePort();
        m_apiPort = freePort();
        const auto apiPort = m_apiPort;
        CoreTestSupport::storeServerProgramConfiguration(
            m_serverPort, freePort(), freePort(), [apiPort](CorlanConfiguration& configuration) {
                configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::LogonAuthentication);
                configuration.setValue(QStringLiteral("HttpServerPort"), apiPort, QStringLiteral("HttpAPI"));
                configuration.setValue(QStringLiteral("HttpsEnabled"), false, QStringLiteral("HttpAPI"));
                configuration.setValue(QStringLiteral("ConnectionAuthenticationTimeout"),
                                       AuthenticationTimeoutSeconds, QStringLiteral("HttpAPI"));
            });

        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(m_server.waitForStarted());
        QTcpSocket probe;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100) || m_server.state() != QProcess::Running;
            },
            30000));
        probe.abort();
        QCOMPARE(m_server.state(), QProcess::Running);

        QVERIFY2(m_api.start(), m_api.errors().constData());

        // The computer offers logon and nothing else.
        verifyMethodsAnswer(exchangeInParallel(m_apiPort, {request("GET", "/api/v1/authentication/127.0.0.1")}).first());
    }

    void cleanupTestCase()
    {
        m_api.stop();
        m_server.terminate();
        if (!m_server.waitForFinished(30000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    void init()
    {
        // Each case starts without handshakes left over by the one before.
        QVERIFY(QTest::qWaitFor([this]() { return establishedToServer() == 0; }, AuthenticationTimeoutSeconds * 2000));
    }

    // One refused request after the other, then a client that asks for the methods.
    void refusalsOneAfterTheOtherLeaveNoHandshakeOpen()
    {
        for (int i = 0; i < 10; ++i) {
            const auto refused = exchangeInParallel(m_apiPort, {m_keyFileRequest}).first();
            QVERIFY2(refused.status() == 400 && refused.body() == NotOffered,
                     qPrintable(QStringLiteral("request %1: %2").arg(i).arg(QString::fromUtf8(refused.received))));
        }

        // Closed at once by the API, not by the computer's handshake time-out.
        QElapsedTimer sinceRefusals;
        sinceRefusals.start();
        QVERIFY2(QTest::qWaitFor([this]() { return establishedToServer() == 0; }, 5000),
                 qPrintable(QStringLiteral("%1 connections still open").arg(establishedToServer())));
        qInfo() << "connections to the computer closed after" << sinceRefusals.elapsed() << "ms";

        QElapsedTimer served;
        served.start();
        const auto methods =
            exchangeInParallel(m_apiPort, {request("GET", "/api/v1/authentication/127.0.0.1")}, {}, 2000).first();
        qInfo() << "methods answered after" << served.elapsed() << "ms";
        verifyMethodsAnswer(methods);
        QVERIFY2(served.elapsed() < 2000, qPrintable(QString::number(served.elapsed())));
    }

    // Thirty refused requests at once with a client that asks for the methods among them.
    void clientServedAmongParallelRefusals()
    {
        constexpr int Flood = 30;
        QList<QByteArray> requests(Flood, m_keyFileRequest);
        requests.insert(Flood / 2, request("GET", "/api/v1/authentication/127.0.0.1"));

        const auto exchanges = exchangeInParallel(m_apiPort, requests);
        const auto& served = exchanges.at(Flood / 2);
        qInfo() << "methods answered after" << served.answeredAfter << "ms";
        verifyMethodsAnswer(served);
        QVERIFY2(served.answeredAfter >= 0 && served.answeredAfter < 1000,
                 qPrintable(QString::number(served.answeredAfter)));

        for (qsizetype i = 0; i < exchanges.size(); ++i) {
            if (i != Flood / 2) {
                QVERIFY2(exchanges.at(i).status() == 400 && exchanges.at(i).body() == NotOffered,
                         qPrintable(statuses(exchanges)));
            }
        }

        QVERIFY2(QTest::qWaitFor([this]() { return establishedToServer() == 0; }, 5000),
                 qPrintable(QStringLiteral("%1 connections still open").arg(establishedToServer())));
        QVERIFY2(m_api.process().state() == QProcess::Running, m_api.errors().right(3000).constData());
    }
};

CORLAN_TEST_GUILESS_MAIN(UnofferedMethodTest)

#include "test_unofferedmethod.moc"
