/*
 * Gathers every plugin object that provides features and hands each request on to the providers.
 * Lookups of a feature, its plugin or its meta feature return the first match in plugin order.
 * Starts, stops, control requests and messages go to every provider, each of which picks out its
 * own features. Messages arriving at the server from a master or from a worker are dropped when
 * their feature uid is in the configured disabled list, which is read once at construction.
 * Lookups that find nothing return empty members or null uids.
 */
#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServerInterface.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "MessageContext.h"
#include "PluginManager.h"

FeatureManager::FeatureManager(QObject* parent) :
    QObject(parent)
{
    const auto core = CorlanCore::instance();

    for (auto* object : core->pluginManager()->pluginObjects()) {
        auto* provider = qobject_cast<FeatureProviderInterface*>(object);
        if (provider) {
            // The object and its provider cast are kept in parallel lists, so that lookups by
            // plugin uid can later cast the object to PluginInterface.
            m_providerObjects.append(object);
            m_providers.append(provider);
            // Features are appended in plugin order. A uid listed by two providers appears twice.
            m_features += provider->featureList();
        }
    }

    // Read once: a changed list takes effect in the next process.
    const auto disabledFeatures = core->configuration()->disabledFeatures();
    m_disabledFeatures.reserve(disabledFeatures.size());
    for (const auto& entry : disabledFeatures) {
        // An entry that is no uid becomes the null uid, which then blocks messages without a feature.
        m_disabledFeatures.append(Feature::Uid::fromString(entry));
    }
}

const FeatureList& FeatureManager::features(Plugin::Uid pluginUid) const
{
    for (auto* object : m_providerObjects) {
        const auto* plugin = qobject_cast<PluginInterface*>(object);
        const auto* provider = qobject_cast<FeatureProviderInterface*>(object);
        // An object that is not also a PluginInterface is skipped, so its features are never found
        // by plugin uid.
        if (plugin && provider && plugin->uid() == pluginUid) {
            return provider->featureList();
        }
    }

    // Returned by reference, so the empty list is a member that lives as long as the manager.
    return m_emptyFeatureList;
}

const Feature& FeatureManager::feature(Feature::Uid featureUid) const
{
    for (const auto* provider : m_providers) {
        for (const auto& feature : provider->featureList()) {
            if (feature.uid() == featureUid) {
                // The first provider listing the uid wins, and a later provider with the same uid
                // is never reached.
                return feature;
            }
        }
    }

    return m_emptyFeature;
}

Feature::Uid FeatureManager::metaFeatureUid(Feature::Uid featureUid) const
{
    for (const auto* provider : m_providers) {
        if (provider->hasFeature(featureUid)) {
            return provider->metaFeature(featureUid);
        }
    }

    // A null uid when no provider has the feature.
    return {};
}

Plugin::Uid FeatureManager::pluginUid(Feature::Uid featureUid) const
{
    for (auto* object : m_providerObjects) {
        const auto* plugin = qobject_cast<PluginInterface*>(object);
        const auto* provider = qobject_cast<FeatureProviderInterface*>(object);
        if (plugin && provider && provider->hasFeature(featureUid)) {
            return plugin->uid();
        }
    }

    return {};
}

FeatureList FeatureManager::relatedFeatures(Feature::Uid featureUid) const
{
    // An unknown feature gives a null plugin uid, which matches a plugin only if one has that uid;
    // otherwise the result is the empty list.
    return features(pluginUid(featureUid));
}

QList<Feature::Uid> FeatureManager::activeFeatures(CorlanServerInterface& server) const
{
    QList<Feature::Uid> activeFeatures;

    for (auto* provider : m_providers) {
        for (const auto& feature : provider->featureList()) {
            // A feature counts as active when its provider says so or when a worker runs for it.
            if (provider->isFeatureActive(server, feature.uid()) ||
                server.featureWorkerManager().isWorkerRunning(feature.uid())) {
                activeFeatures.append(feature.uid());
            }
        }
    }

    return activeFeatures;
}

bool FeatureManager::controlFeature(Feature::Uid featureUid, FeatureProviderInterface::Operation operation,
                                    const QVariantMap& arguments,
                                    const ComputerControlInterfaceList& computerControlInterfaces) const
{
    bool taken = false;
    for (auto* provider : m_providers) {
        // The call comes before taken so that every provider is asked, even after one has taken
        // the request. For example, providers returning false, true and false give true.
        taken = provider->controlFeature(featureUid, operation, arguments, computerControlInterfaces) || taken;
    }
    return taken;
}

void FeatureManager::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                  const ComputerControlInterfaceList& computerControlInterfaces) const
{
    vDebug() << computerControlInterfaces << feature.name();

    for (auto* provider : m_providers) {
        provider->startFeature(master, feature, computerControlInterfaces);
    }

    // Only mode features become the computers' designated mode, and it is set after every provider
    // has started the feature.
    if (feature.flags().testFlag(Feature::Flag::Mode)) {
        for (const auto& controlInterface : computerControlInterfaces) {
            controlInterface->setDesignatedModeFeature(feature.uid());
        }
    }
}

void FeatureManager::stopFeature(CorlanMasterInterface& master, const Feature& feature,
                                 const ComputerControlInterfaceList& computerControlInterfaces) const
{
    vDebug() << computerControlInterfaces << feature.name();

    for (auto* provider : m_providers) {
        provider->stopFeature(master, feature, computerControlInterfaces);
    }

    // Whatever its flags: a computer whose designated mode this was has none afterwards.
    for (const auto& controlInterface : computerControlInterfaces) {
        if (controlInterface->designatedModeFeature() == feature.uid()) {
            controlInterface->setDesignatedModeFeature({});
        }
    }
}

void FeatureManager::handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                                          const FeatureMessage& message) const
{
    vDebug() << computerControlInterface << message;

    for (auto* provider : m_providers) {
        provider->handleFeatureMessage(computerControlInterface, message);
    }
}

void FeatureManager::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                          const FeatureMessage& message) const
{
    vDebug() << "[SERVER]" << message;

    // Only the two server-side entry points check the disabled list. Messages handled for a master
    // or inside a worker reach the providers unfiltered.
    if (isDisabled(message)) {
        return;
    }

    for (auto* provider : m_providers) {
        provider->handleFeatureMessage(server, messageContext, message);
    }
}

void FeatureManager::handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) const
{
    vDebug() << "[FROM WORKER]" << message;

    if (isDisabled(message)) {
        return;
    }

    for (auto* provider : m_providers) {
        provider->handleFeatureMessageFromWorker(server, message);
    }
}

void FeatureManager::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) const
{
    vDebug() << "[WORKER]" << message;

    for (auto* provider : m_providers) {
        provider->handleFeatureMessage(worker, message);
    }
}

void FeatureManager::sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext) const
{
    for (auto* provider : m_providers) {
        provider->sendAsyncFeatureMessages(server, messageContext);
    }
}

bool FeatureManager::isDisabled(const FeatureMessage& message) const
{
    // Matching is by feature uid alone, whatever the command.
    if (m_disabledFeatures.contains(message.featureUid())) {
        vWarning() << "ignoring message as feature" << message.featureUid() << "is disabled by configuration!";
        return true;
    }

    return false;
}
