#pragma once

#include <memory>

#include <QObject>

#include "CorlanCore.h"
#include "CorlanWorkerInterface.h"
#include "Feature.h"

class FeatureWorkerManagerConnection;

// The program object of a worker process: runs the student-side part of one feature and relays
// its messages to and from the server.
class CorlanWorker : public QObject, public CorlanWorkerInterface
{
    Q_OBJECT
public:
    // Ends the process when the feature does not exist or is disabled.
    explicit CorlanWorker(Feature::Uid featureUid, QObject* parent = nullptr);
    ~CorlanWorker() override;

    bool sendFeatureMessageReply(const FeatureMessage& reply) override;

private:
    // Built first: the checks and the connection below need configuration, plug-ins and features.
    CorlanCore m_core;
    std::unique_ptr<FeatureWorkerManagerConnection> m_connection;
};
