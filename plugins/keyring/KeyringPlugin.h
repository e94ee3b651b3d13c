/*
 * Declares the keyring plugin: one object that is a plugin, a command-line module and a
 * configuration page provider at once. The command-line interface answers from the command-to-help
 * table, and each command is run by the public slot named handle_ followed by that command.
 */
#pragma once

#include <QMap>

#include "CommandLinePluginInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "PluginInterface.h"

// The file keyring: the command-line module "keyring" and the configurator's "Authentication
// keys" page, through which administrators and teachers manage the key files of key-file
// authentication.
class KeyringPlugin : public QObject, PluginInterface, CommandLinePluginInterface, ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.Keyring")
    Q_INTERFACES(PluginInterface CommandLinePluginInterface ConfigurationPagePluginInterface)
public:
    explicit KeyringPlugin(QObject* parent = nullptr);
    ~KeyringPlugin() override = default;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    Plugin::Flags flags() const override;

    QString commandLineModuleName() const override;
    QString commandLineModuleHelp() const override;
    QStringList commands() const override;
    QString commandHelp(const QString& command) const override;

    ConfigurationPage* createConfigurationPage() override;

public Q_SLOTS:
    // Each handle_ slot takes the arguments after the command name.
    CommandLinePluginInterface::RunResult handle_help(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_create(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_delete(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_export(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_extract(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_import(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_list(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_setaccessgroup(const QStringList& arguments);

private:
    using RunResult = CommandLinePluginInterface::RunResult;

    // Static because it builds its own model and needs no plugin state.
    static void printKeyDetails();

    // Command name to one-line help text; commands() and commandHelp() both read it, and it is set
    // once in the constructor.
    const QMap<QString, QString> m_commands;
};
