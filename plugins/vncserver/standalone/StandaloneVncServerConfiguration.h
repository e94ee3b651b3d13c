/*
 * A configuration proxy that gives typed access to the port and password of the separately running
 * VNC server. The getters read the stored values, setPassword writes an encrypted password back,
 * and the property accessors hand the properties to the settings widget.
 */
#pragma once

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

class StandaloneVncServerConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    static constexpr int DefaultServerPort = 5900;

    explicit StandaloneVncServerConfiguration(Configuration::Object* object);

    int serverPort() const
    {
        return m_serverPort->value();
    }

    Configuration::Password password() const
    {
        return m_password->value();
    }

    void setPassword(const Configuration::Password& password)
    {
        m_password->setValue(password);
    }

    Configuration::TypedProperty<int>* serverPortProperty() const
    {
        return m_serverPort;
    }

    Configuration::TypedProperty<Configuration::Password>* passwordProperty() const
    {
        return m_password;
    }

private:
    Configuration::TypedProperty<int>* const m_serverPort;
    Configuration::TypedProperty<Configuration::Password>* const m_password;
};
