#pragma once

class FeatureMessage;

// What the worker program offers feature providers.
class CorlanWorkerInterface
{
public:
    virtual ~CorlanWorkerInterface() = default;

    // Writes the message in the plain form to the worker channel; false while there is no
    // connection to the server.
    virtual bool sendFeatureMessageReply(const FeatureMessage& reply) = 0;
};
