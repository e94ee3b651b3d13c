#pragma once

#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QStringList>

#include "CommandLinePluginInterface.h"

class CorlanCore;

// Finds the module a command line names, runs its command and turns the result into the
// program's output and exit code.
class CommandLineProgram
{
    // The program's own texts belong to the core's translations.
    Q_DECLARE_TR_FUNCTIONS(CorlanCore)
public:
    explicit CommandLineProgram(CorlanCore& core);

    // The arguments after the program name; returns the exit code.
    int run(const QStringList& arguments) const;

private:
    using Module = QPair<CommandLinePluginInterface*, QObject*>;

    const Module* findModule(const QString& moduleName) const;
    static void printUsage();
    void printModuleList() const;
    static void printCommandHelp(const CommandLinePluginInterface& module);
    // Whether the module's own help command alone answers "MODULE help [WORD]", failures
    // included (see CommandLinePluginInterface.h).
    static bool hasOwnHelp(const QObject& module);
    // "MODULE help [COMMAND]": the command list, or the help of one command the module offers.
    static int runHelp(const Module& module, const QString& command);
    static CommandLinePluginInterface::RunResult runCommand(QObject* module, const QStringList& arguments, bool* handled);
    static int report(CommandLinePluginInterface::RunResult result, const Module& module, const QString& moduleName);

    QList<Module> m_modules;
};
