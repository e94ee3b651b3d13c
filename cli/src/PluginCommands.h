#pragma once

#include "CommandLineModule.h"

// The "plugin" module: lists the plug-ins the plug-in manager knows, including the built-in
// feature providers and the modules of this program.
class PluginCommands : public CommandLineModule
{
    Q_OBJECT
public:
    explicit PluginCommands(QObject* parent);

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("cbea24b5-4f6b-446d-8f54-4f98ec796a8c"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return QStringLiteral("Plugin");
    }

    QString description() const override
    {
        return tr("Plugin-related CLI operations");
    }

    QString commandLineModuleName() const override
    {
        return QStringLiteral("plugin");
    }

    QString commandLineModuleHelp() const override
    {
        return tr("Commands for managing plugins");
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_list(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_show(const QStringList& arguments);
};
