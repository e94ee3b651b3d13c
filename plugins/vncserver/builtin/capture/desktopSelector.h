#pragma once

#include "../server/VncTypes.h"
#include "standin/InputDesktop.h"

using HDESK = standin::desktops::DesktopHandle;

// Moving the calling thread to the desktop the user sees: a thread captures, injects input into
// and makes windows on its own desktop only.
namespace desktopSelector
{
// Attaches the calling thread to the desktop; the handle stays the caller's.
BOOL SelectHDESK(HDESK desktop);
// Opens the desktop called name (the input desktop when name is null) and attaches the thread to
// it; on success the new handle replaces (and closes) the one current held.
BOOL SelectDesktop(const char* name, HDESK* current);
}

// 1 when the calling thread is on the input desktop (or the input desktop is being switched),
// else 0.
int InputDesktopSelected();

// Error reports of the capture set-up go to the log: a window could show on a desktop nobody sees.
DWORD MessageBoxSecure(void* owner, const char* text, const char* caption, unsigned int flags);
