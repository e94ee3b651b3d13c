/*
 * Holds what is known of one controlled computer: server version, user, session, screens, active
 * features and access-control state. Each setter emits its change signal only when the value
 * actually differs. Incoming feature messages are passed to the core's feature manager under this
 * object's lock, while outgoing ones are dropped.
 */
#include <QMutexLocker>

#include "ComputerControlInterface.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"

ComputerControlInterface::ComputerControlInterface(QObject* parent) :
    QObject(parent)
{
}

ComputerControlInterface::~ComputerControlInterface() = default;

ComputerControlInterface::Pointer ComputerControlInterface::weakPointer()
{
    // The no-op deleter lets the shared pointer refer to this object without owning it. Releasing
    // the last copy never deletes it, so such a pointer must not outlive the object.
    return Pointer(this, [](ComputerControlInterface*) {});
}

void ComputerControlInterface::setServerVersion(CorlanCore::ApplicationVersion version)
{
    m_serverVersion = version;
}

void ComputerControlInterface::setUserInformation(const QString& userLoginName, const QString& userFullName)
{
    // A change in either name updates both and emits one signal.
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
    // Details and state change together under the lock, and the signals go out only after
    // unlocking, so slots see both new values.
    lock();
    m_accessControlDetails = details;
    m_state = State::AccessControlFailed;
    unlock();

    Q_EMIT accessControlDetailsChanged();
    Q_EMIT stateChanged();
}

void ComputerControlInterface::sendFeatureMessage(const FeatureMessage& message)
{
    // The interface does not own a connection to its computer yet, so it is never connected and
    // every message is dropped, as for a computer that is offline.
    Q_UNUSED(message)
}

void ComputerControlInterface::handleFeatureMessage(const FeatureMessage& message)
{
    // The lock is held for the whole dispatch, so every provider handles the message while this
    // object is locked.
    QMutexLocker<Lockable> locker(this);
    CorlanCore::instance()->featureManager()->handleFeatureMessage(weakPointer(), message);
}
