/*
 * Creates one typed property per row of LDAP_CONFIGURATION_PROPERTIES, each under section "LDAP"
 * with its key, default and flag. It then bounds the port and the query time-out to the ranges the
 * page's boxes show. properties() hands back the same pointers in row order.
 */
#include "ConfigurationValidator.h"
#include "LdapConfiguration.h"

namespace
{
const auto Section = QStringLiteral("LDAP");
}

LdapConfiguration::LdapConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object)
#define LDAP_CONFIGURATION_INIT(type, getter, Setter, key, defaultValue, flag) \
    , m_##getter(new Configuration::TypedProperty<type>(this, QStringLiteral(#key), Section, QVariant(defaultValue), \
                                                        Configuration::Property::Flag::flag))
    LDAP_CONFIGURATION_PROPERTIES(LDAP_CONFIGURATION_INIT)
#undef LDAP_CONFIGURATION_INIT
{
    // What the page's number boxes can show; an import or the command line is held to the same.
    Configuration::Validator::declareRange(m_serverPort, 1, 65535);
    // The port range 1 to 65535 matches the valid range of TCP ports; the time-out bounds apply to
    // the number as stored.
    Configuration::Validator::declareRange(m_queryTimeout, 500, 60000);
}

QList<Configuration::Property*> LdapConfiguration::properties() const
{
    // Expands the same table as the constructor, so the list order is the row order and each
    // property appears exactly once.
    return {
#define LDAP_CONFIGURATION_LIST(type, getter, Setter, key, defaultValue, flag) m_##getter,
        LDAP_CONFIGURATION_PROPERTIES(LDAP_CONFIGURATION_LIST)
#undef LDAP_CONFIGURATION_LIST
    };
}
