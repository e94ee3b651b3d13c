/*
 * Runs WindowsUserFunctions::authenticate against users scripted in the standin layer: alice,
 * whose password contains non-ASCII characters, and a Guest account. init resets that layer before
 * every test and switches the handshake check back on. The DisableSSPIBasedUserAuthentication
 * value in a CLI core, created once for the run, chooses between the handshake path and the logon
 * path. The handshake path is recorded as one negotiateLogon call, and the logon path as logonUser
 * calls that each name a provider. The tests read these recorded calls to see how the name was
 * split and which providers were tried.
 */
#include <QDir>
#include <QtTest>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "WindowsUserFunctions.h"
#include "standin/Testing.h"

using namespace standin;

class AuthenticationTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The core's configuration holds the choice of the check.
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toUtf8());
        // CORLAN_PLUGIN_DIR was just pointed at the build's plugins folder, so the core is created
        // with that setting in its environment.
        m_core = new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::CLI, QStringLiteral("CLI"));
    }

    void cleanupTestCase()
    {
        delete m_core;
    }

    void init()
    {
        testing::reset();
        // Only alice is given a password.
        testing::setUsers({{QStringLiteral("alice"), QStringLiteral("Alice Example"), 1001, 100, QStringLiteral("/home/alice")},
                           {QStringLiteral("Guest"), QString(), 1009, 100, QStringLiteral("/home/guest")}});
        testing::setPassword(QStringLiteral("alice"), QStringLiteral("s3cret \u00e4\u20ac"));
        // The configuration lives in the core across all tests, so each test starts again from the
        // handshake check.
        setHandshakeDisabled(false);
    }

    // Each case is added twice, with the prefix "handshake" or "logon", and must give the same
    // answer on both paths. Prefixing the computer's own name, as in <computer>\alice, is
    // accepted, while another domain is refused.
    void credentials_data()
    {
        QTest::addColumn<bool>("handshakeDisabled");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("guestFallback");
        QTest::addColumn<bool>("accepted");
        const auto right = QStringLiteral("s3cret \u00e4\u20ac").toUtf8();
        for (const bool disabled : {false, true}) {
            const auto row = [disabled](const char* name) -> QTestData& {
                return QTest::addRow("%s, %s", disabled ? "logon" : "handshake", name);
            };
            row("right") << disabled << QStringLiteral("alice") << right << false << true;
            row("own computer") << disabled << users::computerName() + QStringLiteral("\\alice") << right << false << true;
            row("wrong password") << disabled << QStringLiteral("alice") << QByteArray("s3cret") << false << false;
            row("empty password") << disabled << QStringLiteral("alice") << QByteArray() << false << false;
            row("other domain") << disabled << QStringLiteral("SCHOOL\\alice") << right << false << false;
            // Two backslashes make the whole text the user name, which no account has.
            row("two backslashes") << disabled << QStringLiteral("a\\b\\alice") << right << false << false;
            // A system that logs refused credentials on as its guest proves nothing.
            row("guest fallback") << disabled << QStringLiteral("alice") << QByteArray("wrong") << true << false;
            // With guest fallback on, the right password is still accepted, and naming Guest
            // itself is refused whatever password is given.
            row("guest fallback, right") << disabled << QStringLiteral("alice") << right << true << true;
            row("guest account itself") << disabled << QStringLiteral("Guest") << QByteArray("anything") << true << false;
        }
    }

    void credentials()
    {
        QFETCH(bool, handshakeDisabled);
        QFETCH(QString, username);
        QFETCH(QByteArray, password);
        QFETCH(bool, guestFallback);
        QFETCH(bool, accepted);
        setHandshakeDisabled(handshakeDisabled);
        // Guest fallback is set per row, after init has reset the standin state.
        testing::setGuestLogon(guestFallback);
        QCOMPARE(m_functions.authenticate(username, password), accepted);
    }

    // An empty password is refused before any call reaches the user facility.
    void emptyPasswordAsksNobody()
    {
        QVERIFY(!m_functions.authenticate(QStringLiteral("alice"), PlatformUserFunctions::Password()));
        QVERIFY(testing::calls(testing::Facility::Users).isEmpty());
    }

    // The expected arguments of the single negotiateLogon call, domain first and then user. Only
    // exactly one backslash splits the text. With two, the whole text becomes the user name with
    // an empty domain, and a leading backslash leaves the domain empty.
    void domainAndUserAreSplit_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("plain") << QStringLiteral("alice") << QStringList{QString(), QStringLiteral("alice")};
        QTest::newRow("one backslash") << QStringLiteral("SCHOOL\\alice") << QStringList{QStringLiteral("SCHOOL"), QStringLiteral("alice")};
        QTest::newRow("two backslashes") << QStringLiteral("A\\B\\alice") << QStringList{QString(), QStringLiteral("A\\B\\alice")};
        QTest::newRow("leading backslash") << QStringLiteral("\\alice") << QStringList{QString(), QStringLiteral("alice")};
    }

    void domainAndUserAreSplit()
    {
        QFETCH(QString, username);
        QFETCH(QStringList, arguments);
        // The result is ignored here, since only the recorded call matters; the handshake path is
        // active because init switched it back on.
        m_functions.authenticate(username, QByteArray("wrong"));
        const auto calls = testing::calls(testing::Facility::Users);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].operation, QStringLiteral("negotiateLogon"));
        QCOMPARE(calls[0].arguments, arguments);
    }

    // Providers are tried in the order 0, 3, 2 and stop at the first one that accepts; e.g. the
    // right password stops after 0.
    void logonProvidersAreTriedInOrder_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QList<int>>("providers");
        QTest::newRow("accepted at once") << QStringLiteral("s3cret \u00e4\u20ac").toUtf8() << QList<int>{0};
        QTest::newRow("refused by all") << QByteArray("wrong") << QList<int>{0, 3, 2};
    }

    void logonProvidersAreTriedInOrder()
    {
        QFETCH(QByteArray, password);
        QFETCH(QList<int>, providers);
        setHandshakeDisabled(true);
        // Success is expected exactly when only one provider was tried.
        QCOMPARE(m_functions.authenticate(QStringLiteral("alice"), password), providers.size() == 1);
        QList<int> tried;
        for (const auto& call : testing::calls(testing::Facility::Users)) {
            QCOMPARE(call.operation, QStringLiteral("logonUser"));
            tried.append(call.details.value(QStringLiteral("provider")).toInt());
        }
        QCOMPARE(tried, providers);
    }

private:
    void setHandshakeDisabled(bool disabled)
    {
        // This is written to the Windows section of the core's configuration, the same key the
        // configuration page test binds to a check box.
        m_core->configuration()->setValue(QStringLiteral("DisableSSPIBasedUserAuthentication"), disabled, QStringLiteral("Windows"));
    }

    CorlanCore* m_core = nullptr;
    WindowsUserFunctions m_functions;
};

CORLAN_TEST_GUILESS_MAIN(AuthenticationTest)
#include "test_authentication.moc"
