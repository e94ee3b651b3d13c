#pragma once

#include <QObject>
#include <QString>

class NetworkObjectDirectory;

// A source of the locations and computers shown in the master.
class NetworkObjectDirectoryPluginInterface
{
public:
    virtual QString directoryName() const = 0;
    virtual NetworkObjectDirectory* createNetworkObjectDirectory(QObject* parent) = 0;
};

// The identifier's word differs from the class name; installed plug-ins answer only to this one.
#define NetworkObjectDirectoryPluginInterface_iid "Corlan.Plugins.NetworkObjectPluginInterface"

Q_DECLARE_INTERFACE(NetworkObjectDirectoryPluginInterface, NetworkObjectDirectoryPluginInterface_iid)
