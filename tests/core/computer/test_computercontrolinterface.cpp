/*
 * Tests ComputerControlInterface against a CorlanTestServer on localhost, along with its behaviour
 * that needs no connection: setters, naming, properties and list helpers. initTestCase builds one
 * CorlanCore for the whole run, and init restores the shared configuration before every test
 * function and data row. Connected tests call connectTo, which waits for the Connected state, and
 * then learnServerVersion, because what the interface queries depends on the server version. sync
 * puts a marker message behind everything the interface has sent and waits for the server to
 * record it, so counts and absences are checked only after all earlier messages have arrived.
 */
#include <QHostInfo>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "CorlanTestServer.h"
#include "../feature/LogCapture.h"
#include "MonitoringMode.h"
#include "TestEnvironment.h"

using Version = CorlanCore::ApplicationVersion;
using Quality = VncConnectionConfiguration::Quality;
using UpdateMode = ComputerControlInterface::UpdateMode;
using State = ComputerControlInterface::State;
using Flag = VncConnection::ControlFlag;

namespace
{

// Upper bound in ms for every QTRY wait. Each wait ends as soon as its condition holds, so this
// size only matters when a test fails.
constexpr int Timeout = 15000;
// Set by init. Rows and checks that expect the monitoring interval back from the server use this
// constant, so they follow it if it changes.
constexpr int MonitoringUpdateInterval = 700;
// Kept small so that each raw full-screen update is only 12304 bytes.
const QSize ScreenSize(64, 48);

// Captures what operator<< writes to QDebug. trimmed() removes the space that QDebug appends after
// an item.
template<typename T>
QString debugText(const T& value)
{
    QString text;
    QDebug(&text) << value;
    return text.trimmed();
}

}

class ComputerControlInterfaceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ComputerControlInterfaceTest"));
        // The token needs the right size, but its contents do not matter, because CorlanTestServer
        // drops the token message without reading it.
        m_core->credentials()->setToken(
            crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
    }

    void init()
    {
        // Runs before each test function and each data row. Settings a test changes, such as the
        // polling interval, are back to these values before the next one starts.
        auto& configuration = *m_core->configuration();
        configuration.setComputerNameSource(Computer::NameSource::Default);
        // -1 is the unpolled baseline. The polled row of serverVersionGatesQueries replaces it
        // before connecting.
        configuration.setComputerStatePollingInterval(-1);
        configuration.setComputerMonitoringUpdateInterval(MonitoringUpdateInterval);
        configuration.setComputerMonitoringImageQuality(Quality::Low);
        configuration.setRemoteDeskImageQuality(Quality::High);
    }

    void cleanupTestCase()
    {
        // Destroys the core at the end of the run, while m_plugins still exists.
        m_core.reset();
    }

    void computerParsesNumericHostAddresses()
    {
        const QUuid uid = QUuid::createUuid();
        // A numeric host string is parsed into a QHostAddress, and the other constructor arguments
        // come back unchanged.
        const Computer address(uid, QStringLiteral("PC 3"), QStringLiteral("10.1.2.3"), QStringLiteral("00:11:22:33:44:55"),
                               QStringLiteral("Room 1"));
        QCOMPARE(address.networkObjectUid(), uid);
        QCOMPARE(address.displayName(), QStringLiteral("PC 3"));
        QCOMPARE(address.parsedHostAddress(), QHostAddress(QStringLiteral("10.1.2.3")));
        QCOMPARE(address.macAddress(), QStringLiteral("00:11:22:33:44:55"));
        QCOMPARE(address.location(), QStringLiteral("Room 1"));

        // A host name is not resolved: the parsed address stays null while the text is kept.
        const Computer name(uid, {}, QStringLiteral("pc07"));
        QVERIFY(name.parsedHostAddress().isNull());
        QCOMPARE(name.hostAddress(), QStringLiteral("pc07"));
    }

    void initialValuesAndDefaultIntervals()
    {
        ComputerControlInterface computer(Computer({}, QStringLiteral("PC"), QStringLiteral("10.0.0.5")));

        // Defaults before start(): Minimal mode, no connection, session id -1, and empty sizes and
        // framebuffer.
        QCOMPARE(computer.pingInterval(), 10000);
        QCOMPARE(computer.connectionWatchdogTimeout(), 20000);
        QCOMPARE(ComputerControlInterface::ServerVersionQueryTimeout, 5000);
        QCOMPARE(computer.state(), State::Disconnected);
        QCOMPARE(computer.serverVersion(), Version::Unknown);
        QCOMPARE(computer.updateMode(), UpdateMode::Minimal);
        QCOMPARE(computer.sessionInfo().id, -1);
        QCOMPARE(computer.scaledFramebufferSize(), QSize());
        QCOMPARE(computer.screenSize(), QSize());
        QVERIFY(computer.framebuffer().isNull());
        QVERIFY(!computer.hasValidFramebuffer());
        QVERIFY(computer.isMessageQueueEmpty());
        QVERIFY(computer.connection() == nullptr);
    }

    void portGivenToConnection_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("expectedPort");

        // 0 and -1 fall back to the port of a default-constructed VncConnection, while 11500 is
        // used as given.
        const int defaultPort = VncConnection().port();
        QTest::newRow("0") << 0 << defaultPort;
        QTest::newRow("-1") << -1 << defaultPort;
        QTest::newRow("11500") << 11500 << 11500;
    }

    void portGivenToConnection()
    {
        QFETCH(int, port);
        QFETCH(int, expectedPort);

        ComputerControlInterface computer(Computer({}, {}, QStringLiteral("127.0.0.1")), port);
        // The connection object exists right after start(), before anything is reached, so its
        // port can be read. stop() removes it again.
        computer.start();
        QVERIFY(computer.connection());
        QCOMPARE(computer.connection()->vncConnection()->port(), expectedPort);
        computer.stop();
        QVERIFY(computer.connection() == nullptr);
        QCOMPARE(computer.state(), State::Disconnected);
    }

    void emptyHostAddressMakesNoConnection()
    {
        ComputerControlInterface computer;
        const LogCapture log;
        // The scaled size is kept even though no connection is made.
        computer.start(QSize(160, 90));

        QCOMPARE(LogCapture::count(QStringLiteral("computer host address is empty!")), 1);

        QVERIFY(computer.connection() == nullptr);
        QCOMPARE(computer.state(), State::Disconnected);
        QCOMPARE(computer.scaledFramebufferSize(), QSize(160, 90));
    }

    // What the interface asks and how it paces itself once it knows the server's version.
    void serverVersionGatesQueries_data()
    {
        QTest::addColumn<Version>("version");
        QTest::addColumn<int>("statePollingInterval");
        QTest::addColumn<bool>("screensQueried");
        QTest::addColumn<bool>("sessionInfoQueried");
        QTest::addColumn<bool>("intervalSent");
        QTest::addColumn<bool>("paced");
        QTest::addColumn<Quality>("quality");

        // A 4.6 server gets no screen, session or interval query, is paced to the update interval
        // and keeps Highest quality. 4.7 adds screens and the interval message without pacing, and
        // from 4.8 on, session info and Low quality follow.
        QTest::newRow("4.6") << Version::Version_4_6 << -1 << false << false << false << true << Quality::Highest;
        QTest::newRow("4.7") << Version::Version_4_7 << -1 << true << false << true << false << Quality::Highest;
        QTest::newRow("4.8") << Version::Version_4_8 << -1 << true << true << true << false << Quality::Low;
        QTest::newRow("4.11") << Version::Version_4_11 << -1 << true << true << true << false << Quality::Low;
        // polling asks for the session, but screens and the interval only follow state changes
        QTest::newRow("4.11 polled") << Version::Version_4_11 << 150 << false << true << false << true << Quality::Low;
    }

    void serverVersionGatesQueries()
    {
        QFETCH(Version, version);
        QFETCH(int, statePollingInterval);
        QFETCH(bool, screensQueried);
        QFETCH(bool, sessionInfoQueried);
        QFETCH(bool, intervalSent);
        QFETCH(bool, paced);
        QFETCH(Quality, quality);

        // Set before connecting, so the new connection starts with this polling interval.
        m_core->configuration()->setComputerStatePollingInterval(statePollingInterval);

        CorlanTestServer server(ScreenSize, version);
        const auto computer = connectTo(server, UpdateMode::Monitoring);
        // Which queries are made depends on the version, so none of the expectations applies until
        // the version is known.
        learnServerVersion(*computer, server);

        // Positive expectations are waited for. Negative ones can only be checked after sync,
        // which proves that any earlier query would have arrived by then.
        if (screensQueried) {
            QTRY_VERIFY_WITH_TIMEOUT(!server.received(CorlanTestServer::QueryScreensFeatureUid).isEmpty(), Timeout);
        }
        if (sessionInfoQueried) {
            QTRY_VERIFY_WITH_TIMEOUT(!server.received(CorlanTestServer::SessionInfoFeatureUid).isEmpty(), Timeout);
        }
        if (paced) {
            // the state is polled: the active features are asked again and again
            QTRY_VERIFY_WITH_TIMEOUT(server.received(CorlanTestServer::QueryActiveFeaturesFeatureUid).size() >= 3,
                                     Timeout);
        }
        sync(*computer, server);

        QCOMPARE(!server.received(CorlanTestServer::QueryScreensFeatureUid).isEmpty(), screensQueried);
        QCOMPARE(!server.received(CorlanTestServer::SessionInfoFeatureUid).isEmpty(), sessionInfoQueried);
        // Command 1 of the monitoring feature carries the update interval, and lastInterval reads
        // its newest value.
        QCOMPARE(!server.received(CorlanTestServer::MonitoringModeFeatureUid, 1).isEmpty(), intervalSent);
        if (intervalSent) {
            QCOMPARE(lastInterval(server), MonitoringUpdateInterval);
        }

        const auto vnc = computer->connection()->vncConnection();
        // Pacing shows up on the VNC connection as the PaceToUpdateInterval flag.
        QCOMPARE(vnc->isControlFlagSet(Flag::PaceToUpdateInterval), paced);
        QCOMPARE(vnc->quality(), quality);

        // Data that was never queried must stay at its default in the interface.
        if (!screensQueried) {
            QVERIFY(computer->screens().isEmpty());
        }
        if (!sessionInfoQueried) {
            QCOMPARE(computer->sessionInfo(), PlatformSessionFunctions::SessionInfo());
        }
    }

    void updateModes_data()
    {
        QTest::addColumn<Version>("version");
        // mode is an int so that rows can pass -1 and 5, which lie outside the enum.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("interval");
        QTest::addColumn<Quality>("quality");
        QTest::addColumn<bool>("skipHostPing");
        QTest::addColumn<bool>("presentCompleteFrames");
        QTest::addColumn<bool>("skipFramebufferUpdates");

        const auto v411 = Version::Version_4_11;
        // The interval column is the value of the newest command-1 message: Minimal sends 5000,
        // both monitoring modes send the configured interval, and the other modes send -1.
        // lastInterval gives 0 when no such message exists, so every row also requires one to have
        // been sent.
        QTest::newRow("Minimal") << v411 << int(UpdateMode::Minimal) << 5000 << Quality::Lowest << false << false << false;
        QTest::newRow("MonitoringNoPing") << v411 << int(UpdateMode::MonitoringNoPing) << MonitoringUpdateInterval
                                          << Quality::Low << true << false << false;
        QTest::newRow("Monitoring") << v411 << int(UpdateMode::Monitoring) << MonitoringUpdateInterval << Quality::Low
                                    << false << false << false;
        QTest::newRow("Live") << v411 << int(UpdateMode::Live) << -1 << Quality::High << false << true << false;
        QTest::newRow("MessagesOnly") << v411 << int(UpdateMode::MessagesOnly) << -1 << Quality::Lowest << true
                                      << false << true;
        // Out-of-range modes expect Highest quality, an interval of -1 and none of the three
        // control flags.
        QTest::newRow("negative") << v411 << -1 << -1 << Quality::Highest << false << false << false;
        QTest::newRow("above MessagesOnly") << v411 << 5 << -1 << Quality::Highest << false << false << false;
        // Against 4.7 the quality stays Highest in both rows, while the interval and the
        // complete-frames flag still follow the mode.
        QTest::newRow("Minimal on 4.7") << Version::Version_4_7 << int(UpdateMode::Minimal) << 5000 << Quality::Highest
                                        << false << false << false;
        QTest::newRow("Live on 4.7") << Version::Version_4_7 << int(UpdateMode::Live) << -1 << Quality::Highest
                                     << false << true << false;
    }

    void updateModes()
    {
        QFETCH(Version, version);
        QFETCH(int, mode);
        QFETCH(int, interval);
        QFETCH(Quality, quality);
        QFETCH(bool, skipHostPing);
        QFETCH(bool, presentCompleteFrames);
        QFETCH(bool, skipFramebufferUpdates);

        CorlanTestServer server(ScreenSize, version);
        // learnServerVersion and the first sync let the version-driven setup settle, so the
        // messages checked later follow the mode switch.
        const auto computer = connectTo(server, UpdateMode::Monitoring);
        learnServerVersion(*computer, server);
        sync(*computer, server);

        computer->setUpdateMode(UpdateMode(mode));
        // Waits until the interval message sent for the new mode has been recorded, so
        // lastInterval sees it.
        sync(*computer, server);

        // updateMode() returns the value as set, even when it lies outside the enum's range.
        QCOMPARE(int(computer->updateMode()), mode);
        QCOMPARE(lastInterval(server), interval);

        const auto vnc = computer->connection()->vncConnection();
        QCOMPARE(vnc->quality(), quality);
        QCOMPARE(vnc->isControlFlagSet(Flag::SkipHostPing), skipHostPing);
        QCOMPARE(vnc->isControlFlagSet(Flag::PresentCompleteFrames), presentCompleteFrames);
        QCOMPARE(vnc->isControlFlagSet(Flag::SkipFramebufferUpdates), skipFramebufferUpdates);
    }

    // The answers come back through the feature manager to the interface's setters.
    void answersReachInterface_data()
    {
        QTest::addColumn<Version>("version");
        QTest::addColumn<bool>("screensKnown");
        QTest::addColumn<bool>("sessionInfoKnown");

        QTest::newRow("4.6") << Version::Version_4_6 << false << false;
        QTest::newRow("4.7") << Version::Version_4_7 << true << false;
        QTest::newRow("4.11") << Version::Version_4_11 << true << true;
    }

    void answersReachInterface()
    {
        QFETCH(Version, version);
        QFETCH(bool, screensKnown);
        QFETCH(bool, sessionInfoKnown);

        // Every field has a different value, so the comparison at the end catches any field taken
        // from the wrong argument.
        const PlatformSessionFunctions::SessionInfo sessionInfo{
            4, 321, QStringLiteral("10.0.0.99"), QStringLiteral("thin99"), QStringLiteral("ts01"), QStringLiteral("seat")};
        const QVariantList screens{
            QVariantMap{{QStringLiteral("name"), QStringLiteral("DP-1")}, {QStringLiteral("geometry"), QRect(0, 0, 1920, 1080)}},
            QVariantMap{{QStringLiteral("name"), QStringLiteral("DP-2")},
                        {QStringLiteral("geometry"), QRect(1920, 0, 1280, 1024)}}};
        const auto activeFeature = QUuid::createUuid();

        CorlanTestServer server(ScreenSize, version);
        // The answers are set before connecting, so the first replies already carry them; the
        // active feature travels as its string form.
        server.setAnswers({QStringLiteral("pupil"), QStringLiteral("A Pupil"), sessionInfo, screens,
                           {activeFeature.toString()}});
        const auto computer = connectTo(server, UpdateMode::Monitoring);
        learnServerVersion(*computer, server);

        QTRY_COMPARE_WITH_TIMEOUT(computer->userLoginName(), QStringLiteral("pupil"), Timeout);
        QCOMPARE(computer->userFullName(), QStringLiteral("A Pupil"));
        QTRY_COMPARE_WITH_TIMEOUT(computer->activeFeatures(), QList<Feature::Uid>{activeFeature}, Timeout);
        if (screensKnown) {
            QTRY_COMPARE_WITH_TIMEOUT(computer->screens().size(), 2, Timeout);
            // The second screen gets index 2, its position counted from 1.
            QCOMPARE(computer->screens().at(1),
                     (ComputerControlInterface::ScreenProperties{2, QStringLiteral("DP-2"), QRect(1920, 0, 1280, 1024)}));
        }
        if (sessionInfoKnown) {
            QTRY_COMPARE_WITH_TIMEOUT(computer->sessionInfo(), sessionInfo, Timeout);
        }
        // After sync, no late answer can change what the negative checks below look at.
        sync(*computer, server);

        QCOMPARE(computer->screens().isEmpty(), !screensKnown);
        QCOMPARE(computer->sessionInfo() == sessionInfo, sessionInfoKnown);

        // a known user is not asked for again
        const auto userQueries = server.received(CorlanTestServer::UserInfoFeatureUid).size();
        computer->updateUser();
        sync(*computer, server);
        QCOMPARE(server.received(CorlanTestServer::UserInfoFeatureUid).size(), userQueries);

        // without a connection everything is forgotten
        computer->stop();
        computer->updateUser();
        computer->updateSessionInfo();
        computer->updateScreens();
        computer->updateActiveFeatures();
        QVERIFY(computer->userLoginName().isEmpty());
        QCOMPARE(computer->sessionInfo(), PlatformSessionFunctions::SessionInfo());
        QVERIFY(computer->screens().isEmpty());
        QVERIFY(computer->activeFeatures().isEmpty());
    }

    void framebufferFollowsServer()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        // The screen is filled before connecting, so the first full frame already has this colour.
        server.fill(0x336699);
        const auto computer = connectTo(server, UpdateMode::Monitoring);

        QTRY_VERIFY_WITH_TIMEOUT(computer->hasValidFramebuffer(), Timeout);
        QCOMPARE(computer->screenSize(), ScreenSize);
        // The mask ignores the alpha byte of the received image.
        QCOMPARE(computer->framebuffer().pixel(10, 10) & 0xffffff, 0x336699u);

        QSignalSpy updated(computer.get(), &ComputerControlInterface::framebufferUpdated);
        // The new colour reaches the interface either at once, if a request is pending, or on its
        // next incremental request.
        server.fill(0x996633);
        QTRY_VERIFY_WITH_TIMEOUT(!updated.isEmpty(), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(computer->framebuffer().pixel(10, 10) & 0xffffff, 0x996633u, Timeout);

        computer->stop();
        // stop() drops both the framebuffer and the screen size.
        QVERIFY(computer->framebuffer().isNull());
        QCOMPARE(computer->screenSize(), QSize());
    }

    // Thumbnails in monitoring mode are scaled down by the server.
    void monitoringThumbnailsScaledOnServer()
    {
        // init does not touch this setting, so it stays on for the test functions that run after
        // this one.
        m_core->configuration()->setServerSideThumbnailScaling(true);
        CorlanTestServer server(QSize(640, 480), Version::Version_4_11);
        server.fill(0x102030);

        const auto computer = connectTo(server, UpdateMode::Monitoring);
        // Shrinking 640x480 to 160x120 is expected to produce a scaling message. The server
        // records its divisor byte, and the test only requires a value above 1.
        computer->setScaledFramebufferSize(QSize(160, 120));
        QTRY_VERIFY_WITH_TIMEOUT(!server.scaleDivisors().isEmpty(), Timeout);
        QVERIFY(server.scaleDivisors().constFirst() > 1);
    }

    // A current server echoes pings, which keeps the connection; once it falls silent the watchdog
    // restarts the connection.
    void watchdogRestartsSilentConnection()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        // Pings go out every 200 ms with a 3000 ms watchdog, so silence is noticed well within
        // Timeout.
        const auto computer = connectTo(server, UpdateMode::Monitoring, 200, 3000);
        learnServerVersion(*computer, server);

        // Four echoed pings on one connection show that the echoes keep that connection alive.
        QTRY_VERIFY_WITH_TIMEOUT(server.received(CorlanTestServer::MonitoringModeFeatureUid, 0).size() >= 4, Timeout);
        QCOMPARE(server.connectionCount(), 1);

        // Pings are still recorded but no longer echoed, so the watchdog restarts the connection
        // and a second accept follows.
        server.setSilent(true);
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 2, Timeout);

        server.setSilent(false);
        QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout);
        // The restarted connection keeps the version learned before.
        QCOMPARE(computer->serverVersion(), Version::Version_4_11);
    }

    // However often the server sends, nothing is pinged while it does; once it stops, the ping
    // follows.
    void trafficKeepsPingsAway()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        // Live mode, with pings due every 1000 ms and a watchdog far beyond the test's length, so
        // no restart can interfere.
        const auto computer = connectTo(server, UpdateMode::Live, 1000, 60000);
        learnServerVersion(*computer, server);
        sync(*computer, server);
        // Drops the pings sent so far, so only those sent during the busy phase are counted.
        server.clearReceivedMessages();

        QElapsedTimer busy;
        busy.start();
        // Each shade differs from the one before (0x010101, 0x020202, ...), so every fill is a
        // change. The server keeps sending frames about every 50 ms for 3 s.
        for (quint32 shade = 1; busy.elapsed() < 3000; ++shade) {
            server.fill(shade * 0x010101);
            QTest::qWait(50);
        }
        sync(*computer, server);
        // No ping may have been sent while frames kept arriving.
        QCOMPARE(server.received(CorlanTestServer::MonitoringModeFeatureUid, 0).size(), 0);

        // Once the traffic stops, a ping follows on the same connection.
        QTRY_VERIFY_WITH_TIMEOUT(!server.received(CorlanTestServer::MonitoringModeFeatureUid, 0).isEmpty(), Timeout);
        QCOMPARE(server.connectionCount(), 1);
    }

    void olderServersAreNotPinged()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_6);
        // Short intervals, 100 ms pings and a 600 ms watchdog, so pings would have shown up long
        // before any restart.
        const auto computer = connectTo(server, UpdateMode::Monitoring, 100, 600);
        learnServerVersion(*computer, server);

        server.setSilent(true);
        QTRY_VERIFY_WITH_TIMEOUT(server.connectionCount() >= 2, Timeout);
        // The watchdog restarts the connection to the 4.6 server, and in all that time no ping was
        // sent to it.
        QVERIFY(server.received(CorlanTestServer::MonitoringModeFeatureUid, 0).isEmpty());
    }

    void secondStartKeepsServerVersion()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectTo(server, UpdateMode::Monitoring);
        learnServerVersion(*computer, server);
        const auto firstConnection = computer->connection();

        // A second start replaces the connection object and drops the state to Disconnected, but
        // keeps the learned version.
        computer->start({}, UpdateMode::Monitoring);
        QVERIFY(computer->connection() != firstConnection);
        QCOMPARE(computer->state(), State::Disconnected);
        QCOMPARE(computer->serverVersion(), Version::Version_4_11);

        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 2, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout);
    }

    void accessControlFailedOutlastsDisconnection()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectTo(server, UpdateMode::Monitoring);
        QSignalSpy detailsChanged(computer.get(), &ComputerControlInterface::accessControlDetailsChanged);
        QSignalSpy stateChanged(computer.get(), &ComputerControlInterface::stateChanged);

        // One call changes both the details and the state, and each change is signalled exactly
        // once.
        computer->setAccessControlFailed(QStringLiteral("denied by rule 3"));
        QCOMPARE(detailsChanged.size(), 1);
        QCOMPARE(stateChanged.size(), 1);
        QCOMPARE(computer->accessControlDetails(), QStringLiteral("denied by rule 3"));
        QCOMPARE(computer->state(), State::AccessControlFailed);

        const auto vnc = computer->connection()->vncConnection();
        // The failure tears down the VNC connection.
        QTRY_COMPARE_WITH_TIMEOUT(vnc->state(), State::Disconnected, Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(vnc->isFinished(), Timeout);
        // Even with the connection gone, updateState keeps the state at AccessControlFailed.
        computer->updateState();
        QCOMPARE(computer->state(), State::AccessControlFailed);
        // messages are not sent while not connected
        QVERIFY(computer->isMessageQueueEmpty());

        // Only an explicit restart leaves the failed state.
        computer->restartConnection();
        QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout);
    }

    void settersSignalOnlyChanges()
    {
        ComputerControlInterface computer;
        QSignalSpy user(&computer, &ComputerControlInterface::userChanged);
        QSignalSpy session(&computer, &ComputerControlInterface::sessionInfoChanged);
        QSignalSpy screens(&computer, &ComputerControlInterface::screensChanged);
        QSignalSpy features(&computer, &ComputerControlInterface::activeFeaturesChanged);

        // Setting identical values twice emits exactly one signal per setter.
        for (int i = 0; i < 2; ++i) {
            computer.setUserInformation(QStringLiteral("pupil"), QStringLiteral("A Pupil"));
            computer.setSessionInfo({3, 60, QStringLiteral("10.0.0.9"), QStringLiteral("thin"), QStringLiteral("pc"), {}});
            computer.setScreens({{1, QStringLiteral("DP-1"), QRect(0, 0, 1920, 1080)}});
            computer.setActiveFeatures({CorlanTestServer::UserInfoFeatureUid});
        }
        QCOMPARE(user.size(), 1);
        QCOMPARE(session.size(), 1);
        QCOMPARE(screens.size(), 1);
        QCOMPARE(features.size(), 1);

        // Changing the full name, a screen geometry or the feature list emits again. The session
        // is not set again here.
        computer.setUserInformation(QStringLiteral("pupil"), QStringLiteral("B Pupil"));
        computer.setScreens({{1, QStringLiteral("DP-1"), QRect(0, 0, 1280, 1024)}});
        computer.setActiveFeatures({});
        QCOMPARE(user.size(), 2);
        QCOMPARE(screens.size(), 2);
        QCOMPARE(features.size(), 2);
        QCOMPARE(computer.userFullName(), QStringLiteral("B Pupil"));
    }

    void computerName_data()
    {
        QTest::addColumn<int>("nameSource");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("loginName");
        QTest::addColumn<QString>("expected");

        const QString display = QStringLiteral("PC 7");
        const QString host = QStringLiteral("10.0.0.7");
        const QString login = QStringLiteral("pupil07");
        const auto source = [](Computer::NameSource nameSource) { return int(nameSource); };

        // Default uses the display name and falls back to the host address when the display name
        // is empty.
        QTest::newRow("Default") << source(Computer::NameSource::Default) << display << login << display;
        QTest::newRow("Default without display name") << source(Computer::NameSource::Default) << QString() << login
                                                      << host;
        QTest::newRow("HostAddress") << source(Computer::NameSource::HostAddress) << display << login << host;
        // With nobody logged on, the login-name source falls back to the display name, then to the
        // host address.
        QTest::newRow("UserLoginName") << source(Computer::NameSource::UserLoginName) << display << login << login;
        QTest::newRow("nobody logged on") << source(Computer::NameSource::UserLoginName) << display << QString()
                                          << display;
        QTest::newRow("nobody logged on, no display name")
            << source(Computer::NameSource::UserLoginName) << QString() << QString() << host;
        QTest::newRow("UserFullName") << source(Computer::NameSource::UserFullName) << display << login
                                      << QStringLiteral("Pupil Seven");
        QTest::newRow("SessionClientAddress") << source(Computer::NameSource::SessionClientAddress) << display
                                              << login << QStringLiteral("192.168.1.7");
        QTest::newRow("SessionClientName") << source(Computer::NameSource::SessionClientName) << display << login
                                           << QStringLiteral("thin07");
        QTest::newRow("SessionHostName") << source(Computer::NameSource::SessionHostName) << display << login
                                         << QStringLiteral("ts01");
        QTest::newRow("SessionMetaData") << source(Computer::NameSource::SessionMetaData) << display << login
                                         << QStringLiteral("seat 7");
        // An unknown source value gives the same result as Default.
        QTest::newRow("unknown source") << 42 << display << login << display;
    }

    void computerName()
    {
        QFETCH(int, nameSource);
        QFETCH(QString, displayName);
        QFETCH(QString, loginName);
        QFETCH(QString, expected);

        m_core->configuration()->setComputerNameSource(Computer::NameSource(nameSource));
        ComputerControlInterface computer(Computer({}, displayName, QStringLiteral("10.0.0.7")));
        // The full name is set only when there is a login name, which is what the nobody-logged-on
        // rows rely on.
        computer.setUserInformation(loginName, loginName.isEmpty() ? QString() : QStringLiteral("Pupil Seven"));
        computer.setSessionInfo({1, 10, QStringLiteral("192.168.1.7"), QStringLiteral("thin07"), QStringLiteral("ts01"),
                                 QStringLiteral("seat 7")});

        QCOMPARE(computer.computerName(), expected);
    }

    void properties()
    {
        ComputerControlInterface computer;
        QSignalSpy changed(&computer, &ComputerControlInterface::propertyChanged);
        const auto id = QUuid::createUuid();

        // The null uuid is ignored: it emits no signal and stores no value.
        computer.setProperty(QUuid(), 1);
        QCOMPARE(changed.size(), 0);
        QVERIFY(!computer.queryProperty(QUuid()).isValid());

        computer.setProperty(id, QStringLiteral("value"));
        // Unlike the other setters, setting an unchanged property value still emits a signal.
        computer.setProperty(id, QStringLiteral("value"));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(1).at(0).toUuid(), id);
        QCOMPARE(computer.queryProperty(id).toString(), QStringLiteral("value"));
        QVERIFY(!computer.queryProperty(QUuid::createUuid()).isValid());
    }

    void weakPointerNeverDeletes()
    {
        auto computer = std::make_unique<ComputerControlInterface>();
        // QPointer becomes null when the object is deleted, so it shows whether dropping the weak
        // pointer deleted the object.
        QPointer<ComputerControlInterface> watcher(computer.get());
        {
            const auto pointer = computer->weakPointer();
            QCOMPARE(pointer.data(), computer.get());
        }
        QVERIFY(!watcher.isNull());
    }

    void debugForms()
    {
        const auto first = ComputerControlInterface::Pointer::create(Computer({}, {}, QStringLiteral("10.0.0.5")));
        const auto second = ComputerControlInterface::Pointer::create(Computer({}, {}, QStringLiteral("10.0.0.6")));

        QCOMPARE(debugText(first), QStringLiteral("10.0.0.5"));
        // A null pointer prints as empty text. Null entries are left out of a list, which prints
        // comma-separated without spaces.
        QCOMPARE(debugText(ComputerControlInterface::Pointer()), QString());
        QCOMPARE(debugText(ComputerControlInterfaceList{first, {}, second}), QStringLiteral("[10.0.0.5,10.0.0.6]"));
    }

    void removeLocalHostInterfaces()
    {
        const auto computer = [](const QString& hostAddress) {
            return ComputerControlInterface::Pointer::create(Computer({}, {}, hostAddress));
        };
        const auto remote = computer(QStringLiteral("pc07"));

        ComputerControlInterfaceList list{computer(QStringLiteral("127.0.0.1")), remote,
                                          computer(QHostInfo::localHostName())};
        // The loopback address and this machine's own host name are removed, while pc07 stays.
        list.removeLocalHostInterfaces();

        QCOMPARE(list, ComputerControlInterfaceList{remote});
    }

private:
    // Connected, with the server version unknown yet.
    std::unique_ptr<ComputerControlInterface> connectTo(CorlanTestServer& server, UpdateMode mode,
                                                        int pingInterval = ComputerControlInterface::DefaultPingInterval,
                                                        int watchdogTimeout =
                                                            ComputerControlInterface::DefaultConnectionWatchdogTimeout)
    {
        // Each call uses a fresh uid and connects to the server's port on loopback.
        auto computer = std::make_unique<ComputerControlInterface>(
            Computer(QUuid::createUuid(), QStringLiteral("Test PC"), QStringLiteral("127.0.0.1")), server.port());
        // Set before start(), so the first connection already uses these intervals.
        computer->setWatchdogIntervals(pingInterval, watchdogTimeout);
        computer->start({}, mode);
        // QTRY_ macros return from the enclosing function on failure, which only compiles in a
        // void function, hence the lambda. After a failure connectTo still returns the interface,
        // and the test is already marked failed.
        [&]() { QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout); }();
        return computer;
    }

    // The interface asks the server for its version on connecting; the master-side monitoring
    // mode passes the answer back.
    static void learnServerVersion(ComputerControlInterface& computer, const CorlanTestServer& server)
    {
        QTRY_COMPARE_WITH_TIMEOUT(computer.serverVersion(), server.version(), Timeout);
    }

    static void sync(ComputerControlInterface& computer, CorlanTestServer& server)
    {
        // Fails the test when the marker does not arrive within Timeout.
        QVERIFY(server.waitForEverythingSentBefore(computer, Timeout));
    }

    static int lastInterval(const CorlanTestServer& server)
    {
        // Command-1 messages carry the interval. The newest one counts, and 0 means none has been
        // received.
        const auto messages = server.received(CorlanTestServer::MonitoringModeFeatureUid, 1);
        return messages.isEmpty() ? 0
                                  : messages.constLast()
                                        .argument(MonitoringMode::Argument::MinimumFramebufferUpdateInterval)
                                        .toInt();
    }

    // Declared before m_core, so it is destroyed after m_core.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(ComputerControlInterfaceTest)
#include "test_computercontrolinterface.moc"
