/*
 * Locks local input for a screen lock in four steps and unlocks it: an input-filter context
 * capturing events from every device, the HID service stopped, a copy of the active power scheme
 * made active with the power and sleep button actions set to index 0, and the configured device
 * nodes disabled. The service, scheme and device steps are noted in this process's
 * InputLockJournal before they take effect, so undoLockRecord can put them back for a process that
 * ended while locked. Locking starts with that recovery and unlocking ends with it. Driver
 * maintenance runs an installer beside the application.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsInputDeviceFunctions.h"
#include "WindowsKeyboardShortcutTrapper.h"
#include "WindowsServiceFunctions.h"
#include "standin/Desktop.h"
#include "standin/Power.h"

namespace
{

const auto PowerConfigurationProgram = QStringLiteral("powercfg");
const auto PowerButtonsSubgroup = QStringLiteral("4f971e89-eebd-4455-a8de-9e59040e7347");
const auto PowerButtonAction = QStringLiteral("7648efa3-dd9c-4e3e-b566-50f929386280");
const auto SleepButtonAction = QStringLiteral("96996bc0-ad50-47ec-923b-6f41874dd9eb");

QByteArray runPowerConfiguration(const QStringList& arguments)
{
    return standin::power::runSystemCommand(PowerConfigurationProgram, arguments).output;
}

// Accepts every device, so the filter set in enableInterception covers all of them.
int acceptEveryDevice(standin::inputfilter::Device)
{
    return 1;
}

bool runInterceptionInstaller(const QString& argument)
{
    // No installation ships one here: the input filter is the display's, with nothing to install,
    // and a computer without it has nothing an administrator could act on.
    const auto program = WindowsInputDeviceFunctions::interceptionInstallerPath();
    // A missing installer only logs at debug level and reports failure.
    if (!QFileInfo::exists(program)) {
        vDebug() << "no input filter installer" << program << "for" << argument;
        return false;
    }
    QProcess installer;
    installer.start(program, {argument});
    // Both waits have no time limit, so a hanging installer blocks the caller. Success needs a
    // normal exit with code 0.
    if (!installer.waitForStarted(-1)) {
        vWarning() << "could not start" << installer.program() << installer.errorString();
        return false;
    }
    installer.waitForFinished(-1);
    return installer.exitStatus() == QProcess::NormalExit && installer.exitCode() == 0;
}

// Returns what only a process on another display can undo.
InputLockRecord undoLockRecord(const InputLockRecord& record)
{
    // Service, power scheme and devices are restored here whatever the display; only the screen
    // saver settings depend on it.
    if (record.hidServiceStopped) {
        WindowsServiceFunctions().start(QStringLiteral("hidserv"));
    }
    // The saved scheme is made active before the CustomPowerScheme copy is deleted.
    if (!record.savedPowerScheme.isEmpty()) {
        runPowerConfiguration({QStringLiteral("/setactive"), record.savedPowerScheme});
        runPowerConfiguration({QStringLiteral("/delete"), QLatin1String(WindowsInputDeviceFunctions::CustomPowerScheme)});
    }
    WindowsDeviceFunctions::setDevicesState(record.devices, WindowsDeviceFunctions::State::Enabled);

    InputLockRecord left;
    // An empty returned record means nothing of this entry is left to undo.
    if (record.screenSaverSettings.isEmpty() || record.display.isEmpty()) {
        return left;
    }
    // The settings are those of the user's display, which only a process on it reaches.
    if (record.display != qEnvironmentVariable("DISPLAY")) {
        // Only the screen saver settings and the display identity carry over, since the other
        // parts were already undone above.
        left.screenSaverSettings = record.screenSaverSettings;
        left.display = record.display;
        left.displayInstance = record.displayInstance;
        return left;
    }
    // A server started since under the same name has settings of its own: the old server's
    // went with it. A record that names no server predates the distinction and is put back.
    if (!record.displayInstance.isEmpty() &&
        standin::desktop::displayInstance(false).value_or(QString()) != record.displayInstance) {
        vInfo() << "display" << record.display << "is served by another X server now; its screen saver settings stay";
        return left;
    }
    // Each saved code and value pair is written back in recorded order.
    for (const auto& [setCode, value] : record.screenSaverSettings) {
        standin::desktop::setSystemParameter(setCode, value);
    }
    return left;
}

}

WindowsInputDeviceFunctions::~WindowsInputDeviceFunctions()
{
    if (m_inputDevicesDisabled) {
        enableInputDevices();
    }
}

void WindowsInputDeviceFunctions::enableInputDevices()
{
    // These run whether or not this object locked; each acts only on the state it saved itself.
    disableInterception();
    restoreHidService();
    restorePowerScheme();

    // Devices this process switched off under other settings come back as well.
    auto devices = WindowsDeviceFunctions::configuredInputDevices();
    for (const auto& device : journal().record().devices) {
        // Instance IDs match ignoring case, so a journal entry differing from a configured node
        // only in case is not added twice.
        const bool listed = std::any_of(devices.cbegin(), devices.cend(), [&device](const auto& other) {
            return other.instanceId.compare(device.instanceId, Qt::CaseInsensitive) == 0;
        });
        if (!listed) {
            devices.append(device);
        }
    }
    WindowsDeviceFunctions::setDevicesState(devices, WindowsDeviceFunctions::State::Enabled);

    m_inputDevicesDisabled = false;
    // The screen saver's part is the screen lock's to undo.
    journal().update([](InputLockRecord& record) {
        record.devices.clear();
        record.savedPowerScheme.clear();
        record.hidServiceStopped = false;
    });

    // Recovery of ended processes comes after this process's own record has been cleared.
    undoAbandonedLocks();
}

void WindowsInputDeviceFunctions::disableInputDevices()
{
    // Locking twice is a no-op, so the journal does not gain the same devices twice from one
    // object.
    if (m_inputDevicesDisabled) {
        return;
    }

    // A lock left behind by an ended process would make this one take its stopped service and
    // its power scheme for the user's.
    undoAbandonedLocks();

    enableInterception();
    stopHidService();
    activateCustomPowerScheme();

    const auto devices = WindowsDeviceFunctions::configuredInputDevices();
    // The list is appended to, not replaced, and written before the nodes are switched off.
    if (!devices.isEmpty()) {
        note([&devices](InputLockRecord& record) { record.devices += devices; });
    }
    WindowsDeviceFunctions::setDevicesState(devices, WindowsDeviceFunctions::State::Disabled);

    m_inputDevicesDisabled = true;
}

KeyboardShortcutTrapper* WindowsInputDeviceFunctions::createKeyboardShortcutTrapper(QObject* parent)
{
    return new WindowsKeyboardShortcutTrapper(parent);
}

void WindowsInputDeviceFunctions::checkInterceptionInstallation()
{
    const auto* core = CorlanCore::instance();
    // A missing core or configuration counts as single-session.
    checkInterceptionInstallation(core && core->configuration() && core->configuration()->multiSession());
}

void WindowsInputDeviceFunctions::checkInterceptionInstallation(bool multiSession)
{
    // In multi-session mode the driver is removed regardless of useInterceptionDriver.
    if (multiSession) {
        uninstallInterception();
        return;
    }
    if (!Win32PlatformConfiguration().useInterceptionDriver()) {
        return;
    }
    // A context that can be created shows the driver working; it is released at once and nothing
    // is installed.
    if (auto context = standin::inputfilter::createContext()) {
        standin::inputfilter::destroyContext(context);
        return;
    }
    // A failed install is followed by an uninstall attempt whose result is not used.
    if (!installInterception()) {
        uninstallInterception();
    }
}

bool WindowsInputDeviceFunctions::installInterception()
{
    return runInterceptionInstaller(QStringLiteral("/install"));
}

bool WindowsInputDeviceFunctions::uninstallInterception()
{
    return runInterceptionInstaller(QStringLiteral("/uninstall"));
}

QString WindowsInputDeviceFunctions::interceptionInstallerPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("interception/install-interception"));
}

int WindowsInputDeviceFunctions::undoAbandonedLocks()
{
    return InputLockJournal::takeAbandoned(undoLockRecord);
}

void WindowsInputDeviceFunctions::enableInterception()
{
    if (!Win32PlatformConfiguration().useInterceptionDriver()) {
        return;
    }
    // Only reached past disableInputDevices' guard, and unlocking nulls the context, so no earlier
    // context is overwritten here.
    m_interceptionContext = standin::inputfilter::createContext();
    if (m_interceptionContext) {
        standin::inputfilter::setFilter(m_interceptionContext, acceptEveryDevice, standin::inputfilter::FilterAll);
    } else if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // A session without a screen has no input devices: there is nothing to hold back.
        vDebug() << "no input to intercept on a session without a screen";
    } else {
        vCritical() << "failed to create interception context";
    }
}

void WindowsInputDeviceFunctions::disableInterception()
{
    if (m_interceptionContext) {
        standin::inputfilter::destroyContext(m_interceptionContext);
        m_interceptionContext = nullptr;
    }
}

void WindowsInputDeviceFunctions::stopHidService()
{
    WindowsServiceFunctions serviceFunctions;
    // The running state is read once per object and reused for every later lock and unlock. A
    // service found stopped at that point is never stopped or started by this object.
    if (!m_hidServiceStatusKnown) {
        m_hidServiceWasRunning = serviceFunctions.isRunning(m_hidServiceName);
        m_hidServiceStatusKnown = true;
    }
    if (m_hidServiceWasRunning) {
        // Noted before the stop, so recovery starts the service even if this process ends during
        // it.
        note([](InputLockRecord& record) { record.hidServiceStopped = true; });
        serviceFunctions.stop(m_hidServiceName);
    }
}

void WindowsInputDeviceFunctions::restoreHidService()
{
    if (m_hidServiceWasRunning) {
        WindowsServiceFunctions().start(m_hidServiceName);
    }
}

void WindowsInputDeviceFunctions::activateCustomPowerScheme()
{
    // A saved scheme means this object's custom scheme is already active, so it is not copied
    // again.
    if (!Win32PlatformConfiguration().useCustomPowerSchemeForScreenBlock() || !m_savedPowerScheme.isEmpty()) {
        return;
    }

    const auto output = runPowerConfiguration({QStringLiteral("/getactivescheme")});
    // Output of the form "Power Scheme GUID: <id>  (Name)" is split at the colon, trimmed and cut
    // at the first space, leaving <id>. Unparsable output yields a null UUID and the step is
    // skipped.
    const auto activeScheme =
        QUuid::fromString(QString::fromUtf8(output.split(':').value(1).trimmed().split(' ').value(0)));
    // An already active custom scheme is not taken as the scheme to return to.
    if (activeScheme.isNull() || activeScheme == m_customPowerSchemeId) {
        return;
    }

    m_savedPowerScheme = activeScheme.toString(QUuid::WithoutBraces);
    note([this](InputLockRecord& record) { record.savedPowerScheme = m_savedPowerScheme; });

    const auto& custom = m_customPowerSchemeText;
    // Deleting first makes the copy fresh from the current scheme each time.
    runPowerConfiguration({QStringLiteral("/delete"), custom});
    runPowerConfiguration({QStringLiteral("/duplicatescheme"), m_savedPowerScheme, custom});
    for (const auto& action : {PowerButtonAction, SleepButtonAction}) {
        // AC and DC values are set for each of the two actions, four calls in all.
        runPowerConfiguration({QStringLiteral("/setacvalueindex"), custom, PowerButtonsSubgroup, action, QStringLiteral("0")});
        runPowerConfiguration({QStringLiteral("/setdcvalueindex"), custom, PowerButtonsSubgroup, action, QStringLiteral("0")});
    }
    runPowerConfiguration({QStringLiteral("/setactive"), custom});
}

void WindowsInputDeviceFunctions::restorePowerScheme()
{
    if (m_savedPowerScheme.isEmpty()) {
        return;
    }
    runPowerConfiguration({QStringLiteral("/setactive"), m_savedPowerScheme});
    runPowerConfiguration({QStringLiteral("/delete"), m_customPowerSchemeText});
    // Cleared so the next lock saves whatever scheme is active then.
    m_savedPowerScheme.clear();
}

void WindowsInputDeviceFunctions::note(const std::function<void(InputLockRecord&)>& change)
{
    journal().update(change);
}

InputLockJournal& WindowsInputDeviceFunctions::journal()
{
    return InputLockJournal::ofThisProcess();
}
