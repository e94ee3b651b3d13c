#pragma once

#include <QObject>
#include <QStringList>

#include "CorlanCoreExport.h"
#include "PluginInterface.h"

class QPluginLoader;

// Loads the plug-in files, keeps every object that implements the plug-in base contract, and lets
// the core add the providers compiled into it.
class CORLAN_CORE_EXPORT PluginManager : public QObject
{
    Q_OBJECT
public:
    explicit PluginManager(QObject* parent = nullptr);
    ~PluginManager() override;

    // The folder the plug-in files are loaded from: CORLAN_PLUGIN_DIR when set, else the installed
    // folder <bindir>/../lib/corlan/plugins when it exists, else the build tree's <bindir>/../plugins.
    static QString pluginDirectoryPath();

    void loadPlatformPlugins();
    void loadPlugins();
    void loadPlugins(const QString& nameFilter);

    void registerExtraPluginInterface(QObject* pluginObject);

    const QList<PluginInterface*>& pluginInterfaces() const
    {
        return m_pluginInterfaces;
    }

    const QList<QObject*>& pluginObjects() const
    {
        return m_pluginObjects;
    }

    PluginInterface* pluginInterface(Plugin::Uid pluginUid) const;
    QString pluginName(Plugin::Uid pluginUid) const;
    QList<Plugin::Uid> pluginUids() const;

    void upgradePlugins();

private:
    void initPluginSearchPath();

    QStringList m_pluginSearchPaths;
    QList<PluginInterface*> m_pluginInterfaces;
    QList<QObject*> m_pluginObjects;
    QList<QPluginLoader*> m_pluginLoaders;
    bool m_noDebugMessages{false};
};
