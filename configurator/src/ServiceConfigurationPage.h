#pragma once

#include "ConfigurationPage.h"

class ServiceConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    ServiceConfigurationPage();
    ~ServiceConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;
};
