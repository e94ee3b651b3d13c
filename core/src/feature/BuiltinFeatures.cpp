/*
 * Creates five built-in feature objects and registers each with the core's plugin manager as an
 * extra plugin interface, so they are handled alongside loaded plugins. The destructor deletes all
 * five.
 */
#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "CorlanCore.h"
#include "DesktopAccessDialog.h"
#include "LbxPairInviteDialog.h"
#include "MonitoringMode.h"
#include "PluginManager.h"
#include "SystemTrayIcon.h"

BuiltinFeatures::BuiltinFeatures() :
    m_systemTrayIcon(new SystemTrayIcon),
    m_monitoringMode(new MonitoringMode),
    m_desktopAccessDialog(new DesktopAccessDialog),
    m_accessControlProvider(new AccessControlProvider),
    m_pairInviteDialog(new LbxPairInviteDialog)
{
    // The core must already have a plugin manager when this is constructed.
    auto* pluginManager = CorlanCore::instance()->pluginManager();
    pluginManager->registerExtraPluginInterface(m_systemTrayIcon);
    pluginManager->registerExtraPluginInterface(m_monitoringMode);
    pluginManager->registerExtraPluginInterface(m_desktopAccessDialog);
    pluginManager->registerExtraPluginInterface(m_accessControlProvider);
    pluginManager->registerExtraPluginInterface(m_pairInviteDialog);
}

BuiltinFeatures::~BuiltinFeatures()
{
    delete m_systemTrayIcon;
    delete m_monitoringMode;
    delete m_desktopAccessDialog;
    delete m_accessControlProvider;
    delete m_pairInviteDialog;
}
