/*
 * Traps a few system key combinations with one low-level keyboard hook shared by all trappers in
 * the process. The first trapper enabled installs the hook and the last one disabled removes it,
 * counted under s_countMutex. The hook swallows recognised combinations into a shared queue under
 * s_shortcutMutex and passes every other key on. Each enabled trapper's 10 ms timer takes the
 * whole queue and emits shortcutTrapped per entry, so with several enabled an entry goes to
 * whichever polls first.
 */
#include "WindowsKeyboardShortcutTrapper.h"
#include "standin/Keyboard.h"

namespace hook = standin::keyboardhook;

namespace
{

constexpr int PollInterval = 10;

constexpr quint32 VkTab = 0x09;
constexpr quint32 VkEscape = 0x1B;
constexpr quint32 VkSpace = 0x20;
constexpr quint32 VkF4 = 0x73;
constexpr quint32 VkLeftWindows = 0x5B;
constexpr quint32 VkRightWindows = 0x5C;
constexpr int VkControl = 0x11;

}

QMutex WindowsKeyboardShortcutTrapper::s_countMutex;
hook::HookHandle WindowsKeyboardShortcutTrapper::s_hook = 0;
int WindowsKeyboardShortcutTrapper::s_enabledCount = 0;
QMutex WindowsKeyboardShortcutTrapper::s_shortcutMutex;
QList<KeyboardShortcutTrapper::Shortcut> WindowsKeyboardShortcutTrapper::s_pendingShortcuts;
QList<KeyboardShortcutTrapper::Shortcut> WindowsKeyboardShortcutTrapper::s_trappedShortcuts;

WindowsKeyboardShortcutTrapper::WindowsKeyboardShortcutTrapper(QObject* parent) :
    KeyboardShortcutTrapper(parent),
    m_pollTimer(new QTimer(this))
{
    connect(m_pollTimer, &QTimer::timeout, this, &WindowsKeyboardShortcutTrapper::forwardTrappedShortcuts);
}

WindowsKeyboardShortcutTrapper::~WindowsKeyboardShortcutTrapper()
{
    if (m_enabled) {
        QMutexLocker locker(&s_countMutex);
        m_enabled = false;
        disable();
    }
}

void WindowsKeyboardShortcutTrapper::setEnabled(bool on)
{
    if (on == m_enabled) {
        return;
    }
    QMutexLocker locker(&s_countMutex);
    m_enabled = on;
    if (on) {
        // Only the step from zero enabled trappers installs the hook; if installing fails, s_hook
        // stays 0 while the count still rises.
        if (s_enabledCount == 0 && s_hook == 0) {
            s_hook = hook::setHook(&WindowsKeyboardShortcutTrapper::hookProcedure);
        }
        m_pollTimer->start(PollInterval);
        ++s_enabledCount;
    } else {
        disable();
    }
}

// With the count mutex held.
void WindowsKeyboardShortcutTrapper::disable()
{
    --s_enabledCount;
    if (s_enabledCount == 0) {
        hook::unhook(s_hook);
        s_hook = 0;
    }
    // A disabled trapper forwards nothing more, even while other trappers keep the hook: it
    // would otherwise take their shortcuts from the shared queue.
    m_pollTimer->stop();
}

qintptr WindowsKeyboardShortcutTrapper::hookProcedure(int code, quintptr message, const hook::KeyboardEvent& event)
{
    // Events not marked for action pass on without taking the shortcut mutex.
    if (code != hook::HookCodeAction) {
        return hook::callNextHook(s_hook, code, message, event);
    }

    const bool controlDown = standin::keyboard::asyncKeyState(VkControl) & 0x8000;
    // Alt comes from the event's flags, Control from the key state when the hook runs. Control is
    // checked first, so Ctrl+Alt+Esc counts as CtrlEsc.
    const bool altDown = event.flags & hook::FlagAltDown;

    QMutexLocker locker(&s_shortcutMutex);

    auto shortcut = Shortcut::NoShortcut;
    bool windowsKey = false;
    switch (event.vkCode) {
    case VkEscape:
        shortcut = controlDown ? Shortcut::CtrlEsc : altDown ? Shortcut::AltEsc : Shortcut::NoShortcut;
        break;
    case VkTab:
        shortcut = altDown ? Shortcut::AltTab : Shortcut::NoShortcut;
        break;
    case VkSpace:
        shortcut = altDown ? Shortcut::AltSpace : Shortcut::NoShortcut;
        break;
    case VkF4:
        shortcut = altDown ? Shortcut::AltF4 : Shortcut::NoShortcut;
        break;
    case VkLeftWindows:
    case VkRightWindows:
        windowsKey = true;
        shortcut = message == hook::KeyDown ? Shortcut::SuperKeyDown : Shortcut::SuperKeyUp;
        break;
    default:
        break;
    }

    if (shortcut == Shortcut::NoShortcut) {
        // Unlocked first so the next hook never runs under the shortcut mutex.
        locker.unlock();
        return hook::callNextHook(s_hook, code, message, event);
    }

    if (windowsKey) {
        // Either Windows key event clears both Windows marks, so a key-up following a key-down is
        // forwarded as SuperKeyUp instead of only clearing a mark.
        s_pendingShortcuts.removeAll(Shortcut::SuperKeyDown);
        s_pendingShortcuts.removeAll(Shortcut::SuperKeyUp);
    }

    // Of the two events of one keystroke the first is forwarded; the second only clears the mark.
    if (s_pendingShortcuts.contains(shortcut)) {
        s_pendingShortcuts.removeAll(shortcut);
    } else {
        s_trappedShortcuts.append(shortcut);
        s_pendingShortcuts.append(shortcut);
    }
    // A nonzero return swallows the event: trapped keys never reach the next hook.
    return 1;
}

void WindowsKeyboardShortcutTrapper::forwardTrappedShortcuts()
{
    QList<Shortcut> shortcuts;
    {
        QMutexLocker locker(&s_shortcutMutex);
        // The swap empties the queue in one step under the mutex; later entries wait for the next
        // tick.
        shortcuts.swap(s_trappedShortcuts);
    }
    // Signalled without the lock: a receiver that runs an event loop must not block the hook,
    // which runs on this thread too.
    for (const auto shortcut : std::as_const(shortcuts)) {
        Q_EMIT shortcutTrapped(shortcut);
    }
}

int WindowsKeyboardShortcutTrapper::enabledCount()
{
    QMutexLocker locker(&s_countMutex);
    return s_enabledCount;
}

bool WindowsKeyboardShortcutTrapper::isHookInstalled()
{
    QMutexLocker locker(&s_countMutex);
    return s_hook != 0;
}

void WindowsKeyboardShortcutTrapper::clearShortcuts()
{
    QMutexLocker locker(&s_shortcutMutex);
    // Dropping pending marks means a missed second event no longer swallows the report of the next
    // keystroke.
    s_pendingShortcuts.clear();
    s_trappedShortcuts.clear();
}
