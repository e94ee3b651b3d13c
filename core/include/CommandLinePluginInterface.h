#pragma once

#include <QObject>
#include <QStringList>

#include "CorlanCoreExport.h"

// A command-line module. Besides the operations below, the plug-in object offers each command as
// an invokable method "handle_<command>(QStringList)" returning a RunResult, and may offer
// "handle_main()" for the module word given without a command.
class CORLAN_CORE_EXPORT CommandLinePluginInterface
{
    Q_GADGET
public:
    enum class RunResult {
        Unknown,
        Successful,
        Failed,
        InvalidArguments,
        NotEnoughArguments,
        EmptyCommand,
        InvalidCommand,
        NoResult = 8,
        RunResultCount
    };
    Q_ENUM(RunResult)

    virtual QString commandLineModuleName() const = 0;
    virtual QString commandLineModuleHelp() const = 0;
    virtual QStringList commands() const = 0;
    // Empty for an unknown command.
    virtual QString commandHelp(const QString& command) const = 0;
};

#define CommandLinePluginInterface_iid "Corlan.Plugins.CommandLinePluginInterface"

Q_DECLARE_INTERFACE(CommandLinePluginInterface, CommandLinePluginInterface_iid)
