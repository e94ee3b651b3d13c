#pragma once

#include <QObject>

class ConfigurationPage;

// A plug-in that adds one page to the configurator.
class ConfigurationPagePluginInterface
{
public:
    // A new page, owned by the caller.
    virtual ConfigurationPage* createConfigurationPage() = 0;
};

#define ConfigurationPagePluginInterface_iid "Corlan.Plugins.ConfigurationPagePluginInterface"

Q_DECLARE_INTERFACE(ConfigurationPagePluginInterface, ConfigurationPagePluginInterface_iid)
