#pragma once

#include <QList>
#include <QRect>
#include <QString>

// What of the operator's desktop a broadcast can show: the screens of the application and the
// windows of other programs. Rectangles are in device pixels relative to the desktop's top-left
// corner, with inclusive corners; the null rectangle means there is none.

// A native window handle of this desktop; 0 is none.
using DemoWindowHandle = quint64;

// One window that can be shared.
struct WindowInfo
{
    DemoWindowHandle handle = 0;
    QString title;
};

// The windows that can be shared, topmost first: visible and not minimised, no tool windows, not
// cloaked, not of this process, with a title.
QList<WindowInfo> enumerateWindows();

// The capture rectangle of a screen by its 0-based index in QGuiApplication::screens().
QRect screenCaptureRect(int screenIndex);

// The capture rectangle of a window: its bounds with frame, relative to the virtual screen's
// corner; null for a handle that is no window or a minimised window.
QRect windowCaptureRect(DemoWindowHandle window);

// Restores a minimised window, makes it the foreground window and raises it; whether the raise
// succeeded (false when the handle is no window).
bool bringWindowToFront(DemoWindowHandle window);
