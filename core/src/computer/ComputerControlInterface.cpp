/*
 * Manages the connection to one remote computer and mirrors its state for the user interface.
 * start creates a connection and routes its signals into the update methods. Every state change
 * re-queries the server version, user, session, screens and active features through the monitoring
 * mode, and the answers come back through the setters. The reported server version decides the
 * image quality and whether state is polled on a timer or pushed by the server. Traffic resets two
 * single-shot timers that ping a quiet server and restart a silent connection. The update methods
 * and the property map share a lock on this object.
 */
#include <mutex>

#include "AuthenticationProxy.h"
#include "BuiltinFeatures.h"
#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "FeatureManager.h"
#include "MonitoringMode.h"

namespace
{

CorlanConfiguration& configuration()
{
    return *CorlanCore::instance()->configuration();
}

MonitoringMode& monitoringMode()
{
    return CorlanCore::instance()->builtinFeatures()->monitoringMode();
}

}

ComputerControlInterface::ComputerControlInterface(const Computer& computer, int port, QObject* parent) :
    QObject(parent),
    m_computer(computer),
    m_port(port),
    m_nameSource(configuration().computerNameSource())
{
    m_pingTimer.setSingleShot(true);
    // When traffic arrived within the interval, the timer is re-armed for the rest of it. Only a
    // full quiet interval sends a ping.
    connect(&m_pingTimer, &QTimer::timeout, this, [this]() {
        if (!rearmWhileHeard(m_pingTimer, m_pingInterval)) {
            ping();
        }
    });

    m_connectionWatchdogTimer.setSingleShot(true);
    connect(&m_connectionWatchdogTimer, &QTimer::timeout, this, [this]() {
        // The same check guards the restart, so only a connection quiet for the whole timeout is
        // restarted.
        if (!rearmWhileHeard(m_connectionWatchdogTimer, m_connectionWatchdogTimeout)) {
            restartConnection();
        }
    });

    m_serverVersionQueryTimer.setInterval(ServerVersionQueryTimeout);
    m_serverVersionQueryTimer.setSingleShot(true);
    connect(&m_serverVersionQueryTimer, &QTimer::timeout, this,
            [this]() { setServerVersion(CorlanCore::ApplicationVersion::Unknown); });

    connect(&m_statePollingTimer, &QTimer::timeout, this, [this]() {
        // Screens are not polled here. Servers that need polling are older than 4.7, and
        // updateScreens clears the screen list for them.
        updateUser();
        updateSessionInfo();
        updateActiveFeatures();
    });
}

ComputerControlInterface::~ComputerControlInterface()
{
    stop();
}

void ComputerControlInterface::start(QSize scaledFramebufferSize, UpdateMode updateMode,
                                     AuthenticationProxy* authenticationProxy)
{
    // Any previous connection is released first, so its late signals cannot reach the new state.
    releaseConnection();

    m_pingTimer.stop();
    m_connectionWatchdogTimer.stop();

    m_scaledFramebufferSize = scaledFramebufferSize;
    m_state = State::Disconnected;

    if (m_computer.hostAddress().isEmpty()) {
        vWarning() << "computer host address is empty!";
        // no connection takes the proxy over
        delete authenticationProxy;
        return;
    }

    m_connection = new CorlanConnection;
    m_connection->setAuthenticationProxy(authenticationProxy);

    auto vnc = m_connection->vncConnection();
    vnc->setHost(m_computer.hostAddress());
    // A port of zero or less leaves the connection's own default port.
    if (m_port > 0) {
        vnc->setPort(m_port);
    }
    vnc->setScaledSize(m_scaledFramebufferSize);

    // One connection per signal of the connection thread: each queued call wakes this thread.
    connect(vnc, &VncConnection::framebufferUpdateComplete, this, [this]() {
        resetWatchdog();
        Q_EMIT framebufferUpdated();
    });
    connect(vnc, &VncConnection::framebufferSizeChanged, this, &ComputerControlInterface::framebufferSizeChanged);

    // Slots run in connection order, so m_state is updated first and stateChanged is re-emitted
    // last.
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::updateState);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::setMinimumFramebufferUpdateInterval);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::updateServerVersion);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::updateUser);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::updateSessionInfo);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::updateActiveFeatures);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::updateScreens);
    connect(vnc, &VncConnection::stateChanged, this, &ComputerControlInterface::stateChanged);

    connect(m_connection, &CorlanConnection::featureMessageReceived, this, [this](const FeatureMessage& message) {
        handleFeatureMessage(message);
        resetWatchdog();
    });

    // Applied before the connection thread starts, so the flags and quality apply from the first
    // frame.
    setUpdateMode(updateMode);

    vnc->start(QThread::InheritPriority);
}

void ComputerControlInterface::stop()
{
    releaseConnection();

    m_pingTimer.stop();
    m_connectionWatchdogTimer.stop();

    m_state = State::Disconnected;
}

void ComputerControlInterface::restartConnection()
{
    if (auto vnc = vncConnection()) {
        vDebug();
        vnc->restart();
        // The watchdog stays stopped until resetWatchdog sees traffic in the Connected state
        // again.
        m_connectionWatchdogTimer.stop();
    }
}

ComputerControlInterface::Pointer ComputerControlInterface::weakPointer()
{
    // The no-op deleter means this pointer never deletes the interface, and it is valid only while
    // the interface exists.
    return Pointer(this, [](ComputerControlInterface*) {});
}

void ComputerControlInterface::setWatchdogIntervals(int pingInterval, int connectionWatchdogTimeout)
{
    // The new values are used the next time a timer starts, and timers already running keep their
    // old interval.
    m_pingInterval = pingInterval;
    m_connectionWatchdogTimeout = connectionWatchdogTimeout;
}

bool ComputerControlInterface::hasValidFramebuffer() const
{
    const auto vnc = vncConnection();
    return vnc && vnc->framebufferState() == VncConnection::FramebufferState::Valid;
}

QImage ComputerControlInterface::framebuffer() const
{
    // Empty unless connected, which protects against an image left over from a dropped connection.
    return isConnected() ? vncConnection()->image() : QImage();
}

QImage ComputerControlInterface::scaledFramebuffer() const
{
    return isConnected() ? vncConnection()->scaledFramebuffer() : QImage();
}

QSize ComputerControlInterface::screenSize() const
{
    const auto vnc = vncConnection();
    // Unlike framebuffer, this reads the image whenever a connection object exists, even a
    // disconnected one.
    return vnc ? vnc->image().size() : QSize();
}

void ComputerControlInterface::setScaledFramebufferSize(QSize size)
{
    m_scaledFramebufferSize = size;

    if (auto vnc = vncConnection()) {
        vnc->setScaledSize(size);
        updateServerScale();
    }
}

void ComputerControlInterface::setFullResolutionRequired(bool required)
{
    m_fullResolutionRequired = required;

    if (vncConnection()) {
        updateServerScale();
    }
}

void ComputerControlInterface::updateServerScale()
{
    auto vnc = vncConnection();
    if (!vnc) {
        return;
    }

    // Only thumbnails are worth scaling on the server: every other mode shows (or needs) full detail.
    const auto scaleOnServer = configuration().serverSideThumbnailScaling() && m_updateMode == UpdateMode::Monitoring &&
                               !m_fullResolutionRequired && m_scaledFramebufferSize.width() > 0 &&
                               m_scaledFramebufferSize.height() > 0;
    vnc->setServerScaleTarget(scaleOnServer ? m_scaledFramebufferSize : QSize());
}

void ComputerControlInterface::setUpdateMode(UpdateMode updateMode)
{
    m_updateMode = updateMode;

    setMinimumFramebufferUpdateInterval();
    setQuality();

    if (auto vnc = vncConnection()) {
        updateServerScale();
        vnc->setControlFlag(VncConnection::ControlFlag::SkipHostPing,
                            updateMode == UpdateMode::MonitoringNoPing || updateMode == UpdateMode::MessagesOnly);
        vnc->setControlFlag(VncConnection::ControlFlag::PresentCompleteFrames, updateMode == UpdateMode::Live);
    }
}

ComputerControlInterface::UpdateModeProperties ComputerControlInterface::updateModeProperties() const
{
    using Quality = VncConnectionConfiguration::Quality;

    switch (m_updateMode) {
    case UpdateMode::Minimal:
        return {MinimalModeUpdateInterval, Quality::Lowest};
    case UpdateMode::MonitoringNoPing:
    case UpdateMode::Monitoring:
        return {configuration().computerMonitoringUpdateInterval(), configuration().computerMonitoringImageQuality()};
    case UpdateMode::Live:
        // -1 as the interval means no minimum update interval is set for these modes.
        return {-1, configuration().remoteDeskImageQuality()};
    case UpdateMode::MessagesOnly:
        return {-1, Quality::Lowest};
    }

    // Reached only for a value outside the enumeration, which then gets full quality.
    return {-1, Quality::Highest};
}

void ComputerControlInterface::setQuality()
{
    // Older servers cannot lower the quality, and the lowered encodings would only cost them time.
    const auto quality = m_serverVersion < CorlanCore::ApplicationVersion::Version_4_8
                             ? VncConnectionConfiguration::Quality::Highest
                             : updateModeProperties().quality;

    if (auto vnc = vncConnection()) {
        vnc->setQuality(quality);
    }
}

void ComputerControlInterface::setMinimumFramebufferUpdateInterval()
{
    const auto interval = updateModeProperties().minimumFramebufferUpdateInterval;

    if (auto vnc = vncConnection()) {
        if (m_updateMode == UpdateMode::MessagesOnly) {
            vnc->setControlFlag(VncConnection::ControlFlag::SkipFramebufferUpdates, true);
        }
        vnc->setFramebufferUpdateInterval(interval);
    }

    // Newer servers pace their own updates; the message is dropped while not connected and sent
    // again on the change to Connected.
    if (m_serverVersion >= CorlanCore::ApplicationVersion::Version_4_7) {
        monitoringMode().setMinimumFramebufferUpdateInterval({weakPointer()}, interval);
    }
}

void ComputerControlInterface::setServerVersion(CorlanCore::ApplicationVersion version)
{
    // Stopping the timer first keeps a late timeout from overwriting a version that has already
    // been received.
    m_serverVersionQueryTimer.stop();
    m_serverVersion = version;

    const auto statePollingInterval = configuration().computerStatePollingInterval();

    setQuality();

    // Servers older than 4.7 push nothing, so their state is polled and the connection paces
    // its update requests itself. Newer servers push their state unless polling is configured.
    if (version < CorlanCore::ApplicationVersion::Version_4_7) {
        if (auto vnc = vncConnection()) {
            vnc->setControlFlag(VncConnection::ControlFlag::PaceToUpdateInterval, true);
        }
        // Example: with polling set to 0 and an old server, the monitoring update interval is used
        // instead.
        m_statePollingTimer.start(statePollingInterval < 1 ? configuration().computerMonitoringUpdateInterval()
                                                           : statePollingInterval);
    } else if (statePollingInterval < 1) {
        m_statePollingTimer.stop();
        updateSessionInfo();
        updateScreens();
        // Pushing servers get their session and screen queries now, and their update interval is
        // sent again.
        setMinimumFramebufferUpdateInterval();
    } else {
        if (auto vnc = vncConnection()) {
            vnc->setControlFlag(VncConnection::ControlFlag::PaceToUpdateInterval, true);
        }
        m_statePollingTimer.start(statePollingInterval);
    }
}

void ComputerControlInterface::updateServerVersion()
{
    std::scoped_lock<Lockable> locker(*this);

    // Asked in every state: while not connected the query is dropped and the timeout gives Unknown.
    if (vncConnection()) {
        // The timer is restarted on each state change, so only the latest query's timeout counts.
        monitoringMode().queryApplicationVersion({weakPointer()});
        m_serverVersionQueryTimer.start();
    }
}

void ComputerControlInterface::updateUser()
{
    std::scoped_lock<Lockable> locker(*this);

    if (!isConnected()) {
        // Disconnecting clears the user, and userChanged is emitted only if someone was known
        // before.
        setUserInformation({}, {});
    } else if (m_userLoginName.isEmpty()) {
        // Asked only while the login name is unknown. Once an answer arrives, polling does not ask
        // again.
        monitoringMode().queryUserInfo({weakPointer()});
    }
}

void ComputerControlInterface::updateSessionInfo()
{
    std::scoped_lock<Lockable> locker(*this);

    if (isConnected() && m_serverVersion >= CorlanCore::ApplicationVersion::Version_4_8) {
        // Session info needs a 4.8 server, and for older servers it stays empty.
        monitoringMode().querySessionInfo({weakPointer()});
    } else {
        setSessionInfo({});
    }
}

void ComputerControlInterface::updateScreens()
{
    std::scoped_lock<Lockable> locker(*this);

    if (isConnected() && m_serverVersion >= CorlanCore::ApplicationVersion::Version_4_7) {
        monitoringMode().queryScreens({weakPointer()});
    } else {
        setScreens({});
    }
}

void ComputerControlInterface::updateActiveFeatures()
{
    std::scoped_lock<Lockable> locker(*this);

    if (isConnected()) {
        monitoringMode().queryActiveFeatures({weakPointer()});
    } else {
        setActiveFeatures({});
    }
}

void ComputerControlInterface::updateState()
{
    std::scoped_lock<Lockable> locker(*this);

    const auto vnc = vncConnection();
    if (!vnc) {
        m_state = State::Disconnected;
    } else if (m_state != State::AccessControlFailed || vnc->state() != State::Disconnected) {
        // a denial outlasts the disconnection it causes, but not the next attempt
        m_state = vnc->state();
    }
}

void ComputerControlInterface::setUserInformation(const QString& userLoginName, const QString& userFullName)
{
    // Each setter emits its signal only when the value actually changes, so repeated query answers
    // cause no repeated signals.
    if (userLoginName != m_userLoginName || userFullName != m_userFullName) {
        m_userLoginName = userLoginName;
        m_userFullName = userFullName;
        Q_EMIT userChanged();
    }
}

void ComputerControlInterface::setSessionInfo(const PlatformSessionFunctions::SessionInfo& sessionInfo)
{
    if (sessionInfo != m_sessionInfo) {
        m_sessionInfo = sessionInfo;
        Q_EMIT sessionInfoChanged();
    }
}

void ComputerControlInterface::setScreens(const ScreenPropertiesList& screens)
{
    if (screens != m_screens) {
        m_screens = screens;
        Q_EMIT screensChanged();
    }
}

void ComputerControlInterface::setActiveFeatures(const QList<Feature::Uid>& activeFeatures)
{
    if (activeFeatures != m_activeFeatures) {
        m_activeFeatures = activeFeatures;
        Q_EMIT activeFeaturesChanged();
    }
}

void ComputerControlInterface::setAccessControlFailed(const QString& details)
{
    {
        std::scoped_lock<Lockable> locker(*this);

        m_accessControlDetails = details;
        m_state = State::AccessControlFailed;

        if (auto vnc = vncConnection()) {
            // Stopping the connection causes the disconnection that updateState then ignores.
            vnc->stop();
        }
    }

    // Emitted after the lock scope has ended, so directly connected slots run without the lock
    // held.
    Q_EMIT accessControlDetailsChanged();
    Q_EMIT stateChanged();
}

void ComputerControlInterface::sendFeatureMessage(const FeatureMessage& message)
{
    if (isConnected()) {
        // Messages sent while not connected are dropped, not queued.
        m_connection->sendFeatureMessage(message);
    }
}

bool ComputerControlInterface::isMessageQueueEmpty() const
{
    // A disconnected interface counts as having an empty queue, so nobody waits on it.
    return !isConnected() || vncConnection()->isEventQueueEmpty();
}

void ComputerControlInterface::handleFeatureMessage(const FeatureMessage& message)
{
    std::scoped_lock<Lockable> locker(*this);

    CorlanCore::instance()->featureManager()->handleFeatureMessage(weakPointer(), message);
}

QString ComputerControlInterface::computerName() const
{
    const auto& displayName = m_computer.displayName();
    const auto& hostAddress = m_computer.hostAddress();

    const auto text = [this]() -> QString {
        switch (m_nameSource) {
        case Computer::NameSource::SessionClientAddress:
            return m_sessionInfo.clientAddress;
        case Computer::NameSource::SessionClientName:
            return m_sessionInfo.clientName;
        case Computer::NameSource::SessionHostName:
            return m_sessionInfo.hostName;
        case Computer::NameSource::SessionMetaData:
            return m_sessionInfo.metaData;
        case Computer::NameSource::UserFullName:
            return m_userFullName;
        case Computer::NameSource::UserLoginName:
            return m_userLoginName;
        case Computer::NameSource::Default:
        case Computer::NameSource::HostAddress:
            break;
        }
        return {};
    }();

    // Example: with the source set to UserLoginName and nobody logged on, the text is empty and
    // the fallbacks below apply.
    if (!text.isEmpty()) {
        return text;
    }

    if (m_nameSource == Computer::NameSource::HostAddress) {
        // The HostAddress source prefers the address, and every other source prefers the display
        // name. Each falls back to the other one when it is empty.
        return hostAddress.isEmpty() ? displayName : hostAddress;
    }

    return displayName.isEmpty() ? hostAddress : displayName;
}

void ComputerControlInterface::setProperty(QUuid propertyId, const QVariant& value)
{
    // A null id is ignored, so it is never stored and never signalled.
    if (propertyId.isNull()) {
        return;
    }

    {
        std::scoped_lock<Lockable> locker(*this);
        m_properties[propertyId] = value;
    }

    Q_EMIT propertyChanged(propertyId);
}

QVariant ComputerControlInterface::queryProperty(QUuid propertyId)
{
    std::scoped_lock<Lockable> locker(*this);
    // An unknown id gives an invalid QVariant.
    return m_properties.value(propertyId);
}

VncConnection* ComputerControlInterface::vncConnection() const
{
    return m_connection ? m_connection->vncConnection() : nullptr;
}

bool ComputerControlInterface::isConnected() const
{
    const auto vnc = vncConnection();
    // The connection thread must be running as well, because a stopped thread may still report its
    // last state.
    return vnc && vnc->isRunning() && vnc->state() == State::Connected;
}

void ComputerControlInterface::releaseConnection()
{
    if (m_connection) {
        // late signals of the ending connection must not drive this interface any more
        m_connection->vncConnection()->disconnect(this);
        m_connection->disconnect(this);
        // The connection deletes itself later, and this interface only drops its pointer to it.
        m_connection->stopAndDeleteLater();
        m_connection = nullptr;
    }
}

void ComputerControlInterface::resetWatchdog()
{
    // Traffic arrives several times a second per computer: noting its time costs less than
    // re-arming two timers each time, so a running timer stays and looks at the time when it ends.
    if (m_state == State::Connected || m_state == State::AccessControlFailed) {
        m_sinceTraffic.start();
        if (!m_pingTimer.isActive()) {
            m_pingTimer.start(m_pingInterval);
        }
        if (!m_connectionWatchdogTimer.isActive()) {
            m_connectionWatchdogTimer.start(m_connectionWatchdogTimeout);
        }
    }
}

bool ComputerControlInterface::rearmWhileHeard(QTimer& timer, int interval)
{
    // Example: with an interval of 1000 ms and the last traffic 300 ms ago, the timer is re-armed
    // for 700 ms.
    const auto remaining = interval - m_sinceTraffic.elapsed();
    if (remaining <= 0) {
        return false;
    }
    timer.start(int(remaining));
    return true;
}

void ComputerControlInterface::ping()
{
    // older servers do not echo pings
    if (m_serverVersion >= CorlanCore::ApplicationVersion::Version_4_7) {
        monitoringMode().ping({weakPointer()});
    }
}

QDebug operator<<(QDebug stream, const ComputerControlInterface::Pointer& computerControlInterface)
{
    // A null pointer prints nothing.
    if (computerControlInterface) {
        const QDebugStateSaver saver(stream);
        stream.noquote() << computerControlInterface->computer().hostAddress();
    }
    return stream;
}

QDebug operator<<(QDebug stream, const ComputerControlInterfaceList& computerControlInterfaces)
{
    QStringList hostAddresses;
    for (const auto& computerControlInterface : computerControlInterfaces) {
        if (computerControlInterface) {
            hostAddresses.append(computerControlInterface->computer().hostAddress());
        }
    }

    const QDebugStateSaver saver(stream);
    // Null entries are skipped, and the output looks like "[a,b]".
    stream.noquote() << QStringLiteral("[%1]").arg(hostAddresses.join(QLatin1Char(',')));
    return stream;
}
