/*
 * Registers the two Standard settings of the standalone plug-in in the StandaloneVncServer
 * section: ServerPort, which defaults to DefaultServerPort, and Password, which starts with an
 * empty default.
 */
#include "StandaloneVncServerConfiguration.h"

StandaloneVncServerConfiguration::StandaloneVncServerConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_serverPort(new Configuration::TypedProperty<int>(this, QStringLiteral("ServerPort"),
                                                       QStringLiteral("StandaloneVncServer"), DefaultServerPort,
                                                       Configuration::Property::Flag::Standard)),
    m_password(new Configuration::TypedProperty<Configuration::Password>(
        this, QStringLiteral("Password"), QStringLiteral("StandaloneVncServer"), QString(),
        Configuration::Property::Flag::Standard))
{
}
