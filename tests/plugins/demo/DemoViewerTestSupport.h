#pragma once

#include <memory>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoConfiguration.h"
#include "TestPlatform.h"

// The core a broadcast viewer runs under in tests: the recording test platform, a freshly stored
// configuration and the access token the worker would have set.
class ViewerCore
{
public:
    ViewerCore(const QString& name, const QByteArray& token) :
        m_plugins(std::make_unique<CoreTestSupport::PluginFolder>())
    {
        CoreTestSupport::storeConfiguration([](CorlanConfiguration&) {});
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Worker, name);
        m_core->credentials()->setToken(crypto::SecureArray(token));
    }

    ~ViewerCore()
    {
        m_core.reset();
        m_plugins.reset();
    }

    CorlanCore* core() const { return m_core.get(); }
    TestPlatform* platform() const { return m_plugins->platform(); }

    void setTransportMode(int mode)
    {
        DemoConfiguration(m_core->configuration()).transportModeProperty()->setValue(mode);
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};
