#pragma once

#include <cstdint>

// Keyboard input of the viewers, injected into the session's desktop.

// One key of a viewer's KeyEvent: the X keysym and whether it went down or up.
void InjectKeysym(uint32_t keysym, bool down);
// One press or release of a virtual key (flags: key-up 2, extended 1), with its scan code.
void InjectKeyEvent(uint8_t virtualKey, uint8_t scanCode, uint32_t flags, uintptr_t extraInfo);
// Lets go of every modifier key a viewer left pressed.
void ReleaseModifierKeys();

#include <atomic>
#include <map>

// Turns the keysyms of viewers' key events into key input on the input desktop: keys of the key
// table as their virtual keys, characters with the modifiers the local layout needs (or Alt and
// the keypad where it has no key for them), dead keys composed with the next letter, other
// characters as Unicode input; Ctrl+Alt+Del goes to the service, the Hangul/Kana key toggles the
// input method of the foreground window. One object for the process, built when the plug-in
// loads.
class KeysymInjector
{
public:
    KeysymInjector();

    void KeyEvent(uint32_t keysym, bool down);

    // The process-wide injector InjectKeysym uses.
    static KeysymInjector& Instance();

    // The character (Unicode code point) a keysym outside Latin-1 stands for; 0 for none.
    static uint32_t KeysymToUnicode(uint32_t keysym);
    // The Latin-1 character a dead key makes of a character; the character itself when it
    // makes none.
    static uint32_t Compose(uint32_t deadKey, uint32_t character);

    // The dead key waiting for the next character press, 0 for none (shared by every viewer).
    static uint32_t PendingDeadKey();

private:
    void ToggleInputMethod();
    void TypeWithAltNumpad(uint32_t code);

    std::map<uint32_t, uint8_t> vkMap;
    std::map<uint32_t, uint8_t> flagMap;

    static std::atomic<uint32_t> pendingDeadKey;
};
