/*
 * Runs the command-line tool. A version or about request is answered before any core exists. Every
 * other argument list goes to a command program built on a core that has six command sets
 * registered with its plugin manager. Application parameters and the platform choice are set
 * before QApplication is constructed, and the log-level default is placed in the environment
 * before the core is created.
 */
#include <QApplication>
#include <QSysInfo>

#include <openssl/crypto.h>

#include "CommandLineIO.h"
#include "CommandLineProgram.h"
#include "ConfigCommands.h"
#include "CorlanCore.h"
#include "DisplaylessPlatform.h"
#include "FeatureCommands.h"
#include "OwnEnvironment.h"
#include "PluginCommands.h"
#include "PluginManager.h"
#include "ServiceControlCommands.h"
#include "ShellCommands.h"
#include "UpdateCommands.h"

namespace
{

// Answers the requests that need no core; false when the arguments are no such request.
bool answerWithoutCore(const QStringList& arguments)
{
    // Only a single argument can be one of these requests, so "about --x" or an empty list falls
    // through to the core.
    if (arguments.size() != 1) {
        return false;
    }

    const auto& option = arguments.first();
    if (option == QLatin1String("-v") || option == QLatin1String("--version")) {
        CommandLineIO::print(CorlanCore::versionString());
        return true;
    }

    if (option == QLatin1String("about")) {
        // __DATE__ is the compile date of this file.
        CommandLineIO::print(QStringLiteral("Labrix: %1 (%2)").arg(CorlanCore::versionString(), QLatin1String(__DATE__)));
        CommandLineIO::print(QStringLiteral("Qt: %1 (built against %2/%3)")
                                 .arg(QLatin1String(qVersion()), QLatin1String(QT_VERSION_STR), QSysInfo::buildAbi()));
        // OpenSSL_version(OPENSSL_VERSION) reports the OpenSSL library actually loaded at run
        // time.
        CommandLineIO::print(QStringLiteral("OpenSSL: %1").arg(QLatin1String(OpenSSL_version(OPENSSL_VERSION))));
        return true;
    }

    return false;
}

}

int main(int argc, char** argv)
{
    CorlanCore::setupApplicationParameters();
    // A console program must also run where no desktop is (a remote login, a script of the updater).
    DisplaylessPlatform::chooseWhenNeeded();

    QApplication application(argc, argv);
    // mid(1) drops the program name, so the commands see only what the user typed.
    const auto arguments = QApplication::arguments().mid(1);

    if (answerWithoutCore(arguments)) {
        return 0;
    }

    // Quiet for itself only: a service it starts logs as its caller's environment says.
    if (qEnvironmentVariableIsEmpty("CORLAN_LOG_LEVEL")) {
        // An unset variable and a set but empty one both count as empty here, so only a non-empty
        // value from the caller survives.
        OwnEnvironment::set("CORLAN_LOG_LEVEL", "0");
    }

    // The core is parented to the application but deleted explicitly after the run, before the
    // QApplication on the stack is destroyed.
    auto* core = new CorlanCore(&application, CorlanCore::Component::CLI, QStringLiteral("CLI"));

    auto* pluginManager = core->pluginManager();
    // All six command sets get the core and are registered before run() is called on the
    // arguments.
    pluginManager->registerExtraPluginInterface(new ConfigCommands(core));
    pluginManager->registerExtraPluginInterface(new FeatureCommands(core));
    pluginManager->registerExtraPluginInterface(new PluginCommands(core));
    pluginManager->registerExtraPluginInterface(new ServiceControlCommands(core));
    pluginManager->registerExtraPluginInterface(new ShellCommands(core));
    pluginManager->registerExtraPluginInterface(new UpdateCommands(core));

    // The program object is a temporary that lives only for this call, and its result becomes the
    // process exit code.
    const auto exitCode = CommandLineProgram(*core).run(arguments);

    delete core;

    return exitCode;
}
