/*
 * Binds the general service control to this program's service: the platform's service name, the
 * corlan-service executable beside the running program with the platform's executable suffix, and
 * the shown name.
 */
#include <QCoreApplication>
#include <QDir>

#include "CorlanCore.h"
#include "CorlanServiceControl.h"
#include "PlatformServiceFunctions.h"

CorlanServiceControl::CorlanServiceControl(QWidget* parent) :
    ServiceControl(serviceFunctions().serviceName(),
                   QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service") +
                                            CorlanCore::executableSuffix()),
                   tr("Labrix Service"), parent)
{
}

// Enabled maps to automatic start and disabled to manual; the result is the platform call's.
bool CorlanServiceControl::setAutostart(bool enabled)
{
    return serviceFunctions().setStartMode(name(), enabled ? PlatformServiceFunctions::StartModeAuto
                                                           : PlatformServiceFunctions::StartModeManual);
}
