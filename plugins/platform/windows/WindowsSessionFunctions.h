#pragma once

#include <QTimer>

#include "PlatformSessionFunctions.h"
#include "standin/Desktop.h"

class PlatformUserFunctions;

// The terminal-services session of this process. In the per-session server it also watches the
// desktop for windows that cover it invisibly and deals with them as configured.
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

    // The user functions log the session off when a window calls for it.
    explicit WindowsSessionFunctions(PlatformUserFunctions& userFunctions);

    SessionId currentSessionId() override;
    int currentSessionUptime() override;
    QString currentSessionClientAddress() override;
    QString currentSessionClientName() override;
    QString currentSessionHostName() override;
    // "console" or "rdp".
    QString currentSessionType() override;
    bool currentSessionHasUser() override;
    EnvironmentVariables currentSessionEnvironmentVariables() override;
    // A key starting with "HKEY" is read from the registry as the session user, HKEY_CURRENT_USER
    // meaning that user's hive; any other key from this program's own per-user settings.
    QVariant querySettingsValueInCurrentSession(const QString& key) override;

    // Reads the handling mode once and, unless it is None, inspects every top-level window each
    // second from then on.
    void startInterferingWindowsHandling();
    // Deals with the window when it interferes: topmost, click-through or layered, and keyed to a
    // transparent colour. Always true, so that every window is inspected.
    bool inspectDesktopWindow(const standin::desktop::Window& window);

private:
    PlatformUserFunctions& m_userFunctions;
    InterferingWindowHandling m_interferingWindowHandling = InterferingWindowHandling::None;
    QTimer m_interferingWindowsTimer;
};
