#include "CorlanCore.h"
#include "CorlanServerProcess.h"

namespace
{

constexpr auto ServiceDataTokenVariable = "CORLAN_SERVICE_DATA_TOKEN";

qint64 monotonicClock()
{
    static QElapsedTimer timer;
    static const bool started = (timer.start(), true);
    Q_UNUSED(started)
    return timer.elapsed();
}

}

CorlanServerProcess::CorlanServerProcess(WtsSessionManager::SessionId sessionId, const Token& serviceDataToken,
                                         const QString& serverProgram, int stopGraceTimeMs, Clock clock) :
    m_sessionId(sessionId),
    m_serviceDataToken(serviceDataToken),
    m_serverProgram(serverProgram),
    m_stopGraceTimeMs(stopGraceTimeMs),
    m_clock(clock ? std::move(clock) : Clock(monotonicClock))
{
    start();
}

qint64 CorlanServerProcess::restartWait(int shortRuns)
{
    if (shortRuns <= 1) {
        return 0;
    }
    qint64 wait = RestartWaitUnit;
    for (int i = 1; i < shortRuns && wait < LongestRestartWait; ++i) {
        wait *= 2;
    }
    return qMin(wait, LongestRestartWait);
}

CorlanServerProcess::~CorlanServerProcess()
{
    stop();
}

void CorlanServerProcess::start()
{
    const auto logonProcessId = WtsSessionManager::findProcessId(QStringLiteral("winlogon.exe"), m_sessionId);
    const auto userName = WtsSessionManager::querySessionInformation(m_sessionId, WtsSessionManager::SessionInfo::UserName);

    // The environment takes plain text: this copy of the token lives only until the start.
    const QString tokenEntry = QLatin1String(ServiceDataTokenVariable) + QLatin1Char('=') + m_serviceDataToken.toString();

    vInfo() << "Starting server for WTS session" << m_sessionId << "with user" << userName;
    m_process = WindowsCoreFunctions::runProgramInSession(m_serverProgram, {}, {tokenEntry}, logonProcessId,
                                                          {}, {});
    if (m_process.isNull()) {
        vCritical() << "Failed to start server!";
    }
    m_startTime = m_clock();
    m_endCounted = false;
}

void CorlanServerProcess::stop()
{
    stop(m_stopGraceTimeMs);
}

bool CorlanServerProcess::waitForExit(int timeoutMs) const
{
    return m_process.isNull() || m_process.waitForFinished(qMax(0, timeoutMs));
}

void CorlanServerProcess::stop(int graceTimeMs)
{
    if (m_process.isNull()) {
        return;
    }
    vInfo() << "Waiting for server to shutdown";
    if (!m_process.waitForFinished(qMax(0, graceTimeMs))) {
        vWarning() << "Terminating server";
        m_process.terminate(0);
        m_process.waitForFinished(m_stopGraceTimeMs);
    }
    m_process.close();
}

bool CorlanServerProcess::isRunning() const
{
    return m_process.isRunning();
}

bool CorlanServerProcess::restartIfStopped()
{
    if (isRunning()) {
        return false;
    }
    const auto ranFor = age();
    if (!m_endCounted) {
        m_endCounted = true;
        m_shortRuns = ranFor >= StableRunTime ? 0 : m_shortRuns + 1;
        if (const auto wait = restartWait(m_shortRuns); wait > 0) {
            vWarning() << "server in session" << m_sessionId << "ended" << m_shortRuns << "times in a row within"
                       << StableRunTime / 1000 << "s; next start in" << qMax<qint64>(0, wait - ranFor) / 1000 << "s";
        }
    }
    if (ranFor < restartWait(m_shortRuns)) {
        return false;
    }
    m_process.close();
    start();
    return true;
}
