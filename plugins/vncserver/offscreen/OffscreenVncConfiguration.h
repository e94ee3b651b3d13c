/*
 * Wraps one typed property of the configuration object. backgroundColor reads its current value
 * for the offscreen server, and backgroundColorProperty hands out the property object itself.
 */
#pragma once

#include <QColor>

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

class OffscreenVncConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit OffscreenVncConfiguration(Configuration::Object* object);

    QColor backgroundColor() const
    {
        return m_backgroundColor->value();
    }

    Configuration::TypedProperty<QColor>* backgroundColorProperty() const
    {
        return m_backgroundColor;
    }

private:
    Configuration::TypedProperty<QColor>* const m_backgroundColor;
};
