#pragma once

#include <QObject>

#include "ComputerControlInterfaceList.h"
#include "CorlanCoreExport.h"

// The built-in monitoring feature. So far only the master side's senders exist: each sends one
// message to every computer of the list that is connected.
class CORLAN_CORE_EXPORT MonitoringMode : public QObject
{
    Q_OBJECT
public:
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

    using QObject::QObject;

    void ping(const ComputerControlInterfaceList& computerControlInterfaces);
    void setMinimumFramebufferUpdateInterval(const ComputerControlInterfaceList& computerControlInterfaces,
                                             int interval);
    void queryApplicationVersion(const ComputerControlInterfaceList& computerControlInterfaces);
    void queryActiveFeatures(const ComputerControlInterfaceList& computerControlInterfaces);
    void queryUserInfo(const ComputerControlInterfaceList& computerControlInterfaces);
    void querySessionInfo(const ComputerControlInterfaceList& computerControlInterfaces);
    void queryScreens(const ComputerControlInterfaceList& computerControlInterfaces);
};
