#pragma once

#include <QString>

#include <optional>

#include "Standin.h"

// The desktops of the window station: the one shown to the user (the input desktop, "Default"
// unless a test scripts another, such as "Winlogon" for the logon screen) and the one each thread
// is attached to. A thread is on the desktop that testing::setDesktopName names until it
// attaches itself to another one.
//
// A desktop receives input: it is the X display of this process (DISPLAY, XAUTHORITY) when one is
// set, else the recording desktop, whose key events are only recorded. Key and pointer input
// (Keyboard.h, Input.h) of a thread go to the desktop it attached to; a thread that attached none
// uses this process's own desktop, which follows DISPLAY.
namespace standin::desktops
{

using DesktopHandle = quintptr;

// Opens the input desktop; nothing, with the scripted error (ErrorBusy while it is being
// switched), when it cannot be opened, and with ErrorAccessDenied when DISPLAY names a display
// that cannot be reached.
STANDIN_EXPORT std::optional<DesktopHandle> openInputDesktop();
// Opens a desktop by name; nothing (ErrorFileNotFound) for an empty name.
STANDIN_EXPORT std::optional<DesktopHandle> openDesktop(const QString& name);
// The calling thread's desktop (a handle the caller does not close).
STANDIN_EXPORT DesktopHandle threadDesktop();
STANDIN_EXPORT std::optional<QString> desktopName(DesktopHandle desktop);
// Attaches the calling thread; false (ErrorInvalidHandle) for an unknown handle.
STANDIN_EXPORT bool setThreadDesktop(DesktopHandle desktop);
STANDIN_EXPORT bool closeDesktop(DesktopHandle desktop);
// "x11:<display>" or "recording": where a desktop's input goes (empty for an unknown handle).
STANDIN_EXPORT QString desktopKind(DesktopHandle desktop);

constexpr quint32 ErrorBusy = 170;
constexpr quint32 ErrorDllInitFailedLogoff = 624;

}

namespace standin::testing
{
// The desktop shown to the user; an empty name means the one threads start on. A non-zero error
// makes opening it fail with that error.
STANDIN_EXPORT void setInputDesktop(const QString& name, quint32 openError = 0);
}
