#pragma once

#include <QList>
#include <QPoint>

#include "Standin.h"

// Synthetic input beside the plain key events of Keyboard.h: batches of key and pointer input
// (Unicode characters among them), the older pointer call, and the metrics of the pointer and the
// virtual screen. It acts on the same desktop as Keyboard.h: on an X display every event goes
// there through XTest, on the recording desktop it is only kept. Every call is recorded
// (standin::testing::sentInputs).
//
// Pointer coordinates with the absolute flag are normalised: 0 to 65535 span the primary monitor,
// or the whole virtual screen with the virtual-desk flag. Wheel data is in steps of 120 (one
// notch); an X display gets one press and release of button 4 (away from the user) or 5 per notch.
//
// A Unicode character has no key of its own on X: a key code that the display's mapping leaves
// empty is bound to the character for its press and release. The binding stays until the key
// code is needed for another character or the desktop is closed, so a window that looks the key
// code up after the release still finds the character.
namespace standin::input
{

enum class InputType : quint32 {
    Mouse = 0,
    Keyboard = 1
};

enum MouseFlag : quint32 {
    MouseMove = 0x0001,
    MouseLeftDown = 0x0002,
    MouseLeftUp = 0x0004,
    MouseRightDown = 0x0008,
    MouseRightUp = 0x0010,
    MouseMiddleDown = 0x0020,
    MouseMiddleUp = 0x0040,
    MouseWheel = 0x0800,
    MouseVirtualDesk = 0x4000,
    MouseAbsolute = 0x8000
};

// Key flags beside those of Keyboard.h (extended key 1, key up 2).
enum KeyFlag : quint32 {
    KeyUnicode = 0x4
};

constexpr qint32 WheelDelta = 120;

struct MouseInput
{
    qint32 dx = 0;
    qint32 dy = 0;
    quint32 mouseData = 0;
    quint32 flags = 0;
    quint32 time = 0;
    quintptr extraInfo = 0;
};

struct KeyboardInput
{
    quint16 virtualKey = 0;
    // The character (a UTF-16 code unit) with KeyUnicode, else the scan code.
    quint16 scanCode = 0;
    quint32 flags = 0;
    quint32 time = 0;
    quintptr extraInfo = 0;
};

struct Input
{
    InputType type = InputType::Mouse;
    MouseInput mouse;
    KeyboardInput keyboard;
};

// Injects a batch of inputs in order; the number injected. 0 (ErrorInvalidParameter) when size
// is not the size of Input; a batch stops at the first input that could not be delivered.
STANDIN_EXPORT quint32 sendInput(quint32 count, const Input* inputs, int size);

// One pointer event; no result.
STANDIN_EXPORT void mouseEvent(quint32 flags, qint32 dx, qint32 dy, quint32 data, quintptr extraInfo);

enum SystemMetric : int {
    MetricSwapButton = 23,
    MetricXVirtualScreen = 76,
    MetricYVirtualScreen = 77,
    MetricCxVirtualScreen = 78,
    MetricCyVirtualScreen = 79
};

// SWAPBUTTON: non-zero when the first and third pointer buttons are swapped (the display's
// pointer mapping). The virtual screen: its corner in screen coordinates and its size. 0 for
// any other metric.
STANDIN_EXPORT int systemMetric(int index);

}

namespace standin::testing
{

struct SentInput
{
    enum Source {
        SendInput,
        MouseEvent
    };

    input::Input input;
    Source source = SendInput;
    // Whether it reached an X display.
    bool delivered = false;
};

// The inputs of sendInput and mouseEvent, oldest first (at most the latest 100000).
STANDIN_EXPORT QList<SentInput> sentInputs();
// Where the injected pointer is on the recording desktop (screen coordinates).
STANDIN_EXPORT QPoint recordedPointerPosition();
// Whether the recording desktop's pointer buttons are swapped.
STANDIN_EXPORT void setSwapButtons(bool swapped);
// Clears the records, the recorded pointer and the scripted swap (reset() does this too).
STANDIN_EXPORT void resetInput();

}
