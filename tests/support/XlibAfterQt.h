#pragma once

// Xlib for tests that draw on, read or type into their private X server; include after every Qt
// header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Names Xlib defines that Qt's generated code uses.
#undef Bool
#undef Status
#undef None
#undef Unsorted
#undef CursorShape
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef Expose
