/*
 * Runs service operations (start, stop, restart, register, unregister) through the platform's
 * service functions on a pool thread. The calling thread meanwhile keeps handling events until the
 * operation ends. Progress is shown as a lasting toast when a parent widget was given, otherwise
 * as a line of dots on standard output. Every operation returns only after the task has finished,
 * and other events are handled while it waits.
 */
#include <QCoreApplication>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformServiceFunctions.h"
#include "ServiceControl.h"
#include "Toast.h"

ServiceControl::ServiceControl(const QString& name, const QString& filePath, const QString& displayName,
                               QWidget* parent) :
    QObject(parent),
    m_name(name),
    m_filePath(filePath),
    m_displayName(displayName),
    m_parent(parent)
{
}

bool ServiceControl::isServiceRegistered()
{
    return serviceFunctions().isRegistered(m_name);
}

bool ServiceControl::isServiceRunning()
{
    return serviceFunctions().isRunning(m_name);
}

void ServiceControl::startService()
{
    runOperation(tr("Starting %1").arg(m_displayName), [this](PlatformServiceFunctions& service) {
        service.start(m_name);
    });
}

void ServiceControl::stopService()
{
    runOperation(tr("Stopping %1").arg(m_displayName), [this](PlatformServiceFunctions& service) {
        service.stop(m_name);
    });
}

void ServiceControl::restartService()
{
    runOperation(tr("Restarting %1").arg(m_displayName), [this](PlatformServiceFunctions& service) {
        // The restart stops and then starts inside one task, so the start never overlaps the stop.
        service.stop(m_name);
        service.start(m_name);
    });
}

void ServiceControl::registerService()
{
    runOperation(tr("Registering %1").arg(m_displayName), [this](PlatformServiceFunctions& service) {
        // A newly registered service is set to start automatically.
        service.install(m_name, m_filePath, PlatformServiceFunctions::StartModeAuto, m_displayName);
    });
}

void ServiceControl::unregisterService()
{
    runOperation(tr("Unregistering %1").arg(m_displayName), [this](PlatformServiceFunctions& service) {
        service.uninstall(m_name);
    });
}

PlatformServiceFunctions& ServiceControl::serviceFunctions()
{
    return CorlanCore::instance()->platformPlugin()->serviceFunctions();
}

void ServiceControl::runOperation(const QString& title, const std::function<void(PlatformServiceFunctions&)>& operation)
{
    // The strings the operation reads belong to this object, which outlives the task: every
    // operation waits for the task's end before it returns.
    auto promise = std::make_shared<QPromise<void>>();
    const auto future = promise->future();
    // The promise is started before the task is queued, so the future reports running from the
    // outset.
    promise->start();
    // The service functions are looked up on the calling thread and reach the task by reference.
    QThreadPool::globalInstance()->start([promise, operation, &service = serviceFunctions()]() {
        operation(service);
        // Finishing the promise is what ends the feedback loop below.
        promise->finish();
    });

    serviceControl(title, future);
}

void ServiceControl::serviceControl(const QString& title, const QFuture<void>& future)
{
    // A parent widget selects the toast; without one, progress goes to the console.
    if (m_parent) {
        graphicalFeedback(title, future);
    } else {
        textFeedback(title, future);
    }
}

void ServiceControl::graphicalFeedback(const QString& title, const QFuture<void>& future)
{
    auto toast = new Toast(m_parent);
    toast->setTitle(tr("Service control"));
    toast->setText(title);
    toast->applyPreset(Toast::Preset::Information);
    toast->setDuration(0);
    toast->show();

    // Polls every 10 ms, handling events in between so the window stays responsive.
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(10);
    }

    toast->hide();
}

void ServiceControl::textFeedback(const QString& title, const QFuture<void>& future)
{
    // Through C's stream, as the rest of the console output; the progress line ends before the
    // caller says how it went.
    fputs(title.toUtf8().constData(), stdout);
    fflush(stdout);
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // About one dot per 200 ms: an operation of one second prints about five dots.
        QThread::msleep(200);
        fputc('.', stdout);
        fflush(stdout);
    }
    fputc('\n', stdout);
    fflush(stdout);
}
