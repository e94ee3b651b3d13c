#pragma once

#include <QAtomicInt>
#include <QMap>
#include <QMutex>
#include <QReadWriteLock>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QWaitCondition>

#include "FeatureProviderInterface.h"
#include "MessageContext.h"
#include "PlatformSessionFunctions.h"
#include "PluginInterface.h"

// The built-in provider behind the master's monitoring view. The server keeps a current picture
// of its session (user, session data, screens, active features), answers queries for it and
// pushes every change to each connected master; the master's handler feeds the answers into the
// computer control interfaces; a worker asks a guest user for a name.
class CORLAN_CORE_EXPORT MonitoringMode : public QObject, public FeatureProviderInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface PluginInterface)
public:
    // Commands of the Monitoring feature; the query features always use command 0.
    enum class Command {
        Ping,
        SetMinimumFramebufferUpdateInterval
    };
    Q_ENUM(Command)

    enum class Argument {
        UserLoginName,
        UserFullName,
        SessionId,
        ScreenInfoList,
        MinimumFramebufferUpdateInterval,
        ApplicationVersion,
        SessionUptime,
        SessionHostName,
        SessionClientAddress,
        SessionClientName,
        SessionMetaData,
        UserIdentity,
        UserIdentificationContextId,
        // Never in the same message as UserLoginName.
        ActiveFeaturesList = UserLoginName
    };
    Q_ENUM(Argument)

    enum class GuestUserIdentityExtensionType {
        None,
        Prefix,
        Suffix
    };
    Q_ENUM(GuestUserIdentityExtensionType)

    // Intervals of the server's refreshes, in milliseconds.
    static constexpr int ActiveFeaturesUpdateInterval = 250;
    static constexpr int SessionInfoUpdateInterval = 1000;
    static constexpr int UserInfoRetryInterval = 1000;

    // In the server this starts the refresh timers and the first queries.
    explicit MonitoringMode(QObject* parent = nullptr);
    // Waits for queries still running in the thread pool.
    ~MonitoringMode() override;

    const Feature& monitoringModeFeature() const
    {
        return m_monitoringModeFeature;
    }

    // Master side: each sends one message to every computer of the list that is connected.
    void ping(const ComputerControlInterfaceList& computerControlInterfaces);
    void setMinimumFramebufferUpdateInterval(const ComputerControlInterfaceList& computerControlInterfaces,
                                             int interval);
    void queryApplicationVersion(const ComputerControlInterfaceList& computerControlInterfaces);
    void queryActiveFeatures(const ComputerControlInterfaceList& computerControlInterfaces);
    void queryUserInfo(const ComputerControlInterfaceList& computerControlInterfaces);
    void querySessionInfo(const ComputerControlInterfaceList& computerControlInterfaces);
    void queryScreens(const ComputerControlInterfaceList& computerControlInterfaces);
    void identifyUser(const ComputerControlInterfaceList& computerControlInterfaces);

    // Server side: each sends the current state of one piece to the master of the context.
    bool sendActiveFeatures(CorlanServerInterface& server, const MessageContext& messageContext);
    bool sendUserInformation(CorlanServerInterface& server, const MessageContext& messageContext);
    bool sendSessionInfo(CorlanServerInterface& server, const MessageContext& messageContext);
    bool sendScreenInfoList(CorlanServerInterface& server, const MessageContext& messageContext);

    // Server side refreshes; the user and session queries run in the global thread pool.
    void updateActiveFeatures();
    void updateUserInfo();
    void updateSessionInfo();
    void updateScreenInfoList();

    // Worker side: asks the session's user for a name and returns what was typed.
    static QString queryUserIdentity();

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;

    bool handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    void sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext) override;
    bool handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;

private:
    void sendToComputers(const FeatureMessage& message, const ComputerControlInterfaceList& computerControlInterfaces);
    // Runs the function in the global thread pool unless the object is being destroyed.
    template<typename Function>
    void runInThreadPool(Function function);
    void queryUserInfoInThreadPool();
    void querySessionInfoInThreadPool();
    bool isShuttingDown() const
    {
        return m_shuttingDown.loadAcquire() != 0;
    }

    static QString applyGuestUserIdentityExtension(const QString& identity,
                                                   GuestUserIdentityExtensionType extensionType,
                                                   const QString& extensionValue);

    const Feature m_monitoringModeFeature;
    const Feature m_queryApplicationVersionFeature;
    const Feature m_queryActiveFeaturesFeature;
    const Feature m_userInfoFeature;
    const Feature m_sessionInfoFeature;
    const Feature m_queryScreensFeature;
    const Feature m_identifyUserFeature;
    const FeatureList m_features;

    QStringList m_activeFeatures;
    int m_activeFeaturesVersion{0};
    QTimer m_activeFeaturesUpdateTimer;

    QReadWriteLock m_userDataLock;
    QString m_userLoginName;
    QString m_userFullName;
    QAtomicInt m_userInfoVersion{0};

    QVariantList m_screenInfoList;
    int m_screenInfoListVersion{0};

    const PlatformSessionFunctions::SessionMetaDataContent m_sessionMetaDataContent;
    const QString m_sessionMetaDataEnvironmentVariable;
    const QString m_sessionMetaDataRegistryKey;

    QReadWriteLock m_sessionDataLock;
    PlatformSessionFunctions::SessionInfo m_sessionInfo;
    QAtomicInt m_sessionInfoVersion{0};

    QTimer m_sessionInfoUpdateTimer;

    QMap<QUuid, MessageContext> m_userIdentificationContexts;

    const GuestUserIdentityExtensionType m_guestUserIdentityExtensionType;
    const QString m_guestUserIdentityExtensionValue;

    // Queries in the thread pool use the object; the destructor waits for them.
    QAtomicInt m_shuttingDown{0};
    QMutex m_runningQueriesMutex;
    QWaitCondition m_runningQueriesFinished;
    int m_runningQueries{0};
};
