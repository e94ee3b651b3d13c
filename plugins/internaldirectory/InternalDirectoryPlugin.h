#pragma once

#include <QHash>
#include <QMap>
#include <QSet>

#include "CommandLinePluginInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "InternalDirectoryConfiguration.h"
#include "NetworkObjectDirectoryPluginInterface.h"
#include "PluginInterface.h"

class QFile;

// The directory of locations and computers kept in the system's own configuration: the default
// directory back-end and the command-line module "networkobjects" that manages it.
class InternalDirectoryPlugin : public QObject,
                                PluginInterface,
                                NetworkObjectDirectoryPluginInterface,
                                CommandLinePluginInterface,
                                ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.InternalDirectory")
    Q_INTERFACES(PluginInterface NetworkObjectDirectoryPluginInterface CommandLinePluginInterface
                     ConfigurationPagePluginInterface)
public:
    explicit InternalDirectoryPlugin(QObject* parent = nullptr);
    ~InternalDirectoryPlugin() override = default;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    Plugin::Flags flags() const override;
    void upgrade(const QVersionNumber& oldVersion) override;

    QString directoryName() const override;
    NetworkObjectDirectory* createNetworkObjectDirectory(QObject* parent) override;

    QString commandLineModuleName() const override;
    QString commandLineModuleHelp() const override;
    QStringList commands() const override;
    QString commandHelp(const QString& command) const override;

    // A parentless page over this plug-in's configuration object, which outlives it.
    ConfigurationPage* createConfigurationPage() override;

    InternalDirectoryConfiguration& configuration()
    {
        return m_configuration;
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_help(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_add(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_remove(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_list(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_dump(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_clear(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_import(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_export(const QStringList& arguments);

private:
    using RunResult = CommandLinePluginInterface::RunResult;

    NetworkObject findNetworkObject(const QString& identifier) const;
    static RunResult saveConfiguration();

    // The array read once, with each element's children in array order, so that listing stays
    // linear in the number of elements.
    struct ObjectTree
    {
        explicit ObjectTree(const QJsonArray& array);
        QList<NetworkObject> objects;
        QList<qsizetype> topLevel;
        QHash<QUuid, QList<qsizetype>> children;
    };
    void listNetworkObjects(const ObjectTree& tree, const NetworkObject& parent, QSet<QUuid>& path) const;
    static QString networkObjectToString(const NetworkObject& object);
    static QStringList dumpNetworkObject(const NetworkObject& object);

    // Reads the keyword pairs that follow the file name; false with the result to report when
    // they do not parse.
    static bool parseKeywordArguments(const QStringList& arguments, const QStringList& keywords,
                                      QMap<QString, QString>& values, RunResult& result);
    // With a format string (not empty), quoted fields are read, whose line ends and separators
    // are part of the value; a regular expression of the user's reads the lines as they are.
    bool importFile(QFile& file, const QString& expression, const QString& location, const QString& format);
    bool exportObjects(const QString& format, const QString& location, QByteArray& content) const;
    static bool writeExportFile(const QString& fileName, const QByteArray& content);

    void printHelp(const QString& command) const;

    InternalDirectoryConfiguration m_configuration;
    const QMap<QString, QString> m_commands;
};
