#include "vncPointer.h"

// The pointer is not injected yet: a PointerEvent is only remembered.

void InjectPointerEvent(vncServer*, const PointerSessionContext&, PointerSessionState& state, uint8_t buttonMask,
                        uint16_t x, uint16_t y)
{
    state.lastButtonMask = buttonMask;
    state.lastPointerX = x;
    state.lastPointerY = y;
}
