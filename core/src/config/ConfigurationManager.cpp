#include "ConfigurationLocalStore.h"
#include "ConfigurationManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServiceControl.h"
#include "Filesystem.h"
#include "LbxUserConfig.h"
#include "PlatformCoreFunctions.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformPluginInterface.h"

ConfigurationManager::ConfigurationManager(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration())
{
}

namespace
{

// Whether a value of the tree before is gone from the tree after: what the elevated apply, which
// only merges a file into the machine's settings, cannot carry.
bool removesValues(const QVariantMap& before, const QVariantMap& after)
{
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        const auto found = after.constFind(it.key());
        if (found == after.constEnd()) {
            return true;
        }
        if (it->metaType().id() == QMetaType::QVariantMap && found->metaType().id() == QMetaType::QVariantMap &&
            removesValues(it->toMap(), found->toMap())) {
            return true;
        }
    }
    return false;
}

}

bool ConfigurationManager::saveConfiguration()
{
    if (!LbxUserConfig::isUserContext()) {
        return saveSystemStore(*m_configuration);
    }

    // The user sections go to the per-user file; the machine gets only what this program changed
    // outside them. "Core" holds what every program upgrades or records for itself at start.
    auto systemSections = LbxUserConfig::userSections();
    systemSections.append(QStringLiteral("Core"));
    Configuration::Object systemChanges(*m_configuration);
    systemChanges.discardChanges(systemSections);

    const CorlanConfiguration storedConfiguration;
    auto changedTree = storedConfiguration.data();
    const bool systemChanged =
        systemChanges.hasChanges() &&
        !(systemChanges.applyChanges(changedTree, nullptr) && changedTree == storedConfiguration.data());
    const bool elevated =
        systemChanged && !Configuration::LocalStore(Configuration::Store::Scope::System).isWritable();

    // Refused before anything is written, so that the refusal leaves no half-saved change.
    if (elevated && removesValues(storedConfiguration.data(), changedTree)) {
        m_errorString = tr("Settings of this computer can only be removed with administrator rights. Please run "
                           "the program as an administrator.");
        return false;
    }

    if (!LbxUserConfig::saveUserPart(*m_configuration, &m_errorString)) {
        return false;
    }

    if (!systemChanged) {
        m_configuration->discardChanges();
        return true;
    }

    if (elevated) {
        if (!LbxUserConfig::applySystemPartElevated(systemChanges.changedPart(), &m_errorString)) {
            return false;
        }
        m_configuration->discardChanges();
        return true;
    }

    if (!saveSystemStore(systemChanges)) {
        return false;
    }
    m_configuration->discardChanges();
    return true;
}

bool ConfigurationManager::saveSystemStore(const Configuration::Object& configuration)
{
    Configuration::LocalStore store(Configuration::Store::Scope::System);
    if (!store.isWritable()) {
        m_errorString = tr("Configuration is not writable. Please check your permissions!");
        return false;
    }
    if (!store.flush(&configuration)) {
        m_errorString = tr("The configuration could not be saved: %1").arg(store.errorString());
        return false;
    }
    return true;
}

bool ConfigurationManager::applyConfiguration()
{
    if (LbxUserConfig::isUserContext()) {
        return true;
    }

    const auto core = CorlanCore::instance();

    // Without an installed service there is no start mode to set: normal on a teacher's computer,
    // where no service runs, and the settings still take effect for the programs started there.
    CorlanServiceControl serviceControl(nullptr);
    if (!serviceControl.isServiceRegistered()) {
        vDebug() << "no service installed, autostart left as it is";
    } else if (!serviceControl.setAutostart(m_configuration->autostart())) {
        m_errorString = tr("Could not modify the autostart property for the Labrix Service.");
        return false;
    }

    auto& network = core->platformPlugin()->networkFunctions();
    const auto serverFilePath = core->filesystem()->serverFilePath();
    const auto workerFilePath = core->filesystem()->workerFilePath();
    const auto firewallExceptionEnabled = m_configuration->firewallExceptionEnabled();

    // Rules of the former product name are removed on every apply, whether they exist or not.
    network.configureFirewallException(serverFilePath, QStringLiteral("Corlan Server"), false);
    network.configureFirewallException(workerFilePath, QStringLiteral("Corlan Worker"), false);

    if (!network.configureFirewallException(serverFilePath, QStringLiteral("Labrix Server"), firewallExceptionEnabled)) {
        m_errorString = tr("Could not configure the firewall configuration for the Labrix Server.");
        return false;
    }
    if (!network.configureFirewallException(workerFilePath, QStringLiteral("Labrix Worker"), firewallExceptionEnabled)) {
        m_errorString = tr("Could not configure the firewall configuration for the Labrix Worker.");
        return false;
    }

    if (!core->platformPlugin()->coreFunctions().applyConfiguration()) {
        m_errorString = tr("Could not apply platform-specific configuration settings.");
        return false;
    }

    return true;
}

bool ConfigurationManager::clearConfiguration()
{
    Configuration::LocalStore store(Configuration::Store::Scope::System);
    if (!store.clear()) {
        m_errorString = tr("The configuration could not be cleared: %1").arg(store.errorString());
        return false;
    }
    return true;
}
