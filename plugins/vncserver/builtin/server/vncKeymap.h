#pragma once

#include <cstdint>

// Keyboard input of the viewers, injected into the session's desktop.

// One key of a viewer's KeyEvent: the X keysym and whether it went down or up.
void InjectKeysym(uint32_t keysym, bool down);
// One press or release of a virtual key (flags: key-up 2, extended 1), with its scan code.
void InjectKeyEvent(uint8_t virtualKey, uint8_t scanCode, uint32_t flags, uintptr_t extraInfo);
// Lets go of every modifier key a viewer left pressed.
void ReleaseModifierKeys();
