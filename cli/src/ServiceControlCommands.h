/*
 * Declares the "service" module's plug-in identity and its six command slots, one for each entry
 * of the command list the constructor passes on.
 */
#pragma once

#include "CommandLineModule.h"

// The "service" module: registers, starts, stops and queries this system's own service. Only the
// service's state afterwards decides the result, not what the operation reported.
class ServiceControlCommands : public CommandLineModule
{
    Q_OBJECT
public:
    explicit ServiceControlCommands(QObject* parent);

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("b47bcae0-24ff-4bf5-869c-484d64af5c4c"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 1);
    }

    QString name() const override
    {
        return QStringLiteral("ServiceControl");
    }

    QString description() const override
    {
        return tr("Configure and control Labrix service");
    }

    QString commandLineModuleName() const override
    {
        return QStringLiteral("service");
    }

    QString commandLineModuleHelp() const override
    {
        return tr("Commands for configuring and controlling Labrix Service");
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_register(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_unregister(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_start(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_stop(const QStringList& arguments);
    // Has no operation of its own; it is built from the stop and start slots.
    CommandLinePluginInterface::RunResult handle_restart(const QStringList& arguments);
    // The only command here that never returns Failed.
    CommandLinePluginInterface::RunResult handle_status(const QStringList& arguments);
};
