#pragma once

#include <QJsonArray>

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// The locations and computers of the internal directory: one JSON array in the configuration,
// shared by the directory, the command-line module and every program that adds computers.
class InternalDirectoryConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit InternalDirectoryConfiguration(Configuration::Object* object);

    QJsonArray networkObjects() const
    {
        return m_networkObjects->value();
    }

    void setNetworkObjects(const QJsonArray& objects)
    {
        m_networkObjects->setValue(objects);
    }

    // Where versions before 1.1 kept the array.
    QJsonArray legacyNetworkObjects() const
    {
        return m_legacyNetworkObjects->value();
    }

    Configuration::TypedProperty<QJsonArray>* networkObjectsProperty() const
    {
        return m_networkObjects;
    }

private:
    Configuration::TypedProperty<QJsonArray>* const m_networkObjects;
    Configuration::TypedProperty<QJsonArray>* const m_legacyNetworkObjects;
};
