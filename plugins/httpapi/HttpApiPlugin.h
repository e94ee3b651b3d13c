#pragma once

#include <QMap>
#include <QThread>

#include "CommandLinePluginInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "HttpApiConfiguration.h"
#include "PluginInterface.h"

class HttpApiHttpServer;

// Gives other programs access to student computers over HTTP: the command "httpapi runserver" of
// the command-line program, and the server inside the service when the configuration enables it.
class HttpApiPlugin : public QObject, PluginInterface, CommandLinePluginInterface, ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.HttpApi")
    Q_INTERFACES(PluginInterface CommandLinePluginInterface ConfigurationPagePluginInterface)
public:
    explicit HttpApiPlugin(QObject* parent = nullptr);
    ~HttpApiPlugin() override;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    QString commandLineModuleName() const override;
    QString commandLineModuleHelp() const override;
    QStringList commands() const override;
    QString commandHelp(const QString& command) const override;

    ConfigurationPage* createConfigurationPage() override;

    Q_INVOKABLE CommandLinePluginInterface::RunResult handle_runserver(const QStringList& arguments);

private:
    void startInService();
    // Ends the server and its threads while the core they call into still exists.
    void stopServer();

    HttpApiConfiguration m_configuration;
    QThread* m_serverThread;
    // Lives until the core shuts down.
    HttpApiHttpServer* m_server{nullptr};
    const QMap<QString, QString> m_commands;
};
