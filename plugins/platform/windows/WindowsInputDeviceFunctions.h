#pragma once

#include <QString>
#include <QUuid>

#include "InputLockJournal.h"
#include "PlatformInputDeviceFunctions.h"
#include "standin/InputFilter.h"

// Local input devices: the lock while a screen lock is shown (the input filter holds back every
// key and mouse event, the HID service stops, a power scheme without power and sleep buttons is
// made active, the configured device nodes are switched off) and the keyboard shortcut trappers
// of remote views.
//
// Before each change the lock writes down what it changes (InputLockJournal); an unlock in any
// process, and every start of the service, undoes the records of processes that ended while
// locked.
class WindowsInputDeviceFunctions : public PlatformInputDeviceFunctions
{
public:
    WindowsInputDeviceFunctions() = default;
    virtual ~WindowsInputDeviceFunctions();

    void enableInputDevices() override;
    void disableInputDevices() override;
    KeyboardShortcutTrapper* createKeyboardShortcutTrapper(QObject* parent) override;

    bool areInputDevicesDisabled() const
    {
        return m_inputDevicesDisabled;
    }

    // The driver maintenance step of the service start, by the configuration.
    static void checkInterceptionInstallation();
    static void checkInterceptionInstallation(bool multiSession);
    static bool installInterception();
    static bool uninstallInterception();
    // <application folder>/interception/install-interception
    static QString interceptionInstallerPath();

    // Undoes the locks of processes that ended while locked; returns how many there were.
    static int undoAbandonedLocks();
    int undoLocksOfEndedProcesses() override
    {
        return undoAbandonedLocks();
    }

    static constexpr char CustomPowerScheme[] = "2699bf3e-30c6-4c74-914a-47d4504203f6";

private:
    void enableInterception();
    void disableInterception();
    void stopHidService();
    void restoreHidService();
    void activateCustomPowerScheme();
    void restorePowerScheme();
    // Adds to this process's record of the lock.
    void note(const std::function<void(InputLockRecord&)>& change);
    // This process's record, shared with the screen saver's switch.
    static InputLockJournal& journal();

    const QUuid m_customPowerSchemeId{QLatin1String(CustomPowerScheme)};
    const QString m_customPowerSchemeText{QLatin1String(CustomPowerScheme)};
    bool m_inputDevicesDisabled = false;
    standin::inputfilter::Context m_interceptionContext = nullptr;
    const QString m_hidServiceName{QStringLiteral("hidserv")};
    bool m_hidServiceStatusKnown = false;
    bool m_hidServiceWasRunning = false;
    QString m_savedPowerScheme;
};
