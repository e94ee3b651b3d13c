#pragma once

#include <QProcess>

#include "CorlanCoreExport.h"

// Runs a program to its end, giving it a limited time to start and to finish. A program that is
// still running when its time is up is killed and counts as failed.
class CORLAN_CORE_EXPORT ProcessHelper
{
public:
    static constexpr int DefaultTimeout = 30000;

    // Starts the program at once, opened for reading and writing.
    ProcessHelper(const QString& program, const QStringList& arguments, int timeout = DefaultTimeout);

    // The exit code, or -1 when the program did not start, crashed or was killed for taking too long.
    int run();
    // All of the program's standard output; empty when it did not start, crashed or took too long.
    QByteArray runAndReadAll();

private:
    bool waitForEnd();

    QProcess m_process;
    const int m_timeout;
};
