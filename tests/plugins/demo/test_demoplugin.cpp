/*
 * Drives the demo plug-in from three sides within one process. As the master, it sends feature
 * messages to computers that are connected to local test servers, then reads what each server
 * received. As the server program, it uses a stub that records the messages meant for workers
 * instead of starting processes. As the worker, it runs the broadcast server and the viewer
 * directly. A core created once in initTestCase() holds the credentials and configuration every
 * test shares, and init() restores the log level and the platform's user-session answer before
 * each test.
 */
#include <QApplication>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "ConfigurationPage.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "CorlanTestServer.h"
#include "CorlanWorkerInterface.h"
#include "DemoClient.h"
#include "DemoConfiguration.h"
#include "DemoFeaturePlugin.h"
#include "DemoServer.h"
#include "DemoView.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "FreePort.h"
#include "LbxRemoteStreamView.h"
#include "Logger.h"
#include "MessageContext.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

using Demo = DemoFeaturePlugin;
using Argument = DemoFeaturePlugin::Argument;
using Operation = FeatureProviderInterface::Operation;
using State = ComputerControlInterface::State;
using UpdateMode = ComputerControlInterface::UpdateMode;

namespace
{

// Milliseconds allowed for every wait on a connection or on received messages.
constexpr int Timeout = 15000;
const QSize ScreenSize(64, 48);
// RecordingServer reports this as the VNC base port, and serverSide() expects it unchanged in a
// forwarded start without an offset.
constexpr int VncBasePort = 11100;

// The master as the plug-in sees it: its own computer is one the test connects, so what the
// plug-in sends to the operator's session can be read.
class Master : public CorlanMasterInterface
{
public:
    QWidget* mainWindow() override { return &window; }
    Configuration::Object* userConfigurationObject() override { return nullptr; }
    void rebuildSubFeatureMenus() override {}
    // Without a local computer, an unconnected interface is returned, so the plug-in always gets a
    // reference and never a null.
    ComputerControlInterface& localComputerControlInterface() override { return local ? *local : unconnected; }
    // All three lists are the same member, so whatever a test puts in selection counts as all,
    // selected and filtered computers alike.
    const ComputerControlInterfaceList& allComputerControlInterfaces() const override { return selection; }
    ComputerControlInterfaceList selectedComputerControlInterfaces() const override { return selection; }
    ComputerControlInterfaceList filteredComputerControlInterfaces() const override { return selection; }

    QWidget window;
    ComputerControlInterface unconnected;
    ComputerControlInterface::Pointer local;
    ComputerControlInterfaceList selection;
};

// The server program's side with the way to the workers recorded instead of starting processes.
class RecordingServer : public CorlanServerInterface
{
public:
    RecordingServer()
    {
        // A free port is put into the shared configuration before the manager is built over this
        // object.
        CorlanCore::instance()->configuration()->setFeatureWorkerManagerPort(FreePort::freePort());
        m_workerManager = std::make_unique<FeatureWorkerManager>(*this);
    }
    FeatureWorkerManager& featureWorkerManager() override { return *m_workerManager; }
    // Replies go nowhere and are reported as sent.
    bool sendFeatureMessageReply(const MessageContext&, const FeatureMessage&) override { return true; }
    int vncServerBasePort() const override { return VncBasePort; }
    void setMinimumFramebufferUpdateInterval(const MessageContext&, int) override {}

private:
    std::unique_ptr<FeatureWorkerManager> m_workerManager;
};

class ServerSidePlugin : public DemoFeaturePlugin
{
public:
    // Each message the plug-in decides to pass to a worker, in order. Its size is what
    // serverSide() counts after every call.
    QList<FeatureMessage> forwarded;
    QList<Feature::Uid> runningWorkers;

protected:
    void sendToWorker(CorlanServerInterface&, const FeatureMessage& message) override { forwarded.append(message); }
    // A worker counts as running only if the test listed its uid, which lets one test cover both
    // branches.
    bool isWorkerRunning(CorlanServerInterface&, Feature::Uid featureUid) const override
    {
        return runningWorkers.contains(featureUid);
    }
};

class Worker : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage&) override { return true; }
};

// Both ends of one loopback connection, as the server program gets a master's messages.
struct LoopbackConnection
{
    LoopbackConnection()
    {
        // No port is given, so the listener takes any free port on the loopback address. server
        // stays null if no connection arrives within Timeout, and serverSide() checks for that.
        listener.listen(QHostAddress::LocalHost);
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        listener.waitForNewConnection(Timeout);
        server = listener.nextPendingConnection();
    }

    QTcpServer listener;
    QTcpSocket client;
    QTcpSocket* server = nullptr;
};

// Answers every message box with Ok and keeps its title and text.
class MessageBoxAnswerer : public QObject
{
public:
    // A modal box runs its own event loop, so this 20 ms timer keeps firing while the plug-in
    // waits. The box's title, text and icon are recorded before done(Ok) closes it.
    MessageBoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [this]() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes.append({box->windowTitle(), box->text(), box->icon()});
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start(20);
    }

    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };
    QList<Box> boxes;

private:
    QTimer m_timer;
};

}

// The plug-in object in the test's own process: identity and features, the master's messages to
// computers that are connected to small test servers, the server program's checks and the
// worker's broadcast server and viewer, and the stream view.
class DemoPluginTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The plug-in folder is created before the core and released after it, in
        // cleanupTestCase().
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("DemoPluginTest"));
        // A token of TokenSize bytes, restored to the same value by
        // workerViewerReplacedOnlyForAnotherToken() after a viewer overwrites it. serverSide()
        // expects "vnc-secret" to be the password it forwards.
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
        m_core->credentials()->setInternalVncServerPassword(crypto::SecureArray(QByteArrayLiteral("vnc-secret")));
        // The core's session id is 0, so the operator's own broadcast uses offset 0 and port
        // 21400, as partialStopKeepsTheBroadcast() checks.
        m_core->configuration()->setComputerStatePollingInterval(-1);
        QCOMPARE(m_core->sessionId(), 0);
    }

    void init()
    {
        // serverSide() switches to Debug and sets the user-session answer to false. Resetting both
        // here keeps later tests from inheriting either change.
        m_core->configuration()->setLogLevel(Logger::LogLevel::Warning);
        m_plugins->platform()->setAnswer(QStringLiteral("currentSessionHasUser"), true);
    }

    void cleanupTestCase()
    {
        // Released in reverse order of creation, so the core goes before the plug-in folder it was
        // built over.
        m_core.reset();
        m_plugins.reset();
    }

    void identityAndFeatures()
    {
        Demo plugin;
        QCOMPARE(plugin.uid(), QUuid(QStringLiteral("1b08265b-348f-4978-acaa-45d4f6b90bd9")));
        QCOMPARE(plugin.version(), QVersionNumber(1, 1));
        QCOMPARE(plugin.name(), QStringLiteral("Demonstration"));
        QCOMPARE(plugin.description(), QStringLiteral("Give a demonstration by screen broadcasting"));

        QObject* object = &plugin;
        QVERIFY(qobject_cast<PluginInterface*>(object));
        QVERIFY(qobject_cast<FeatureProviderInterface*>(object));
        QVERIFY(qobject_cast<ConfigurationPagePluginInterface*>(object));
        QVERIFY(qobject_cast<LbxStreamProviderInterface*>(object));
        QVERIFY(object->qt_metacast("Labrix.LbxStreamProviderInterface"));

        using Flag = Feature::Flag;
        // Mode entries appear in menus and toolbars, while the two Meta entries group the share
        // features, as metaFeature() shows below.
        const auto mode = Flag::Mode | Flag::Master | Flag::Service | Flag::Worker;
        const auto meta = Flag::Meta | Flag::Master | Flag::Service | Flag::Worker;
        const QUuid demo(QStringLiteral("6f4cd922-b63e-40bf-9451-536065c7cdf9"));
        const QList<std::tuple<QString, QString, Feature::Flags, QUuid, QString>> expected{
            {QStringLiteral("Demo"), demo.toString(QUuid::WithoutBraces), mode, QUuid(), QStringLiteral(":/demo/demo.png")},
            {QStringLiteral("DemoServer"), QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"),
             Flag::Session | Flag::Service | Flag::Worker, demo, QString()},
            {QStringLiteral("FullScreenDemo"), QStringLiteral("7b6231bd-eb89-45d3-af32-f70663b2f878"), meta, QUuid(), QString()},
            {QStringLiteral("WindowDemo"), QStringLiteral("ae45c3db-dc2e-4204-ae8b-374cdab8c62c"), meta, QUuid(), QString()},
            {QStringLiteral("ShareOwnScreenFullScreen"), QStringLiteral("07b375e1-8ab6-4b48-bcb7-75fb3d56035b"), mode,
             demo, QStringLiteral(":/demo/presentation-fullscreen.png")},
            {QStringLiteral("ShareOwnScreenWindow"), QStringLiteral("68c55fb9-127e-4c9f-9c90-28b998bf1a47"), mode, demo,
             QStringLiteral(":/demo/presentation-window.png")},
            {QStringLiteral("ShareUserScreenFullScreen"), QStringLiteral("b4e542e2-1deb-48ac-910a-bbf8ac9a0bde"), mode,
             demo, QStringLiteral(":/demo/presentation-fullscreen.png")},
            {QStringLiteral("ShareUserScreenWindow"), QStringLiteral("ebfc5ec4-f725-4bfc-a93a-c6d4864c6806"), mode, demo,
             QStringLiteral(":/demo/presentation-window.png")}};
        const auto& features = plugin.featureList();
        // There are more than eight features, but only the first eight are compared field by
        // field, in this order. Index 8 and the last one are checked by name only.
        QVERIFY(features.size() > 8);
        for (int i = 0; i < expected.size(); ++i) {
            const auto& feature = features.at(i);
            QCOMPARE(feature.name(), std::get<0>(expected.at(i)));
            QCOMPARE(feature.uid(), QUuid(std::get<1>(expected.at(i))));
            QCOMPARE(feature.flags(), std::get<2>(expected.at(i)));
            QCOMPARE(feature.parentUid(), std::get<3>(expected.at(i)));
            QCOMPARE(feature.iconUrl(), std::get<4>(expected.at(i)));
            QVERIFY(feature.shortcut().isEmpty());
            // Every icon path must load as an image, so a missing resource fails here and reports
            // the path.
            if (!feature.iconUrl().isEmpty()) {
                QVERIFY2(!QImage(feature.iconUrl()).isNull(), qPrintable(feature.iconUrl()));
            }
        }
        QCOMPARE(features.at(0).displayName(), QStringLiteral("Demo"));
        QCOMPARE(features.at(0).displayNameActive(), QStringLiteral("Stop demo"));
        QCOMPARE(features.at(2).displayName(), QStringLiteral("Full screen demo"));
        QCOMPARE(features.at(3).displayName(), QStringLiteral("Window demo"));
        QVERIFY(features.at(1).displayName().isEmpty());
        QCOMPARE(features.at(8).name(), QStringLiteral("DemoAllScreens"));
        QCOMPARE(features.constLast().name(), QStringLiteral("DemoWindow"));

        // The four share features map onto the full-screen or window meta feature by display mode.
        // Demo and DemoServer have no meta feature.
        QCOMPARE(plugin.metaFeature(Demo::ShareOwnScreenFullScreenUid), Demo::FullScreenDemoUid);
        QCOMPARE(plugin.metaFeature(Demo::ShareUserScreenFullScreenUid), Demo::FullScreenDemoUid);
        QCOMPARE(plugin.metaFeature(Demo::ShareOwnScreenWindowUid), Demo::WindowDemoUid);
        QCOMPARE(plugin.metaFeature(Demo::ShareUserScreenWindowUid), Demo::WindowDemoUid);
        QVERIFY(plugin.metaFeature(Demo::DemoUid).isNull());
        QVERIFY(plugin.metaFeature(Demo::DemoServerUid).isNull());

        // Argument values are indexes 0 to 13 into the keys below, so reordering the enum changes
        // the key names sent in messages.
        QCOMPARE(int(Demo::StartDemoServer), 0);
        QCOMPARE(int(Demo::StopDemoClient), 3);
        const QStringList keys{"demoAccessToken", "vncServerPort", "vncServerPassword", "demoServerHost",
                               "demoServerPort", "viewport", "viewportX", "viewportY", "viewportWidth",
                               "viewportHeight", "vncServerPortOffset", "captureScreen", "captureWindow", "captureRect"};
        for (int i = 0; i < keys.size(); ++i) {
            QCOMPARE(Demo::argumentKeyName(Argument(i)), keys.at(i));
        }
        QCOMPARE(plugin.accessToken().size(), Demo::TokenSize);

        // The page is owned here and deleted when the test ends.
        std::unique_ptr<ConfigurationPage> page(plugin.createConfigurationPage());
        QVERIFY(page != nullptr);
    }

    void controlAndStartRefuseWhatIsNotTheirs()
    {
        Demo plugin;
        Master master;
        // Each refusal returns false without sending anything: Start on Demo, and Initialize on
        // DemoServer and WindowDemo.
        QVERIFY(!plugin.controlFeature(Demo::DemoUid, Operation::Start, {}, {}));
        QVERIFY(!plugin.controlFeature(Demo::DemoServerUid, Operation::Initialize, {}, {}));
        QVERIFY(!plugin.controlFeature(Demo::WindowDemoUid, Operation::Initialize, {}, {}));
        for (const auto& uid : {Demo::DemoUid, Demo::FullScreenDemoUid, Demo::WindowDemoUid, Demo::DemoServerUid}) {
            const auto feature = *std::find_if(plugin.featureList().cbegin(), plugin.featureList().cend(),
                                               [&uid](const Feature& f) { return f.uid() == uid; });
            // startFeature() refuses the top-level, meta and server features; only the share
            // features start anything.
            QVERIFY(!plugin.startFeature(master, feature, {}));
        }
        QVERIFY(!plugin.isResending());
        // Index 1 is DemoServer, which cannot be stopped from the master side either.
        QVERIFY(!plugin.stopFeature(master, plugin.featureList().at(1), {}));
    }

    void studentShare_data()
    {
        QTest::addColumn<QString>("hostAddress");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("fullScreen");
        // The host's port 21103 gives offset 3, and the broadcast port is 21400 plus the offset,
        // which is 21403. A host without a port gives offset 0 and port 21400.
        QTest::newRow("port 3 above the server port") << QStringLiteral("127.0.0.1:21103") << 3 << 21403 << false;
        QTest::newRow("no port, full screen") << QStringLiteral("127.0.0.1") << 0 << 21400 << true;
    }

    void studentShare()
    {
        QFETCH(QString, hostAddress);
        QFETCH(int, offset);
        QFETCH(int, port);
        QFETCH(bool, fullScreen);

        // The student's computer broadcasts, viewerServer stands for a second selected computer,
        // and ownServer is the operator's own computer.
        CorlanTestServer studentServer(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        CorlanTestServer viewerServer(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        CorlanTestServer ownServer(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        const auto student = connectedComputer(studentServer, hostAddress);
        const auto viewer = connectedComputer(viewerServer);
        Master master;
        master.local = connectedComputer(ownServer);
        // Exactly one computer is selected, which studentShareNeedsExactlyOneSelected() shows is
        // required.
        master.selection = {student};

        Demo plugin;
        const auto token = plugin.accessToken();
        const auto viewerUid = fullScreen ? Demo::FullScreenDemoUid : Demo::WindowDemoUid;
        QVERIFY(plugin.startFeature(master, feature(plugin, fullScreen ? Demo::ShareUserScreenFullScreenUid
                                                                       : Demo::ShareUserScreenWindowUid),
                                    {student, viewer}));

        // Messages leave asynchronously, so the test polls until the first start arrives.
        QTRY_VERIFY_WITH_TIMEOUT(!studentServer.received(Demo::DemoServerUid, Demo::StartDemoServer).isEmpty(), Timeout);
        const auto start = studentServer.received(Demo::DemoServerUid, Demo::StartDemoServer).first();
        QCOMPARE(start.argument(Argument::VncServerPortOffset).toInt(), offset);
        QCOMPARE(start.argument(Argument::DemoServerPort).toInt(), port);
        QCOMPARE(start.argument(Argument::DemoAccessToken).toByteArray(), token);
        // The start carries no capture target: screen -1, window 0 and a null rect.
        QCOMPARE(start.argument(Argument::CaptureScreen).toInt(), -1);
        QCOMPARE(start.argument(Argument::CaptureWindow).toLongLong(), 0);
        QVERIFY(start.argument(Argument::CaptureRect).toRect().isNull());

        // The operator watches in a window, with the same host, port and token as every viewer.
        QTRY_COMPARE_WITH_TIMEOUT(ownServer.received(Demo::WindowDemoUid, Demo::StartDemoClient).size(), 1, Timeout);
        const auto client = ownServer.received(Demo::WindowDemoUid, Demo::StartDemoClient).first();
        QCOMPARE(client.argument(Argument::DemoServerHost).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(client.argument(Argument::DemoServerPort).toInt(), port);
        QCOMPARE(client.argument(Argument::DemoAccessToken).toByteArray(), token);
        // The operator's client gets an empty viewport.
        QCOMPARE(client.argument(Argument::Viewport).toRect(), QRect(0, 0, 0, 0));
        // A viewer on the operator's own computer is left out like the student himself.
        sync(*viewer, viewerServer);
        QVERIFY(viewerServer.received(viewerUid, Demo::StartDemoClient).isEmpty());
        // Only the operator's own window counts as a viewer.
        QCOMPARE(plugin.viewerCount(), 1);

        // The keep-alive.
        QTRY_VERIFY_WITH_TIMEOUT(studentServer.received(Demo::DemoServerUid, Demo::StartDemoServer).size() >= 2, Timeout);
        // After the second start, syncing makes sure the student never received a viewer start in
        // either mode.
        sync(*student, studentServer);
        QVERIFY(studentServer.received(Demo::FullScreenDemoUid, Demo::StartDemoClient).isEmpty());
        QVERIFY(studentServer.received(Demo::WindowDemoUid, Demo::StartDemoClient).isEmpty());

        // Stopping the Demo feature ends the broadcast and every viewer.
        QVERIFY(plugin.stopFeature(master, feature(plugin, Demo::DemoUid), {student, viewer}));
        QTRY_COMPARE_WITH_TIMEOUT(studentServer.received(Demo::DemoServerUid, Demo::StopDemoServer).size(), 1, Timeout);
        QCOMPARE(studentServer.received(Demo::DemoServerUid, Demo::StopDemoServer).first()
                     .argument(Argument::DemoAccessToken).toByteArray(), token);
        QTRY_COMPARE_WITH_TIMEOUT(viewerServer.received(viewerUid, Demo::StopDemoClient).size(), 1, Timeout);
        QVERIFY(!plugin.isResending());
        // A full stop replaces the token with a new one of the same size, so an old viewer can no
        // longer use it.
        QVERIFY(plugin.accessToken() != token);
        QCOMPARE(plugin.accessToken().size(), Demo::TokenSize);
    }

    void studentShareNeedsExactlyOneSelected_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << QStringLiteral("Please select a user screen to share.");
        QTest::newRow("two") << 2 << QStringLiteral("Please select only one user screen to share.");
    }

    void studentShareNeedsExactlyOneSelected()
    {
        QFETCH(int, selected);
        QFETCH(QString, text);

        CorlanTestServer server(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        const auto computer = connectedComputer(server);
        Master master;
        // Adding the same computer twice makes two selected computers.
        for (int i = 0; i < selected; ++i) {
            master.selection.append(computer);
        }
        Demo plugin;
        MessageBoxAnswerer answerer;
        const auto share = feature(plugin, Demo::ShareUserScreenWindowUid);
        // startFeature() still returns true, though it only shows the box and sends nothing.
        QVERIFY(plugin.startFeature(master, share, {computer}));
        QCOMPARE(answerer.boxes.size(), 1);
        // The box uses the feature's display name as its title and the Critical icon.
        QCOMPARE(answerer.boxes.first().title, share.displayName());
        QCOMPARE(answerer.boxes.first().text, text);
        QCOMPARE(answerer.boxes.first().icon, QMessageBox::Critical);
        QVERIFY(!plugin.isResending());
        QCOMPARE(plugin.viewerCount(), 0);
        // sync() waits for everything sent so far, so the empty lists below mean nothing was sent
        // at all.
        sync(*computer, server);
        QVERIFY(server.received(Demo::DemoServerUid, Demo::StartDemoServer).isEmpty());
        QVERIFY(server.received(Demo::WindowDemoUid, Demo::StartDemoClient).isEmpty());
    }

    void partialStopKeepsTheBroadcast()
    {
        CorlanTestServer ownServer(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        CorlanTestServer firstServer(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        CorlanTestServer secondServer(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        Master master;
        master.local = connectedComputer(ownServer);
        const auto first = connectedComputer(firstServer);
        const auto second = connectedComputer(secondServer);

        Demo plugin;
        const auto token = plugin.accessToken();
        const auto share = feature(plugin, Demo::ShareOwnScreenWindowUid);
        // The operator's own screen is shared to both computers as windows.
        QVERIFY(plugin.startFeature(master, share, {first, second}));
        // During the demo the viewers drop to Minimal updates.
        QCOMPARE(first->updateMode(), UpdateMode::Minimal);
        QTRY_COMPARE_WITH_TIMEOUT(ownServer.received(Demo::DemoServerUid, Demo::StartDemoServer).size(), 1, Timeout);
        const auto start = ownServer.received(Demo::DemoServerUid, Demo::StartDemoServer).first();
        // The operator's own session: its session id as both offsets.
        QCOMPARE(start.argument(Argument::VncServerPortOffset).toInt(), 0);
        // 21400 plus session id 0.
        QCOMPARE(start.argument(Argument::DemoServerPort).toInt(), 21400);
        QCOMPARE(start.argument(Argument::CaptureScreen).toInt(), -1);
        QTRY_COMPARE_WITH_TIMEOUT(firstServer.received(Demo::WindowDemoUid, Demo::StartDemoClient).size(), 1, Timeout);
        // Viewers get an empty host. On the server side, an empty host becomes the master's
        // address, as serverSide() shows.
        QVERIFY(firstServer.received(Demo::WindowDemoUid, Demo::StartDemoClient).first()
                    .argument(Argument::DemoServerHost).toString().isEmpty());

        // Someone opened a live view of the second computer meanwhile: that mode stays.
        second->setUpdateMode(UpdateMode::Live);

        // Syncing first fixes the baseline, so any start counted later comes from after the
        // partial stop.
        sync(*master.local, ownServer);
        const auto startsBefore = ownServer.received(Demo::DemoServerUid, Demo::StartDemoServer).size();
        // Stopping only the first viewer returns it to Monitoring, the mode it was started in. The
        // broadcast goes on: resending stays on, the token is kept, and the own server gets
        // another start but no stop.
        QVERIFY(plugin.stopFeature(master, share, {first}));
        QCOMPARE(first->updateMode(), UpdateMode::Monitoring);
        QVERIFY(plugin.isResending());
        QCOMPARE(plugin.accessToken(), token);
        sync(*master.local, ownServer);
        QVERIFY(ownServer.received(Demo::DemoServerUid, Demo::StartDemoServer).size() > startsBefore);
        QVERIFY(ownServer.received(Demo::DemoServerUid, Demo::StopDemoServer).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(firstServer.received(Demo::WindowDemoUid, Demo::StopDemoClient).size(), 1, Timeout);

        // The last viewer stops the broadcast, but the second computer keeps the Live mode that
        // was set meanwhile. The stop carries the original token, which is then renewed.
        QVERIFY(plugin.stopFeature(master, share, {second}));
        QCOMPARE(second->updateMode(), UpdateMode::Live);
        QVERIFY(!plugin.isResending());
        QTRY_COMPARE_WITH_TIMEOUT(ownServer.received(Demo::DemoServerUid, Demo::StopDemoServer).size(), 1, Timeout);
        QCOMPARE(ownServer.received(Demo::DemoServerUid, Demo::StopDemoServer).first()
                     .argument(Argument::DemoAccessToken).toByteArray(), token);
        QVERIFY(plugin.accessToken() != token);
    }

    void controlFeatureStopOfTheServerKeepsTheToken()
    {
        CorlanTestServer server(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        const auto computer = connectedComputer(server);
        Demo plugin;
        const auto token = plugin.accessToken();
        // Arguments given by key name go through unchanged, including a token other than the
        // plug-in's own.
        QVERIFY(plugin.controlFeature(Demo::DemoServerUid, Operation::Start,
                                      {{QStringLiteral("demoAccessToken"), QByteArrayLiteral("cli-token")},
                                       {QStringLiteral("captureScreen"), 0}},
                                      {computer}));
        QTRY_COMPARE_WITH_TIMEOUT(server.received(Demo::DemoServerUid, Demo::StartDemoServer).size(), 1, Timeout);
        QCOMPARE(server.received(Demo::DemoServerUid, Demo::StartDemoServer).first()
                     .argument(Argument::DemoAccessToken).toByteArray(), QByteArrayLiteral("cli-token"));
        // The stop carries no arguments, yet it arrives with the token from the start, so the
        // plug-in remembered it per computer. Its own token and resending stay untouched.
        QVERIFY(plugin.controlFeature(Demo::DemoServerUid, Operation::Stop, {}, {computer}));
        QTRY_COMPARE_WITH_TIMEOUT(server.received(Demo::DemoServerUid, Demo::StopDemoServer).size(), 1, Timeout);
        QCOMPARE(server.received(Demo::DemoServerUid, Demo::StopDemoServer).first()
                     .argument(Argument::DemoAccessToken).toByteArray(), QByteArrayLiteral("cli-token"));
        QCOMPARE(plugin.accessToken(), token);
        QVERIFY(!plugin.isResending());
    }

    void serverSide()
    {
        RecordingServer server;
        ServerSidePlugin plugin;
        LoopbackConnection connection;
        QVERIFY(connection.server != nullptr);
        // overTcp has a socket from a real loopback peer, and noSocket has none; several checks
        // below depend on which one is used.
        const MessageContext overTcp(connection.server);
        const MessageContext noSocket;

        // No offset: this session's own; the password and the VNC port are the server's.
        FeatureMessage start(Demo::DemoServerUid, Demo::StartDemoServer);
        start.setArgument(Argument::DemoAccessToken, QByteArrayLiteral("t1"));
        // A start without a socket and without an offset is forwarded with the core's VNC password
        // and the base port. It leaves lastLocalStart() at 0, while the TCP start below sets it.
        QVERIFY(plugin.handleFeatureMessage(server, noSocket, start));
        QCOMPARE(plugin.forwarded.size(), 1);
        QCOMPARE(plugin.forwarded.last().argument(Argument::VncServerPassword).toByteArray(), QByteArrayLiteral("vnc-secret"));
        QCOMPARE(plugin.forwarded.last().argument(Argument::VncServerPort).toInt(), VncBasePort);
        QCOMPARE(plugin.lastLocalStart(), 0);

        // Another session's offset would aim the capture, with this session's password, elsewhere.
        start.setArgument(Argument::VncServerPortOffset, 3);
        // Offset 3 over TCP is refused and forwards nothing. Offset 0 over the same connection is
        // accepted.
        QVERIFY(!plugin.handleFeatureMessage(server, overTcp, start));
        QCOMPARE(plugin.forwarded.size(), 1);
        start.setArgument(Argument::VncServerPortOffset, 0);
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, start));
        QCOMPARE(plugin.forwarded.size(), 2);
        QVERIFY(plugin.lastLocalStart() > 0);

        // A stop without a worker starts none.
        FeatureMessage stop(Demo::DemoServerUid, Demo::StopDemoServer);
        // Without a running worker, the stop is accepted but forwarded to no one. Once the worker
        // is listed, the same stop is forwarded.
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, stop));
        QCOMPARE(plugin.forwarded.size(), 2);
        plugin.runningWorkers = {Demo::DemoServerUid};
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, stop));
        QCOMPARE(plugin.forwarded.size(), 3);

        // A full-screen view right after this computer's own start is refused unless debugging.
        FeatureMessage fullScreen(Demo::FullScreenDemoUid, Demo::StartDemoClient);
        fullScreen.setArgument(Argument::DemoServerHost, QString());
        // Refused because this computer's own start came just before. At Debug level it passes,
        // and the empty host becomes the loopback peer's address.
        QVERIFY(!plugin.handleFeatureMessage(server, overTcp, fullScreen));
        QCOMPARE(plugin.forwarded.size(), 3);
        m_core->configuration()->setLogLevel(Logger::LogLevel::Debug);
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, fullScreen));
        QCOMPARE(plugin.forwarded.size(), 4);
        QCOMPARE(plugin.forwarded.last().argument(Argument::DemoServerHost).toString(), QStringLiteral("127.0.0.1"));
        // Restored here so the viewer checks below start from a clean state.
        m_core->configuration()->setLogLevel(Logger::LogLevel::Warning);
        plugin.runningWorkers.clear();

        // Viewers: a named host stays, an empty one becomes the master's address.
        FeatureMessage window(Demo::WindowDemoUid, Demo::StartDemoClient);
        window.setArgument(Argument::DemoServerHost, QStringLiteral("pc07"));
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, window));
        QCOMPARE(plugin.forwarded.last().argument(Argument::DemoServerHost).toString(), QStringLiteral("pc07"));
        QCOMPARE(plugin.forwarded.size(), 5);

        // Without a socket, the same viewer start is refused and nothing is forwarded.
        QVERIFY(!plugin.handleFeatureMessage(server, noSocket, window));
        QCOMPARE(plugin.forwarded.size(), 5);

        const FeatureMessage stopClient(Demo::WindowDemoUid, Demo::StopDemoClient);
        // Stopping a viewer whose worker is not running is accepted but forwards nothing.
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, stopClient));
        QCOMPARE(plugin.forwarded.size(), 5);

        m_plugins->platform()->setAnswer(QStringLiteral("currentSessionHasUser"), false);
        // When the session has no user, the viewer start is accepted but dropped. init() restores
        // the answer for later tests.
        QVERIFY(plugin.handleFeatureMessage(server, overTcp, window));
        QCOMPARE(plugin.forwarded.size(), 5);

        // The Demo feature itself accepts no messages on the server side.
        QVERIFY(!plugin.handleFeatureMessage(server, overTcp, FeatureMessage(Demo::DemoUid, 0)));

        QVERIFY(!plugin.isFeatureActive(server, Demo::DemoUid));
        plugin.runningWorkers = {Demo::WindowDemoUid};
        // Demo counts as active while a window viewer's worker runs, but the WindowDemo uid itself
        // is reported as not active.
        QVERIFY(plugin.isFeatureActive(server, Demo::DemoUid));
        QVERIFY(!plugin.isFeatureActive(server, Demo::WindowDemoUid));
    }

    void workerServerLivesWhileItHasTokens()
    {
        Worker worker;
        Demo plugin;
        const auto port = FreePort::freePort();
        QVERIFY(plugin.handleFeatureMessage(worker, serverStart(QByteArrayLiteral("first"), port)));
        QPointer<DemoServer> server = plugin.demoServer();
        QVERIFY(server);
        QVERIFY(server->isRunning());
        QCOMPARE(server->controlPort(), port);

        // A second token on the same port joins the existing server instead of starting another
        // one.
        QVERIFY(plugin.handleFeatureMessage(worker, serverStart(QByteArrayLiteral("second"), port)));
        QCOMPARE(plugin.demoServer(), server.data());
        QVERIFY(server->tokens().contains("first") && server->tokens().contains("second"));

        FeatureMessage stop(Demo::DemoServerUid, Demo::StopDemoServer);
        stop.setArgument(Argument::DemoAccessToken, QByteArrayLiteral("first"));
        // Each stop removes one token, and the server goes only with the last one.
        QVERIFY(plugin.handleFeatureMessage(worker, stop));
        QCOMPARE(plugin.demoServer(), server.data());
        stop.setArgument(Argument::DemoAccessToken, QByteArrayLiteral("second"));
        QVERIFY(plugin.handleFeatureMessage(worker, stop));
        QVERIFY(plugin.demoServer() == nullptr);
        // The QPointer turns null only once the deferred deletion has run, hence the polling.
        QTRY_VERIFY_WITH_TIMEOUT(server.isNull(), Timeout);

        // The port is free again for the next broadcast.
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::Any, port));
    }

    void workerViewerReplacedOnlyForAnotherToken()
    {
        Worker worker;
        QPointer<DemoClient> first;
        QPointer<DemoClient> second;
        {
            Demo plugin;
            const auto port = FreePort::freePort();
            // Starting a viewer also writes its token into the core's credentials, which this test
            // restores at the end.
            QVERIFY(plugin.handleFeatureMessage(worker, clientStart(QByteArrayLiteral("a"), port)));
            first = plugin.demoClient();
            QVERIFY(first);
            QCOMPARE(m_core->credentials()->token().toByteArray(), QByteArrayLiteral("a"));
            // The same token keeps the viewer. Another token destroys the old viewer at once,
            // before any event processing.
            QVERIFY(plugin.handleFeatureMessage(worker, clientStart(QByteArrayLiteral("a"), port)));
            QCOMPARE(plugin.demoClient(), first.data());
            QVERIFY(plugin.handleFeatureMessage(worker, clientStart(QByteArrayLiteral("b"), port)));
            QVERIFY(first.isNull());
            second = plugin.demoClient();
            QVERIFY(second);

            // Stopping destroys the viewer at once and clears the plug-in's reference.
            QVERIFY(plugin.handleFeatureMessage(worker, FeatureMessage(Demo::WindowDemoUid, Demo::StopDemoClient)));
            QVERIFY(second.isNull());
            QVERIFY(plugin.demoClient() == nullptr);

            // A viewer still held when the plug-in goes goes with it, and with it its lock.
            QVERIFY(plugin.handleFeatureMessage(worker, clientStart(QByteArrayLiteral("c"), port)));
            second = plugin.demoClient();
            QVERIFY(second);
        }
        QVERIFY(second.isNull());
        // Puts back the core token from initTestCase() for the tests that follow.
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
    }

    void streamViewIsNullWhenSwitchedOff()
    {
        CorlanTestServer server(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        const auto computer = connectedComputer(server);
        Demo plugin;
        QWidget parent;
        // A null computer gets no view.
        QVERIFY(plugin.createStreamView({}, &parent) == nullptr);
        plugin.configuration().remoteViewStreamProperty()->setValue(false);
        // With the remote stream switched off there is no view, even for a connected computer.
        QVERIFY(plugin.createStreamView(computer, &parent) == nullptr);
        plugin.configuration().remoteViewStreamProperty()->setValue(true);
        auto* view = plugin.createStreamView(computer, &parent);
        QVERIFY(view != nullptr);
        QCOMPARE(view->parentWidget(), &parent);
        delete view;
        // Deleting the view sends exactly one stop to its computer's server.
        sync(*computer, server);
        QCOMPARE(server.received(Demo::DemoServerUid, Demo::StopDemoServer).size(), 1);
    }

    void streamViewRenewsAndStopsOnce_data()
    {
        QTest::addColumn<QString>("hostAddress");
        QTest::addColumn<int>("offset");
        QTest::newRow("no port") << QStringLiteral("127.0.0.1") << 0;
        // The host's port 21101 gives offset 1, so the control port is 21401.
        QTest::newRow("one above the server port") << QStringLiteral("127.0.0.1:21101") << 1;
    }

    void streamViewRenewsAndStopsOnce()
    {
        QFETCH(QString, hostAddress);
        QFETCH(int, offset);

        CorlanTestServer server(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        const auto computer = connectedComputer(server, hostAddress);
        Demo plugin;
        QWidget parent;
        parent.resize(400, 300);
        auto* view = qobject_cast<LbxRemoteStreamView*>(plugin.createStreamView(computer, &parent));
        QVERIFY(view != nullptr);
        QVERIFY(view->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(view->focusPolicy(), Qt::NoFocus);
        QVERIFY(view->isHidden());
        // The view's token has 64 characters, all lowercase hex digits.
        QCOMPARE(view->token().size(), 64);
        QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")))
                    .match(QString::fromLatin1(view->token())).hasMatch());
        // The host is given without its port, while the control port adds the offset to 21400.
        QCOMPARE(view->controlPort(), 21400 + offset);
        QCOMPARE(view->host(), QStringLiteral("127.0.0.1"));
        QVERIFY(view->client() != nullptr && view->client()->isEmbedded());

        // Reachable by name, as the remote desk window reaches it.
        QVERIFY(view->metaObject()->indexOfSignal("streamActiveChanged(bool)") >= 0);
        // Both members are called by name, so they must stay invokable under these signatures. The
        // view's geometry becomes the first rect.
        QVERIFY(QMetaObject::invokeMethod(view, "setViewArea", Q_ARG(QRect, QRect(10, 20, 200, 100)),
                                          Q_ARG(QRect, QRect(0, 0, 640, 320))));
        QCOMPARE(view->geometry(), QRect(10, 20, 200, 100));
        QVERIFY(QMetaObject::invokeMethod(view, "setCursorVisible", Q_ARG(bool, false)));

        // Two starts show that the view renews its request. The first start carries the view's
        // token and no capture target.
        QTRY_VERIFY_WITH_TIMEOUT(server.received(Demo::DemoServerUid, Demo::StartDemoServer).size() >= 2, Timeout);
        const auto start = server.received(Demo::DemoServerUid, Demo::StartDemoServer).first();
        QCOMPARE(start.argument(Argument::DemoAccessToken).toByteArray(), view->token());
        QCOMPARE(start.argument(Argument::VncServerPortOffset).toInt(), offset);
        QCOMPARE(start.argument(Argument::DemoServerPort).toInt(), 21400 + offset);
        QCOMPARE(start.argument(Argument::CaptureScreen).toInt(), -1);
        QCOMPARE(start.argument(Argument::CaptureWindow).toLongLong(), 0);
        QVERIFY(start.argument(Argument::CaptureRect).toRect().isNull());

        const auto token = view->token();
        delete view;
        sync(*computer, server);
        // After the deletion there is exactly one stop, carrying the view's token.
        const auto starts = server.received(Demo::DemoServerUid, Demo::StartDemoServer).size();
        const auto stops = server.received(Demo::DemoServerUid, Demo::StopDemoServer);
        QCOMPARE(stops.size(), 1);
        QCOMPARE(stops.first().argument(Argument::DemoAccessToken).toByteArray(), token);
        // The renewal ended with the view.
        QTest::qWait(1500);
        sync(*computer, server);
        QCOMPARE(server.received(Demo::DemoServerUid, Demo::StartDemoServer).size(), starts);
        QCOMPARE(server.received(Demo::DemoServerUid, Demo::StopDemoServer).size(), 1);
    }

private:
    // Linear search; an unknown uid yields a default Feature.
    static Feature feature(const Demo& plugin, Feature::Uid uid)
    {
        for (const auto& feature : plugin.featureList()) {
            if (feature.uid() == uid) {
                return feature;
            }
        }
        return {};
    }

    static FeatureMessage serverStart(const QByteArray& token, int port)
    {
        FeatureMessage message(Demo::DemoServerUid, Demo::StartDemoServer);
        message.setArgument(Argument::DemoAccessToken, token);
        // The VNC port is a separate free port from the broadcast port, so the two never collide.
        message.setArgument(Argument::VncServerPort, FreePort::freePort());
        message.setArgument(Argument::VncServerPassword, QByteArrayLiteral("vnc-secret"));
        message.setArgument(Argument::DemoServerPort, port);
        message.setArgument(Argument::CaptureScreen, -1);
        message.setArgument(Argument::CaptureWindow, qint64(0));
        message.setArgument(Argument::CaptureRect, QRect());
        return message;
    }

    static FeatureMessage clientStart(const QByteArray& token, int port)
    {
        // Viewer starts in these tests always use the window mode and a loopback host.
        FeatureMessage message(Demo::WindowDemoUid, Demo::StartDemoClient);
        message.setArgument(Argument::DemoAccessToken, token);
        message.setArgument(Argument::DemoServerHost, QStringLiteral("127.0.0.1"));
        message.setArgument(Argument::DemoServerPort, port);
        message.setArgument(Argument::Viewport, QRect());
        return message;
    }

    static ComputerControlInterface::Pointer connectedComputer(CorlanTestServer& server,
                                                               const QString& hostAddress = QStringLiteral("127.0.0.1"))
    {
        // The server's port is given separately from the host string, so a port written into the
        // host only reaches the plug-in's offset logic.
        auto computer = ComputerControlInterface::Pointer::create(
            Computer(QUuid::createUuid(), QStringLiteral("Test PC"), hostAddress), server.port());
        computer->start({}, UpdateMode::Monitoring);
        // QTRY macros return on failure, which a function that returns a value cannot do, so the
        // wait runs inside a void lambda.
        [&]() { QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout); }();
        return computer;
    }

    static void sync(ComputerControlInterface& computer, CorlanTestServer& server)
    {
        // Waits until the server has handled everything this computer sent before the call, so the
        // counts of received messages are stable before they are compared.
        QVERIFY(server.waitForEverythingSentBefore(computer, Timeout));
    }

    // Created in initTestCase() and shared by all tests, so settings changed by one test must be
    // restored.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(DemoPluginTest)

#include "test_demoplugin.moc"
