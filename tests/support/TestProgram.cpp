#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include "TestProgram.h"

namespace
{

// Programs that open windows want a private run-time folder; the isolated environment has none.
QProcessEnvironment programEnvironment()
{
    auto environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        const auto runtimeDirectory = QDir::temp().filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtimeDirectory);
        QFile::setPermissions(runtimeDirectory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    }
    return environment;
}

}

namespace TestProgram
{

QString path(const QString& program)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + program;
}

void start(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setProcessEnvironment(programEnvironment());
    process.start(path(program), arguments);
}

Result run(const QString& program, const QStringList& arguments, const QByteArray& input)
{
    // Generous: only a hanging program ever gets near it.
    static constexpr int Timeout = 120000;

    QProcess process;
    start(process, program, arguments);
    if (!process.waitForStarted(Timeout)) {
        return {};
    }

    process.write(input);
    process.closeWriteChannel();

    Result result;
    result.finished = process.waitForFinished(Timeout) && process.exitStatus() == QProcess::NormalExit;
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

}
