#pragma once

#include <QObject>

class PlatformCoreFunctions;
class PlatformFilesystemFunctions;
class PlatformInputDeviceFunctions;
class PlatformNetworkFunctions;
class PlatformServiceFunctions;
class PlatformSessionFunctions;
class PlatformUserFunctions;

// Everything the system needs from the operating system, handed out as seven function sets. The
// sets are owned by the plug-in object and live as long as it; they are callable from any thread
// unless a set says otherwise.
class PlatformPluginInterface
{
public:
    virtual PlatformCoreFunctions& coreFunctions() = 0;
    virtual PlatformFilesystemFunctions& filesystemFunctions() = 0;
    virtual PlatformInputDeviceFunctions& inputDeviceFunctions() = 0;
    virtual PlatformNetworkFunctions& networkFunctions() = 0;
    virtual PlatformServiceFunctions& serviceFunctions() = 0;
    virtual PlatformSessionFunctions& sessionFunctions() = 0;
    virtual PlatformUserFunctions& userFunctions() = 0;
};

#define PlatformPluginInterface_iid "Corlan.Plugins.PlatformPluginInterface"

Q_DECLARE_INTERFACE(PlatformPluginInterface, PlatformPluginInterface_iid)
