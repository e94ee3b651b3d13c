#include "CorlanCore.h"
#include "CorlanServerProcess.h"

namespace
{

constexpr auto ServiceDataTokenVariable = "CORLAN_SERVICE_DATA_TOKEN";

}

CorlanServerProcess::CorlanServerProcess(WtsSessionManager::SessionId sessionId, const Token& serviceDataToken,
                                         const QString& serverProgram, int stopGraceTimeMs) :
    m_sessionId(sessionId),
    m_serviceDataToken(serviceDataToken),
    m_serverProgram(serverProgram),
    m_stopGraceTimeMs(stopGraceTimeMs)
{
    start();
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
    m_startTimer.restart();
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
    m_process.close();
    start();
    return true;
}
