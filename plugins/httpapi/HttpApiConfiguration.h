/*
 * Exposes the HttpAPI keys in two ways: value getters that read the current setting on each call,
 * for the server and its connections, and getters of the property objects, which the configuration
 * page binds to its widgets.
 */
#pragma once

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// The section "HttpAPI": where the HTTP API listens, how long its connections live and how many
// may be open at once, and whether it speaks HTTPS.
class HttpApiConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit HttpApiConfiguration(Configuration::Object* object);

    // Each getter asks its property, so a change made through the page is seen on the next call;
    // nothing is cached here.
    bool httpServerEnabled() const { return m_httpServerEnabled->value(); }
    int httpServerPort() const { return m_httpServerPort->value(); }
    int connectionLifetime() const { return m_connectionLifetime->value(); }
    int connectionIdleTimeout() const { return m_connectionIdleTimeout->value(); }
    // Seconds; HttpApiAuthenticationProxy multiplies this by 1000 for its wait.
    int connectionAuthenticationTimeout() const { return m_connectionAuthenticationTimeout->value(); }
    int connectionLimit() const { return m_connectionLimit->value(); }
    bool httpsEnabled() const { return m_httpsEnabled->value(); }
    // Empty by default; the page fills these paths through a file browser that accepts only
    // existing files.
    QString tlsCertificateFile() const { return m_tlsCertificateFile->value(); }
    QString tlsPrivateKeyFile() const { return m_tlsPrivateKeyFile->value(); }

    // The page passes each of these to UiMapping twice: once to fill its widget and once to
    // connect it.
    Configuration::TypedProperty<bool>* httpServerEnabledProperty() const { return m_httpServerEnabled; }
    Configuration::TypedProperty<int>* httpServerPortProperty() const { return m_httpServerPort; }
    Configuration::TypedProperty<int>* connectionLifetimeProperty() const { return m_connectionLifetime; }
    Configuration::TypedProperty<int>* connectionIdleTimeoutProperty() const { return m_connectionIdleTimeout; }
    Configuration::TypedProperty<int>* connectionAuthenticationTimeoutProperty() const
    {
        return m_connectionAuthenticationTimeout;
    }
    Configuration::TypedProperty<int>* connectionLimitProperty() const { return m_connectionLimit; }
    Configuration::TypedProperty<bool>* httpsEnabledProperty() const { return m_httpsEnabled; }
    Configuration::TypedProperty<QString>* tlsCertificateFileProperty() const { return m_tlsCertificateFile; }
    Configuration::TypedProperty<QString>* tlsPrivateKeyFileProperty() const { return m_tlsPrivateKeyFile; }

private:
    // Const pointers, set once in the constructor and never reseated, so the getters always reach
    // the same property objects.
    Configuration::TypedProperty<bool>* const m_httpServerEnabled;
    Configuration::TypedProperty<int>* const m_httpServerPort;
    Configuration::TypedProperty<int>* const m_connectionLifetime;
    Configuration::TypedProperty<int>* const m_connectionIdleTimeout;
    Configuration::TypedProperty<int>* const m_connectionAuthenticationTimeout;
    Configuration::TypedProperty<int>* const m_connectionLimit;
    Configuration::TypedProperty<bool>* const m_httpsEnabled;
    Configuration::TypedProperty<QString>* const m_tlsCertificateFile;
    Configuration::TypedProperty<QString>* const m_tlsPrivateKeyFile;
};
