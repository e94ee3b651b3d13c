/*
 * Starts the project's programs as child processes, waits for them for at most two minutes and
 * collects their exit code and output. The environment always comes from programEnvironment(),
 * except in the run overload that takes the caller's. start only launches. Both run overloads and
 * runServingEvents wait for the start, close standard input (the first run writes its input before
 * that) and then hand the process to finish. finish either blocks, or serves this thread's events
 * in short slices while it waits, and kills any program that did not end normally.
 */
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include "TestProgram.h"

namespace
{

// Programs that open windows want a private run-time folder; the isolated environment has none.
QProcessEnvironment programEnvironment()
{
    // The test's own environment is the base, so its isolated folders carry over; only the runtime
    // folder is added, and only when the variable is missing.
    auto environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        const auto runtimeDirectory = QDir::temp().filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtimeDirectory);
        // Permissions are reset to owner-only on every call, even when the folder already existed.
        QFile::setPermissions(runtimeDirectory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    }
    return environment;
}

}

namespace TestProgram
{

QProcessEnvironment environment()
{
    return programEnvironment();
}

QString path(const QString& program)
{
    // A bare name such as "tool" becomes "<applicationDirPath>/tool".
    return QDir::isAbsolutePath(program) ? program : QCoreApplication::applicationDirPath() + QLatin1Char('/') + program;
}

void start(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setProcessEnvironment(programEnvironment());
    process.start(path(program), arguments);
}

namespace
{

// Generous: only a hanging program ever gets near it.
constexpr int Timeout = 120000;

Result finish(QProcess& process, bool serveEvents)
{
    Result result;
    if (serveEvents) {
        QElapsedTimer timer;
        timer.start();
        // Each pass serves events for up to 20 ms and then waits 10 ms for the child, so servers
        // of this thread keep answering until the child stops or the timeout passes.
        while (process.state() != QProcess::NotRunning && timer.elapsed() < Timeout) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            process.waitForFinished(10);
        }
        result.finished = process.state() == QProcess::NotRunning;
    } else {
        result.finished = process.waitForFinished(Timeout);
    }
    // A program that crashed has stopped but still counts as not finished.
    result.finished = result.finished && process.exitStatus() == QProcess::NormalExit;
    if (!result.finished) {
        // Waiting after the kill lets the output below be read from a process that has ended.
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

}

Result run(const QString& program, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    start(process, program, arguments);
    if (!process.waitForStarted(Timeout)) {
        // A default Result: not finished, exit code -1, no output.
        return {};
    }

    process.write(input);
    // Closing the write channel ends the child's input, so a program reading standard input does
    // not wait forever.
    process.closeWriteChannel();
    return finish(process, false);
}

Result run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // The caller's environment is used as it is, so no runtime folder is added.
    process.start(path(program), arguments);
    if (!process.waitForStarted(Timeout)) {
        return {};
    }
    process.closeWriteChannel();
    return finish(process, false);
}

Result runServingEvents(const QString& programPath, const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(programEnvironment());
    // The path is taken as given, without path().
    process.start(programPath, arguments);
    if (!process.waitForStarted(Timeout)) {
        return {};
    }
    process.closeWriteChannel();
    return finish(process, true);
}

}
