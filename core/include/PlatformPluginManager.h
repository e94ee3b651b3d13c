#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

class PlatformPluginInterface;
class PluginManager;

// Picks the one platform plug-in among the loaded plug-ins; the process cannot run without it.
class CORLAN_CORE_EXPORT PlatformPluginManager : public QObject
{
    Q_OBJECT
public:
    explicit PlatformPluginManager(PluginManager& pluginManager, QObject* parent = nullptr);

    PlatformPluginInterface* platformPlugin() const
    {
        return m_platformPlugin;
    }

private:
    PlatformPluginInterface* m_platformPlugin{nullptr};
};
