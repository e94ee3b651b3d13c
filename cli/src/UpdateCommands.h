#pragma once

#include "CommandLineModule.h"

// The "update" module: the console face of the updater. Each command calls one updater operation
// and turns its outcome into output and a result.
class UpdateCommands : public CommandLineModule
{
    Q_OBJECT
public:
    explicit UpdateCommands(QObject* parent);

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("5d0c6a52-3f8e-4c1b-9a77-2b6f0e4d8c31"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return QStringLiteral("Update");
    }

    QString description() const override
    {
        return tr("Update Labrix");
    }

    QString commandLineModuleName() const override
    {
        return QStringLiteral("update");
    }

    QString commandLineModuleHelp() const override
    {
        return tr("Commands for updating Labrix");
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_check(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_apply(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_auto(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_status(const QStringList& arguments);
};
