/*
 * Checks how users::logonUser and users::negotiateLogon decide a logon: against accounts scripted
 * through testing::setPassword, through a guest fallback, and through PAM when no accounts are
 * scripted. initTestCase writes a password-checking shell script and four PAM service files into a
 * temporary folder that lives as long as the test object. Before each test, init points
 * CORLAN_STANDIN_PAM_CONFIG_DIR at that folder and clears any chosen service, and cleanup removes
 * both variables afterwards. The tests also read the shared testing call records, and check that
 * lastError is set whenever a logon is refused.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

#include "TestEnvironment.h"
#include "standin/Testing.h"
#include "standin/Users.h"

using namespace standin;

namespace
{

// A PAM service that accepts one user with one password, checked by a script that receives the
// password the way the system's modules do.
constexpr auto PamUser = "corlan-pam-user";
// Holds blanks and non-ASCII characters, so the check passes only if the password reaches the
// script as the same UTF-8 bytes, neither split at a blank nor re-encoded.
const QString PamPassword = QStringLiteral("p\u00e4ss w\u00f6rt \u20ac");

// Writes the content in full, replacing any earlier file, and returns false if the open fails or
// the write is short. Empty permissions leave the file's mode as created; otherwise a failed
// setPermissions also returns false.
bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QFile::WriteOnly | QFile::Truncate) || file.write(content) != content.size()) {
        return false;
    }
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

}

class LogonTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_pamFolder.isValid());
        const auto checker = m_pamFolder.filePath(QStringLiteral("check-password"));
        // With expose_authtok, pam_exec hands the password to the script on standard input. tr
        // removes any NUL bytes before the comparison, and PAM_USER must match as well. The exit
        // status of the last test is the script's answer.
        QVERIFY(writeFile(checker,
                          "#!/bin/sh\n"
                          "password=$(tr -d '\\000')\n"
                          "[ \"$PAM_USER\" = \"" + QByteArray(PamUser) + "\" ] && [ \"$password\" = '" + PamPassword.toUtf8() + "' ]\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The default service: the script decides authentication and pam_permit passes the account
        // step.
        QVERIFY(writeFile(m_pamFolder.filePath(QStringLiteral("corlan")),
                          "auth required pam_exec.so quiet expose_authtok " + QFile::encodeName(checker) + "\n"
                          "account required pam_permit.so\n"));
        // Accepts every authentication, which isolates checks made before PAM, such as the refused
        // empty password in pam_data.
        QVERIFY(writeFile(m_pamFolder.filePath(QStringLiteral("permissive")),
                          "auth required pam_permit.so\naccount required pam_permit.so\n"));
        // pam_faildelay asks for a pause of 1500000 microseconds, or 1.5 s, after a failed
        // authentication; failDelayPausesOnlyTheCaller measures it.
        QVERIFY(writeFile(m_pamFolder.filePath(QStringLiteral("delayed")),
                          "auth optional pam_faildelay.so delay=1500000\n"
                          "auth required pam_exec.so quiet expose_authtok " + QFile::encodeName(checker) + "\n"
                          "account required pam_permit.so\n"));
        // Authentication succeeds but pam_deny fails the account step, so a logon is refused here
        // only if it checks the account as well as the password.
        QVERIFY(writeFile(m_pamFolder.filePath(QStringLiteral("locked")),
                          "auth required pam_permit.so\naccount required pam_deny.so\n"));
    }

    void init()
    {
        // testing::reset comes first so that scripted state and call records from an earlier test
        // do not carry over.
        testing::reset();
        qputenv("CORLAN_STANDIN_PAM_CONFIG_DIR", QFile::encodeName(m_pamFolder.path()));
        // With no service set, the default is chosen; pam() sets a service only for the rows that
        // name one.
        qunsetenv("CORLAN_STANDIN_PAM_SERVICE");
    }

    void cleanup()
    {
        qunsetenv("CORLAN_STANDIN_PAM_CONFIG_DIR");
        qunsetenv("CORLAN_STANDIN_PAM_SERVICE");
    }

    void scriptedAccounts_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        // The password scripted in scriptedAccounts holds a blank and a non-ASCII letter. The
        // wrong and longer rows differ from it by one character either way, so neither a prefix
        // nor a truncated match is accepted.
        QTest::newRow("right") << QString() << QStringLiteral("alice") << QStringLiteral("pä ss") << true;
        // The computer's own name and a dot both count as the local machine, and the user name
        // matches regardless of case. The identity keeps the spelling the caller gave, which the
        // comparison with user checks.
        QTest::newRow("own computer") << users::computerName() << QStringLiteral("Alice") << QStringLiteral("pä ss") << true;
        QTest::newRow("dot") << QStringLiteral(".") << QStringLiteral("alice") << QStringLiteral("pä ss") << true;
        QTest::newRow("wrong") << QString() << QStringLiteral("alice") << QStringLiteral("pä s") << false;
        QTest::newRow("longer") << QString() << QStringLiteral("alice") << QStringLiteral("pä sss") << false;
        QTest::newRow("empty") << QString() << QStringLiteral("alice") << QString() << false;
        // A foreign domain is refused even with the right password.
        QTest::newRow("other domain") << QStringLiteral("SCHOOL") << QStringLiteral("alice") << QStringLiteral("pä ss") << false;
        QTest::newRow("unknown user") << QString() << QStringLiteral("bob") << QStringLiteral("pä ss") << false;
    }

    void scriptedAccounts()
    {
        QFETCH(QString, domain);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        testing::setPassword(QStringLiteral("alice"), QStringLiteral("pä ss"));

        // The two calls refuse with different errors: ErrorLogonFailure here and
        // ErrorSecurityLogonDenied from negotiateLogon below.
        const auto identity = users::logonUser(domain, user, password, users::LogonProvider::WinNT50);
        QCOMPARE(identity.has_value(), accepted);
        if (accepted) {
            QCOMPARE(identity->userName, user);
        } else {
            QCOMPARE(lastError(), ErrorLogonFailure);
        }
        QCOMPARE(users::negotiateLogon(domain, user, password).has_value(), accepted);
        if (!accepted) {
            QCOMPARE(lastError(), ErrorSecurityLogonDenied);
        }

        // The password itself is never recorded.
        const auto calls = testing::calls(testing::Facility::Users);
        // Each call leaves one record holding only the domain and the user. The provider goes into
        // details, where WinNT50 is expected as 3.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].operation, QStringLiteral("logonUser"));
        QCOMPARE(calls[0].arguments, (QStringList{domain, user}));
        QCOMPARE(calls[0].details.value(QStringLiteral("provider")).toInt(), 3);
        QCOMPARE(calls[1].operation, QStringLiteral("negotiateLogon"));
        QCOMPARE(calls[1].arguments, (QStringList{domain, user}));
    }

    void guestFallback()
    {
        testing::setPassword(QStringLiteral("alice"), QStringLiteral("secret"));
        // With guest logon on, a wrong password yields the guest identity instead of a refusal,
        // while the right password still gives alice's own identity.
        testing::setGuestLogon(true);
        const auto guest = users::negotiateLogon({}, QStringLiteral("alice"), QStringLiteral("wrong"));
        QVERIFY(guest.has_value());
        QCOMPARE(guest->userName, QStringLiteral("Guest"));
        QCOMPARE(guest->sid, users::guestSid());
        QVERIFY(users::isGuestAccount(guest->sid));
        // The guest SID ends in -501. isGuestAccount also accepts S-1-5-7, as checked at the end.
        QVERIFY(users::guestSid().endsWith(QStringLiteral("-501")));

        const auto alice = users::negotiateLogon({}, QStringLiteral("alice"), QStringLiteral("secret"));
        QVERIFY(alice.has_value());
        QCOMPARE(alice->userName, QStringLiteral("alice"));
        QVERIFY(!users::isGuestAccount(alice->sid));
        QVERIFY(users::isGuestAccount(QStringLiteral("S-1-5-7")));
    }

    void pam_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        // Rows with an empty service use the corlan service file written in initTestCase.
        const auto user = QString::fromLatin1(PamUser);
        QTest::newRow("right password") << QString() << user << PamPassword << true;
        QTest::newRow("wrong password") << QString() << user << QStringLiteral("p\u00e4ss") << false;
        QTest::newRow("other user") << QString() << QStringLiteral("someone-else") << PamPassword << false;
        QTest::newRow("permissive service") << QStringLiteral("permissive") << user << QStringLiteral("x") << true;
        // pam_permit would accept, so this refusal comes from the empty password being turned away
        // before PAM.
        QTest::newRow("empty password") << QStringLiteral("permissive") << user << QString() << false;
        // The password passes, but the account step of the locked service denies the logon.
        QTest::newRow("account locked") << QStringLiteral("locked") << user << QStringLiteral("x") << false;
        // A service with no file in the configuration folder is an ordinary refusal: pam() still
        // expects ErrorLogonFailure.
        QTest::newRow("no such service") << QStringLiteral("no-such-service") << user << PamPassword << false;
    }

    void pam()
    {
        QFETCH(QString, service);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        // Without a script of accounts, PAM decides; "corlan" is chosen when it is configured.
        if (!service.isEmpty()) {
            qputenv("CORLAN_STANDIN_PAM_SERVICE", service.toUtf8());
        }
        const auto identity = users::logonUser({}, user, password, users::LogonProvider::Default);
        QCOMPARE(identity.has_value(), accepted);
        if (accepted) {
            QCOMPARE(identity->userName, user);
        } else {
            QCOMPARE(lastError(), ErrorLogonFailure);
        }
    }

    void failDelayPausesOnlyTheCaller()
    {
        // The delayed service runs the same script as corlan, after registering a 1.5 s fail
        // delay.
        qputenv("CORLAN_STANDIN_PAM_SERVICE", "delayed");
        const auto user = QString::fromLatin1(PamUser);

        // The refused check returns after the pause, on its own thread...
        QElapsedTimer refused;
        refused.start();
        std::optional<users::LogonIdentity> guessed;
        // The thread writes guessed by reference; the test reads it only after wait has returned.
        std::unique_ptr<QThread> guesser(QThread::create([&] {
            guessed = users::logonUser({}, user, QStringLiteral("guess"), users::LogonProvider::Default);
        }));
        guesser->start();

        // ...while a right password on another thread is answered at once.
        QTest::qWait(100);
        // The 100 ms wait before this line lets the refused check start its pause first.
        QElapsedTimer accepted;
        accepted.start();
        QVERIFY(users::logonUser({}, user, PamPassword, users::LogonProvider::Default).has_value());
        // This is well under the 1.5 s pause, so the right password did not wait behind the other
        // thread's delay.
        QVERIFY(accepted.elapsed() < 1000);
        // The guesser still running at this point shows that the two checks really overlapped.
        QVERIFY(guesser->isRunning());

        // The lower bound below works out to 1500 / 2 - 100 = 650 ms, measured from before the
        // thread started.
        QVERIFY(guesser->wait(10000));
        QVERIFY(!guessed.has_value());
        // PAM varies the pause by up to half of it either way (rarely beyond a quarter).
        QVERIFY2(refused.elapsed() >= 1500 / 2 - 100, qPrintable(QString::number(refused.elapsed())));
    }

private:
    // Owns the PAM folder for the whole test case; its path must stay valid because init exports
    // it.
    QTemporaryDir m_pamFolder;
};

CORLAN_TEST_GUILESS_MAIN(LogonTest)
#include "test_logon.moc"
