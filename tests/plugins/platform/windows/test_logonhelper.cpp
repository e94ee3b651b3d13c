/*
 * Exercises the Windows logon path inside one test process. WindowsUserFunctions::prepareLogon
 * writes the user and the encrypted password to the service data store and logs the session off.
 * LogonHelper::checkPendingLogonTasks reads that record back and hands it to performLogon, which
 * types the keys either into the recorded key events or into a logon screen on an Xvfb server.
 * initTestCase builds one CorlanCore and one ServiceDataManager for all tests and exports the
 * store's token, so every ServiceDataManager::token() call reaches that store. A message handler
 * collects every log line, and init resets recorded calls, sessions, settings and the store before
 * each test.
 */
#include <QBuffer>
#include <QDir>
#include <QUuid>
#include <QtTest>

#include <thread>

#include "ActiveSession.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CryptoCore.h"
#include "LogonHelper.h"
#include "LogonScreen.h"
#include "PersistentLogonCredentials.h"
#include "ServiceDataManager.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "VariantStream.h"
#include "WindowsUserFunctions.h"
#include "standin/Keyboard.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// Every message logged since the last init, which clears it; logged() searches it.
QStringList s_messages;
// The handler that was active before captureMessage was installed, put back in cleanupTestCase.
QtMessageHandler s_previousHandler = nullptr;

// Records the message text and then passes it on to the earlier handler, so the output still
// appears as usual.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    s_messages.append(message);
    if (s_previousHandler) {
        s_previousHandler(type, context, message);
    }
}

// True when any captured message contains text as a substring, e.g. "Empty data" matches a longer
// line that includes it.
bool logged(const QString& text)
{
    return std::any_of(s_messages.begin(), s_messages.end(), [&text](const QString& message) { return message.contains(text); });
}

// The user functions with the typing replaced by a note of what was to be typed.
class NotingUserFunctions : public WindowsUserFunctions
{
public:
    // Notes the name and the password's text instead of typing, and always reports success, so
    // tests can check what LogonHelper would have typed.
    bool performLogon(const QString& username, const Password& password) override
    {
        performed.append({username, password.toString()});
        return true;
    }

    // One (user, password) pair per performLogon call, in call order.
    QList<QPair<QString, QString>> performed;
};

}

// Logging on by simulated input within one process: the record in the service data store, the
// pending-logon check of a server and the typing into a logon screen on a real X server.
class LogonHelperTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Tests run without a display unless they export or set one themselves.
        qunsetenv("DISPLAY");
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toUtf8());
        // A namespace derived for this run keeps its named events apart from those of other test
        // runs.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        // One server-side core for all tests: its crypto core encrypts passwords for the
        // pending-logon records and its configuration holds what setSetting writes.
        m_core = new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
        // Installed after the core exists and before the store is created, so messages from the
        // store and from every test reach s_messages.
        s_previousHandler = qInstallMessageHandler(captureMessage);
        m_store = std::make_unique<ServiceDataManager>();
        // The helpers find the store through this variable; tests that change it put this value
        // back.
        qputenv(ServiceDataManager::TokenEnvironmentVariable, m_store->serviceDataToken().toByteArray());
        // The store listens once its thread runs.
        QTRY_VERIFY(ServiceDataManager::write(ServiceDataManager::token(), {}));
    }

    void cleanupTestCase()
    {
        // Undoes initTestCase in reverse order: store, then message handler, then core.
        m_store.reset();
        qInstallMessageHandler(s_previousHandler);
        delete m_core;
    }

    void init()
    {
        testing::reset();
        s_messages.clear();
        // One active session without a user, so prepareLogon sees nobody logged on.
        testing::setSessions({activeSession(1, {})}, 1, 1);
        // No start delay and a 1 ms key interval keep the typing tests quick; tests that check
        // timing raise them for themselves.
        setSetting(QStringLiteral("LogonInputStartDelay"), 0);
        setSetting(QStringLiteral("LogonKeyPressInterval"), 1);
        setSetting(QStringLiteral("LogonConfirmLegalNotice"), false);
        // Empties the store so a pending record from the previous test cannot be picked up.
        QVERIFY(ServiceDataManager::write(ServiceDataManager::token(), {}));
    }

    // At the logon screen the credentials go to the store (the password encrypted) and the
    // session is logged off; with somebody logged on anywhere nothing happens.
    void prepareLogonStoresAndLogsOff()
    {
        QTemporaryDir folder;
        const auto actionLog = folder.filePath(QStringLiteral("actions.log"));
        // While this variable is set, session actions are also appended to this file; it is unset
        // again before the checks.
        qputenv(testing::ActionLogVariable, QFile::encodeName(actionLog));
        WindowsUserFunctions functions;
        QVERIFY(functions.prepareLogon(QStringLiteral("alice"), crypto::SecureArray("s3cret")));
        qunsetenv(testing::ActionLogVariable);
        QFile log(actionLog);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const auto logText = log.readAll();
        // Two logged actions, and the plain-text password appears neither there nor in the stored
        // bytes.
        QCOMPARE(logText.count('\n'), 2);
        QVERIFY(!logText.contains("s3cret"));
        const auto stored = ServiceDataManager::read(ServiceDataManager::token());
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.toByteArray().contains("s3cret"));

        QString user;
        PersistentLogonCredentials::Password password;
        // Reading the record back through PersistentLogonCredentials decrypts the password again.
        QVERIFY(PersistentLogonCredentials::read(&user, &password));
        QCOMPARE(user, QStringLiteral("alice"));
        QCOMPARE(password.toByteArray(), QByteArray("s3cret"));

        auto calls = testing::calls(testing::Facility::Sessions);
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].operation, QStringLiteral("prepareLogon"));
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("alice")});
        // The recorded call carries only the SHA-256 of the password in hex, compared here with
        // the digest of the same bytes.
        QCOMPARE(calls[0].details.value(QStringLiteral("passwordSha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash("s3cret", QCryptographicHash::Sha256).toHex()));
        QCOMPARE(calls[1].operation, QStringLiteral("logoff"));

        testing::clearCalls();
        // A second session with user bob counts as somebody logged on.
        testing::setSessions({activeSession(1, {}), activeSession(2, QStringLiteral("bob"))}, 1, 1);
        QVERIFY(!functions.prepareLogon(QStringLiteral("carol"), crypto::SecureArray("other")));
        QVERIFY(logged(QStringLiteral("Skipping user logon as a user is already logged on")));
        QVERIFY(testing::calls(testing::Facility::Sessions).isEmpty());
        // The refused call leaves alice's record exactly as it was.
        QCOMPARE(ServiceDataManager::read(ServiceDataManager::token()), stored);
    }

    // A store the process cannot reach is a failure to log on, not a log-off.
    void prepareLogonWithoutTheServiceFails()
    {
        const auto token = qgetenv(ServiceDataManager::TokenEnvironmentVariable);
        // With a token that matches no store, the write fails.
        qputenv(ServiceDataManager::TokenEnvironmentVariable, "wrong");
        WindowsUserFunctions functions;
        const bool prepared = functions.prepareLogon(QStringLiteral("alice"), crypto::SecureArray("s3cret"));
        // Put back before any check, since a failing QVERIFY returns early and would leave the
        // wrong token for all later tests.
        qputenv(ServiceDataManager::TokenEnvironmentVariable, token);
        QVERIFY(!prepared);
        QVERIFY(logged(QStringLiteral("Failed to write persistent service data")));
        const auto calls = testing::calls(testing::Facility::Sessions);
        // Only the absence of a log-off is checked; other session calls may still appear.
        QVERIFY(std::none_of(calls.begin(), calls.end(), [](const testing::Call& call) { return call.operation == QLatin1String("logoff"); }));
    }

    void pendingLogon_data()
    {
        // record selects what goes into the store (valid, none, undecryptable or no user); cleared
        // says whether the store must be empty afterwards, and message names a log text that must
        // appear.
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("userLoggedOn");
        QTest::addColumn<bool>("performed");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<QString>("message");
        QTest::newRow("stored: read, cleared, typed") << "valid" << false << true << true << QString();
        QTest::newRow("nothing stored") << "none" << false << false << true << "Empty data";
        QTest::newRow("password does not decrypt: kept") << "undecryptable" << false << false << false
                                                         << "Failed to decrypt password";
        QTest::newRow("empty user name: kept") << "no user" << false << false << false << QString();
        QTest::newRow("somebody logged on: left alone") << "valid" << true << false << false << QString();
    }

    void pendingLogon()
    {
        QFETCH(QString, record);
        QFETCH(bool, userLoggedOn);
        QFETCH(bool, performed);
        QFETCH(bool, cleared);
        QFETCH(QString, message);

        auto encrypted = m_core->cryptoCore()->encryptPassword(crypto::SecureArray("pw"));
        if (record == QLatin1String("undecryptable")) {
            // Changes the character at index 10 so the password no longer decrypts: a '0' becomes
            // '1' and anything else becomes '0', so it always differs from before.
            encrypted[10] = encrypted[10] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        }
        QBuffer buffer;
        buffer.open(QBuffer::WriteOnly);
        // The record is the user name followed by the encrypted password, both written through
        // VariantStream into the buffer.
        VariantStream stream(&buffer);
        stream.write(record == QLatin1String("no user") ? QString() : QStringLiteral("student1"));
        stream.write(encrypted);
        // For "none" the store gets empty data instead of the record.
        const auto data = record == QLatin1String("none") ? QByteArray() : buffer.data();
        QVERIFY(ServiceDataManager::write(ServiceDataManager::token(), data));
        if (userLoggedOn) {
            testing::setSessions({activeSession(1, {}), activeSession(2, QStringLiteral("bob"))}, 1, 1);
        }

        NotingUserFunctions functions;
        LogonHelper helper(functions);
        helper.checkPendingLogonTasks();

        // Exactly one logon for a valid record with nobody logged on, none otherwise.
        QCOMPARE(functions.performed.size(), performed ? 1 : 0);
        if (performed) {
            QCOMPARE(functions.performed.first(), qMakePair(QStringLiteral("student1"), QStringLiteral("pw")));
        }
        // A cleared store reads back empty; a kept record reads back byte for byte as written. For
        // "nothing stored" both sides are empty.
        QCOMPARE(ServiceDataManager::read(ServiceDataManager::token()).toByteArray(), cleared ? QByteArray() : data);
        if (!message.isEmpty()) {
            QVERIFY2(logged(message), qPrintable(s_messages.join(QLatin1Char('\n'))));
        }
    }

    // Only a server started by the service looks for a pending logon.
    void noPendingLogonWithoutAToken()
    {
        const auto token = qgetenv(ServiceDataManager::TokenEnvironmentVariable);
        // Written while the token is still set, so the record exists; the helper below then runs
        // without a token.
        QVERIFY(PersistentLogonCredentials::write(QStringLiteral("student1"), crypto::SecureArray("pw")));
        const auto stored = ServiceDataManager::read(ServiceDataManager::token());
        qunsetenv(ServiceDataManager::TokenEnvironmentVariable);
        NotingUserFunctions functions;
        LogonHelper(functions).checkPendingLogonTasks();
        qputenv(ServiceDataManager::TokenEnvironmentVariable, token);
        QVERIFY(functions.performed.isEmpty());
        QCOMPARE(ServiceDataManager::read(ServiceDataManager::token()), stored);
    }

    // The key sequence on the recording desktop: Delete, the name, Tab, the password as UTF-16
    // code units, Return.
    void keySequence_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("keys");
        QTest::newRow("ü on the keypad, € not at all") << QStringLiteral("ü") << QStringLiteral("a€B").toUtf8()
                                                      << "2E+ 2E- 12+ 60+ 60- 62+ 62- 65+ 65- 62+ 62- 12- 09+ 09- 41+ 41- "
                                                         "10+ 42+ 10- 42- 0D+ 0D-";
        QTest::newRow("empty user name") << QString() << QByteArray("x") << "2E+ 2E- 09+ 09- 58+ 58- 0D+ 0D-";
        // The lone lead byte 0xC3 is incomplete UTF-8, so nothing is typed between Tab and Return.
        QTest::newRow("malformed UTF-8 types nothing for it") << QStringLiteral("a") << QByteArray("\xC3")
                                                             << "2E+ 2E- 41+ 41- 09+ 09- 0D+ 0D-";
    }

    void keySequence()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, password);
        QFETCH(QString, keys);
        WindowsUserFunctions functions;
        QVERIFY(functions.performLogon(user, crypto::SecureArray(password)));
        QStringList words;
        for (const auto& event : testing::keyEvents()) {
            // Formats each event as its virtual key in two upper-case hex digits followed by '-'
            // when flag bit 2 (key up) is set and '+' otherwise; e.g. key 0x2E pressed and
            // released gives "2E+ 2E-".
            words.append(QStringLiteral("%1%2").arg(event.virtualKey, 2, 16, QLatin1Char('0')).arg((event.flags & 2) ? '-' : '+').toUpper());
        }
        QCOMPARE(words.join(QLatin1Char(' ')), keys);
    }

    void typesIntoTheLogonScreen_data()
    {
        QTest::addColumn<bool>("legalNotice");
        QTest::newRow("straight away") << false;
        QTest::newRow("legal notice confirmed first") << true;
    }

    void typesIntoTheLogonScreen()
    {
        QFETCH(bool, legalNotice);
        // performLogon reads the start delay and the key interval from the Windows settings.
        constexpr int Delay = 1000;
        setSetting(QStringLiteral("LogonInputStartDelay"), Delay);
        setSetting(QStringLiteral("LogonKeyPressInterval"), 10);
        setSetting(QStringLiteral("LogonConfirmLegalNotice"), legalNotice);

        XvfbServer server;
        CORLAN_REQUIRE_XVFB(server);
        LogonScreen screen;
        QVERIFY(screen.start(server));
        // Exports the server's display so that performLogon types into this logon screen.
        server.exportToEnvironment();

        WindowsUserFunctions functions;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(functions.performLogon(QStringLiteral("student1"), crypto::SecureArray("pw")));
        // performLogon waits one start delay before typing, or two when the legal notice is
        // confirmed first, so the call takes at least that long.
        QVERIFY(timer.elapsed() >= (legalNotice ? 2 : 1) * Delay);

        QVERIFY(screen.waitFor([](const QList<LogonScreen::Report>& reports) {
            return !reports.isEmpty() && reports.last().what == QLatin1String("return") &&
                   reports.last().password == QLatin1String("pw");
        }));
        const auto returns = screen.returns();
        QCOMPARE(returns.size(), legalNotice ? 2 : 1);
        QCOMPARE(returns.last().user, QStringLiteral("student1"));
        QCOMPARE(returns.last().password, QStringLiteral("pw"));
        if (legalNotice) {
            // Return on the empty screen, the fields a start delay later.
            QCOMPARE(returns.first().user, QString());
            QCOMPARE(returns.first().password, QString());
            const auto reports = screen.reports();
            const auto firstText = std::find_if(reports.begin(), reports.end(),
                                                [](const LogonScreen::Report& report) { return report.what == QLatin1String("text"); });
            QVERIFY(firstText != reports.end());
            // The gap is checked against half a start delay and shown in the failure message.
            QVERIFY2(firstText->ms - returns.first().ms >= Delay / 2,
                     qPrintable(QString::number(firstText->ms - returns.first().ms)));
        }
        // Every change is the next character: nothing was typed twice or into the wrong field.
        QStringList texts;
        for (const auto& report : screen.reports()) {
            if (report.what == QLatin1String("text")) {
                texts.append(report.user + QLatin1Char('|') + report.password);
            }
        }
        // Ten text reports: eight for student1 in the user field, then two for pw in the password
        // field.
        QCOMPARE(texts, (QStringList{"s|", "st|", "stu|", "stud|", "stude|", "studen|", "student|", "student1|",
                                     "student1|p", "student1|pw"}));
    }

    // Failures to type are reported, with a log line, instead of counting as a logon.
    void unreachableDisplayFails()
    {
        // Far above the numbers the test X servers take, so no other test's server can answer.
        int number = 9900;
        // Takes the first display number from 9900 up that has no socket file in /tmp/.X11-unix.
        while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))) {
            ++number;
        }
        qputenv("DISPLAY", QByteArray(":") + QByteArray::number(number));
        // Unsets DISPLAY on every exit, including a failed QVERIFY.
        const auto unset = qScopeGuard([] { qunsetenv("DISPLAY"); });

        WindowsUserFunctions functions;
        QVERIFY(!functions.performLogon(QStringLiteral("student1"), crypto::SecureArray("pw")));
        QVERIFY(logged(QStringLiteral("failed to open input desktop:")));
        QVERIFY(logged(QStringLiteral("the credentials could not be typed into the logon screen")));
    }

    void displayGoneWhileTypingFails()
    {
        // A 2000 ms start delay leaves time to stop the server before any key is sent.
        constexpr int Delay = 2000;
        setSetting(QStringLiteral("LogonInputStartDelay"), Delay);
        XvfbServer server;
        CORLAN_REQUIRE_XVFB(server);
        server.exportToEnvironment();
        const auto display = server.display().toLocal8Bit();
        std::thread stopper([&server, display] {
            // After 500 ms, a quarter of the delay, the server stops while performLogon is still
            // waiting, and DISPLAY points at the stopped display again.
            QThread::msleep(Delay / 4);
            server.stop();
            qputenv("DISPLAY", display);
        });
        WindowsUserFunctions functions;
        const bool typed = functions.performLogon(QStringLiteral("student1"), crypto::SecureArray("pw"));
        stopper.join();
        qunsetenv("DISPLAY");
        QVERIFY(!typed);
        // Which error appears depends on where the typing meets the dead display.
        QVERIFY(logged(QStringLiteral("failed to send a key:")) || logged(QStringLiteral("failed to open input desktop:")));
        // No log line may contain the password.
        QVERIFY(!logged(QStringLiteral("pw")));
    }

private:
    // Writes into the Windows section of the core's configuration, where performLogon reads its
    // logon settings.
    void setSetting(const QString& key, const QVariant& value)
    {
        m_core->configuration()->setValue(key, value, QStringLiteral("Windows"));
    }

    CorlanCore* m_core{nullptr};
    std::unique_ptr<ServiceDataManager> m_store;
};

CORLAN_TEST_GUILESS_MAIN(LogonHelperTest)

#include "test_logonhelper.moc"
