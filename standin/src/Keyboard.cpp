#include <QHash>
#include <QMap>
#include <QMutex>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

// Qt before X11: the X headers define macros that clash with names in Qt's headers.
#include "KeyStates.h"
#include "KeyboardDesktop.h"
#include "standin/Desktop.h"
#include "standin/Keyboard.h"
#include "standin/Testing.h"

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "X11Errors.h"

namespace standin::detail::keyboard
{

namespace
{

using namespace standin::keyboard;

Display* xDisplay(const Desktop& desktop)
{
    return static_cast<Display*>(desktop.display);
}

// Every virtual key that is not a key of the typing block: its scan code and the X keysym it is
// typed with, without and with the extended flag (the navigation keys without it are those of the
// numeric keypad, as on a PC keyboard).
struct FixedKey
{
    quint8 virtualKey;
    quint8 scanCode;
    quint32 keysym;
    quint32 extendedKeysym;
};

constexpr FixedKey FixedKeys[] = {
    {VkCancel, 0x46, XK_Break, XK_Break},
    {VkBack, 0x0E, XK_BackSpace, XK_BackSpace},
    {VkTab, 0x0F, XK_Tab, XK_Tab},
    {VkClear, 0x4C, XK_KP_Begin, XK_KP_Begin},
    {VkReturn, 0x1C, XK_Return, XK_KP_Enter},
    {VkShift, 0x2A, XK_Shift_L, XK_Shift_L},
    {VkControl, 0x1D, XK_Control_L, XK_Control_R},
    {VkMenu, 0x38, XK_Alt_L, XK_Alt_R},
    {VkPause, 0x45, XK_Pause, XK_Pause},
    {VkCapital, 0x3A, XK_Caps_Lock, XK_Caps_Lock},
    {VkHangul, 0x72, XK_Hangul, XK_Hangul},
    {VkKanji, 0x71, XK_Kanji, XK_Kanji},
    {VkEscape, 0x01, XK_Escape, XK_Escape},
    {VkConvert, 0x79, XK_Henkan, XK_Henkan},
    {VkNonConvert, 0x7B, XK_Muhenkan, XK_Muhenkan},
    {VkSpace, 0x39, XK_space, XK_space},
    {VkPrior, 0x49, XK_KP_Prior, XK_Prior},
    {VkNext, 0x51, XK_KP_Next, XK_Next},
    {VkEnd, 0x4F, XK_KP_End, XK_End},
    {VkHome, 0x47, XK_KP_Home, XK_Home},
    {VkLeft, 0x4B, XK_KP_Left, XK_Left},
    {VkUp, 0x48, XK_KP_Up, XK_Up},
    {VkRight, 0x4D, XK_KP_Right, XK_Right},
    {VkDown, 0x50, XK_KP_Down, XK_Down},
    {VkSelect, 0x00, XK_Select, XK_Select},
    {VkPrint, 0x00, XK_Print, XK_Print},
    {VkExecute, 0x00, XK_Execute, XK_Execute},
    {VkSnapshot, 0x54, XK_Print, XK_Print},
    {VkInsert, 0x52, XK_KP_Insert, XK_Insert},
    {VkDelete, 0x53, XK_KP_Delete, XK_Delete},
    {VkHelp, 0x63, XK_Help, XK_Help},
    {VkLWin, 0x5B, XK_Super_L, XK_Super_L},
    {VkRWin, 0x5C, XK_Super_R, XK_Super_R},
    {VkApps, 0x5D, XK_Menu, XK_Menu},
    {0x60, 0x52, XK_KP_0, XK_KP_0},
    {0x61, 0x4F, XK_KP_1, XK_KP_1},
    {0x62, 0x50, XK_KP_2, XK_KP_2},
    {0x63, 0x51, XK_KP_3, XK_KP_3},
    {0x64, 0x4B, XK_KP_4, XK_KP_4},
    {0x65, 0x4C, XK_KP_5, XK_KP_5},
    {0x66, 0x4D, XK_KP_6, XK_KP_6},
    {0x67, 0x47, XK_KP_7, XK_KP_7},
    {0x68, 0x48, XK_KP_8, XK_KP_8},
    {0x69, 0x49, XK_KP_9, XK_KP_9},
    {VkMultiply, 0x37, XK_KP_Multiply, XK_KP_Multiply},
    {VkAdd, 0x4E, XK_KP_Add, XK_KP_Add},
    {VkSeparator, 0x00, XK_KP_Separator, XK_KP_Separator},
    {VkSubtract, 0x4A, XK_KP_Subtract, XK_KP_Subtract},
    {VkDecimal, 0x53, XK_KP_Decimal, XK_KP_Decimal},
    {VkDivide, 0x35, XK_KP_Divide, XK_KP_Divide},
    {0x70, 0x3B, XK_F1, XK_F1},
    {0x71, 0x3C, XK_F2, XK_F2},
    {0x72, 0x3D, XK_F3, XK_F3},
    {0x73, 0x3E, XK_F4, XK_F4},
    {0x74, 0x3F, XK_F5, XK_F5},
    {0x75, 0x40, XK_F6, XK_F6},
    {0x76, 0x41, XK_F7, XK_F7},
    {0x77, 0x42, XK_F8, XK_F8},
    {0x78, 0x43, XK_F9, XK_F9},
    {0x79, 0x44, XK_F10, XK_F10},
    {0x7A, 0x57, XK_F11, XK_F11},
    {0x7B, 0x58, XK_F12, XK_F12},
    {0x7C, 0x64, XK_F13, XK_F13},
    {0x7D, 0x65, XK_F14, XK_F14},
    {0x7E, 0x66, XK_F15, XK_F15},
    {0x7F, 0x67, XK_F16, XK_F16},
    {0x80, 0x68, XK_F17, XK_F17},
    {0x81, 0x69, XK_F18, XK_F18},
    {0x82, 0x6A, XK_F19, XK_F19},
    {0x83, 0x6B, XK_F20, XK_F20},
    {0x84, 0x6C, XK_F21, XK_F21},
    {0x85, 0x6D, XK_F22, XK_F22},
    {0x86, 0x6E, XK_F23, XK_F23},
    {0x87, 0x76, XK_F24, XK_F24},
    {VkNumLock, 0x45, XK_Num_Lock, XK_Num_Lock},
    {VkScroll, 0x46, XK_Scroll_Lock, XK_Scroll_Lock},
    {VkLShift, 0x2A, XK_Shift_L, XK_Shift_L},
    {VkRShift, 0x36, XK_Shift_R, XK_Shift_R},
    {VkLControl, 0x1D, XK_Control_L, XK_Control_L},
    {VkRControl, 0x1D, XK_Control_R, XK_Control_R},
    {VkLMenu, 0x38, XK_Alt_L, XK_Alt_L},
    {VkRMenu, 0x38, XK_Alt_R, XK_Alt_R},
    {0xF0, 0x00, XK_Eisu_toggle, XK_Eisu_toggle},
    {0xF1, 0x00, XK_Katakana, XK_Katakana},
    {0xF2, 0x00, XK_Hiragana, XK_Hiragana},
    {0xF3, 0x00, XK_Zenkaku, XK_Zenkaku},
    {0xF4, 0x00, XK_Hankaku, XK_Hankaku},
    {0xF5, 0x00, XK_Romaji, XK_Romaji},
};

const FixedKey* fixedKey(quint32 virtualKey)
{
    const auto* end = std::end(FixedKeys);
    const auto* key = std::find_if(std::begin(FixedKeys), end, [virtualKey](const FixedKey& k) { return k.virtualKey == virtualKey; });
    return key == end ? nullptr : key;
}

// The keys of the typing block by X key code, with the virtual key a US keyboard gives each and
// the characters of its two shift levels there.
struct BlockKey
{
    quint8 keycode;
    quint8 virtualKey;
    char unshifted;
    char shifted;
};

constexpr BlockKey TypingBlock[] = {
    {10, '1', '1', '!'}, {11, '2', '2', '@'}, {12, '3', '3', '#'}, {13, '4', '4', '$'}, {14, '5', '5', '%'},
    {15, '6', '6', '^'}, {16, '7', '7', '&'}, {17, '8', '8', '*'}, {18, '9', '9', '('}, {19, '0', '0', ')'},
    {20, 0xBD, '-', '_'}, {21, 0xBB, '=', '+'},
    {24, 'Q', 'q', 'Q'}, {25, 'W', 'w', 'W'}, {26, 'E', 'e', 'E'}, {27, 'R', 'r', 'R'}, {28, 'T', 't', 'T'},
    {29, 'Y', 'y', 'Y'}, {30, 'U', 'u', 'U'}, {31, 'I', 'i', 'I'}, {32, 'O', 'o', 'O'}, {33, 'P', 'p', 'P'},
    {34, 0xDB, '[', '{'}, {35, 0xDD, ']', '}'},
    {38, 'A', 'a', 'A'}, {39, 'S', 's', 'S'}, {40, 'D', 'd', 'D'}, {41, 'F', 'f', 'F'}, {42, 'G', 'g', 'G'},
    {43, 'H', 'h', 'H'}, {44, 'J', 'j', 'J'}, {45, 'K', 'k', 'K'}, {46, 'L', 'l', 'L'},
    {47, 0xBA, ';', ':'}, {48, 0xDE, '\'', '"'}, {49, 0xC0, '`', '~'}, {51, 0xDC, '\\', '|'},
    {52, 'Z', 'z', 'Z'}, {53, 'X', 'x', 'X'}, {54, 'C', 'c', 'C'}, {55, 'V', 'v', 'V'}, {56, 'B', 'b', 'B'},
    {57, 'N', 'n', 'N'}, {58, 'M', 'm', 'M'},
    {59, 0xBC, ',', '<'}, {60, 0xBE, '.', '>'}, {61, 0xBF, '/', '?'},
    {65, VkSpace, ' ', ' '},
    // The extra key of international keyboards; a US keyboard has none.
    {94, 0xE2, 0, 0},
};

// A key that types a letter is that letter's virtual key wherever the layout puts it; the other
// keys keep the virtual key of their place.
quint8 virtualKeyOf(const BlockKey& key, quint32 unshifted)
{
    if (unshifted >= 'a' && unshifted <= 'z') {
        return quint8(unshifted - 'a' + 'A');
    }
    if (unshifted >= 'A' && unshifted <= 'Z') {
        return quint8(unshifted);
    }
    return key.virtualKey;
}

Layout layoutOf(Display* display)
{
    Layout layout;
    for (const auto& key : TypingBlock) {
        LayoutKey entry;
        entry.keycode = key.keycode;
        for (int level = 0; level < 2; ++level) {
            entry.keysyms[level] = quint32(XkbKeycodeToKeysym(display, KeyCode(key.keycode), 0, level));
        }
        if (entry.keysyms[0] == NoSymbol) {
            continue;
        }
        entry.virtualKey = virtualKeyOf(key, entry.keysyms[0]);
        layout.append(entry);
    }
    return layout;
}

// Key records are kept always, so a test can read what another part of the process typed; the
// oldest go beyond this many.
constexpr int MaximumRecords = 100000;

// Marks the input-method window that belongs to a window.
constexpr desktop::WindowId ImeWindowFlag = desktop::WindowId(1) << (sizeof(desktop::WindowId) * 8 - 2);

struct KeyboardState
{
    QMutex mutex;
    QList<testing::KeyEvent> events;
    QList<testing::WindowMessage> messages;
    // The keys held down on the recording desktop, by sided virtual key, and its toggles.
    std::array<bool, 256> down{};
    bool capsLock = false;
    bool numLock = false;
    bool scrollLock = false;
    std::optional<desktop::WindowId> foreground;
    QMap<desktop::WindowId, QList<desktop::WindowId>> children;
    QHash<desktop::WindowId, qintptr> imeOpenStatus;
};

KeyboardState& keyboardState()
{
    static KeyboardState instance;
    return instance;
}

// The key of one side a modifier event stands for.
quint8 sidedKey(quint8 virtualKey, quint8 scanCode, quint32 flags)
{
    switch (virtualKey) {
    case VkShift:
        return scanCode == 0x36 ? VkRShift : VkLShift;
    case VkControl:
        return (flags & ExtendedKey) ? VkRControl : VkLControl;
    case VkMenu:
        return (flags & ExtendedKey) ? VkRMenu : VkLMenu;
    default:
        return virtualKey;
    }
}

// The sided keys a virtual key asks about.
QList<quint8> keysOf(int virtualKey)
{
    switch (virtualKey) {
    case VkShift:
        return {VkLShift, VkRShift};
    case VkControl:
        return {VkLControl, VkRControl};
    case VkMenu:
        return {VkLMenu, VkRMenu};
    default:
        return {quint8(virtualKey)};
    }
}

const LayoutKey* layoutKey(const Layout& layout, quint32 virtualKey)
{
    const auto it = std::find_if(layout.begin(), layout.end(), [virtualKey](const LayoutKey& key) { return key.virtualKey == virtualKey; });
    return it == layout.end() ? nullptr : &*it;
}

// The X key codes of a sided virtual key on a display.
QList<KeyCode> keycodesOf(Desktop& desktop, quint8 sided, bool extended)
{
    if (const auto* key = layoutKey(desktop.layout, sided)) {
        return {KeyCode(key->keycode)};
    }
    const auto* fixed = fixedKey(sided);
    if (!fixed) {
        return {};
    }
    auto* display = xDisplay(desktop);
    const auto keycode = XKeysymToKeycode(display, extended ? fixed->extendedKeysym : fixed->keysym);
    return keycode ? QList<KeyCode>{keycode} : QList<KeyCode>{};
}

using x11::withErrorsNoted;

// The upper half of the OEM code page, which Alt with keypad digits types without a leading 0.
constexpr char16_t OemUpperHalf[] =
    u"\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5"
    u"\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2\u00A3\u00A5\u20A7\u0192"
    u"\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB"
    u"\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255D\u255C\u255B\u2510"
    u"\u2514\u2534\u252C\u251C\u2500\u253C\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u2567"
    u"\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590\u2580"
    u"\u03B1\u00DF\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5\u2229"
    u"\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2\u25A0\u00A0";

// 0x80..0x9F of the ANSI code page (Windows-1252); 0 where it has no character.
constexpr char16_t AnsiControlRange[] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// The character Alt with these keypad digits types: with a leading 0 the ANSI code page's,
// otherwise the OEM code page's, of the number modulo 256; 0 for none.
quint32 altNumpadCharacter(const QByteArray& digits)
{
    unsigned int code = 0;
    for (const char digit : digits) {
        code = (code * 10 + unsigned(digit - '0')) % 256;
    }
    if (code < 0x20 || code == 0x7F) {
        return 0;
    }
    if (code < 0x80) {
        return code;
    }
    if (digits.startsWith('0')) {
        return code < 0xA0 ? AnsiControlRange[code - 0x80] : code;
    }
    return OemUpperHalf[code - 0x80];
}

// Windows turns Alt held with keypad digits into a character of that code when Alt goes up; an X
// display knows no such thing, so the digits stop here and the character is typed after Alt's
// release. True when the event was taken by this (nothing else is to be sent for it).
bool playAltNumpad(Desktop& desktop, quint8 sided, bool press)
{
    if (sided == VkLMenu || sided == VkRMenu) {
        if (press) {
            desktop.altHeld = true;
            desktop.altDigits.clear();
            return false;
        }
        return false;
    }
    if (!desktop.altHeld) {
        return false;
    }
    if (sided >= VkNumpad0 && sided <= VkNumpad9) {
        if (press) {
            desktop.altDigits.append(char('0' + (sided - VkNumpad0)));
        }
        return true;
    }
    if (press) {
        // Any other key ends the entry.
        desktop.altDigits.clear();
    }
    return false;
}

// After Alt's release: types the character the entry asked for.
bool finishAltNumpad(Desktop& desktop, quint8 sided)
{
    if ((sided != VkLMenu && sided != VkRMenu) || !desktop.altHeld) {
        return true;
    }
    desktop.altHeld = false;
    const auto character = altNumpadCharacter(desktop.altDigits);
    desktop.altDigits.clear();
    if (character == 0) {
        return true;
    }
    const auto keysym = keysymOfCharacter(character);
    return typeKeysym(desktop, keysym, true) && typeKeysym(desktop, keysym, false);
}

bool deliver(Desktop& desktop, quint8 virtualKey, quint8 scanCode, quint32 flags)
{
    QMutexLocker locker(&desktop.mutex);
    auto* display = xDisplay(desktop);
    if (!display || desktop.failed) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    const auto sided = sidedKey(virtualKey, scanCode, flags);
    if (playAltNumpad(desktop, sided, !(flags & KeyUp))) {
        return true;
    }
    // The navigation keys without the extended flag are those of the keypad; a sided modifier
    // already names its key.
    const bool extended = (flags & ExtendedKey) && sided == virtualKey;
    const auto keycodes = keycodesOf(desktop, sided, extended);
    if (keycodes.isEmpty()) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    const bool press = !(flags & KeyUp);
    if (!withErrorsNoted(display, [&] { XTestFakeKeyEvent(display, keycodes.first(), press ? True : False, CurrentTime); })) {
        desktop.failed = true;
        setLastError(ErrorAccessDenied);
        return false;
    }
    return press || finishAltNumpad(desktop, sided);
}

void recordOnRecordingDesktop(quint8 virtualKey, quint8 scanCode, quint32 flags)
{
    auto& s = keyboardState();
    const auto sided = sidedKey(virtualKey, scanCode, flags);
    const bool press = !(flags & KeyUp);
    if (press && !s.down[sided]) {
        switch (sided) {
        case VkCapital:
            s.capsLock = !s.capsLock;
            break;
        case VkNumLock:
            s.numLock = !s.numLock;
            break;
        case VkScroll:
            s.scrollLock = !s.scrollLock;
            break;
        default:
            break;
        }
    }
    s.down[sided] = press;
}

const Layout& layoutOfCurrentDesktop(DesktopPointer& desktop)
{
    desktop = currentDesktop();
    return desktop->isRecording() || desktop->layout.isEmpty() ? usLayout() : desktop->layout;
}

// Down (bit 15) and, with toggled, the lock state (bit 0).
qint16 stateOf(int virtualKey, bool withToggle)
{
    qint16 result = 0;
    auto desktop = currentDesktop();
    if (desktop->isRecording()) {
        auto& s = keyboardState();
        QMutexLocker locker(&s.mutex);
        const auto keys = keysOf(virtualKey);
        if (std::any_of(keys.begin(), keys.end(), [&s](quint8 key) { return s.down[key]; })) {
            result = qint16(0x8000);
        }
        if (withToggle) {
            if ((virtualKey == VkCapital && s.capsLock) || (virtualKey == VkNumLock && s.numLock) ||
                (virtualKey == VkScroll && s.scrollLock)) {
                result |= 1;
            }
        }
        return result;
    }

    QMutexLocker locker(&desktop->mutex);
    auto* display = xDisplay(*desktop);
    if (!display || desktop->failed) {
        return 0;
    }
    char keymap[32] = {};
    unsigned int lockedModifiers = 0;
    unsigned int numLockMask = 0;
    const bool ok = withErrorsNoted(display, [&] {
        XQueryKeymap(display, keymap);
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
            lockedModifiers = state.locked_mods;
        }
        numLockMask = XkbKeysymToModifiers(display, XK_Num_Lock);
    });
    if (!ok) {
        return 0;
    }
    for (const auto sided : keysOf(virtualKey)) {
        for (const bool extended : {false, true}) {
            for (const auto keycode : keycodesOf(*desktop, sided, extended)) {
                if (keymap[keycode / 8] & (1 << (keycode % 8))) {
                    result = qint16(0x8000);
                }
            }
        }
    }
    if (withToggle && ((virtualKey == VkCapital && (lockedModifiers & LockMask)) ||
                       (virtualKey == VkNumLock && numLockMask && (lockedModifiers & numLockMask)))) {
        result |= 1;
    }
    return result;
}

}

const Layout& usLayout()
{
    static const Layout layout = [] {
        Layout keys;
        for (const auto& key : TypingBlock) {
            if (key.unshifted) {
                keys.append({key.keycode, key.virtualKey, {quint32(uchar(key.unshifted)), quint32(uchar(key.shifted))}});
            }
        }
        return keys;
    }();
    return layout;
}

Desktop::~Desktop()
{
    if (display) {
        auto* x = static_cast<Display*>(display);
        releaseSpareKeycodes(*this);
        withErrorsNoted(x, [] {});
        XCloseDisplay(x);
    }
}

bool checkReachable(Desktop& desktop)
{
    if (desktop.isRecording()) {
        return true;
    }
    QMutexLocker locker(&desktop.mutex);
    auto* display = xDisplay(desktop);
    if (!display || desktop.failed) {
        return false;
    }
    // Asked several times per capture cycle, so no round trip: a display that went away has
    // closed its end of the connection, which turns readable (end of file, hang-up) at once,
    // while a live display with nothing to say leaves it quiet.
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&connection, 1, 0) == 0) {
        return true;
    }
    // Something came: events, or the end. A hang-up is the end; otherwise reading tells, as a
    // lost connection runs the display's exit handler, which notes the failure (a connection
    // whose loss Xlib handled before says so only by the hang-up).
    x11::t_failed = false;
    XEventsQueued(display, QueuedAfterReading);
    if (x11::t_failed || (connection.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        desktop.failed = true;
    }
    return !desktop.failed;
}

// Xlib's own handler of a broken connection ends the process before a display's exit handler
// could keep it alive; this one only returns, so each display's exit handler decides (ours keeps
// the process, Xlib's default one still ends it).
int returnFromIoError(Display*)
{
    return 0;
}

DesktopPointer openDesktop()
{
    auto desktop = std::make_shared<Desktop>();
    desktop->displayName = qgetenv("DISPLAY");
    if (desktop->isRecording()) {
        return desktop;
    }
    auto* display = XOpenDisplay(desktop->displayName.constData());
    if (!display) {
        desktop->failed = true;
        return desktop;
    }
    XSetIOErrorExitHandler(display, x11::survive, nullptr);
    static std::once_flag ioErrorHandlerSet;
    std::call_once(ioErrorHandlerSet, [] { XSetIOErrorHandler(returnFromIoError); });
    desktop->display = display;
    withErrorsNoted(display, [&] { desktop->layout = layoutOf(display); });
    return desktop;
}

}

namespace standin::keyboard
{

using namespace detail::keyboard;

bool keybdEvent(quint8 virtualKey, quint8 scanCode, quint32 flags, quintptr extraInfo)
{
    auto desktop = currentDesktop();
    bool delivered = false;
    bool ok = true;
    if (desktop->isRecording()) {
        auto& s = keyboardState();
        QMutexLocker locker(&s.mutex);
        recordOnRecordingDesktop(virtualKey, scanCode, flags);
    } else {
        delivered = deliver(*desktop, virtualKey, scanCode, flags);
        ok = delivered;
    }
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    s.events.append({virtualKey, scanCode, flags, extraInfo, delivered});
    if (s.events.size() > MaximumRecords) {
        s.events.removeFirst();
    }
    return ok;
}

quint32 mapVirtualKey(quint32 code, quint32 mapType)
{
    DesktopPointer desktop;
    const auto& layout = layoutOfCurrentDesktop(desktop);
    switch (mapType) {
    case VkToVsc:
        if (const auto* key = layoutKey(layout, code)) {
            return key->keycode - 8u;
        }
        if (const auto* fixed = fixedKey(code)) {
            return fixed->scanCode;
        }
        return 0;
    case VscToVk:
    case VscToVkEx: {
        if (code == 0) {
            return 0;
        }
        const auto it = std::find_if(layout.begin(), layout.end(), [code](const LayoutKey& key) { return key.keycode == code + 8; });
        if (it != layout.end()) {
            return it->virtualKey;
        }
        for (const auto& fixed : FixedKeys) {
            if (fixed.scanCode == code) {
                return mapType == VscToVkEx ? sidedKey(fixed.virtualKey, quint8(code), 0) : fixed.virtualKey;
            }
        }
        return 0;
    }
    case VkToChar: {
        if (const auto* key = layoutKey(layout, code)) {
            const auto character = key->keysyms[0];
            return character >= 'a' && character <= 'z' ? character - 'a' + 'A' : (character <= 0xFF ? character : 0);
        }
        if (code >= 0x60 && code <= 0x69) {
            return '0' + (code - 0x60);
        }
        static const QHash<quint32, quint32> characters{{VkBack, 0x08}, {VkTab, 0x09}, {VkReturn, 0x0D},
                                                        {VkEscape, 0x1B}, {VkSpace, ' '},   {VkMultiply, '*'},
                                                        {VkAdd, '+'},     {VkSubtract, '-'}, {VkDecimal, '.'},
                                                        {VkDivide, '/'}};
        return characters.value(code, 0);
    }
    default:
        setLastError(ErrorInvalidParameter);
        return 0;
    }
}

qint16 vkKeyScan(char16_t character)
{
    DesktopPointer desktop;
    const auto& layout = layoutOfCurrentDesktop(desktop);
    // Latin-1 keysyms are the characters themselves; others have the Unicode form.
    const quint32 keysym = character <= 0xFF ? quint32(character) : (0x01000000u | character);
    for (int level = 0; level < 2; ++level) {
        for (const auto& key : layout) {
            if (key.keysyms[level] == keysym) {
                return qint16((level ? 0x100 : 0) | key.virtualKey);
            }
        }
    }
    return -1;
}

qint16 vkKeyScanA(char character)
{
    return vkKeyScan(char16_t(uchar(character)));
}

qint16 keyState(int virtualKey)
{
    return stateOf(virtualKey, true);
}

qint16 asyncKeyState(int virtualKey)
{
    if (const auto held = detail::keyboardhook::heldState(virtualKey)) {
        return *held ? qint16(0x8000) : qint16(0);
    }
    return stateOf(virtualKey, false);
}

desktop::WindowId foregroundWindow()
{
    {
        auto& s = keyboardState();
        QMutexLocker locker(&s.mutex);
        if (s.foreground) {
            return *s.foreground;
        }
    }
    auto desktop = currentDesktop();
    if (!desktop->isRecording()) {
        QMutexLocker locker(&desktop->mutex);
        if (auto* display = xDisplay(*desktop); display && !desktop->failed) {
            ::Window focus = None;
            int revert = 0;
            withErrorsNoted(display, [&] { XGetInputFocus(display, &focus, &revert); });
            // None and PointerRoot are no windows.
            if (focus > PointerRoot) {
                return desktop::WindowId(focus);
            }
        }
    }
    const auto windows = desktop::windows();
    return windows.isEmpty() ? 0 : windows.first().id;
}

desktop::WindowId relatedWindow(desktop::WindowId window, WindowRelation relation)
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    if (relation == WindowRelation::Child) {
        const auto children = s.children.value(window);
        return children.isEmpty() ? 0 : children.first();
    }
    for (const auto& siblings : std::as_const(s.children)) {
        const auto index = siblings.indexOf(window);
        if (index >= 0) {
            return index + 1 < siblings.size() ? siblings[index + 1] : 0;
        }
    }
    return 0;
}

bool isWindow(desktop::WindowId window)
{
    if (window == 0) {
        return false;
    }
    {
        auto& s = keyboardState();
        QMutexLocker locker(&s.mutex);
        if ((s.foreground && *s.foreground == window) || s.children.contains(window)) {
            return true;
        }
        for (const auto& siblings : std::as_const(s.children)) {
            if (siblings.contains(window)) {
                return true;
            }
        }
    }
    const auto windows = desktop::windows();
    return std::any_of(windows.begin(), windows.end(), [window](const desktop::Window& w) { return w.id == window; }) ||
           window == foregroundWindow();
}

desktop::WindowId defaultImeWindow(desktop::WindowId window)
{
    return window == 0 ? 0 : (window | ImeWindowFlag);
}

qintptr sendMessage(desktop::WindowId window, quint32 message, quintptr wParam, qintptr lParam)
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    s.messages.append({window, message, wParam, lParam});
    if (s.messages.size() > MaximumRecords) {
        s.messages.removeFirst();
    }
    if ((window & ImeWindowFlag) && message == WmImeControl && wParam == ImcGetOpenStatus) {
        return s.imeOpenStatus.value(window & ~ImeWindowFlag, 0);
    }
    return 0;
}

}

namespace standin::testing
{

using detail::keyboard::keyboardState;

QList<KeyEvent> keyEvents()
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    return s.events;
}

QList<WindowMessage> windowMessages()
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    return s.messages;
}

void resetKeyboard()
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    s.events.clear();
    s.messages.clear();
    s.down.fill(false);
    s.capsLock = false;
    s.numLock = false;
    s.scrollLock = false;
    s.foreground.reset();
    s.children.clear();
    s.imeOpenStatus.clear();
}

void setForegroundWindow(desktop::WindowId window)
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    s.foreground = window;
}

void setChildWindows(desktop::WindowId parent, const QList<desktop::WindowId>& children)
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    s.children.insert(parent, children);
}

void setImeOpenStatus(desktop::WindowId window, qintptr status)
{
    auto& s = keyboardState();
    QMutexLocker locker(&s.mutex);
    s.imeOpenStatus.insert(window, status);
}

}
