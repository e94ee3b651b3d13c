#pragma once

#include <QString>

#include "CorlanCoreExport.h"

namespace DisplaylessPlatform
{

// Called before the application object exists: without a display (a text or SSH login, a start
// before the desktop) the Qt platform that needs none is taken, unless one was chosen explicitly.
// A display that is named but cannot be opened (an X server not up yet, root without the display's
// cookie) counts as none: the X platform would abort the program. True when it was chosen this way.
CORLAN_CORE_EXPORT bool chooseWhenNeeded();

// The X display named by DISPLAY that could not be opened when chooseWhenNeeded() ran; empty when
// there was none or it could be opened.
CORLAN_CORE_EXPORT QString unreachableDisplay();

// Whether this process can open the X display now (it runs and lets this process in).
CORLAN_CORE_EXPORT bool canOpenDisplay(const QString& display);

}
