#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;
class QProcessEnvironment;

// Runs one of the project's programs as a child process with the test's environment (so it
// shares the test's isolated folders and plug-in folder) and collects what it printed.
namespace TestProgram
{

struct Result
{
    // False when the program could not be started or did not end (it is then killed).
    bool finished{false};
    // The exit code as the shell sees it (-1 becomes 255).
    int exitCode{-1};
    QString output;
    QString errors;
};

// The program of that name in the folder of the test executables (<build>/bin); an absolute path
// (a tool of the system) is taken as it is.
QString path(const QString& program);

// The environment programs of the test run with.
QProcessEnvironment environment();

// Starts the program with the test's environment without waiting for it.
void start(QProcess& process, const QString& program, const QStringList& arguments);

Result run(const QString& program, const QStringList& arguments, const QByteArray& input = {});
// The same with an environment of the caller's, without input.
Result run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);

// Runs a program given by its path while this thread's events go on being served, so that servers
// of the test's own thread answer it.
Result runServingEvents(const QString& programPath, const QStringList& arguments);

}
