#pragma once

#include <QtGlobal>

#include <optional>

#include "Standin.h"

// The function, editing, keypad and modifier keys that arrive as X11 keysyms (the key codes of
// the remote-framebuffer protocol) and the Windows virtual key each of them is typed with. One
// table for everything that turns keysyms into key input: the simulated logon and the built-in
// VNC server's keyboard injection.
namespace standin::keyboard
{

struct KeysymKey
{
    quint32 keysym = 0;
    quint8 virtualKey = 0;
    // Sent with the extended-key flag (the keys of the right-hand block and the right modifiers).
    bool extended = false;
};

// Every row, in ascending keysym order (98 rows).
STANDIN_EXPORT const KeysymKey* keysymKeys(int* count);

// The row of a keysym; nothing when the table does not list it.
STANDIN_EXPORT std::optional<KeysymKey> findKeysymKey(quint32 keysym);

}
