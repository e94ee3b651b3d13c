#pragma once

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// The section "LbxChat": the TCP port the teacher's chat hub listens at. The students learn it
// from the start messages, so only the master reads it.
class LbxChatConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    static constexpr int DefaultHubPort = 21600;

    explicit LbxChatConfiguration(Configuration::Object* object);

    // The stored port when it is a usable one; otherwise the default, with a warning.
    int hubPort() const;
    void setHubPort(int port) { m_hubPort->setValue(port); }

    Configuration::TypedProperty<int>* hubPortProperty() const { return m_hubPort; }

private:
    Configuration::TypedProperty<int>* const m_hubPort;
};
