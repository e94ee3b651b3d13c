#pragma once

#include <memory>

#include "ConfigurationPage.h"

class DemoConfiguration;

namespace Ui
{
class DemoConfigurationPage;
}

// The broadcast's settings page: every change goes into the configuration object at once; saving
// is the configurator's business. The configuration must outlive the page.
class DemoConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    explicit DemoConfigurationPage(DemoConfiguration& configuration, QWidget* parent = nullptr);
    ~DemoConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

private:
    std::unique_ptr<Ui::DemoConfigurationPage> m_ui;
    DemoConfiguration& m_configuration;
};
