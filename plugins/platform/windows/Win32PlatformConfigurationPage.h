#pragma once

#include <memory>

#include "ConfigurationPage.h"
#include "Win32PlatformConfiguration.h"

namespace Ui
{
class Win32PlatformConfigurationPage;
}

// The Windows settings in the configuration program. Every setting is Advanced, and so is the page:
// the standard view does not list it.
class Win32PlatformConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    Win32PlatformConfigurationPage();
    ~Win32PlatformConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    // The settings take effect through their readers, which never cache them.
    void applyPageSettings() override;

private:
    const std::unique_ptr<Ui::Win32PlatformConfigurationPage> m_ui;
    Win32PlatformConfiguration m_configuration;
};
