#pragma once

#include <QMap>
#include <QObject>
#include <QUuid>

#include "CorlanCoreExport.h"

class NetworkObjectDirectory;
class NetworkObjectDirectoryPluginInterface;
class PluginInterface;

// Knows the plug-ins that supply a network-object directory and creates the one the configuration
// names, falling back to the plug-in that provides the default implementation.
class CORLAN_CORE_EXPORT NetworkObjectDirectoryManager : public QObject
{
    Q_OBJECT
public:
    explicit NetworkObjectDirectoryManager(QObject* parent);

    // Null when neither the named plug-in nor a default one can create a directory.
    NetworkObjectDirectory* createDirectory(const QUuid& uid, QObject* parent);

    // Created on first use and kept; null (and tried again next time) while creation fails.
    NetworkObjectDirectory* configuredDirectory();

    QMap<QUuid, QString> availableDirectories() const;

private:
    QMap<PluginInterface*, NetworkObjectDirectoryPluginInterface*> m_directoryPlugins;
    NetworkObjectDirectory* m_configuredDirectory{nullptr};
};
