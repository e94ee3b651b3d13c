#include <QElapsedTimer>
#include <QMutex>

#include <algorithm>
#include <cstdlib>

// Qt before X11: the X headers define macros that clash with names in Qt's headers.
#include "KeyboardDesktop.h"
#include "standin/Desktop.h"
#include "standin/Input.h"
#include "standin/Keyboard.h"
#include "standin/Screen.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "X11Errors.h"

namespace standin::detail::keyboard
{

namespace
{

// A few are enough: one per character in flight to a window that has not read its keys yet.
constexpr int MaximumSpareKeycodes = 16;

Display* xDisplay(const Desktop& desktop)
{
    return static_cast<Display*>(desktop.display);
}

void findSpareKeycodes(Desktop& desktop)
{
    desktop.spareKeycodesSearched = true;
    auto* display = xDisplay(desktop);
    int minimum = 0;
    int maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym* keysyms = nullptr;
    x11::withErrorsNoted(display, [&] {
        keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    });
    if (!keysyms) {
        return;
    }
    // From the top: the low key codes are the keys of real keyboards.
    for (int keycode = maximum; keycode >= minimum && desktop.spareKeycodes.size() < MaximumSpareKeycodes; --keycode) {
        const KeySym* row = keysyms + (keycode - minimum) * perKeycode;
        if (std::all_of(row, row + perKeycode, [](KeySym keysym) { return keysym == NoSymbol; })) {
            desktop.spareKeycodes.append(quint8(keycode));
            desktop.spareBindings.append(0);
        }
    }
    XFree(keysyms);
}

bool bindKeycode(Display* display, quint8 keycode, quint32 keysym)
{
    KeySym keysyms[2] = {KeySym(keysym), KeySym(keysym)};
    return x11::withErrorsNoted(display, [&] { XChangeKeyboardMapping(display, keycode, keysym ? 2 : 1, keysyms, 1); });
}

}

quint32 keysymOfCharacter(quint32 character)
{
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
        return character;
    }
    return 0x01000000u | character;
}

bool typeKeysym(Desktop& desktop, quint32 keysym, bool press)
{
    auto* display = xDisplay(desktop);
    if (!desktop.spareKeycodesSearched) {
        findSpareKeycodes(desktop);
    }
    auto slot = int(desktop.spareBindings.indexOf(keysym));
    if (slot < 0) {
        if (desktop.spareKeycodes.isEmpty()) {
            setLastError(ErrorInvalidParameter);
            return false;
        }
        slot = desktop.nextSpare;
        desktop.nextSpare = (slot + 1) % int(desktop.spareKeycodes.size());
        if (!bindKeycode(display, desktop.spareKeycodes[slot], keysym)) {
            desktop.failed = true;
            setLastError(ErrorAccessDenied);
            return false;
        }
        desktop.spareBindings[slot] = keysym;
    }
    const auto keycode = desktop.spareKeycodes[slot];
    if (!x11::withErrorsNoted(display, [&] { XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime); })) {
        desktop.failed = true;
        setLastError(ErrorAccessDenied);
        return false;
    }
    return true;
}

void releaseSpareKeycodes(Desktop& desktop)
{
    auto* display = xDisplay(desktop);
    if (!display || desktop.failed) {
        return;
    }
    for (int slot = 0; slot < desktop.spareKeycodes.size(); ++slot) {
        if (desktop.spareBindings[slot] != 0) {
            bindKeycode(display, desktop.spareKeycodes[slot], 0);
            desktop.spareBindings[slot] = 0;
        }
    }
}

}

namespace standin::input
{

namespace
{

using detail::keyboard::Desktop;
using detail::keyboard::DesktopPointer;

constexpr int MaximumRecords = 100000;

struct InputState
{
    QMutex mutex;
    QList<testing::SentInput> records;
    QPoint pointer;
    bool swapped = false;
};

InputState& inputState()
{
    static InputState instance;
    return instance;
}

void record(const Input& input, testing::SentInput::Source source, bool delivered)
{
    auto& s = inputState();
    QMutexLocker locker(&s.mutex);
    s.records.append({input, source, delivered});
    if (s.records.size() > MaximumRecords) {
        s.records.removeFirst();
    }
}

// One normalised coordinate (0..65535) as a pixel of a span that starts at origin.
int pixelOf(qint32 normalised, int origin, int length)
{
    const qint64 clamped = std::clamp<qint64>(normalised, 0, 65535);
    return origin + int((clamped * (length - 1) + 32767) / 65535);
}

// The screen's geometry as pointer input needs it: the virtual screen (in the display's own
// coordinates, its corner at 0, 0), its corner in screen coordinates and the primary monitor.
struct ScreenGeometry
{
    QRect virtualScreen;
    QPoint origin;
    QRect primary;
};

// Pointer events come many a second; the monitors are read anew at most this often.
constexpr int GeometryLifetimeMs = 500;

ScreenGeometry screenGeometry()
{
    static QMutex mutex;
    static ScreenGeometry cached;
    static QByteArray cachedDisplay;
    static QElapsedTimer age;
    QRect virtualScreen;
    if (const auto format = screen::format()) {
        virtualScreen = QRect(0, 0, format->width, format->height);
    }
    QMutexLocker locker(&mutex);
    const auto display = qgetenv("DISPLAY");
    if (!age.isValid() || age.hasExpired(GeometryLifetimeMs) || display != cachedDisplay ||
        virtualScreen != cached.virtualScreen) {
        ScreenGeometry geometry;
        geometry.virtualScreen = virtualScreen;
        const auto monitors = desktop::monitors();
        const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const desktop::Monitor& m) { return m.primary; });
        if (primary != monitors.end()) {
            geometry.primary = primary->geometry;
        } else if (!monitors.isEmpty()) {
            geometry.primary = monitors.first().geometry;
        } else {
            geometry.primary = virtualScreen;
        }
        // Screen coordinates put the primary monitor's corner at 0, 0.
        geometry.origin = -geometry.primary.topLeft();
        cached = geometry;
        cachedDisplay = display;
        age.start();
    }
    return cached;
}

QPoint targetOf(const MouseInput& mouse, const QPoint& current)
{
    if (!(mouse.flags & MouseAbsolute)) {
        return current + QPoint(mouse.dx, mouse.dy);
    }
    const auto geometry = screenGeometry();
    const auto area = (mouse.flags & MouseVirtualDesk) ? geometry.virtualScreen : geometry.primary;
    if (area.isEmpty()) {
        return current;
    }
    return {pixelOf(mouse.dx, area.x(), area.width()), pixelOf(mouse.dy, area.y(), area.height())};
}

// The buttons of a pointer event in the order they act, as X button numbers with press or release.
QList<QPair<unsigned int, bool>> buttonsOf(const MouseInput& mouse)
{
    QList<QPair<unsigned int, bool>> buttons;
    const std::pair<quint32, QPair<unsigned int, bool>> table[] = {
        {MouseLeftDown, {1, true}},    {MouseLeftUp, {1, false}},   {MouseRightDown, {3, true}},
        {MouseRightUp, {3, false}},    {MouseMiddleDown, {2, true}}, {MouseMiddleUp, {2, false}},
    };
    for (const auto& [flag, button] : table) {
        if (mouse.flags & flag) {
            buttons.append(button);
        }
    }
    if (mouse.flags & MouseWheel) {
        const auto data = qint32(mouse.mouseData);
        const unsigned int button = data > 0 ? 4 : 5;
        for (int notch = 0; notch < std::abs(data) / WheelDelta; ++notch) {
            buttons.append({button, true});
            buttons.append({button, false});
        }
    }
    return buttons;
}

bool injectMouse(const MouseInput& mouse)
{
    const auto desktop = detail::keyboard::currentDesktop();
    if (desktop->isRecording()) {
        if (mouse.flags & MouseMove) {
            const auto origin = screenGeometry().origin;
            auto& s = inputState();
            QPoint current;
            {
                QMutexLocker locker(&s.mutex);
                current = s.pointer - origin;
            }
            const auto target = targetOf(mouse, current) + origin;
            QMutexLocker locker(&s.mutex);
            s.pointer = target;
        }
        return false;
    }
    // Read before the desktop is locked: the monitors come through a connection of their own.
    const bool absolute = (mouse.flags & MouseMove) && (mouse.flags & MouseAbsolute);
    const auto target = absolute ? targetOf(mouse, {}) : QPoint();

    QMutexLocker locker(&desktop->mutex);
    auto* display = static_cast<Display*>(desktop->display);
    if (!display || desktop->failed) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    const bool ok = detail::x11::withErrorsNoted(display, [&] {
        if (mouse.flags & MouseMove) {
            if (absolute) {
                XTestFakeMotionEvent(display, DefaultScreen(display), target.x(), target.y(), CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(display, mouse.dx, mouse.dy, CurrentTime);
            }
        }
        for (const auto& button : buttonsOf(mouse)) {
            XTestFakeButtonEvent(display, button.first, button.second ? True : False, CurrentTime);
        }
    });
    if (!ok) {
        desktop->failed = true;
        setLastError(ErrorAccessDenied);
    }
    return ok;
}

// A character typed as Windows types a packet key: the press brings the character, the release
// ends it. Nothing reaches the recording desktop.
bool injectCharacter(const KeyboardInput& key)
{
    const auto desktop = detail::keyboard::currentDesktop();
    if (desktop->isRecording()) {
        return false;
    }
    QMutexLocker locker(&desktop->mutex);
    if (!desktop->display || desktop->failed) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    return detail::keyboard::typeKeysym(*desktop, detail::keyboard::keysymOfCharacter(key.scanCode), !(key.flags & keyboard::KeyUp));
}

bool pointerButtonsSwapped()
{
    const auto desktop = detail::keyboard::currentDesktop();
    if (desktop->isRecording()) {
        auto& s = inputState();
        QMutexLocker locker(&s.mutex);
        return s.swapped;
    }
    QMutexLocker locker(&desktop->mutex);
    auto* display = static_cast<Display*>(desktop->display);
    if (!display || desktop->failed) {
        return false;
    }
    unsigned char map[32] = {};
    int count = 0;
    detail::x11::withErrorsNoted(display, [&] { count = XGetPointerMapping(display, map, int(sizeof(map))); });
    return count >= 3 && map[0] == 3 && map[2] == 1;
}

}

quint32 sendInput(quint32 count, const Input* inputs, int size)
{
    if (size != int(sizeof(Input)) || (count > 0 && !inputs)) {
        setLastError(ErrorInvalidParameter);
        return 0;
    }
    quint32 sent = 0;
    for (quint32 i = 0; i < count; ++i) {
        const auto& input = inputs[i];
        bool delivered = false;
        bool ok = true;
        if (input.type == InputType::Mouse) {
            delivered = injectMouse(input.mouse);
            ok = delivered || detail::keyboard::currentDesktop()->isRecording();
        } else if (input.keyboard.flags & KeyUnicode) {
            delivered = injectCharacter(input.keyboard);
            ok = delivered || detail::keyboard::currentDesktop()->isRecording();
        } else {
            const auto& key = input.keyboard;
            ok = keyboard::keybdEvent(quint8(key.virtualKey), quint8(key.scanCode), key.flags, key.extraInfo);
            delivered = ok && !detail::keyboard::currentDesktop()->isRecording();
        }
        record(input, testing::SentInput::SendInput, delivered);
        if (!ok) {
            break;
        }
        ++sent;
    }
    return sent;
}

void mouseEvent(quint32 flags, qint32 dx, qint32 dy, quint32 data, quintptr extraInfo)
{
    Input input;
    input.type = InputType::Mouse;
    input.mouse = {dx, dy, data, flags, 0, extraInfo};
    const bool delivered = injectMouse(input.mouse);
    record(input, testing::SentInput::MouseEvent, delivered);
}

int systemMetric(int index)
{
    switch (index) {
    case MetricSwapButton:
        return pointerButtonsSwapped() ? 1 : 0;
    case MetricXVirtualScreen:
        return screenGeometry().origin.x();
    case MetricYVirtualScreen:
        return screenGeometry().origin.y();
    case MetricCxVirtualScreen:
        return screenGeometry().virtualScreen.width();
    case MetricCyVirtualScreen:
        return screenGeometry().virtualScreen.height();
    default:
        return 0;
    }
}

}

namespace standin::testing
{

QList<SentInput> sentInputs()
{
    auto& s = input::inputState();
    QMutexLocker locker(&s.mutex);
    return s.records;
}

QPoint recordedPointerPosition()
{
    auto& s = input::inputState();
    QMutexLocker locker(&s.mutex);
    return s.pointer;
}

void setSwapButtons(bool swapped)
{
    auto& s = input::inputState();
    QMutexLocker locker(&s.mutex);
    s.swapped = swapped;
}

void resetInput()
{
    auto& s = input::inputState();
    QMutexLocker locker(&s.mutex);
    s.records.clear();
    s.pointer = {};
    s.swapped = false;
}

}
