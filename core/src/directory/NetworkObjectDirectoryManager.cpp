/*
 * Collects, at construction, every loaded plugin object that is both a plugin and a network object
 * directory plugin, and builds directories from them. createDirectory first tries the plugin with
 * the requested uid and then falls back to any plugin flagged as a default implementation.
 * configuredDirectory builds the directory named by the configuration once and caches it.
 * availableDirectories lists each plugin's uid with its directory name.
 */
#include "NetworkObjectDirectoryManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryPluginInterface.h"
#include "PluginInterface.h"
#include "PluginManager.h"

NetworkObjectDirectoryManager::NetworkObjectDirectoryManager(QObject* parent) :
    QObject(parent)
{
    for (auto* pluginObject : CorlanCore::instance()->pluginManager()->pluginObjects()) {
        auto* pluginInterface = qobject_cast<PluginInterface*>(pluginObject);
        auto* directoryPluginInterface = qobject_cast<NetworkObjectDirectoryPluginInterface*>(pluginObject);
        if (pluginInterface && directoryPluginInterface) {
            // Both casts must succeed: the key supplies uid and flags, and the value creates the
            // directory and gives its name.
            m_directoryPlugins[pluginInterface] = directoryPluginInterface;
        }
    }
}

NetworkObjectDirectory* NetworkObjectDirectoryManager::createDirectory(const QUuid& uid, QObject* parent)
{
    for (auto it = m_directoryPlugins.constBegin(); it != m_directoryPlugins.constEnd(); ++it) {
        if (it.key()->uid() == uid) {
            // A matching plugin that returns null does not end the search: the loop goes on and
            // then falls through to the default plugins.
            if (auto* directory = it.value()->createNetworkObjectDirectory(parent)) {
                return directory;
            }
        }
    }

    for (auto it = m_directoryPlugins.constBegin(); it != m_directoryPlugins.constEnd(); ++it) {
        if (it.key()->flags().testFlag(Plugin::ProvidesDefaultImplementation)) {
            if (auto* directory = it.value()->createNetworkObjectDirectory(parent)) {
                return directory;
            }
        }
    }

    vCritical() << "no default plugin available! requested plugin:" << uid;
    return nullptr;
}

NetworkObjectDirectory* NetworkObjectDirectoryManager::configuredDirectory()
{
    // Created on first call with this manager as parent. A failed creation leaves it null, so the
    // next call tries again.
    if (m_configuredDirectory == nullptr) {
        m_configuredDirectory =
            createDirectory(CorlanCore::instance()->configuration()->networkObjectDirectoryPlugin(), this);
    }
    return m_configuredDirectory;
}

QMap<QUuid, QString> NetworkObjectDirectoryManager::availableDirectories() const
{
    QMap<QUuid, QString> directories;
    for (auto it = m_directoryPlugins.constBegin(); it != m_directoryPlugins.constEnd(); ++it) {
        // Plugins sharing a uid leave only one name for it in the result.
        directories[it.key()->uid()] = it.value()->directoryName();
    }
    return directories;
}
