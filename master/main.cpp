#include <QApplication>
#include <QSplashScreen>
#include <QTimer>
#include <QToolButton>

#include <csignal>
#include <optional>

#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "MainWindow.h"
#include "ProgramOptions.h"
#include "TerminationSignals.h"

int main(int argc, char** argv)
{
    const ProgramOptions::Program program{
        QStringLiteral("corlan-master"), QStringLiteral("[options]"),
        QStringLiteral("The teacher's program: shows the computers of a room and runs features on them."), {}, 0};
    if (const auto exitCode = ProgramOptions::handle(program, argc, argv); exitCode >= 0) {
        return exitCode;
    }
    if (!ProgramOptions::checkDisplay(program.name, argc, argv)) {
        return 1;
    }

    CorlanCore::setupApplicationParameters();

    QApplication application(argc, argv);
    // The master's pictures live in its static library.
    Q_INIT_RESOURCE(master);
    QObject::connect(&application, &QApplication::lastWindowClosed, &QCoreApplication::quit);

    CorlanCore core(&application, CorlanCore::Component::Master, QStringLiteral("Master"));

    QSplashScreen splashScreen(QPixmap(QStringLiteral(":/master/splash.png")));
    splashScreen.show();

    if (!MainWindow::initAuthentication() || !MainWindow::initAccessControl()) {
        return -1;
    }

    int exitCode = 0;
    {
        // On the stack below the core: the master's destructor stops the features on every computer
        // and saves the operator's settings through the core's configuration, so it must run while
        // the core still exists, and not as one of the core's children when the core goes.
        CorlanMaster master(&core);

        auto* mainWindow = master.window();
        splashScreen.finish(mainWindow);
        mainWindow->showAsSaved();

        QTimer::singleShot(1500, mainWindow, &MainWindow::showTermsNotice);

        // A scripted run (the classroom of scripts/run.sh) presses a tool button from outside: SIGUSR1
        // clicks the button of the feature this names (its name or uid), as the operator would.
        const auto signalledFeature = qEnvironmentVariable("CORLAN_MASTER_SIGUSR1_FEATURE");
        TerminationSignals terminationSignals(nullptr, !signalledFeature.isEmpty());
        QObject::connect(&terminationSignals, &TerminationSignals::received, mainWindow,
                         [&master, mainWindow, signalledFeature](int signalNumber) {
                             if (signalNumber != SIGUSR1) {
                                 mainWindow->closeForTermination();
                                 return;
                             }
                             for (const auto& feature : master.features()) {
                                 if (feature.name() != signalledFeature &&
                                     feature.uid() != Feature::Uid(signalledFeature)) {
                                     continue;
                                 }
                                 if (auto* button = mainWindow->findChild<QToolButton*>(feature.name())) {
                                     vInfo() << "SIGUSR1: clicking" << feature.name();
                                     button->click();
                                     return;
                                 }
                             }
                             vWarning() << "SIGUSR1: no tool button for" << signalledFeature;
                         });

        exitCode = core.exec();
    }

    return exitCode;
}
