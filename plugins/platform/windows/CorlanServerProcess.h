#pragma once

#include <QElapsedTimer>

#include <functional>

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

    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    static constexpr int DefaultStopGraceTimeMs = 5000;
    // A server that ran this long before it ended is started again at once; one that keeps ending
    // sooner waits longer each time (restartWait), so a server that cannot run costs the machine
    // little and floods no log.
    static constexpr qint64 StableRunTime = 60000;
    static constexpr qint64 RestartWaitUnit = 5000;
    static constexpr qint64 LongestRestartWait = 60000;

    // Starts the server program at once.
    CorlanServerProcess(WtsSessionManager::SessionId sessionId, const Token& serviceDataToken,
                        const QString& serverProgram, int stopGraceTimeMs = DefaultStopGraceTimeMs,
                        Clock clock = {});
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
    // When the process no longer runs and its restart is due, starts it again and returns true.
    // The first restart after short runs is at once, the next ones wait restartWait() from the
    // last start.
    bool restartIfStopped();

    // How long after its last start a server is started again that ended early shortRuns times in
    // a row: nothing for the first, then 10 s, doubling up to 60 s. With the service's pass of 5 s
    // the starts come 5 s, 10 s, 20 s, 40 s and then 60 s apart.
    static qint64 restartWait(int shortRuns);

    // Milliseconds since the last start.
    qint64 age() const
    {
        return m_clock() - m_startTime;
    }

    // Early ends in a row (a run shorter than StableRunTime), as counted at the last restart.
    int shortRuns() const
    {
        return m_shortRuns;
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
    Clock m_clock;
    WindowsCoreFunctions::ProcessHandle m_process;
    qint64 m_startTime{0};
    int m_shortRuns{0};
    // Whether the end of the current run has been counted already.
    bool m_endCounted{false};
};
