/*
 * Lists the windows of other programs that can be shared and works out capture rectangles for a
 * screen or a window, in device pixels relative to the desktop's top-left corner, through the
 * standin desktop and screen wrappers. bringWindowToFront restores and raises a chosen window.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "DemoWindows.h"
#include "standin/Desktop.h"
#include "standin/Screen.h"

namespace
{

// Windows keeps at most this many characters of a title in the buffer the picker reads it with.
constexpr int MaximumTitleLength = 511;

// Example: a length of 1366 at ratio 1.25 is 1707.5, which becomes 1708.
int roundedScaled(int length, qreal ratio)
{
    // Halves away from zero.
    return int(std::round(length * ratio));
}

}

QList<WindowInfo> enumerateWindows()
{
    QList<WindowInfo> result;
    const auto ownProcess = standin::ProcessId(QCoreApplication::applicationPid());
    for (const auto& window : standin::desktop::windows()) {
        const auto handle = standin::screen::WindowHandle(window.id);
        if (!window.visible || standin::screen::windowMinimised(handle)) {
            continue;
        }
        if (window.extendedStyle & standin::desktop::ToolWindow) {
            continue;
        }
        if (standin::screen::windowCloaked(handle)) {
            continue;
        }
        if (window.processId == ownProcess) {
            continue;
        }
        if (window.title.isEmpty()) {
            continue;
        }
        result.append({DemoWindowHandle(window.id), window.title.left(MaximumTitleLength)});
    }
    return result;
}

QRect screenCaptureRect(int screenIndex)
{
    const auto screens = QGuiApplication::screens();
    if (screenIndex < 0 || screenIndex >= screens.size()) {
        return {};
    }
    // minX and minY end as the desktop's top-left corner: the smallest left and the smallest top
    // of any screen.
    int minX = screens.first()->geometry().left();
    int minY = screens.first()->geometry().top();
    for (const auto* screen : screens) {
        minX = std::min(minX, screen->geometry().left());
        minY = std::min(minY, screen->geometry().top());
    }
    // Example: with screens at x −1920 and x 0, index 1 starts at x 1920; at ratio 1.5 its width
    // of 1920 becomes 2880.
    const auto* screen = screens[screenIndex];
    const auto geometry = screen->geometry();
    const auto ratio = screen->devicePixelRatio();
    // Only the size is scaled: the position is the screen's offset in the desktop's geometry.
    return QRect(geometry.left() - minX, geometry.top() - minY, roundedScaled(geometry.width(), ratio),
                 roundedScaled(geometry.height(), ratio));
}

QRect windowCaptureRect(DemoWindowHandle window)
{
    const auto handle = standin::screen::WindowHandle(window);
    if (!standin::screen::isWindow(handle) || standin::screen::windowMinimised(handle)) {
        return {};
    }
    auto bounds = standin::screen::windowFrameBounds(handle);
    // The frame bounds are preferred; when they are not available, the plain window rectangle is
    // used instead.
    if (!bounds) {
        bounds = standin::screen::windowRect(handle);
    }
    if (!bounds || !bounds->isValid()) {
        return {};
    }
    const auto origin = standin::screen::virtualScreenOrigin();
    // Shifting by the virtual screen's origin makes the rectangle relative to the desktop's
    // top-left corner, as screenCaptureRect's rectangles are.
    return bounds->translated(-origin);
}

bool bringWindowToFront(DemoWindowHandle window)
{
    const auto handle = standin::screen::WindowHandle(window);
    if (!standin::screen::isWindow(handle)) {
        return false;
    }
    if (standin::screen::windowMinimised(handle)) {
        // A minimised window is restored first; the result returned comes from the raise alone,
        // not from setForegroundWindow.
        standin::screen::restoreWindow(handle);
    }
    standin::screen::setForegroundWindow(handle);
    return standin::screen::bringWindowToTop(handle);
}
