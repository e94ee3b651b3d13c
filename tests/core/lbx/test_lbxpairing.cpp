#include <QtTest>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "LbxPairing.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"

class LbxPairingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("Pairing")));
        m_core->configuration()->setPrivateKeyBaseDir(m_keys.path());

        // "a" holds no key and "c" a damaged one; "b" is the first loadable folder by name.
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("a")));
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("c")));
        QFile damaged(m_core->filesystem()->privateKeyPath(QStringLiteral("c")));
        QVERIFY(damaged.open(QFile::WriteOnly));
        damaged.write("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
        damaged.close();
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("b")));
        QVERIFY(crypto::PrivateKey::generate(2048).toPEMFile(m_core->filesystem()->privateKeyPath(QStringLiteral("b"))));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        *m_core->credentials() = AuthenticationCredentials();
        qunsetenv("CORLAN_AUTH_KEY_NAME");
    }

    void loadTeacherKey_data()
    {
        QTest::addColumn<QByteArray>("keyNameVariable");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("keyName");

        QTest::newRow("first loadable folder") << QByteArray() << true << QStringLiteral("b");
        QTest::newRow("named key") << QByteArray("b") << true << QStringLiteral("b");
        QTest::newRow("named folder without key") << QByteArray("a") << false << QString();
        QTest::newRow("named damaged key") << QByteArray("c") << false << QString();
        QTest::newRow("name leading elsewhere") << QByteArray("../b") << false << QString();
    }

    void loadTeacherKey()
    {
        QFETCH(QByteArray, keyNameVariable);
        QFETCH(bool, loaded);
        QFETCH(QString, keyName);

        if (!keyNameVariable.isEmpty()) {
            qputenv("CORLAN_AUTH_KEY_NAME", keyNameVariable);
        }

        QCOMPARE(LbxPairing::loadTeacherKey(), loaded);
        QCOMPARE(m_core->credentials()->hasCredentials(AuthenticationCredentials::Type::PrivateKey), loaded);
        QCOMPARE(m_core->credentials()->authenticationKeyName(), keyName);

        // A key already held is kept, whatever the environment says.
        if (loaded) {
            qputenv("CORLAN_AUTH_KEY_NAME", "a");
            QVERIFY(LbxPairing::loadTeacherKey());
            QVERIFY(m_core->initKeyFileAuthentication());
        }
    }

    void logonMethodInConsoleProgram()
    {
        m_core->configuration()->setAuthenticationMethod(CorlanCore::AuthenticationMethod::LogonAuthentication);
        qputenv("CORLAN_AUTH_KEY_NAME", "a");
        QVERIFY(!m_core->initAuthentication());
        QVERIFY(!m_core->initLogonAuthentication());

        qputenv("CORLAN_AUTH_KEY_NAME", "b");
        QVERIFY(m_core->initAuthentication());
    }

private:
    CoreTestSupport::PluginFolder m_plugins;
    QTemporaryDir m_keys;
    QScopedPointer<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(LbxPairingTest)
#include "test_lbxpairing.moc"
