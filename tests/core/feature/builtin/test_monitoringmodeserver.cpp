/*
 * Runs the monitoring mode of a server core against the test platform and real local sockets. init
 * stores the session-metadata setting and scripts the platform's user, session and environment
 * answers. Each test then starts the core through startCore and connects MasterConnection objects
 * through m_listener. Queries and pings go in through handleFeatureMessage with a master's context
 * and come back on that socket. pushedState drives sendAsyncFeatureMessages and reads up to a ping
 * echo, so a test sees exactly what one round pushed to one connection.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QtTest>

#include <memory>

#include "BuiltinFeatures.h"
#include "BuiltinTestSupport.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "MonitoringMode.h"
#include "SystemTrayIcon.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

using CoreTestSupport::PluginFolder;

namespace
{

// Fixed feature uids the test sends under and expects back on replies and pushes. monitoringUid
// carries the ping and interval commands, and pushedState uses it to mark the end of a round.
const Feature::Uid monitoringUid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"));
const Feature::Uid applicationVersionUid(QStringLiteral("58f5d5d5-9929-48f4-a995-f221c150ae26"));
const Feature::Uid activeFeaturesUid(QStringLiteral("a0a96fba-425d-414a-aaf4-352b76d7c4f3"));
const Feature::Uid userInfoUid(QStringLiteral("79a5e74d-50bd-4aab-8012-0e70dc08cc72"));
const Feature::Uid sessionInfoUid(QStringLiteral("699ed9dd-f58b-477b-a0af-df8105571b3c"));
const Feature::Uid screensUid(QStringLiteral("d5bbc486-7bc5-4c36-a9a8-1566c8b0091a"));
const Feature::Uid identifyUserUid(QStringLiteral("7310707d-3918-460d-a949-b060bcc4074e"));

using Argument = MonitoringMode::Argument;

}

// A server core with the recording platform: the monitoring mode's queries, answers and pushes
// reach masters over real local sockets.
class MonitoringModeServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_plugins = std::make_unique<PluginFolder>();
        // The configuration is stored before any core exists, since startCore builds the core
        // afterwards. It makes the session metadata come from the CLASSROOM environment variable.
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setSessionMetaDataContent(PlatformSessionFunctions::SessionMetaDataContent::EnvironmentVariable);
            configuration.setSessionMetaDataEnvironmentVariable(QStringLiteral("CLASSROOM"));
        });

        m_platform = m_plugins->platform();
        // The platform comes from the plug-in folder and is reset, so scripted answers and
        // recorded calls from an earlier test do not carry over.
        m_platform->reset();
        m_platform->setCurrentUser(QStringLiteral("ann"), QStringLiteral("Ann Example"));
        m_platform->setSession({7, 42, QStringLiteral("10.0.0.9"), QStringLiteral("client-9"), QStringLiteral("host-9"), {}});
        // The environment answer supplies R101 for CLASSROOM, and the session-info reply shows it
        // under the key "10".
        m_platform->setAnswer(QStringLiteral("currentSessionEnvironmentVariables"),
                              QVariant::fromValue(PlatformSessionFunctions::EnvironmentVariables{
                                  {QStringLiteral("CLASSROOM"), QStringLiteral("R101")}}));

        // Listens on any free local port. Masters connect here, and intervals are recorded against
        // the server end of each such connection.
        QVERIFY(m_listener.listen(QHostAddress::LocalHost));
    }

    void cleanup()
    {
        // The server is deleted before its core, and the listener is closed before the plug-in
        // folder that provided the platform goes.
        delete m_server;
        m_server = nullptr;
        m_core.reset();
        m_listener.close();
        m_plugins.reset();
    }

    void pingAndInterval()
    {
        startCore();
        MasterConnection master;
        QVERIFY(master.connect(m_listener));

        // Command 0 on the monitoring uid is a ping: the master gets the same uid, command and
        // arguments back.
        const auto ping =
            FeatureMessage(monitoringUid, 0).setArgument(Argument::UserIdentity, QStringLiteral("echo"));
        QVERIFY(monitoringMode().handleFeatureMessage(*m_server, master.context(), ping));
        FeatureMessage echo;
        QVERIFY(master.receive(echo));
        QCOMPARE(echo.featureUid(), ping.featureUid());
        QCOMPARE(echo.command(), ping.command());
        QCOMPARE(echo.arguments(), ping.arguments());

        // No reply to the interval: the next message on the connection is the following echo.
        QVERIFY(monitoringMode().handleFeatureMessage(
            *m_server, master.context(),
            FeatureMessage(monitoringUid, 1).setArgument(Argument::MinimumFramebufferUpdateInterval, 40)));
        // The interval is recorded against the server end of this master's connection, with the
        // value 40 as given.
        QCOMPARE(m_server->intervals().size(), 1);
        QCOMPARE(m_server->intervals().first().first, master.serverEnd());
        QCOMPARE(m_server->intervals().first().second, 40);

        // Command 2 on the monitoring uid is not handled.
        QVERIFY(!monitoringMode().handleFeatureMessage(*m_server, master.context(), FeatureMessage(monitoringUid, 2)));

        // A ping without arguments is echoed with an empty map, and reading it next proves no
        // reply to the interval was queued before it.
        QVERIFY(monitoringMode().handleFeatureMessage(*m_server, master.context(), FeatureMessage(monitoringUid, 0)));
        QVERIFY(master.receive(echo));
        QCOMPARE(echo.featureUid(), monitoringUid);
        QVERIFY(echo.arguments().isEmpty());
    }

    void queries()
    {
        startCore();
        MasterConnection master;
        QVERIFY(master.connect(m_listener));

        const auto* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);

        // Each query uid is paired with the arguments its reply must carry, keyed by argument
        // numbers as strings. The version comes from the core's configuration and the screen entry
        // from the primary screen. Active features reply with an empty list, since nothing is
        // running yet.
        const QList<QPair<Feature::Uid, QVariantMap>> expectedReplies{
            {applicationVersionUid,
             {{QStringLiteral("5"), static_cast<int>(m_core->configuration()->applicationVersion())}}},
            {userInfoUid, {{QStringLiteral("0"), QStringLiteral("ann")}, {QStringLiteral("1"), QStringLiteral("Ann Example")}}},
            {sessionInfoUid,
             {{QStringLiteral("2"), m_core->sessionId()},
              {QStringLiteral("6"), 42},
              {QStringLiteral("7"), QStringLiteral("host-9")},
              {QStringLiteral("8"), QStringLiteral("10.0.0.9")},
              {QStringLiteral("9"), QStringLiteral("client-9")},
              {QStringLiteral("10"), QStringLiteral("R101")}}},
            {screensUid,
             {{QStringLiteral("3"),
               QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("Screen 1")},
                                        {QStringLiteral("geometry"), screen->geometry()}}}}}},
            {activeFeaturesUid, {{QStringLiteral("0"), QStringList()}}}};

        for (const auto& [featureUid, arguments] : expectedReplies) {
            // The command of a query is not looked at.
            QVERIFY(monitoringMode().handleFeatureMessage(*m_server, master.context(), FeatureMessage(featureUid, 5)));
            FeatureMessage reply;
            QVERIFY(master.receive(reply));
            QCOMPARE(reply.featureUid(), featureUid);
            // Every reply uses command 0, whatever command the query had.
            QCOMPARE(reply.command(), 0);
            QCOMPARE(reply.arguments(), arguments);
        }

        // A uid the monitoring mode does not know is not handled, and nothing is read back for it.
        QVERIFY(!monitoringMode().handleFeatureMessage(*m_server, master.context(),
                                                       FeatureMessage(QUuid::createUuid(), 0)));
    }

    void pushesChangedStatePerConnection()
    {
        startCore();
        MasterConnection first;
        MasterConnection second;
        QVERIFY(first.connect(m_listener));
        QVERIFY(second.connect(m_listener));

        // No feature has been active yet, so there is no active-features version to send.
        const QList<Feature::Uid> knownPieces{userInfoUid, sessionInfoUid, screensUid};
        // The first round to a fresh connection sends user, session and screen info, in that
        // order.
        QCOMPARE(featureUids(pushedState(first)), knownPieces);
        // A second round right after sends nothing, since nothing changed for this connection.
        QVERIFY(pushedState(first).isEmpty());

        const auto trayIconUid = m_core->builtinFeatures()->systemTrayIcon().systemTrayIconFeature().uid();
        // Starting an unmanaged session worker for the tray icon makes it active, and
        // updateActiveFeatures picks that up as a new version.
        QVERIFY(m_server->featureWorkerManager().startUnmanagedSessionWorker(trayIconUid));
        monitoringMode().updateActiveFeatures();

        const auto firstPush = pushedState(first);
        // The first master gets only the changed piece, with the tray icon uid listed as a string.
        QCOMPARE(featureUids(firstPush), QList<Feature::Uid>{activeFeaturesUid});
        QCOMPARE(firstPush.first().argument(Argument::ActiveFeaturesList).toStringList(),
                 QStringList{trayIconUid.toString()});

        // The second master has been sent nothing yet: it gets every known piece.
        QCOMPARE(featureUids(pushedState(second)), QList<Feature::Uid>{activeFeaturesUid} + knownPieces);
        // Each connection keeps its own record of what it was sent, so after these rounds neither
        // master gets anything more.
        QVERIFY(pushedState(second).isEmpty());
        QVERIFY(pushedState(first).isEmpty());

        // Another active feature is a new version; a refresh without change is none.
        QVERIFY(m_server->featureWorkerManager().startUnmanagedSessionWorker(identifyUserUid));
        monitoringMode().updateActiveFeatures();
        QCOMPARE(featureUids(pushedState(first)), QList<Feature::Uid>{activeFeaturesUid});
        // The active set is the same as before, so there is no new version and nothing is pushed.
        monitoringMode().updateActiveFeatures();
        QVERIFY(pushedState(first).isEmpty());
    }

    void userPushedOnlyOnceFound()
    {
        // The answer is set before startCore, so the core's first check already finds no user.
        m_platform->setAnswer(QStringLiteral("currentSessionHasUser"), false);
        startCore();
        MasterConnection master;
        QVERIFY(master.connect(m_listener));

        // User info is left out of the first push while no user is present.
        QCOMPARE(featureUids(pushedState(master)), (QList<Feature::Uid>{sessionInfoUid, screensUid}));

        QVERIFY(monitoringMode().handleFeatureMessage(*m_server, master.context(), FeatureMessage(userInfoUid, 0)));
        FeatureMessage reply;
        QVERIFY(master.receive(reply));
        // Queried directly, user info comes back with two empty strings.
        QCOMPARE(reply.arguments(), (QVariantMap{{QStringLiteral("0"), QString()}, {QStringLiteral("1"), QString()}}));

        // The session is asked again every second until somebody has logged on.
        m_platform->setAnswer(QStringLiteral("currentSessionHasUser"), true);
        QList<FeatureMessage> pushed;
        // Polls in 100 ms steps for up to ten seconds. The session is checked once a second, so
        // the push shows up after a few rounds.
        for (QDeadlineTimer deadline(10000); pushed.isEmpty() && !deadline.hasExpired();) {
            QTest::qWait(100);
            pushed = pushedState(master);
        }
        // Only user info is pushed once a user is found, carrying the login name given to
        // setCurrentUser.
        QCOMPARE(featureUids(pushed), QList<Feature::Uid>{userInfoUid});
        QCOMPARE(pushed.first().argument(Argument::UserLoginName).toString(), QStringLiteral("ann"));
    }

    void identifyUserRequests()
    {
        startCore();
        MasterConnection master;
        QVERIFY(master.connect(m_listener));

        // Command 3 on the identify-user uid starts a worker for that feature, through exactly one
        // runProgramAsUser call on the platform.
        QVERIFY(monitoringMode().handleFeatureMessage(*m_server, master.context(), FeatureMessage(identifyUserUid, 3)));
        // The question goes to a worker in the user's session.
        QVERIFY(m_server->featureWorkerManager().isWorkerRunning(identifyUserUid));
        QCOMPARE(m_platform->callsOf(QStringLiteral("runProgramAsUser")).size(), 1);

        // An answer needs the request id; one with an id nobody asked under reaches no master.
        QVERIFY(!monitoringMode().handleFeatureMessageFromWorker(
            *m_server, FeatureMessage(identifyUserUid, 0).setArgument(Argument::UserIdentity, QStringLiteral("Ann"))));
        // The answer without a request id is refused and leaves the worker running.
        QVERIFY(m_server->featureWorkerManager().isWorkerRunning(identifyUserUid));
        QVERIFY(!monitoringMode().handleFeatureMessageFromWorker(
            *m_server, FeatureMessage(identifyUserUid, 0)
                           .setArgument(Argument::UserIdentity, QStringLiteral("Ann"))
                           .setArgument(Argument::UserIdentificationContextId, QUuid::createUuid())));
        // An answer under a request id nobody asked under is refused too, but the worker is
        // stopped after it.
        QVERIFY(!m_server->featureWorkerManager().isWorkerRunning(identifyUserUid));
    }

private:
    // The core is built late so each test can script the platform first. It picks up the
    // configuration stored in init and gets a free worker manager port.
    void startCore()
    {
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("MonitoringModeServerTest"));
        m_core->configuration()->setFeatureWorkerManagerPort(freeLocalPort());
        // Found by the monitoring mode among the core's children, as the server program's object.
        m_server = new RecordingServer(m_core.get());
        // The first user and session queries run in the thread pool.
        QThreadPool::globalInstance()->waitForDone();
    }

    // Looked up through the core on every call, so it always addresses the current test's core.
    MonitoringMode& monitoringMode() const
    {
        return m_core->builtinFeatures()->monitoringMode();
    }

    // What one round of asynchronous messages sends to the master: everything before the echo of a
    // ping that follows it.
    QList<FeatureMessage> pushedState(MasterConnection& master)
    {
        // Pushes the pending state, then pings. The echo is queued after whatever was pushed, so
        // reading up to the echo collects exactly one round. The loop also stops when receive
        // fails, returning what was read so far.
        monitoringMode().sendAsyncFeatureMessages(*m_server, master.context());
        monitoringMode().handleFeatureMessage(*m_server, master.context(), FeatureMessage(monitoringUid, 0));

        QList<FeatureMessage> messages;
        FeatureMessage message;
        while (master.receive(message) && message.featureUid() != monitoringUid) {
            messages.append(message);
        }
        return messages;
    }

    // Maps messages to their uids in order, so tests can compare which pieces came and in what
    // order.
    static QList<Feature::Uid> featureUids(const QList<FeatureMessage>& messages)
    {
        QList<Feature::Uid> uids;
        for (const auto& message : messages) {
            uids.append(message.featureUid());
        }
        return uids;
    }

    std::unique_ptr<PluginFolder> m_plugins;
    // Owned by the plug-in folder and only borrowed here.
    TestPlatform* m_platform{nullptr};
    std::unique_ptr<CorlanCore> m_core;
    RecordingServer* m_server{nullptr};
    // Accepts the master connections that each MasterConnection opens through it.
    QTcpServer m_listener;
};

CORLAN_TEST_MAIN(MonitoringModeServerTest)
#include "test_monitoringmodeserver.moc"
