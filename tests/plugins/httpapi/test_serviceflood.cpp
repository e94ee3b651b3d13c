/*
 * Starts corlan-service with a one-entry session file for the current user, with the HTTP API
 * enabled on its own port and a limit of 32. It waits until the session's server answers and the
 * API port accepts connections. It then floods the API for Rounds rounds with 64 parallel GETs and
 * 64 POSTs carrying a wrong key. Afterwards a client with the right key must open a connection and
 * get a framebuffer from the same server process. Finally SIGTERM must stop the service with exit
 * code 0 and leave no servers behind.
 */
#include <QImage>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>
#include <QtTest>

#include "HttpApiTestSupport.h"
#include "PrivateKey.h"
#include "ServiceHostSupport.h"
#include "TestEnvironment.h"

using namespace HttpApiTestSupport;

namespace
{

// 20 rounds unless CORLAN_TEST_ROUNDS is set. A value that is not a number reads as 0 and runs no
// flood rounds.
const int Rounds = qEnvironmentVariableIsSet("CORLAN_TEST_ROUNDS") ? qEnvironmentVariableIntValue("CORLAN_TEST_ROUNDS") : 20;
constexpr int Parallel = 64;

}

// The HTTP API inside corlan-service, which serves it from a thread of its own, under the floods
// that "corlan-cli httpapi runserver" is put through elsewhere.
class ServiceFloodTest : public QObject
{
    Q_OBJECT
private:
    // PEM of the teacher key pair written in initTestCase; used for the one legitimate connection.
    QString m_keyData;
    // A freshly generated key, sent in every flood POST.
    QString m_wrongKeyData;

private Q_SLOTS:
    void initTestCase()
    {
        const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("teacher"));
        QVERIFY(key.has_value());
        m_keyData = QString::fromUtf8(key->toPEM().toByteArray());
        // Well-formed, but not the teacher's.
        m_wrongKeyData = QString::fromUtf8(crypto::PrivateKey::generate(2048).toPEM().toByteArray());
    }

    // corlan-service with the API enabled, as deployed: floods without credentials leave the
    // service, and the server it started, running, and a legitimate client is served after them.
    void serviceWithTheApiOutlastsFloods()
    {
        QTemporaryDir folder;
        const auto sessionFile = folder.filePath(QStringLiteral("sessions"));
        // The session file names the account running the test, so the service starts the session's
        // server as this user.
        const auto* account = getpwuid(getuid());
        QVERIFY(account);
        QVERIFY(ServiceHostSupport::writeSessionFile(
            sessionFile, {{QStringLiteral("2"), QString::fromLocal8Bit(account->pw_name), true}}));
        // Asks for one free base port; the configuration below also uses base + 10 and base + 20.
        const auto base = ServiceHostSupport::freeBasePort(1);
        QVERIFY(base != 0);
        const auto apiPort = freePort();
        {
            CoreTestSupport::PluginFolder plugins;
            CoreTestSupport::storeServerProgramConfiguration(
                base, quint16(base + 10), quint16(base + 20), [&](CorlanConfiguration& configuration) {
                    configuration.setMultiSession(false);
                    configuration.setActiveSession(false);
                    configuration.setValue(QStringLiteral("HttpServerEnabled"), true, QStringLiteral("HttpAPI"));
                    configuration.setValue(QStringLiteral("HttpServerPort"), apiPort, QStringLiteral("HttpAPI"));
                    configuration.setValue(QStringLiteral("HttpsEnabled"), false, QStringLiteral("HttpAPI"));
                    configuration.setValue(QStringLiteral("ConnectionAuthenticationTimeout"), AuthenticationTimeout,
                                           QStringLiteral("HttpAPI"));
                    // The deployed default, stated: the floods are wider than its request threads
                    // and narrower than its room for sockets.
                    configuration.setValue(QStringLiteral("ConnectionLimit"), 32, QStringLiteral("HttpAPI"));
                });
        }
        QProcess service;
        service.setProcessEnvironment(ServiceHostSupport::serviceEnvironment(sessionFile));
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(service.waitForStarted());
        // Kills the service and any servers it started whenever the slot returns, including on a
        // failed QVERIFY.
        const auto stopService = qScopeGuard([&]() { ServiceHostSupport::killServiceAndServers(service, sessionFile); });
        QVERIFY(QTest::qWaitFor([&]() { return ServiceHostSupport::answersRfb(base); }, 60000));
        // Recorded now so that its pid can be compared after the floods.
        const auto server = ServiceHostSupport::serverOfSession(sessionFile, 2);
        QVERIFY(server);
        QVERIFY(QTest::qWaitFor(
            [&]() {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, apiPort);
                return probe.waitForConnected(1000);
            },
            60000));

        const QList<QByteArray> gets(Parallel, request("GET", "/api/v1/authentication/127.0.0.1"));
        const QList<QByteArray> posts(Parallel,
                                      request("POST", "/api/v1/authentication/127.0.0.1", credentialsBody(m_wrongKeyData)));
        for (int round = 0; round < Rounds; ++round) {
            for (const auto& requests : {gets, posts}) {
                const auto exchanges = exchangeInParallel(apiPort, requests);
                for (const auto& exchange : exchanges) {
                    // The only statuses allowed under flood; the message lists every status of the
                    // failing round.
                    QVERIFY2(QList<int>({200, 401, 408, 429}).contains(exchange.status()),
                             qPrintable(QStringLiteral("round %1: %2").arg(round).arg(statuses(exchanges))));
                }
                QCOMPARE(service.state(), QProcess::Running);
            }
        }

        QByteArray uid;
        // Retried for up to 60 s, because the service may still be freeing resources held during
        // the flood.
        QVERIFY(QTest::qWaitFor([&]() { return !(uid = openConnection(apiPort, m_keyData)).isEmpty(); }, 60000));
        Exchange image;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                image = exchangeInParallel(apiPort, {request("GET", "/api/v1/framebuffer", {}, uid)}).first();
                // 503 is retried for up to 30 s; the first answer that is not 503 must be 200.
                return image.status() != 503;
            },
            30000));
        QCOMPARE(image.status(), 200);
        QCOMPARE(service.state(), QProcess::Running);
        // The same server as before the floods: the service never went down and restarted it.
        const auto after = ServiceHostSupport::serverOfSession(sessionFile, 2);
        QVERIFY(after);
        QCOMPARE(after->pid, server->pid);

        // SIGTERM must stop the service cleanly with exit code 0, and the session file must list
        // no servers afterwards.
        QCOMPARE(::kill(pid_t(service.processId()), SIGTERM), 0);
        QVERIFY(service.waitForFinished(30000));
        QCOMPARE(service.exitCode(), 0);
        QVERIFY(QTest::qWaitFor([&]() { return ServiceHostSupport::servers(sessionFile).isEmpty(); }, 30000));
    }
};

CORLAN_TEST_GUILESS_MAIN(ServiceFloodTest)

#include "test_serviceflood.moc"
