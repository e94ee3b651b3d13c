#pragma once

#include <QObject>

#include "ComputerControlInterfaceList.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class CorlanMasterInterface;
class CorlanServerInterface;
class CorlanWorkerInterface;
class FeatureMessage;
class MessageContext;

// The registry of all features of the process and the dispatcher of everything that concerns
// them. Providers are the plug-in objects that implement FeatureProviderInterface, in the plug-in
// manager's order: the loaded plug-ins first, then the built-in providers. Every operation and
// every message is offered to every provider in that order, so no provider can keep one from the
// others.
class CORLAN_CORE_EXPORT FeatureManager : public QObject
{
    Q_OBJECT
public:
    explicit FeatureManager(QObject* parent = nullptr);

    // The features of all providers as they were when the manager was built.
    const FeatureList& features() const
    {
        return m_features;
    }

    // The current feature list of the provider of the plug-in with this uid.
    const FeatureList& features(Plugin::Uid pluginUid) const;

    // The empty feature when no provider lists the uid.
    const Feature& feature(Feature::Uid featureUid) const;

    Feature::Uid metaFeatureUid(Feature::Uid featureUid) const;
    Plugin::Uid pluginUid(Feature::Uid featureUid) const;
    FeatureList relatedFeatures(Feature::Uid featureUid) const;

    // Features active in the server's session: those a provider reports active and those whose
    // worker is registered with the server's worker manager.
    QList<Feature::Uid> activeFeatures(CorlanServerInterface& server) const;

    // Hands the request to every provider; true when at least one of them took it (and so sent
    // something), false when all refused it, e.g. for arguments they cannot use.
    bool controlFeature(Feature::Uid featureUid, FeatureProviderInterface::Operation operation,
                        const QVariantMap& arguments, const ComputerControlInterfaceList& computerControlInterfaces) const;

    void startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) const;
    void stopFeature(CorlanMasterInterface& master, const Feature& feature,
                     const ComputerControlInterfaceList& computerControlInterfaces) const;

    // A message a computer sent to the master.
    void handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                              const FeatureMessage& message) const;
    // A message a master sent to the server; dropped when its feature is disabled.
    void handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) const;
    // A message a worker sent to the server; dropped when its feature is disabled.
    void handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) const;
    // A message the server sent to this worker.
    void handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) const;

    void sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext) const;

private:
    bool isDisabled(const FeatureMessage& message) const;

    FeatureList m_features;
    QList<Feature::Uid> m_disabledFeatures;
    const FeatureList m_emptyFeatureList;
    QList<QObject*> m_providerObjects;
    QList<FeatureProviderInterface*> m_providers;
    const Feature m_emptyFeature;
};
