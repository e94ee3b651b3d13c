#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "Standin.h"

// Actions that would change this machine: shutting it down and the programs that change its
// settings. They are recorded, never executed.
namespace standin::power
{

// Shutdown flags and reasons as the platform code passes them.
enum ShutdownFlag : quint32 {
    Restart = 0x4,
    ForceOthers = 0x1,
    ForceSelf = 0x2,
    PowerOff = 0x8,
    InstallUpdates = 0x40
};

STANDIN_EXPORT bool shutdown(quint32 flags, quint32 reason);

// The secure attention sequence (Ctrl+Alt+Del) a service generates for the logon screen: recorded
// as "sendSAS" with the flag whether it comes from a user.
STANDIN_EXPORT void sendSecureAttentionSequence(bool asUser);

struct CommandResult
{
    int exitCode = 0;
    QByteArray output;
};

// Runs a system program that changes machine settings ("powercfg", "sc", "taskkill", ...):
// recorded, and answered with the scripted result (exit code 0 and no output by default).
STANDIN_EXPORT CommandResult runSystemCommand(const QString& program, const QStringList& arguments);

}
