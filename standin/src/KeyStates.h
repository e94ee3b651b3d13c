#pragma once

#include <optional>

// What the low-level keyboard hook knows of the keys: while a grabbed event is handed to the
// hooks, the modifiers that event carries; otherwise the keys of events that went through the
// hooks unswallowed. The one key-state query (keyboard::asyncKeyState) asks here first.
namespace standin::detail::keyboardhook
{

// Down or up as the hook knows it; nothing when it knows nothing of the key.
std::optional<bool> heldState(int vkCode);

}
