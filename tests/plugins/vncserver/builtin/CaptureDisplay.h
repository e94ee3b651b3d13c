#pragma once

// The private X server of a capture test: include after every Qt header, as it brings Xlib.
#include "XvfbServer.h"

#include "XlibAfterQt.h"

// Makes the server this process's display and opens the connection the test draws through, with
// the root window grey (not black, which a fresh frame already holds) and the pointer at (x, y)
// out of the way of what is drawn; null when it cannot be opened.
inline Display* openCaptureDisplay(XvfbServer& xvfb, int pointerX, int pointerY)
{
    xvfb.exportToEnvironment();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    const auto root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, 0x303030);
    XClearWindow(display, root);
    XWarpPointer(display, 0, root, 0, 0, 0, 0, pointerX, pointerY);
    XSync(display, False);
    return display;
}
