#pragma once

#include <QObject>
#include <QRect>
#include <QSharedPointer>

#include "ComputerControlInterfaceList.h"
#include "CorlanCore.h"
#include "Feature.h"
#include "Lockable.h"
#include "PlatformSessionFunctions.h"

class FeatureMessage;

// The operator side's handle of one remote computer: what is known about the computer's session
// and the path through which feature messages go to it and come back. The remote state is never
// read directly: the built-in monitoring mode sends queries, and its master-side handler feeds the
// answers into the setters here, which signal only real changes.
class CORLAN_CORE_EXPORT ComputerControlInterface : public QObject, public Lockable
{
    Q_OBJECT
public:
    using Pointer = QSharedPointer<ComputerControlInterface>;

    // The values of the connection states.
    enum class State {
        None,
        Disconnected,
        Connecting,
        HostOffline,
        HostNameResolutionFailed,
        ServerNotRunning,
        AuthenticationFailed,
        AccessControlFailed,
        ConnectionFailed,
        Connected
    };
    Q_ENUM(State)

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

    explicit ComputerControlInterface(QObject* parent = nullptr);
    ~ComputerControlInterface() override;

    ComputerControlInterface(const ComputerControlInterface&) = delete;
    ComputerControlInterface& operator=(const ComputerControlInterface&) = delete;

    // A handle that never deletes the interface; it must not outlive it.
    Pointer weakPointer();

    State state() const
    {
        return m_state;
    }

    CorlanCore::ApplicationVersion serverVersion() const
    {
        return m_serverVersion;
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

    // The version the server reported.
    void setServerVersion(CorlanCore::ApplicationVersion version);

    // Each stores the value and signals when it differs from the stored one.
    void setUserInformation(const QString& userLoginName, const QString& userFullName);
    void setSessionInfo(const PlatformSessionFunctions::SessionInfo& sessionInfo);
    void setScreens(const ScreenPropertiesList& screens);
    void setActiveFeatures(const QList<Feature::Uid>& activeFeatures);

    // Why the computer's server refused this master, as the server reported it.
    const QString& accessControlDetails() const
    {
        return m_accessControlDetails;
    }

    // Stores the details of the server's denial and marks the computer as refused.
    void setAccessControlFailed(const QString& details);

    // Dropped silently unless the computer is connected.
    void sendFeatureMessage(const FeatureMessage& message);

    // A message the computer sent: offered to the feature manager's master-side handlers while the
    // interface is locked.
    void handleFeatureMessage(const FeatureMessage& message);

Q_SIGNALS:
    void accessControlDetailsChanged();
    void userChanged();
    void sessionInfoChanged();
    void screensChanged();
    void stateChanged();
    void activeFeaturesChanged();

private:
    State m_state{State::Disconnected};
    QString m_userLoginName;
    QString m_userFullName;
    PlatformSessionFunctions::SessionInfo m_sessionInfo;
    ScreenPropertiesList m_screens;
    QList<Feature::Uid> m_activeFeatures;
    Feature::Uid m_designatedModeFeature;
    CorlanCore::ApplicationVersion m_serverVersion{CorlanCore::ApplicationVersion::Unknown};
    QString m_accessControlDetails;
};
