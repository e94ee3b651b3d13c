#include "ServiceConfigurationPage.h"

ServiceConfigurationPage::ServiceConfigurationPage() = default;
ServiceConfigurationPage::~ServiceConfigurationPage() = default;

void ServiceConfigurationPage::initWidgets()
{
}

void ServiceConfigurationPage::connectWidgets()
{
}

void ServiceConfigurationPage::applyPageSettings()
{
}
