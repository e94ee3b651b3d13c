/*
 * Each service operation builds a short-lived WindowsServiceControl for the named service and
 * forwards to it, except isRunning, which queries registration and state itself. isRunning also
 * records, in a process-wide table shared by all callers, whether each service was installed, so
 * that a missing service is logged once when that changes rather than on every poll. runAsService
 * builds a WindowsServiceCore on the stack that lives as long as the service runs.
 * manageServerInstances reaches that core only through WindowsServiceCore::instance().
 */
#include <QHash>
#include <QMutex>

#include "CorlanCore.h"
#include "WindowsServiceControl.h"
#include "WindowsServiceCore.h"
#include "WindowsServiceFunctions.h"

namespace
{

// Whether each service asked about was installed at the last status query.
QMutex s_installedMutex;
// Keyed by service name; guarded by s_installedMutex because status queries may come from any
// thread.
QHash<QString, bool> s_installed;

// A status query is polled (the configurator asks every few seconds): a service that is not
// installed is an expected state, told once when it becomes so rather than with every poll.
void noteInstalled(const QString& name, bool installed)
{
    QMutexLocker locker(&s_installedMutex);
    const auto previous = s_installed.constFind(name);
    const bool known = previous != s_installed.constEnd();
    // Same state as last time: nothing to record or log.
    if (known && *previous == installed) {
        return;
    }
    s_installed.insert(name, installed);
    // Unlocked before logging so that the mutex is not held during output.
    locker.unlock();
    if (!installed) {
        vWarning() << "service" << name << "is not installed";
    } else if (known) {
        vInfo() << "service" << name << "is installed";
    }
}

}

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
    // A service that is not registered is reported as not running without asking for its state.
    const bool installed = standin::services::registration(name).has_value();
    noteInstalled(name, installed);
    return installed && standin::services::state(name) == standin::services::State::Running;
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
    // The start mode is set only after a successful install; if setting it fails, the whole call
    // returns false even though the install step succeeded.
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
    // Manual maps to Demand and Auto to Auto; every other mode ends up as Disabled.
    const auto startType = startMode == StartModeManual ? StartType::Demand
                           : startMode == StartModeAuto ? StartType::Auto
                                                        : StartType::Disabled;
    return WindowsServiceControl(name).setStartType(startType);
}

bool WindowsServiceFunctions::runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint)
{
    // The core exists only for the duration of this call, which returns what runAsService()
    // returns.
    WindowsServiceCore serviceCore(name, serviceEntryPoint);
    return serviceCore.runAsService();
}

void WindowsServiceFunctions::manageServerInstances()
{
    // Without an instance in this process the call does nothing.
    if (auto* serviceCore = WindowsServiceCore::instance()) {
        serviceCore->manageServerInstances();
    }
}
