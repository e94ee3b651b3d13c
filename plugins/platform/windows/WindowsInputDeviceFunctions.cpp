#include "KeyboardShortcutTrapper.h"
#include "WindowsInputDeviceFunctions.h"

namespace
{

// Traps nothing until the keyboard hook is there.
class WindowsKeyboardShortcutTrapper : public KeyboardShortcutTrapper
{
public:
    using KeyboardShortcutTrapper::KeyboardShortcutTrapper;

    void setEnabled(bool on) override
    {
        Q_UNUSED(on)
    }
};

}

void WindowsInputDeviceFunctions::enableInputDevices()
{
    m_inputDevicesDisabled = false;
}

void WindowsInputDeviceFunctions::disableInputDevices()
{
    m_inputDevicesDisabled = true;
}

KeyboardShortcutTrapper* WindowsInputDeviceFunctions::createKeyboardShortcutTrapper(QObject* parent)
{
    return new WindowsKeyboardShortcutTrapper(parent);
}
