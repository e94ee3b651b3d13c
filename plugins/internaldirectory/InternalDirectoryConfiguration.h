#pragma once

#include <QJsonArray>

#include "ConfigurationObject.h"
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

    // Changes the array by the function, now and again when the configuration is written, then on
    // the array stored at that moment: computers another program added meanwhile stay.
    template<class Edit>
    void editNetworkObjects(Edit edit)
    {
        object()->editValue(m_networkObjects->key(), m_networkObjects->parentKey(),
                            [edit](const QVariant& current) { return QVariant(edit(current.toJsonArray())); });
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
