#include "CorlanCore.h"
#include "WindowsServiceControl.h"
#include "WindowsServiceCore.h"
#include "WindowsServiceFunctions.h"

QString WindowsServiceFunctions::serviceName()
{
    return QStringLiteral("CorlanService");
}

bool WindowsServiceFunctions::isRegistered(const QString& name)
{
    return WindowsServiceControl(name).isRegistered();
}

bool WindowsServiceFunctions::isRunning(const QString& name)
{
    return WindowsServiceControl(name).isRunning();
}

bool WindowsServiceFunctions::start(const QString& name)
{
    return WindowsServiceControl(name).start();
}

bool WindowsServiceFunctions::stop(const QString& name)
{
    return WindowsServiceControl(name).stop();
}

bool WindowsServiceFunctions::install(const QString& name, const QString& filePath, StartMode startMode,
                                      const QString& displayName)
{
    if (!WindowsServiceControl(name).install(filePath, displayName)) {
        return false;
    }
    return setStartMode(name, startMode);
}

bool WindowsServiceFunctions::uninstall(const QString& name)
{
    return WindowsServiceControl(name).uninstall();
}

bool WindowsServiceFunctions::setStartMode(const QString& name, StartMode startMode)
{
    using standin::services::StartType;
    const auto startType = startMode == StartModeManual ? StartType::Demand
                           : startMode == StartModeAuto ? StartType::Auto
                                                        : StartType::Disabled;
    return WindowsServiceControl(name).setStartType(startType);
}

bool WindowsServiceFunctions::runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint)
{
    WindowsServiceCore serviceCore(name, serviceEntryPoint);
    return serviceCore.runAsService();
}

void WindowsServiceFunctions::manageServerInstances()
{
    if (auto* serviceCore = WindowsServiceCore::instance()) {
        serviceCore->manageServerInstances();
    }
}
