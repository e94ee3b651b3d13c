#pragma once

#include <QList>

#include "Desktop.h"
#include "Standin.h"

// Synthetic key input, the keyboard layout and the state of the keys, on the desktop of the
// calling thread (see InputDesktop.h; a thread that attached none uses the desktop of this
// process). On the desktop of an X display (DISPLAY set) the layout is the display's keyboard
// mapping, key states are the display's and every key event goes to the display through XTest.
// On the recording desktop (no display) the layout is a US keyboard and key states are kept
// here. Every key event is recorded either way (standin::testing::keyEvents).
namespace standin::keyboard
{

// The virtual keys the platform code names.
enum VirtualKey : quint8 {
    VkCancel = 0x03,
    VkBack = 0x08,
    VkTab = 0x09,
    VkClear = 0x0C,
    VkReturn = 0x0D,
    VkShift = 0x10,
    VkControl = 0x11,
    VkMenu = 0x12,
    VkPause = 0x13,
    VkCapital = 0x14,
    VkKana = 0x15,
    VkHangul = 0x15,
    VkKanji = 0x19,
    VkEscape = 0x1B,
    VkConvert = 0x1C,
    VkNonConvert = 0x1D,
    VkSpace = 0x20,
    VkPrior = 0x21,
    VkNext = 0x22,
    VkEnd = 0x23,
    VkHome = 0x24,
    VkLeft = 0x25,
    VkUp = 0x26,
    VkRight = 0x27,
    VkDown = 0x28,
    VkSelect = 0x29,
    VkPrint = 0x2A,
    VkExecute = 0x2B,
    VkSnapshot = 0x2C,
    VkInsert = 0x2D,
    VkDelete = 0x2E,
    VkHelp = 0x2F,
    VkLWin = 0x5B,
    VkRWin = 0x5C,
    VkApps = 0x5D,
    VkNumpad0 = 0x60,
    VkNumpad9 = 0x69,
    VkMultiply = 0x6A,
    VkAdd = 0x6B,
    VkSeparator = 0x6C,
    VkSubtract = 0x6D,
    VkDecimal = 0x6E,
    VkDivide = 0x6F,
    VkF1 = 0x70,
    VkF24 = 0x87,
    VkNumLock = 0x90,
    VkScroll = 0x91,
    VkLShift = 0xA0,
    VkRShift = 0xA1,
    VkLControl = 0xA2,
    VkRControl = 0xA3,
    VkLMenu = 0xA4,
    VkRMenu = 0xA5
};

enum KeyEventFlag : quint32 {
    ExtendedKey = 0x1,
    KeyUp = 0x2
};

enum MapType : quint32 {
    VkToVsc = 0,
    VscToVk = 1,
    VkToChar = 2,
    VscToVkEx = 3
};

// Presses or releases a key: the virtual key, its scan code (recorded as given), the flags above
// and the extra information. False (ErrorInvalidParameter for a key the layout has no key for,
// ErrorAccessDenied for a desktop that went away) when the key could not be delivered; the event
// is recorded all the same.
STANDIN_EXPORT bool keybdEvent(quint8 virtualKey, quint8 scanCode, quint32 flags, quintptr extraInfo);

// Translates between virtual keys, scan codes (PC set 1, without the extended prefix) and the
// characters of the layout's keys; 0 when there is no translation.
STANDIN_EXPORT quint32 mapVirtualKey(quint32 code, quint32 mapType);

// The key and the modifiers that type a character on the layout: the virtual key in the low
// byte, the modifiers in the high byte (1 Shift, 2 Ctrl, 4 Alt); -1 when no key types it.
STANDIN_EXPORT qint16 vkKeyScan(char16_t character);
// The same for a character of the Latin-1 code page.
STANDIN_EXPORT qint16 vkKeyScanA(char character);

// Whether a key is down (bit 15) and, for Caps Lock, Num Lock and Scroll Lock, toggled on (bit 0).
STANDIN_EXPORT qint16 keyState(int virtualKey);
// Whether a key is down now (bit 15): on the desktop, or as the keyboard hook's events have it
// (KeyboardHook.h).
STANDIN_EXPORT qint16 asyncKeyState(int virtualKey);

// The input-method control of windows, as the Hangul/Kana key switches it.
constexpr quint32 WmImeControl = 0x283;
constexpr quintptr ImcGetOpenStatus = 0x5;

enum class WindowRelation : quint32 {
    Next = 2,
    Child = 5
};

// The window that has the keyboard focus of the desktop; 0 when none.
STANDIN_EXPORT desktop::WindowId foregroundWindow();
// A child or the next sibling of a window; 0 when there is none.
STANDIN_EXPORT desktop::WindowId relatedWindow(desktop::WindowId window, WindowRelation relation);
STANDIN_EXPORT bool isWindow(desktop::WindowId window);
// The window that takes the input-method messages for a window; 0 for no window.
STANDIN_EXPORT desktop::WindowId defaultImeWindow(desktop::WindowId window);
// Sends a message to a window and returns its answer. Input-method windows answer the open
// status (1 open, 0 closed); every message is recorded.
STANDIN_EXPORT qintptr sendMessage(desktop::WindowId window, quint32 message, quintptr wParam, qintptr lParam);

}

namespace standin::testing
{

// One key event as it was made.
struct KeyEvent
{
    quint8 virtualKey = 0;
    quint8 scanCode = 0;
    quint32 flags = 0;
    quintptr extraInfo = 0;
    // Whether it reached the desktop of an X display (false on the recording desktop or when it
    // could not be delivered).
    bool delivered = false;

    bool operator==(const KeyEvent& other) const
    {
        return virtualKey == other.virtualKey && scanCode == other.scanCode && flags == other.flags &&
               extraInfo == other.extraInfo && delivered == other.delivered;
    }
};

// One message sent to a window.
struct WindowMessage
{
    desktop::WindowId window = 0;
    quint32 message = 0;
    quintptr wParam = 0;
    qintptr lParam = 0;
};

// The key events of this process, oldest first (at most the latest 100000).
STANDIN_EXPORT QList<KeyEvent> keyEvents();
STANDIN_EXPORT QList<WindowMessage> windowMessages();
// Clears the records, the key states of the recording desktop and the window scripts (reset()
// does this too).
STANDIN_EXPORT void resetKeyboard();
// The foreground window and the children of windows, each list first child first.
STANDIN_EXPORT void setForegroundWindow(desktop::WindowId window);
STANDIN_EXPORT void setChildWindows(desktop::WindowId parent, const QList<desktop::WindowId>& children);
// The open status the input-method window of a window answers (0 when not set).
STANDIN_EXPORT void setImeOpenStatus(desktop::WindowId window, qintptr status);

}
