#pragma once

#include "Standin.h"

// The low-level keyboard hook: a procedure that sees every key event before any window does and
// may swallow it. Hooks run on the thread that installed them; the newest hook is asked first and
// passes an event on with callNextHook.
//
// Where events come from: tests feed them (testing::feedKeyboardHookEvent). Under a display the
// stand-in also grabs the system shortcuts on the root window (Alt with Tab, Esc, Space or F4,
// Ctrl+Esc, the Windows keys), so no window gets them, and feeds those key events to the hooks on
// the installing thread's event loop. Events of the grabbed keys cannot be handed back to the
// windows: an event a hook passes on is only counted as passed.
namespace standin::keyboardhook
{

constexpr int HookCodeAction = 0;

// Messages of key events.
enum Message : quint32 {
    KeyDown = 0x100,
    KeyUp = 0x101,
    SystemKeyDown = 0x104,
    SystemKeyUp = 0x105
};

// Event flags.
enum Flag : quint32 {
    FlagExtended = 0x01,
    FlagInjected = 0x10,
    FlagAltDown = 0x20,
    FlagUp = 0x80
};

struct KeyboardEvent
{
    quint32 vkCode = 0;
    quint32 scanCode = 0;
    quint32 flags = 0;
    quint32 time = 0;
};

using HookHandle = quintptr;
// Returns nonzero to swallow the event; 0 (or what callNextHook gives) lets it go on.
using HookProcedure = qintptr (*)(int code, quintptr message, const KeyboardEvent& event);

// Installs a hook on the calling thread; 0 when the procedure is null.
STANDIN_EXPORT HookHandle setHook(HookProcedure procedure);
STANDIN_EXPORT bool unhook(HookHandle hook);
// Hands the event to the hook installed before this one; 0 when there is none.
STANDIN_EXPORT qintptr callNextHook(HookHandle hook, int code, quintptr message, const KeyboardEvent& event);

// Key states: keyboard::asyncKeyState (Keyboard.h) also knows the keys of the events that went
// through the hooks unswallowed and, while a grabbed event is handed to the hooks, answers for
// Shift, Ctrl and Alt as that event carries them.

}

namespace standin::testing
{
// Hands one event to the hooks of this process on the calling thread; true when a hook swallowed
// it. Without a hook nothing is swallowed.
STANDIN_EXPORT bool feedKeyboardHookEvent(quint32 vkCode, quint32 flags, quint32 message);
// How many hooks are installed in this process, and whether the shortcuts are grabbed on a display.
STANDIN_EXPORT int keyboardHookCount();
STANDIN_EXPORT bool keyboardHookGrabsDisplay();
// Forgets the key states of fed events.
STANDIN_EXPORT void resetKeyStates();
}
