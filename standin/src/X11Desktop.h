#pragma once

#include <QList>
#include <QMargins>
#include <QString>

#include <optional>

#include "standin/Desktop.h"

// The desktop of the X display this process is given (DISPLAY, XAUTHORITY). Every function
// fails (nothing, false, empty) when no display is set or it cannot be reached; X errors never
// end the process.
namespace standin::detail::x11
{

bool available();

// The window manager's client list (_NET_CLIENT_LIST), top of the stack first; without a
// window manager the mapped top-level windows.
std::optional<QList<desktop::Window>> windows();
bool showWindow(desktop::WindowId id, bool show);
bool setAbove(desktop::WindowId id, bool above);
// 255 removes the opacity.
bool setOpacity(desktop::WindowId id, quint8 alpha);
bool redraw(desktop::WindowId id);
// Asks the window to close (WM_DELETE_WINDOW), or disconnects its client when it does not know
// the protocol.
bool closeWindow(desktop::WindowId id);

// The screen saver's time-out and the DPMS phases, in seconds; 0 is off.
std::optional<quint32> screenSaverTimeout();
bool setScreenSaverTimeout(quint32 seconds);
std::optional<quint32> dpmsTimeout(bool powerOff);
bool setDpmsTimeout(bool powerOff, quint32 seconds);
// Whether the display's power saving (DPMS) runs at all; with DisplayPowerSavingVariable set, the
// switch of that file stands in for the display's.
std::optional<bool> dpmsEnabled();
bool setDpmsEnabled(bool enabled);
// The identity of the X server now serving the display (desktop::displayInstance).
std::optional<QString> serverInstance(bool create);
// Keeps the display on: the screen saver suspended and DPMS off until released.
bool requireDisplay(bool required);

QList<desktop::Monitor> monitors();

// The calls of window sharing; nothing when no display can be reached.
std::optional<bool> isWindow(desktop::WindowId id);
std::optional<bool> minimised(desktop::WindowId id);
// _NET_FRAME_EXTENTS as margins; nothing when the window manager announces none.
std::optional<QMargins> frameExtents(desktop::WindowId id);
bool restore(desktop::WindowId id);
bool activate(desktop::WindowId id);
bool raise(desktop::WindowId id);

}
