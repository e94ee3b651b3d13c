#include <QMutex>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <poll.h>

#include "State.h"
#include "standin/Screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include "standin/Desktop.h"

#include "X11Errors.h"
#include "X11LostConnection.h"

namespace standin::screen
{

namespace
{

using namespace detail::x11;

// Copies a row of 32-bit pixels as 0x00RRGGBB words.
void copyPlainRow(quint32* row, const quint32* source, int width)
{
    for (int x = 0; x < width; ++x) {
        row[x] = source[x] & 0xFFFFFF;
    }
}

// One connection for the process's captures, opened on first use.
struct Screen
{
    QMutex mutex;
    Display* display = nullptr;
    bool tried = false;
    // The display went away (its X server ended, or it dropped this connection): noted by the
    // connection's exit handler, or seen as the connection's hang-up.
    std::atomic_bool lost{false};
    int syntheticWidth = 0;
    int syntheticHeight = 0;
    int syntheticBitsPerPixel = 32;
    QList<quint32> synthetic;
    QPoint syntheticCursorPosition;
    std::optional<CursorImage> syntheticCursor;

    // Shared memory for grabs: one segment as large as the screen, attached to the server.
    bool shmUsable = false;
    XShmSegmentInfo shm{};
    int shmWidth = 0;
    int shmHeight = 0;
    size_t shmBytes = 0;
    bool plain = false;
    bool hasFixes = false;
    bool hasRandr = false;
    // RandR 1.5: monitors can be read on this connection.
    bool hasRandrMonitors = false;
    int randrEvent = 0;
    // Cursor shapes seen lately, newest last.
    QList<CursorImage> cursors;
    // The window manager's active window is read each capture cycle: its atom is interned once,
    // and the root's property is read again only after a notice that it changed (the connection
    // selects property changes on the root and reads its events on every use).
    Atom activeWindowAtom = None;
    bool activeWindowKnown = false;
    // Whether the root has the property at all (no window manager: it has not).
    bool activeWindowSet = false;
    Window activeWindow = 0;
    // The foreground window as last worked out, until a notice says it may be another: the
    // active-window property, the focus entering or leaving the root or a top-level window (each
    // top-level window is asked for its focus notices, since a move between two of them reaches
    // neither the root nor anyone else), or a top-level window made, shown, hidden, moved to
    // another parent or gone.
    bool foregroundKnown = false;
    Window foreground = 0;
    // Top-level windows made or brought to the root since the last use, to be asked for their
    // focus notices; past the cap every child of the root is asked again instead.
    static constexpr int NewWindowsCap = 256;
    QList<Window> newWindows;
    bool selectAllWindows = false;
    // Where the primary monitor's corner lies, until the screen, its outputs or its monitors change
    // (RandR's notices, and the root's configure notice that a new monitor layout brings).
    bool originKnown = false;
    QPoint origin;
    // Reading the connection for events costs a few system calls even when none came, and a
    // capture cycle asks the screen many times: it is read when Xlib holds events or the socket
    // has bytes. An event that came in with a reply can also wait in the connection's own buffer,
    // where neither shows it, so it is read every few milliseconds all the same.
    static constexpr std::chrono::milliseconds EventsReadInterval{10};
    std::chrono::steady_clock::time_point eventsReadAt;

    Display* connection()
    {
        // A display that went away is not talked to again: Xlib keeps it locked for the thread
        // that met the loss (it expects the process to end), so another thread's request would
        // wait for ever, and with it every thread waiting for this screen's lock.
        if (lost) {
            return nullptr;
        }
        if (!tried) {
            tried = true;
            if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
                display = XOpenDisplay(nullptr);
                if (display) {
                    keepProcessOnLostConnection(display, noteLost, &lost);
                    int event = 0;
                    int error = 0;
                    hasFixes = XFixesQueryExtension(display, &event, &error);
                    shmUsable = XShmQueryExtension(display);
                    plain = plainPixels();
                    // Xlib keeps the screen's size from the connection's start; RandR's notices
                    // bring it up to date.
                    hasRandr = XRRQueryExtension(display, &randrEvent, &error);
                    if (hasRandr) {
                        XRRSelectInput(display, DefaultRootWindow(display),
                                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
                        int major = 0;
                        int minor = 0;
                        hasRandrMonitors = XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
                    }
                    activeWindowAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
                    // Before the windows are listed, so that none made in between goes unseen.
                    XSelectInput(display, DefaultRootWindow(display),
                                 PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask | FocusChangeMask);
                    selectAllWindows = true;
                }
            }
        }
        if (display) {
            readEvents();
        }
        return display;
    }

    static void noteLost(Display* display, void* lost)
    {
        survive(display, nullptr);
        static_cast<std::atomic_bool*>(lost)->store(true);
    }

    bool eventsMayWait(std::chrono::steady_clock::time_point now)
    {
        if (XQLength(display) > 0 || now - eventsReadAt >= EventsReadInterval) {
            return true;
        }
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        return poll(&descriptor, 1, 0) > 0;
    }

    void readEvents()
    {
        const auto now = std::chrono::steady_clock::now();
        if (eventsMayWait(now)) {
            eventsReadAt = now;
            takeEvents();
        } else {
            // What was asked without an answer still goes out now.
            XFlush(display);
        }
        if (selectAllWindows || !newWindows.isEmpty()) {
            watchWindows();
        }
    }

    void takeEvents()
    {
        const Window root = DefaultRootWindow(display);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
            case PropertyNotify:
                if (event.xproperty.atom == activeWindowAtom) {
                    activeWindowKnown = false;
                    foregroundKnown = false;
                }
                break;
            case FocusIn:
            case FocusOut:
            case MapNotify:
            case UnmapNotify:
            case DestroyNotify:
                foregroundKnown = false;
                break;
            case CreateNotify:
                foregroundKnown = false;
                if (event.xcreatewindow.parent == root) {
                    noteNewWindow(event.xcreatewindow.window);
                }
                break;
            case ReparentNotify:
                foregroundKnown = false;
                if (event.xreparent.parent == root) {
                    noteNewWindow(event.xreparent.window);
                }
                break;
            case ConfigureNotify:
                // Moves of windows tell nothing; a new monitor layout reconfigures the root.
                if (event.xconfigure.window == root) {
                    originKnown = false;
                }
                break;
            default:
                if (hasRandr && event.type == randrEvent + RRScreenChangeNotify) {
                    XRRUpdateConfiguration(&event);
                    originKnown = false;
                } else if (hasRandr && event.type == randrEvent + RRNotify) {
                    originKnown = false;
                }
                break;
            }
        }
    }

    void noteNewWindow(Window window)
    {
        if (selectAllWindows) {
            return;
        }
        if (newWindows.size() >= NewWindowsCap) {
            newWindows.clear();
            selectAllWindows = true;
            return;
        }
        newWindows.append(window);
    }

    // Asks the new top-level windows (or every one) for their focus notices. A window may be gone
    // already: its error is noted here, in one round trip, rather than left for a later reply.
    void watchWindows()
    {
        const Window root = DefaultRootWindow(display);
        const bool all = selectAllWindows;
        selectAllWindows = false;
        QList<Window> windows;
        windows.swap(newWindows);
        withErrorsNoted(display, [&] {
            if (all) {
                Window rootReturn = 0;
                Window parent = 0;
                Window* children = nullptr;
                unsigned int count = 0;
                if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
                    windows = QList<Window>(children, children + count);
                }
                if (children) {
                    XFree(children);
                }
            }
            for (const Window window : std::as_const(windows)) {
                XSelectInput(display, window, FocusChangeMask);
            }
        });
        // The focus may have moved to one of them before it listened.
        foregroundKnown = false;
    }

    // The root's active-window property, read from the server only when it changed since.
    // Called with the connection's errors noted.
    std::optional<Window> activeWindowProperty()
    {
        if (activeWindowAtom == None) {
            return std::nullopt;
        }
        if (!activeWindowKnown) {
            activeWindowSet = false;
            activeWindow = 0;
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, DefaultRootWindow(display), activeWindowAtom, 0, 1, False, XA_WINDOW, &type,
                                   &format, &items, &after, &data) == Success) {
                activeWindowKnown = true;
                if (data != nullptr) {
                    activeWindowSet = type != None;
                    if (items == 1 && format == 32) {
                        activeWindow = *reinterpret_cast<Window*>(data);
                    }
                    XFree(data);
                }
            }
        }
        return activeWindowSet ? std::optional<Window>(activeWindow) : std::nullopt;
    }

    void releaseSegment()
    {
        if (shm.shmaddr != nullptr) {
            XShmDetach(display, &shm);
            XSync(display, False);
            shmdt(shm.shmaddr);
        }
        shm = {};
        shmWidth = shmHeight = 0;
        shmBytes = 0;
    }

    // A segment for the whole screen; false when shared memory cannot be used with this display
    // (a remote one, say), after which every grab goes through XGetImage.
    bool segment(int width, int height)
    {
        if (!shmUsable) {
            return false;
        }
        if (shm.shmaddr != nullptr && shmWidth == width && shmHeight == height) {
            return true;
        }
        releaseSegment();
        const int number = DefaultScreen(display);
        XImage* probe = XShmCreateImage(display, DefaultVisual(display, number), uint(DefaultDepth(display, number)),
                                        ZPixmap, nullptr, &shm, uint(width), uint(height));
        if (probe == nullptr) {
            shmUsable = false;
            return false;
        }
        const size_t size = size_t(probe->bytes_per_line) * size_t(height);
        XFree(probe);
        shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            shm = {};
            shmUsable = false;
            return false;
        }
        shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        t_failed = false;
        const auto previous = XSetErrorHandler(noteError);
        const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shm);
        XSync(display, False);
        XSetErrorHandler(previous);
        // Gone with the last detach, whatever happens to this process.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (!attached || t_failed) {
            if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
                shmdt(shm.shmaddr);
            }
            shm = {};
            shmUsable = false;
            return false;
        }
        shmWidth = width;
        shmHeight = height;
        shmBytes = size;
        return true;
    }

    // Whether the screen's pixels are 32-bit 0x00RRGGBB words as this machine stores them, so that
    // a read area is copied as it is, with rows of four bytes a pixel.
    bool plainPixels()
    {
        const int number = DefaultScreen(display);
        const Visual* visual = DefaultVisual(display, number);
        if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF ||
            ImageByteOrder(display) != LSBFirst) {
            return false;
        }
        int count = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
        bool plain = false;
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == DefaultDepth(display, number)) {
                plain = formats[i].bits_per_pixel == 32 && formats[i].scanline_pad == 32;
            }
        }
        if (formats != nullptr) {
            XFree(formats);
        }
        return plain;
    }

    // Reads areas (visible, display coordinates) into the segment side by side and copies each to
    // its place in a buffer of the whole screen. The requests go out together and their replies
    // are awaited together: one round trip to the X server for all. Those that failed are added to
    // `failed` (the others are copied), for the caller to read one by one.
    void readTogether(const QList<QRect>& parts, uchar* destination, int stride, QList<QRect>& failed)
    {
        xcb_connection_t* connection = XGetXCBConnection(display);
        const xcb_window_t root = xcb_window_t(DefaultRootWindow(display));
        // What Xlib holds goes out before the requests made past it.
        XFlush(display);
        QList<std::pair<QRect, size_t>> batch;
        QList<xcb_shm_get_image_cookie_t> cookies;
        const auto collect = [&] {
            for (qsizetype i = 0; i < batch.size(); ++i) {
                xcb_generic_error_t* error = nullptr;
                auto* reply = xcb_shm_get_image_reply(connection, cookies[i], &error);
                const QRect& part = batch[i].first;
                if (reply == nullptr || error != nullptr) {
                    failed.append(part);
                } else {
                    const auto* source = reinterpret_cast<const quint32*>(shm.shmaddr + batch[i].second);
                    for (int y = 0; y < part.height(); ++y) {
                        auto* row = reinterpret_cast<quint32*>(destination + qsizetype(part.y() + y) * stride) + part.x();
                        copyPlainRow(row, source + qsizetype(y) * part.width(), part.width());
                    }
                }
                free(reply);
                free(error);
            }
            batch.clear();
            cookies.clear();
        };
        size_t offset = 0;
        for (const QRect& part : parts) {
            const size_t bytes = size_t(part.width()) * size_t(part.height()) * 4;
            if (offset + bytes > shmBytes) {
                // The segment is full: what it holds is taken out before it is used again.
                collect();
                offset = 0;
            }
            cookies.append(xcb_shm_get_image(connection, root, int16_t(part.x()), int16_t(part.y()),
                                             uint16_t(part.width()), uint16_t(part.height()), ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_shm_seg_t(shm.shmseg), uint32_t(offset)));
            batch.append({part, offset});
            offset += bytes;
        }
        collect();
    }

    // The pixels of an area of the root window (display coordinates, inside the screen); the
    // caller frees the image with freeImage.
    XImage* read(const QRect& part, bool& shared)
    {
        const int number = DefaultScreen(display);
        shared = false;
        if (segment(DisplayWidth(display, number), DisplayHeight(display, number))) {
            XImage* image = XShmCreateImage(display, DefaultVisual(display, number), uint(DefaultDepth(display, number)),
                                            ZPixmap, shm.shmaddr, &shm, uint(part.width()), uint(part.height()));
            if (image) {
                t_failed = false;
                const auto previous = XSetErrorHandler(noteError);
                // The request waits for its reply, so its error (if any) has been noted when it returns.
                const bool ok = XShmGetImage(display, RootWindow(display, number), image, part.x(), part.y(), AllPlanes);
                XSetErrorHandler(previous);
                if (ok && !t_failed) {
                    shared = true;
                    return image;
                }
                XFree(image);
            }
            // This display refuses shared-memory reads: plain requests from now on.
            releaseSegment();
            shmUsable = false;
        }
        t_failed = false;
        const auto previous = XSetErrorHandler(noteError);
        XImage* image = XGetImage(display, RootWindow(display, number), part.x(), part.y(), uint(part.width()),
                                  uint(part.height()), AllPlanes, ZPixmap);
        XSync(display, False);
        XSetErrorHandler(previous);
        if (image != nullptr && t_failed) {
            XDestroyImage(image);
            return nullptr;
        }
        return image;
    }

    // The part of an area (display coordinates) that lies on the screen.
    QRect visible(const QRect& area) const
    {
        const int number = DefaultScreen(display);
        return area.intersected(QRect(0, 0, DisplayWidth(display, number), DisplayHeight(display, number)));
    }

    static void freeImage(XImage* image, bool shared)
    {
        if (shared) {
            // The pixels belong to the segment.
            XFree(image);
        } else {
            XDestroyImage(image);
        }
    }

    void remember(const CursorImage& image)
    {
        for (int i = 0; i < cursors.size(); ++i) {
            if (cursors[i].handle == image.handle) {
                cursors.removeAt(i);
                break;
            }
        }
        cursors.append(image);
        while (cursors.size() > 32) {
            cursors.removeFirst();
        }
    }
};

// Xlib leaves errno at EAGAIN after reading a reply from its non-blocking socket; that is no
// failure of ours and must not look like one to a caller that reads errno afterwards.
struct KeepErrno
{
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

Screen& screenState()
{
    static Screen instance;
    return instance;
}

int maskShift(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}

std::optional<Format> format()
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    Format result;
    if (auto* display = s.connection()) {
        const int number = DefaultScreen(display);
        auto* visual = DefaultVisual(display, number);
        result.width = DisplayWidth(display, number);
        result.height = DisplayHeight(display, number);
        result.depth = DefaultDepth(display, number);
        int formatCount = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(display, &formatCount);
        result.bitsPerPixel = result.depth;
        for (int i = 0; i < formatCount; ++i) {
            if (formats[i].depth == result.depth) {
                result.bitsPerPixel = formats[i].bits_per_pixel;
            }
        }
        if (formats) {
            XFree(formats);
        }
        // A 24-bit screen kept in 32-bit pixels reports itself as the 24 bits it shows.
        if (result.depth == 24 && result.bitsPerPixel == 32) {
            result.bitsPerPixel = 24;
        }
        result.trueColour = visual->c_class == TrueColor || visual->c_class == DirectColor;
        result.redMask = quint32(visual->red_mask);
        result.greenMask = quint32(visual->green_mask);
        result.blueMask = quint32(visual->blue_mask);
        if (!result.trueColour) {
            const int entries = qMin(visual->map_entries, 256);
            QList<XColor> colours(entries);
            for (int i = 0; i < entries; ++i) {
                colours[i].pixel = ulong(i);
            }
            // The screen shows the installed colormap, which another client may have put in
            // place of the default one.
            Colormap colormap = DefaultColormap(display, number);
            int installedCount = 0;
            if (Colormap* installed = XListInstalledColormaps(display, RootWindow(display, number), &installedCount)) {
                if (installedCount > 0) {
                    colormap = installed[0];
                }
                XFree(installed);
            }
            t_failed = false;
            const auto previous = XSetErrorHandler(noteError);
            XQueryColors(display, colormap, colours.data(), entries);
            XSync(display, False);
            if (t_failed && colormap != DefaultColormap(display, number)) {
                // Freed while we looked: the default one is back.
                XQueryColors(display, DefaultColormap(display, number), colours.data(), entries);
                XSync(display, False);
            }
            XSetErrorHandler(previous);
            for (const auto& colour : colours) {
                result.palette.append((quint32(colour.red >> 8) << 16) | (quint32(colour.green >> 8) << 8) |
                                      quint32(colour.blue >> 8));
            }
        }
        return result;
    }
    if (!s.synthetic.isEmpty()) {
        result.width = s.syntheticWidth;
        result.height = s.syntheticHeight;
        if (s.syntheticBitsPerPixel == 16) {
            result.bitsPerPixel = 16;
            result.depth = 16;
            result.redMask = 0xF800;
            result.greenMask = 0x07E0;
            result.blueMask = 0x001F;
            return result;
        }
        result.bitsPerPixel = 32;
        result.depth = 24;
        result.redMask = 0xFF0000;
        result.greenMask = 0x00FF00;
        result.blueMask = 0x0000FF;
        return result;
    }
    return detail::fail(ErrorInvalidHandle, std::optional<Format>());
}

namespace
{

// As grab, with the screen's lock held.
bool grabLocked(Screen& s, const QRect& area, uchar* destination, int stride)
{
    if (area.isEmpty() || destination == nullptr) {
        return false;
    }
    if (s.connection() != nullptr) {
        const QRect part = s.visible(area);
        if (part.isEmpty()) {
            return false;
        }
        bool shared = false;
        XImage* image = s.read(part, shared);
        if (image == nullptr) {
            return detail::fail(ErrorInvalidHandle, false);
        }
        const int redShift = maskShift(image->red_mask);
        const int greenShift = maskShift(image->green_mask);
        const int blueShift = maskShift(image->blue_mask);
        const auto scale = [](unsigned long value, unsigned long mask, int shift) {
            const unsigned long maximum = mask >> shift;
            return maximum == 0 ? 0u : quint32((value & mask) >> shift) * 255u / quint32(maximum);
        };
        for (int y = 0; y < part.height(); ++y) {
            auto* row = reinterpret_cast<quint32*>(destination + qsizetype(part.y() - area.y() + y) * stride) +
                        (part.x() - area.x());
            if (image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                image->blue_mask == 0xFF && image->byte_order == LSBFirst) {
                copyPlainRow(row, reinterpret_cast<const quint32*>(image->data + qsizetype(y) * image->bytes_per_line),
                             part.width());
                continue;
            }
            for (int x = 0; x < part.width(); ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                row[x] = (scale(pixel, image->red_mask, redShift) << 16) |
                         (scale(pixel, image->green_mask, greenShift) << 8) | scale(pixel, image->blue_mask, blueShift);
            }
        }
        Screen::freeImage(image, shared);
        return true;
    }
    if (!s.synthetic.isEmpty()) {
        const QRect part = area.intersected(QRect(0, 0, s.syntheticWidth, s.syntheticHeight));
        if (part.isEmpty()) {
            return false;
        }
        for (int y = 0; y < part.height(); ++y) {
            auto* row = reinterpret_cast<quint32*>(destination + qsizetype(part.y() - area.y() + y) * stride) +
                        (part.x() - area.x());
            copyPlainRow(row, s.synthetic.constData() + qsizetype(part.y() + y) * s.syntheticWidth + part.x(), part.width());
        }
        return true;
    }
    return detail::fail(ErrorInvalidHandle, false);
}

}

bool grab(const QRect& area, uchar* destination, int stride)
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    return grabLocked(s, area, destination, stride);
}

bool grabAreas(const QList<QRect>& areas, uchar* destination, int stride)
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    if (destination == nullptr) {
        return false;
    }
    // Read one by one: all of them, or those the reads together could not do.
    QList<QRect> single = areas;
    bool all = true;
    auto* display = s.connection();
    if (display != nullptr && s.plain && areas.size() > 1) {
        const int number = DefaultScreen(display);
        if (s.segment(DisplayWidth(display, number), DisplayHeight(display, number))) {
            QList<QRect> visible;
            for (const QRect& area : areas) {
                const QRect part = s.visible(area);
                if (part.isEmpty()) {
                    all = false;
                } else {
                    visible.append(part);
                }
            }
            single.clear();
            s.readTogether(visible, destination, stride, single);
        }
    }
    for (const QRect& area : std::as_const(single)) {
        all = grabLocked(s, area, destination + qsizetype(area.y()) * stride + qsizetype(area.x()) * 4, stride) && all;
    }
    return all;
}


bool grabIndexed(const QRect& area, uchar* destination, int stride)
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    if (area.isEmpty() || destination == nullptr) {
        return false;
    }
    if (s.connection() == nullptr) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    const QRect part = s.visible(area);
    if (part.isEmpty()) {
        return false;
    }
    bool shared = false;
    XImage* image = s.read(part, shared);
    if (image == nullptr) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    const bool indexed = image->bits_per_pixel == 8;
    if (indexed) {
        for (int y = 0; y < part.height(); ++y) {
            memcpy(destination + qsizetype(part.y() - area.y() + y) * stride + (part.x() - area.x()),
                   image->data + qsizetype(y) * image->bytes_per_line, size_t(part.width()));
        }
    }
    Screen::freeImage(image, shared);
    return indexed ? true : detail::fail(ErrorInvalidParameter, false);
}

bool sharedMemoryGrabs()
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    if (display == nullptr) {
        return false;
    }
    const int number = DefaultScreen(display);
    return s.segment(DisplayWidth(display, number), DisplayHeight(display, number));
}

bool displayLost()
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    if (s.display == nullptr || s.lost) {
        return s.lost;
    }
    // No round trip: a display that went away has closed its end, which turns readable (hang-up,
    // end of file) at once, while a live display with nothing to say leaves it quiet. Reading what
    // came meets the end, if it is one, and the connection's exit handler notes it.
    pollfd connection{ConnectionNumber(s.display), POLLIN, 0};
    if (::poll(&connection, 1, 0) > 0) {
        if ((connection.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            s.lost = true;
        } else {
            s.takeEvents();
        }
    }
    return s.lost;
}

QPoint virtualScreenOrigin()
{
    const KeepErrno keepErrno;
    {
        // Asked with every pointer position, many times a second: on the screen's own connection
        // it is one request, where a connection of its own costs a whole handshake each time.
        auto& s = screenState();
        QMutexLocker locker(&s.mutex);
        auto* display = s.connection();
        if (display != nullptr && s.hasRandrMonitors && s.originKnown) {
            return s.origin;
        }
        if (display != nullptr && s.hasRandrMonitors) {
            t_failed = false;
            const auto previous = XSetErrorHandler(noteError);
            // The request waits for its reply: its error, if any, is noted when it returns.
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
            XSetErrorHandler(previous);
            if (monitors != nullptr || !t_failed) {
                QPoint origin = (monitors != nullptr && count > 0) ? QPoint(-monitors[0].x, -monitors[0].y) : QPoint();
                for (int i = 0; monitors != nullptr && i < count; ++i) {
                    if (monitors[i].primary) {
                        origin = QPoint(-monitors[i].x, -monitors[i].y);
                        break;
                    }
                }
                if (monitors != nullptr) {
                    XRRFreeMonitors(monitors);
                }
                s.origin = origin;
                s.originKnown = true;
                return origin;
            }
        }
    }
    const auto monitors = desktop::monitors();
    for (const auto& monitor : monitors) {
        if (monitor.primary) {
            return -monitor.geometry.topLeft();
        }
    }
    return monitors.isEmpty() ? QPoint() : -monitors.first().geometry.topLeft();
}

namespace
{

// The standard arrow, drawn once: black outline ("X"), white inside ("."), hot spot at its tip.
CursorImage arrow()
{
    static const char* const rows[] = {
        "X",           "XX",         "X.X",       "X..X",      "X...X",     "X....X",
        "X.....X",     "X......X",   "X.......X", "X........X", "X.....XXXXX", "X..X..X",
        "X.X X..X",    "XX  X..X",   "X    X..X", "     X..X", "      XX",
    };
    CursorImage image;
    image.handle = ArrowCursor;
    image.width = 32;
    image.height = 32;
    image.pixels.fill(0, 32 * 32);
    for (int y = 0; y < int(sizeof(rows) / sizeof(rows[0])); ++y) {
        for (int x = 0; rows[y][x] != '\0'; ++x) {
            if (rows[y][x] == 'X') {
                image.pixels[y * 32 + x] = 0xFF000000u;
            } else if (rows[y][x] == '.') {
                image.pixels[y * 32 + x] = 0xFFFFFFFFu;
            }
        }
    }
    return image;
}

// The monochrome form of an image of black, white and transparent pixels only.
void classify(CursorImage& image)
{
    const int rowBytes = (image.width + 15) / 16 * 2;
    image.andMask = QByteArray(rowBytes * image.height, '\0');
    image.xorMask = QByteArray(rowBytes * image.height, '\0');
    image.monochrome = true;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const quint32 pixel = image.pixels[y * image.width + x];
            const char bit = char(0x80 >> (x % 8));
            if (pixel == 0) {
                image.andMask[y * rowBytes + x / 8] = char(image.andMask[y * rowBytes + x / 8] | bit);
            } else if (pixel == 0xFFFFFFFFu) {
                image.xorMask[y * rowBytes + x / 8] = char(image.xorMask[y * rowBytes + x / 8] | bit);
            } else if (pixel != 0xFF000000u) {
                image.monochrome = false;
            }
        }
    }
    if (!image.monochrome) {
        image.andMask.clear();
        image.xorMask.clear();
    }
}

const CursorImage& arrowImage()
{
    static const CursorImage image = [] {
        auto made = arrow();
        classify(made);
        return made;
    }();
    return image;
}

}

std::optional<QPoint> cursorPosition()
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QPoint position;
    {
        QMutexLocker locker(&s.mutex);
        auto* display = s.connection();
        if (display == nullptr) {
            if (s.synthetic.isEmpty()) {
                return detail::fail(ErrorInvalidHandle, std::optional<QPoint>());
            }
            return s.syntheticCursorPosition;
        }
        Window root = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int x = 0;
        int y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
            return detail::fail(ErrorInvalidHandle, std::optional<QPoint>());
        }
        position = QPoint(rootX, rootY);
    }
    return position + virtualScreenOrigin();
}

std::optional<CursorImage> currentCursor()
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    if (display == nullptr || !s.hasFixes) {
        return s.syntheticCursor.value_or(arrowImage());
    }
    XFixesCursorImage* fixes = XFixesGetCursorImage(display);
    if (fixes == nullptr) {
        return detail::fail(ErrorInvalidHandle, std::optional<CursorImage>());
    }
    CursorImage image;
    image.handle = CursorHandle(fixes->cursor_serial);
    image.width = fixes->width;
    image.height = fixes->height;
    image.hotX = fixes->xhot;
    image.hotY = fixes->yhot;
    image.pixels.resize(qsizetype(image.width) * image.height);
    for (qsizetype i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = quint32(fixes->pixels[i]);
    }
    XFree(fixes);
    classify(image);
    s.remember(image);
    return image;
}

std::optional<CursorImage> cursorImage(CursorHandle handle)
{
    if (handle == ArrowCursor) {
        return arrowImage();
    }
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    if (s.syntheticCursor && s.syntheticCursor->handle == handle) {
        return s.syntheticCursor;
    }
    for (const auto& image : s.cursors) {
        if (image.handle == handle) {
            return image;
        }
    }
    return detail::fail(ErrorInvalidHandle, std::optional<CursorImage>());
}

namespace
{

// The child of the root window that holds a window (itself when it is one); 0 on failure.
Window topLevel(Display* display, Window window)
{
    const Window root = DefaultRootWindow(display);
    while (window != 0 && window != root) {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) {
            return 0;
        }
        if (children) {
            XFree(children);
        }
        if (parent == root) {
            return window;
        }
        window = parent;
    }
    return 0;
}

}

WindowHandle desktopWindow()
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    return display ? WindowHandle(DefaultRootWindow(display)) : 0;
}

WindowHandle foregroundWindow()
{
    {
        auto& scripted = detail::state();
        QMutexLocker locker(&scripted.mutex);
        if (scripted.windows && scripted.foregroundWindow) {
            return *scripted.foregroundWindow;
        }
    }
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    if (display == nullptr) {
        return 0;
    }
    if (s.foregroundKnown) {
        return WindowHandle(s.foreground);
    }
    Window result = 0;
    // Every request here has a reply, so its error has come by the time it returns: no closing
    // round trip is needed to see one.
    const bool answered = withErrorsNotedOnReplies([&] {
        result = s.activeWindowProperty().value_or(0);
        if (result == 0) {
            int revert = 0;
            XGetInputFocus(display, &result, &revert);
            if (result == PointerRoot) {
                result = 0;
            }
        }
        result = topLevel(display, result);
    });
    // A window gone while it was looked at leaves the answer to the next look.
    if (answered) {
        s.foreground = result;
        s.foregroundKnown = true;
    }
    return WindowHandle(result);
}

WindowHandle windowFromPoint(const QPoint& point)
{
    const KeepErrno keepErrno;
    const QPoint at = point - virtualScreenOrigin();
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    if (display == nullptr) {
        return 0;
    }
    const Window root = DefaultRootWindow(display);
    Window found = root;
    withErrorsNoted(display, [&] {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
            return;
        }
        // Bottom to top: the last one holding the point is on top.
        for (int i = int(count) - 1; i >= 0; --i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
                attributes.c_class != InputOutput) {
                continue;
            }
            const QRect area(attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                             attributes.height + 2 * attributes.border_width);
            if (area.contains(at)) {
                found = children[i];
                break;
            }
        }
        if (children) {
            XFree(children);
        }
    });
    return WindowHandle(found);
}

std::optional<QRect> windowRect(WindowHandle window)
{
    const KeepErrno keepErrno;
    const QPoint origin = virtualScreenOrigin();
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    if (display == nullptr || window == 0) {
        return detail::fail(ErrorInvalidWindowHandle, std::optional<QRect>());
    }
    QRect result;
    bool found = false;
    const bool ok = withErrorsNoted(display, [&] {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, Window(window), &attributes)) {
            return;
        }
        int x = 0;
        int y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display, Window(window), DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
            return;
        }
        const int border = attributes.border_width;
        result = QRect(x - border, y - border, attributes.width + 2 * border, attributes.height + 2 * border);
        found = true;
    });
    if (!ok || !found) {
        return detail::fail(ErrorInvalidWindowHandle, std::optional<QRect>());
    }
    return result.translated(origin);
}

bool windowVisible(WindowHandle window)
{
    const KeepErrno keepErrno;
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    auto* display = s.connection();
    if (display == nullptr || window == 0) {
        return false;
    }
    bool visible = false;
    withErrorsNoted(display, [&] {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, Window(window), &attributes)) {
            visible = attributes.map_state == IsViewable;
        }
    });
    return visible;
}

}

namespace standin::testing
{

void setSyntheticScreen(int width, int height, const QList<quint32>& pixels)
{
    auto& s = screen::screenState();
    QMutexLocker locker(&s.mutex);
    const bool valid = width > 0 && height > 0 && pixels.size() == qsizetype(width) * height;
    s.syntheticWidth = valid ? width : 0;
    s.syntheticHeight = valid ? height : 0;
    s.synthetic = valid ? pixels : QList<quint32>();
}

void setSyntheticScreenDepth(int bitsPerPixel)
{
    auto& s = screen::screenState();
    QMutexLocker locker(&s.mutex);
    s.syntheticBitsPerPixel = bitsPerPixel == 16 ? 16 : 32;
}

void setSyntheticCursor(const QPoint& position, const std::optional<screen::CursorImage>& image)
{
    auto& s = screen::screenState();
    QMutexLocker locker(&s.mutex);
    s.syntheticCursorPosition = position;
    s.syntheticCursor = image;
    if (s.syntheticCursor) {
        screen::classify(*s.syntheticCursor);
    }
}

}
