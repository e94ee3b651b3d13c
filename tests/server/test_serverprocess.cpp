#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

#include <limits>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "AccessControlRule.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "PublicKey.h"
#include "ServerTestSupport.h"
#include "TestEnvironment.h"

namespace
{

using AuthType = RfbCorlanAuth::Type;
using Method = CorlanCore::AuthenticationMethod;
using ServerTest::ScriptedMaster;
using ServerTest::Timeout;

const QUuid offscreenVncServerUid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219"));

// The account that the server's PAM service knows, and its password.
const QString Pupil = QStringLiteral("pupil");
const QString PupilPassword = QStringLiteral("Tafel-und-Kreide-7");

const QByteArray AuthenticationFailure = QByteArrayLiteral("Authentication failed for");

// The pause after a wrong password of the PAM service with a delay.
// Long enough that a connection of another master, even on a loaded machine, ends well within
// the shortest pause PAM makes of it.
constexpr int FailDelayMicroseconds = 6000000;

QString currentUserName()
{
    const auto* entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString currentPrimaryGroupName()
{
    const auto* entry = getgrgid(getegid());
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
}

QJsonArray denyGroupRules(const QString& group)
{
    AccessControlRule deny;
    deny.setName(QStringLiteral("No %1").arg(group));
    deny.setAction(AccessControlRule::Action::Deny);
    deny.setParameters({{AccessControlRule::Condition::MemberOfUserGroup,
                         {true, AccessControlRule::Subject::AccessingUser, group}}});

    AccessControlRule allow;
    allow.setName(QStringLiteral("Everybody else"));
    allow.setAction(AccessControlRule::Action::Allow);
    allow.setIgnoreConditions(true);

    return {deny.toJson(), allow.toJson()};
}

}

// corlan-server as a process of its own (the Windows platform over the stand-in, the offscreen VNC
// server), met by a master that writes the handshake byte by byte: which methods it offers, who
// gets in, who is refused, and what the server reports about refusals on its log.
class ServerProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const auto root = QDir::homePath();
        m_publicKeyDir = root + QStringLiteral("/keys/public");
        m_emptyPublicKeyDir = root + QStringLiteral("/keys/none");
        QVERIFY(QDir().mkpath(m_publicKeyDir + QStringLiteral("/teacher")));
        QVERIFY(QDir().mkpath(m_emptyPublicKeyDir));
        m_key = crypto::PrivateKey::generate(2048);
        m_otherKey = crypto::PrivateKey::generate(2048);
        QVERIFY(m_key.toPublicKey().toPEMFile(m_publicKeyDir + QStringLiteral("/teacher/key")));

        writePamService(root + QStringLiteral("/pam"));

        m_serverPort = quint16(ServerTest::freeLocalPort());
        m_vncServerPort = quint16(ServerTest::freeLocalPort());
        m_workerManagerPort = quint16(ServerTest::freeLocalPort());
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
    }

    void cleanup()
    {
        stopServer();
    }

    void keyFile_data()
    {
        QTest::addColumn<bool>("rightKey");

        QTest::newRow("right key") << true;
        QTest::newRow("wrong signature") << false;
    }

    void keyFile()
    {
        QFETCH(bool, rightKey);

        startServer(Method::KeyFileAuthentication);

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QVERIFY(master.signChallenge(rightKey ? m_key : m_otherKey, QStringLiteral("teacher"), QStringLiteral("kim")));
        if (rightKey) {
            const auto serverInit = master.receiveServerInit();
            QVERIFY(serverInit.size() >= 24);
            QCOMPARE(serverInit.left(4), QByteArray::fromHex("028001e0"));  // 640 x 480
        } else {
            QVERIFY(master.waitForClose());
        }

        QCOMPARE(authenticationFailures(), rightKey ? QByteArrayList{} : QByteArrayList{"\"kim\""});
    }

    void tokenIsNeitherOfferedNorAccepted()
    {
        startServer(Method::KeyFileAuthentication);

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QCOMPARE(master.startHandshake(), QList<AuthType>{AuthType::KeyFile});
        QVERIFY(master.send({int(AuthType::Token), QStringLiteral("kim")}));
        QVERIFY(master.waitForClose());
        // Closed without the acknowledgement of the choice.
        QCOMPARE(master.socket().bytesAvailable(), 0);

        // Reported as a failure, before the server took the user name from the choice.
        QCOMPARE(authenticationFailures(), QByteArrayList{"\"\""});
    }

    void logon_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("right password") << Pupil << PupilPassword << true;
        QTest::newRow("wrong password") << Pupil << QStringLiteral("guess") << false;
        QTest::newRow("password of another account") << QStringLiteral("kim") << PupilPassword << false;
    }

    void logon()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, accepted);

        startServer(Method::LogonAuthentication, m_emptyPublicKeyDir);

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QCOMPARE(master.startHandshake(), QList<AuthType>{AuthType::Logon});
        QVERIFY(master.choose(AuthType::Logon, username));
        const auto publicKey = crypto::PublicKey::fromPEM(master.receiveMessage().value(0).toString());
        QVERIFY(!publicKey.isNull());
        QVERIFY(master.send({publicKey.encrypt(crypto::SecureArray(password.toUtf8()))}));

        if (accepted) {
            QVERIFY(master.receiveServerInit().size() >= 24);
        } else {
            QVERIFY(master.waitForClose());
        }

        const QByteArray quotedUser = '"' + username.toUtf8() + '"';
        QCOMPARE(authenticationFailures(), accepted ? QByteArrayList{} : QByteArrayList{quotedUser});
        QVERIFY(!m_log.contains(password.toUtf8()));
    }

    void wrongPasswordDelaysNoOtherMaster()
    {
        // The system pauses for seconds after a wrong password; that pause is the guessing
        // master's alone.
        const auto pamFolder = m_pamFolder;
        writePamService(QDir::homePath() + QStringLiteral("/pam-delayed"), FailDelayMicroseconds);
        startServer(Method::LogonAuthentication, m_publicKeyDir);
        m_pamFolder = pamFolder;

        // How long a key-file connection takes on this machine right now.
        const auto keyFileConnection = [this]() -> qint64 {
            QElapsedTimer timer;
            timer.start();
            ScriptedMaster master;
            if (!master.connectTo(m_serverPort) || !master.signChallenge(m_key, QStringLiteral("teacher"), QStringLiteral("kim")) ||
                master.receiveServerInit().size() < 24) {
                return -1;
            }
            return timer.elapsed();
        };
        const auto median = [&keyFileConnection] {
            QList<qint64> durations;
            for (int i = 0; i < 3; ++i) {
                durations.append(keyFileConnection());
            }
            std::sort(durations.begin(), durations.end());
            return durations.contains(-1) ? qint64(-1) : durations[1];
        };
        const auto alone = median();
        QVERIFY(alone >= 0);
        // PAM varies the pause by up to a half (the mean of three random draws: mostly within a
        // quarter, below three quarters in about one run of fifteen).
        const qint64 shortestPauseMs = FailDelayMicroseconds / 1000 / 2 - 100;

        ScriptedMaster guesser;
        QVERIFY(guesser.connectTo(m_serverPort));
        QCOMPARE(guesser.startHandshake(), (QList<AuthType>{AuthType::KeyFile, AuthType::Logon}));
        QVERIFY(guesser.choose(AuthType::Logon, Pupil));
        const auto publicKey = crypto::PublicKey::fromPEM(guesser.receiveMessage().value(0).toString());
        QVERIFY(!publicKey.isNull());
        QElapsedTimer sinceGuess;
        sinceGuess.start();
        QVERIFY(guesser.send({publicKey.encrypt(crypto::SecureArray(QByteArrayLiteral("guess")))}));

        // Another master is served within the pause: a server that paused for everyone would
        // finish this connection only once the pause is over. Not compared with the time alone: a
        // loaded machine varies that by more than a connection takes.
        const auto duringGuess = keyFileConnection();
        const auto servedAfter = sinceGuess.elapsed();
        QVERIFY(duringGuess >= 0);
        QVERIFY2(servedAfter < shortestPauseMs,
                 qPrintable(QStringLiteral("served %1 ms after the guess (the connection took %2 ms, alone %3 ms)")
                                .arg(servedAfter)
                                .arg(duringGuess)
                                .arg(alone)));
        // The guess is still being paused on.
        QCOMPARE(guesser.socket().state(), QAbstractSocket::ConnectedState);

        QVERIFY(guesser.waitForClose());
        QVERIFY(sinceGuess.elapsed() >= shortestPauseMs);
        QCOMPARE(authenticationFailures(), QByteArrayList{'"' + Pupil.toUtf8() + '"'});
    }

    void accessControlRule_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("denial");

        const auto group = currentPrimaryGroupName();
        QTest::newRow("member of the denied group")
            << currentUserName() << QStringLiteral("Access denied by rule \"No %1\"").arg(group);
        QTest::newRow("anybody else") << QStringLiteral("nobody-of-%1").arg(group) << QString();
    }

    void accessControlRule()
    {
        QFETCH(QString, username);
        QFETCH(QString, denial);
        QVERIFY(!currentUserName().isEmpty() && !currentPrimaryGroupName().isEmpty());

        startServer(Method::KeyFileAuthentication, m_publicKeyDir, denyGroupRules(currentPrimaryGroupName()));

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QVERIFY(master.signChallenge(m_key, QStringLiteral("teacher"), username));
        if (denial.isEmpty()) {
            QVERIFY(master.receiveServerInit().size() >= 24);
        } else {
            QCOMPARE(master.expectDenial(), denial);
            QVERIFY(master.waitForClose());
        }

        stopServer();
        QCOMPARE(m_log.count("Access control failed for"), denial.isEmpty() ? 0 : 1);
        QVERIFY(!m_log.contains(AuthenticationFailure));
    }

private:
    // A PAM service of its own for the server's logon checks: it knows one account, whose password
    // a script readable only by its owner compares with what PAM hands it on standard input.
    void writePamService(const QString& folder, int failDelayMicroseconds = 0)
    {
        m_pamFolder = folder;
        QVERIFY(QDir().mkpath(folder));
        const QString checker = folder + QStringLiteral("/check-password");
        QFile script(checker);
        QVERIFY(script.open(QFile::WriteOnly));
        script.write("#!/bin/sh\n"
                     "given=$(tr -d '\\000')\n"
                     "[ \"$PAM_USER\" = '" + Pupil.toUtf8() + "' ] && [ \"$given\" = '" + PupilPassword.toUtf8() + "' ]\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QFile service(folder + QStringLiteral("/corlan"));
        QVERIFY(service.open(QFile::WriteOnly));
        if (failDelayMicroseconds > 0) {
            service.write("auth optional pam_faildelay.so delay=" + QByteArray::number(failDelayMicroseconds) + "\n");
        }
        service.write("auth required pam_exec.so quiet expose_authtok " + QFile::encodeName(checker) + "\n"
                      "account required pam_permit.so\n");
    }

    void startServer(Method method, const QString& publicKeyDir = {}, const QJsonArray& rules = {})
    {
        const auto keyDir = publicKeyDir.isEmpty() ? m_publicKeyDir : publicKeyDir;
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(method);
            configuration.setPublicKeyBaseDir(keyDir);
            configuration.setVncServerPlugin(offscreenVncServerUid);
            configuration.setCorlanServerPort(m_serverPort);
            configuration.setVncServerPort(m_vncServerPort);
            configuration.setFeatureWorkerManagerPort(m_workerManagerPort);
            configuration.setLocalConnectOnly(true);
            configuration.setAccessControlRulesProcessingEnabled(!rules.isEmpty());
            configuration.setAccessControlRules(rules);
        });

        m_log.clear();
        m_server = ServerTest::serverProgram(m_pamFolder);
        connect(m_server.get(), &QProcess::readyReadStandardError, this,
                [this] { m_log += m_server->readAllStandardError(); });
        m_server->start();
        QVERIFY(m_server->waitForStarted());

        // Listening once a connection gets through; a probe that leaves before choosing a method
        // is no failed authentication.
        QVERIFY2(ServerTest::waitUntilListening(*m_server, m_serverPort), "server does not listen");
        QVERIFY2(m_server->state() == QProcess::Running, m_log.constData());
    }

    // Ends the server, so that everything it logged has been read.
    void stopServer()
    {
        if (!m_server) {
            return;
        }
        ServerTest::stopProcess(*m_server);
        m_log += m_server->readAllStandardError();
        m_server.reset();
    }

    // The user names of the authentication failures the server reported, once it has ended.
    QByteArrayList authenticationFailures()
    {
        stopServer();
        QByteArrayList users;
        for (const auto& line : m_log.split('\n')) {
            const auto at = line.indexOf(AuthenticationFailure);
            if (at >= 0) {
                users.append(line.mid(at + AuthenticationFailure.size()).trimmed().split(' ').value(1));
            }
        }
        return users;
    }

    crypto::PrivateKey m_key;
    crypto::PrivateKey m_otherKey;
    QString m_publicKeyDir;
    QString m_emptyPublicKeyDir;
    QString m_pamFolder;
    quint16 m_serverPort{0};
    quint16 m_vncServerPort{0};
    quint16 m_workerManagerPort{0};
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<QProcess> m_server;
    QByteArray m_log;
};

CORLAN_TEST_GUILESS_MAIN(ServerProcessTest)

#include "test_serverprocess.moc"
