#include <QCoreApplication>

#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformServiceFunctions.h"

int main(int argc, char** argv)
{
    CorlanCore::setupApplicationParameters();

    QCoreApplication application(argc, argv);
    CorlanCore core(&application, CorlanCore::Component::Service, QStringLiteral("Service"));

    auto& serviceFunctions = core.platformPlugin()->serviceFunctions();

    // Blocks for the whole life of the service; the platform runs the entry point once the
    // service manager starts the service.
    const auto ranAsService = serviceFunctions.runAsService(serviceFunctions.serviceName(), [&serviceFunctions]() {
        serviceFunctions.manageServerInstances();
    });

    return ranAsService ? 0 : -1;
}
