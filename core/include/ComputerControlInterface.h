#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QSize>

#include "ComputerControlInterfaceList.h"
#include "Feature.h"
#include "VncConnection.h"

class AuthenticationProxy;
class CorlanConnection;

// The operator side's handle of one remote computer. For now it holds what the feature manager
// keeps on it (the mode feature last started on the computer) and the update mode a remote view
// switches; it makes no connection of its own yet.
class CORLAN_CORE_EXPORT ComputerControlInterface : public QObject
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

    using QObject::QObject;

    void start(QSize scaledFramebufferSize = {}, UpdateMode updateMode = UpdateMode::Monitoring,
               AuthenticationProxy* authenticationProxy = nullptr)
    {
        Q_UNUSED(scaledFramebufferSize)
        Q_UNUSED(authenticationProxy)
        setUpdateMode(updateMode);
    }

    UpdateMode updateMode() const
    {
        return m_updateMode;
    }

    void setUpdateMode(UpdateMode updateMode)
    {
        m_updateMode = updateMode;
    }

    State state() const
    {
        return State::Disconnected;
    }

    CorlanConnection* connection() const
    {
        return nullptr;
    }

    const Feature::Uid& designatedModeFeature() const
    {
        return m_designatedModeFeature;
    }

    void setDesignatedModeFeature(Feature::Uid designatedModeFeature)
    {
        m_designatedModeFeature = designatedModeFeature;
    }

    // Why the computer's server refused this master, as the server reported it.
    const QString& accessControlDetails() const
    {
        return m_accessControlDetails;
    }

    void setAccessControlFailed(const QString& details)
    {
        m_accessControlDetails = details;
        Q_EMIT accessControlDetailsChanged();
    }

Q_SIGNALS:
    void accessControlDetailsChanged();

private:
    UpdateMode m_updateMode{UpdateMode::Minimal};
    Feature::Uid m_designatedModeFeature;
    QString m_accessControlDetails;
};
