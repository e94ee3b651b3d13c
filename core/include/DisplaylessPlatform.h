#pragma once

#include "CorlanCoreExport.h"

namespace DisplaylessPlatform
{

// Called before the application object exists: without a display (a text or SSH login, a start
// before the desktop) the Qt platform that needs none is taken, unless one was chosen explicitly.
// True when it was chosen this way.
CORLAN_CORE_EXPORT bool chooseWhenNeeded();

}
