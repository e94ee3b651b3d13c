/*
 * Runs one background thread, shared by a reference count, that turns display and system notices
 * into posted window messages. The thread waits with poll on a wake pipe, the X display connection
 * and the system bus. retain starts the thread on the first call and blocks until the thread has
 * opened its sources. release stops the thread on the last call by writing a byte into the pipe
 * and joining. Watcher holds the count, the thread and the pipe's write end under one mutex.
 * Source owns the bus, the display and the pipe's read end, and lives only on the thread.
 */
#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "SystemEvents.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "X11LostConnection.h"

namespace standin::detail::systemEvents
{

namespace
{

// Shared by retain, release and the thread. users counts retain calls not yet released. started
// and displayWatched carry the result of opening the sources from the thread back to retain.
struct Watcher
{
    // A process that ends with listeners left stops the thread first.
    ~Watcher()
    {
        if (thread.joinable()) {
            const char stop = 1;
            // The byte only needs to make the read end readable; neither its value nor the write's
            // result is used.
            [[maybe_unused]] const auto written = write(wakeWrite, &stop, 1);
            thread.join();
        }
    }

    std::mutex mutex;
    std::condition_variable startedSignal;
    int users = 0;
    std::thread thread;
    int wakeWrite = -1;
    bool started = false;
    bool displayWatched = false;
};

Watcher& watcherState()
{
    // A function-local static, so it is built on first use and destroyed at exit, when its
    // destructor stops and joins a thread still running.
    static Watcher instance;
    return instance;
}

// Bits per pixel as the display-change message gives them: a 24-bit screen counts as 32.
int bitsPerPixel(Display* display)
{
    // Starts from the depth in case no pixmap format matches it. A depth-24 format stored at 32
    // bits gives 32, and a plain 24 result is also turned into 32.
    const int depth = DefaultDepth(display, DefaultScreen(display));
    int result = depth;
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth) {
                result = formats[i].bits_per_pixel;
            }
        }
        XFree(formats);
    }
    return result == 24 ? 32 : result;
}

int onPrepareForSleep(sd_bus_message* message, void*, sd_bus_error*)
{
    int start = 0;
    // The signal carries one boolean: true before sleep, false after wake-up. A message that
    // cannot be read posts nothing.
    if (sd_bus_message_read(message, "b", &start) >= 0) {
        messages::detail::postToWatchers(WmPowerBroadcast, start ? PbtApmSuspend : PbtApmResumeAutomatic, 0);
    }
    return 0;
}

class Source
{
public:
    // Takes ownership of the pipe's read end; the destructor closes it.
    explicit Source(int wakeRead) : m_wakeRead(wakeRead) {}

    ~Source()
    {
        if (m_bus) {
            sd_bus_flush_close_unref(m_bus);
        }
        if (m_display) {
            XCloseDisplay(m_display);
        }
        close(m_wakeRead);
    }

    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // True when the display's size changes are watched.
    bool open()
    {
        // The bus is opened first and a failure to open it is not reported. Only the display's
        // RandR watch decides the result.
        openBus();
        return openDisplay();
    }

    void run()
    {
        while (true) {
            // poll ignores slots whose fd stays -1, so a missing display or bus leaves its slot
            // idle. The array is rebuilt each pass because either source may have been dropped.
            pollfd descriptors[3] = {{m_wakeRead, POLLIN, 0}, {-1, POLLIN, 0}, {-1, 0, 0}};
            if (m_display) {
                descriptors[1].fd = ConnectionNumber(m_display);
            }
            int timeoutMs = -1;
            if (m_bus) {
                descriptors[2].fd = sd_bus_get_fd(m_bus);
                descriptors[2].events = short(sd_bus_get_events(m_bus));
                uint64_t due = 0;
                if (sd_bus_get_timeout(m_bus, &due) >= 0 && due != UINT64_MAX) {
                    timespec now{};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds. It
                    // becomes milliseconds, rounded up and capped at a minute: a deadline 1500 µs
                    // away waits 2 ms, and one already past waits 0.
                    const uint64_t current = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
                    timeoutMs = due <= current ? 0 : int(std::min<uint64_t>((due - current + 999) / 1000, 60000));
                }
            }
            // Xlib may already hold events read from the socket, which poll would not report, so
            // poll is skipped while any are queued.
            if (!(m_display && XPending(m_display) > 0)) {
                poll(descriptors, 3, timeoutMs);
            }
            // Any event on the wake pipe ends the loop, including a hang-up. release and the
            // Watcher destructor write to it.
            if (descriptors[0].revents != 0) {
                return;
            }
            if ((descriptors[1].revents & (POLLHUP | POLLERR)) != 0) {
                // The display went away; the system's notices go on.
                XCloseDisplay(m_display);
                m_display = nullptr;
            }
            if (m_display) {
                handleDisplay();
            }
            if (m_bus) {
                int processed = 0;
                // sd_bus_process handles at most one message per call and returns a positive value
                // while work may remain, so it is called until it returns 0 or an error.
                while ((processed = sd_bus_process(m_bus, nullptr)) > 0) {
                }
                if (processed < 0) {
                    // The bus went away; the display's notices go on.
                    sd_bus_flush_close_unref(m_bus);
                    m_bus = nullptr;
                }
            }
        }
    }

private:
    void openBus()
    {
        // Without the system bus the thread still watches the display. m_bus is cleared so that
        // run leaves the bus slot unset.
        if (sd_bus_open_system(&m_bus) < 0) {
            m_bus = nullptr;
            return;
        }
        // A bus that does not answer must not hold up the window that listens.
        sd_bus_set_method_call_timeout(m_bus, 2000000);
        // Subscribes to logind's PrepareForSleep signal. The bus is dropped if the match cannot be
        // added, because nothing else is read from it.
        if (sd_bus_match_signal(m_bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, nullptr) < 0) {
            sd_bus_flush_close_unref(m_bus);
            m_bus = nullptr;
        }
    }

    bool openDisplay()
    {
        // An unset or empty DISPLAY leaves no X server to watch, and the thread then serves the
        // bus alone.
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            return false;
        }
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            return false;
        }
        x11::keepProcessOnLostConnection(m_display);
        const ::Window root = DefaultRootWindow(m_display);
        int error = 0;
        m_randr = XRRQueryExtension(m_display, &m_randrEvent, &error);
        if (m_randr) {
            // Screen-change events arrive only when RandR is present. Without RandR, size changes
            // go unreported, and the return value tells retain so.
            XRRSelectInput(m_display, root, RRScreenChangeNotifyMask);
        }
        int major = 0;
        int minor = 0;
        // Clipboard ownership is watched only when XFixes answers its version query. Otherwise
        // m_clipboard stays 0, which handleDisplay checks.
        if (XFixesQueryExtension(m_display, &m_fixesEvent, &error) && XFixesQueryVersion(m_display, &major, &minor)) {
            m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
            XFixesSelectSelectionInput(m_display, root, m_clipboard,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
        m_resourceManager = XInternAtom(m_display, "RESOURCE_MANAGER", False);
        // Root-window colormap and property events feed the palette and colour-change messages.
        XSelectInput(m_display, root, ColormapChangeMask | PropertyChangeMask);
        // The starting size and depth are the baseline that screenChanged compares against.
        m_width = DisplayWidth(m_display, DefaultScreen(m_display));
        m_height = DisplayHeight(m_display, DefaultScreen(m_display));
        m_bitsPerPixel = bitsPerPixel(m_display);
        // Sends the requests above and waits until the server has processed them.
        XSync(m_display, False);
        return m_randr;
    }

    void handleDisplay()
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (m_randr && event.type == m_randrEvent + RRScreenChangeNotify) {
                // Lets Xlib update its cached screen size, so that screenChanged reads the new
                // values.
                XRRUpdateConfiguration(&event);
                screenChanged();
            } else if (m_clipboard != 0 && event.type == m_fixesEvent + XFixesSelectionNotify) {
                // Only changes of the CLIPBOARD selection matter; the cast reads the XFixes fields
                // of the generic event.
                if (reinterpret_cast<XFixesSelectionNotifyEvent&>(event).selection == m_clipboard) {
                    clipboard::detail::notifyViewers();
                }
            } else if (event.type == ColormapNotify) {
                // The default colormap was installed or taken out: the colours on the screen changed.
                if (!event.xcolormap.c_new) {
                    messages::detail::postToWatchers(WmPaletteChanged, 0, 0);
                }
            } else if (event.type == PropertyNotify && event.xproperty.atom == m_resourceManager) {
                messages::detail::postToWatchers(WmSysColorChange, 0, 0);
            }
        }
    }

    // One message per new size; RandR reports each step of a mode switch.
    void screenChanged()
    {
        const int width = DisplayWidth(m_display, DefaultScreen(m_display));
        const int height = DisplayHeight(m_display, DefaultScreen(m_display));
        const int bits = bitsPerPixel(m_display);
        if (width == m_width && height == m_height && bits == m_bitsPerPixel) {
            return;
        }
        m_width = width;
        m_height = height;
        m_bitsPerPixel = bits;
        // wParam is the bits per pixel. lParam packs the width into the low 16 bits and the height
        // above it: 1920x1080 at 32 bits posts wParam 32 and lParam 0x04380780.
        messages::detail::postToWatchers(messages::WmDisplayChange, quintptr(bits), qintptr(width | (height << 16)));
    }

    int m_wakeRead;
    sd_bus* m_bus = nullptr;
    Display* m_display = nullptr;
    bool m_randr = false;
    // m_randrEvent and m_fixesEvent are the extensions' base event codes, and the event types are
    // offsets from them.
    int m_randrEvent = 0;
    int m_fixesEvent = 0;
    Atom m_clipboard = 0;
    Atom m_resourceManager = 0;
    // The last size and depth posted, used to drop repeated RandR notices.
    int m_width = 0;
    int m_height = 0;
    int m_bitsPerPixel = 0;
};

}

bool retain()
{
    auto& w = watcherState();
    std::unique_lock<std::mutex> locker(w.mutex);
    // Later callers only raise the count and return the stored result.
    if (w.users++ > 0) {
        return w.displayWatched;
    }
    int wake[2] = {-1, -1};
    // If the pipe cannot be made, the count goes back to 0 so that the next retain tries again.
    // The pipe is non-blocking so that a write to it cannot hang, and close-on-exec keeps it out
    // of child processes.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        w.users = 0;
        return false;
    }
    w.wakeWrite = wake[1];
    w.started = false;
    w.displayWatched = false;
    // The thread captures the Watcher by reference, which stays valid because the Watcher is a
    // static.
    w.thread = std::thread([&w, wakeRead = wake[0]] {
        Source source(wakeRead);
        const bool watched = source.open();
        {
            std::lock_guard<std::mutex> locker(w.mutex);
            w.displayWatched = watched;
            w.started = true;
        }
        w.startedSignal.notify_all();
        source.run();
    });
    // Waits, with the mutex released, until the thread has opened its sources and published the
    // result.
    w.startedSignal.wait(locker, [&w] { return w.started; });
    return w.displayWatched;
}

void release()
{
    auto& w = watcherState();
    std::thread ending;
    int wakeWrite = -1;
    {
        std::lock_guard<std::mutex> locker(w.mutex);
        // A release with no users is ignored.
        if (w.users == 0 || --w.users > 0) {
            return;
        }
        // The thread and the pipe end are taken out under the lock. The write and the join happen
        // after the lock is dropped, because the thread takes the same mutex while it starts.
        ending = std::move(w.thread);
        wakeWrite = w.wakeWrite;
        w.wakeWrite = -1;
    }
    const char stop = 1;
    [[maybe_unused]] const auto written = write(wakeWrite, &stop, 1);
    if (ending.joinable()) {
        ending.join();
    }
    // The write end is closed only after the join.
    close(wakeWrite);
}

}
