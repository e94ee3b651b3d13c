/*
 * Implements the "service" module. register, unregister, start and stop each run one
 * ServiceControl operation through runOperation, on a service control object created for that
 * call. runOperation judges success by the matching state query afterwards. restart chains stop
 * and start, and status only prints whether the service is running.
 */
#include "CommandLineIO.h"
#include "CorlanServiceControl.h"
#include "ServiceControlCommands.h"

namespace
{

// Runs an operation on a service control of its own; only the state afterwards makes the result.
CommandLinePluginInterface::RunResult runOperation(void (ServiceControl::*operation)(),
                                                  bool (ServiceControl::*state)(), bool wanted)
{
    // A new object per call, so nothing carries over between commands; it is destroyed when the
    // function returns.
    CorlanServiceControl serviceControl;
    (serviceControl.*operation)();
    // For example, unregister wants false from isServiceRegistered, so a service that was never
    // registered also yields Successful.
    return (serviceControl.*state)() == wanted ? CommandLinePluginInterface::RunResult::Successful
                                               : CommandLinePluginInterface::RunResult::Failed;
}

}

ServiceControlCommands::ServiceControlCommands(QObject* parent) :
    CommandLineModule({{QStringLiteral("register"), tr("Register Labrix Service")},
                       {QStringLiteral("unregister"), tr("Unregister Labrix Service")},
                       {QStringLiteral("start"), tr("Start Labrix Service")},
                       {QStringLiteral("stop"), tr("Stop Labrix Service")},
                       {QStringLiteral("restart"), tr("Restart Labrix Service")},
                       {QStringLiteral("status"), tr("Query status of Labrix Service")}},
                      parent)
{
}

CommandLinePluginInterface::RunResult ServiceControlCommands::handle_register(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    return runOperation(&ServiceControl::registerService, &ServiceControl::isServiceRegistered, true);
}

CommandLinePluginInterface::RunResult ServiceControlCommands::handle_unregister(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    return runOperation(&ServiceControl::unregisterService, &ServiceControl::isServiceRegistered, false);
}

CommandLinePluginInterface::RunResult ServiceControlCommands::handle_start(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    return runOperation(&ServiceControl::startService, &ServiceControl::isServiceRunning, true);
}

CommandLinePluginInterface::RunResult ServiceControlCommands::handle_stop(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    return runOperation(&ServiceControl::stopService, &ServiceControl::isServiceRunning, false);
}

CommandLinePluginInterface::RunResult ServiceControlCommands::handle_restart(const QStringList& arguments)
{
    // Stop's result is not checked; restart's outcome is start's alone, so restarting a stopped
    // service comes down to whether it starts.
    handle_stop(arguments);
    return handle_start(arguments);
}

CommandLinePluginInterface::RunResult ServiceControlCommands::handle_status(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    CorlanServiceControl serviceControl;
    // Returns NoResult either way; the running state goes only to the output, never to the result.
    const bool running = serviceControl.isServiceRunning();
    CommandLineIO::print(running ? tr("Service is running") : tr("Service is not running"));
    return RunResult::NoResult;
}
