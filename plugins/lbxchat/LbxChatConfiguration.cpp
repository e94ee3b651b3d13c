/*
 * Exposes the chat hub port stored under "LbxChat", declaring 1 to 65535 as its valid range and
 * returning the default whenever the stored value is unusable.
 */
#include "LbxChatConfiguration.h"

#include "ConfigurationValidator.h"
#include "CorlanCore.h"

LbxChatConfiguration::LbxChatConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_hubPort(new Configuration::TypedProperty<int>(this, QStringLiteral("ChatServerPort"), QStringLiteral("LbxChat"),
                                                    DefaultHubPort, Configuration::Property::Flag::Advanced))
{
    Configuration::Validator::declareRange(m_hubPort, 1, 65535);
}

int LbxChatConfiguration::hubPort() const
{
    bool ok = false;
    const auto port = m_hubPort->variantValue().toInt(&ok);
    // Text that fails toInt, 0 or 70000 all yield the default.
    if (!ok || port < 1 || port > 65535) {
        vWarning() << "invalid chat hub port" << m_hubPort->variantValue() << "- using" << DefaultHubPort;
        return DefaultHubPort;
    }
    return port;
}
