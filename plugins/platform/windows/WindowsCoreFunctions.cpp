#include <QCoreApplication>
#include <QWidget>
#include <QWindow>

#include "CorlanCore.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsCoreFunctions.h"
#include "WindowsStandardInputReader.h"
#include "standin/Power.h"
#include "standin/Registry.h"
#include "standin/Users.h"

namespace
{

constexpr auto ShutdownPrivilege = "SeShutdownPrivilege";
constexpr quint32 PlannedShutdownReason = 0x80000000;
constexpr int OnScreenKeyboardExitTimeoutMs = 5000;
constexpr int MaximumSecurityIdentifierSize = 68;

}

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
    standin::registry::setValue(policyKey, QStringLiteral("SoftwareSASGeneration"),
                                standin::registry::Value::fromDWord(configuration.isSoftwareSASEnabled() ? 1 : 0));
    return true;
}

bool WindowsCoreFunctions::reservedQuery()
{
    return false;
}

// The event-log writer with its source registration and message rules follows with the event log;
// until then messages go to the event log under the application's name as they are.
void WindowsCoreFunctions::initNativeLoggingSystem(const QString& appName)
{
    m_eventSource = standin::eventlog::EventSource::open(appName);
}

void WindowsCoreFunctions::writeToNativeLoggingSystem(const QString& message, Logger::LogLevel logLevel)
{
    switch (logLevel) {
    case Logger::LogLevel::Critical:
    case Logger::LogLevel::Error:
        m_eventSource.report(standin::eventlog::EventType::Error, 0, 0, {}, {message});
        break;
    case Logger::LogLevel::Warning:
        m_eventSource.report(standin::eventlog::EventType::Warning, 0, 0, {}, {message});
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
    return standin::power::shutdown(standin::power::Restart | standin::power::ForceSelf | standin::power::ForceOthers,
                                    PlannedShutdownReason);
}

bool WindowsCoreFunctions::powerDown(bool installUpdates)
{
    enablePrivilege(QLatin1String(ShutdownPrivilege), true);
    quint32 flags = standin::power::PowerOff | standin::power::ForceSelf | standin::power::ForceOthers;
    if (installUpdates) {
        flags |= standin::power::InstallUpdates;
    }
    return standin::power::shutdown(flags, PlannedShutdownReason);
}

void WindowsCoreFunctions::raiseWindow(QWidget* widget, bool stayOnTop)
{
    widget->activateWindow();
    widget->raise();
    auto* window = widget->windowHandle();
    if (!window && widget->nativeParentWidget()) {
        window = widget->nativeParentWidget()->windowHandle();
    }
    // A window once kept on top stays so when raised again without the flag.
    if (window && stayOnTop) {
        window->setFlag(Qt::WindowStaysOnTopHint, true);
    }
}

// The stand-in has no screen-saver and shell-window facilities yet: the desktop integration of a
// screen lock (screen-saver time-outs, taskbar, start menu and desktop icons) follows with them.
void WindowsCoreFunctions::disableScreenSaver()
{
}

void WindowsCoreFunctions::restoreScreenSaverSettings()
{
}

void WindowsCoreFunctions::setSystemUiState(bool enabled)
{
    Q_UNUSED(enabled)
}

QString WindowsCoreFunctions::activeDesktopName()
{
    // The stand-in knows only the default desktop of each session.
    return QStringLiteral("winsta0\\Default");
}

bool WindowsCoreFunctions::isRunningAsAdmin()
{
    return standin::processes::isAdministrator();
}

bool WindowsCoreFunctions::runProgramAsAdmin(const QString& program, const QStringList& parameters)
{
    // The parameters travel as a list, so none can split into several or run together.
    const auto exitCode = standin::processes::runElevated(program, parameters);
    return exitCode && *exitCode == 0;
}

bool WindowsCoreFunctions::runProgramAsUser(const QString& program, const QStringList& parameters,
                                            const QString& username, const QString& desktop,
                                            const QByteArray& standardInputData)
{
    vDebug() << program << parameters << username << desktop;

    const auto baseProcessId = WtsSessionManager::findUserProcessId(username);
    if (baseProcessId == WtsSessionManager::InvalidProcess) {
        vCritical() << "could not determine base process ID for user" << username;
        return false;
    }
    return !runProgramInSession(program, parameters, {}, baseProcessId, desktop, standardInputData).isNull();
}

QString WindowsCoreFunctions::genericUrlHandler()
{
    return QStringLiteral("explorer");
}

QString WindowsCoreFunctions::queryDisplayDeviceName(const QScreen& screen)
{
    // No display-configuration facility yet: no readable device name to add.
    Q_UNUSED(screen)
    return {};
}

QString WindowsCoreFunctions::processName(ProcessId processId)
{
    if (processId < 0) {
        return {};
    }
    return standin::processes::processName(standin::ProcessId(processId));
}

bool WindowsCoreFunctions::enablePrivilege(const QString& privilegeName, bool enable)
{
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
            extraNames.append(entry.section(QLatin1Char('='), 0, 0));
        }
        vDebug() << program << parameters << extraNames << processId;
    }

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
    if (!token) {
        vCritical() << "OpenProcessToken()" << standin::lastError();
        return {};
    }
    return standin::processes::environmentFor(*token);
}

bool WindowsCoreFunctions::terminateProcess(ProcessId processId, int timeoutMs)
{
    if (processId < 0 || standin::ProcessId(processId) == WtsSessionManager::InvalidProcess) {
        return false;
    }
    if (!standin::processes::terminate(standin::ProcessId(processId), 0, timeoutMs)) {
        vCritical() << "could not open process with ID" << processId;
        return false;
    }
    return true;
}

void WindowsCoreFunctions::terminateOnScreenKeyboards()
{
    for (const auto& name : {QStringLiteral("osk.exe"), QStringLiteral("tabtip.exe")}) {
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
    if (binary.isEmpty() || binary.size() > MaximumSecurityIdentifierSize) {
        vCritical() << "Could not convert SID string to SID:" << sid;
        return {};
    }
    return binary;
}

QString WindowsCoreFunctions::securityIdentifierToString(const QByteArray& sid)
{
    const auto text = standin::users::sidFromBinary(sid);
    if (text.isEmpty()) {
        vCritical() << "Could not convert SID to string:" << sid.toHex();
    }
    return text;
}
