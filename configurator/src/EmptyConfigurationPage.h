#pragma once

#include "ConfigurationPage.h"

// A page without settings: holds the place of a row whose page has nothing to edit (yet).
class EmptyConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    EmptyConfigurationPage() = default;

    void initWidgets() override {}
    void connectWidgets() override {}
    void applyPageSettings() override {}
};
