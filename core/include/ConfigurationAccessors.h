#pragma once

#include "ConfigurationProperty.h"

// The accessors of a configuration property kept as the member `m_<getter>`: its value, its
// setter and the property itself. The configuration classes expand it from their property tables.
#define CORLAN_CONFIGURATION_PROPERTY_ACCESSORS(type, getter, Setter) \
    type getter() const \
    { \
        return m_##getter->value(); \
    } \
    void set##Setter(const type& value) \
    { \
        m_##getter->setValue(value); \
    } \
    Configuration::TypedProperty<type>* getter##Property() const \
    { \
        return m_##getter; \
    }
