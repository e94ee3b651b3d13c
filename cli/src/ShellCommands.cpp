/*
 * Implements the "shell" module. handle_main reads command lines from standard input after a
 * prompt, and handle_run reads them from a file. Both pass each line with its number to
 * runCommand, which runs this same program with the line split into arguments. A failed line is
 * reported and remembered but does not stop the remaining lines.
 */
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include "CommandLineIO.h"
#include "ShellCommands.h"

ShellCommands::ShellCommands(QObject* parent) :
    CommandLineModule({{QStringLiteral("run"), tr("Run command file")}}, parent)
{
}

CommandLinePluginInterface::RunResult ShellCommands::handle_main()
{
    QTextStream input(stdin);
    QTextStream output(stdout);

    bool allSucceeded = true;
    int lineNumber = 0;

    for (;;) {
        output << "CORLAN> ";
        output.flush();

        QString line;
        // End of input and the exact word exit both end the loop; "exit" with surrounding spaces
        // is run as a command instead.
        if (!input.readLineInto(&line) || line == QLatin1String("exit")) {
            break;
        }
        // &= stays false once any line fails; the count includes every line read.
        allSucceeded &= runCommand(line, ++lineNumber);
    }

    // The prompt returns NoResult when all lines succeeded, whereas a file run returns Successful.
    return allSucceeded ? RunResult::NoResult : RunResult::Failed;
}

CommandLinePluginInterface::RunResult ShellCommands::handle_run(const QStringList& arguments)
{
    const auto fileName = arguments.value(0);

    QFile file(fileName);
    if (!file.exists() || !file.open(QFile::ReadOnly | QFile::Text)) {
        CommandLineIO::error(tr("File \"%1\" does not exist!").arg(fileName));
        return RunResult::Failed;
    }

    bool allSucceeded = true;
    int lineNumber = 0;

    while (!file.atEnd()) {
        // readLine keeps the newline, and the last line may have none, hence the check before
        // chopping.
        auto line = QString::fromUtf8(file.readLine());
        if (line.endsWith(QLatin1Char('\n'))) {
            line.chop(1);
        }
        allSucceeded &= runCommand(line, ++lineNumber);
    }

    return allSucceeded ? RunResult::Successful : RunResult::Failed;
}

bool ShellCommands::runCommand(const QString& command, int lineNumber)
{
    QProcess process;
    // The child writes straight to our console; it reads no input of ours, so a nested prompt
    // ends at once instead of taking over the remaining lines.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // splitCommand honours quotes, so a quoted JSON argument stays one argument; an empty line
    // runs the program with no arguments.
    process.start(QCoreApplication::applicationFilePath(), QProcess::splitCommand(command));
    process.closeWriteChannel();

    // -1 means no time limit; a failed start or a crash ends up here.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit) {
        CommandLineIO::error(tr("Line %1 could not be run: %2").arg(lineNumber).arg(process.errorString()));
        return false;
    }

    if (process.exitCode() != 0) {
        CommandLineIO::error(tr("Line %1 failed with exit code %2").arg(lineNumber).arg(process.exitCode()));
        return false;
    }

    return true;
}
