/*
 * Answers questions about the terminal-services session this process runs in, mostly through
 * WtsSessionManager queries on the current session. The console session is always session id 0;
 * other sessions get ids from PlatformSessionManager via their numeric session id. Registry
 * settings are read while impersonating the session user, with HKEY_CURRENT_USER rewritten to that
 * user's hive under HKEY_USERS. The constructor prepares a timer; only in the per-session server,
 * once CorlanCore is initialized and the configured handling is not None, does it start, and each
 * tick runs inspectDesktopWindow over every top-level window.
 */
#include <QCoreApplication>
#include <QHostInfo>
#include <QSettings>

#include "CorlanCore.h"
#include "PlatformSessionManager.h"
#include "PlatformUserFunctions.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsCoreFunctions.h"
#include "WindowsSessionFunctions.h"
#include "WtsSessionManager.h"
#include "standin/Processes.h"
#include "standin/Registry.h"
#include "standin/Sessions.h"

namespace
{

// In milliseconds: one inspection of all windows per second.
constexpr int InterferingWindowsInspectionInterval = 1000;
// A window with any one of these styles is looked at further; having one is not yet enough to act
// on.
constexpr quint32 InterferingStyles =
    standin::desktop::TopMost | standin::desktop::Transparent | standin::desktop::Layered;
// Invalidate, erase, all children, frame.
constexpr quint32 FullRedrawFlags = 0x485;

// DWord and QWord both become the number, String and ExpandString the string; a type not listed
// gives an invalid QVariant.
QVariant registryValueToVariant(const standin::registry::Value& value)
{
    switch (value.type) {
    case standin::registry::Type::String:
    case standin::registry::Type::ExpandString:
        return value.string;
    case standin::registry::Type::MultiString:
        return value.strings;
    case standin::registry::Type::DWord:
    case standin::registry::Type::QWord:
        return value.number;
    case standin::registry::Type::Binary:
        return value.binary;
    }
    return {};
}

}

WindowsSessionFunctions::WindowsSessionFunctions(PlatformUserFunctions& userFunctions) :
    m_userFunctions(userFunctions)
{
    m_interferingWindowsTimer.setInterval(InterferingWindowsInspectionInterval);
    // The timer itself is the context object, so the connection goes away with the timer, which is
    // a member of this object.
    QObject::connect(&m_interferingWindowsTimer, &QTimer::timeout, &m_interferingWindowsTimer, [this] {
        for (const auto& window : standin::desktop::windows()) {
            inspectDesktopWindow(window);
        }
    });

    // Only the per-session server watches its desktop.
    if (auto* core = CorlanCore::instance(); core && core->component() == CorlanCore::Component::Server) {
        // Again the timer is the context, so the lambda cannot run after this object is destroyed.
        QObject::connect(core, &CorlanCore::initialized, &m_interferingWindowsTimer,
                         [this] { startInterferingWindowsHandling(); });
    }
}

PlatformSessionFunctions::SessionId WindowsSessionFunctions::currentSessionId()
{
    const auto session = WtsSessionManager::currentSession();
    // The console session is 0 whatever its WTS id; any other session is resolved from its id as
    // text, e.g. WTS session 3 resolves "3".
    if (session == WtsSessionManager::activeConsoleSession()) {
        return 0;
    }
    return PlatformSessionManager::resolveSessionId(QString::number(session));
}

int WindowsSessionFunctions::currentSessionUptime()
{
    // A value that is not numeric becomes 0 through toInt().
    return WtsSessionManager::querySessionInformation(WtsSessionManager::currentSession(),
                                                      WtsSessionManager::SessionInfo::SessionUptime)
        .toInt();
}

QString WindowsSessionFunctions::currentSessionClientAddress()
{
    return WtsSessionManager::querySessionInformation(WtsSessionManager::currentSession(),
                                                      WtsSessionManager::SessionInfo::ClientAddress);
}

QString WindowsSessionFunctions::currentSessionClientName()
{
    return WtsSessionManager::querySessionInformation(WtsSessionManager::currentSession(),
                                                      WtsSessionManager::SessionInfo::ClientName);
}

QString WindowsSessionFunctions::currentSessionHostName()
{
    return QHostInfo::localHostName();
}

QString WindowsSessionFunctions::currentSessionType()
{
    // Any session that is not the active console is reported as "rdp".
    return WtsSessionManager::currentSession() == WtsSessionManager::activeConsoleSession() ? QStringLiteral("console")
                                                                                           : QStringLiteral("rdp");
}

bool WindowsSessionFunctions::currentSessionHasUser()
{
    // An empty user name means the session has no user logged on.
    return !WtsSessionManager::querySessionInformation(WtsSessionManager::currentSession(),
                                                       WtsSessionManager::SessionInfo::UserName)
                .isEmpty();
}

PlatformSessionFunctions::EnvironmentVariables WindowsSessionFunctions::currentSessionEnvironmentVariables()
{
    EnvironmentVariables variables;
    // The environment is taken from the explorer.exe of this session; without it the result is an
    // empty map.
    const auto shell = WtsSessionManager::findProcessId(QStringLiteral("explorer.exe"), WtsSessionManager::currentSession());
    if (shell == WtsSessionManager::InvalidProcess) {
        return variables;
    }
    for (const auto& entry : WindowsCoreFunctions::queryProcessEnvironmentVariables(shell)) {
        // Only the first "=" separates: values may hold more.
        const auto separator = entry.indexOf(QLatin1Char('='));
        // An entry without "=" is skipped; "A=b=c" gives key "A" and value "b=c".
        if (separator >= 0) {
            variables[entry.left(separator)] = entry.mid(separator + 1);
        }
    }
    return variables;
}

QVariant WindowsSessionFunctions::querySettingsValueInCurrentSession(const QString& key)
{
    // Keys not naming a registry root are read from the user-scope QSettings of this application's
    // organization and name.
    if (!key.startsWith(QLatin1String("HKEY"))) {
        return QSettings(QSettings::UserScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .value(key);
    }

    const auto session = WtsSessionManager::currentSession();
    // The token is needed to impersonate; without it nothing is read.
    const auto sessionUser = standin::sessions::queryUserToken(session);
    if (!sessionUser) {
        vCritical() << "could not query user token for session" << session;
        return {};
    }

    // This process runs as another account, whose own hive HKEY_CURRENT_USER would address.
    auto parts = key.split(QLatin1Char('\\'));
    // E.g. "HKEY_CURRENT_USER\Software\X\Y" becomes the path "HKEY_USERS\<session user
    // SID>\Software\X" with value name "Y".
    if (parts.first() == QLatin1String("HKEY_CURRENT_USER")) {
        parts.first() = WtsSessionManager::queryUserSid(session);
        parts.prepend(QStringLiteral("HKEY_USERS"));
    }

    // Read as the session user so that access checks apply to that account.
    if (!standin::processes::impersonate(*sessionUser)) {
        vCritical() << "could not impersonate session user";
        return {};
    }
    const auto name = parts.takeLast();
    const auto value = standin::registry::value(parts.join(QLatin1Char('\\')), name);
    // Reverted right after the read, whether or not a value was found.
    standin::processes::revertToSelf();

    // A missing value gives an invalid QVariant.
    return value ? registryValueToVariant(*value) : QVariant();
}

void WindowsSessionFunctions::startInterferingWindowsHandling()
{
    // Read once: a later change of the configuration is not seen by a running server.
    m_interferingWindowHandling = Win32PlatformConfiguration().interferingWindowsHandling();
    if (m_interferingWindowHandling != InterferingWindowHandling::None) {
        m_interferingWindowsTimer.start();
    }
}

bool WindowsSessionFunctions::inspectDesktopWindow(const standin::desktop::Window& window)
{
    if (!(window.extendedStyle & InterferingStyles)) {
        return true;
    }
    const auto attributes = standin::desktop::layeredAttributes(window.id);
    // Only a layered window using a colour key counts as interfering; without such attributes the
    // window is left alone.
    if (!attributes || !(attributes->layeredFlags & standin::desktop::ColorKey)) {
        return true;
    }

    const auto describe = [&](const char* action) {
        vDebug() << action << window.id << window.title << attributes->layeredFlags << attributes->colorKey
                 << attributes->alpha;
    };

    switch (m_interferingWindowHandling) {
    case InterferingWindowHandling::FixWindowAttributes:
        describe("fixing attributes of interfering window");
        // Colour key 0 and alpha 255 with both flags set, then the interfering styles are
        // stripped, the window redrawn and finally hidden.
        standin::desktop::setLayeredAttributes(window.id, 0, 255, standin::desktop::ColorKey | standin::desktop::Alpha);
        standin::desktop::setExtendedStyle(window.id, window.extendedStyle & ~InterferingStyles);
        standin::desktop::redrawWindow(window.id, FullRedrawFlags);
        standin::desktop::showWindow(window.id, standin::desktop::ShowCommand::Hide);
        break;
    case InterferingWindowHandling::TerminateProcess:
        describe("terminating process of interfering window");
        // Process id 0 and the invalid id are skipped; if termination fails, the window is asked
        // to quit instead.
        if (window.processId != standin::InvalidProcess && window.processId != 0 &&
            !standin::processes::terminate(window.processId, 0, 0)) {
            standin::desktop::postQuit(window.id);
        }
        break;
    case InterferingWindowHandling::CloseSession:
        describe("closing session due to interfering window");
        // Logs off the current session through the user functions passed to the constructor.
        m_userFunctions.logoff();
        break;
    case InterferingWindowHandling::None:
        break;
    }
    return true;
}
