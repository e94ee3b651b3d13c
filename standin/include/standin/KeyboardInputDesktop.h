#pragma once

#include <QString>

#include "Standin.h"

// The desktop that receives the user's input. Here it is the X display of this process
// (DISPLAY, XAUTHORITY) when one is set, else the recording desktop, whose key events are only
// recorded. A thread attaches to a desktop; key input and key states (Keyboard.h) then act on
// it. A thread that attached none uses this process's own desktop, which follows DISPLAY.
namespace standin::desktop
{

using DesktopHandle = quintptr;

// Opens the input desktop; 0 (ErrorAccessDenied) when DISPLAY names a display that cannot be
// reached. The flags, inheritance and access are accepted as given.
STANDIN_EXPORT DesktopHandle openInputDesktop(quint32 flags, bool inherit, quint32 access);
// Attaches the calling thread to an open desktop; false (ErrorInvalidHandle) for a handle that
// is not open.
STANDIN_EXPORT bool setThreadDesktop(DesktopHandle desktop);
// Closes a desktop; a thread still attached to it keeps it until it attaches to another.
STANDIN_EXPORT bool closeDesktop(DesktopHandle desktop);
// "x11:<display>" or "recording": what a desktop handle stands for (empty for an unknown one).
STANDIN_EXPORT QString desktopKind(DesktopHandle desktop);

}
