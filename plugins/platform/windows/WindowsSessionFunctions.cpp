#include <QCoreApplication>
#include <QHostInfo>
#include <QSettings>

#include "CorlanCore.h"
#include "WindowsCoreFunctions.h"
#include "WindowsSessionFunctions.h"
#include "WtsSessionManager.h"
#include "standin/Registry.h"

// Still to come with the session rules: session ids handed out by the service's session-id
// allocator for remote sessions (until then their system session id), reading the registry as the
// impersonated session user, and the watch for interfering windows in the server.

PlatformSessionFunctions::SessionId WindowsSessionFunctions::currentSessionId()
{
    const auto session = WtsSessionManager::currentSession();
    if (session == WtsSessionManager::activeConsoleSession()) {
        return 0;
    }
    return session == WtsSessionManager::InvalidSession ? InvalidSessionId : SessionId(session);
}

int WindowsSessionFunctions::currentSessionUptime()
{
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
    return WtsSessionManager::currentSession() == WtsSessionManager::activeConsoleSession() ? QStringLiteral("console")
                                                                                           : QStringLiteral("rdp");
}

bool WindowsSessionFunctions::currentSessionHasUser()
{
    return !WtsSessionManager::querySessionInformation(WtsSessionManager::currentSession(),
                                                       WtsSessionManager::SessionInfo::UserName)
                .isEmpty();
}

PlatformSessionFunctions::EnvironmentVariables WindowsSessionFunctions::currentSessionEnvironmentVariables()
{
    EnvironmentVariables variables;
    const auto shell = WtsSessionManager::findProcessId(QStringLiteral("explorer.exe"), WtsSessionManager::currentSession());
    if (shell == WtsSessionManager::InvalidProcess) {
        return variables;
    }
    for (const auto& entry : WindowsCoreFunctions::queryProcessEnvironmentVariables(shell)) {
        // Only the first "=" separates: values may hold more.
        const auto separator = entry.indexOf(QLatin1Char('='));
        if (separator >= 0) {
            variables[entry.left(separator)] = entry.mid(separator + 1);
        }
    }
    return variables;
}

QVariant WindowsSessionFunctions::querySettingsValueInCurrentSession(const QString& key)
{
    if (!key.startsWith(QLatin1String("HKEY"))) {
        return QSettings(QSettings::UserScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .value(key);
    }

    auto parts = key.split(QLatin1Char('\\'));
    if (parts.first() == QLatin1String("HKEY_CURRENT_USER")) {
        const auto sid = WtsSessionManager::queryUserSid(WtsSessionManager::currentSession());
        if (sid.isEmpty()) {
            return {};
        }
        parts.first() = sid;
        parts.prepend(QStringLiteral("HKEY_USERS"));
    }
    const auto name = parts.takeLast();
    const auto value = standin::registry::value(parts.join(QLatin1Char('\\')), name);
    if (!value) {
        return {};
    }
    switch (value->type) {
    case standin::registry::Type::String:
    case standin::registry::Type::ExpandString:
        return value->string;
    case standin::registry::Type::MultiString:
        return value->strings;
    case standin::registry::Type::DWord:
    case standin::registry::Type::QWord:
        return value->number;
    case standin::registry::Type::Binary:
        return value->binary;
    }
    return {};
}
