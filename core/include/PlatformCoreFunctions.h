#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "Logger.h"

class QObject;
class QScreen;
class QWidget;

class StandardInputReader;

// Process, window, power and logging services of the platform.
class PlatformCoreFunctions
{
public:
    // -1 means no process.
    using ProcessId = int;
    static constexpr ProcessId InvalidProcessId = -1;

    virtual ~PlatformCoreFunctions() = default;

    // Applies the platform's own settings after the configuration was saved.
    virtual bool applyConfiguration() = 0;
    // Kept for its place in the set: nothing asks it, platforms answer false.
    virtual bool reservedQuery() = 0;

    virtual void initNativeLoggingSystem(const QString& appName) = 0;
    // The platform chooses which levels reach the system log.
    virtual void writeToNativeLoggingSystem(const QString& message, Logger::LogLevel logLevel) = 0;

    // A new reader owned by the parent.
    virtual StandardInputReader* createStandardInputReader(QObject* parent) = 0;

    virtual bool reboot() = 0;
    virtual bool powerDown(bool installUpdates) = 0;

    // Only from the thread that owns the widget.
    virtual void raiseWindow(QWidget* widget, bool stayOnTop) = 0;

    virtual void disableScreenSaver() = 0;
    virtual void restoreScreenSaverSettings() = 0;

    // False hides and disables the system's own user interface; true restores it.
    virtual void setSystemUiState(bool enabled) = 0;

    // In the form runProgramAsUser takes.
    virtual QString activeDesktopName() = 0;

    virtual bool isRunningAsAdmin() = 0;
    virtual bool runProgramAsAdmin(const QString& program, const QStringList& parameters) = 0;
    // The program runs as the user, in the caller's session where the user has one. The extra
    // environment entries ("NAME=value") are set whatever the session's environment holds.
    virtual bool runProgramAsUser(const QString& program, const QStringList& parameters,
                                  const QString& username, const QString& desktop,
                                  const QByteArray& standardInputData, const QStringList& extraEnvironment = {}) = 0;

    virtual QString genericUrlHandler() = 0;

    // Runs a system program that changes machine settings (such as "icacls") without a window,
    // its output discarded, waiting at most timeoutMs. Its exit code; -1 when it could not start,
    // crashed or ran too long. A platform without such programs runs none.
    virtual int runHiddenSystemProgram(const QString& program, const QStringList& arguments, int timeoutMs)
    {
        Q_UNUSED(program)
        Q_UNUSED(arguments)
        Q_UNUSED(timeoutMs)
        return -1;
    }

    // The executable file names of the running processes as the system reports them; empty when
    // the list cannot be taken.
    virtual QStringList runningProcessNames()
    {
        return {};
    }

    // Starts a program without a window that outlives this process, without waiting for it; the
    // arguments reach it as they are. Whether it was started. A platform without it starts none.
    virtual bool startDetachedProgram(const QString& program, const QStringList& arguments)
    {
        Q_UNUSED(program)
        Q_UNUSED(arguments)
        return false;
    }

    // Empty when unknown.
    virtual QString queryDisplayDeviceName(const QScreen& screen) = 0;
    // Empty for InvalidProcessId or an unknown process.
    virtual QString processName(ProcessId processId) = 0;
};
