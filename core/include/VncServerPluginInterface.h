#pragma once

#include <QObject>
#include <QStringList>

#include "SecureArray.h"

class QWidget;

// A VNC server the server program runs in a thread of its own and relays to masters.
class VncServerPluginInterface
{
public:
    virtual ~VncServerPluginInterface() = default;

    // The platform session types the server can serve; empty means every type.
    virtual QStringList supportedSessionTypes() const = 0;
    // The settings widget for the configurator, owned by the caller; null without settings.
    virtual QWidget* createConfigurationWidget() = 0;
    virtual void prepareServer() = 0;
    // Serves in the calling thread until the server ends; false reports an error.
    virtual bool runServer(int serverPort, const crypto::SecureArray& password) = 0;
    // Above 0: the port of an externally configured server, replacing the configured one.
    virtual int configuredServerPort() = 0;
    // The plain password of an externally configured server; empty to use a generated one.
    virtual crypto::SecureArray configuredPassword() = 0;
};

#define VncServerPluginInterface_iid "Corlan.Plugins.VncServerPluginInterface"

Q_DECLARE_INTERFACE(VncServerPluginInterface, VncServerPluginInterface_iid)
