/*
 * Supplies default behaviour for feature providers, so a provider overrides only what it handles.
 * hasFeature searches the provider's own feature list. startFeature and stopFeature turn into
 * controlFeature calls with the Start or Stop operation and empty arguments, passing on neither
 * the master nor the rest of the feature. Every message handler and isFeatureActive report false.
 */
#include <algorithm>

#include "ComputerControlInterfaceList.h"
#include "FeatureProviderInterface.h"

bool FeatureProviderInterface::hasFeature(Feature::Uid featureUid) const
{
    const auto& features = featureList();
    // A linear search by uid; an empty list gives false.
    return std::any_of(features.cbegin(), features.cend(),
                       [&featureUid](const Feature& feature) { return feature.uid() == featureUid; });
}

Feature::Uid FeatureProviderInterface::metaFeature(Feature::Uid featureUid) const
{
    // A null uid means no meta feature, and FeatureManager passes it on unchanged.
    return {};
}

bool FeatureProviderInterface::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                            const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Returns whether controlFeature took the request for this provider.
    return controlFeature(feature.uid(), Operation::Start, {}, computerControlInterfaces);
}

bool FeatureProviderInterface::stopFeature(CorlanMasterInterface& master, const Feature& feature,
                                           const ComputerControlInterfaceList& computerControlInterfaces)
{
    return controlFeature(feature.uid(), Operation::Stop, {}, computerControlInterfaces);
}

bool FeatureProviderInterface::handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                                                    const FeatureMessage& message)
{
    // False means not handled. FeatureManager ignores the result and hands each message to every
    // provider anyway.
    return false;
}

bool FeatureProviderInterface::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                                    const FeatureMessage& message)
{
    return false;
}

bool FeatureProviderInterface::handleFeatureMessageFromWorker(CorlanServerInterface& server,
                                                              const FeatureMessage& message)
{
    return false;
}

void FeatureProviderInterface::sendAsyncFeatureMessages(CorlanServerInterface& server,
                                                        const MessageContext& messageContext)
{
}

bool FeatureProviderInterface::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    return false;
}

bool FeatureProviderInterface::isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const
{
    return false;
}
