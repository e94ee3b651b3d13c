#include <QCoreApplication>
#include <QTextStream>

#include <sys/resource.h>

#include "CorlanCore.h"
#include "Logger.h"

// Builds the core as the server program would and reports what start-up decided:
//   corlan-core-test-helper [log name] [message to log as a warning]
int main(int argc, char** argv)
{
    // A deliberate fatal stop must not leave a core dump behind.
    const rlimit noCoreDump{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreDump);

    QCoreApplication app(argc, argv);
    const auto arguments = app.arguments();
    const auto logName = arguments.value(1, QStringLiteral("Server"));

    CorlanCore core(&app, CorlanCore::Component::Server, logName);

    if (arguments.size() > 2) {
        qWarning().noquote() << arguments.at(2);
    }

    QTextStream out(stdout);
    out << "session=" << core.sessionId() << '\n' << "logfile=" << core.logger()->logFilePath() << '\n';

    return 0;
}
