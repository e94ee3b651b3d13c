/*
 * Implements the core platform functions through the standin wrappers for registry, power,
 * desktop, processes and users. Reboot and power-off enable the shutdown privilege before calling
 * the shutdown wrapper. Screen-saver handling keeps per-object state across calls:
 * disableScreenSaver saves the user's time-outs and power-saving switch and records them in the
 * InputLockJournal record of this process before zeroing them. restoreScreenSaverSettings writes
 * them back and then clears that record, so it must follow a disable. Programs are started in a
 * user's session with the token of one of that user's processes. The file also converts security
 * identifiers and builds readable display names.
 */
#include <QCoreApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "CorlanCore.h"
#include "InputLockJournal.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsCoreFunctions.h"
#include "WindowsInputDeviceFunctions.h"
#include "WindowsStandardInputReader.h"
#include "standin/Desktop.h"
#include "standin/DetachedProcesses.h"
#include "standin/Power.h"
#include "standin/Registry.h"
#include "standin/Users.h"

namespace
{

// Enabled before each shutdown call. The shutdown wrapper's result alone becomes the return value.
constexpr auto ShutdownPrivilege = "SeShutdownPrivilege";
constexpr quint32 PlannedShutdownReason = 0x80000000;
// Each keyboard process gets its own wait. With the two names in terminateOnScreenKeyboards, the
// worst case is 2 × 5000 = 10000 ms.
constexpr int OnScreenKeyboardExitTimeoutMs = 5000;
// Binary identifiers longer than this many bytes are treated as a failed conversion.
constexpr int MaximumSecurityIdentifierSize = 68;

}

// Returns false only when the policy key cannot be created. The value's write result is not
// checked.
bool WindowsCoreFunctions::applyConfiguration()
{
    const Win32PlatformConfiguration configuration;
    const auto policyKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
    // 1 lets services generate the secure attention sequence (Ctrl+Alt+Del).
    if (!standin::registry::createKey(policyKey)) {
        vCritical() << qUtf8Printable(QCoreApplication::translate("Configuration::Proxy",
            "Could not change the setting for SAS generation by software. Sending Ctrl+Alt+Del via remote control will not work!"));
        return false;
    }
    // The value is written on every call, 1 or 0. Turning the option off therefore resets it
    // rather than leaving an earlier 1 behind.
    standin::registry::setValue(policyKey, QStringLiteral("SoftwareSASGeneration"),
                                standin::registry::Value::fromDWord(configuration.isSoftwareSASEnabled() ? 1 : 0));
    return true;
}

bool WindowsCoreFunctions::reservedQuery()
{
    return false;
}

void WindowsCoreFunctions::initNativeLoggingSystem(const QString& appName)
{
    // The console of this system speaks UTF-8 already; only the event source is to open.
    m_eventLogWriter = std::make_unique<EventLogWriter>(appName);
}

void WindowsCoreFunctions::writeToNativeLoggingSystem(const QString& message, Logger::LogLevel logLevel)
{
    // Messages sent before initNativeLoggingSystem are dropped silently.
    if (!m_eventLogWriter) {
        return;
    }
    // Critical and Error both become error events and Warning becomes a warning event. Every other
    // level is left out of the event log.
    switch (logLevel) {
    case Logger::LogLevel::Critical:
    case Logger::LogLevel::Error:
        m_eventLogWriter->write(EventLogWriter::EventType::Error, message);
        break;
    case Logger::LogLevel::Warning:
        m_eventLogWriter->write(EventLogWriter::EventType::Warning, message);
        break;
    default:
        break;
    }
}

StandardInputReader* WindowsCoreFunctions::createStandardInputReader(QObject* parent)
{
    return new WindowsStandardInputReader(parent);
}

bool WindowsCoreFunctions::reboot()
{
    enablePrivilege(QLatin1String(ShutdownPrivilege), true);
    // This combined flag set restarts the machine; powerDown differs only by using the power-off
    // flag and an optional update flag.
    return standin::power::shutdown(standin::power::Restart | standin::power::ForceSelf | standin::power::ForceOthers,
                                    PlannedShutdownReason);
}

bool WindowsCoreFunctions::powerDown(bool installUpdates)
{
    enablePrivilege(QLatin1String(ShutdownPrivilege), true);
    quint32 flags = standin::power::PowerOff | standin::power::ForceSelf | standin::power::ForceOthers;
    if (installUpdates) {
        // Only this flag distinguishes a power-off that installs pending updates.
        flags |= standin::power::InstallUpdates;
    }
    return standin::power::shutdown(flags, PlannedShutdownReason);
}

void WindowsCoreFunctions::raiseWindow(QWidget* widget, bool stayOnTop)
{
    widget->activateWindow();
    widget->raise();
    auto* window = widget->windowHandle();
    // A widget without its own native window has no handle. Its native parent's window then
    // carries the stay-on-top hint.
    if (!window && widget->nativeParentWidget()) {
        window = widget->nativeParentWidget()->windowHandle();
    }
    // A window once kept on top stays so when raised again without the flag.
    if (window && stayOnTop) {
        window->setFlag(Qt::WindowStaysOnTopHint, true);
    }
}

void WindowsCoreFunctions::disableScreenSaver()
{
    // A second disable must not take the zeros of the first for the user's settings.
    if (!m_savedScreenSaverSettings) {
        // Nor may a lock take the zeros of a lock that ended without undoing, or of one that
        // still runs in another process: the user's settings are those written down before.
        WindowsInputDeviceFunctions::undoAbandonedLocks();
        // The display and its instance select which records of other processes describe the same
        // screen.
        const auto display = qEnvironmentVariable("DISPLAY");
        const auto displayInstance = standin::desktop::displayInstance(true).value_or(QString());
        const auto keptByOthers = InputLockJournal::ofThisProcess().screenSaverSettingsOfOthers(display, displayInstance);
        // Queries a parameter; when the query succeeds and another process has recorded a value
        // for the same set code, the recorded value wins, the last match if there are several.
        // Example: the time-out reads 0 because another lock zeroed it, and that lock recorded
        // 600, so 600 is saved. A failed query stays empty, whatever others recorded.
        const auto usersValue = [&keptByOthers](const std::pair<quint32, quint32>& parameter) {
            auto value = standin::desktop::querySystemParameter(parameter.first);
            for (const auto& [keptCode, keptValue] : keptByOthers) {
                if (value && keptCode == parameter.second) {
                    value = keptValue;
                }
            }
            return value;
        };

        SavedScreenSaverSettings saved;
        QList<QPair<quint32, quint32>> toRestore;
        // The saved array follows the order of ScreenSaverParameters. Only readable values enter
        // the journal list, each paired with its set code.
        for (size_t i = 0; i < ScreenSaverParameters.size(); ++i) {
            saved[i] = usersValue(ScreenSaverParameters[i]);
            if (saved[i]) {
                toRestore.append({ScreenSaverParameters[i].second, *saved[i]});
            }
        }
        m_savedPowerSaving = usersValue(PowerSavingParameter);
        if (m_savedPowerSaving) {
            toRestore.append({PowerSavingParameter.second, *m_savedPowerSaving});
        }
        // Set before the journal update. A repeated call then skips this whole block and keeps the
        // first values.
        m_savedScreenSaverSettings = saved;
        // Written down before the change, so that the user's settings come back when this
        // process ends without restoring them.
        InputLockJournal::ofThisProcess().update([&](InputLockRecord& record) {
            record.screenSaverSettings = toRestore;
            record.display = display;
            record.displayInstance = displayInstance;
        });
    }
    // Runs on every call, so a repeated disable zeroes again any time-out changed in between.
    for (size_t i = 0; i < ScreenSaverParameters.size(); ++i) {
        // A time-out that could not be read could not be put back either.
        if ((*m_savedScreenSaverSettings)[i]) {
            standin::desktop::setSystemParameter(ScreenSaverParameters[i].second, 0);
        }
    }
    // This execution state applies to the calling thread.
    standin::desktop::setThreadExecutionState(standin::desktop::Continuous | standin::desktop::DisplayRequired);
}

void WindowsCoreFunctions::restoreScreenSaverSettings()
{
    // Without an earlier disable there is nothing saved, so nothing is written and the journal is
    // left as it is.
    if (!m_savedScreenSaverSettings) {
        return;
    }
    for (size_t i = 0; i < ScreenSaverParameters.size(); ++i) {
        if (const auto value = (*m_savedScreenSaverSettings)[i]) {
            standin::desktop::setSystemParameter(ScreenSaverParameters[i].second, *value);
        }
    }
    // Continuous alone ends the display requirement set by disableScreenSaver.
    standin::desktop::setThreadExecutionState(standin::desktop::Continuous);
    // The end of the requirement gives back only what this process found; the user's switch
    // may have been off already under another lock.
    if (m_savedPowerSaving) {
        standin::desktop::setSystemParameter(PowerSavingParameter.second, *m_savedPowerSaving);
    }
    // Emptied so that the next disable reads the settings anew instead of reusing these.
    m_savedScreenSaverSettings.reset();
    m_savedPowerSaving.reset();
    // Cleared once all is back: until then an end of this process leaves the record to undo it.
    InputLockJournal::ofThisProcess().update([](InputLockRecord& record) {
        record.screenSaverSettings.clear();
        record.display.clear();
        record.displayInstance.clear();
    });
}

void WindowsCoreFunctions::setSystemUiState(bool enabled)
{
    using standin::desktop::findWindow;
    using standin::desktop::ShowCommand;
    const Win32PlatformConfiguration configuration;
    const auto showCommand = enabled ? ShowCommand::Show : ShowCommand::Hide;

    // Each of the three parts runs only when its configuration option is set. Calling with true
    // undoes what false did.
    if (configuration.hideTaskbarForScreenBlock()) {
        // The Start button is looked up by class "Start" first and by class "Button" otherwise.
        // Windows that are not found are skipped in the loop.
        const auto startButton = findWindow(QStringLiteral("Start"), QStringLiteral("Start"));
        for (const auto& window : {findWindow(QStringLiteral("Shell_TrayWnd")),
                                   startButton ? startButton : findWindow(QStringLiteral("Button"), QStringLiteral("Start"))}) {
            if (window) {
                standin::desktop::showWindow(window->id, showCommand);
                standin::desktop::enableWindow(window->id, enabled);
            }
        }
    }

    if (configuration.hideStartMenuForScreenBlock()) {
        // The newer start menu is shown again with ShowDefault. The classic one is looked up only
        // when the newer one is absent.
        if (const auto startMenu = findWindow(QStringLiteral("Windows.UI.Core.CoreWindow"), QStringLiteral("Start"))) {
            standin::desktop::showWindow(startMenu->id, enabled ? ShowCommand::ShowDefault : ShowCommand::Hide);
        } else if (const auto classicStartMenu = findWindow(QStringLiteral("DV2ControlHost"))) {
            // The classic menu shows itself when opened: it is only hidden, never shown here.
            if (!enabled) {
                standin::desktop::showWindow(classicStartMenu->id, ShowCommand::Hide);
            }
            standin::desktop::enableWindow(classicStartMenu->id, enabled);
        }
    }

    if (configuration.hideDesktopForScreenBlock()) {
        // The desktop window is only shown or hidden, never disabled.
        if (const auto desktop = findWindow(QStringLiteral("Progman"))) {
            standin::desktop::showWindow(desktop->id, showCommand);
        }
    }
}

QString WindowsCoreFunctions::activeDesktopName()
{
    const auto name = standin::desktop::threadDesktopName();
    // A thread desktop named "Default" gives "winsta0\Default". A failed query gives an empty
    // string.
    return name ? QStringLiteral("winsta0\\%1").arg(*name) : QString();
}

bool WindowsCoreFunctions::isRunningAsAdmin()
{
    return standin::processes::isAdministrator();
}

int WindowsCoreFunctions::runHiddenSystemProgram(const QString& program, const QStringList& arguments, int timeoutMs)
{
    // Programs such as icacls change the machine, so the stand-in records them and answers with
    // the scripted exit code; the time-out has nothing to wait for.
    Q_UNUSED(timeoutMs)
    return standin::power::runSystemCommand(program, arguments).exitCode;
}

bool WindowsCoreFunctions::runProgramAsAdmin(const QString& program, const QStringList& parameters)
{
    // The parameters travel as a list, so none can split into several or run together.
    const auto exitCode = standin::processes::runElevated(program, parameters);
    // An empty result means the program could not be started at all. The last error then tells a
    // missing elevation apart from other failures.
    if (!exitCode) {
        const auto error = standin::lastError();
        if (error == standin::ErrorPrivilegeNotHeld) {
            vCritical() << "could not run" << program << "with administrative rights: no elevation (pkexec) available";
        } else {
            vCritical() << "could not run" << program << "with administrative rights:" << error;
        }
        return false;
    }
    // Started but ended with a nonzero code, for example 1, also counts as failure.
    return *exitCode == 0;
}

bool WindowsCoreFunctions::runProgramAsUser(const QString& program, const QStringList& parameters,
                                            const QString& username, const QString& desktop,
                                            const QByteArray& standardInputData, const QStringList& extraEnvironment)
{
    vDebug() << program << parameters << username << desktop;

    // A user logged on in several sessions has a process in each: the program belongs to the
    // caller's (a server's worker to the server's session), not to whichever is listed first.
    const auto baseProcessId = WtsSessionManager::findUserProcessId(username, WtsSessionManager::currentSession());
    // No process of that user in the current session means nothing can be started. The program is
    // never placed in another session.
    if (baseProcessId == WtsSessionManager::InvalidProcess) {
        // The caller reports the failure; a worker manager asks again with every message.
        vDebug() << "could not determine base process ID for user" << username;
        return false;
    }
    // Success means only that the process started; it is not waited for, and the handle is
    // dropped.
    return !runProgramInSession(program, parameters, extraEnvironment, baseProcessId, desktop, standardInputData).isNull();
}

QString WindowsCoreFunctions::genericUrlHandler()
{
    return QStringLiteral("explorer");
}

QString WindowsCoreFunctions::queryDisplayDeviceName(const QScreen& screen)
{
    return displayDeviceName(screen.name());
}

QString WindowsCoreFunctions::displayDeviceName(const QString& screenName)
{
    // An empty screen name returns at once, without querying the display paths.
    if (screenName.isEmpty()) {
        return {};
    }
    // Paths of other screens are skipped. So are paths with neither a monitor name nor a connector
    // label, so a later path of the same screen may still give a name.
    for (const auto& path : standin::desktop::activeDisplayPaths()) {
        if (path.sourceDeviceName != screenName) {
            continue;
        }
        const auto label = connectorLabel(path.outputTechnology, path.connectorInstance);
        if (!path.monitorFriendlyName.isEmpty()) {
            return label.isEmpty() ? path.monitorFriendlyName : QStringLiteral("%1 [%2]").arg(path.monitorFriendlyName, label);
        }
        if (!label.isEmpty()) {
            return label;
        }
    }
    // Reached when no path gave a name. For example, a path with no monitor name on an embedded
    // DisplayPort connector, instance 0, would already have returned "eDP-0" above.
    return standin::desktop::monitorDeviceString(screenName).value_or(QString());
}

QString WindowsCoreFunctions::connectorLabel(standin::desktop::OutputTechnology technology, quint32 connectorInstance)
{
    using standin::desktop::OutputTechnology;
    const auto numbered = [connectorInstance](const char* prefix) -> QString {
        return QLatin1String(prefix) + QString::number(connectorInstance);
    };
    switch (technology) {
    case OutputTechnology::SVideo:
        return numbered("S-Video-");
    case OutputTechnology::Dvi:
        return numbered("DVI-");
    case OutputTechnology::Hdmi:
        return numbered("HDMI-");
    case OutputTechnology::Lvds:
        return numbered("LVDS-");
    case OutputTechnology::DisplayPortExternal:
        return numbered("DP-");
    case OutputTechnology::DisplayPortEmbedded:
        return numbered("eDP-");
    case OutputTechnology::Miracast:
        return numbered("Miracast-");
    case OutputTechnology::Internal: {
        const auto text = QCoreApplication::translate("Win32PlatformPlugin", "Internal display");
        // Instance 1 gives "Internal display" alone; instance 2 gives "Internal display 2".
        return connectorInstance > 1 ? text + QLatin1Char(' ') + QString::number(connectorInstance) : text;
    }
    case OutputTechnology::Other:
        // Other and unknown technologies give an empty label, so displayDeviceName uses the
        // monitor name alone or falls back.
        break;
    }
    return {};
}

QString WindowsCoreFunctions::processName(ProcessId processId)
{
    // Negative IDs cannot name a process and give an empty string.
    if (processId < 0) {
        return {};
    }
    // The title of the process's first visible, titled window names it best; else its program.
    for (const auto& window : standin::desktop::windows()) {
        if (window.processId == standin::ProcessId(processId) && window.visible && !window.title.isEmpty()) {
            return window.title;
        }
    }
    return standin::processes::processName(standin::ProcessId(processId));
}

QStringList WindowsCoreFunctions::runningProcessNames()
{
    QStringList names;
    for (const auto& process : standin::processes::list()) {
        names.append(process.name);
    }
    return names;
}

bool WindowsCoreFunctions::startDetachedProgram(const QString& program, const QStringList& arguments)
{
    return standin::processes::startDetached(program, arguments);
}

bool WindowsCoreFunctions::enablePrivilege(const QString& privilegeName, bool enable)
{
    // The last error separates an unknown privilege name from a refused change.
    if (standin::processes::adjustPrivilege(privilegeName, enable)) {
        return true;
    }
    if (standin::lastError() == standin::ErrorNoSuchPrivilege) {
        vCritical() << "could not lookup privilege value" << privilegeName;
    } else {
        vCritical() << "could not enable or disable privilege" << privilegeName;
    }
    return false;
}

WindowsCoreFunctions::ProcessHandle WindowsCoreFunctions::runProgramInSession(
    const QString& program, const QStringList& parameters, const QStringList& extraEnvironment,
    WtsSessionManager::ProcessId processId, const QString& desktop, const QByteArray& standardInputData)
{
    if (CorlanCore::isDebugging()) {
        // The values may be secrets (the service data token): only the names are logged.
        QStringList extraNames;
        for (const auto& entry : extraEnvironment) {
            // "TOKEN=abc" logs as "TOKEN". An entry without '=' is logged whole.
            extraNames.append(entry.section(QLatin1Char('='), 0, 0));
        }
        vDebug() << program << parameters << extraNames << processId;
    }

    // Each privilege is tried in turn. A failure is only logged by enablePrivilege, and the start
    // is still attempted.
    for (const auto* privilege : {"SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege", "SeTcbPrivilege"}) {
        enablePrivilege(QLatin1String(privilege), true);
    }

    standin::processes::StartInfo startInfo;
    startInfo.program = program;
    startInfo.arguments = parameters;
    startInfo.extraEnvironment = extraEnvironment;
    startInfo.desktop = desktop;
    startInfo.stdinData = standardInputData;
    // A short write of the input is only reported through the last error.
    standin::setLastError(standin::NoError);
    const auto process = standin::processes::startInSession(startInfo, processId);
    if (process.isNull()) {
        vCritical() << "CreateProcessAsUser()" << standin::lastError();
    } else if (!standardInputData.isEmpty() && standin::lastError() == standin::ErrorInvalidHandle) {
        vCritical() << "failed to write stdin data";
    }
    return process;
}

QStringList WindowsCoreFunctions::queryProcessEnvironmentVariables(WtsSessionManager::ProcessId processId)
{
    const auto token = standin::processes::openToken(processId);
    // Without the token, no environment can be built. The failure is logged and an empty list
    // returned.
    if (!token) {
        vCritical() << "OpenProcessToken()" << standin::lastError();
        return {};
    }
    return standin::processes::environmentFor(*token);
}

bool WindowsCoreFunctions::terminateProcess(ProcessId processId, int timeoutMs)
{
    // Negative IDs and the session manager's invalid value are turned away before the conversion
    // to the native ID type.
    if (processId < 0 || standin::ProcessId(processId) == WtsSessionManager::InvalidProcess) {
        return false;
    }
    // The process is ended with exit code 0. Any failure of the wrapper, not only a failed open,
    // leads here.
    if (!standin::processes::terminate(standin::ProcessId(processId), 0, timeoutMs)) {
        vCritical() << "could not open process with ID" << processId;
        return false;
    }
    return true;
}

void WindowsCoreFunctions::terminateOnScreenKeyboards()
{
    for (const auto& name : {QStringLiteral("osk.exe"), QStringLiteral("tabtip.exe")}) {
        // One process per name is looked up. A name with no running process is skipped without a
        // message.
        const auto processId = WtsSessionManager::findProcessId(name);
        if (processId != WtsSessionManager::InvalidProcess &&
            !standin::processes::terminate(processId, 0, OnScreenKeyboardExitTimeoutMs)) {
            vCritical() << "could not open process with ID" << processId;
        }
    }
}

QByteArray WindowsCoreFunctions::stringToSecurityIdentifier(const QString& sid)
{
    const auto binary = standin::users::sidToBinary(sid);
    // Both an empty conversion result and an oversized one become an empty array.
    if (binary.isEmpty() || binary.size() > MaximumSecurityIdentifierSize) {
        vCritical() << "Could not convert SID string to SID:" << sid;
        return {};
    }
    return binary;
}

QString WindowsCoreFunctions::securityIdentifierToString(const QByteArray& sid)
{
    const auto text = standin::users::sidFromBinary(sid);
    // The empty text is still returned after logging, so callers see failure as an empty string.
    if (text.isEmpty()) {
        vCritical() << "Could not convert SID to string:" << sid.toHex();
    }
    return text;
}
