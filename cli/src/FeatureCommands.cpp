/*
 * Implements the "feature" module. list and show read the features known to a local
 * FeatureManager, help prints usage per command, and start and stop share controlFeature.
 * controlFeature resolves the feature by uid or name and parses the optional JSON arguments. It
 * then sets up credentials and connects to the host through a ComputerControlInterface, waiting on
 * a local event loop until the connection succeeds, is refused or times out. Finally the feature
 * manager sends the control message, and the method polls until the interface's message queue is
 * empty. Each failing step prints an error and returns early with its own RunResult.
 */
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "CommandLineIO.h"
#include "ComputerControlInterface.h"
#include "CorlanCore.h"
#include "FeatureCommands.h"
#include "FeatureManager.h"
#include "PluginManager.h"

namespace
{

// A computer that is still booting or whose server is restarting comes within the wait; only a
// refusal by the server itself is final.
bool isFinalRefusal(ComputerControlInterface::State state)
{
    using State = ComputerControlInterface::State;
    // Used by the state-change handler in controlFeature to end the wait early; any state not
    // listed here keeps the loop waiting until Connected or the timeout.
    return state == State::AuthenticationFailed || state == State::AccessControlFailed;
}

// The uid of the feature named by its uid (braces optional) or by its exact name; null when
// neither fits.
Feature::Uid resolveFeature(const FeatureManager& featureManager, const QString& featureText)
{
    // Text that does not parse as a uid gives a null uid, which sends the lookup on to the name
    // search below.
    const Feature::Uid uid(featureText);
    if (!uid.isNull()) {
        // A well-formed uid counts only if the manager's feature for it has at least one flag set.
        // When it has none, null is returned and the name search is skipped.
        return featureManager.feature(uid).flags() != Feature::Flag::None ? uid : Feature::Uid();
    }

    for (const auto& feature : featureManager.features()) {
        // Exact, case-sensitive comparison; if two features share a name, the first in the
        // manager's order wins.
        if (feature.name() == featureText) {
            return feature.uid();
        }
    }

    return {};
}

}

FeatureCommands::FeatureCommands(QObject* parent) :
    CommandLineModule({{QStringLiteral("list"), tr("List names of all available features")},
                       {QStringLiteral("show"), tr("Show table with details of all available features")},
                       {QStringLiteral("start"), tr("Start a feature on a remote host")},
                       {QStringLiteral("stop"), tr("Stop a feature on a remote host")}},
                      parent)
{
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_help(const QStringList& arguments)
{
    // value(0) gives an empty string when no command follows, and that falls through to the
    // InvalidCommand branch.
    const auto command = arguments.value(0);
    const auto module = commandLineModuleName();

    if (command == QLatin1String("list")) {
        CommandLineIO::printUsage(module, command, {}, {});
        CommandLineIO::printDescription(tr("Displays a list with the names of all available features."));
    } else if (command == QLatin1String("show")) {
        CommandLineIO::printUsage(module, command, {}, {});
        CommandLineIO::printDescription(
            tr("Displays a table with detailed information about all available features. This information include "
               "a description, the UID, the name of the plugin providing the respective feature and some other "
               "implementation-related details."));
    } else if (command == QLatin1String("start")) {
        // ARGUMENTS stands for the JSON text that controlFeature reads as its third argument.
        CommandLineIO::printUsage(module, command, {{tr("HOST ADDRESS"), {}}, {tr("FEATURE"), {}}},
                                  {{tr("ARGUMENTS"), {}}});
        CommandLineIO::printDescription(
            tr("Starts the specified feature on the specified host by connecting to the Corlan Server running "
               "remotely. The feature can be specified by name or UID. Use the ``show`` command to see all "
               "available features. Depending on the feature, additional arguments (such as the text message to "
               "display) encoded as a single JSON string have to be specified. Please refer to the developer "
               "documentation for more information"));
        // Each example pairs a caption with the words after module and command. The JSON examples
        // are wrapped in escaped quotes so each reaches the program as a single shell word.
        CommandLineIO::printExamples(
            module, command,
            {{tr("Lock the screen"), {QStringLiteral("192.168.1.2"), QStringLiteral("ScreenBlock")}},
             {tr("Display a text message"),
              {QStringLiteral("192.168.1.2"), QStringLiteral("TextNotice"),
               QStringLiteral("\"{\\\"text\\\":\\\"%1\\\"}\"").arg(tr("Test message"))}},
             {tr("Start an application"),
              {QStringLiteral("192.168.1.2"), QStringLiteral("da9ca56a-b2ad-4fff-8f8a-929b2927b442"),
               QStringLiteral("\"{\\\"applications\\\":\\\"notepad\\\"}\"")}}});
    } else if (command == QLatin1String("stop")) {
        CommandLineIO::printUsage(module, command, {{tr("HOST ADDRESS"), {}}, {tr("FEATURE"), {}}});
        CommandLineIO::printDescription(
            tr("Stops the specified feature on the specified host by connecting to the Corlan Server running "
               "remotely. The feature can be specified by name or UID. Use the ``show`` command to see all "
               "available features."));
        CommandLineIO::printExamples(
            module, command,
            {{tr("Unlock the screen"), {QStringLiteral("192.168.1.2"), QStringLiteral("ScreenBlock")}}});
    } else {
        // The program answers for the other commands with their line of the command list.
        return RunResult::InvalidCommand;
    }

    // Help output returns NoResult, the same as list and show.
    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_list(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    const FeatureManager featureManager;
    // Prints every feature, Meta ones included, in the manager's own order without sorting, unlike
    // show.
    for (const auto& feature : featureManager.features()) {
        CommandLineIO::print(feature.name());
    }

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_show(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    const FeatureManager featureManager;
    // Plugin names come from the core's plugin manager, looked up by the uid of the plugin that
    // provides each feature.
    const auto* pluginManager = CorlanCore::instance()->pluginManager();

    // Gives "x" in a flag column when the feature has that flag, and an empty cell otherwise.
    const auto mark = [](const Feature& feature, Feature::Flag flag) {
        return feature.flags().testFlag(flag) ? QStringLiteral("x") : QString();
    };

    CommandLineIO::TableRows rows;
    for (const auto& feature : featureManager.features()) {
        // Meta features are left out of the table even though list prints them.
        if (feature.flags().testFlag(Feature::Flag::Meta)) {
            continue;
        }
        // Seven cells per row, matching the seven header titles; the Description column holds each
        // feature's displayName.
        rows.append({feature.name(), feature.displayName(), mark(feature, Feature::Flag::Master),
                     mark(feature, Feature::Flag::Service), mark(feature, Feature::Flag::Worker),
                     feature.uid().toString(QUuid::WithoutBraces),
                     pluginManager->pluginName(featureManager.pluginUid(feature.uid()))});
    }

    // Sorts by the first cell, the name. QString comparison is case-sensitive by code unit, so
    // "Zeta" sorts before "alpha".
    std::sort(rows.begin(), rows.end(), [](const CommandLineIO::TableRow& a, const CommandLineIO::TableRow& b) {
        return a.first() < b.first();
    });

    CommandLineIO::printTable({{tr("Name"), tr("Description"), tr("Master"), tr("Service"), tr("Worker"), tr("UID"),
                                tr("Plugin")},
                               rows},
                              '-', '|', '+');

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_start(const QStringList& arguments)
{
    return controlFeature(FeatureProviderInterface::Operation::Start, arguments);
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_stop(const QStringList& arguments)
{
    return controlFeature(FeatureProviderInterface::Operation::Stop, arguments);
}

CommandLinePluginInterface::RunResult FeatureCommands::controlFeature(FeatureProviderInterface::Operation operation,
                                                                      const QStringList& arguments)
{
    // Host and feature are required, the JSON text is optional, and any words after the third are
    // ignored.
    if (arguments.size() < 2) {
        return RunResult::NotEnoughArguments;
    }

    const auto& host = arguments[0];
    const auto& featureText = arguments[1];
    // Empty when no JSON text was given.
    const auto featureArguments = arguments.value(2);

    // Declared before the interface, so the connection is gone before its features are.
    const FeatureManager featureManager;

    const auto featureUid = resolveFeature(featureManager, featureText);
    if (featureUid.isNull()) {
        CommandLineIO::error(tr("Invalid feature name or UID specified"));
        return RunResult::InvalidArguments;
    }

    // Empty text does not parse as JSON, so the error counts only when arguments were given. With
    // none, the null document's object() yields an empty map. JSON that is an array parses without
    // error but also arrives as an empty map.
    QJsonParseError parseError{};
    const auto argumentsDocument = QJsonDocument::fromJson(featureArguments.toUtf8(), &parseError);
    if (!featureArguments.isEmpty() && parseError.error != QJsonParseError::NoError) {
        CommandLineIO::error(tr("Error parsing the JSON-encoded arguments: %1").arg(parseError.errorString()));
        return RunResult::InvalidArguments;
    }

    // Credentials are set up only after the local checks, so a mistyped feature or bad JSON fails
    // without touching them.
    if (!CorlanCore::instance()->initAuthentication()) {
        CommandLineIO::error(tr("Failed to initialize credentials"));
        return RunResult::Failed;
    }

    // Only the host address is filled in; the other two values stay empty.
    const Computer computer({}, {}, host);
    const ComputerControlInterface::Pointer computerControlInterface(new ComputerControlInterface(computer));
    // Connection progress is reported through stateChanged, which the wait below listens to.
    computerControlInterface->start({}, ComputerControlInterface::UpdateMode::Monitoring);

    {
        // Blocks here until the state becomes Connected or a final refusal, or until
        // ConnectTimeout (30000 ms) passes, whichever comes first.
        QEventLoop eventLoop;
        QTimer timeoutTimer;
        timeoutTimer.setSingleShot(true);
        connect(&timeoutTimer, &QTimer::timeout, &eventLoop, &QEventLoop::quit);
        connect(computerControlInterface.data(), &ComputerControlInterface::stateChanged, this,
                [&eventLoop, &computerControlInterface]() {
                    const auto state = computerControlInterface->state();
                    if (state == ComputerControlInterface::State::Connected || isFinalRefusal(state)) {
                        eventLoop.quit();
                    }
                });
        timeoutTimer.start(ConnectTimeout);
        eventLoop.exec();
    }

    // The state is checked again instead of relying on why the loop ended: a timeout and a refusal
    // both leave a state other than Connected and end here.
    if (computerControlInterface->state() != ComputerControlInterface::State::Connected) {
        CommandLineIO::error(tr("Could not establish a connection to host %1").arg(host));
        return RunResult::Failed;
    }

    // A provider that refuses the arguments sends nothing: that is no success.
    if (!featureManager.controlFeature(featureUid, operation, argumentsDocument.object().toVariantMap(),
                                       {computerControlInterface})) {
        CommandLineIO::error(tr("Failed to send feature control message to host %1").arg(host));
        return RunResult::Failed;
    }

    // The connection's own thread sends the queued messages; nothing here needs the event loop.
    QElapsedTimer elapsedTimer;
    // Polls every MessageQueuePollInterval (10 ms) for at most MessageQueueWaitTimeout (9999 ms);
    // a queue that never empties ends after about a thousand sleeps.
    elapsedTimer.start();
    while (!computerControlInterface->isMessageQueueEmpty() && elapsedTimer.elapsed() <= MessageQueueWaitTimeout) {
        QThread::msleep(MessageQueuePollInterval);
    }

    // Being past the deadline means the loop ended on time, not because the queue became empty.
    if (elapsedTimer.elapsed() > MessageQueueWaitTimeout) {
        CommandLineIO::error(tr("Failed to send feature control message to host %1").arg(host));
        return RunResult::Failed;
    }

    // Successful only once the connection succeeded, the manager accepted the message and the
    // queue emptied in time.
    return RunResult::Successful;
}
