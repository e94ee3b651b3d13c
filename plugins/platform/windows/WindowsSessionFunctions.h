#pragma once

#include "PlatformSessionFunctions.h"

// The terminal-services session of this process.
class WindowsSessionFunctions : public PlatformSessionFunctions
{
    Q_GADGET
public:
    // What the per-session server does about windows that cover the desktop invisibly.
    enum class InterferingWindowHandling {
        None,
        FixWindowAttributes,
        TerminateProcess,
        CloseSession
    };
    Q_ENUM(InterferingWindowHandling)

    SessionId currentSessionId() override;
    int currentSessionUptime() override;
    QString currentSessionClientAddress() override;
    QString currentSessionClientName() override;
    QString currentSessionHostName() override;
    // "console" or "rdp".
    QString currentSessionType() override;
    bool currentSessionHasUser() override;
    EnvironmentVariables currentSessionEnvironmentVariables() override;
    // A key starting with "HKEY" is read from the registry, HKEY_CURRENT_USER meaning the session
    // user's hive; any other key from this program's own per-user settings.
    QVariant querySettingsValueInCurrentSession(const QString& key) override;
};
