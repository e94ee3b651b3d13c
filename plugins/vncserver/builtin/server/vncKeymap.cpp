#include "vncKeymap.h"

// Keys are not injected yet: the viewers' key events are accepted and dropped.

void InjectKeysym(uint32_t, bool)
{
}

void InjectKeyEvent(uint8_t, uint8_t, uint32_t, uintptr_t)
{
}

void ReleaseModifierKeys()
{
}
