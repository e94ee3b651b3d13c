#pragma once

#include <QObject>
#include <QStringList>

#include "CorlanCoreExport.h"

// A command-line module. Besides the operations below, the plug-in object offers each command as
// an invokable method "handle_<command>(QStringList)" returning a RunResult, and may offer
// "handle_main()" for the module word given without a command.
//
// "MODULE help [WORD]" of a module without a word, or with one the module lacks, lists its commands
// or fails with a message of the program's. A module whose help command defines those answers
// itself (an invalid command, with the program's "Invalid command given" and the command list)
// says so with Q_CLASSINFO("CommandLineHelp", "module"); the program then runs its
// "handle_help(QStringList)" like any other command.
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
// The class-info name of the declaration above.
#define CommandLinePluginInterface_helpClassInfo "CommandLineHelp"

Q_DECLARE_INTERFACE(CommandLinePluginInterface, CommandLinePluginInterface_iid)
