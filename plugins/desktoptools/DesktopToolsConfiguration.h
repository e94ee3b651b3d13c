#pragma once

#include <QJsonArray>

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// The stored programs and websites: over the core's configuration for the configured lists, and
// over the master's per-user configuration object for the operator's own lists.
class DesktopToolsConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit DesktopToolsConfiguration(Configuration::Object* object);

    // The program list of versions before 2.0; only the upgrade reads it.
    QJsonArray legacyPredefinedPrograms() const
    {
        return m_legacyPredefinedPrograms->value();
    }

    QJsonArray predefinedApplications() const
    {
        return m_predefinedApplications->value();
    }

    void setPredefinedApplications(const QJsonArray& applications)
    {
        m_predefinedApplications->setValue(applications);
    }

    QJsonArray predefinedWebsites() const
    {
        return m_predefinedWebsites->value();
    }

    void setPredefinedWebsites(const QJsonArray& websites)
    {
        m_predefinedWebsites->setValue(websites);
    }

private:
    Configuration::TypedProperty<QJsonArray>* const m_legacyPredefinedPrograms;
    Configuration::TypedProperty<QJsonArray>* const m_predefinedApplications;
    Configuration::TypedProperty<QJsonArray>* const m_predefinedWebsites;
};
