/*
 * Runs the server's access-control decisions end to end over real sockets. Each test calls
 * startServer, which stores a configuration, builds a CorlanCore and a ServerUnderTest, and
 * installs the test key's public half; then ScriptedMaster connections sign the key-file challenge
 * and the test checks what each master receives and which clients the access-control manager
 * holds. The rule and toJson helpers turn short rule descriptions into the JSON that the
 * configuration stores. The test directory puts alice in teachers, bob in parents and carl in
 * students, so the three AccompaniedRules give each user a different outcome. cleanup tears down
 * the server and core after every test, so every test has to call startServer before it touches
 * m_server or m_core.
 */
#include <QtTest>

#include <QJsonArray>
#include <QTemporaryDir>

#include "AccessControlRule.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "DesktopAccessDialog.h"
#include "PluginManager.h"
#include "ServerTestSupport.h"
#include "TestDirectory.h"
#include "TestEnvironment.h"

using namespace ServerTest;
using Action = AccessControlRule::Action;
using Condition = AccessControlRule::Condition;
using Subject = AccessControlRule::Subject;
using AccessState = VncServerClient::AccessControlState;

namespace
{

const QString KeyName = QStringLiteral("teacher");
const QString Alice = QStringLiteral("alice");
const QString Bob = QStringLiteral("bob");

// Builds one rule with at most one condition. Condition::None marks the rule as ignoring
// conditions, so its action applies to every master; for example, rule("Ask", AskForPermission,
// None) asks about everybody. Any other condition is enabled on its own, with the given subject
// and argument.
AccessControlRule rule(const QString& name, Action action, Condition condition, Subject subject = Subject::None,
                       const QString& argument = {})
{
    AccessControlRule result;
    result.setName(name);
    result.setAction(action);
    if (condition == Condition::None) {
        result.setIgnoreConditions(true);
    } else {
        result.setConditionEnabled(condition, true);
        result.setConditionSubject(condition, subject);
        result.setConditionArgument(condition, argument);
    }
    return result;
}

// Serializes the rules one by one and keeps their list order in the array.
QJsonArray toJson(const QList<AccessControlRule>& rules)
{
    QJsonArray array;
    for (const auto& entry : rules) {
        array.append(entry.toJson());
    }
    return array;
}

// Teachers may always come; anybody else only while someone is already connected; the rest is
// denied because no rule allows it.
const QList<AccessControlRule> AccompaniedRules{
    rule(QStringLiteral("No students"), Action::Deny, Condition::MemberOfUserGroup, Subject::AccessingUser,
         QStringLiteral("students")),
    rule(QStringLiteral("Teachers"), Action::Allow, Condition::MemberOfUserGroup, Subject::AccessingUser,
         QStringLiteral("teachers")),
    rule(QStringLiteral("Accompanied"), Action::Allow, Condition::ComputerAlreadyBeingAccessed),
};

}

// The access-control manager behind the server protocol, with masters that authenticated by key
// file over real sockets and the core's access-control provider deciding.
class ServerAccessControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The plugin folder with the test platform and the default test directory lives from
        // initTestCase until cleanupTestCase, across all tests.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>(
            QStringList{QStringLiteral("test-platform"), QStringLiteral("test-directory-default")});
        // One key pair serves every test; startServer writes its public half under KeyName.
        m_key = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_key.isNull());
    }

    // The server was constructed from m_core.get(), so it is deleted before the core is reset.
    // Nulling m_server keeps a later cleanup from deleting it a second time.
    void cleanup()
    {
        delete m_server;
        m_server = nullptr;
        m_core.reset();
    }

    void cleanupTestCase()
    {
        m_plugins.reset();
    }

    // With rule processing on, carl is a student and hits the deny rule, bob is a parent with
    // nobody else connected, so no rule allows him, and alice is a teacher. With group restriction
    // on, only the teachers group is authorized. An empty details value means access is expected.
    void decision_data()
    {
        QTest::addColumn<bool>("restrictedToGroups");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("details");

        QTest::newRow("denied by rule") << false << QStringLiteral("carl") << QStringLiteral("Access denied by rule \"No students\"");
        QTest::newRow("no rule allows") << false << Bob << QStringLiteral("No rule allowed access");
        QTest::newRow("allowed by rule") << false << Alice << QString();
        QTest::newRow("not in an authorized group")
            << true << Bob << QStringLiteral("Accessing user not member of an authorized user group");
        QTest::newRow("in an authorized group") << true << Alice << QString();
    }

    void decision()
    {
        QFETCH(bool, restrictedToGroups);
        QFETCH(QString, username);
        QFETCH(QString, details);

        // The two modes exclude each other: restricting to groups turns rule processing off, and
        // the reverse.
        startServer([&](CorlanConfiguration& configuration) {
            configuration.setAccessRestrictedToUserGroups(restrictedToGroups);
            configuration.setAuthorizedUserGroups({QStringLiteral("teachers")});
            configuration.setAccessControlRulesProcessingEnabled(!restrictedToGroups);
            configuration.setAccessControlRules(toJson(AccompaniedRules));
        });

        ScriptedMaster master;
        QVERIFY(master.connectTo(m_server->port()));
        QVERIFY(master.signChallenge(m_key, KeyName, username));
        if (details.isEmpty()) {
            QVERIFY(master.expectAccess());
            QCOMPARE(m_server->accessControlManager().clients().size(), 1);
        } else {
            // The master receives the denial reason as text, then the connection closes, and no
            // client remains with the manager.
            QCOMPARE(master.expectDenial(), details);
            QVERIFY(master.waitForClose());
            QVERIFY(m_server->accessControlManager().clients().isEmpty());
        }
    }

    // The denial reaches the tray once per host, whether or not somebody is logged on.
    void denialIsNotifiedOnce()
    {
        startServer([](CorlanConfiguration& configuration) {
            configuration.setAccessControlRulesProcessingEnabled(true);
            configuration.setAccessControlRules(toJson(AccompaniedRules));
        });
        // While the platform reports no user in the session, the denials cannot yet reach a tray.
        platform().setAnswer(QStringLiteral("currentSessionHasUser"), false);

        // Two denials of the same user from the same host must produce a single balloon once a
        // tray is present.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ScriptedMaster master;
            QVERIFY(master.connectTo(m_server->port()));
            QVERIFY(master.signChallenge(m_key, KeyName, QStringLiteral("carl")));
            QCOMPARE(master.expectDenial(), QStringLiteral("Access denied by rule \"No students\""));
            QVERIFY(master.waitForClose());
        }

        // Only after a user is reported and a tray worker connects on the worker-manager port does
        // the held notification arrive.
        platform().setAnswer(QStringLiteral("currentSessionHasUser"), true);
        TrayWorker tray(platform(), m_workerManagerPort);
        const auto balloon = tray.receiveBalloon();
        QCOMPARE(balloon.value(0), QStringLiteral("Access control error"));
        // The host part depends on the machine, so only the text around it is compared.
        QVERIFY(balloon.value(1).startsWith(QStringLiteral("User \"carl\" at host \"")));
        QVERIFY(balloon.value(1).endsWith(
            QStringLiteral("\" attempted to access this computer but has been blocked due to access control settings.")));

        // The tool tip is forced out so that it must be the next message the tray receives, which
        // proves that no second balloon was queued ahead of it.
        m_server->status().updateTrayIconToolTip();
        QVERIFY(tray.receiveToolTip().startsWith(QStringLiteral("Labrix Service ")));
    }

    // When the teacher leaves, the master that was only allowed alongside loses access and is closed;
    // the teacher stays when the other one leaves.
    void lostAccessClosesConnection_data()
    {
        QTest::addColumn<bool>("teacherLeaves");
        QTest::newRow("teacher leaves") << true;
        QTest::newRow("accompanying user leaves") << false;
    }

    // Bob is admitted only through the Accompanied rule, because alice is already connected. When
    // one master leaves, the rules run again for whoever remains.
    void lostAccessClosesConnection()
    {
        QFETCH(bool, teacherLeaves);

        startServer([](CorlanConfiguration& configuration) {
            configuration.setAccessControlRulesProcessingEnabled(true);
            configuration.setAccessControlRules(toJson(AccompaniedRules));
        });

        ScriptedMaster teacher;
        QVERIFY(teacher.connectTo(m_server->port()));
        QVERIFY(teacher.signChallenge(m_key, KeyName, Alice));
        QVERIFY(teacher.expectAccess());

        ScriptedMaster accompanying;
        QVERIFY(accompanying.connectTo(m_server->port()));
        QVERIFY(accompanying.signChallenge(m_key, KeyName, Bob));
        QVERIFY(accompanying.expectAccess());
        QCOMPARE(m_server->accessControlManager().clients().size(), 2);

        // Both masters are references to the locals, so disconnecting through leaving acts on the
        // same socket the server sees.
        auto& leaving = teacherLeaves ? teacher : accompanying;
        auto& staying = teacherLeaves ? accompanying : teacher;
        leaving.socket().disconnectFromHost();
        // The server must count one connection before anything about the remaining master is
        // checked.
        QVERIFY(m_server->waitForConnections(1));

        if (teacherLeaves) {
            // Without alice, bob matches no allow rule, so he loses access and his connection
            // closes.
            QVERIFY(staying.waitForClose());
            QVERIFY(m_server->accessControlManager().clients().isEmpty());
        } else {
            // Nothing is expected to happen here, so the test waits a fixed time, which gives the
            // server a chance to close alice before her state is checked.
            QTest::qWait(500);
            QCOMPARE(staying.socket().state(), QAbstractSocket::ConnectedState);
            QCOMPARE(m_server->accessControlManager().clients().size(), 1);
        }
    }

    // granted tells whether the answer admits the master; askedAgain tells whether the second
    // attempt shows the question again. Always and Never are remembered, so the second attempt is
    // decided without a question. Yes and No are not remembered, and no answer refuses without
    // being remembered.
    void confirmation_data()
    {
        QTest::addColumn<DesktopAccessDialog::Choice>("choice");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("askedAgain");

        QTest::newRow("yes") << DesktopAccessDialog::ChoiceYes << true << true;
        QTest::newRow("always") << DesktopAccessDialog::ChoiceAlways << true << false;
        QTest::newRow("no") << DesktopAccessDialog::ChoiceNo << false << true;
        QTest::newRow("never") << DesktopAccessDialog::ChoiceNever << false << false;
        QTest::newRow("no answer") << DesktopAccessDialog::ChoiceNone << false << true;
    }

    // The user's answer decides; Always and Never are remembered for that user and host.
    void confirmation()
    {
        QFETCH(DesktopAccessDialog::Choice, choice);
        QFETCH(bool, granted);
        QFETCH(bool, askedAgain);

        startServer([](CorlanConfiguration& configuration) {
            configuration.setAccessControlRulesProcessingEnabled(true);
            configuration.setAccessControlRules(
                toJson({rule(QStringLiteral("Ask"), Action::AskForPermission, Condition::None)}));
        });
        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();

        // Both attempts come from the same user and host, so a remembered choice applies to the
        // second one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ScriptedMaster master;
            QVERIFY(master.connectTo(m_server->port()));
            QVERIFY(master.signChallenge(m_key, KeyName, Alice));
            // The server sends four zero bytes after authentication; they stay unread. The single
            // byte sent afterwards is the master's ClientInit, which starts access control.
            QVERIFY(master.waitForBytes(4));
            master.socket().putChar(1);

            auto* client = m_server->lastConnection().client.get();
            const auto asked = attempt == 0 || askedAgain;
            // On the first attempt, or when nothing was remembered, the client waits in Pending
            // for an answer. Otherwise the remembered choice settles it at once: Always gives
            // Successful and Never gives Failed.
            QTRY_COMPARE_WITH_TIMEOUT(client->accessControlState(), asked ? AccessState::Pending : (granted ? AccessState::Successful : AccessState::Failed), Timeout);
            if (asked) {
                answer(dialog, choice);
            }

            if (granted) {
                // An admitted master has the four zero bytes and then the ServerInit waiting.
                QVERIFY(master.waitForBytes(4 + serverInit().size()));
                QCOMPARE(master.socket().readAll(), QByteArray(4, 0) + serverInit());
                // The details read "User confirmed access" only when the user was asked; a
                // remembered Always leaves them empty. A refusal reports the same text whether it
                // was asked or remembered.
                QCOMPARE(client->accessControlDetails(), asked ? QStringLiteral("User confirmed access") : QString());
            } else {
                QVERIFY(master.waitForClose());
                QCOMPARE(client->accessControlDetails(), QStringLiteral("User has denied access"));
            }
            master.socket().disconnectFromHost();
            // Waiting for zero connections keeps the first master from still being connected when
            // the second attempt starts.
            QVERIFY(m_server->waitForConnections(0));
        }
    }

    // The worker showing the question dies; the question stays open until it times out and refuses
    // the master, and a second master that needs a question waits for it instead of sharing the
    // answer meant for the first one.
    void workerDiesMidQuestion_data()
    {
        QTest::addColumn<bool>("secondMaster");
        QTest::newRow("single master") << false;
        QTest::newRow("second master waiting") << true;
    }

    void workerDiesMidQuestion()
    {
        QFETCH(bool, secondMaster);

        startServer([](CorlanConfiguration& configuration) {
            configuration.setAccessControlRulesProcessingEnabled(true);
            configuration.setAccessControlRules(
                toJson({rule(QStringLiteral("Ask"), Action::AskForPermission, Condition::None)}));
        });
        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();
        // The question is set to abort after QuestionTimeout, so an unanswered question ends on
        // its own.
        dialog.setAbortTimeout(QuestionTimeout);

        ScriptedMaster first;
        auto* firstClient = askedClient(first, Alice);
        QVERIFY(firstClient);
        QTRY_COMPARE_WITH_TIMEOUT(firstClient->accessControlState(), AccessState::Pending, Timeout);

        killDesktopAccessWorker(dialog);
        // The worker's death alone does not end the question; the client stays Pending.
        QCOMPARE(firstClient->accessControlState(), AccessState::Pending);

        ScriptedMaster second;
        VncServerClient* secondClient = nullptr;
        if (secondMaster) {
            secondClient = askedClient(second, Bob);
            QVERIFY(secondClient);
            // A second master that needs a question waits while the first question is still open,
            // instead of getting its own question.
            QTRY_COMPARE_WITH_TIMEOUT(secondClient->accessControlState(), AccessState::Waiting, Timeout);
        }

        // The dead worker's question ends unanswered and refuses the master it was asked for.
        QVERIFY(first.waitForClose());
        // The expired question counts as a refusal by the user.
        QCOMPARE(firstClient->accessControlState(), AccessState::Failed);
        QCOMPARE(firstClient->accessControlDetails(), QStringLiteral("User has denied access"));
        // The second master is still Waiting and is not among the manager's clients.
        QVERIFY(m_server->accessControlManager().clients().isEmpty());

        if (secondMaster) {
            // Now the second master gets its own question, and its answer admits only it.
            QTRY_COMPARE_WITH_TIMEOUT(secondClient->accessControlState(), AccessState::Pending, Timeout);
            answer(dialog, DesktopAccessDialog::ChoiceYes);
            QVERIFY(second.waitForBytes(4 + serverInit().size()));
            QCOMPARE(second.socket().readAll(), QByteArray(4, 0) + serverInit());
            // The Yes answer admits the second client only; the refused first one stays out.
            QCOMPARE(m_server->accessControlManager().clients(), QList<VncServerClient*>{secondClient});
        }
    }

private:
    // Abort timeout in milliseconds for the question in workerDiesMidQuestion.
    static constexpr int QuestionTimeout = 6000;

    // A master that authenticated and sent its ClientInit, so that access control runs for it.
    VncServerClient* askedClient(ScriptedMaster& master, const QString& username)
    {
        // The count is taken before connecting, so waiting for one more connection makes
        // lastConnection refer to this master. Any failed step returns nullptr, which callers
        // check with QVERIFY.
        const auto connections = m_server->connectionCount();
        if (!master.connectTo(m_server->port()) || !master.signChallenge(m_key, KeyName, username) ||
            !master.waitForBytes(4) || !m_server->waitForConnections(connections + 1)) {
            return nullptr;
        }
        // The ClientInit byte; access control starts only after it arrives.
        master.socket().putChar(1);
        return m_server->lastConnection().client.get();
    }

    // Ends the worker process of the open question the way a crash does.
    void killDesktopAccessWorker(DesktopAccessDialog& dialog)
    {
        // Every running QProcess child of the worker manager is killed, not only the dialog's
        // worker; the loop then waits until the manager reports that the dialog feature's worker
        // has stopped.
        auto& workerManager = m_server->featureWorkerManager();
        const auto uid = dialog.desktopAccessDialogFeature().uid();
        for (auto* process : workerManager.findChildren<QProcess*>()) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(!workerManager.isWorkerRunning(uid), Timeout);
    }

    TestPlatform& platform()
    {
        // Valid only between initTestCase and cleanupTestCase, while m_plugins exists.
        return *m_plugins->platform();
    }

    void startServer(const std::function<void(CorlanConfiguration&)>& change)
    {
        // The baseline is key-file authentication with no group restriction, rule processing off
        // and no rules; change is applied on top of it, so each test sets only what differs. The
        // configuration is stored before the core is built, so the core reads it.
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
            configuration.setAccessRestrictedToUserGroups(false);
            configuration.setAccessControlRulesProcessingEnabled(false);
            configuration.setAccessControlRules({});
            change(configuration);
        });

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("ServerAccessControlTest"));
        // Group membership is set on each TestDirectory plugin object the core loaded.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (auto* directory = qobject_cast<TestDirectory*>(object)) {
                directory->setGroupsOfUsers({{Alice, {QStringLiteral("teachers")}},
                                             {Bob, {QStringLiteral("parents")}},
                                             {QStringLiteral("carl"), {QStringLiteral("students")}}});
            }
        }

        // A new temporary key folder for each server; the public key goes into the folder named
        // KeyName, where key-file authentication looks it up.
        m_publicKeys = std::make_unique<QTemporaryDir>();
        m_core->configuration()->setPublicKeyBaseDir(m_publicKeys->path());
        QVERIFY(QDir(m_publicKeys->path()).mkpath(KeyName));
        QVERIFY(m_key.toPublicKey().toPEMFile(m_core->filesystem()->publicKeyPath(KeyName)));

        // A free port for each server's feature worker manager; TrayWorker connects to this port.
        m_workerManagerPort = freeLocalPort();
        m_core->configuration()->setFeatureWorkerManagerPort(m_workerManagerPort);
        m_server = new ServerUnderTest(m_core.get());
        // Resetting the platform after the server is built clears recorded calls and answers, so
        // tests set platform answers after startServer.
        platform().reset();
    }

    // What the desktop-access worker reports when the user has answered.
    void answer(DesktopAccessDialog& dialog, DesktopAccessDialog::Choice choice)
    {
        // Builds the feature message that the worker sends with the user's choice as an int
        // argument, and hands it to the dialog as if it came from the worker; the dialog must
        // accept it.
        const auto command = static_cast<int>(DesktopAccessDialog::Command::ReportDesktopAccessChoice);
        QVERIFY(dialog.handleFeatureMessageFromWorker(
            *m_server, FeatureMessage(dialog.desktopAccessDialogFeature().uid(), command)
                           .setArgument(DesktopAccessDialog::Argument::Choice, int(choice))));
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<QTemporaryDir> m_publicKeys;
    // Raw pointer owned by the test; created in startServer and deleted in cleanup.
    ServerUnderTest* m_server{nullptr};
    int m_workerManagerPort{0};
    crypto::PrivateKey m_key;
};

CORLAN_TEST_GUILESS_MAIN(ServerAccessControlTest)
#include "test_serveraccesscontrol.moc"
