/*
 * Implements the "plugin" module. Both commands read the plugin interfaces of the core's plugin
 * manager: list prints the names in the manager's order, and show prints a four-column table
 * sorted by name.
 */
#include <algorithm>

#include "CommandLineIO.h"
#include "CorlanCore.h"
#include "PluginCommands.h"
#include "PluginManager.h"

PluginCommands::PluginCommands(QObject* parent) :
    CommandLineModule({{QStringLiteral("list"), tr("List names of all installed plugins")},
                       {QStringLiteral("show"), tr("Show table with details of all installed plugins")}},
                      parent)
{
}

CommandLinePluginInterface::RunResult PluginCommands::handle_list(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    for (const auto* plugin : CorlanCore::instance()->pluginManager()->pluginInterfaces()) {
        CommandLineIO::print(plugin->name());
    }

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult PluginCommands::handle_show(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    CommandLineIO::TableRows rows;
    for (const auto* plugin : CorlanCore::instance()->pluginManager()->pluginInterfaces()) {
        // The version in QVersionNumber's dotted form, such as 1.1, and the uid without braces.
        rows.append({plugin->name(), plugin->description(), plugin->version().toString(),
                     plugin->uid().toString(QUuid::WithoutBraces)});
    }

    // Case-sensitive ordering by name, so upper-case initials come before lower-case ones.
    std::sort(rows.begin(), rows.end(), [](const CommandLineIO::TableRow& a, const CommandLineIO::TableRow& b) {
        return a.first() < b.first();
    });

    CommandLineIO::printTable({{tr("Name"), tr("Description"), tr("Version"), tr("UID")}, rows}, '-', '|', '+');

    return RunResult::NoResult;
}
