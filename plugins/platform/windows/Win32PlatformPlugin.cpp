/*
 * Exposes the Windows implementations of the platform functions through a Qt plug-in. The plug-in
 * holds one object per function set as a member and returns it by reference. Its identity and
 * flags come from fixed values. In graphical programs, construction also creates a hidden native
 * window. Destruction re-enables input devices that are still disabled.
 */
#include <QGuiApplication>
#include <QWindow>

#include "Win32PlatformConfigurationPage.h"
#include "Win32PlatformPlugin.h"

Win32PlatformPlugin::Win32PlatformPlugin(QObject* parent) :
    QObject(parent)
{
    // The cast gives null when the application object is a plain QCoreApplication, as in console
    // programs, so those get no window and the pointer stays null.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_nativeWindow = new QWindow;
        // create() makes the platform window without showing it.
        m_nativeWindow->create();
    }
}

Win32PlatformPlugin::~Win32PlatformPlugin()
{
    // Deleting a null pointer does nothing, so console programs pass this safely.
    delete m_nativeWindow;
    // No device may stay locked once the plug-in goes.
    if (m_inputDeviceFunctions.areInputDevicesDisabled()) {
        m_inputDeviceFunctions.enableInputDevices();
    }
}

Plugin::Uid Win32PlatformPlugin::uid() const
{
    // A constant text, so every call and every instance yields the same identifier.
    return Plugin::Uid(QStringLiteral("1baa01e0-02d6-4494-a766-788f5b225991"));
}

QVersionNumber Win32PlatformPlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString Win32PlatformPlugin::name() const
{
    return QStringLiteral("Win32PlatformPlugin");
}

QString Win32PlatformPlugin::description() const
{
    return tr("Plugin implementing abstract functions for the Windows platform");
}

QString Win32PlatformPlugin::vendor() const
{
    return QStringLiteral("Corlan Community");
}

QString Win32PlatformPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

Plugin::Flags Win32PlatformPlugin::flags() const
{
    return Plugin::ProvidesDefaultImplementation;
}

// The seven accessors hand out references to members, valid only while this plug-in object lives.
PlatformCoreFunctions& Win32PlatformPlugin::coreFunctions()
{
    return m_coreFunctions;
}

PlatformFilesystemFunctions& Win32PlatformPlugin::filesystemFunctions()
{
    return m_filesystemFunctions;
}

PlatformInputDeviceFunctions& Win32PlatformPlugin::inputDeviceFunctions()
{
    return m_inputDeviceFunctions;
}

PlatformNetworkFunctions& Win32PlatformPlugin::networkFunctions()
{
    return m_networkFunctions;
}

PlatformServiceFunctions& Win32PlatformPlugin::serviceFunctions()
{
    return m_serviceFunctions;
}

PlatformSessionFunctions& Win32PlatformPlugin::sessionFunctions()
{
    return m_sessionFunctions;
}

PlatformUserFunctions& Win32PlatformPlugin::userFunctions()
{
    return m_userFunctions;
}

ConfigurationPage* Win32PlatformPlugin::createConfigurationPage()
{
    return new Win32PlatformConfigurationPage;
}
