/*
 * Provides the builtin monitoring mode plus the query features through which a master learns each
 * computer's server version, active features, logged-on user, session details and screens, and an
 * action that asks a guest user for their name. On the master, the query methods send a bare
 * request to computers, and handleFeatureMessage for a ComputerControlInterface stores each reply
 * in that interface. On the server, timers, screen signals and thread-pool queries keep cached
 * copies of this data, each with a version counter bumped only when the data changes;
 * sendAsyncFeatureMessages compares those counters with ones stored on each master's socket and
 * pushes only what changed. User identification travels from master to server to a session worker
 * with an input dialog and back, matched by a request id. The destructor waits for every running
 * thread-pool query, since those read and write the object's fields.
 */
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QScreen>
#include <QThreadPool>

#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServerInterface.h"
#include "CorlanWorkerInterface.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "MonitoringMode.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"

namespace
{

// The per-connection record of the version of each piece last sent, kept on the master's socket.
constexpr char ActiveFeaturesListVersionProperty[] = "activeFeaturesListVersion";
// Each holds the counter value last pushed through that socket; a socket without the property
// reads as 0.
constexpr char UserInfoVersionProperty[] = "userInfoVersion";
constexpr char SessionInfoVersionProperty[] = "sessionInfoVersion";
constexpr char ScreenInfoListVersionProperty[] = "screenInfoListVersion";

// Keys of each screen map in ScreenInfoList; the server writes and the master reads with these
// same keys.
const QString ScreenNameKey = QStringLiteral("name");
const QString ScreenGeometryKey = QStringLiteral("geometry");

// Every query feature uses command 0 for both the request and the reply.
constexpr FeatureMessage::Command QueryCommand = 0;

// Dereferenced without a check, so the platform plugin must be loaded before any caller runs.
PlatformPluginInterface& platform()
{
    return *CorlanCore::instance()->platformPlugin();
}

}

// The session metadata and guest identity settings are copied here once; later configuration
// changes are not seen by this object.
MonitoringMode::MonitoringMode(QObject* parent) :
    QObject(parent),
    m_monitoringModeFeature(QLatin1String(staticMetaObject.className()),
                            Feature::Flag::Mode | Feature::Flag::Master | Feature::Flag::Builtin,
                            Feature::Uid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694")), {}, tr("Monitoring"),
                            tr("Monitoring"), tr("This mode allows you to monitor all computers at one or more locations."),
                            QStringLiteral(":/core/presentation-none.png")),
    m_queryApplicationVersionFeature(QStringLiteral("QueryApplicationVersion"),
                                     Feature::Flag::Service | Feature::Flag::Builtin,
                                     Feature::Uid(QStringLiteral("58f5d5d5-9929-48f4-a995-f221c150ae26")), {},
                                     tr("Query application version of the server"), {}, {}, {}),
    m_queryActiveFeaturesFeature(QStringLiteral("QueryActiveFeatures"), Feature::Flag::Service | Feature::Flag::Builtin,
                                 Feature::Uid(QStringLiteral("a0a96fba-425d-414a-aaf4-352b76d7c4f3")), {},
                                 tr("Query active features"), {}, {}, {}),
    m_userInfoFeature(QStringLiteral("UserInfo"),
                      Feature::Flag::Session | Feature::Flag::Service | Feature::Flag::Builtin,
                      Feature::Uid(QStringLiteral("79a5e74d-50bd-4aab-8012-0e70dc08cc72")), {}, {}, {}, {}, {}),
    m_sessionInfoFeature(QStringLiteral("SessionInfo"),
                         Feature::Flag::Session | Feature::Flag::Service | Feature::Flag::Builtin,
                         Feature::Uid(QStringLiteral("699ed9dd-f58b-477b-a0af-df8105571b3c")), {}, {}, {}, {}, {}),
    m_queryScreensFeature(QStringLiteral("QueryScreens"), Feature::Flag::Meta,
                          Feature::Uid(QStringLiteral("d5bbc486-7bc5-4c36-a9a8-1566c8b0091a")), {},
                          tr("Query properties of remotely available screens"), {}, {}, {}),
    m_identifyUserFeature(QStringLiteral("IdentifyUser"),
                          Feature::Flag::Action | Feature::Flag::Service | Feature::Flag::Builtin,
                          Feature::Uid(QStringLiteral("7310707d-3918-460d-a949-b060bcc4074e")), {},
                          tr("Identify users in guest sessions"), {}, {}, {}),
    m_features({m_monitoringModeFeature, m_queryApplicationVersionFeature, m_queryActiveFeaturesFeature,
                m_userInfoFeature, m_sessionInfoFeature, m_queryScreensFeature, m_identifyUserFeature}),
    m_sessionMetaDataContent(CorlanCore::instance()->configuration()->sessionMetaDataContent()),
    m_sessionMetaDataEnvironmentVariable(CorlanCore::instance()->configuration()->sessionMetaDataEnvironmentVariable()),
    m_sessionMetaDataRegistryKey(CorlanCore::instance()->configuration()->sessionMetaDataRegistryKey()),
    m_guestUserIdentityExtensionType(CorlanCore::instance()->configuration()->guestUserIdentityExtensionType()),
    m_guestUserIdentityExtensionValue(CorlanCore::instance()->configuration()->guestUserIdentityExtensionValue())
{
    // Only the server keeps the cached data; in other components the object just sends and handles
    // messages.
    if (CorlanCore::instance()->component() != CorlanCore::Component::Server) {
        return;
    }

    connect(&m_activeFeaturesUpdateTimer, &QTimer::timeout, this, &MonitoringMode::updateActiveFeatures);
    m_activeFeaturesUpdateTimer.start(ActiveFeaturesUpdateInterval);

    connect(&m_sessionInfoUpdateTimer, &QTimer::timeout, this, &MonitoringMode::updateSessionInfo);
    m_sessionInfoUpdateTimer.start(SessionInfoUpdateInterval);

    // First fill of the caches; the timers only refresh active features and session info, while
    // user info retries on its own and screens follow screen signals.
    updateUserInfo();
    updateSessionInfo();
    updateScreenInfoList();

    // qobject_cast gives null in a non-GUI application, where no screen signals are connected.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::screenAdded, this, &MonitoringMode::updateScreenInfoList);
        connect(application, &QGuiApplication::screenRemoved, this, &MonitoringMode::updateScreenInfoList);
    }
}

// Timers are stopped first so no new query is queued, then the release store lets pool tasks see
// the flag before they touch the object's fields.
MonitoringMode::~MonitoringMode()
{
    m_activeFeaturesUpdateTimer.stop();
    m_sessionInfoUpdateTimer.stop();

    m_shuttingDown.storeRelease(1);

    QMutexLocker locker(&m_runningQueriesMutex);
    // Tasks capture this, so the destructor must not return while the count is above zero; the
    // loop re-checks it under the mutex after every wakeup.
    while (m_runningQueries > 0) {
        m_runningQueriesFinished.wait(&m_runningQueriesMutex);
    }
}

// The server echoes the message back; its arrival is handled in handleFeatureMessage for the
// computer.
void MonitoringMode::ping(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_monitoringModeFeature.uid(), static_cast<int>(Command::Ping)),
                    computerControlInterfaces);
}

void MonitoringMode::setMinimumFramebufferUpdateInterval(const ComputerControlInterfaceList& computerControlInterfaces,
                                                         int interval)
{
    sendToComputers(
        FeatureMessage(m_monitoringModeFeature.uid(), static_cast<int>(Command::SetMinimumFramebufferUpdateInterval))
            .setArgument(Argument::MinimumFramebufferUpdateInterval, interval),
        computerControlInterfaces);
}

// Each query sends command 0 with no arguments to every listed computer; replies arrive later in
// handleFeatureMessage for the ComputerControlInterface.
void MonitoringMode::queryApplicationVersion(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_queryApplicationVersionFeature.uid(), QueryCommand), computerControlInterfaces);
}

void MonitoringMode::queryActiveFeatures(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_queryActiveFeaturesFeature.uid(), QueryCommand), computerControlInterfaces);
}

void MonitoringMode::queryUserInfo(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_userInfoFeature.uid(), QueryCommand), computerControlInterfaces);
}

void MonitoringMode::querySessionInfo(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_sessionInfoFeature.uid(), QueryCommand), computerControlInterfaces);
}

void MonitoringMode::queryScreens(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_queryScreensFeature.uid(), QueryCommand), computerControlInterfaces);
}

// The server passes this on to a session worker, which asks the logged-on user to type a name.
void MonitoringMode::identifyUser(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(m_identifyUserFeature.uid(), QueryCommand), computerControlInterfaces);
}

// Sends the cached list of active feature uids as strings.
bool MonitoringMode::sendActiveFeatures(CorlanServerInterface& server, const MessageContext& messageContext)
{
    return server.sendFeatureMessageReply(messageContext,
                                          FeatureMessage(m_queryActiveFeaturesFeature.uid(), QueryCommand)
                                              .setArgument(Argument::ActiveFeaturesList, m_activeFeatures));
}

// Both names are copied under the read lock so a pool thread writing them cannot mix old and new
// values in one reply.
bool MonitoringMode::sendUserInformation(CorlanServerInterface& server, const MessageContext& messageContext)
{
    QString userLoginName;
    QString userFullName;
    {
        QReadLocker locker(&m_userDataLock);
        userLoginName = m_userLoginName;
        userFullName = m_userFullName;
    }

    // Nobody found yet: the master gets empty names, and the session is asked once more.
    if (userLoginName.isEmpty()) {
        updateUserInfo();
        userFullName.clear();
    }

    return server.sendFeatureMessageReply(messageContext, FeatureMessage(m_userInfoFeature.uid(), QueryCommand)
                                                              .setArgument(Argument::UserLoginName, userLoginName)
                                                              .setArgument(Argument::UserFullName, userFullName));
}

// All six fields are read under one lock, so the reply shows one consistent snapshot.
bool MonitoringMode::sendSessionInfo(CorlanServerInterface& server, const MessageContext& messageContext)
{
    FeatureMessage reply(m_sessionInfoFeature.uid(), QueryCommand);
    {
        QReadLocker locker(&m_sessionDataLock);
        reply.setArgument(Argument::SessionId, m_sessionInfo.id)
            .setArgument(Argument::SessionUptime, m_sessionInfo.uptime)
            .setArgument(Argument::SessionClientAddress, m_sessionInfo.clientAddress)
            .setArgument(Argument::SessionClientName, m_sessionInfo.clientName)
            .setArgument(Argument::SessionHostName, m_sessionInfo.hostName)
            .setArgument(Argument::SessionMetaData, m_sessionInfo.metaData);
    }

    return server.sendFeatureMessageReply(messageContext, reply);
}

bool MonitoringMode::sendScreenInfoList(CorlanServerInterface& server, const MessageContext& messageContext)
{
    return server.sendFeatureMessageReply(messageContext, FeatureMessage(m_queryScreensFeature.uid(), QueryCommand)
                                                              .setArgument(Argument::ScreenInfoList, m_screenInfoList));
}

// The server is looked up among the core's children; without one the cached list stays as it is.
void MonitoringMode::updateActiveFeatures()
{
    auto* server = CorlanCore::instance()->findChild<CorlanServerInterface*>();
    if (server == nullptr) {
        return;
    }

    QStringList activeFeatures;
    for (const auto& featureUid : CorlanCore::instance()->featureManager()->activeFeatures(*server)) {
        activeFeatures.append(featureUid.toString());
    }

    // The comparison is ordered: the same uids in another order count as a change and bump the
    // version.
    if (activeFeatures != m_activeFeatures) {
        m_activeFeatures = activeFeatures;
        ++m_activeFeaturesVersion;
    }
}

// runInThreadPool drops the query once shutdown has begun.
void MonitoringMode::updateUserInfo()
{
    runInThreadPool([this]() { queryUserInfoInThreadPool(); });
}

void MonitoringMode::updateSessionInfo()
{
    runInThreadPool([this]() { querySessionInfoInThreadPool(); });
}

// Screens are numbered from 1 in list order; Qt::UniqueConnection lets repeated calls connect
// geometryChanged only once per screen, and screens added later get connected when screenAdded
// re-runs this.
void MonitoringMode::updateScreenInfoList()
{
    QVariantList screenInfoList;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        auto* screen = screens.at(i);
        screenInfoList.append(QVariantMap{{ScreenNameKey, CorlanCore::screenName(*screen, i + 1)},
                                          {ScreenGeometryKey, screen->geometry()}});
        connect(screen, &QScreen::geometryChanged, this, &MonitoringMode::updateScreenInfoList, Qt::UniqueConnection);
    }

    if (screenInfoList != m_screenInfoList) {
        m_screenInfoList = screenInfoList;
        ++m_screenInfoListVersion;
    }
}

// Runs in the session worker and blocks until the user closes the dialog.
QString MonitoringMode::queryUserIdentity()
{
    // Keeps the worker running after the dialog, possibly its only window, closes.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    QInputDialog dialog;
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(tr("Identification request"));
    dialog.setLabelText(tr("Please enter your name:"));
    dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog.setStyleSheet(QStringLiteral("button-layout:%1").arg(QDialogButtonBox::WinLayout));

    // The hint is set on the dialog's own line edit, found by type; if none is found the dialog
    // shows no hint.
    if (auto* lineEdit = dialog.findChild<QLineEdit*>()) {
        lineEdit->setPlaceholderText(tr("First name + last name"));
    }

    platform().coreFunctions().raiseWindow(&dialog, true);

    // Whichever button ends the dialog, the text typed so far is the answer.
    dialog.exec();

    return dialog.textValue();
}

Plugin::Uid MonitoringMode::uid() const
{
    return Plugin::Uid(QStringLiteral("1a6a59b1-c7a1-43cc-bcab-c136a4d91be8"));
}

QVersionNumber MonitoringMode::version() const
{
    return QVersionNumber(1, 2);
}

QString MonitoringMode::name() const
{
    return QStringLiteral("MonitoringMode");
}

QString MonitoringMode::description() const
{
    return tr("Builtin monitoring mode");
}

QString MonitoringMode::vendor() const
{
    return Plugin::ownVendor();
}

QString MonitoringMode::copyright() const
{
    return Plugin::ownCopyright();
}

// No feature here is started through this path; the call always reports false.
bool MonitoringMode::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                    const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(featureUid)
    Q_UNUSED(operation)
    Q_UNUSED(arguments)
    Q_UNUSED(computerControlInterfaces)

    return false;
}

// Master side: each branch matches one feature uid and stores the reply's arguments on that
// computer; a missing argument converts to 0 or an empty string.
bool MonitoringMode::handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                                          const FeatureMessage& message)
{
    const auto& featureUid = message.featureUid();

    if (featureUid == m_monitoringModeFeature.uid()) {
        // The echo of a ping: its arrival alone is what counts.
        return message.command() == static_cast<int>(Command::Ping);
    }

    if (featureUid == m_queryApplicationVersionFeature.uid()) {
        computerControlInterface->setServerVersion(
            static_cast<CorlanCore::ApplicationVersion>(message.argument(Argument::ApplicationVersion).toInt()));
        return true;
    }

    if (featureUid == m_queryActiveFeaturesFeature.uid()) {
        QList<Feature::Uid> activeFeatures;
        for (const auto& featureUidText : message.argument(Argument::ActiveFeaturesList).toStringList()) {
            activeFeatures.append(Feature::Uid::fromString(featureUidText));
        }
        computerControlInterface->setActiveFeatures(activeFeatures);
        return true;
    }

    if (featureUid == m_userInfoFeature.uid()) {
        computerControlInterface->setUserInformation(message.argument(Argument::UserLoginName).toString(),
                                                     message.argument(Argument::UserFullName).toString());
        return true;
    }

    if (featureUid == m_sessionInfoFeature.uid()) {
        computerControlInterface->setSessionInfo({message.argument(Argument::SessionId).toInt(),
                                                  message.argument(Argument::SessionUptime).toInt(),
                                                  message.argument(Argument::SessionClientAddress).toString(),
                                                  message.argument(Argument::SessionClientName).toString(),
                                                  message.argument(Argument::SessionHostName).toString(),
                                                  message.argument(Argument::SessionMetaData).toString()});
        return true;
    }

    if (featureUid == m_queryScreensFeature.uid()) {
        ComputerControlInterface::ScreenPropertiesList screens;
        const auto screenInfoList = message.argument(Argument::ScreenInfoList).toList();
        // Screens get indices from 1 in received order, matching the numbering the server used for
        // their names.
        for (int i = 0; i < screenInfoList.size(); ++i) {
            const auto screenInfo = screenInfoList.at(i).toMap();
            screens.append({i + 1, screenInfo.value(ScreenNameKey).toString(),
                            screenInfo.value(ScreenGeometryKey).toRect()});
        }
        computerControlInterface->setScreens(screens);
        return true;
    }

    // The extension uses this side's configuration, and the one identity fills both login name and
    // full name.
    if (featureUid == m_identifyUserFeature.uid()) {
        const auto identity = applyGuestUserIdentityExtension(message.argument(Argument::UserIdentity).toString(),
                                                              m_guestUserIdentityExtensionType,
                                                              m_guestUserIdentityExtensionValue);
        computerControlInterface->setUserInformation(identity, identity);
        return true;
    }

    return false;
}

// Server side: answers a master's request over the connection described by messageContext.
bool MonitoringMode::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                          const FeatureMessage& message)
{
    const auto& featureUid = message.featureUid();

    if (featureUid == m_monitoringModeFeature.uid()) {
        // A command not listed falls out of the switch and returns false.
        switch (static_cast<Command>(message.command())) {
        case Command::Ping:
            // The ping is answered by sending the very same message back.
            return server.sendFeatureMessageReply(messageContext, message);
        case Command::SetMinimumFramebufferUpdateInterval:
            server.setMinimumFramebufferUpdateInterval(
                messageContext, message.argument(Argument::MinimumFramebufferUpdateInterval).toInt());
            return true;
        }
        return false;
    }

    // The command of a query is not looked at.
    if (featureUid == m_queryApplicationVersionFeature.uid()) {
        return server.sendFeatureMessageReply(
            messageContext,
            FeatureMessage(featureUid, QueryCommand)
                .setArgument(Argument::ApplicationVersion,
                             static_cast<int>(CorlanCore::instance()->configuration()->applicationVersion())));
    }

    if (featureUid == m_queryActiveFeaturesFeature.uid()) {
        return sendActiveFeatures(server, messageContext);
    }

    if (featureUid == m_userInfoFeature.uid()) {
        return sendUserInformation(server, messageContext);
    }

    if (featureUid == m_sessionInfoFeature.uid()) {
        return sendSessionInfo(server, messageContext);
    }

    if (featureUid == m_queryScreensFeature.uid()) {
        return sendScreenInfoList(server, messageContext);
    }

    // The context is kept under a fresh id, since the worker's answer comes back later through
    // handleFeatureMessageFromWorker and must reach the master that asked.
    if (featureUid == m_identifyUserFeature.uid()) {
        const auto requestId = QUuid::createUuid();
        m_userIdentificationContexts[requestId] = messageContext;
        server.featureWorkerManager().sendMessageToUnmanagedSessionWorker(
            FeatureMessage(featureUid, QueryCommand).setArgument(Argument::UserIdentificationContextId, requestId));
        return true;
    }

    return false;
}

// Pushes each cached piece whose counter differs from the value stored on this master's socket;
// for example a user info counter of 3 against a stored 2 sends the names and stores 3. A counter
// still at 0 matches a socket that has no property yet, so nothing is pushed for it.
void MonitoringMode::sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext)
{
    auto* socket = messageContext.ioDevice();
    if (socket == nullptr) {
        return;
    }

    using Sender = bool (MonitoringMode::*)(CorlanServerInterface&, const MessageContext&);
    const auto sendIfChanged = [&](const char* versionProperty, int version, Sender send) {
        if (socket->property(versionProperty).toInt() != version) {
            // A failed send is not repeated: the next change brings the piece anew.
            (this->*send)(server, messageContext);
            socket->setProperty(versionProperty, version);
        }
    };

    sendIfChanged(ActiveFeaturesListVersionProperty, m_activeFeaturesVersion, &MonitoringMode::sendActiveFeatures);
    // The user and session counters are atomics raised from pool threads, hence the acquire loads.
    sendIfChanged(UserInfoVersionProperty, m_userInfoVersion.loadAcquire(), &MonitoringMode::sendUserInformation);
    sendIfChanged(SessionInfoVersionProperty, m_sessionInfoVersion.loadAcquire(), &MonitoringMode::sendSessionInfo);
    sendIfChanged(ScreenInfoListVersionProperty, m_screenInfoListVersion, &MonitoringMode::sendScreenInfoList);
}

// Only identity answers carrying a request id are taken; the worker is stopped once it has
// answered.
bool MonitoringMode::handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message)
{
    const auto requestId = message.argument(Argument::UserIdentificationContextId);
    if (message.featureUid() != m_identifyUserFeature.uid() || !requestId.isValid()) {
        return false;
    }

    server.featureWorkerManager().stopWorker(m_identifyUserFeature.uid());

    // An unknown request id gives the empty context, which reaches no master.
    return server.sendFeatureMessageReply(m_userIdentificationContexts.take(requestId.toUuid()), message);
}

// Worker side: the dialog is shown and the answer returned with the request id copied from the
// request.
bool MonitoringMode::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    if (message.featureUid() != m_identifyUserFeature.uid()) {
        return false;
    }

    const auto requestId = message.argument(Argument::UserIdentificationContextId);

    FeatureMessage reply(m_identifyUserFeature.uid(), QueryCommand);
    // A request without an id is answered all the same; the server then cannot place the answer.
    if (requestId.isValid()) {
        reply.setArgument(Argument::UserIdentificationContextId, requestId);
    }
    reply.setArgument(Argument::UserIdentity, queryUserIdentity());

    return worker.sendFeatureMessageReply(reply);
}

void MonitoringMode::sendToComputers(const FeatureMessage& message,
                                     const ComputerControlInterfaceList& computerControlInterfaces)
{
    for (const auto& computerControlInterface : computerControlInterfaces) {
        computerControlInterface->sendFeatureMessage(message);
    }
}

// The count is raised before the task is queued so the destructor waits for it even if it has not
// started yet; the task checks the flag again since it may start after shutdown began, and lowers
// the count on every path, waking the destructor at zero.
template<typename Function>
void MonitoringMode::runInThreadPool(Function function)
{
    if (isShuttingDown()) {
        return;
    }

    {
        QMutexLocker locker(&m_runningQueriesMutex);
        ++m_runningQueries;
    }

    QThreadPool::globalInstance()->start([this, function]() {
        if (!isShuttingDown()) {
            function();
        }

        QMutexLocker locker(&m_runningQueriesMutex);
        if (--m_runningQueries == 0) {
            m_runningQueriesFinished.wakeAll();
        }
    });
}

// When the session has no user, the cached names are left as they were.
void MonitoringMode::queryUserInfoInThreadPool()
{
    if (platform().sessionFunctions().currentSessionHasUser()) {
        auto& userFunctions = platform().userFunctions();
        const auto userLoginName = userFunctions.currentUser(PlatformUserFunctions::UserProperty::LoginName);
        const auto userFullName = userFunctions.currentUser(PlatformUserFunctions::UserProperty::FullName);
        // The lookups may take a while; the flag is checked again before the object's fields are
        // touched.
        if (isShuttingDown()) {
            return;
        }

        QWriteLocker locker(&m_userDataLock);
        if (userLoginName != m_userLoginName || userFullName != m_userFullName) {
            m_userLoginName = userLoginName;
            m_userFullName = userFullName;
            // ref increments the counter, so sendAsyncFeatureMessages pushes the new names.
            m_userInfoVersion.ref();
        }
    }

    if (isShuttingDown()) {
        return;
    }

    // Until somebody logs on, the session is asked again every second. The retry timer has to live
    // in the object's thread, not in this one.
    QReadLocker locker(&m_userDataLock);
    // The queued call runs in the object's thread, where QTimer::singleShot creates the retry
    // timer.
    if (m_userLoginName.isEmpty() && m_userFullName.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this]() { QTimer::singleShot(UserInfoRetryInterval, this, &MonitoringMode::updateUserInfo); },
            Qt::QueuedConnection);
    }
}

// The metadata comes from an environment variable or a settings value in the session, as
// configured, and stays empty for None.
void MonitoringMode::querySessionInfoInThreadPool()
{
    auto& sessionFunctions = platform().sessionFunctions();

    QString metaData;
    switch (m_sessionMetaDataContent) {
    case PlatformSessionFunctions::SessionMetaDataContent::EnvironmentVariable:
        metaData = sessionFunctions.currentSessionEnvironmentVariables().value(m_sessionMetaDataEnvironmentVariable);
        break;
    case PlatformSessionFunctions::SessionMetaDataContent::RegistryKey:
        metaData = sessionFunctions.querySettingsValueInCurrentSession(m_sessionMetaDataRegistryKey).toString();
        break;
    case PlatformSessionFunctions::SessionMetaDataContent::None:
        break;
    }

    const PlatformSessionFunctions::SessionInfo sessionInfo{
        CorlanCore::instance()->sessionId(),          sessionFunctions.currentSessionUptime(),
        sessionFunctions.currentSessionClientAddress(), sessionFunctions.currentSessionClientName(),
        sessionFunctions.currentSessionHostName(),      metaData};

    if (isShuttingDown()) {
        return;
    }

    QWriteLocker locker(&m_sessionDataLock);
    // The version moves only on a real change, so an unchanged session sends nothing on the next
    // push.
    if (sessionInfo != m_sessionInfo) {
        m_sessionInfo = sessionInfo;
        m_sessionInfoVersion.ref();
    }
}

// Prefix puts the configured value before the identity and Suffix after it; for example value "g-"
// and identity "Name" give "g-Name" or "Nameg-", while None returns the identity unchanged.
QString MonitoringMode::applyGuestUserIdentityExtension(const QString& identity,
                                                        GuestUserIdentityExtensionType extensionType,
                                                        const QString& extensionValue)
{
    switch (extensionType) {
    case GuestUserIdentityExtensionType::Prefix:
        return extensionValue + identity;
    case GuestUserIdentityExtensionType::Suffix:
        return identity + extensionValue;
    case GuestUserIdentityExtensionType::None:
        break;
    }

    return identity;
}
