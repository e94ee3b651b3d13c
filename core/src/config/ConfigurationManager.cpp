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

namespace
{

// The user sections of the configuration and nothing else.
Configuration::Object userPart(const Configuration::Object& configuration)
{
    Configuration::Object part(configuration);
    for (auto it = configuration.data().constBegin(); it != configuration.data().constEnd(); ++it) {
        if (!LbxUserConfig::userSections().contains(it.key())) {
            part.removeValue(it.key(), {});
        }
    }
    return part;
}

}

ConfigurationManager::ConfigurationManager(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration())
{
}

bool ConfigurationManager::saveConfiguration()
{
    if (!LbxUserConfig::isUserContext()) {
        return saveSystemStore(*m_configuration);
    }

    if (!LbxUserConfig::saveUserPart(*m_configuration, &m_errorString)) {
        return false;
    }

    const CorlanConfiguration storedConfiguration;
    if (!LbxUserConfig::systemPartDiffers(*m_configuration, storedConfiguration)) {
        return true;
    }

    if (!Configuration::LocalStore(Configuration::Store::Scope::System).isWritable()) {
        return LbxUserConfig::applySystemPartElevated(*m_configuration, &m_errorString);
    }

    // The user sections in memory hold this user's own settings laid over the machine's; they went
    // to the per-user file above and must not become every user's settings. The machine keeps its
    // own user sections as stored.
    Configuration::Object systemConfiguration(*m_configuration);
    for (const auto& section : LbxUserConfig::userSections()) {
        systemConfiguration.removeValue(section, {});
    }
    systemConfiguration += userPart(storedConfiguration);
    return saveSystemStore(systemConfiguration);
}

bool ConfigurationManager::saveSystemStore(const Configuration::Object& configuration)
{
    Configuration::LocalStore store(Configuration::Store::Scope::System);
    if (!store.isWritable() || !store.flush(&configuration)) {
        m_errorString = tr("Configuration is not writable. Please check your permissions!");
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
    if (!Configuration::LocalStore(Configuration::Store::Scope::System).clear()) {
        m_errorString = tr("Configuration is not writable. Please check your permissions!");
        return false;
    }
    return true;
}
