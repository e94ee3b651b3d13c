#pragma once

#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "MessageContext.h"

// The server side for feature and server tests: it owns a worker manager, which listens at the
// configured worker manager port plus the core's session id as soon as the server exists, and writes
// replies straight to the master connection's device.
class TestServer : public CorlanServerInterface
{
    Q_OBJECT
public:
    explicit TestServer(QObject* parent = nullptr) :
        CorlanServerInterface(parent),
        m_featureWorkerManager(*this, this)
    {
    }

    FeatureWorkerManager& featureWorkerManager() override
    {
        return m_featureWorkerManager;
    }

    bool sendFeatureMessageReply(const MessageContext& context, const FeatureMessage& reply) override
    {
        return context.ioDevice() != nullptr && reply.sendAsRfbMessage(context.ioDevice());
    }

    int vncServerBasePort() const override
    {
        return 0;
    }

    void setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval) override
    {
        Q_UNUSED(context)
        Q_UNUSED(interval)
    }

private:
    FeatureWorkerManager m_featureWorkerManager;
};
