#pragma once

#include "CorlanCoreExport.h"

class AccessControlProvider;
class DesktopAccessDialog;
class LbxPairInviteDialog;
class MonitoringMode;
class SystemTrayIcon;

// The feature providers compiled into the core. They are registered with the plug-in manager after
// the loaded plug-ins, so every feature manager finds them like plug-ins and offers operations and
// messages to them last, in the order below.
class CORLAN_CORE_EXPORT BuiltinFeatures
{
public:
    // Needs the core's plug-in manager, configuration, user-groups back-end manager and directory
    // manager.
    BuiltinFeatures();
    // Deletes the providers in the order they were created.
    ~BuiltinFeatures();

    BuiltinFeatures(const BuiltinFeatures&) = delete;
    BuiltinFeatures& operator=(const BuiltinFeatures&) = delete;

    SystemTrayIcon& systemTrayIcon() const
    {
        return *m_systemTrayIcon;
    }

    MonitoringMode& monitoringMode() const
    {
        return *m_monitoringMode;
    }

    DesktopAccessDialog& desktopAccessDialog() const
    {
        return *m_desktopAccessDialog;
    }

    AccessControlProvider& accessControlProvider() const
    {
        return *m_accessControlProvider;
    }

    LbxPairInviteDialog& pairInviteDialog() const
    {
        return *m_pairInviteDialog;
    }

private:
    SystemTrayIcon* m_systemTrayIcon;
    MonitoringMode* m_monitoringMode;
    DesktopAccessDialog* m_desktopAccessDialog;
    AccessControlProvider* m_accessControlProvider;
    LbxPairInviteDialog* m_pairInviteDialog;
};
