#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QSharedPointer>
#include <QSize>
#include <QTimer>
#include <QUuid>
#include <QVariant>

#include "Computer.h"
#include "ComputerControlInterfaceList.h"
#include "CorlanCore.h"
#include "Feature.h"
#include "Lockable.h"
#include "PlatformSessionFunctions.h"
#include "VncConnection.h"

class AuthenticationProxy;
class CorlanConnection;
class FeatureMessage;

// The operator side's handle of one remote computer. It owns the connection to the computer's
// server, keeps what is known about the computer, decides how often and in which quality
// framebuffer updates are wanted, restarts a connection that falls silent and is the one path of
// feature messages to the computer and back. The remote state is never read directly: the
// built-in monitoring mode sends queries, and its master-side handler feeds the answers into the
// setters here, which signal only real changes.
class CORLAN_CORE_EXPORT ComputerControlInterface : public QObject, public Lockable
{
    Q_OBJECT
public:
    using Pointer = QSharedPointer<ComputerControlInterface>;
    using State = VncConnection::State;

    enum class UpdateMode : int {
        Minimal,
        MonitoringNoPing,
        Monitoring,
        Live,
        MessagesOnly
    };
    Q_ENUM(UpdateMode)

    struct ScreenProperties
    {
        // The 1-based position in the list the server reported.
        int index{0};
        QString name;
        QRect geometry;

        bool operator==(const ScreenProperties& other) const
        {
            return index == other.index && name == other.name && geometry == other.geometry;
        }
    };
    using ScreenPropertiesList = QList<ScreenProperties>;

    // A connection that delivers nothing for the ping interval is pinged, one silent for the
    // watchdog timeout is restarted.
    static constexpr int DefaultPingInterval = 10000;
    static constexpr int DefaultConnectionWatchdogTimeout = 20000;
    // A server that does not tell its version within this time counts as an unknown old one.
    static constexpr int ServerVersionQueryTimeout = 5000;
    static constexpr int MinimalModeUpdateInterval = 5000;

    // A port of 0 or less leaves the connection's default port.
    explicit ComputerControlInterface(const Computer& computer = Computer(), int port = -1, QObject* parent = nullptr);
    ~ComputerControlInterface() override;

    ComputerControlInterface(const ComputerControlInterface&) = delete;
    ComputerControlInterface& operator=(const ComputerControlInterface&) = delete;

    // A connection takes ownership of the proxy, so a proxy serves one start only.
    void start(QSize scaledFramebufferSize = {}, UpdateMode updateMode = UpdateMode::Monitoring,
               AuthenticationProxy* authenticationProxy = nullptr);
    void stop();
    void restartConnection();

    // A handle that never deletes the interface; it must not outlive it.
    Pointer weakPointer();

    void setWatchdogIntervals(int pingInterval, int connectionWatchdogTimeout);

    int pingInterval() const
    {
        return m_pingInterval;
    }

    int connectionWatchdogTimeout() const
    {
        return m_connectionWatchdogTimeout;
    }

    const Computer& computer() const
    {
        return m_computer;
    }

    int port() const
    {
        return m_port;
    }

    UpdateMode updateMode() const
    {
        return m_updateMode;
    }

    Computer::NameSource nameSource() const
    {
        return m_nameSource;
    }

    State state() const
    {
        return m_state;
    }

    const QString& userLoginName() const
    {
        return m_userLoginName;
    }

    const QString& userFullName() const
    {
        return m_userFullName;
    }

    const PlatformSessionFunctions::SessionInfo& sessionInfo() const
    {
        return m_sessionInfo;
    }

    const ScreenPropertiesList& screens() const
    {
        return m_screens;
    }

    const QList<Feature::Uid>& activeFeatures() const
    {
        return m_activeFeatures;
    }

    const Feature::Uid& designatedModeFeature() const
    {
        return m_designatedModeFeature;
    }

    void setDesignatedModeFeature(Feature::Uid designatedModeFeature)
    {
        m_designatedModeFeature = designatedModeFeature;
    }

    QSize scaledFramebufferSize() const
    {
        return m_scaledFramebufferSize;
    }

    bool fullResolutionRequired() const
    {
        return m_fullResolutionRequired;
    }

    CorlanConnection* connection() const
    {
        return m_connection;
    }

    CorlanCore::ApplicationVersion serverVersion() const
    {
        return m_serverVersion;
    }

    const QString& accessControlDetails() const
    {
        return m_accessControlDetails;
    }

    // Framebuffer
    bool hasValidFramebuffer() const;
    QImage framebuffer() const;
    QImage scaledFramebuffer() const;
    QSize screenSize() const;
    void setScaledFramebufferSize(QSize size);
    void setFullResolutionRequired(bool required);
    void updateServerScale();

    // Update behaviour and remote state
    void setUpdateMode(UpdateMode updateMode);
    void setQuality();
    void setMinimumFramebufferUpdateInterval();
    void setServerVersion(CorlanCore::ApplicationVersion version);
    void updateServerVersion();
    void updateUser();
    void updateSessionInfo();
    void updateScreens();
    void updateActiveFeatures();
    void updateState();

    // Each stores the value and signals only when it differs from the stored one.
    void setUserInformation(const QString& userLoginName, const QString& userFullName);
    void setSessionInfo(const PlatformSessionFunctions::SessionInfo& sessionInfo);
    void setScreens(const ScreenPropertiesList& screens);
    void setActiveFeatures(const QList<Feature::Uid>& activeFeatures);

    // The server denied access; the state stays AccessControlFailed until the connection reports
    // anything but Disconnected.
    void setAccessControlFailed(const QString& details);

    // Dropped silently unless the computer is connected.
    void sendFeatureMessage(const FeatureMessage& message);
    bool isMessageQueueEmpty() const;
    // A message the computer sent: offered to the feature manager's master-side handlers while the
    // interface is locked.
    void handleFeatureMessage(const FeatureMessage& message);

    QString computerName() const;

    // Values local to this process, attached to the interface.
    using QObject::setProperty;
    void setProperty(QUuid propertyId, const QVariant& value);
    QVariant queryProperty(QUuid propertyId);

Q_SIGNALS:
    void accessControlDetailsChanged();
    void framebufferSizeChanged();
    void framebufferUpdated();
    void userChanged();
    void sessionInfoChanged();
    void screensChanged();
    void stateChanged();
    void activeFeaturesChanged();
    void propertyChanged(QUuid propertyId);

private:
    struct UpdateModeProperties
    {
        int minimumFramebufferUpdateInterval;
        VncConnectionConfiguration::Quality quality;
    };

    UpdateModeProperties updateModeProperties() const;

    VncConnection* vncConnection() const;
    bool isConnected() const;
    void releaseConnection();
    void resetWatchdog();
    // For a timer that ended: when the connection delivered something within the interval, the
    // timer runs again for what is left of it (true).
    bool rearmWhileHeard(QTimer& timer, int interval);
    void ping();

    const Computer m_computer;
    const int m_port;
    UpdateMode m_updateMode{UpdateMode::Minimal};
    const Computer::NameSource m_nameSource;
    State m_state{State::Disconnected};
    QString m_userLoginName;
    QString m_userFullName;
    PlatformSessionFunctions::SessionInfo m_sessionInfo;
    ScreenPropertiesList m_screens;
    QList<Feature::Uid> m_activeFeatures;
    Feature::Uid m_designatedModeFeature;
    QSize m_scaledFramebufferSize;
    bool m_fullResolutionRequired{false};
    CorlanConnection* m_connection{nullptr};
    int m_pingInterval{DefaultPingInterval};
    int m_connectionWatchdogTimeout{DefaultConnectionWatchdogTimeout};
    // Since the connection last delivered something; the two timers below run from it.
    QElapsedTimer m_sinceTraffic;
    QTimer m_pingTimer{this};
    QTimer m_connectionWatchdogTimer{this};
    CorlanCore::ApplicationVersion m_serverVersion{CorlanCore::ApplicationVersion::Unknown};
    QTimer m_serverVersionQueryTimer{this};
    QString m_accessControlDetails;
    QTimer m_statePollingTimer{this};
    QMap<QUuid, QVariant> m_properties;
};

CORLAN_CORE_EXPORT QDebug operator<<(QDebug stream, const ComputerControlInterface::Pointer& computerControlInterface);
CORLAN_CORE_EXPORT QDebug operator<<(QDebug stream, const ComputerControlInterfaceList& computerControlInterfaces);
