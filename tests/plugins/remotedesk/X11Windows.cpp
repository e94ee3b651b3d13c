// Qt's headers come before Xlib's, whose macros (Status, None, ...) clash with them.
#include "X11Windows.h"

#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

::Display* xDisplay(void* display)
{
    // The header keeps the connection as void*, so Xlib's types stay out of it. This cast is the
    // only way back to the pointer type.
    return static_cast<::Display*>(display);
}

}

// If the display cannot be opened, m_display stays null. isOpen() reports that, and each method
// except title() returns an empty result first.
X11Windows::X11Windows(const QString& display, const QString& authorityFile)
{
    // The programs' windows come and go while a test looks at them: a window gone between listing
    // and reading is no reason to end the test (Xlib's own handler ends the process, which leaves
    // the programs the test started running).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // XOpenDisplay reads XAUTHORITY when it opens the connection. The variable is switched only
    // around that call and then set back to its earlier value.
    const auto ownAuthority = qgetenv("XAUTHORITY");
    qputenv("XAUTHORITY", authorityFile.toLocal8Bit());
    m_display = XOpenDisplay(display.toLocal8Bit().constData());
    qputenv("XAUTHORITY", ownAuthority);
}

X11Windows::~X11Windows()
{
    if (m_display != nullptr) {
        XCloseDisplay(xDisplay(m_display));
    }
}

// Tries _NET_WM_NAME as UTF-8 first, up to 1024 32-bit units (4096 bytes). If that gives nothing,
// it falls back to WM_NAME through XFetchName in the local encoding.
QString X11Windows::title(unsigned long window) const
{
    auto* display = xDisplay(m_display);
    const auto netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const auto utf8String = XInternAtom(display, "UTF8_STRING", False);

    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    QString result;
    if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8String, &type, &format, &count, &remaining,
                           &data) == Success &&
        data != nullptr) {
        // With format 8, count is the number of bytes returned, so it is also the length of the
        // UTF-8 text.
        result = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
    }
    if (data != nullptr) {
        XFree(data);
    }
    if (result.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name != nullptr) {
            result = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return result;
}

// Only direct children of the root are visited, not their descendants.
QList<X11Windows::Window> X11Windows::titledWindows() const
{
    QList<Window> windows;
    if (m_display == nullptr) {
        return windows;
    }

    auto* display = xDisplay(m_display);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return windows;
    }

    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // IsViewable leaves out unmapped windows and windows with an unmapped ancestor. A failed
        // attribute read, for example on a window that is already gone, skips the window thanks to
        // the silent error handler.
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
            continue;
        }
        const auto text = title(children[i]);
        if (!text.isEmpty()) {
            windows.append({children[i], text});
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return windows;
}

QImage X11Windows::grab(unsigned long window) const
{
    auto* display = xDisplay(m_display);
    XWindowAttributes attributes;
    if (m_display == nullptr || XGetWindowAttributes(display, window, &attributes) == 0) {
        return {};
    }

    // Reads the whole window at its current size, with all planes, as a ZPixmap.
    auto* image = XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes,
                            ZPixmap);
    if (image == nullptr) {
        return {};
    }

    QImage result(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const auto pixel = XGetPixel(image, x, y);
            // The fixed shifts take red from bits 16–23, green from bits 8–15 and blue from bits
            // 0–7 of each masked pixel.
            result.setPixel(x, y, qRgb(int((pixel & image->red_mask) >> 16), int((pixel & image->green_mask) >> 8),
                                       int(pixel & image->blue_mask)));
        }
    }
    XDestroyImage(image);
    return result;
}

unsigned long X11Windows::focusedWindow() const
{
    if (m_display == nullptr) {
        return 0;
    }
    ::Window focus = 0;
    int revertTo = 0;
    XGetInputFocus(xDisplay(m_display), &focus, &revertTo);
    return focus;
}

// The event is sent to the window itself with no event mask, so it goes to the client that created
// the window. The result only says whether XSendEvent accepted it, not whether the window closed.
bool X11Windows::requestClose(unsigned long window) const
{
    if (m_display == nullptr) {
        return false;
    }

    auto* display = xDisplay(m_display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const auto sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    // Flushes so the request leaves Xlib's output buffer now, since no later call may send it.
    XFlush(display);
    return sent;
}

unsigned long X11Windows::findWindow(const QString& title) const
{
    unsigned long id = 0;
    for (const auto& window : titledWindows()) {
        // No break: a later match overwrites an earlier one, so the last listed window wins.
        if (window.title == title) {
            id = window.id;
        }
    }
    return id;
}

unsigned long X11Windows::waitForWindow(const QString& title, int timeoutMs, const std::function<bool()>& stop) const
{
    unsigned long id = 0;
    // qWaitFor serves events between tries. It returns true once a window is found or stop()
    // returns true, so a stop without a window still gives 0.
    const bool ended = QTest::qWaitFor(
        [&]() {
            id = findWindow(title);
            return id != 0 || (stop && stop());
        },
        timeoutMs);
    return ended ? id : 0;
}
