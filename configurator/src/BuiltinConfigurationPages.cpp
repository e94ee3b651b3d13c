#include <QCoreApplication>

#include "BuiltinConfigurationPages.h"
#include "EmptyConfigurationPage.h"
#include "GeneralConfigurationPage.h"
#include "ServiceConfigurationPage.h"

QList<BuiltinConfigurationPage> builtinConfigurationPages()
{
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("MainWindow", text);
    };
    // The Master and Access control rows keep their place with an empty page until their own
    // pages exist: replace the factory of the row, nothing else.
    return {
        {tr("General"), QStringLiteral(":/configurator/configure-shortcuts.png"),
         QStringLiteral("generalConfigurationPage"), [] { return new GeneralConfigurationPage; }},
        {tr("Service"), QStringLiteral(":/configurator/application-x-sharedlib.png"),
         QStringLiteral("serviceConfigurationPage"), [] { return new ServiceConfigurationPage; }},
        {tr("Master"), QStringLiteral(":/configurator/application-x-ms-dos-executable.png"),
         QStringLiteral("masterConfigurationPage"), [] { return new EmptyConfigurationPage; }},
        {tr("Access control"), QStringLiteral(":/configurator/network-vpn.png"),
         QStringLiteral("accessControlPage"), [] { return new EmptyConfigurationPage; }},
    };
}
