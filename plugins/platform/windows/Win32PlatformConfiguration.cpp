/*
 * Builds the Windows settings as typed properties of a configuration object, one for each entry of
 * the property list. When the core or its configuration is missing, it uses an object without a
 * store.
 */
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Win32PlatformConfiguration.h"

namespace
{

Configuration::Object* coreConfiguration()
{
    if (const auto* core = CorlanCore::instance(); core && core->configuration()) {
        return core->configuration();
    }
    // Nothing is ever stored here: without a store the object only answers the defaults.
    static auto* defaults = new Configuration::Object(static_cast<Configuration::Store*>(nullptr));
    return defaults;
}

}

Win32PlatformConfiguration::Win32PlatformConfiguration() :
    Win32PlatformConfiguration(coreConfiguration())
{
}

// Each entry becomes a member initialiser: a TypedProperty with the entry's key in the section
// Windows, its default and the flag Advanced. The leading comma chains it after the base
// initialiser.
#define WIN32_PLATFORM_CONFIGURATION_INIT(type, getter, Setter, key, defaultValue) \
    , m_##getter(new Configuration::TypedProperty<type>(this, QStringLiteral(#key), QStringLiteral("Windows"), \
                                                         QVariant::fromValue(defaultValue), \
                                                         Configuration::Property::Flag::Advanced))

Win32PlatformConfiguration::Win32PlatformConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object) WIN32_PLATFORM_CONFIGURATION_PROPERTIES(WIN32_PLATFORM_CONFIGURATION_INIT)
{
}

#undef WIN32_PLATFORM_CONFIGURATION_INIT
