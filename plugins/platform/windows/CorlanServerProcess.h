#pragma once

#include <QElapsedTimer>

#include "SecureArray.h"
#include "WindowsCoreFunctions.h"
#include "WtsSessionManager.h"

// One running copy of the per-session server in one session, started with the token of that
// session's logon process. The server ends by itself when the service sets the session stop event
// ("Global\SessionEventCorlan"); stop() gives it the grace time to do so and then terminates it.
class CorlanServerProcess
{
public:
    using Token = crypto::SecureArray;

    static constexpr int DefaultStopGraceTimeMs = 5000;

    // Starts the server program at once.
    CorlanServerProcess(WtsSessionManager::SessionId sessionId, const Token& serviceDataToken,
                        const QString& serverProgram, int stopGraceTimeMs = DefaultStopGraceTimeMs);
    ~CorlanServerProcess();

    Q_DISABLE_COPY_MOVE(CorlanServerProcess)

    // May be called again once the process ended or failed to start.
    void start();
    // Waits up to the grace time for the process to end, then terminates it.
    void stop();
    // The same with another grace time (0: terminate at once).
    void stop(int graceTimeMs);
    // Waits up to timeoutMs for the process to end by itself; true when it has (or there is none).
    bool waitForExit(int timeoutMs) const;

    bool isRunning() const;
    // When the process no longer runs, starts it again and returns true.
    bool restartIfStopped();

    // Milliseconds since the last start.
    qint64 age() const
    {
        return m_startTimer.elapsed();
    }

    WtsSessionManager::SessionId sessionId() const
    {
        return m_sessionId;
    }

    int stopGraceTime() const
    {
        return m_stopGraceTimeMs;
    }

    // The process id of the server; InvalidProcess without a process.
    WtsSessionManager::ProcessId processId() const
    {
        return m_process.id();
    }

private:
    const WtsSessionManager::SessionId m_sessionId;
    const Token m_serviceDataToken;
    const QString m_serverProgram;
    const int m_stopGraceTimeMs;
    WindowsCoreFunctions::ProcessHandle m_process;
    QElapsedTimer m_startTimer;
};
