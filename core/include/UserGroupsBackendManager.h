#pragma once

#include <QMap>
#include <QObject>

#include "CorlanCoreExport.h"
#include "PluginInterface.h"

class UserGroupsBackendInterface;

// Collects the user-groups back-ends of the loaded plug-ins and hands out the configured one,
// falling back to the plug-in that provides the default implementation.
class CORLAN_CORE_EXPORT UserGroupsBackendManager : public QObject
{
    Q_OBJECT
public:
    explicit UserGroupsBackendManager(QObject* parent);

    QMap<Plugin::Uid, QString> availableBackends() const;

    void reloadConfiguration();

    UserGroupsBackendInterface* configuredBackend();

private:
    QMap<Plugin::Uid, UserGroupsBackendInterface*> m_backends;
    UserGroupsBackendInterface* m_defaultBackend{nullptr};
    UserGroupsBackendInterface* m_configuredBackend{nullptr};
};
