/*
 * Maps each plug-in that implements the user-groups backend interface to its uid and remembers one
 * flagged as the default implementation. When several are flagged, the last one wins. The
 * configured backend is looked up by the uid stored in the configuration and falls back to the
 * default. It may stay null when no default exists, and configuredBackend() then retries the
 * lookup on each call.
 */
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PluginManager.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"

UserGroupsBackendManager::UserGroupsBackendManager(QObject* parent) :
    QObject(parent)
{
    for (auto* pluginObject : CorlanCore::instance()->pluginManager()->pluginObjects()) {
        auto* pluginInterface = qobject_cast<PluginInterface*>(pluginObject);
        auto* backendInterface = qobject_cast<UserGroupsBackendInterface*>(pluginObject);
        if (pluginInterface == nullptr || backendInterface == nullptr) {
            continue;
        }

        m_backends[pluginInterface->uid()] = backendInterface;

        if (pluginInterface->flags().testFlag(Plugin::ProvidesDefaultImplementation)) {
            m_defaultBackend = backendInterface;
        }
    }

    if (m_defaultBackend == nullptr) {
        vCritical() << "no default plugin available!";
    }

    // Needs CorlanCore's configuration to be available while this object is constructed.
    reloadConfiguration();
}

QMap<Plugin::Uid, QString> UserGroupsBackendManager::availableBackends() const
{
    QMap<Plugin::Uid, QString> backends;
    for (auto it = m_backends.constBegin(); it != m_backends.constEnd(); ++it) {
        backends[it.key()] = it.value()->userGroupsBackendName();
    }
    return backends;
}

// An unknown or unset uid gives nullptr from value(), so the default is used.
void UserGroupsBackendManager::reloadConfiguration()
{
    m_configuredBackend = m_backends.value(CorlanCore::instance()->configuration()->userGroupsBackend());
    if (m_configuredBackend == nullptr) {
        m_configuredBackend = m_defaultBackend;
    }
}

UserGroupsBackendInterface* UserGroupsBackendManager::configuredBackend()
{
    if (m_configuredBackend == nullptr) {
        reloadConfiguration();
    }
    return m_configuredBackend;
}
