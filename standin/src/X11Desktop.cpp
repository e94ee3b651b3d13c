/*
 * Drives the X server for the desktop layer through Xlib and its RandR, DPMS and screen-saver
 * extensions. Almost every function opens its own short-lived Connection, queues requests and ends
 * with succeeded(), which syncs and reads the failure flag that the connection reset when it
 * opened. Without a display, functions return nullopt, false or an empty list. Only requireDisplay
 * keeps a connection beyond one call, in a mutex-guarded global whose life holds the screen saver
 * suspended, and it remembers whether it switched power saving off. The power-saving switch can
 * instead be a file named by an environment variable.
 */
#include <QFile>
#include <QMutex>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>

#include <memory>

// Qt before X11: the X headers define macros that clash with names in Qt's headers.
#include "X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "X11Errors.h"
#include "X11LostConnection.h"

namespace standin::detail::x11
{

namespace
{

struct Connection
{
    // Xlib leaves errno at EAGAIN after reading from its socket: the caller finds its own.
    struct KeepErrno
    {
        // keepErrno is declared first, so it is destroyed last: errno is restored only after
        // ~Connection has closed the display.
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keepErrno;
    Display* display = nullptr;
    XErrorHandler previous = nullptr;

    Connection()
    {
        // Without DISPLAY no open is tried; display stays null and the connection tests false.
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            return;
        }
        display = XOpenDisplay(nullptr);
        if (display) {
            keepProcessOnLostConnection(display);
            // Clears any failure left from an earlier connection, so only this connection's errors
            // count.
            t_failed = false;
            // The previous handler is kept so the destructor can put it back.
            previous = XSetErrorHandler(noteError);
        }
    }

    ~Connection()
    {
        if (display) {
            // The sync comes before the handler is restored, so errors from still-queued requests
            // reach this connection's handler rather than the previous one.
            XSync(display, False);
            XSetErrorHandler(previous);
            XCloseDisplay(display);
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    explicit operator bool() const { return display != nullptr; }

    // Sends what is queued and tells whether the server refused any of it.
    bool succeeded()
    {
        // X errors arrive asynchronously; without the sync the flag could be read before the
        // server answered. The flag is not cleared here, so a single error makes every later check
        // on the same connection fail.
        XSync(display, False);
        return !t_failed;
    }

    // Whether the display has power saving of its own (Xvfb has none).
    bool hasDpms()
    {
        int event = 0;
        int error = 0;
        return DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
    }

    // Creates the atom if the server does not know it yet.
    Atom atom(const char* name) { return XInternAtom(display, name, False); }
    ::Window root() { return DefaultRootWindow(display); }

    QList<unsigned long> cardinals(::Window window, Atom property, Atom type)
    {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        QList<unsigned long> values;
        // Reads up to 4096 items of any 32-bit property; a property that is missing, of another
        // type or not in 32-bit format yields an empty list. Xlib hands 32-bit items to the client
        // as unsigned long.
        if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.reserve(int(count));
            for (unsigned long i = 0; i < count; ++i) {
                values.append(items[i]);
            }
        }
        if (data) {
            XFree(data);
        }
        return values;
    }

    QString utf8Property(::Window window, Atom property)
    {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        QString text;
        if (XGetWindowProperty(display, window, property, 0, 65536, False, atom("UTF8_STRING"), &actualType, &format,
                               &count, &after, &data) == Success &&
            data && format == 8) {
            // For format 8, count is the number of bytes.
            text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        }
        if (data) {
            XFree(data);
        }
        return text;
    }

    QString title(::Window window)
    {
        // Falls back to WM_NAME, decoded in the local 8-bit encoding, when _NET_WM_NAME is empty
        // or absent.
        auto text = utf8Property(window, atom("_NET_WM_NAME"));
        if (text.isEmpty()) {
            char* name = nullptr;
            if (XFetchName(display, window, &name) && name) {
                text = QString::fromLocal8Bit(name);
            }
            if (name) {
                XFree(name);
            }
        }
        return text;
    }

    // Callers pass at most five values, the size of data.l. The message goes to the root with the
    // substructure masks so the window manager receives it.
    bool sendToRoot(::Window window, Atom type, std::initializer_list<long> data)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        int i = 0;
        for (const auto value : data) {
            event.xclient.data.l[i++] = value;
        }
        return XSendEvent(display, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
    }
};

// The connection whose life keeps the screen saver suspended (the suspension ends with it).
QMutex s_displayRequirementMutex;
// Non-null exactly while the display requirement is held.
std::unique_ptr<Connection> s_displayRequirement;
// Set only when requireDisplay switched power saving off itself, so a release turns it back on.
bool s_dpmsWasEnabled = false;

}

bool available()
{
    // Opens and at once closes a connection just to learn whether one can be made.
    return bool(Connection());
}

std::optional<QList<desktop::Window>> windows()
{
    Connection x;
    if (!x) {
        return std::nullopt;
    }
    // The stacking order is bottom first; the list here is top first.
    auto clients = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), AnyPropertyType);
    if (clients.isEmpty()) {
        clients = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"), AnyPropertyType);
    }
    // Without either EWMH list, the mapped, non-override-redirect children of the root are used.
    // XQueryTree also lists them bottom first, so the reversal below applies to all three sources.
    if (clients.isEmpty()) {
        ::Window rootReturn = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x.display, x.root(), &rootReturn, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(x.display, children[i], &attributes) && !attributes.override_redirect &&
                    attributes.map_state == IsViewable) {
                    clients.append(children[i]);
                }
            }
        }
        if (children) {
            XFree(children);
        }
    }

    const auto stateAbove = x.atom("_NET_WM_STATE_ABOVE");
    const auto stateHidden = x.atom("_NET_WM_STATE_HIDDEN");
    // Helper windows of an application, not windows of their own.
    const QList<Atom> toolTypes{x.atom("_NET_WM_WINDOW_TYPE_DOCK"), x.atom("_NET_WM_WINDOW_TYPE_TOOLBAR"),
                                x.atom("_NET_WM_WINDOW_TYPE_UTILITY"), x.atom("_NET_WM_WINDOW_TYPE_MENU")};
    QList<desktop::Window> result;
    for (auto it = clients.crbegin(); it != clients.crend(); ++it) {
        const ::Window id = *it;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x.display, id, &attributes)) {
            continue;
        }
        desktop::Window window;
        window.id = desktop::WindowId(id);
        window.title = x.title(id);
        XClassHint hint{};
        if (XGetClassHint(x.display, id, &hint)) {
            window.className = QString::fromLocal8Bit(hint.res_class);
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        const auto pid = x.cardinals(id, x.atom("_NET_WM_PID"), XA_CARDINAL);
        window.processId = pid.isEmpty() ? InvalidProcess : ProcessId(pid.first());
        const auto states = x.cardinals(id, x.atom("_NET_WM_STATE"), XA_ATOM);
        const auto types = x.cardinals(id, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        if (std::any_of(toolTypes.begin(), toolTypes.end(), [&types](Atom type) { return types.contains(type); })) {
            window.extendedStyle |= desktop::ToolWindow;
        }
        if (states.contains(stateAbove)) {
            window.extendedStyle |= desktop::TopMost;
        }
        const auto opacity = x.cardinals(id, x.atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL);
        // Masked to 32 bits because unsigned long may be wider. 0xFFFFFFFF is fully opaque and not
        // layered; otherwise the top byte is the alpha, so 0x80808080 gives 128.
        if (!opacity.isEmpty() && (opacity.first() & 0xFFFFFFFF) < 0xFFFFFFFF) {
            window.extendedStyle |= desktop::Layered;
            window.layeredFlags = desktop::Alpha;
            window.alpha = quint8((opacity.first() & 0xFFFFFFFF) >> 24);
        }
        // Visible needs both a viewable map state and no hidden state from the window manager.
        window.visible = attributes.map_state == IsViewable && !states.contains(stateHidden);
        result.append(window);
    }
    if (!x.succeeded()) {
        // A window that went away while it was read is no error of the list.
        t_failed = false;
    }
    return result;
}

bool showWindow(desktop::WindowId id, bool show)
{
    Connection x;
    if (!x) {
        return false;
    }
    if (show) {
        // Showing maps and raises; hiding withdraws the window, which also tells the window
        // manager.
        XMapRaised(x.display, ::Window(id));
    } else {
        XWithdrawWindow(x.display, ::Window(id), DefaultScreen(x.display));
    }
    return x.succeeded();
}

bool setAbove(desktop::WindowId id, bool above)
{
    Connection x;
    if (!x) {
        return false;
    }
    // _NET_WM_STATE: 0 removes, 1 adds; 1 at the end marks a normal application as the source.
    x.sendToRoot(::Window(id), x.atom("_NET_WM_STATE"), {above ? 1 : 0, long(x.atom("_NET_WM_STATE_ABOVE")), 0, 1});
    return x.succeeded();
}

bool setOpacity(desktop::WindowId id, quint8 alpha)
{
    Connection x;
    if (!x) {
        return false;
    }
    const auto property = x.atom("_NET_WM_WINDOW_OPACITY");
    if (alpha == 255) {
        // A fully opaque window carries no property, matching how windows() reads a missing one.
        XDeleteProperty(x.display, ::Window(id), property);
    } else {
        // 0xFFFFFFFF / 255 is 0x01010101, so alpha 128 is stored as 0x80808080, whose top byte
        // windows() reads back as 128.
        const unsigned long value = (0xFFFFFFFFul / 255) * alpha;
        XChangeProperty(x.display, ::Window(id), property, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    return x.succeeded();
}

bool redraw(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return false;
    }
    // Zero width and height clear to the window's edges, and True makes the server send Expose
    // events so the client repaints.
    XClearArea(x.display, ::Window(id), 0, 0, 0, 0, True);
    return x.succeeded();
}

bool closeWindow(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return false;
    }
    Atom* protocols = nullptr;
    int count = 0;
    const auto deleteWindow = x.atom("WM_DELETE_WINDOW");
    bool knowsDelete = false;
    if (XGetWMProtocols(x.display, ::Window(id), &protocols, &count)) {
        for (int i = 0; i < count; ++i) {
            knowsDelete = knowsDelete || protocols[i] == deleteWindow;
        }
        XFree(protocols);
    }
    // A client that lists WM_DELETE_WINDOW is asked to close itself; any other client has its
    // connection killed by the server.
    if (knowsDelete) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = ::Window(id);
        event.xclient.message_type = x.atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x.display, ::Window(id), False, NoEventMask, &event);
    } else {
        XKillClient(x.display, ::Window(id));
    }
    return x.succeeded();
}

std::optional<quint32> screenSaverTimeout()
{
    Connection x;
    if (!x) {
        return std::nullopt;
    }
    int timeout = 0;
    int interval = 0;
    int blanking = 0;
    int exposures = 0;
    XGetScreenSaver(x.display, &timeout, &interval, &blanking, &exposures);
    // A negative timeout from the server is reported as 0.
    return x.succeeded() ? std::optional<quint32>(quint32(qMax(0, timeout))) : std::nullopt;
}

bool setScreenSaverTimeout(quint32 seconds)
{
    Connection x;
    if (!x) {
        return false;
    }
    int timeout = 0;
    int interval = 0;
    int blanking = 0;
    int exposures = 0;
    // The current settings are read first so interval, blanking and exposures stay as they were.
    // The timeout is capped at 32767 to fit the protocol's signed 16-bit field.
    XGetScreenSaver(x.display, &timeout, &interval, &blanking, &exposures);
    XSetScreenSaver(x.display, int(qMin(seconds, quint32(32767))), interval, blanking, exposures);
    return x.succeeded();
}

std::optional<quint32> dpmsTimeout(bool powerOff)
{
    Connection x;
    if (!x || !x.hasDpms()) {
        return std::nullopt;
    }
    CARD16 standby = 0;
    CARD16 suspend = 0;
    CARD16 off = 0;
    DPMSGetTimeouts(x.display, &standby, &suspend, &off);
    // Standby is not reported; the low-power phase is read from suspend.
    return x.succeeded() ? std::optional<quint32>(powerOff ? off : suspend) : std::nullopt;
}

bool setDpmsTimeout(bool powerOff, quint32 seconds)
{
    Connection x;
    if (!x || !x.hasDpms()) {
        return false;
    }
    CARD16 standby = 0;
    CARD16 suspend = 0;
    CARD16 off = 0;
    DPMSGetTimeouts(x.display, &standby, &suspend, &off);
    // Capped to 65535, the largest CARD16.
    const auto value = CARD16(qMin(seconds, quint32(65535)));
    if (powerOff) {
        off = value;
    } else {
        // The low-power phase is standby and suspend together.
        standby = value;
        suspend = value;
    }
    // The server wants the phases in order where they are on; a later phase that would come
    // first starts with the earlier one.
    if (off != 0 && suspend > off) {
        // For example, power off at 600 s with suspend set to 900 s makes power off 900 s as well.
        // An off time of 0 means that phase is disabled and stays untouched.
        off = suspend;
    }
    DPMSSetTimeouts(x.display, standby, suspend, off);
    return x.succeeded();
}

std::optional<bool> dpmsEnabled()
{
    // A non-empty path overrides the server: the file must hold 1 or 0 after trimming, and any
    // other content or an unreadable file gives nullopt.
    if (const auto path = qEnvironmentVariable(desktop::DisplayPowerSavingVariable); !path.isEmpty()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const auto text = file.readAll().trimmed();
        return text == "1" || text == "0" ? std::optional<bool>(text == "1") : std::nullopt;
    }
    Connection x;
    if (!x || !x.hasDpms()) {
        return std::nullopt;
    }
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(x.display, &level, &enabled);
    return x.succeeded() ? std::optional<bool>(enabled != False) : std::nullopt;
}

bool setDpmsEnabled(bool enabled)
{
    if (const auto path = qEnvironmentVariable(desktop::DisplayPowerSavingVariable); !path.isEmpty()) {
        const QByteArray text = enabled ? "1\n" : "0\n";
        // QSaveFile writes elsewhere and replaces the file only on commit, so a reader never sees
        // half a write.
        QSaveFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    }
    Connection x;
    if (!x || !x.hasDpms()) {
        return false;
    }
    if (enabled) {
        DPMSEnable(x.display);
    } else {
        DPMSDisable(x.display);
    }
    return x.succeeded();
}

std::optional<QString> serverInstance(bool create)
{
    Connection x;
    if (!x) {
        return std::nullopt;
    }
    // Atoms and root window properties end with the server that holds them: a server started
    // later under the same display name knows neither.
    const auto property = XInternAtom(x.display, "_CORLAN_SERVER_INSTANCE", create ? False : True);
    if (property == None) {
        return std::nullopt;
    }
    // Processes that ask at the same time each append a token; the first one is the server's.
    const auto first = [&x, property]() {
        // Only the first line counts, so every caller agrees on the same token however many were
        // appended.
        return x.utf8Property(x.root(), property).section(QLatin1Char('\n'), 0, 0);
    };
    auto instance = first();
    if (instance.isEmpty() && create) {
        const QByteArray token = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + '\n';
        // Appending rather than replacing keeps the token of a process that wrote first; the
        // re-read then returns that first token, not necessarily this one.
        XChangeProperty(x.display, x.root(), property, x.atom("UTF8_STRING"), 8, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(token.constData()), int(token.size()));
        if (!x.succeeded()) {
            return std::nullopt;
        }
        instance = first();
    }
    return instance.isEmpty() ? std::nullopt : std::optional<QString>(instance);
}

bool requireDisplay(bool required)
{
    QMutexLocker locker(&s_displayRequirementMutex);
    // A requirement that is already in the requested state returns true without any work, so
    // repeated requests do not stack.
    if (required == bool(s_displayRequirement)) {
        return true;
    }
    if (required) {
        auto x = std::make_unique<Connection>();
        if (!*x) {
            return false;
        }
        XScreenSaverSuspend(x->display, True);
        // Returning here drops x, which closes the connection and ends the suspension with it.
        if (!x->succeeded()) {
            return false;
        }
        // Unlike the suspension, the switch stays off when this process ends without releasing:
        // a caller that must survive that writes the switch down first (system parameter 0x54)
        // and has it put back.
        s_dpmsWasEnabled = dpmsEnabled().value_or(false);
        // Power saving is switched off only if it was on. If switching it off fails, the flag is
        // cleared so the release will not turn it on. The connection is kept even when this
        // returns false, so a later call with true returns true.
        const bool dpmsOff = !s_dpmsWasEnabled || setDpmsEnabled(false);
        s_dpmsWasEnabled = s_dpmsWasEnabled && dpmsOff;
        s_displayRequirement = std::move(x);
        return dpmsOff;
    }
    // Releasing ends the suspension on the held connection, then closes it, then restores power
    // saving only if this process switched it off.
    XScreenSaverSuspend(s_displayRequirement->display, False);
    bool done = s_displayRequirement->succeeded();
    s_displayRequirement.reset();
    if (s_dpmsWasEnabled) {
        // setDpmsEnabled comes first in the expression so it runs even when ending the suspension
        // failed.
        done = setDpmsEnabled(true) && done;
        s_dpmsWasEnabled = false;
    }
    return done;
}

QList<desktop::Monitor> monitors()
{
    Connection x;
    QList<desktop::Monitor> result;
    int event = 0;
    int error = 0;
    if (!x || !XRRQueryExtension(x.display, &event, &error)) {
        return result;
    }
    int count = 0;
    // True asks only for active monitors.
    auto* monitors = XRRGetMonitors(x.display, x.root(), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
        desktop::Monitor monitor;
        char* name = XGetAtomName(x.display, monitors[i].name);
        monitor.name = name ? QString::fromUtf8(name) : QString();
        if (name) {
            XFree(name);
        }
        monitor.geometry = QRect(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height);
        monitor.primary = monitors[i].primary;
        // The outputs of a monitor name its connectors ("HDMI-1"); a monitor made by hand may have none.
        auto* resources = XRRGetScreenResourcesCurrent(x.display, x.root());
        for (int o = 0; resources && o < monitors[i].noutput; ++o) {
            if (auto* output = XRRGetOutputInfo(x.display, resources, monitors[i].outputs[o])) {
                monitor.outputs.append(QString::fromUtf8(output->name, output->nameLen));
                XRRFreeOutputInfo(output);
            }
        }
        if (resources) {
            XRRFreeScreenResources(resources);
        }
        result.append(monitor);
    }
    if (monitors) {
        XRRFreeMonitors(monitors);
    }
    // Syncs so pending requests end with this connection; the result is returned as read, whatever
    // the flag says.
    x.succeeded();
    return result;
}


namespace
{

// Whether a window manager runs: it names its check window on the root, and that window names
// itself.
bool windowManagerRuns(Connection& x)
{
    const auto check = x.atom("_NET_SUPPORTING_WM_CHECK");
    const auto onRoot = x.cardinals(x.root(), check, XA_WINDOW);
    if (onRoot.isEmpty()) {
        return false;
    }
    const auto onCheck = x.cardinals(::Window(onRoot.first()), check, XA_WINDOW);
    // The check window must name itself. A property naming some other window, or a window that is
    // gone, means no window manager runs.
    const bool runs = !onCheck.isEmpty() && onCheck.first() == onRoot.first();
    // A stale property names a window that is gone: no error of the caller's.
    t_failed = false;
    return runs;
}

}

std::optional<bool> isWindow(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return std::nullopt;
    }
    XWindowAttributes attributes{};
    // Handle 0 is never queried. A window whose attributes came back but that raised an error
    // still counts as absent.
    const bool exists = id != 0 && XGetWindowAttributes(x.display, ::Window(id), &attributes) != 0;
    return exists && x.succeeded();
}

std::optional<bool> minimised(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return std::nullopt;
    }
    XWindowAttributes attributes{};
    if (id == 0 || !XGetWindowAttributes(x.display, ::Window(id), &attributes)) {
        // The sync drains the error from the failed read. An unknown window reports false, not
        // nullopt.
        x.succeeded();
        return false;
    }
    // The window manager's word first: its hidden state, or the ICCCM state it keeps.
    if (x.cardinals(::Window(id), x.atom("_NET_WM_STATE"), XA_ATOM).contains(x.atom("_NET_WM_STATE_HIDDEN"))) {
        return true;
    }
    constexpr unsigned long Iconic = IconicState;
    const auto wmState = x.atom("WM_STATE");
    const auto state = x.cardinals(::Window(id), wmState, wmState);
    if (!state.isEmpty()) {
        // The first item of WM_STATE is the state the window manager keeps for the client.
        return state.first() == Iconic;
    }
    // Nobody manages the window: an unmapped one whose client wants it iconic is minimised.
    bool iconic = false;
    if (attributes.map_state == IsUnmapped) {
        if (XWMHints* hints = XGetWMHints(x.display, ::Window(id))) {
            // initial_state counts only when the client set StateHint.
            iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
            XFree(hints);
        }
    }
    x.succeeded();
    return iconic;
}

std::optional<QMargins> frameExtents(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return std::nullopt;
    }
    const auto extents = x.cardinals(::Window(id), x.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    // Syncs so any error from a missing window is drained; the list alone decides the result.
    x.succeeded();
    if (extents.size() != 4) {
        return std::nullopt;
    }
    // Left, right, top, bottom; a frame of absurd size is no frame.
    for (const auto value : extents) {
        if (value > 4096) {
            return std::nullopt;
        }
    }
    // EWMH orders the extents left, right, top, bottom, while QMargins takes left, top, right,
    // bottom: 2, 2, 24, 2 becomes QMargins(2, 24, 2, 2).
    return QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
}

bool restore(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return false;
    }
    // Mapping an iconic window is how a client returns it to the normal state.
    XMapWindow(x.display, ::Window(id));
    return x.succeeded();
}

bool activate(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return false;
    }
    if (windowManagerRuns(x)) {
        // Source 2: a request on the user's behalf, which focus-stealing rules let through.
        x.sendToRoot(::Window(id), x.atom("_NET_ACTIVE_WINDOW"), {2, CurrentTime, 0});
        return x.succeeded();
    }
    // Without a window manager, focus is set directly and falls back to the parent if the window
    // goes away.
    XSetInputFocus(x.display, ::Window(id), RevertToParent, CurrentTime);
    return x.succeeded();
}

bool raise(desktop::WindowId id)
{
    Connection x;
    if (!x) {
        return false;
    }
    // The raise is sent as is; a running window manager may handle it in its own way.
    XRaiseWindow(x.display, ::Window(id));
    return x.succeeded();
}

}
