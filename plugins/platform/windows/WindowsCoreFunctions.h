#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "EventLogWriter.h"
#include "PlatformCoreFunctions.h"
#include "WtsSessionManager.h"
#include "standin/Desktop.h"
#include "standin/Processes.h"

// Programs, processes, privileges and the desktop and system services of the platform.
class WindowsCoreFunctions : public PlatformCoreFunctions
{
public:
    // A started process; a null handle when the start failed. Closing it leaves the process running.
    using ProcessHandle = standin::processes::Process;

    bool applyConfiguration() override;
    bool reservedQuery() override;

    void initNativeLoggingSystem(const QString& appName) override;
    void writeToNativeLoggingSystem(const QString& message, Logger::LogLevel logLevel) override;

    StandardInputReader* createStandardInputReader(QObject* parent) override;

    bool reboot() override;
    bool powerDown(bool installUpdates) override;

    void raiseWindow(QWidget* widget, bool stayOnTop) override;

    // Keeps the screen saver and the display's power phases away. The time-outs found by the
    // first call are kept until the restore, which puts back exactly those, once; a restore
    // without an earlier disable changes nothing. Restore on the thread that disabled.
    void disableScreenSaver() override;
    void restoreScreenSaverSettings() override;

    void setSystemUiState(bool enabled) override;

    QString activeDesktopName() override;

    bool isRunningAsAdmin() override;
    bool runProgramAsAdmin(const QString& program, const QStringList& parameters) override;
    bool runProgramAsUser(const QString& program, const QStringList& parameters, const QString& username,
                          const QString& desktop, const QByteArray& standardInputData,
                          const QStringList& extraEnvironment = {}) override;

    QString genericUrlHandler() override;
    int runHiddenSystemProgram(const QString& program, const QStringList& arguments, int timeoutMs) override;

    QString queryDisplayDeviceName(const QScreen& screen) override;
    // The readable name of the display device that shows the screen of that name: the monitor's
    // name with its connector ("DELL P2419H [HDMI-1]"), else the monitor's description.
    static QString displayDeviceName(const QString& screenName);
    static QString connectorLabel(standin::desktop::OutputTechnology technology, quint32 connectorInstance);

    QString processName(ProcessId processId) override;

    // From a snapshot of the process table.
    QStringList runningProcessNames() override;
    // The program replaces this system's own files (the update script), so the stand-in records
    // the start and runs nothing.
    bool startDetachedProgram(const QString& program, const QStringList& arguments) override;

    // Switches a privilege of this process, by its system name ("SeShutdownPrivilege").
    static bool enablePrivilege(const QString& privilegeName, bool enable);

    // Starts a program with the token of the given process: as its user, in its session, with
    // that user's environment plus the extra "NAME=value" entries and the user's profile folder
    // as working directory, on the desktop given ("Winsta0\Default" when empty). The parameters
    // reach the program as they are, one argument each. Standard input, when data is given,
    // delivers exactly that data and then ends.
    static ProcessHandle runProgramInSession(const QString& program, const QStringList& parameters,
                                             const QStringList& extraEnvironment,
                                             WtsSessionManager::ProcessId processId, const QString& desktop,
                                             const QByteArray& standardInputData);

    // The environment the system builds for the user of that process ("NAME=value" entries);
    // empty on failure.
    static QStringList queryProcessEnvironmentVariables(WtsSessionManager::ProcessId processId);

    // Ends the process and waits up to timeoutMs for it; whether it could be terminated.
    static bool terminateProcess(ProcessId processId, int timeoutMs);

    // Closes the on-screen keyboards, which would take the keys of a simulated logon.
    static void terminateOnScreenKeyboards();

    // Between the text form ("S-1-5-...") and the binary form of a security identifier; empty on
    // failure.
    static QByteArray stringToSecurityIdentifier(const QString& sid);
    static QString securityIdentifierToString(const QByteArray& sid);

private:
    // The screen-saver time-outs in the order they are saved and restored; each entry is the
    // query and the set code.
    static constexpr std::array<std::pair<quint32, quint32>, 3> ScreenSaverParameters{{
        {0x4F, 0x51},  // low-power phase
        {0x50, 0x52},  // power-off phase
        {0x0E, 0x0F},  // screen saver
    }};
    using SavedScreenSaverSettings = std::array<std::optional<quint32>, ScreenSaverParameters.size()>;
    // Whether the display's power saving runs (query and set code): the display requirement
    // switches it off, and on this platform's display that outlasts a process that ends without
    // restoring, so it is saved and put back with the time-outs.
    static constexpr std::pair<quint32, quint32> PowerSavingParameter{0x54, 0x56};

    std::unique_ptr<EventLogWriter> m_eventLogWriter;
    std::optional<SavedScreenSaverSettings> m_savedScreenSaverSettings;
    std::optional<quint32> m_savedPowerSaving;
};
