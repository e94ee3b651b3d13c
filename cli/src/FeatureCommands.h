/*
 * Declares the "feature" module: its plug-in identity, one slot per command named handle_ plus the
 * command, and a private controlFeature shared by start and stop, which differ only in the
 * operation they pass.
 */
#pragma once

#include "CommandLineModule.h"
#include "FeatureProviderInterface.h"

// The "feature" module: lists the features of the installed plug-ins, explains its commands and
// starts or stops a feature on one remote computer through that computer's server.
class FeatureCommands : public CommandLineModule
{
    Q_OBJECT
public:
    explicit FeatureCommands(QObject* parent);

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("2376b972-0bf1-4f50-bcfd-79d4d90730c6"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return QStringLiteral("FeatureCommands");
    }

    QString description() const override
    {
        return tr("Feature-related CLI operations");
    }

    QString commandLineModuleName() const override
    {
        return QStringLiteral("feature");
    }

    QString commandLineModuleHelp() const override
    {
        return tr("Commands for controlling features");
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_help(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_list(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_show(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_start(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_stop(const QStringList& arguments);

private:
    // Milliseconds controlFeature waits for the connection to become Connected or finally refused.
    static constexpr int ConnectTimeout = 30000;
    // Milliseconds then allowed for the interface's message queue to empty, checked every
    // MessageQueuePollInterval milliseconds.
    static constexpr int MessageQueueWaitTimeout = 9999;
    static constexpr int MessageQueuePollInterval = 10;

    // Not static, because it uses this as the context object of its state-change connection.
    RunResult controlFeature(FeatureProviderInterface::Operation operation, const QStringList& arguments);
};
