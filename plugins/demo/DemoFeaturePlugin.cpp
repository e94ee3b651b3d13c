/*
 * Runs the screen broadcast in three roles. On the master it builds the feature and sub-feature
 * menus, turns share modes into start and stop messages for a broadcast server and its viewers,
 * and resends the server start every ResendInterval while a demo runs. On each computer's service
 * it checks and enriches those messages and forwards them to a managed worker. In the worker it
 * holds at most one DemoServer and one DemoClient and quits the process once they are gone.
 * Servers and viewers are tied by access tokens: each server start adds one, each stop removes
 * one, and the server ends when none remain.
 */
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaEnum>
#include <QNetworkInterface>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVBoxLayout>

#include <utility>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterfaceList.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "CryptoCore.h"
#include "DemoClient.h"
#include "DemoView.h"
#include "DemoConfiguration.h"
#include "DemoConfigurationPage.h"
#include "DemoFeaturePlugin.h"
#include "DemoFrameSource.h"
#include "DemoServer.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "HostAddress.h"
#include "LbxRemoteStreamView.h"
#include "Logger.h"
#include "MessageContext.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"

// Master, service and worker match feature messages on these fixed identifiers, so each must stay
// identical everywhere. DemoUid also seeds every screen sub-feature uid through
// screenSubFeatureUid.
const Feature::Uid DemoFeaturePlugin::DemoUid{QStringLiteral("6f4cd922-b63e-40bf-9451-536065c7cdf9")};
const Feature::Uid DemoFeaturePlugin::DemoServerUid{QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4")};
const Feature::Uid DemoFeaturePlugin::FullScreenDemoUid{QStringLiteral("7b6231bd-eb89-45d3-af32-f70663b2f878")};
const Feature::Uid DemoFeaturePlugin::WindowDemoUid{QStringLiteral("ae45c3db-dc2e-4204-ae8b-374cdab8c62c")};
const Feature::Uid DemoFeaturePlugin::ShareOwnScreenFullScreenUid{QStringLiteral("07b375e1-8ab6-4b48-bcb7-75fb3d56035b")};
const Feature::Uid DemoFeaturePlugin::ShareOwnScreenWindowUid{QStringLiteral("68c55fb9-127e-4c9f-9c90-28b998bf1a47")};
const Feature::Uid DemoFeaturePlugin::ShareUserScreenFullScreenUid{QStringLiteral("b4e542e2-1deb-48ac-910a-bbf8ac9a0bde")};
const Feature::Uid DemoFeaturePlugin::ShareUserScreenWindowUid{QStringLiteral("ebfc5ec4-f725-4bfc-a93a-c6d4864c6806")};
const Feature::Uid DemoFeaturePlugin::DemoAllScreensUid{QStringLiteral("2aca1e9f-25f9-4d0f-9729-01b03c80ab28")};
const Feature::Uid DemoFeaturePlugin::DemoWindowUid{QStringLiteral("6f3c8e2a-9b1d-4c7e-a5f2-0d8e1b3c7a94")};

namespace
{

// Flags for the screen and window choice entries built in updateSubFeatures; checkedIf adds
// Checked to the one currently in force.
constexpr Feature::Flags SubFeatureFlags = Feature::Flag::Option | Feature::Flag::Master;

Feature::Flags checkedIf(bool checked)
{
    return checked ? (SubFeatureFlags | Feature::Flag::Checked) : SubFeatureFlags;
}

}

DemoFeaturePlugin::DemoFeaturePlugin(QObject* parent) :
    QObject(parent)
{
    using Flag = Feature::Flag;
    // Demo and the four share modes are mode features. FullScreenDemo and WindowDemo are the meta
    // features that the share modes map onto in metaFeature, and they carry the viewer messages.
    const auto modeFlags = Flag::Mode | Flag::Master | Flag::Service | Flag::Worker;
    const auto metaFlags = Flag::Meta | Flag::Master | Flag::Service | Flag::Worker;
    // m_mainFeatures stays fixed; updateSubFeatures appends the screen and window entries to it to
    // form m_features.
    m_mainFeatures = {
        Feature(QStringLiteral("Demo"), modeFlags, DemoUid, {}, tr("Demo"), tr("Stop demo"),
                tr("Share your screen or allow a user to share his screen with other users."),
                QStringLiteral(":/demo/demo.png")),
        Feature(QStringLiteral("DemoServer"), Flag::Session | Flag::Service | Flag::Worker, DemoServerUid, DemoUid, {}, {},
                {}, {}),
        Feature(QStringLiteral("FullScreenDemo"), metaFlags, FullScreenDemoUid, {}, tr("Full screen demo"), {}, {}, {}),
        Feature(QStringLiteral("WindowDemo"), metaFlags, WindowDemoUid, {}, tr("Window demo"), {}, {}, {}),
        Feature(QStringLiteral("ShareOwnScreenFullScreen"), modeFlags, ShareOwnScreenFullScreenUid, DemoUid,
                tr("Share your own screen in fullscreen mode"), {},
                tr("In this mode your screen is being displayed in full screen mode on all computers while the "
                   "input devices of the users are locked."),
                QStringLiteral(":/demo/presentation-fullscreen.png")),
        Feature(QStringLiteral("ShareOwnScreenWindow"), modeFlags, ShareOwnScreenWindowUid, DemoUid,
                tr("Share your own screen in a window"), {},
                tr("In this mode your screen being displayed in a window on all computers. The users are able to "
                   "switch to other windows as needed."),
                QStringLiteral(":/demo/presentation-window.png")),
        Feature(QStringLiteral("ShareUserScreenFullScreen"), modeFlags, ShareUserScreenFullScreenUid, DemoUid,
                tr("Share selected user's screen in fullscreen mode"), {},
                tr("In this mode the screen of the selected user is being displayed in full screen mode on all "
                   "computers while the input devices of the users are locked."),
                QStringLiteral(":/demo/presentation-fullscreen.png")),
        Feature(QStringLiteral("ShareUserScreenWindow"), modeFlags, ShareUserScreenWindowUid, DemoUid,
                tr("Share selected user's screen in a window"), {},
                tr("In this mode the screen of the selected user being displayed in a window on all computers. "
                   "The users are able to switch to other windows as needed."),
                QStringLiteral(":/demo/presentation-window.png"))};

    // One token per plugin instance is the default for every server and viewer start. stopFeature
    // replaces it once no viewer remains, so the next demo runs with a fresh token.
    m_accessToken = crypto::SecureArray(CryptoCore::generateChallenge());
    if (auto* core = CorlanCore::instance()) {
        m_configuration = new DemoConfiguration(core->configuration());
    } else {
        m_configuration = new DemoConfiguration(nullptr);
    }
    // Parenting ties the configuration's lifetime to the plugin, which the settings page relies on
    // since it keeps only a reference.
    m_configuration->setParent(this);
    // While running, the timer calls updateDemoServer every ResendInterval to resend the start
    // message. Stopping the timer is what turns the next updateDemoServer call into a stop.
    m_resendTimer.setInterval(ResendInterval);
    connect(&m_resendTimer, &QTimer::timeout, this, &DemoFeaturePlugin::updateDemoServer);

    // Screens are read before the first updateSubFeatures so the initial menu lists them. The
    // screen signals are connected only when the application is a QGuiApplication.
    readScreens();
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::screenAdded, this, &DemoFeaturePlugin::handleScreenAdded);
        connect(application, &QGuiApplication::screenRemoved, this, &DemoFeaturePlugin::handleScreenRemoved);
    }
    updateSubFeatures();
}

DemoFeaturePlugin::~DemoFeaturePlugin()
{
    // A viewer left alive would keep its window and, full screen, the input lock it holds.
    delete std::exchange(m_demoClient, nullptr);
}

Plugin::Uid DemoFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("1b08265b-348f-4978-acaa-45d4f6b90bd9"));
}

QVersionNumber DemoFeaturePlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString DemoFeaturePlugin::name() const
{
    return QStringLiteral("Demonstration");
}

QString DemoFeaturePlugin::description() const
{
    return tr("Give a demonstration by screen broadcasting");
}

QString DemoFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString DemoFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

// Own-screen and user-screen variants map onto the same meta feature by display style; any other
// uid yields an empty uid.
Feature::Uid DemoFeaturePlugin::metaFeature(Feature::Uid featureUid) const
{
    if (featureUid == ShareOwnScreenFullScreenUid || featureUid == ShareUserScreenFullScreenUid) {
        return FullScreenDemoUid;
    }
    if (featureUid == ShareOwnScreenWindowUid || featureUid == ShareUserScreenWindowUid) {
        return WindowDemoUid;
    }
    return {};
}

QString DemoFeaturePlugin::argumentKeyName(Argument argument)
{
    // Turns an Argument enumerator into its map key by lowering the first letter, so
    // DemoServerHost becomes demoServerHost; maps passed to controlFeature must use these keys. A
    // value without a name gives an empty string, which the check keeps from being indexed.
    QString key = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(argument)));
    if (!key.isEmpty()) {
        key[0] = key[0].toLower();
    }
    return key;
}

int DemoFeaturePlugin::portOffsetOf(const QString& hostAddress)
{
    // A host address without a port yields offset 0. With a port, the offset is its distance from
    // the configured server port: server port 11100 and address host:11102 give 2, and callers
    // then use demo server port plus 2.
    const auto port = HostAddress::parsePortNumber(hostAddress);
    if (port > 0) {
        return port - CorlanCore::instance()->configuration()->corlanServerPort();
    }
    return 0;
}

namespace
{

int sessionId()
{
    // Session id is 0 without a core. The id doubles as the default port offset for both the demo
    // server and the VNC server.
    return CorlanCore::instance() ? CorlanCore::instance()->sessionId() : 0;
}

bool isLocalAddress(const QHostAddress& address)
{
    // Loopback or any address of this machine's interfaces counts as local. TolerantConversion
    // lets an IPv4-mapped IPv6 address equal its IPv4 form.
    if (address.isLoopback()) {
        return true;
    }
    const auto addresses = QNetworkInterface::allAddresses();
    return std::any_of(addresses.cbegin(), addresses.cend(),
                       [&address](const QHostAddress& own) { return own.isEqual(address, QHostAddress::TolerantConversion); });
}

QHostAddress plainPeerAddress(const QTcpSocket& socket)
{
    auto address = socket.peerAddress();
    bool isIpv4 = false;
    const auto ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4) {
        address = QHostAddress(ipv4);
    }
    return address;
}

}

bool DemoFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                       const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Only the server and the two meta features are controlled directly; share modes arrive here
    // through startFeature translating them.
    if (featureUid == DemoServerUid) {
        return controlDemoServer(operation, arguments, computerControlInterfaces);
    }
    if (featureUid == FullScreenDemoUid || featureUid == WindowDemoUid) {
        return controlDemoClient(featureUid, operation, arguments, computerControlInterfaces);
    }
    return false;
}

bool DemoFeaturePlugin::controlDemoServer(Operation operation, const QVariantMap& arguments,
                                          const ComputerControlInterfaceList& computers)
{
    // Start keeps the arguments and targets for the timer's resends, and sends the first start at
    // once rather than after one interval.
    if (operation == Operation::Start) {
        m_serverArguments = arguments;
        m_serverComputers = computers;
        m_resendTimer.start();
        updateDemoServer();
        return true;
    }
    if (operation == Operation::Stop) {
        // The timer must stop before updateDemoServer, which sends a stop only while the timer is
        // inactive. The targets are cleared afterwards so no later call reaches them.
        m_resendTimer.stop();
        m_serverComputers = computers;
        updateDemoServer();
        m_serverComputers.clear();
        return true;
    }
    return false;
}

bool DemoFeaturePlugin::controlDemoClient(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                          const ComputerControlInterfaceList& computers)
{
    const bool slowDown = m_configuration->slowDownThumbnailUpdates();
    if (operation == Operation::Start) {
        // Missing arguments fall back to this master's token, an empty host and this session's
        // demo port. The receiving service fills an empty host with the sender's address. An
        // all-zero viewport is sent as it is.
        const auto token = arguments.value(argumentKeyName(Argument::DemoAccessToken), m_accessToken.toByteArray()).toByteArray();
        const auto host = arguments.value(argumentKeyName(Argument::DemoServerHost)).toString();
        const auto port = arguments.value(argumentKeyName(Argument::DemoServerPort),
                                          CorlanCore::instance()->configuration()->demoServerPort() + sessionId()).toInt();
        const QRect viewport(arguments.value(argumentKeyName(Argument::ViewportX), 0).toInt(),
                             arguments.value(argumentKeyName(Argument::ViewportY), 0).toInt(),
                             arguments.value(argumentKeyName(Argument::ViewportWidth), 0).toInt(),
                             arguments.value(argumentKeyName(Argument::ViewportHeight), 0).toInt());

        // m_viewers gets one entry per started viewer, and stopFeature keeps the server alive
        // while it is non-empty. With slowDownThumbnailUpdates set, each viewer computer's update
        // mode drops to Minimal.
        for (const auto& computer : computers) {
            m_viewers.append(computer);
            if (slowDown) {
                computer->setUpdateMode(ComputerControlInterface::UpdateMode::Minimal);
            }
        }

        FeatureMessage message(featureUid, StartDemoClient);
        message.setArgument(Argument::DemoAccessToken, token);
        message.setArgument(Argument::DemoServerHost, host);
        message.setArgument(Argument::DemoServerPort, port);
        message.setArgument(Argument::Viewport, viewport);
        for (const auto& computer : computers) {
            computer->sendFeatureMessage(message);
        }
        return true;
    }

    if (operation == Operation::Stop) {
        for (const auto& computer : computers) {
            m_viewers.removeAll(computer);
            // Only a computer still in Minimal is put back to Monitoring, so a mode set elsewhere
            // meanwhile is kept; removeAll drops every duplicate entry.
            if (slowDown && computer->updateMode() == ComputerControlInterface::UpdateMode::Minimal) {
                computer->setUpdateMode(ComputerControlInterface::UpdateMode::Monitoring);
            }
        }
        const FeatureMessage message(featureUid, StopDemoClient);
        for (const auto& computer : computers) {
            computer->sendFeatureMessage(message);
        }
        return true;
    }

    return false;
}

void DemoFeaturePlugin::updateDemoServer()
{
    // With the timer stopped this is a stop sent to m_serverComputers. It carries the last token
    // actually sent, so the worker removes just that token and keeps serving any others.
    if (!m_resendTimer.isActive()) {
        FeatureMessage message(DemoServerUid, StopDemoServer);
        message.setArgument(Argument::DemoAccessToken, m_lastSentToken);
        for (const auto& computer : std::as_const(m_serverComputers)) {
            computer->sendFeatureMessage(message);
        }
        return;
    }
    sendStartDemoServer();
}

void DemoFeaturePlugin::sendStartDemoServer()
{
    // Each argument comes from the stored start arguments, else from the fallback: this session's
    // demo port and offset, this master's token, screen -1 and window 0.
    const auto value = [this](Argument argument, const QVariant& fallback) {
        return m_serverArguments.value(argumentKeyName(argument), fallback);
    };
    const auto port = value(Argument::DemoServerPort,
                            CorlanCore::instance()->configuration()->demoServerPort() + sessionId()).toInt();
    const auto offset = value(Argument::VncServerPortOffset, sessionId()).toInt();
    const auto token = value(Argument::DemoAccessToken, m_accessToken.toByteArray()).toByteArray();
    // From startFeature, m_screenSelection 0 (all screens) arrives as -1 and selection 2 as screen
    // 1. A negative screen with no window leaves the rect empty.
    const auto screen = value(Argument::CaptureScreen, -1).toInt();
    const auto window = value(Argument::CaptureWindow, 0).toULongLong();

    QRect rect;
    // A window wins over a screen. Its rect is recomputed on every resend, so the capture follows
    // the window as it moves.
    if (window != 0) {
        rect = windowCaptureRect(window);
        if (rect.isValid()) {
            m_lastValidCaptureRect = rect;
        } else {
            // A minimised or vanished window keeps the picture where it was.
            rect = m_lastValidCaptureRect;
        }
    } else if (screen >= 0) {
        rect = screenCaptureRect(screen);
        // An invalid screen rect is still sent, but it does not replace the remembered one.
        if (rect.isValid()) {
            m_lastValidCaptureRect = rect;
        }
    }

    // Recorded so a later stop removes the very token the server was given, even after
    // m_accessToken has been renewed.
    m_lastSentToken = token;

    FeatureMessage message(DemoServerUid, StartDemoServer);
    message.setArgument(Argument::DemoAccessToken, token);
    message.setArgument(Argument::VncServerPortOffset, offset);
    message.setArgument(Argument::DemoServerPort, port);
    message.setArgument(Argument::CaptureScreen, screen);
    // The handle goes out as qint64 and the worker reads it back with toULongLong.
    message.setArgument(Argument::CaptureWindow, qint64(window));
    message.setArgument(Argument::CaptureRect, rect);
    for (const auto& computer : std::as_const(m_serverComputers)) {
        computer->sendFeatureMessage(message);
    }
}

bool DemoFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                     const ComputerControlInterfaceList& computerControlInterfaces)
{
    const auto uid = feature.uid();
    // For the own screen, viewers run on the chosen computers with default arguments, so each
    // service fills in this master's address. The server runs only on the master's own computer,
    // capturing the selected screen or window.
    if (uid == ShareOwnScreenFullScreenUid || uid == ShareOwnScreenWindowUid) {
        controlFeature(uid == ShareOwnScreenFullScreenUid ? FullScreenDemoUid : WindowDemoUid, Operation::Start, {},
                       computerControlInterfaces);
        if (m_selectedWindow != 0) {
            bringWindowToFront(m_selectedWindow);
        }
        controlFeature(DemoServerUid, Operation::Start,
                       {{argumentKeyName(Argument::CaptureScreen), m_screenSelection - 1},
                        {argumentKeyName(Argument::CaptureWindow), qint64(m_selectedWindow)}},
                       {master.localComputerControlInterface().weakPointer()});
        return true;
    }

    if (uid == ShareUserScreenFullScreenUid || uid == ShareUserScreenWindowUid) {
        return shareUserScreen(master, feature, computerControlInterfaces);
    }

    // Choosing a window or a screen only changes the menu state and returns false, so it is not
    // taken as a started feature.
    if (uid == DemoWindowUid) {
        selectWindow(master);
        updateSubFeatures();
        return false;
    }

    // selectScreenSubFeature reports whether the uid was one of the screen entries; any other uid
    // leaves everything unchanged.
    if (selectScreenSubFeature(uid)) {
        updateSubFeatures();
    }
    return false;
}

bool DemoFeaturePlugin::shareUserScreen(CorlanMasterInterface& master, const Feature& feature,
                                        const ComputerControlInterfaceList& computers)
{
    // Exactly one sharer is needed. For none or several, an error is shown and true is returned,
    // so the call counts as handled though nothing started.
    const auto selected = master.selectedComputerControlInterfaces();
    if (selected.size() != 1) {
        QMessageBox::critical(master.mainWindow(), feature.displayName(),
                              selected.isEmpty() ? tr("Please select a user screen to share.")
                                                 : tr("Please select only one user screen to share."));
        return true;
    }

    const auto& sharer = selected.first();
    const auto hostAddress = sharer->computer().hostAddress();
    // The sharer's port offset picks the demo port it listens on. It is also sent as the VNC
    // offset, which its service accepts only if it equals its own session id.
    const auto offset = portOffsetOf(hostAddress);
    const auto port = CorlanCore::instance()->configuration()->demoServerPort() + offset;

    // The sharer and any local host interface are removed from the viewers; the master's own
    // computer gets a separate window viewer.
    auto viewers = computers;
    viewers.removeAll(sharer);
    viewers.removeLocalHostInterfaces();

    // Viewers get the sharer's host explicitly, since the address a service fills in for an empty
    // host would be the master's.
    const QVariantMap clientArguments{{argumentKeyName(Argument::DemoServerHost), HostAddress::parseHost(hostAddress)},
                                      {argumentKeyName(Argument::DemoServerPort), port}};
    controlFeature(feature.uid() == ShareUserScreenFullScreenUid ? FullScreenDemoUid : WindowDemoUid,
                   Operation::Start, clientArguments, viewers);
    controlFeature(WindowDemoUid, Operation::Start, clientArguments,
                   {master.localComputerControlInterface().weakPointer()});
    // The server starts only on the sharer with its offset and port; token and capture take the
    // defaults in sendStartDemoServer.
    controlFeature(DemoServerUid, Operation::Start,
                   {{argumentKeyName(Argument::VncServerPortOffset), offset},
                    {argumentKeyName(Argument::DemoServerPort), port}},
                   {sharer});
    return true;
}

bool DemoFeaturePlugin::stopFeature(CorlanMasterInterface& master, const Feature& feature,
                                    const ComputerControlInterfaceList& computerControlInterfaces)
{
    const auto uid = feature.uid();
    // Only Demo and the four share modes stop a broadcast; any other uid is ignored.
    if (uid != DemoUid && uid != ShareOwnScreenFullScreenUid && uid != ShareOwnScreenWindowUid &&
        uid != ShareUserScreenFullScreenUid && uid != ShareUserScreenWindowUid) {
        return false;
    }

    // Both viewer kinds are stopped on the given computers, and the master's local window viewer
    // too.
    controlFeature(FullScreenDemoUid, Operation::Stop, {}, computerControlInterfaces);
    controlFeature(WindowDemoUid, Operation::Stop, {}, computerControlInterfaces);
    controlFeature(WindowDemoUid, Operation::Stop, {}, {master.localComputerControlInterface().weakPointer()});

    // While m_viewers still lists viewers elsewhere, the server is kept and resends go on.
    // Otherwise the timer stops and a new token is made. updateDemoServer then sends the stop with
    // the old token held in m_lastSentToken.
    if (m_viewers.isEmpty()) {
        m_resendTimer.stop();
        m_accessToken = crypto::SecureArray(CryptoCore::generateChallenge());
    }
    updateDemoServer();
    return true;
}

bool DemoFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                             const FeatureMessage& message)
{
    // The socket is null unless the message came through a QTcpSocket.
    auto* socket = qobject_cast<QTcpSocket*>(messageContext.ioDevice());

    if (message.featureUid() == DemoServerUid) {
        if (message.command() == StartDemoServer) {
            // The capture connects to this session's own VNC server with its password: no master
            // may aim it at another session's port.
            const auto ownOffset = sessionId();
            // An absent offset is accepted; only one differing from this session's id is refused.
            const auto offsetArgument = message.argument(Argument::VncServerPortOffset);
            if (offsetArgument.isValid() && offsetArgument.toInt() != ownOffset) {
                vWarning() << "refusing broadcast start for VNC port offset" << offsetArgument.toInt()
                           << "in session" << ownOffset;
                return false;
            }
            // The time of a start sent from this machine itself is kept in m_lastLocalStart for
            // the full screen check below.
            if (socket != nullptr && isLocalAddress(plainPeerAddress(*socket))) {
                m_lastLocalStart = QDateTime::currentMSecsSinceEpoch();
            }
            // The forwarded copy gains this session's internal VNC password and VNC port, so the
            // master never supplies them. For example, base port B and session 2 give B+2.
            auto forwarded = message;
            forwarded.setArgument(Argument::VncServerPassword,
                                  CorlanCore::instance()->credentials()->internalVncServerPassword().toByteArray());
            forwarded.setArgument(Argument::VncServerPort, server.vncServerBasePort() + ownOffset);
            sendToWorker(server, forwarded);
            return true;
        }
        if (message.command() == StopDemoServer) {
            // A stop is passed on only to a running server worker, and is acknowledged either way.
            if (isWorkerRunning(server, DemoServerUid)) {
                sendToWorker(server, message);
            }
            return true;
        }
        // Any other server command is forwarded unchanged.
        sendToWorker(server, message);
        return true;
    }

    if (message.featureUid() == FullScreenDemoUid || message.featureUid() == WindowDemoUid) {
        if (message.featureUid() == FullScreenDemoUid && isWorkerRunning(server, DemoServerUid) &&
            QDateTime::currentMSecsSinceEpoch() - m_lastLocalStart <= LocalStartGuardMs &&
            CorlanCore::instance()->configuration()->logLevel() <= Logger::LogLevel::Info) {
            return false;
        }
        // A stop for a viewer worker that is not running is acknowledged without forwarding.
        if (message.command() == StopDemoClient && !isWorkerRunning(server, message.featureUid())) {
            return true;
        }
        // Without a logged-in user session no viewer is started, yet the message counts as
        // handled.
        if (!CorlanCore::instance()->platformPlugin()->sessionFunctions().currentSessionHasUser()) {
            vDebug() << "not starting demo client since not running in a user session";
            return true;
        }
        if (socket == nullptr) {
            vCritical() << "invalid socket";
            return false;
        }
        // An empty host means the master left it out, so the sender's plain address is filled in
        // and the viewer connects back to whoever sent the start.
        if (message.command() == StartDemoClient && message.argument(Argument::DemoServerHost).toString().isEmpty()) {
            auto forwarded = message;
            forwarded.setArgument(Argument::DemoServerHost, plainPeerAddress(*socket).toString());
            sendToWorker(server, forwarded);
        } else {
            sendToWorker(server, message);
        }
        return true;
    }

    return false;
}

void DemoFeaturePlugin::sendToWorker(CorlanServerInterface& server, const FeatureMessage& message)
{
    server.featureWorkerManager().sendMessageToManagedSystemWorker(message);
}

bool DemoFeaturePlugin::isWorkerRunning(CorlanServerInterface& server, Feature::Uid featureUid) const
{
    return server.featureWorkerManager().isWorkerRunning(featureUid);
}

bool DemoFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() == DemoServerUid) {
        if (message.command() == StartDemoServer) {
            const auto token = message.argument(Argument::DemoAccessToken).toByteArray();
            // The first start builds the server with the VNC port, password and demo port that the
            // service added. Later starts, including every resend, only add their token, so
            // several masters or stream views share one server.
            if (m_demoServer == nullptr) {
                m_demoServer = new DemoServer(message.argument(Argument::VncServerPort).toInt(),
                                              crypto::SecureArray(message.argument(Argument::VncServerPassword).toByteArray()),
                                              crypto::SecureArray(token), *m_configuration,
                                              message.argument(Argument::DemoServerPort).toInt(), this);
                // Once every token has expired, the server shuts down and the worker quits.
                connect(m_demoServer, &DemoServer::allTokensExpired, this, &DemoFeaturePlugin::shutdownDemoServer);
            } else if (!token.isEmpty()) {
                m_demoServer->addToken(token);
            }

            const auto screenArgument = message.argument(Argument::CaptureScreen);
            // An absent screen argument means -1, the same as no screen chosen.
            const int screen = screenArgument.isValid() ? screenArgument.toInt() : -1;
            const auto window = message.argument(Argument::CaptureWindow).toULongLong();
            const auto rect = message.argument(Argument::CaptureRect).toRect();
            // Identical resends skip setCaptureSource; only a changed screen, window or rect
            // reaches the server.
            if (screen != m_captureScreen || window != m_captureWindow || rect != m_captureRect) {
                m_captureScreen = screen;
                m_captureWindow = window;
                m_captureRect = rect;
                m_demoServer->setCaptureSource(screen, window, rect);
            }
            return true;
        }
        if (message.command() == StopDemoServer) {
            // A stop reaching a worker without a server just ends the worker.
            if (m_demoServer == nullptr) {
                QCoreApplication::quit();
                return true;
            }
            const auto token = message.argument(Argument::DemoAccessToken).toByteArray();
            // A stop with a token removes only that token. The server ends when no token is left
            // or when the stop carries none: with tokens A and B, a stop for A keeps serving B.
            if (!token.isEmpty()) {
                m_demoServer->removeToken(token);
            }
            if (token.isEmpty() || !m_demoServer->hasTokens()) {
                shutdownDemoServer();
            }
            return true;
        }
        return false;
    }

    if (message.featureUid() == FullScreenDemoUid || message.featureUid() == WindowDemoUid) {
        if (message.command() == StartDemoClient) {
            const auto token = message.argument(Argument::DemoAccessToken).toByteArray();
            // A start with another token belongs to a new demo and replaces the viewer; a repeat
            // with the same token keeps the running one.
            if (m_demoClient != nullptr && m_demoClientToken != token) {
                // Nulling m_demoClient before the delete makes the destroyed handler below see a
                // mismatch, so a deliberate replacement does not schedule a quit.
                delete std::exchange(m_demoClient, nullptr);
            }
            CorlanCore::instance()->credentials()->setToken(crypto::SecureArray(token));
            m_demoClientToken = token;
            if (m_demoClient == nullptr) {
                const auto host = message.argument(Argument::DemoServerHost).toString();
                vDebug() << "connecting with master" << host;
                // The third argument selects full screen for FullScreenDemoUid and a window
                // otherwise.
                m_demoClient = new DemoClient(host, message.argument(Argument::DemoServerPort).toInt(),
                                              message.featureUid() == FullScreenDemoUid,
                                              message.argument(Argument::Viewport).toRect());
                // A viewer that found no broadcast server for too long ends by itself: the worker
                // follows as after a stop, unless a new viewer was made meanwhile.
                connect(m_demoClient, &QObject::destroyed, this, [this](QObject* object) {
                    if (object == m_demoClient) {
                        m_demoClient = nullptr;
                        quitWorkerWithoutViewer();
                    }
                });
            }
            return true;
        }
        if (message.command() == StopDemoClient) {
            // The member is nulled before deleting, so the destroyed handler stays silent and the
            // quit is scheduled once, here.
            delete std::exchange(m_demoClient, nullptr);
            quitWorkerWithoutViewer();
            return true;
        }
        return false;
    }

    return false;
}

void DemoFeaturePlugin::quitWorkerWithoutViewer()
{
    // The quit waits ViewerQuitDelay and happens only if no viewer was made meanwhile. For
    // example, a stop quickly followed by a start in the other mode keeps the worker.
    QTimer::singleShot(ViewerQuitDelay, this, [this]() {
        if (m_demoClient == nullptr) {
            QCoreApplication::quit();
        }
    });
}

void DemoFeaturePlugin::shutdownDemoServer()
{
    if (m_demoServer == nullptr) {
        return;
    }
    if (auto* source = m_demoServer->frameSource()) {
        // Waits at most the capture's own bound for its thread.
        source->stop();
    }
    // Closing the listener frees the demo port at once, before the deferred delete runs.
    if (auto* listener = m_demoServer->findChild<QTcpServer*>()) {
        listener->close();
    }
    // deleteLater defers destruction because this can run from the server's own allTokensExpired
    // signal. The member is nulled so later stops find no server.
    m_demoServer->deleteLater();
    m_demoServer = nullptr;
    QCoreApplication::quit();
}

bool DemoFeaturePlugin::isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const
{
    // Only Demo reports activity, which is true while either viewer worker runs on this computer.
    if (featureUid != DemoUid) {
        return false;
    }
    return isWorkerRunning(server, FullScreenDemoUid) || isWorkerRunning(server, WindowDemoUid);
}

ConfigurationPage* DemoFeaturePlugin::createConfigurationPage()
{
    return new DemoConfigurationPage(*m_configuration);
}

QWidget* DemoFeaturePlugin::createStreamView(const ComputerControlInterface::Pointer& computerControlInterface,
                                             QWidget* parent)
{
    // No stream view is made without an interface or when remote view streaming is turned off; the
    // caller then gets null.
    if (computerControlInterface.isNull() || !m_configuration->remoteViewStream()) {
        return nullptr;
    }
    return new LbxRemoteStreamView(this, computerControlInterface, parent);
}

void DemoFeaturePlugin::controlStreamServer(const ComputerControlInterface::Pointer& computerControlInterface,
                                            const QByteArray& token, bool start)
{
    if (computerControlInterface.isNull()) {
        return;
    }
    // Start and stop carry the view's token, so a stop removes only that view's claim on the
    // server. A start also sends the computer's port offset and demo port with no screen, window
    // or rect chosen.
    FeatureMessage message(DemoServerUid, start ? StartDemoServer : StopDemoServer);
    message.setArgument(Argument::DemoAccessToken, token);
    if (start) {
        const auto hostAddress = computerControlInterface->computer().hostAddress();
        const auto offset = portOffsetOf(hostAddress);
        message.setArgument(Argument::VncServerPortOffset, offset);
        message.setArgument(Argument::DemoServerPort, CorlanCore::instance()->configuration()->demoServerPort() + offset);
        message.setArgument(Argument::CaptureScreen, -1);
        message.setArgument(Argument::CaptureWindow, qint64(0));
        message.setArgument(Argument::CaptureRect, QRect());
    }
    computerControlInterface->sendFeatureMessage(message);
}

QList<QScreen*> DemoFeaturePlugin::currentScreens() const
{
    // Empty when the application is not a QGuiApplication.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::screens() : QList<QScreen*>();
}

void DemoFeaturePlugin::readScreens()
{
    m_screens = currentScreens();
}

Feature::Uid DemoFeaturePlugin::screenSubFeatureUid(int number)
{
    // A name-based UUID from DemoUid and the screen number, so screen n always gets the same uid
    // and selectScreenSubFeature can match it across menu rebuilds.
    return QUuid::createUuidV5(DemoUid, QStringLiteral("DemoScreen%1").arg(number).toUtf8());
}

void DemoFeaturePlugin::updateSubFeatures()
{
    // A chosen window overrides the screen choice: while one is set, no screen entry is checked.
    const bool noWindow = m_selectedWindow == 0;

    m_screenSubFeatures.clear();
    // Entry 0 is all screens and entries 1..n are single screens, so an entry's index equals the
    // m_screenSelection value that selects it. Single-screen entries appear only with more than
    // one screen.
    m_screenSubFeatures.append(Feature(QStringLiteral("DemoAllScreens"), checkedIf(m_screenSelection == 0 && noWindow),
                                       DemoAllScreensUid, DemoUid,
                                       m_screens.size() > 1 ? tr("All screens") : tr("Entire screen"), {}, {}, {}));
    if (m_screens.size() > 1) {
        for (int number = 1; number <= m_screens.size(); ++number) {
            const auto name = QStringLiteral("DemoScreen%1").arg(number);
            m_screenSubFeatures.append(Feature(name, checkedIf(m_screenSelection == number && noWindow),
                                               screenSubFeatureUid(number), DemoUid,
                                               CorlanCore::screenName(*m_screens[number - 1], number), {}, {}, {}));
        }
    }

    // The window entry shows the chosen title cut to WindowTitleMenuLength characters.
    m_windowSubFeature = Feature(QStringLiteral("DemoWindow"), checkedIf(!noWindow), DemoWindowUid, DemoUid,
                                 noWindow ? tr("Share a window...")
                                          : tr("Window: %1").arg(m_selectedWindowTitle.left(WindowTitleMenuLength)),
                                 {}, {}, {});

    // m_features lists the fixed features, then the screen entries, then the window entry.
    m_features = m_mainFeatures + m_screenSubFeatures;
    m_features.append(m_windowSubFeature);

    // The master's menus are rebuilt only when a master interface is found among the core's
    // children.
    if (auto* core = CorlanCore::instance()) {
        if (auto* master = core->findChild<CorlanMasterInterface*>()) {
            master->rebuildSubFeatureMenus();
        }
    }
}

bool DemoFeaturePlugin::selectScreenSubFeature(const Feature::Uid& featureUid)
{
    // The list index is the selection value, so the entry for screen 2 sits at index 2. Choosing a
    // screen also clears any window choice.
    for (int index = 0; index < m_screenSubFeatures.size(); ++index) {
        if (m_screenSubFeatures[index].uid() == featureUid) {
            m_screenSelection = index;
            m_selectedWindow = 0;
            m_selectedWindowTitle.clear();
            return true;
        }
    }
    return false;
}

void DemoFeaturePlugin::handleScreenAdded(QScreen* screen)
{
    readScreens();
    // indexOf is 0-based while m_screenSelection is 1-based. A screen inserted before the selected
    // one shifts it up: selection 2 with a new screen at index 0 becomes 3. Selection 0 stays all
    // screens.
    const auto position = m_screens.indexOf(screen);
    if (m_screenSelection > 0 && position >= 0 && position < m_screenSelection) {
        // Keeps pointing at the same screen.
        ++m_screenSelection;
    }
    updateSubFeatures();
}

void DemoFeaturePlugin::handleScreenRemoved(QScreen* screen)
{
    // The index must come from the old list, before readScreens. Converted to 1-based, a match
    // with the selection means the selected screen is gone, and all screens are shared instead.
    const auto position = m_screens.indexOf(screen) + 1;
    if (position > 0 && position == m_screenSelection) {
        m_screenSelection = 0;
    }
    readScreens();
    // The clamp keeps the selection within the new screen count.
    m_screenSelection = std::min(m_screenSelection, int(m_screens.size()));
    updateSubFeatures();
}

bool DemoFeaturePlugin::selectWindow(CorlanMasterInterface& master)
{
    const auto windows = enumerateWindows();
    // With nothing to pick, the user is told and the current selection stays as it was.
    if (windows.isEmpty()) {
        QMessageBox::information(master.mainWindow(), tr("Share a window"), tr("No windows available to share."));
        return false;
    }

    QDialog dialog(master.mainWindow());
    dialog.setWindowTitle(tr("Share a window"));
    dialog.resize(520, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    for (const auto& window : windows) {
        auto* item = new QListWidgetItem(window.title, list);
        // Each item carries its window handle under Qt::UserRole for reading back after the dialog
        // closes.
        item->setData(Qt::UserRole, QVariant::fromValue<quint64>(window.handle));
    }
    list->setCurrentRow(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(list);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);

    // Cancel leaves the previous screen or window choice untouched. Accepting switches to the
    // window and resets the screen selection to all screens.
    if (dialog.exec() != QDialog::Accepted || list->currentItem() == nullptr) {
        return false;
    }
    m_selectedWindow = list->currentItem()->data(Qt::UserRole).value<quint64>();
    m_selectedWindowTitle = list->currentItem()->text();
    m_screenSelection = 0;
    return true;
}
