#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QSplashScreen>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <csignal>
#include <optional>

#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "MainWindow.h"
#include "ProgramOptions.h"
#include "TerminationSignals.h"

namespace
{

// The button that accepts the dialog (a message box's OK, a form's OK): the one of the accepting
// role in its button box.
QAbstractButton* acceptButton(QDialog* dialog)
{
    for (auto* buttonBox : dialog->findChildren<QDialogButtonBox*>()) {
        for (auto* button : buttonBox->buttons()) {
            if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole && button->isVisible() &&
                button->isEnabled()) {
                return button;
            }
        }
    }
    return nullptr;
}

}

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
        // Handled from before the window shows: a session's end or a script's signal as soon as
        // the window is there must not kill the master unsaved. What arrives early waits in the
        // handler's socket until the event loop runs.
        const auto signalledFeatures =
            qEnvironmentVariable("CORLAN_MASTER_SIGUSR1_FEATURE").split(QLatin1Char(','), Qt::SkipEmptyParts);
        TerminationSignals terminationSignals(nullptr, !signalledFeatures.isEmpty());

        // On the stack below the core: the master's destructor stops the features on every computer
        // and saves the operator's settings through the core's configuration, so it must run while
        // the core still exists, and not as one of the core's children when the core goes.
        CorlanMaster master(&core);

        auto* mainWindow = master.window();
        splashScreen.finish(mainWindow);
        mainWindow->showAsSaved();

        QTimer::singleShot(1500, mainWindow, &MainWindow::showTermsNotice);

        // A scripted run (the classroom of scripts/run.sh) acts as the operator from outside: each
        // SIGUSR1 clicks the tool button of the next feature the variable names (names or uids,
        // separated by commas; the last one again once the list is through), or chooses it from its
        // tool button's menu when it is a sub-feature (a kind of demo), and a SIGUSR1 while a
        // dialog of the master is open clicks that dialog's OK button instead, as the operator
        // answers it. The click is queued: a feature's dialog runs an event loop of its own, and
        // the next signal must reach it.
        int nextSignalledFeature = 0;
        QObject::connect(&terminationSignals, &TerminationSignals::received, mainWindow,
                         [&master, mainWindow, signalledFeatures, &nextSignalledFeature](int signalNumber) {
                             if (signalNumber != SIGUSR1) {
                                 mainWindow->closeForTermination();
                                 return;
                             }
                             if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                                 if (auto* button = acceptButton(dialog)) {
                                     vInfo() << "SIGUSR1: clicking" << button->text() << "in" << dialog->windowTitle();
                                     QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
                                 } else {
                                     vWarning() << "SIGUSR1: no OK button in" << dialog->windowTitle();
                                 }
                                 return;
                             }
                             const auto signalledFeature =
                                 signalledFeatures.at(std::min<int>(nextSignalledFeature, signalledFeatures.size() - 1)).trimmed();
                             ++nextSignalledFeature;
                             for (const auto& feature : master.allFeatures()) {
                                 if (feature.name() != signalledFeature &&
                                     feature.uid() != Feature::Uid(signalledFeature)) {
                                     continue;
                                 }
                                 if (auto* button = mainWindow->findChild<QToolButton*>(feature.name())) {
                                     vInfo() << "SIGUSR1: clicking" << feature.name();
                                     QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
                                     return;
                                 }
                                 // A sub-feature is an entry of its tool button's menu, which the
                                 // operator picks from the opened menu.
                                 if (auto* action = mainWindow->findChild<QAction*>(feature.uid().toString());
                                     action != nullptr && action->isEnabled()) {
                                     vInfo() << "SIGUSR1: choosing" << feature.name();
                                     QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
                                     return;
                                 }
                             }
                             vWarning() << "SIGUSR1: no tool button for" << signalledFeature;
                         });

        exitCode = core.exec();
    }

    return exitCode;
}
