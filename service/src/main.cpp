/*
 * Entry point of the service: handles the command-line options, sets up the core, then hands
 * control to the platform's service functions, which run the server-instance management once the
 * service manager starts the service. The process exits with 0 only when running as a service
 * succeeded.
 */
#include <QCoreApplication>

#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformServiceFunctions.h"
#include "ProgramOptions.h"

int main(int argc, char** argv)
{
    const ProgramOptions::Program program{
        QStringLiteral("corlan-service"), QStringLiteral("[options]"),
        QStringLiteral("The service of a student computer: started by the system's service manager, it runs "
                       "corlan-server in the sessions of the computer."),
        {},
        0};
    // A non-negative code means the options were fully handled here, so the program ends with that
    // code.
    if (const auto exitCode = ProgramOptions::handle(program, argc, argv); exitCode >= 0) {
        return exitCode;
    }

    CorlanCore::setupApplicationParameters();

    QCoreApplication application(argc, argv);
    CorlanCore core(&application, CorlanCore::Component::Service, QStringLiteral("Service"));

    auto& serviceFunctions = core.platformPlugin()->serviceFunctions();

    // Blocks for the whole life of the service; the platform runs the entry point once the
    // service manager starts the service.
    const auto ranAsService = serviceFunctions.runAsService(serviceFunctions.serviceName(), [&serviceFunctions]() {
        // The entry point captures serviceFunctions by reference, which stays valid because
        // runAsService blocks until the service ends.
        serviceFunctions.manageServerInstances();
    });

    return ranAsService ? 0 : -1;
}
