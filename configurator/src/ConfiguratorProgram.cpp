/*
 * Runs the configurator. It handles the command-line options and the display check, creates the
 * application and the core, and optionally restarts itself elevated. Outside a user context it
 * refuses to run on a configuration that is not writable. Then it shows the main window and runs
 * the event loop. Core and application are held in unique pointers and released explicitly, core
 * before application, on every return after they exist. The main window is deleted before the
 * core.
 */
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

#include "ConfigurationStore.h"
#include "ConfiguratorProgram.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUpdate.h"
#include "LbxUserConfig.h"
#include "MainWindow.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "ProgramOptions.h"

namespace ConfiguratorProgram
{

namespace
{

// Only a value that parses as an integer and equals 1 requests elevation; an unset, empty or
// non-numeric variable does not.
bool elevationRequested()
{
    bool ok = false;
    const auto value = qEnvironmentVariableIntValue(ElevateVariable, &ok);
    return ok && value == 1;
}

}

int run(int argc, char** argv)
{
    const ProgramOptions::Program program{
        QStringLiteral("corlan-configurator"), QStringLiteral("[options]"),
        QStringLiteral("Configures this computer's Labrix installation: authentication, network, directory, "
                       "access control and the programs' settings."),
        {{QString::fromLatin1(ElevatedArgument), QStringLiteral("Started again with administrative privileges "
                                                                "(set by the configurator itself)")}},
        0};
    // A non-negative code means the options were fully handled and the program ends with that
    // code; a negative one lets start-up continue.
    if (const auto exitCode = ProgramOptions::handle(program, argc, argv); exitCode >= 0) {
        return exitCode;
    }
    if (!ProgramOptions::checkDisplay(program.name, argc, argv)) {
        return 1;
    }

    CorlanCore::setupApplicationParameters();

    auto application = std::make_unique<QApplication>(argc, argv);
    auto core = std::make_unique<CorlanCore>(application.get(), CorlanCore::Component::Configurator,
                                             QStringLiteral("Configurator"));

    auto& coreFunctions = core->platformPlugin()->coreFunctions();

    // The restart happens only from a start without arguments. The restarted instance carries
    // ElevatedArgument, so its argument count exceeds one and it never tries to restart again.
    if (elevationRequested() && !coreFunctions.isRunningAsAdmin() && QCoreApplication::arguments().size() == 1) {
        if (coreFunctions.runProgramAsAdmin(QCoreApplication::applicationFilePath(),
                                            {QString::fromLatin1(ElevatedArgument)})) {
            // Once the elevated instance has been started, this one tears down and ends with 0.
            core.reset();
            application.reset();
            return 0;
        }
        QMessageBox::warning(nullptr, QApplication::translate("ConfiguratorProgram", "Insufficient privileges"),
                             QApplication::translate("ConfiguratorProgram",
                                                     "Could not start with administrative privileges. Please make sure "
                                                     "a sudo-like program is installed for your desktop environment! "
                                                     "The program will be run with normal user privileges."));
    }

    if (!LbxUserConfig::isUserContext()) {
        // A fresh configuration object is built only to ask its store about writability; a missing
        // store counts as not writable. At the Debug log level the configurator runs anyway.
        const CorlanConfiguration fresh;
        const bool writable = fresh.store() != nullptr && fresh.store()->isWritable();
        if (!writable && core->configuration()->logLevel() != Logger::LogLevel::Debug) {
            QMessageBox::critical(nullptr, QApplication::translate("ConfiguratorProgram", "Configuration not writable"),
                                  QApplication::translate("ConfiguratorProgram",
                                                          "The local configuration backend reported that the "
                                                          "configuration is not writable! Please run Corlan "
                                                          "Configurator with higher privileges."));
            core.reset();
            application.reset();
            return -1;
        }
    }

    // Without parent, and alive until the core has gone: pages hold connections to the core's
    // configuration and plug-ins.
    auto* mainWindow = new MainWindow;
    mainWindow->show();

    // The terms notice comes one second after the window is shown. The timer's context is the main
    // window, so the call is dropped if the window is gone first.
    QTimer::singleShot(1000, mainWindow, [mainWindow] {
        LbxUpdate::showTermsNoticeOnce(mainWindow);
    });

    const auto exitCode = core->exec();
    delete mainWindow;
    core.reset();
    application.reset();
    return exitCode;
}

}
