#pragma once

class QObject;

class KeyboardShortcutTrapper;

// Local keyboard and mouse. Only from the thread that owns the widgets.
class PlatformInputDeviceFunctions
{
public:
    virtual void enableInputDevices() = 0;
    virtual void disableInputDevices() = 0;
    // A new trapper owned by the parent, not yet enabled.
    virtual KeyboardShortcutTrapper* createKeyboardShortcutTrapper(QObject* parent) = 0;
    // Undoes what locks of processes that ended while locked left behind (input devices off, the
    // screen saver off); the locks of running processes are theirs. Returns how many there were.
    virtual int undoLocksOfEndedProcesses()
    {
        return 0;
    }
};
