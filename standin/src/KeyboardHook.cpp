/*
 * Keeps a process-wide, mutex-guarded list of keyboard hook procedures. While at least one is
 * installed, it grabs a set of system shortcuts on the root window of the DISPLAY so that their
 * key events reach the hooks. setHook appends a procedure and starts the grabber when the list was
 * empty; unhook removes one and stops the grabber once the list empties. Grabbed X key events
 * become KeyboardEvent records handed to the newest hook, which can pass them down with
 * callNextHook. heldState answers modifier queries first from the event being dispatched, then
 * from the keys the testing feed recorded as down.
 */
#include "State.h"

#include <QAbstractEventDispatcher>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QSocketNotifier>
#include <QThread>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "KeyStates.h"
#include "X11Errors.h"
#include "X11LostConnection.h"
#include "standin/KeyboardHook.h"

namespace standin::keyboardhook
{

namespace
{

// Generic Shift, Ctrl and Alt virtual keys, onto which genericModifier folds the left and right
// variants.
constexpr int VkShift = 0x10;
constexpr int VkControl = 0x11;
constexpr int VkMenu = 0x12;

struct Hook
{
    HookHandle handle;
    HookProcedure procedure;
};

class ShortcutGrabber;

// The list keeps installation order, so its last entry is the newest hook; grabber is set only
// after a successful open and is taken out when the last hook goes.
struct HookState
{
    QMutex mutex;
    QList<Hook> hooks;
    // Handles start at 1 and only grow, so 0 stays free as setHook's failure value and a removed
    // handle is not handed out again.
    HookHandle nextHandle = 1;
    // Virtual keys recorded as down by feedKeyboardHookEvent; heldState reads them.
    QSet<int> keysDown;
    ShortcutGrabber* grabber = nullptr;
};

HookState& hookState()
{
    static HookState s;
    return s;
}

// The modifiers of the grabbed event being handed to the hooks, when there is one.
struct EventModifiers
{
    bool active = false;
    bool shift = false;
    bool control = false;
    bool alt = false;
};
// Set only around the dispatch in readEvents, so only a hook running on the grabber's thread
// during that call sees active true.
thread_local EventModifiers t_eventModifiers;

// The generic key of a left or right modifier key.
int genericModifier(int vkCode)
{
    switch (vkCode) {
    // For example 0xA3 (right Ctrl) gives 0x11; any other key gives 0, meaning not a sided
    // modifier.
    case 0xA0: case 0xA1: return VkShift;
    case 0xA2: case 0xA3: return VkControl;
    case 0xA4: case 0xA5: return VkMenu;
    default: return 0;
    }
}

// Only the newest hook is called, and it returns 0 when none is installed. The procedure is copied
// under the lock and called after the lock is released, so a hook may call setHook, unhook or
// callNextHook without blocking on this non-recursive mutex.
qintptr dispatch(int code, quintptr message, const KeyboardEvent& event)
{
    HookProcedure procedure = nullptr;
    {
        auto& s = hookState();
        QMutexLocker locker(&s.mutex);
        if (s.hooks.isEmpty()) {
            return 0;
        }
        procedure = s.hooks.last().procedure;
    }
    return procedure(code, message, event);
}

// Grabs the system shortcuts on the root window of this process's display and hands their key
// events to the hooks, on the thread it was made on.
class ShortcutGrabber : public QObject
{
public:
    ~ShortcutGrabber() override
    {
        // m_display is null when the connection was never made. XSync makes any ungrab error
        // arrive while noteError is installed.
        if (m_display) {
            const auto previous = XSetErrorHandler(detail::x11::noteError);
            XUngrabKey(m_display, AnyKey, AnyModifier, DefaultRootWindow(m_display));
            XSync(m_display, False);
            XSetErrorHandler(previous);
            XCloseDisplay(m_display);
        }
    }

    bool open()
    {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            return false;
        }
        detail::x11::keepProcessOnLostConnection(m_display);
        const auto root = DefaultRootWindow(m_display);

        // A shortcut is grabbed whatever else is held with it (Shift, Caps Lock, Num Lock, the
        // other of Ctrl and Alt), as the Windows hook sees it.
        const unsigned int extras[] = {ShiftMask, ControlMask, Mod1Mask, LockMask, Mod2Mask};
        QList<unsigned int> combinations;
        // Each 5-bit subset picks extras, so 32 masks in all; for example subset 0b00101 gives
        // ShiftMask | Mod1Mask.
        for (unsigned int subset = 0; subset < 32; ++subset) {
            unsigned int mask = 0;
            for (int bit = 0; bit < 5; ++bit) {
                if (subset & (1u << bit)) {
                    mask |= extras[bit];
                }
            }
            combinations.append(mask);
        }

        detail::x11::t_failed = false;
        // XGrabKey errors, such as a key already grabbed by another client, come back
        // asynchronously. The XSync before restoring the handler makes noteError take them instead
        // of Xlib's default handler, which exits the process.
        const auto previous = XSetErrorHandler(detail::x11::noteError);
        int grabs = 0;
        const auto grab = [&](KeySym keysym, unsigned int modifiers) {
            const auto keycode = XKeysymToKeycode(m_display, keysym);
            // Keysyms with no key code on this display are skipped. grabs counts requests sent, so
            // open reports true once any key code was found, whatever errors follow.
            if (keycode != 0) {
                XGrabKey(m_display, keycode, modifiers, root, False, GrabModeAsync, GrabModeAsync);
                ++grabs;
            }
        };
        // Tab, Space and F4 are grabbed under every mask that holds Alt, and Escape under every
        // mask that holds Alt or Ctrl; the mask ControlMask | ShiftMask grabs only Escape.
        for (const auto mask : combinations) {
            if (mask & Mod1Mask) {
                grab(XK_Tab, mask);
                grab(XK_space, mask);
                grab(XK_F4, mask);
            }
            if (mask & (Mod1Mask | ControlMask)) {
                grab(XK_Escape, mask);
            }
        }
        grab(XK_Super_L, AnyModifier);
        grab(XK_Super_R, AnyModifier);
        XSync(m_display, False);
        XSetErrorHandler(previous);

        // The notifier is a child of the grabber and dies with it; readEvents runs on the
        // grabber's thread whenever the connection has data.
        m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this]() { readEvents(); });
        return grabs > 0;
    }

private:
    // Anything not listed maps to 0, which readEvents drops.
    static quint32 virtualKey(KeySym keysym)
    {
        switch (keysym) {
        case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
        case XK_Escape: return 0x1B;
        case XK_space: return 0x20;
        case XK_F4: return 0x73;
        case XK_Super_L: return 0x5B;
        case XK_Super_R: return 0x5C;
        case XK_Shift_L: return 0xA0;
        case XK_Shift_R: return 0xA1;
        case XK_Control_L: return 0xA2;
        case XK_Control_R: return 0xA3;
        case XK_Alt_L: return 0xA4;
        case XK_Alt_R: return 0xA5;
        default: return 0;
        }
    }

    void readEvents()
    {
        // Drains every queued event, because Xlib may already hold buffered events that will not
        // make the socket readable again.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != KeyPress && event.type != KeyRelease) {
                continue;
            }
            // Reads level 0 of group 0, ignoring the event's modifiers, so a key is recognised by
            // its unshifted symbol.
            const auto keysym = XkbKeycodeToKeysym(m_display, KeyCode(event.xkey.keycode), 0, 0);
            const auto vkCode = virtualKey(keysym);
            if (vkCode == 0) {
                continue;
            }
            const bool up = event.type == KeyRelease;
            const bool alt = event.xkey.state & Mod1Mask;
            KeyboardEvent hookEvent;
            hookEvent.vkCode = vkCode;
            hookEvent.scanCode = event.xkey.keycode;
            hookEvent.flags = (alt ? FlagAltDown : 0u) | (up ? FlagUp : 0u);
            hookEvent.time = quint32(event.xkey.time);
            // With Alt held, Alt+Tab pressed becomes SystemKeyDown with FlagAltDown; without Alt,
            // the same key is KeyDown.
            const quint32 message = alt ? (up ? SystemKeyUp : SystemKeyDown) : (up ? KeyUp : KeyDown);

            // xkey.state holds the modifiers as they were before this event. Pressing Shift itself
            // therefore reports shift as false.
            t_eventModifiers = {true, bool(event.xkey.state & ShiftMask), bool(event.xkey.state & ControlMask), alt};
            dispatch(HookCodeAction, message, hookEvent);
            t_eventModifiers = {};
        }
    }

    Display* m_display = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};

void startGrabbing()
{
    // The socket notifier needs an event dispatcher on this thread; without one, or without a
    // DISPLAY, hooks work but nothing is grabbed.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !QAbstractEventDispatcher::instance(QThread::currentThread())) {
        return;
    }
    // The grabber belongs to the thread of the first setHook, and its events are dispatched there.
    auto* grabber = new ShortcutGrabber;
    if (!grabber->open()) {
        delete grabber;
        return;
    }
    auto& s = hookState();
    QMutexLocker locker(&s.mutex);
    // open ran without the lock; only the publication of the pointer is guarded.
    s.grabber = grabber;
}

void stopGrabbing(ShortcutGrabber* grabber)
{
    if (grabber == nullptr) {
        return;
    }
    // A QObject must be deleted on its own thread, so other threads leave destruction (ungrab and
    // close) to its thread's event loop.
    if (grabber->thread() == QThread::currentThread()) {
        delete grabber;
    } else {
        grabber->deleteLater();
    }
}

}

// A null procedure fails with ErrorInvalidParameter and handle 0. Grabbing starts outside the lock
// and only when this is the first hook.
HookHandle setHook(HookProcedure procedure)
{
    if (procedure == nullptr) {
        return detail::fail(ErrorInvalidParameter, HookHandle(0));
    }
    auto& s = hookState();
    bool first = false;
    HookHandle handle = 0;
    {
        QMutexLocker locker(&s.mutex);
        first = s.hooks.isEmpty();
        handle = s.nextHandle++;
        s.hooks.append({handle, procedure});
    }
    if (first) {
        startGrabbing();
    }
    return handle;
}

bool unhook(HookHandle hook)
{
    auto& s = hookState();
    ShortcutGrabber* grabber = nullptr;
    {
        QMutexLocker locker(&s.mutex);
        // An unknown handle fails. Removing the last hook detaches the grabber under the lock, and
        // it is destroyed after the lock is released.
        const auto count = s.hooks.removeIf([hook](const Hook& entry) { return entry.handle == hook; });
        if (count == 0) {
            return detail::fail(ErrorInvalidParameter, false);
        }
        if (s.hooks.isEmpty()) {
            grabber = s.grabber;
            s.grabber = nullptr;
        }
    }
    stopGrabbing(grabber);
    return true;
}

// Scans from newest to oldest and calls the hook installed just before this one: with hooks [A, B,
// C], passing C calls B. It returns 0 when the handle is the oldest or unknown.
qintptr callNextHook(HookHandle hook, int code, quintptr message, const KeyboardEvent& event)
{
    HookProcedure next = nullptr;
    {
        auto& s = hookState();
        QMutexLocker locker(&s.mutex);
        for (int i = s.hooks.size() - 1; i > 0; --i) {
            if (s.hooks.at(i).handle == hook) {
                next = s.hooks.at(i - 1).procedure;
                break;
            }
        }
    }
    return next ? next(code, message, event) : 0;
}

}

namespace standin::detail::keyboardhook
{

using namespace standin::keyboardhook;

// During a dispatch, 0xA1 or 0x10 returns the event's Shift state. Other keys, and all keys
// outside a dispatch, come from keysDown; nullopt means no knowledge, not released.
std::optional<bool> heldState(int vkCode)
{
    if (t_eventModifiers.active) {
        const auto generic = genericModifier(vkCode) ? genericModifier(vkCode) : vkCode;
        if (generic == VkShift) {
            return t_eventModifiers.shift;
        }
        if (generic == VkControl) {
            return t_eventModifiers.control;
        }
        if (generic == VkMenu) {
            return t_eventModifiers.alt;
        }
    }
    auto& s = hookState();
    QMutexLocker locker(&s.mutex);
    if (s.keysDown.contains(vkCode)) {
        return true;
    }
    return std::nullopt;
}

}

namespace standin::testing
{

// Dispatches like a grabbed event, without a scan code or time. keysDown changes only when no hook
// swallowed the event by returning nonzero. Both the sided key and its generic modifier are
// recorded, so 0xA0 down adds 0xA0 and 0x10. Releasing either side removes 0x10.
bool feedKeyboardHookEvent(quint32 vkCode, quint32 flags, quint32 message)
{
    using namespace keyboardhook;
    KeyboardEvent event;
    event.vkCode = vkCode;
    event.flags = flags;
    const bool swallowed = dispatch(HookCodeAction, message, event) != 0;
    if (!swallowed) {
        const bool down = message == KeyDown || message == SystemKeyDown;
        auto& s = hookState();
        QMutexLocker locker(&s.mutex);
        for (const int key : {int(vkCode), genericModifier(int(vkCode))}) {
            if (key == 0) {
                continue;
            }
            if (down) {
                s.keysDown.insert(key);
            } else {
                s.keysDown.remove(key);
            }
        }
    }
    return swallowed;
}

int keyboardHookCount()
{
    auto& s = keyboardhook::hookState();
    QMutexLocker locker(&s.mutex);
    return s.hooks.size();
}

bool keyboardHookGrabsDisplay()
{
    auto& s = keyboardhook::hookState();
    QMutexLocker locker(&s.mutex);
    return s.grabber != nullptr;
}

void resetKeyStates()
{
    auto& s = keyboardhook::hookState();
    QMutexLocker locker(&s.mutex);
    s.keysDown.clear();
}

}
