/*
 * Drives one named service through the standin service-manager calls: installing and uninstalling
 * its registration, starting and stopping it, and changing its start type. Whether the service is
 * registered is looked up once at construction, and afterwards install and uninstall keep
 * m_registered up to date. isRunning, start, stop, uninstall and setStartType check that flag
 * before calling the manager. Start and stop are synchronous: they poll the state through
 * waitWhile until it leaves the pending state or the timeout passes.
 */
#include <QElapsedTimer>
#include <QThread>

#include "CorlanCore.h"
#include "OwnEnvironment.h"
#include "WindowsServiceControl.h"

using standin::services::State;

WindowsServiceControl::WindowsServiceControl(const QString& name, QObject* parent) :
    QObject(parent),
    m_name(name)
{
    // Registration changes made elsewhere after this point are not seen, since only install and
    // uninstall update the flag.
    m_registered = standin::services::registration(m_name).has_value();
    // Only a question so far (whether it is installed is often all a caller asks): what needs the
    // service says so itself when it is missing.
    if (!m_registered) {
        vDebug() << qUtf8Printable(QStringLiteral("failed to open service \"%1\" (error %2)")
                                          .arg(m_name)
                                          .arg(standin::lastError()));
    }
}

bool WindowsServiceControl::isRegistered() const
{
    return m_registered;
}

bool WindowsServiceControl::checkService() const
{
    // Only a question so far (whether it is installed is often all a caller asks): what needs the
    // service says so itself when it is missing.
    if (!m_registered) {
        vDebug() << qUtf8Printable(tr("Service \"%1\" could not be found.").arg(m_name));
        return false;
    }
    return true;
}

std::optional<State> WindowsServiceControl::queryState() const
{
    return standin::services::state(m_name);
}

std::optional<State> WindowsServiceControl::waitWhile(State pending) const
{
    QElapsedTimer timer;
    timer.start();
    auto state = queryState();
    // A failed query (nullopt) also ends the loop, because it differs from the pending state. With
    // PendingTimeout 30000 and PollInterval 1000, that is about 31 queries at most.
    while (state == pending && timer.elapsed() < PendingTimeout) {
        QThread::msleep(PollInterval);
        state = queryState();
    }
    return state;
}

bool WindowsServiceControl::isRunning() const
{
    // An unregistered service is reported as not running without any query. A failed query
    // compares unequal to Running.
    return checkService() && queryState() == State::Running;
}

bool WindowsServiceControl::start()
{
    if (!checkService()) {
        return false;
    }
    // The caller's environment, not what this program set for itself (the command-line program's
    // quiet log level would silence the service and every server).
    if (standin::services::start(m_name, OwnEnvironment::callerEnvironment().toStringList()) &&
        waitWhile(State::StartPending) == State::Running) {
        return true;
    }
    vWarning() << "service" << m_name << "could not be started.";
    return false;
}

bool WindowsServiceControl::stop()
{
    if (!checkService()) {
        return false;
    }

    auto state = queryState();
    if (state == State::Stopped) {
        return true;
    }
    // A stop already in progress is waited for first. If it is still pending after the timeout, a
    // new stop request is sent below.
    if (state == State::StopPending) {
        state = waitWhile(State::StopPending);
        if (!state) {
            vWarning() << "failed to wait for stopping service" << m_name
                       << qUtf8Printable(QStringLiteral("(error %1)").arg(standin::lastError()));
            return false;
        }
        if (state == State::Stopped) {
            return true;
        }
    }

    if (!standin::services::stop(m_name)) {
        vWarning() << "failed to stop service" << m_name
                   << qUtf8Printable(QStringLiteral("(error %1)").arg(standin::lastError()));
        return false;
    }

    // Only Stopped counts: a service still StopPending after the timeout, or a failed query,
    // yields false.
    if (waitWhile(State::StopPending) == State::Stopped) {
        return true;
    }
    vWarning() << "failed to stop service" << m_name;
    return false;
}

QString WindowsServiceControl::binaryPath(const QString& filePath)
{
    // A path given already quoted, such as "C:\Program Files\s.exe", comes back unchanged. Quotes
    // inside the path are dropped.
    return QLatin1Char('"') + QString(filePath).remove(QLatin1Char('"')) + QLatin1Char('"');
}

bool WindowsServiceControl::install(const QString& filePath, const QString& displayName)
{
    standin::services::Registration registration;
    registration.name = m_name;
    registration.displayName = displayName;
    registration.binaryPath = binaryPath(filePath);
    registration.serviceType = 0x10;
    registration.startType = standin::services::StartType::Auto;
    registration.errorControl = 1;
    registration.dependencies = {QStringLiteral("Tcpip"), QStringLiteral("RpcSs"), QStringLiteral("LSM")};

    // An existing registration is reported but leaves m_registered as it was.
    if (!standin::services::registerService(registration)) {
        if (standin::lastError() == standin::ErrorServiceExists) {
            vCritical() << qUtf8Printable(tr("The service \"%1\" is already installed.").arg(m_name));
        } else {
            vCritical() << qUtf8Printable(
                tr("The service \"%1\" could not be installed (error %2).").arg(m_name).arg(standin::lastError()));
        }
        return false;
    }
    // This is set before the failure actions, so a service whose failure actions could not be set
    // still counts as registered even though install returns false.
    m_registered = true;

    const standin::services::FailureAction restart{standin::services::FailureAction::Restart, 10000};
    if (!standin::services::setFailureActions(m_name, 0, {restart})) {
        vCritical() << qUtf8Printable(tr("Could not change the failure actions config for service \"%1\" (error %2).")
                                          .arg(m_name)
                                          .arg(standin::lastError()));
        return false;
    }

    vInfo() << qUtf8Printable(tr("The service \"%1\" has been installed successfully.").arg(m_name));
    return true;
}

bool WindowsServiceControl::uninstall()
{
    // A running service has to stop first; if stopping fails, the service stays installed.
    if (!checkService() || !stop()) {
        return false;
    }

    if (!standin::services::unregisterService(m_name)) {
        vCritical() << qUtf8Printable(
            tr("The service \"%1\" could not be uninstalled (error %2).").arg(m_name).arg(standin::lastError()));
        return false;
    }
    m_registered = false;
    vInfo() << qUtf8Printable(tr("The service \"%1\" has been uninstalled successfully.").arg(m_name));
    return true;
}

bool WindowsServiceControl::setStartType(standin::services::StartType startType)
{
    if (!checkService()) {
        return false;
    }
    if (!standin::services::setStartType(m_name, startType)) {
        vCritical() << qUtf8Printable(tr("The start type of service \"%1\" could not be changed (error %2).")
                                          .arg(m_name)
                                          .arg(standin::lastError()));
        return false;
    }
    return true;
}
