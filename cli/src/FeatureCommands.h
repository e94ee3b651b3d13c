#pragma once

#include "CommandLineModule.h"

// The "feature" module: lists the features of the installed plug-ins and explains its commands.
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
};
