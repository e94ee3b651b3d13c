#pragma once

#include "ConfigurationPagePluginInterface.h"
#include "PlatformPluginInterface.h"
#include "PluginInterface.h"
#include "WindowsCoreFunctions.h"
#include "WindowsFilesystemFunctions.h"
#include "WindowsInputDeviceFunctions.h"
#include "WindowsNetworkFunctions.h"
#include "WindowsServiceFunctions.h"
#include "WindowsSessionFunctions.h"
#include "WindowsUserFunctions.h"

class QWindow;

// The Windows platform: loaded first into every program, it hands out the seven function sets,
// which live exactly as long as the plug-in object.
class Win32PlatformPlugin : public QObject, PlatformPluginInterface, PluginInterface, ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.Win32Platform")
    Q_INTERFACES(PlatformPluginInterface PluginInterface ConfigurationPagePluginInterface)
public:
    explicit Win32PlatformPlugin(QObject* parent = nullptr);
    ~Win32PlatformPlugin() override;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    Plugin::Flags flags() const override;

    PlatformCoreFunctions& coreFunctions() override;
    PlatformFilesystemFunctions& filesystemFunctions() override;
    PlatformInputDeviceFunctions& inputDeviceFunctions() override;
    PlatformNetworkFunctions& networkFunctions() override;
    PlatformServiceFunctions& serviceFunctions() override;
    PlatformSessionFunctions& sessionFunctions() override;
    PlatformUserFunctions& userFunctions() override;

    // A new page of the Windows settings, owned by the caller.
    ConfigurationPage* createConfigurationPage() override;

private:
    WindowsCoreFunctions m_coreFunctions;
    WindowsFilesystemFunctions m_filesystemFunctions;
    WindowsInputDeviceFunctions m_inputDeviceFunctions;
    WindowsNetworkFunctions m_networkFunctions;
    WindowsServiceFunctions m_serviceFunctions;
    // Before the session functions, which log the session off through them.
    WindowsUserFunctions m_userFunctions;
    WindowsSessionFunctions m_sessionFunctions{m_userFunctions};
    // A native window of graphical programs, never shown; null in console programs.
    QWindow* m_nativeWindow = nullptr;
};
