/*
 * Provides a clipboard with open, empty, set and close calls and a viewer chain, on top of the X
 * CLIPBOARD selection. A caller opens the clipboard from one thread, stages text with
 * emptyClipboard or setClipboardData, and publishes it in closeClipboard. Publishing hands the
 * text to a SelectionOwner, a background thread with its own display connection that claims the
 * selection and answers other clients, converting the Windows-1252 bytes to Latin-1 or UTF-8.
 * Without a display, closeClipboard keeps the text in process-local state and posts to the viewer
 * itself. The clipboard state and the owner are function-local singletons, and each has its own
 * mutex.
 */
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "State.h"
#include "SystemEvents.h"
#include "standin/Clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "X11LostConnection.h"

namespace standin::clipboard
{

namespace
{

// The characters Windows-1252 puts at 0x80 to 0x9F; the five it leaves unused keep their code.
constexpr char16_t Windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The text as X wants it: line ends as single line feeds.
QString fromWindows1252(const QByteArray& text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto byte = uchar(text[i]);
        // A CR directly followed by LF is dropped, so "a\r\nb" becomes "a\nb"; a lone CR, or one
        // at the very end, is kept.
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        // Only bytes 0x80 to 0x9F go through the table; every other byte keeps its value as a code
        // point, because Windows-1252 and Latin-1 agree outside that range.
        result.append(QChar(byte >= 0x80 && byte < 0xA0 ? Windows1252High[byte - 0x80] : char16_t(byte)));
    }
    return result;
}

// ISO 8859-1 as a STRING target holds it; characters it lacks become '?'.
QByteArray toLatin1(const QString& text, bool& exact)
{
    QByteArray result;
    result.reserve(text.size());
    exact = true;
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        // Only LF, tab, printable ASCII and 0xA0 to 0xFF count as representable; CR, other control
        // characters and anything above 0xFF become '?' and clear exact, so "€5" gives "?5" with
        // exact false.
        const bool representable = code == '\n' || code == '\t' || (code >= 0x20 && code < 0x7F) ||
                                   (code >= 0xA0 && code <= 0xFF);
        exact = exact && representable;
        result.append(representable ? char(code) : '?');
    }
    return result;
}

// The owner of the CLIPBOARD selection: a thread with a connection of its own that answers the
// requests of other clients until one of them takes the selection.
class SelectionOwner
{
public:
    // Sets m_stop and writes to the wake pipe under the lock so the thread sees the stop on its
    // next round, then unlocks before joining, because run takes the same mutex on its way out.
    ~SelectionOwner()
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        m_stop = true;
        wake();
        locker.unlock();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Owns the selection with this text (nothing: an empty clipboard); false without a display.
    bool publish(const std::optional<QByteArray>& text)
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        // A thread that has ended, after losing the selection or the display, is joined before a
        // new one starts; the lock is released around the join because run locks it while
        // finishing.
        if (!m_running) {
            if (m_thread.joinable()) {
                locker.unlock();
                m_thread.join();
                locker.lock();
            }
            if (!start()) {
                return false;
            }
        }
        m_next = text;
        m_hasNext = true;
        // Each publish takes a sequence number, and run copies m_requested into m_applied when it
        // applies text, so the wait below ends once this request or a later one is in place.
        const quint64 request = ++m_requested;
        wake();
        // Owned before the caller goes on, so what it does next finds the text there.
        m_changed.wait_for(locker, std::chrono::seconds(5), [&] { return m_applied >= request || !m_running; });
        // Returns true even when the five seconds pass or the thread stops first, so true only
        // says a display connection was there, not that the selection is owned.
        return true;
    }

    // Returns the last published text while this client still holds the selection, and nothing
    // once another client has taken it or the thread has ended.
    std::optional<QByteArray> text()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_owning ? m_text : std::nullopt;
    }

private:
    // Filled by one XInternAtoms call that writes nine consecutive Atoms from clipboard onward, so
    // the field order must match the names array in run.
    struct Atoms
    {
        Atom clipboard, targets, timestamp, utf8, string, text, atom, integer, stamp;
    };

    // Called from publish with m_mutex held. Fails without DISPLAY, without a connection or
    // without the non-blocking wake pipe; the thread gets the read end and closes both ends when
    // it finishes.
    bool start()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            return false;
        }
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            return false;
        }
        standin::detail::x11::keepProcessOnLostConnection(display);
        int wake[2] = {-1, -1};
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(display);
            return false;
        }
        m_wakeWrite = wake[1];
        m_running = true;
        m_stop = false;
        m_thread = std::thread([this, display, wakeRead = wake[0]] { run(display, wakeRead); });
        return true;
    }

    // Write errors are ignored, because a full non-blocking pipe already holds a pending byte,
    // which is all the thread needs to wake.
    void wake()
    {
        const char byte = 1;
        if (m_wakeWrite >= 0) {
            [[maybe_unused]] const auto written = write(m_wakeWrite, &byte, 1);
        }
    }

    void run(Display* display, int wakeRead)
    {
        Atoms atoms{};
        const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING",
                               "TEXT", "ATOM", "INTEGER", "CORLAN_CLIPBOARD_TIME"};
        XInternAtoms(display, const_cast<char**>(names), 9, False, &atoms.clipboard);
        // The 1x1 window exists only to own the selection and to receive the property change that
        // serverTime uses.
        const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, window, PropertyChangeMask);
        // Larger answers would need the incremental transfer, which this owner does not offer.
        const long maxRequest = XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display)
                                                                     : XMaxRequestSize(display);
        // Request sizes are counted in 4-byte units, and 1024 bytes are kept back for the request
        // itself; a limit of 65535 units allows 65535 * 4 - 1024 = 261116 bytes.
        const qsizetype maxBytes = qsizetype(maxRequest) * 4 - 1024;
        Time ownedSince = CurrentTime;
        bool owning = false;

        // Each round takes any pending text, then sleeps until the wake pipe or the display has
        // input. The loop ends on stop, when the display connection closes, or when nothing is
        // pending and the selection is no longer owned.
        while (true) {
            std::optional<QByteArray> next;
            bool hasNext = false;
            {
                std::lock_guard<std::mutex> locker(m_mutex);
                if (m_stop) {
                    break;
                }
                if (m_hasNext) {
                    next = m_next;
                    hasNext = true;
                    m_hasNext = false;
                }
            }
            if (hasNext) {
                // Claims the selection with a real server time rather than CurrentTime, so answer
                // can compare each request's time against it.
                ownedSince = serverTime(display, window, atoms.stamp);
                XSetSelectionOwner(display, atoms.clipboard, window, ownedSince);
                // Reads the owner back, because the server ignores a claim whose time is earlier
                // than the selection's last change.
                owning = XGetSelectionOwner(display, atoms.clipboard) == window;
                std::lock_guard<std::mutex> locker(m_mutex);
                m_owning = owning;
                m_text = next;
                m_applied = m_requested;
                // Wakes publish, whose wait compares m_applied with its own request number.
                m_changed.notify_all();
            } else if (!owning) {
                // With no new text and no selection the thread ends, and the next publish starts a
                // fresh one.
                break;
            }

            pollfd descriptors[2] = {{wakeRead, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
            // Xlib may already hold events it has read off the socket, which poll cannot see, so
            // the thread blocks only when that queue is empty.
            if (XPending(display) == 0) {
                poll(descriptors, 2, -1);
            }
            if (descriptors[0].revents != 0) {
                char drain[16];
                // Empties the pipe so that several wakes cost one round; the read end is
                // non-blocking, so the loop stops once it is empty.
                while (read(wakeRead, drain, sizeof(drain)) > 0) {
                }
            }
            if ((descriptors[1].revents & (POLLHUP | POLLERR)) != 0) {
                // The display went away, and the selection with it.
                break;
            }
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionRequest) {
                    std::optional<QByteArray> text;
                    {
                        std::lock_guard<std::mutex> locker(m_mutex);
                        text = m_text;
                    }
                    // Answers from a copy taken under the lock, so a publish that arrives during
                    // the reply cannot change the bytes being sent.
                    answer(display, event.xselectionrequest, atoms, owning, ownedSince, text, maxBytes);
                } else if (event.type == SelectionClear && event.xselectionclear.selection == atoms.clipboard) {
                    // Losing the selection clears the text; the loop then ends on its next round
                    // unless a publish is pending.
                    owning = false;
                    std::lock_guard<std::mutex> locker(m_mutex);
                    m_owning = false;
                    m_text.reset();
                }
            }
        }

        XDestroyWindow(display, window);
        XCloseDisplay(display);
        close(wakeRead);
        // m_wakeWrite is closed and set to -1 under the lock, and wake is only called with that
        // lock held, so no write reaches a closed descriptor; clearing m_running lets publish
        // start a new thread.
        std::lock_guard<std::mutex> locker(m_mutex);
        close(m_wakeWrite);
        m_wakeWrite = -1;
        m_running = false;
        m_owning = false;
        m_text.reset();
        m_changed.notify_all();
    }

    // The server's time now: the time stamp of an empty change of one of our properties (a
    // display that does not answer within two seconds leaves "now").
    static Time serverTime(Display* display, ::Window window, Atom property)
    {
        // Appending zero bytes leaves the property unchanged but still produces a PropertyNotify
        // that carries the server's time.
        XChangeProperty(display, window, property, property, 8, PropModeAppend, nullptr, 0);
        XFlush(display);
        // Each round checks the queue for that event and then waits up to 20 ms for input; a
        // hang-up or error on the connection ends the wait early.
        for (int round = 0; round < 100; ++round) {
            XEvent event;
            if (XCheckWindowEvent(display, window, PropertyChangeMask, &event)) {
                return event.xproperty.time;
            }
            pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
            if (poll(&descriptor, 1, 20) > 0 && (descriptor.revents & (POLLHUP | POLLERR)) != 0) {
                break;
            }
        }
        return CurrentTime;
    }

    static void answer(Display* display, const XSelectionRequestEvent& request, const Atoms& atoms, bool owning,
                       Time ownedSince, const std::optional<QByteArray>& text, qsizetype maxBytes)
    {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        // None means refusal, and it stays so unless one of the branches below stores the data.
        reply.property = None;
        reply.time = request.time;
        // Clients before ICCCM 2 name no property; the target stands for it then.
        const Atom property = request.property != None ? request.property : request.target;

        standin::detail::x11::t_failed = false;
        // Errors from writing to the requestor's window, for instance one that has already gone,
        // go to noteError instead of the installed handler; the XSync below brings them in before
        // that handler is restored.
        const auto previous = XSetErrorHandler(standin::detail::x11::noteError);
        // Requests stamped before the current ownership began belong to an earlier owner and are
        // refused.
        const bool current = request.time == CurrentTime || request.time >= ownedSince;
        if (owning && current && request.selection == atoms.clipboard) {
            if (request.target == atoms.targets) {
                // TARGETS and TIMESTAMP are always offered; the three text targets are offered
                // only while there is text, so an empty clipboard lists no text type.
                QList<Atom> targets{atoms.targets, atoms.timestamp};
                if (text) {
                    targets << atoms.utf8 << atoms.string << atoms.text;
                }
                XChangeProperty(display, request.requestor, property, atoms.atom, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(targets.constData()), int(targets.size()));
                reply.property = property;
            } else if (request.target == atoms.timestamp) {
                // The stamp is passed as a long because Xlib takes format-32 property data as an
                // array of long.
                const long stamp = long(ownedSince);
                XChangeProperty(display, request.requestor, property, atoms.integer, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&stamp), 1);
                reply.property = property;
            } else if (text && (request.target == atoms.utf8 || request.target == atoms.string ||
                                request.target == atoms.text)) {
                const QString unicode = fromWindows1252(*text);
                bool exact = false;
                const QByteArray latin1 = toLatin1(unicode, exact);
                // TEXT is answered in the plainer encoding whenever it holds the text.
                const bool asString = request.target == atoms.string || (request.target == atoms.text && exact);
                // STRING always gets the Latin-1 bytes, '?' included; UTF8_STRING, and TEXT that
                // Latin-1 cannot hold exactly, get UTF-8.
                const QByteArray data = asString ? latin1 : unicode.toUtf8();
                // Data too large for one request leaves the property None, so the requestor sees a
                // refusal instead of a cut-off text.
                if (data.size() <= maxBytes) {
                    XChangeProperty(display, request.requestor, property, asString ? atoms.string : atoms.utf8, 8,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(data.constData()),
                                    int(data.size()));
                    reply.property = property;
                }
            }
        }
        // The notify goes out in every case, including refusals, so a requestor never waits on a
        // request that was turned down.
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XSync(display, False);
        XSetErrorHandler(previous);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    // -1 whenever no owner thread runs.
    int m_wakeWrite = -1;
    // True from start until run finishes; publish starts a new thread when it is false.
    bool m_running = false;
    bool m_stop = false;
    bool m_owning = false;
    std::optional<QByteArray> m_text;
    // Handoff from publish to run; m_hasNext is needed because an empty m_next is a valid request
    // for an empty clipboard.
    std::optional<QByteArray> m_next;
    bool m_hasNext = false;
    // m_requested counts publishes, and m_applied is the count run had reached when it last
    // applied text.
    quint64 m_requested = 0;
    quint64 m_applied = 0;
};

// Process-wide clipboard bookkeeping, guarded by its own mutex and separate from the owner's lock.
struct State
{
    std::mutex mutex;
    // The thread that has the clipboard open, and the window it opened it for.
    messages::ThreadId openThread = 0;
    Window openWindow = 0;
    // Set by emptyClipboard or setClipboardData; closeClipboard publishes only when it is true.
    bool changed = false;
    // Staged text; nothing after emptyClipboard means the published clipboard will be empty.
    std::optional<QByteArray> pendingText;
    // The clipboard of this process when there is no display.
    std::optional<QByteArray> localText;
    // Head of the viewer chain, or 0 when there is no viewer.
    Window viewer = 0;
};

State& state()
{
    static State instance;
    return instance;
}

SelectionOwner& owner()
{
    static SelectionOwner instance;
    return instance;
}

bool openedByCaller(State& s)
{
    // False when nobody has the clipboard open, since 0 stands for no thread.
    return s.openThread != 0 && s.openThread == messages::currentThreadId();
}

}

bool openClipboard(Window window)
{
    auto& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    // The same thread may open again, which throws away anything it staged; another thread gets
    // access denied while the clipboard is open.
    if (s.openThread != 0 && s.openThread != messages::currentThreadId()) {
        return standin::detail::fail(ErrorAccessDenied, false);
    }
    s.openThread = messages::currentThreadId();
    s.openWindow = window;
    s.changed = false;
    s.pendingText.reset();
    return true;
}

bool emptyClipboard()
{
    auto& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    if (!openedByCaller(s)) {
        return standin::detail::fail(ErrorClipboardNotOpen, false);
    }
    s.changed = true;
    s.pendingText.reset();
    return true;
}

bool setClipboardData(quint32 format, const QByteArray& data)
{
    auto& s = state();
    std::lock_guard<std::mutex> locker(s.mutex);
    if (!openedByCaller(s)) {
        return standin::detail::fail(ErrorClipboardNotOpen, false);
    }
    // Only the CfText format is accepted.
    if (format != CfText) {
        return standin::detail::fail(ErrorInvalidParameter, false);
    }
    // The text ends at its first NUL, so "ab\0cd" is stored as "ab"; without a NUL every byte is
    // kept.
    const qsizetype end = data.indexOf('\0');
    s.pendingText = end < 0 ? data : data.left(end);
    s.changed = true;
    return true;
}

bool closeClipboard()
{
    auto& s = state();
    std::unique_lock<std::mutex> locker(s.mutex);
    if (!openedByCaller(s)) {
        return standin::detail::fail(ErrorClipboardNotOpen, false);
    }
    s.openThread = 0;
    s.openWindow = 0;
    // Closing without a change leaves both the display's selection and localText as they were.
    if (!s.changed) {
        return true;
    }
    const auto text = s.pendingText;
    s.pendingText.reset();
    s.changed = false;
    // Unlocked before publish, which can wait up to five seconds for the owner thread.
    locker.unlock();
    // With a display the viewers hear of the new owner from the display itself.
    const bool onDisplay = owner().publish(text);
    locker.lock();
    // With a display the local copy is dropped, so the testing reader finds the owner's text
    // instead.
    s.localText = onDisplay ? std::nullopt : text;
    locker.unlock();
    if (!onDisplay) {
        detail::notifyViewers();
    }
    return true;
}

Window setClipboardViewer(Window viewer)
{
    auto& s = state();
    std::unique_lock<std::mutex> locker(s.mutex);
    const Window previous = s.viewer;
    s.viewer = viewer;
    locker.unlock();
    // Only the head is stored. The system-events reference is taken when the chain goes from no
    // viewer to one and released on the reverse, so repeated calls hold one reference.
    if (previous == 0 && viewer != 0) {
        standin::detail::systemEvents::retain();
    } else if (previous != 0 && viewer == 0) {
        standin::detail::systemEvents::release();
    }
    if (viewer != 0) {
        // The new viewer is told to draw at once.
        messages::postThreadMessage(viewer, WmDrawClipboard, 0, 0);
    }
    return previous;
}

bool changeClipboardChain(Window remove, Window next)
{
    auto& s = state();
    std::unique_lock<std::mutex> locker(s.mutex);
    const Window first = s.viewer;
    if (first == 0) {
        return true;
    }
    // Removing the head makes next the head; any other removal is forwarded to the head as
    // WmChangeCbChain so the viewers can pass it along.
    if (first != remove) {
        locker.unlock();
        messages::postThreadMessage(first, WmChangeCbChain, quintptr(remove), qintptr(next));
        return true;
    }
    s.viewer = next;
    locker.unlock();
    // The reference is released only when the chain becomes empty; a non-zero next keeps it.
    if (next == 0) {
        standin::detail::systemEvents::release();
    }
    return true;
}

bool sendNotifyMessage(Window window, quint32 message, quintptr wParam, qintptr lParam)
{
    return messages::postThreadMessage(window, message, wParam, lParam);
}

namespace detail
{

void notifyViewers()
{
    auto& s = state();
    std::unique_lock<std::mutex> locker(s.mutex);
    // Only the head is told, and the lock is dropped before posting.
    const Window first = s.viewer;
    locker.unlock();
    if (first != 0) {
        messages::postThreadMessage(first, WmDrawClipboard, 0, 0);
    }
}

}

}

namespace standin::testing
{

std::optional<QByteArray> clipboardText()
{
    // Prefers the text of the display selection, and otherwise falls back to the process-local
    // copy.
    if (auto text = clipboard::owner().text()) {
        return text;
    }
    auto& s = clipboard::state();
    std::lock_guard<std::mutex> locker(s.mutex);
    return s.localText;
}

clipboard::Window clipboardViewer()
{
    auto& s = clipboard::state();
    std::lock_guard<std::mutex> locker(s.mutex);
    return s.viewer;
}

}
