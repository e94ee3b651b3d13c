#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

class FeatureMessage;
class FeatureWorkerManager;
class MessageContext;

// What the per-session server offers feature providers.
class CORLAN_CORE_EXPORT CorlanServerInterface : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual FeatureWorkerManager& featureWorkerManager() = 0;

    // Writes the message as an RFB message to the context's device; false without writing when
    // that device is gone.
    virtual bool sendFeatureMessageReply(const MessageContext& context, const FeatureMessage& reply) = 0;

    // The port of the session's VNC server without the session offset.
    virtual int vncServerBasePort() const = 0;

    // Applies to the master connection the context names; a context without a client connection
    // (the one of asynchronous messages) changes nothing.
    virtual void setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval) = 0;
};
