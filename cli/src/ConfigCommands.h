/*
 * Declares the "config" command-line module: its plug-in identity, with uid, version, names and
 * translated help texts, and one public slot per command. Each slot takes the words after the
 * command and returns a RunResult. The private helpers are static, so they cannot reach any member
 * of a module object.
 */
#pragma once

#include "CommandLineModule.h"

namespace Configuration
{
class Object;
}

// The "config" module: reads, changes, lists, imports and exports the core configuration and
// makes changes permanent through the configuration manager.
class ConfigCommands : public CommandLineModule
{
    Q_OBJECT
public:
    explicit ConfigCommands(QObject* parent);

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("1bdb0d1c-f8eb-4d21-a093-d555a10f3975"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 1);
    }

    QString name() const override
    {
        return QStringLiteral("Config");
    }

    QString description() const override
    {
        return tr("Configure Labrix at command line");
    }

    QString commandLineModuleName() const override
    {
        return QStringLiteral("config");
    }

    QString commandLineModuleHelp() const override
    {
        return tr("Commands for managing the configuration of Labrix");
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_clear(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_list(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_import(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_apply(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_export(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_get(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_set(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_unset(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_upgrade(const QStringList& arguments);

private:
    // The only parameter of listConfiguration; because it is an enum class, callers must write the
    // mode out in full, for example ListMode::Defaults.
    enum class ListMode {
        Values,
        Defaults,
        Types
    };

    static void listConfiguration(ListMode mode);
    // It is static and receives only the QVariant, so the printed form can depend on the value's
    // own type and content and not on the key that holds it.
    static QString printableConfigurationValue(const QVariant& value);
    // Returns the same RunResult type every handler returns, so a handler can pass the outcome
    // straight back.
    static RunResult applyConfiguration();
    static void restartServiceWhenRunning();
};
