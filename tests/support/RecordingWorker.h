#pragma once

#include <QList>

#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"

// The worker side for tests of worker-side feature handlers: keeps every reply instead of sending it.
class RecordingWorker : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage& reply) override
    {
        replies.append(reply);
        return true;
    }

    QList<FeatureMessage> replies;
};
