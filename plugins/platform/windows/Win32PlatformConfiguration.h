#pragma once

#include "ConfigurationAccessors.h"
#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"
#include "WindowsSessionFunctions.h"

// The settings of the section "Windows":
// OP(type, getter, Setter, key, default)
// gives getter(), setSetter(value) and getterProperty(); every property is Advanced.
#define WIN32_PLATFORM_CONFIGURATION_PROPERTIES(OP) \
    OP(bool, isSoftwareSASEnabled, SoftwareSASEnabled, SoftwareSASEnabled, true) \
    OP(WindowsSessionFunctions::InterferingWindowHandling, interferingWindowsHandling, InterferingWindowsHandling, InterferingWindowsHandling, WindowsSessionFunctions::InterferingWindowHandling::None) \
    OP(bool, disableSSPIBasedUserAuthentication, DisableSSPIBasedUserAuthentication, DisableSSPIBasedUserAuthentication, false) \
    OP(bool, hideDesktopForScreenBlock, HideDesktopForScreenBlock, HideDesktopForScreenBlock, true) \
    OP(bool, hideTaskbarForScreenBlock, HideTaskbarForScreenBlock, HideTaskbarForScreenBlock, true) \
    OP(bool, hideStartMenuForScreenBlock, HideStartMenuForScreenBlock, HideStartMenuForScreenBlock, true) \
    OP(bool, useCustomPowerSchemeForScreenBlock, UseCustomPowerSchemeForScreenBlock, UseCustomPowerSchemeForScreenBlock, true) \
    OP(bool, useInterceptionDriver, UseInterceptionDriver, UseInterceptionDriver, true) \
    OP(bool, disableTouchDevicesForScreenBlock, DisableTouchDevicesForScreenBlock, DisableTouchDevicesForScreenBlock, true) \
    OP(bool, disableKeyboardDevicesForScreenBlock, DisableKeyboardDevicesForScreenBlock, DisableKeyboardDevicesForScreenBlock, false) \
    OP(bool, disableMouseDevicesForScreenBlock, DisableMouseDevicesForScreenBlock, DisableMouseDevicesForScreenBlock, false) \
    OP(int, logonInputStartDelay, LogonInputStartDelay, LogonInputStartDelay, 1000) \
    OP(int, logonKeyPressInterval, LogonKeyPressInterval, LogonKeyPressInterval, 10) \
    OP(bool, logonConfirmLegalNotice, LogonConfirmLegalNotice, LogonConfirmLegalNotice, false)

// The Windows settings over a configuration object. Readers build one at the moment they need a
// value and drop it again, so nothing caches a setting.
class Win32PlatformConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    // Over the core's configuration; before that exists, over an empty one that answers the
    // defaults.
    Win32PlatformConfiguration();
    explicit Win32PlatformConfiguration(Configuration::Object* object);

#define WIN32_PLATFORM_CONFIGURATION_ACCESSORS(type, getter, Setter, key, defaultValue) CORLAN_CONFIGURATION_PROPERTY_ACCESSORS(type, getter, Setter)
    WIN32_PLATFORM_CONFIGURATION_PROPERTIES(WIN32_PLATFORM_CONFIGURATION_ACCESSORS)
#undef WIN32_PLATFORM_CONFIGURATION_ACCESSORS

private:
#define WIN32_PLATFORM_CONFIGURATION_MEMBER(type, getter, Setter, key, defaultValue) \
    Configuration::TypedProperty<type>* const m_##getter;
    WIN32_PLATFORM_CONFIGURATION_PROPERTIES(WIN32_PLATFORM_CONFIGURATION_MEMBER)
#undef WIN32_PLATFORM_CONFIGURATION_MEMBER
};
