/*
 * Drives the server's authentication handshake with a ScriptedMaster on a real socket. init builds
 * a fresh core and server for every test with key-file authentication and the public keys in a
 * "public" folder inside a temporary directory; tests then change the method, install keys or set
 * a token before connecting. Tests check which methods the server offers, which key-file, token
 * and logon submissions reach access or only a closed connection, and how failures reach the tray.
 * The test platform records its calls, so logon tests can count how often the password check ran.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "HostAddress.h"
#include "ServerTestSupport.h"
#include "TestEnvironment.h"

using namespace ServerTest;
using AuthType = RfbCorlanAuth::Type;
using Method = CorlanCore::AuthenticationMethod;

namespace
{
const QString KeyName = QStringLiteral("teacher");
const QString Password = QStringLiteral("s3cret pässword");
}

// Lets AuthType values go into QVariant, so they can fill QTest data columns.
Q_DECLARE_METATYPE(AuthType)

// The authentication manager behind the server protocol, against a scripted master on a real socket.
class ServerAuthenticationTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        // m_key gets installed as the trusted key; m_otherKey never does, so signatures made with
        // it must fail.
        m_key = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_key.isNull());
        m_otherKey = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_otherKey.isNull());
    }

    void cleanupTestCase()
    {
        m_plugins.reset();
    }

    void init()
    {
        // A new core and server for each test, so key files, tokens and methods don't carry over
        // from one test to the next.
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("ServerAuthenticationTest"));
        m_workerManagerPort = freeLocalPort();
        m_core->configuration()->setFeatureWorkerManagerPort(m_workerManagerPort);
        m_publicKeys = std::make_unique<QTemporaryDir>();
        // The keys sit one level below, so that a key outside the folder is within reach of "..".
        m_core->configuration()->setPublicKeyBaseDir(QDir(m_publicKeys->path()).filePath(QStringLiteral("public")));
        m_core->configuration()->setAuthenticationMethod(Method::KeyFileAuthentication);
        m_server = new ServerUnderTest(m_core.get());
        platform().reset();
    }

    void cleanup()
    {
        // The server was built from the core, so it is deleted first; init assigns a new one
        // before the next test uses it.
        delete m_server;
        m_core.reset();
    }

    // Offered lists are compared in order. Key-file alone offers KeyFile and logon alone offers
    // Logon; logon with an installed key also offers KeyFile ahead of Logon, and a configured
    // token adds Token after the configured method.
    void offeredMethods_data()
    {
        QTest::addColumn<Method>("method");
        QTest::addColumn<bool>("trustedKey");
        QTest::addColumn<bool>("token");
        QTest::addColumn<QList<AuthType>>("offered");

        QTest::newRow("key file") << Method::KeyFileAuthentication << false << false << QList<AuthType>{AuthType::KeyFile};
        QTest::newRow("logon") << Method::LogonAuthentication << false << false << QList<AuthType>{AuthType::Logon};
        QTest::newRow("logon with a paired key")
            << Method::LogonAuthentication << true << false << QList<AuthType>{AuthType::KeyFile, AuthType::Logon};
        QTest::newRow("key file and token")
            << Method::KeyFileAuthentication << true << true << QList<AuthType>{AuthType::KeyFile, AuthType::Token};
        QTest::newRow("logon and token")
            << Method::LogonAuthentication << false << true << QList<AuthType>{AuthType::Logon, AuthType::Token};
    }

    void offeredMethods()
    {
        QFETCH(Method, method);
        QFETCH(bool, trustedKey);
        QFETCH(bool, token);
        QFETCH(QList<AuthType>, offered);

        m_core->configuration()->setAuthenticationMethod(method);
        if (trustedKey) {
            // The key is installed under KeyName, the name the master uses when it signs.
            installKey(KeyName, m_key);
        }
        if (token) {
            m_core->credentials()->setToken(serverToken());
        }

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_server->port()));
        QCOMPARE(master.startHandshake(), offered);
    }

    // A signatureSize of zero means a real signature from the right or the other key; a positive
    // size sends that many filler bytes in place of a signature. "../teacher" reaches, from the
    // public folder, the copy of the right key placed outside it, and it must still be refused.
    void keyFile_data()
    {
        QTest::addColumn<QString>("keyName");
        QTest::addColumn<bool>("rightKey");
        QTest::addColumn<int>("signatureSize");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("right key") << KeyName << true << 0 << true;
        QTest::newRow("other key") << KeyName << false << 0 << false;
        QTest::newRow("no such key") << QStringLiteral("nobody") << true << 0 << false;
        QTest::newRow("name with dots") << QStringLiteral("../teacher") << true << 0 << false;
        QTest::newRow("signature of 8192 bytes") << KeyName << true << 8192 << false;
        QTest::newRow("signature of 8193 bytes") << KeyName << true << 8193 << false;
    }

    void keyFile()
    {
        QFETCH(QString, keyName);
        QFETCH(bool, rightKey);
        QFETCH(int, signatureSize);
        QFETCH(bool, accepted);

        installKey(KeyName, m_key);
        // A key outside the key folder that a path in the name could reach.
        QVERIFY(QDir(m_publicKeys->path()).mkpath(QStringLiteral("teacher")));
        QVERIFY(m_key.toPublicKey().toPEMFile(QDir(m_publicKeys->path()).filePath(QStringLiteral("teacher/key"))));

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_server->port()));
        if (signatureSize > 0) {
            QVERIFY(master.startHandshake().contains(AuthType::KeyFile));
            QVERIFY(master.choose(AuthType::KeyFile, QStringLiteral("alice")));
            // The server first sends a challenge of ChallengeSize bytes; the filler reply does not
            // sign it.
            QCOMPARE(master.receiveMessage().value(0).toByteArray().size(), CryptoCore::ChallengeSize);
            QVERIFY(master.send({keyName, QByteArray(signatureSize, 's')}));
        } else {
            QVERIFY(master.signChallenge(rightKey ? m_key : m_otherKey, keyName, QStringLiteral("alice")));
        }

        if (accepted) {
            QVERIFY(master.expectAccess());
            QCOMPARE(m_server->lastConnection().client->authState(), VncServerClient::AuthState::Successful);
            QCOMPARE(m_server->lastConnection().client->protocolState(), VncServerProtocol::Running);
        } else {
            QVERIFY(master.waitForClose());
            // A refused master gets no further bytes before the close, and no reason.
            QCOMPARE(master.socket().readAll(), QByteArray());
        }
    }

    // Failures of one host reach the tray once; the master that just disconnects during the
    // handshake counts as one more failure of that host.
    void failuresNotifyOncePerHost()
    {
        installKey(KeyName, m_key);

        // Two attempts by alice with a key that doesn't match the installed one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ScriptedMaster master;
            QVERIFY(master.connectTo(m_server->port()));
            QVERIFY(master.signChallenge(m_otherKey, KeyName, QStringLiteral("alice")));
            QVERIFY(master.waitForClose());
        }
        {
            // A third master picks KeyFile as mallory and disconnects without answering the
            // challenge.
            ScriptedMaster master;
            QVERIFY(master.connectTo(m_server->port()));
            QVERIFY(master.startHandshake().contains(AuthType::KeyFile));
            QVERIFY(master.choose(AuthType::KeyFile, QStringLiteral("mallory")));
            master.socket().disconnectFromHost();
        }
        // All three connections must be gone before the tray connects, so that every failure has
        // been counted.
        QVERIFY(m_server->waitForConnections(0));

        TrayWorker tray(platform(), m_workerManagerPort);
        // The expected message names the loopback address converted to a fully qualified name.
        const auto host = HostAddress(QStringLiteral("127.0.0.1")).tryConvert(HostAddress::Type::FullyQualifiedDomainName);
        // A single balloon arrives for the host, and it names alice.
        QCOMPARE(tray.receiveBalloon(),
                 QStringList({QStringLiteral("Authentication error"),
                              QStringLiteral("User \"alice\" at host \"%1\" attempted to access this computer but could "
                                             "not authenticate successfully.")
                                  .arg(host)}));

        // Nothing else came before the next tool tip.
        m_server->status().updateTrayIconToolTip();
        QVERIFY(tray.receiveToolTip().startsWith(QStringLiteral("Labrix Service ")));
    }

    void token_data()
    {
        QTest::addColumn<bool>("serverHasToken");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("accepted");

        // Each token is TokenSize bytes of 't'. The rows cover the right token, a wrong one, the
        // first 127 bytes of the right one, the right token repeated and cut to 4097 bytes, and a
        // server with no token at all.
        QTest::newRow("right") << true << serverToken().toByteArray() << true;
        QTest::newRow("wrong") << true << QByteArray(128, 'x') << false;
        QTest::newRow("prefix") << true << serverToken().toByteArray().left(127) << false;
        QTest::newRow("4097 bytes") << true << serverToken().toByteArray().repeated(33).left(4097) << false;
        QTest::newRow("not offered") << false << QByteArray() << false;
    }

    // Token logins pass access control without any rule, even where rules deny everybody.
    void token()
    {
        QFETCH(bool, serverHasToken);
        QFETCH(QByteArray, token);
        QFETCH(bool, accepted);

        // Rule processing is on with no rules configured, so no rule would admit anybody.
        m_core->configuration()->setAccessControlRulesProcessingEnabled(true);
        if (serverHasToken) {
            m_core->credentials()->setToken(serverToken());
        }

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_server->port()));
        master.startHandshake();
        // Without a token the server does not offer Token; the master chooses it anyway, and the
        // connection closes.
        if (!serverHasToken) {
            QVERIFY(master.send({int(AuthType::Token), QStringLiteral("alice")}));
            QVERIFY(master.waitForClose());
            return;
        }
        QVERIFY(master.choose(AuthType::Token, QStringLiteral("alice")));
        QVERIFY(master.send({token}));

        if (accepted) {
            QVERIFY(master.expectAccess());
            // An accepted token login is the only client the access-control manager holds.
            QCOMPARE(m_server->accessControlManager().clients(),
                     QList<VncServerClient*>{m_server->lastConnection().client.get()});
        } else {
            QVERIFY(master.waitForClose());
        }
    }

    void logon_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");

        // Only alice has an account, so bob fails even with the right password.
        QTest::newRow("right password") << QStringLiteral("alice") << Password << true;
        QTest::newRow("wrong password") << QStringLiteral("alice") << QStringLiteral("guess") << false;
        QTest::newRow("other user") << QStringLiteral("bob") << Password << false;
    }

    void logon()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, accepted);

        m_core->configuration()->setAuthenticationMethod(Method::LogonAuthentication);
        platform().addAccount(QStringLiteral("alice"), crypto::SecureArray(Password.toUtf8()));

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_server->port()));
        QCOMPARE(master.startHandshake(), QList<AuthType>{AuthType::Logon});
        QVERIFY(master.choose(AuthType::Logon, username));

        // The server sends its public key as PEM, and the password travels encrypted with it.
        const auto publicKey = crypto::PublicKey::fromPEM(master.receiveMessage().value(0).toString());
        QVERIFY(!publicKey.isNull());
        QVERIFY(master.send({publicKey.encrypt(crypto::SecureArray(password.toUtf8()))}));

        if (accepted) {
            QVERIFY(master.expectAccess());
        } else {
            QVERIFY(master.waitForClose());
        }
        // The password check runs exactly once with the submitted username, whether it succeeds or
        // not.
        const auto checks = platform().callsOf(QStringLiteral("authenticate"));
        QCOMPARE(checks.size(), 1);
        QCOMPARE(checks.constFirst().arguments.value(0).toString(), username);
    }

    void logonEncryptedPasswordSize_data()
    {
        QTest::addColumn<QByteArray>("encryptedPassword");

        // Empty, oversized, and data not encrypted for the server's key; each must close the
        // connection before the password check runs.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("8193 bytes") << QByteArray(8193, 'p');
        QTest::newRow("not for this key") << QByteArray(512, 'p');
    }

    void logonEncryptedPasswordSize()
    {
        QFETCH(QByteArray, encryptedPassword);

        m_core->configuration()->setAuthenticationMethod(Method::LogonAuthentication);
        ScriptedMaster master;
        QVERIFY(master.connectTo(m_server->port()));
        master.startHandshake();
        QVERIFY(master.choose(AuthType::Logon, QStringLiteral("alice")));
        // The first message carries the server's public key; only its presence is checked here.
        QVERIFY(master.receiveMessage().value(0).isValid());
        QVERIFY(master.send({encryptedPassword}));

        QVERIFY(master.waitForClose());
        QVERIFY(platform().callsOf(QStringLiteral("authenticate")).isEmpty());
    }

private:
    static crypto::SecureArray serverToken()
    {
        // Yields the same bytes on every call, so the data rows and the server's configured token
        // agree.
        return crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 't'));
    }

    TestPlatform& platform()
    {
        return *m_plugins->platform();
    }

    void installKey(const QString& name, const crypto::PrivateKey& key)
    {
        // Creates the key folder under the public key base directory, which also creates the
        // "public" folder the first time.
        QVERIFY(QDir(m_core->configuration()->publicKeyBaseDir()).mkpath(name));
        QVERIFY(key.toPublicKey().toPEMFile(m_core->filesystem()->publicKeyPath(name)));
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<QTemporaryDir> m_publicKeys;
    ServerUnderTest* m_server{nullptr};
    int m_workerManagerPort{0};
    crypto::PrivateKey m_key;
    crypto::PrivateKey m_otherKey;
};

CORLAN_TEST_GUILESS_MAIN(ServerAuthenticationTest)
#include "test_serverauthentication.moc"
