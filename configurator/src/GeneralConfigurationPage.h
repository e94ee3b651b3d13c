#pragma once

#include "ConfigurationPage.h"

class GeneralConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    GeneralConfigurationPage();
    ~GeneralConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;
};
