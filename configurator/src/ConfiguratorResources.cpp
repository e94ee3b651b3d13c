#include <QtGlobal>

#include "ConfiguratorResources.h"

// Q_INIT_RESOURCE must be used outside any namespace.
static void initPageIcons()
{
    Q_INIT_RESOURCE(pageicons);
}

void ConfiguratorResources::init()
{
    static const bool initialized = (initPageIcons(), true);
    Q_UNUSED(initialized)
}
