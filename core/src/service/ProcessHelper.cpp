/*
 * Starts a program at construction and waits for it with a timeout, giving its exit code or
 * standard output only if it ended normally in time.
 */
#include "ProcessHelper.h"

ProcessHelper::ProcessHelper(const QString& program, const QStringList& arguments, int timeout) :
    m_timeout(timeout)
{
    m_process.start(program, arguments, QIODevice::ReadWrite);
}

int ProcessHelper::run()
{
    // -1 here means the program did not start, hung, or did not end normally.
    return waitForEnd() ? m_process.exitCode() : -1;
}

QByteArray ProcessHelper::runAndReadAll()
{
    return waitForEnd() ? m_process.readAllStandardOutput() : QByteArray();
}

bool ProcessHelper::waitForEnd()
{
    // Each wait gets the full timeout, so a hanging program costs up to about three timeouts.
    if (!m_process.waitForStarted(m_timeout)) {
        return false;
    }
    if (!m_process.waitForFinished(m_timeout)) {
        // Its exit code would be meaningless: a program that hangs has failed.
        m_process.kill();
        m_process.waitForFinished(m_timeout);
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit;
}
