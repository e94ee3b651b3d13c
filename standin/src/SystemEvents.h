#pragma once

#include "standin/Messages.h"

// The thread that turns notices of the display and of the system into window messages: RandR
// screen changes (WM_DISPLAYCHANGE), colormap installs (WM_PALETTECHANGED) and changes of the X
// resources (WM_SYSCOLORCHANGE) for the queues that watch the display, logind's sleep and wake-up
// (WM_POWERBROADCAST) for them too, and every new owner of the CLIPBOARD selection
// (WM_DRAWCLIPBOARD) for the first window of the clipboard-viewer chain. It runs while anybody
// listens.
namespace standin::detail::systemEvents
{

using messages::PbtApmResumeAutomatic;
using messages::PbtApmSuspend;
using messages::WmPaletteChanged;
using messages::WmPowerBroadcast;
using messages::WmSysColorChange;

// Starts the thread with the first listener; true when the X display's changes reach the
// listeners from it (else the screen must be looked at).
bool retain();
// Ends the thread with the last listener.
void release();

}

namespace standin::messages::detail
{
// Posts to every queue that watches the display.
void postToWatchers(quint32 message, quintptr wParam, qintptr lParam);
}

namespace standin::clipboard::detail
{
// Tells the first window of the clipboard-viewer chain that the clipboard changed.
void notifyViewers();
}
