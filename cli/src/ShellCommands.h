#pragma once

#include "CommandLineModule.h"

class QTextStream;

// The "shell" module: runs command lines one after another, from a prompt or from a command file,
// each as a run of this program of its own.
class ShellCommands : public CommandLineModule
{
    Q_OBJECT
public:
    explicit ShellCommands(QObject* parent);

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("85f6c631-e75a-4c78-8cb2-a7f3f502015a"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 1);
    }

    QString name() const override
    {
        return QStringLiteral("Shell");
    }

    QString description() const override
    {
        return tr("Interactive shell and script execution for Labrix CLI");
    }

    QString commandLineModuleName() const override
    {
        return QStringLiteral("shell");
    }

    QString commandLineModuleHelp() const override
    {
        return tr("Commands for shell functionalities");
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_main();
    CommandLinePluginInterface::RunResult handle_run(const QStringList& arguments);

private:
    // Runs the line as a command line of this program; false when that run failed, which is then
    // reported with the line's number (not its text, which may hold a password).
    bool runCommand(const QString& command, int lineNumber);
};
