/*
 * Picks the platform plug-in from the loaded plug-in objects, meaning an object that implements
 * both the generic plug-in interface and the platform interface. When several qualify, the last
 * one in the list is kept. The process is aborted through qFatal if none is found.
 */
#include "PlatformPluginInterface.h"
#include "PlatformPluginManager.h"
#include "PluginManager.h"

PlatformPluginManager::PlatformPluginManager(PluginManager& pluginManager, QObject* parent) :
    QObject(parent)
{
    for (auto* pluginObject : pluginManager.pluginObjects()) {
        auto* pluginInterface = qobject_cast<PluginInterface*>(pluginObject);
        auto* platformPluginInterface = qobject_cast<PlatformPluginInterface*>(pluginObject);
        if (pluginInterface && platformPluginInterface) {
            m_platformPlugin = platformPluginInterface;
        }
    }

    if (m_platformPlugin == nullptr) {
        qFatal("PlatformPluginManager: no platform plugin available!");
    }
}
