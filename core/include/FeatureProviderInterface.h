#pragma once

#include <QSharedPointer>
#include <QVariantMap>

#include "Feature.h"

class ComputerControlInterface;
class ComputerControlInterfaceList;
class CorlanMasterInterface;
class CorlanServerInterface;
class CorlanWorkerInterface;
class FeatureMessage;
class MessageContext;

// The contract of everything that implements features: the feature plug-ins and the core's
// built-in features. One provider object serves every program that takes part in a feature; each
// program calls the operations meant for its side. Every provider is offered every operation and
// message, so a provider must ignore uids that are not its own and return false for them.
class CORLAN_CORE_EXPORT FeatureProviderInterface
{
    Q_GADGET
public:
    enum class Operation {
        Initialize,
        Start,
        Stop
    };
    Q_ENUM(Operation)

    virtual ~FeatureProviderInterface() = default;

    virtual const FeatureList& featureList() const = 0;

    virtual bool hasFeature(Feature::Uid featureUid) const;

    // The uid that stands for the given feature in a computer's list of active features.
    virtual Feature::Uid metaFeature(Feature::Uid featureUid) const;

    virtual bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                const ComputerControlInterfaceList& computerControlInterfaces) = 0;

    // By default starting and stopping from the master is controlFeature() with Start or Stop,
    // so a provider that only implements controlFeature() works from the master too.
    virtual bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                              const ComputerControlInterfaceList& computerControlInterfaces);
    virtual bool stopFeature(CorlanMasterInterface& master, const Feature& feature,
                             const ComputerControlInterfaceList& computerControlInterfaces);

    // A message a computer sent to the master.
    virtual bool handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                                      const FeatureMessage& message);

    // A message a master sent to the server; replies go through
    // CorlanServerInterface::sendFeatureMessageReply() with the same context.
    virtual bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                      const FeatureMessage& message);

    virtual bool handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message);

    // Sends what changed since the last call for the master connection of the context.
    virtual void sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext);

    // A message the server sent to this worker.
    virtual bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message);

    // Whether the feature is active in this server's session for reasons other than a running
    // worker.
    virtual bool isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const;
};

#define FeatureProviderInterface_iid "Corlan.FeatureProviderInterface"

Q_DECLARE_INTERFACE(FeatureProviderInterface, FeatureProviderInterface_iid)
