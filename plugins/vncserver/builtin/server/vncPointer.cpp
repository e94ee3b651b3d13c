#include "vncPointer.h"

#include "standin/Input.h"
#include "vncServer.h"
#include "vncSettings.h"

using namespace standin::input;

namespace
{

constexpr uint8_t LeftBit = 0x01;
constexpr uint8_t MiddleBit = 0x02;
constexpr uint8_t RightBit = 0x04;
constexpr uint8_t WheelUpBit = 0x08;
constexpr uint8_t WheelDownBit = 0x10;

// The flag of a button whose bit changed: its press when the bit is set now, else its release.
uint32_t buttonFlag(uint8_t mask, uint8_t bit, uint32_t downFlag, uint32_t upFlag)
{
    return (mask & bit) ? downFlag : upFlag;
}

}

void InjectPointerEvent(vncServer* server, const PointerSessionContext& context, PointerSessionState& state,
                        uint8_t buttonMask, uint16_t x, uint16_t y)
{
    x = uint16_t(x * context.scale);
    y = uint16_t(y * context.scale);

    uint32_t flags = MouseAbsolute;
    if (x != state.lastPointerX || y != state.lastPointerY) {
        flags |= MouseMove;
    }

    const uint8_t changed = buttonMask ^ state.lastButtonMask;
    const bool swapped = systemMetric(MetricSwapButton) != 0;
    if (changed & LeftBit) {
        flags |= swapped ? buttonFlag(buttonMask, LeftBit, MouseRightDown, MouseRightUp)
                         : buttonFlag(buttonMask, LeftBit, MouseLeftDown, MouseLeftUp);
    }
    if (changed & MiddleBit) {
        flags |= buttonFlag(buttonMask, MiddleBit, MouseMiddleDown, MouseMiddleUp);
    }
    if (changed & RightBit) {
        flags |= swapped ? buttonFlag(buttonMask, RightBit, MouseLeftDown, MouseLeftUp)
                         : buttonFlag(buttonMask, RightBit, MouseRightDown, MouseRightUp);
    }

    int32_t wheel = 0;
    if (context.tightRequested) {
        // A viewer that speaks Tight holds the wheel bit for as long as the notch lasts.
        const uint8_t rising = buttonMask & ~state.lastButtonMask;
        if (rising & WheelUpBit) {
            wheel = WheelDelta;
        } else if (rising & WheelDownBit) {
            wheel = -WheelDelta;
        }
    } else {
        if (buttonMask & WheelUpBit) {
            wheel = WheelDelta;
        }
        if (buttonMask & WheelDownBit) {
            wheel = -WheelDelta;
        }
    }
    if (wheel != 0) {
        flags |= MouseWheel;
    }

    int width = 0;
    int height = 0;
    int depth = 0;
    server->GetScreenInfo(width, height, depth);
    const uintptr_t extraInfo = server->MarkInjectedInput() ? InjectedPointerMarker : 0;

    // A screen one pixel wide or high (or none) has no span to normalise over: nothing is injected.
    if (context.pointerAbsolute) {
        if (width > 1 && height > 1) {
            const auto dx = int32_t((int64_t(int32_t(x) + context.screenOffsetX) * 65535) / (width - 1));
            const auto dy = int32_t((int64_t(int32_t(y) + context.screenOffsetY) * 65535) / (height - 1));
            mouseEvent(flags, dx, dy, uint32_t(wheel), extraInfo);
        }
    } else {
        flags |= MouseVirtualDesk;
        const auto* settings = vncSettings::current();
        int32_t nx = int32_t(x) + context.screenOffsetX;
        int32_t ny = int32_t(y) + context.screenOffsetY;
        if (!settings || settings->EnableDriver == 0) {
            nx += context.pointerOriginX - systemMetric(MetricXVirtualScreen);
            ny += context.pointerOriginY - systemMetric(MetricYVirtualScreen);
        }
        const int virtualWidth = systemMetric(MetricCxVirtualScreen);
        const int virtualHeight = systemMetric(MetricCyVirtualScreen);
        if (virtualWidth > 1 && virtualHeight > 1) {
            Input input;
            input.type = InputType::Mouse;
            input.mouse.dx = int32_t((int64_t(nx) * 65535) / (virtualWidth - 1));
            input.mouse.dy = int32_t((int64_t(ny) * 65535) / (virtualHeight - 1));
            input.mouse.mouseData = uint32_t(wheel);
            input.mouse.flags = flags;
            input.mouse.time = 0;
            input.mouse.extraInfo = extraInfo;
            sendInput(1, &input, int(sizeof(Input)));
        }
    }

    state.lastButtonMask = buttonMask;
    state.lastPointerX = x;
    state.lastPointerY = y;
}
