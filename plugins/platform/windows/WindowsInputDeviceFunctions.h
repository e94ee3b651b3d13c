#pragma once

#include "PlatformInputDeviceFunctions.h"

// Local input devices. The stand-in has no input facilities yet: locking input and trapping
// shortcuts follow with them; until then input stays with the local user.
class WindowsInputDeviceFunctions : public PlatformInputDeviceFunctions
{
public:
    void enableInputDevices() override;
    void disableInputDevices() override;
    KeyboardShortcutTrapper* createKeyboardShortcutTrapper(QObject* parent) override;

    bool areInputDevicesDisabled() const
    {
        return m_inputDevicesDisabled;
    }

private:
    bool m_inputDevicesDisabled = false;
};
