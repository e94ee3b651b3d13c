#include <QApplication>
#include <QIcon>

#include <signal.h>
#include <sys/prctl.h>

#include "CorlanCore.h"
#include "CorlanWorker.h"
#include "DisplaylessPlatform.h"
#include "ProgramOptions.h"
#include "TerminationSignals.h"

int main(int argc, char** argv)
{
    const ProgramOptions::Program program{
        QStringLiteral("corlan-worker"), QStringLiteral("[options] FEATURE-UID"),
        QStringLiteral("Carries out one feature in a user's session for corlan-server, which starts it and "
                       "writes its token to its standard input."),
        {},
        1};
    if (const auto exitCode = ProgramOptions::handle(program, argc, argv); exitCode >= 0) {
        return exitCode;
    }

    // A worker that has not reached its server yet retries for ever; if the server that started it
    // is gone, nobody will ever answer, so the worker goes with it instead of lingering.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    CorlanCore::setupApplicationParameters();
    // A session without a display (a remote login, the boot before X) or with one this worker
    // cannot open would make the X platform abort it; it runs offscreen there, as the server does.
    DisplaylessPlatform::chooseWhenNeeded();

    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/core/icon64.png")));

    const auto arguments = QApplication::arguments();
    if (arguments.size() < 2) {
        qCritical("Not enough arguments (feature)");
        return EXIT_FAILURE;
    }

    const auto featureUid = Feature::Uid::fromString(arguments.at(1));
    if (featureUid.isNull()) {
        qCritical("Invalid feature UID given");
        return EXIT_FAILURE;
    }

    // Stopped from outside (its server's end, a service stop, a log-off), the worker leaves its
    // event loop like after a stop of its feature, so the feature undoes what it holds (a lock
    // leaves no input devices off behind) instead of dying with it in place.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, &application, [](int signalNumber) {
        vInfo() << "ending on signal" << signalNumber;
        QCoreApplication::exit(0);
    });

    CorlanWorker worker(featureUid);

    return CorlanCore::instance()->exec();
}
