/*
 * Creates the nine HttpAPI keys with their defaults and puts range limits on the five numeric
 * ones.
 */
#include "ConfigurationValidator.h"
#include "HttpApiConfiguration.h"

namespace
{

// Every key goes into section HttpAPI with the Advanced flag; only the key name and default value
// differ.
template<typename T>
Configuration::TypedProperty<T>* makeProperty(Configuration::Proxy* proxy, const char* key, const T& defaultValue)
{
    return new Configuration::TypedProperty<T>(proxy, QString::fromLatin1(key), QStringLiteral("HttpAPI"),
                                               defaultValue, Configuration::Property::Flag::Advanced);
}

}

HttpApiConfiguration::HttpApiConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_httpServerEnabled(makeProperty(this, "HttpServerEnabled", false)),
    m_httpServerPort(makeProperty(this, "HttpServerPort", 11080)),
    m_connectionLifetime(makeProperty(this, "ConnectionLifetime", 3)),
    m_connectionIdleTimeout(makeProperty(this, "ConnectionIdleTimeout", 60)),
    m_connectionAuthenticationTimeout(makeProperty(this, "ConnectionAuthenticationTimeout", 15)),
    m_connectionLimit(makeProperty(this, "ConnectionLimit", 32)),
    m_httpsEnabled(makeProperty(this, "HttpsEnabled", false)),
    m_tlsCertificateFile(makeProperty(this, "TlsCertificateFile", QString())),
    m_tlsPrivateKeyFile(makeProperty(this, "TlsPrivateKeyFile", QString()))
{
    // The ranges of the page's number boxes; an import or the command line is held to the same.
    using Configuration::Validator;
    Validator::declareRange(m_httpServerPort, 1, 65535);
    Validator::declareRange(m_connectionLifetime, 1, 24);
    Validator::declareRange(m_connectionIdleTimeout, 10, 3600);
    // In seconds: the proxy turns the default 15 into a 15000 ms deadline, and this range keeps it
    // between 10 s and one hour.
    Validator::declareRange(m_connectionAuthenticationTimeout, 10, 3600);
    Validator::declareRange(m_connectionLimit, 1, 1000);
}
