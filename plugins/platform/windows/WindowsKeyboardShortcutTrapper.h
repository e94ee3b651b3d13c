#pragma once

#include <QList>
#include <QMutex>
#include <QTimer>

#include "KeyboardShortcutTrapper.h"
#include "standin/KeyboardHook.h"

// Keeps the window-management shortcuts (Alt+Tab, Alt+Esc, Alt+Space, Alt+F4, Ctrl+Esc, the
// Windows keys) from the local desktop while a remote view wants them. One low-level keyboard
// hook serves every trapper of the process; it runs on the thread that enabled the first trapper,
// whose event loop must run. Each enabled trapper forwards the shared queue from a 10 ms timer.
class WindowsKeyboardShortcutTrapper : public KeyboardShortcutTrapper
{
    Q_OBJECT
public:
    explicit WindowsKeyboardShortcutTrapper(QObject* parent = nullptr);
    ~WindowsKeyboardShortcutTrapper() override;

    void setEnabled(bool on) override;

    // The hook procedure: swallows the events of the seven shortcuts and queues each shortcut once.
    static qintptr hookProcedure(int code, quintptr message, const standin::keyboardhook::KeyboardEvent& event);

    static int enabledCount();
    static bool isHookInstalled();
    // Forgets pending and queued shortcuts (for tests that start from a known state).
    static void clearShortcuts();

private:
    void forwardTrappedShortcuts();
    void disable();

    bool m_enabled = false;
    QTimer* const m_pollTimer;

    static QMutex s_countMutex;
    static standin::keyboardhook::HookHandle s_hook;
    static int s_enabledCount;

    static QMutex s_shortcutMutex;
    static QList<Shortcut> s_pendingShortcuts;
    static QList<Shortcut> s_trappedShortcuts;
};
