#include <QCoreApplication>

#include "AccessControlPage.h"
#include "BuiltinConfigurationPages.h"
#include "GeneralConfigurationPage.h"
#include "MasterConfigurationPage.h"
#include "ServiceConfigurationPage.h"

QList<BuiltinConfigurationPage> builtinConfigurationPages()
{
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("MainWindow", text);
    };
    return {
        {tr("General"), QStringLiteral(":/configurator/configure-shortcuts.png"),
         QStringLiteral("generalConfigurationPage"), [] { return new GeneralConfigurationPage; }},
        {tr("Service"), QStringLiteral(":/configurator/application-x-sharedlib.png"),
         QStringLiteral("serviceConfigurationPage"), [] { return new ServiceConfigurationPage; }},
        {tr("Master"), QStringLiteral(":/configurator/application-x-ms-dos-executable.png"),
         QStringLiteral("masterConfigurationPage"), [] { return new MasterConfigurationPage; }},
        {tr("Access control"), QStringLiteral(":/configurator/network-vpn.png"),
         QStringLiteral("accessControlPage"), [] { return new AccessControlPage; }},
    };
}
