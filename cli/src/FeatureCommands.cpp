#include <algorithm>

#include "CommandLineIO.h"
#include "CorlanCore.h"
#include "FeatureCommands.h"
#include "FeatureManager.h"
#include "PluginManager.h"

FeatureCommands::FeatureCommands(QObject* parent) :
    CommandLineModule({{QStringLiteral("list"), tr("List names of all available features")},
                       {QStringLiteral("show"), tr("Show table with details of all available features")}},
                      parent)
{
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_help(const QStringList& arguments)
{
    const auto command = arguments.value(0);
    const auto module = commandLineModuleName();

    if (command.isEmpty()) {
        CommandLineIO::error(tr("Please specify the command to display help for."));
    } else if (command == QLatin1String("list")) {
        CommandLineIO::printUsage(module, command, {}, {});
        CommandLineIO::printDescription(tr("Displays a list with the names of all available features."));
    } else if (command == QLatin1String("show")) {
        CommandLineIO::printUsage(module, command, {}, {});
        CommandLineIO::printDescription(
            tr("Displays a table with detailed information about all available features. This information include "
               "a description, the UID, the name of the plugin providing the respective feature and some other "
               "implementation-related details."));
    } else {
        CommandLineIO::error(tr("The specified command does not exist or no help is available for it."));
    }

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_list(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    const FeatureManager featureManager;
    for (const auto& feature : featureManager.features()) {
        CommandLineIO::print(feature.name());
    }

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult FeatureCommands::handle_show(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    const FeatureManager featureManager;
    const auto* pluginManager = CorlanCore::instance()->pluginManager();

    const auto mark = [](const Feature& feature, Feature::Flag flag) {
        return feature.flags().testFlag(flag) ? QStringLiteral("x") : QString();
    };

    CommandLineIO::TableRows rows;
    for (const auto& feature : featureManager.features()) {
        if (feature.flags().testFlag(Feature::Flag::Meta)) {
            continue;
        }
        rows.append({feature.name(), feature.displayName(), mark(feature, Feature::Flag::Master),
                     mark(feature, Feature::Flag::Service), mark(feature, Feature::Flag::Worker),
                     feature.uid().toString(QUuid::WithoutBraces),
                     pluginManager->pluginName(featureManager.pluginUid(feature.uid()))});
    }

    std::sort(rows.begin(), rows.end(), [](const CommandLineIO::TableRow& a, const CommandLineIO::TableRow& b) {
        return a.first() < b.first();
    });

    CommandLineIO::printTable({{tr("Name"), tr("Description"), tr("Master"), tr("Service"), tr("Worker"), tr("UID"),
                                tr("Plugin")},
                               rows},
                              '-', '|', '+');

    return RunResult::NoResult;
}
