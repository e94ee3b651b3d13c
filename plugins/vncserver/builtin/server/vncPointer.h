#pragma once

#include <cstdint>

class vncServer;

// What a session remembers of its viewer's pointer between PointerEvents.
struct PointerSessionState { uint8_t lastButtonMask = 0; uint16_t lastPointerX = 0; uint16_t lastPointerY = 0; };
// The session's values a PointerEvent is translated with.
struct PointerSessionContext { int scale = 1; int screenOffsetX = 0; int screenOffsetY = 0;
    int pointerOriginX = 0; int pointerOriginY = 0; bool pointerAbsolute = false; bool tightRequested = false; };
// steps after the 5-byte read: scale, flags, buttons, wheel, normalisation, injection, record (not TriggerUpdate)
void InjectPointerEvent(vncServer *server, const PointerSessionContext &context, PointerSessionState &state,
                        uint8_t buttonMask, uint16_t x, uint16_t y);
