#pragma once

#include <cstdint>

// The character (a Unicode code point) of a keysym of X11's legacy character sets (the blocks
// from Latin-2 to the currency signs, 0x01A1 to 0x20AC); 0 for any other keysym and for a keysym
// of those blocks that has no character.
uint32_t LegacyKeysymCharacter(uint32_t keysym);
