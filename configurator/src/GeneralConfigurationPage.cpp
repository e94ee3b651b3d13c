#include "GeneralConfigurationPage.h"

GeneralConfigurationPage::GeneralConfigurationPage() = default;
GeneralConfigurationPage::~GeneralConfigurationPage() = default;

void GeneralConfigurationPage::initWidgets()
{
}

void GeneralConfigurationPage::connectWidgets()
{
}

void GeneralConfigurationPage::applyPageSettings()
{
}
