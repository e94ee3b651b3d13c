#include "CorlanCore.h"
#include "WindowsServiceFunctions.h"
#include "standin/Services.h"

// The first rules for services: what the service table of the stand-in offers. Still to come: the
// service's dependencies, failure action and start modes, the waits for state changes, and the
// service host that runs the per-session servers.

QString WindowsServiceFunctions::serviceName()
{
    return QStringLiteral("CorlanService");
}

bool WindowsServiceFunctions::isRegistered(const QString& name)
{
    return standin::services::state(name).has_value();
}

bool WindowsServiceFunctions::isRunning(const QString& name)
{
    return standin::services::state(name) == standin::services::State::Running;
}

bool WindowsServiceFunctions::start(const QString& name)
{
    return standin::services::start(name);
}

bool WindowsServiceFunctions::stop(const QString& name)
{
    return standin::services::stop(name);
}

bool WindowsServiceFunctions::install(const QString& name, const QString& filePath, StartMode startMode,
                                      const QString& displayName)
{
    Q_UNUSED(startMode)
    Q_UNUSED(displayName)
    return standin::services::registerService(name, filePath);
}

bool WindowsServiceFunctions::uninstall(const QString& name)
{
    return standin::services::unregisterService(name);
}

bool WindowsServiceFunctions::setStartMode(const QString& name, StartMode startMode)
{
    Q_UNUSED(startMode)
    return isRegistered(name);
}

bool WindowsServiceFunctions::runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint)
{
    Q_UNUSED(name)
    serviceEntryPoint();
    return true;
}

void WindowsServiceFunctions::manageServerInstances()
{
    vCritical() << "the service host is not available yet";
}
