/*
 * Turns the program's arguments into one module call. The constructor collects every plug-in
 * object that implements CommandLinePluginInterface. It keeps each as a pair: the interface serves
 * names and help texts, and the QObject serves meta-object calls. run() looks up the module named
 * by the first word, then takes one of three paths: help, a "handle_<command>(QStringList)" method
 * found by signature, or a parameterless handle_main(). report() then maps the RunResult to
 * printed text and an exit code, which is 0 only for Successful and NoResult.
 */
#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaMethod>

#include "CommandLineIO.h"
#include "CommandLineProgram.h"
#include "CorlanCore.h"
#include "PluginManager.h"

CommandLineProgram::CommandLineProgram(CorlanCore& core)
{
    // Only the plug-in objects the manager holds at construction are seen; the list is never
    // refreshed afterwards.
    for (auto* object : core.pluginManager()->pluginObjects()) {
        if (auto* module = qobject_cast<CommandLinePluginInterface*>(object)) {
            m_modules.append({module, object});
        }
    }
}

int CommandLineProgram::run(const QStringList& arguments) const
{
    const auto moduleName = arguments.value(0);
    // value(0) yields an empty name for an empty list; skipping the lookup keeps an empty name
    // from matching a module whose name is empty.
    const auto* module = arguments.isEmpty() ? nullptr : findModule(moduleName);

    // Module lookup comes first, so a module really named "help" would be run instead of the
    // built-in help.
    if (module == nullptr) {
        if (moduleName == QLatin1String("help") || moduleName == QLatin1String("-h") ||
            moduleName == QLatin1String("--help")) {
            // Plain "help" prints only the module list; "-h" and "--help" print the usage lines
            // before it.
            if (moduleName != QLatin1String("help")) {
                printUsage();
            }
            CommandLineIO::print(tr("Available modules:"));
            printModuleList();
            return 0;
        }
        // The options answered before (-v, --version) count only alone: with more they are no module.
        if (moduleName.startsWith(QLatin1Char('-')) && moduleName != QLatin1String("-v") &&
            moduleName != QLatin1String("--version")) {
            CommandLineIO::error(tr("Unknown option %1").arg(moduleName));
            printUsage();
            CommandLineIO::print(tr("Available modules:"));
            printModuleList();
            return -1;
        }
        // Reached for an empty argument list, a name no module has, or "-v"/"--version" arriving
        // here; each exits with -1.
        CommandLineIO::error(tr("No module specified or module not found - available modules are:"));
        printModuleList();
        return -1;
    }

    using RunResult = CommandLinePluginInterface::RunResult;

    auto result = RunResult::Unknown;
    // "help" is intercepted only when the module does not answer it itself; e.g.
    // ["config","help","set"] becomes runHelp(config, "set"), otherwise "help" goes to the
    // module's handle_help like any command.
    if (arguments.size() >= 2 && arguments.at(1) == QLatin1String("help") && !hasOwnHelp(*module->second)) {
        return runHelp(*module, arguments.value(2));
    }
    if (arguments.size() >= 2) {
        bool handled = false;
        // mid(1) drops the module name: ["config","get","A/B"] is passed on as ["get","A/B"] and
        // ends in handle_get(["A/B"]).
        result = runCommand(module->second, arguments.mid(1), &handled);
        // A word with no matching handle_ method becomes InvalidCommand, so report() prints the
        // command list.
        if (!handled) {
            result = RunResult::InvalidCommand;
        }
    } else if (module->second->metaObject()->indexOfMethod("handle_main()") >= 0) {
        QMetaObject::invokeMethod(module->second, "handle_main", Qt::DirectConnection,
                                  Q_RETURN_ARG(CommandLinePluginInterface::RunResult, result));
    } else {
        result = RunResult::EmptyCommand;
    }

    return report(result, *module, moduleName);
}

const CommandLineProgram::Module* CommandLineProgram::findModule(const QString& moduleName) const
{
    for (const auto& module : m_modules) {
        // The first module with a matching name wins; the returned pointer points into m_modules,
        // which run() never changes.
        if (module.first->commandLineModuleName() == moduleName) {
            return &module;
        }
    }
    return nullptr;
}

void CommandLineProgram::printUsage()
{
    const auto program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    CommandLineIO::print(tr("Usage: %1 MODULE COMMAND [ARGUMENTS...]").arg(program));
    CommandLineIO::print(tr("       %1 MODULE help [COMMAND]").arg(program));
    CommandLineIO::print(tr("       %1 -h | --help | -v | --version | about").arg(program));
    CommandLineIO::newline();
}

void CommandLineProgram::printModuleList() const
{
    QStringList lines;
    for (const auto& module : m_modules) {
        lines.append(QStringLiteral("%1 - %2").arg(module.first->commandLineModuleName(),
                                                   module.first->commandLineModuleHelp()));
    }
    // Each line starts with the module name, so sorting the finished lines orders modules by name
    // regardless of plug-in load order.
    lines.sort();

    for (const auto& line : std::as_const(lines)) {
        CommandLineIO::print(QStringLiteral("    ") + line);
    }
}

void CommandLineProgram::printCommandHelp(const CommandLinePluginInterface& module)
{
    auto commands = module.commands();
    commands.sort();

    CommandLineIO::print(tr("Available commands:"));
    for (const auto& command : std::as_const(commands)) {
        CommandLineIO::print(QStringLiteral("    %1 - %2").arg(command, module.commandHelp(command)));
    }
}

bool CommandLineProgram::hasOwnHelp(const QObject& module)
{
    const auto* metaObject = module.metaObject();
    // Both the class info value "module" and a handle_help(QStringList) method are needed; either
    // alone leaves help to this program.
    const auto index = metaObject->indexOfClassInfo(CommandLinePluginInterface_helpClassInfo);
    return index >= 0 && qstrcmp(metaObject->classInfo(index).value(), "module") == 0 &&
           metaObject->indexOfMethod("handle_help(QStringList)") >= 0;
}

int CommandLineProgram::runHelp(const Module& module, const QString& command)
{
    using RunResult = CommandLinePluginInterface::RunResult;

    if (command.isEmpty()) {
        printCommandHelp(*module.first);
        return 0;
    }
    // Asking for help about something the module does not have is a mistake the caller must see.
    if (!module.first->commands().contains(command)) {
        CommandLineIO::error(tr("The specified command does not exist or no help is available for it."));
        return -1;
    }
    // A module's own help describes some commands at length; every other one gets its line of the
    // command list, so that help works for each command a module offers.
    bool handled = false;
    // "config help set" calls handle_help(["set"]) when the module has that method.
    const auto result = runCommand(module.second, {QStringLiteral("help"), command}, &handled);
    // Without a handle_help, or when it rejects the word, the command's line from the module's
    // table is printed; the exit code is 0 either way.
    if (!handled || result == RunResult::InvalidCommand) {
        CommandLineIO::print(QStringLiteral("%1 - %2").arg(command, module.first->commandHelp(command)));
    }
    return 0;
}

CommandLinePluginInterface::RunResult CommandLineProgram::runCommand(QObject* module, const QStringList& arguments,
                                                                     bool* handled)
{
    // Callers always pass at least the command word: run() only after checking two arguments,
    // runHelp() with two.
    const auto command = arguments.first();
    // The word is used verbatim and case-sensitively: "get" looks for "handle_get(QStringList)",
    // and a handler with other parameters is not found.
    const auto methodIndex =
        module->metaObject()->indexOfMethod(QStringLiteral("handle_%1(QStringList)").arg(command).toUtf8().constData());

    auto result = CommandLinePluginInterface::RunResult::Unknown;
    *handled = methodIndex >= 0;
    if (*handled) {
        // Runs synchronously and gets only the words after the command.
        module->metaObject()->method(methodIndex).invoke(module, Qt::DirectConnection,
                                                         Q_RETURN_ARG(CommandLinePluginInterface::RunResult, result),
                                                         Q_ARG(QStringList, arguments.mid(1)));
    }

    return result;
}

int CommandLineProgram::report(CommandLinePluginInterface::RunResult result, const Module& module,
                               const QString& moduleName)
{
    using RunResult = CommandLinePluginInterface::RunResult;

    switch (result) {
    case RunResult::Successful:
        CommandLineIO::print(tr("[OK]"));
        return 0;
    // Prints nothing, so a command's own output (a value from get) is not followed by "[OK]".
    case RunResult::NoResult:
        return 0;
    case RunResult::Failed:
        CommandLineIO::print(tr("[FAIL]"));
        return -1;
    case RunResult::InvalidArguments:
        CommandLineIO::error(tr("Invalid arguments given"));
        return -1;
    case RunResult::NotEnoughArguments:
        CommandLineIO::error(tr("Not enough arguments given - use \"%1 help\" for more information").arg(moduleName));
        return -1;
    case RunResult::EmptyCommand:
        CommandLineIO::error(tr("No command given"));
        printCommandHelp(*module.first);
        return -1;
    case RunResult::InvalidCommand:
        CommandLineIO::error(tr("Invalid command given"));
        printCommandHelp(*module.first);
        return -1;
    // A handler that never set its result leaves Unknown; it and the count marker fall through to
    // the generic error below.
    case RunResult::Unknown:
    case RunResult::RunResultCount:
        break;
    }

    CommandLineIO::error(tr("Unknown command result"));
    return -1;
}
