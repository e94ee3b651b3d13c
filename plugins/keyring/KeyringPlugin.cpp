/*
 * Runs the "keyring" command-line module and supplies the configurator page for authentication
 * keys. Each handle_<command> slot checks its argument count, builds a short-lived KeyringManager,
 * runs one operation and turns its bool and resultMessage() into a RunResult through report().
 * Keys given as "name/type" are split with KeyringManager::splitKey(), and file arguments fall
 * back to the manager's default export file name. "list details" goes through KeyringTableModel,
 * so the command line shows the same data as the configurator's table.
 */
#include <QFileInfo>

#include "CommandLineIO.h"
#include "CorlanCore.h"
#include "KeyringConfigurationPage.h"
#include "KeyringManager.h"
#include "KeyringPlugin.h"
#include "KeyringTableModel.h"

namespace
{

using RunResult = CommandLinePluginInterface::RunResult;

// Prints the manager's message as information or error and gives the matching result.
RunResult report(const KeyringManager& manager, bool success)
{
    if (success) {
        CommandLineIO::info(manager.resultMessage());
        return RunResult::Successful;
    }
    CommandLineIO::error(manager.resultMessage());
    return RunResult::Failed;
}

// The file named by the argument after the key, or the default export file name in the current
// folder. "-f" is the overwrite switch, never a file name.
QString keyFileArgument(const QStringList& arguments, const QString& name, const QString& type)
{
    // value(1) gives an empty string when only the key was given, so "export teacher/public" falls
    // through to the default name. "export teacher/public out.pem -f" still uses out.pem, because
    // "-f" sits at index 2.
    const auto file = arguments.value(1);
    if (file.isEmpty() || file == QStringLiteral("-f")) {
        return KeyringManager::exportedKeyFileName(name, type);
    }
    return file;
}

}

// QMap keeps its keys sorted, so commands() returns the command names in alphabetical order
// whatever order they are listed in here.
KeyringPlugin::KeyringPlugin(QObject* parent) :
    QObject(parent),
    m_commands({
        {QStringLiteral("create"), tr("Create new authentication key pair")},
        {QStringLiteral("delete"), tr("Delete authentication key")},
        {QStringLiteral("export"), tr("Export public or private key")},
        {QStringLiteral("extract"), tr("Extract public key from existing private key")},
        {QStringLiteral("import"), tr("Import public or private key")},
        {QStringLiteral("list"), tr("List authentication keys")},
        {QStringLiteral("setaccessgroup"), tr("Set user group allowed to access a key")},
    })
{
}

Plugin::Uid KeyringPlugin::uid() const
{
    // A fixed identifier for this plugin; it does not depend on the name or version below.
    return Plugin::Uid(QStringLiteral("4790bad8-4c56-40d5-8361-099a68f0c24b"));
}

QVersionNumber KeyringPlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString KeyringPlugin::name() const
{
    return QStringLiteral("Keyring");
}

QString KeyringPlugin::description() const
{
    return tr("Command line support for managing authentication keys");
}

QString KeyringPlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString KeyringPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

Plugin::Flags KeyringPlugin::flags() const
{
    return Plugin::NoFlags;
}

QString KeyringPlugin::commandLineModuleName() const
{
    return QStringLiteral("keyring");
}

QString KeyringPlugin::commandLineModuleHelp() const
{
    return tr("Commands for managing authentication keys");
}

QStringList KeyringPlugin::commands() const
{
    return m_commands.keys();
}

QString KeyringPlugin::commandHelp(const QString& command) const
{
    // An unknown command gives an empty string, QMap's default value.
    return m_commands.value(command);
}

RunResult KeyringPlugin::handle_help(const QStringList& arguments)
{
    // The argument is the command to explain, e.g. "export" for "help export".
    const auto command = arguments.value(0);
    const auto name = tr("NAME");
    const auto key = tr("KEY");
    const auto file = tr("FILE");
    const auto accessGroup = tr("ACCESS GROUP");
    // %1 and %2 are filled with the translated placeholder names, so "export" shows "<KEY>
    // [<FILE>]".
    const auto one = QStringLiteral("<%1>");
    const auto optional = QStringLiteral("<%1> [<%2>]");
    const auto two = QStringLiteral("<%1> <%2>");

    // Built on each call, because the texts go through tr() and must follow the current
    // translation.
    const QMap<QString, QPair<QString, QString>> help{
        {QStringLiteral("create"),
         {one.arg(name),
          tr("This command creates a new authentication key pair with name <NAME> and saves private and public key to "
             "the configured key directories. The parameter must be a name for the key, which may only contain "
             "letters.")}},
        {QStringLiteral("delete"),
         {one.arg(key), tr("This command deletes the authentication key <KEY> from the configured key directory. "
                           "Please note that a key can't be recovered once it has been deleted.")}},
        {QStringLiteral("export"),
         {optional.arg(key, file), tr("This command exports the authentication key <KEY> to <FILE>. If <FILE> is not "
                                      "specified a name will be constructed from name and type of <KEY>.")}},
        {QStringLiteral("extract"),
         {one.arg(key),
          tr("This command extracts the public key part from the private key <KEY> and saves it as the corresponding "
             "public key. When setting up another master computer, it is therefore sufficient to transfer the private "
             "key only. The public key can then be extracted.")}},
        {QStringLiteral("import"),
         {optional.arg(key, file), tr("This command imports the authentication key <KEY> from <FILE>. If <FILE> is not "
                                      "specified a name will be constructed from name and type of <KEY>.")}},
        {QStringLiteral("list"),
         {QStringLiteral("[details]"),
          tr("This command lists all available authentication keys in the configured key directory. If the option "
             "\"%1\" is specified a table with key details will be displayed instead. Some details might be missing "
             "if a key is not accessible e.g. due to the lack of read permissions.")
              .arg(QStringLiteral("details"))}},
        {QStringLiteral("setaccessgroup"),
         {two.arg(key, accessGroup), tr("This command adjusts file access permissions to <KEY> such that only the user "
                                        "group <ACCESS GROUP> has read access to it.")}},
    };

    // The program answers for the other commands with their line of the command list.
    if (!help.contains(command)) {
        return RunResult::InvalidCommand;
    }
    // help is const, so operator[] returns the pair by value; binding it to a const reference
    // keeps that temporary alive for this scope.
    const auto& [usage, text] = help[command];
    CommandLineIO::print(QStringLiteral("\n%1 %2\n\n%3\n\n").arg(command, usage, text));
    return RunResult::NoResult;
}

RunResult KeyringPlugin::handle_create(const QStringList& arguments)
{
    // The key name must be given; no default name is made up.
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }
    KeyringManager manager;
    // The name is checked here so that an invalid one is refused before any key file is written.
    if (!CorlanCore::isAuthenticationKeyNameValid(arguments[0])) {
        CommandLineIO::error(tr("Key name contains invalid characters!"));
        return RunResult::Failed;
    }
    return report(manager, manager.createKeyPair(arguments[0]));
}

RunResult KeyringPlugin::handle_delete(const QStringList& arguments)
{
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }
    // "teacher/private" gives ("teacher", "private"); "teacher" alone gives an empty type, and
    // deleteKey() decides what that means.
    const auto [name, type] = KeyringManager::splitKey(arguments[0]);
    KeyringManager manager;
    return report(manager, manager.deleteKey(name, type));
}

RunResult KeyringPlugin::handle_export(const QStringList& arguments)
{
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }
    const auto [name, type] = KeyringManager::splitKey(arguments[0]);
    // "-f" may stand anywhere after the key and only allows overwriting; keyFileArgument() makes
    // sure it is never taken as the output file.
    const auto overwrite = arguments.contains(QStringLiteral("-f"));
    KeyringManager manager;
    return report(manager, manager.exportKey(name, type, keyFileArgument(arguments, name, type), overwrite));
}

RunResult KeyringPlugin::handle_extract(const QStringList& arguments)
{
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }
    KeyringManager manager;
    // The argument is passed on unsplit, as the name of the private key to extract from.
    return report(manager, manager.extractPublicKey(arguments[0]));
}

RunResult KeyringPlugin::handle_import(const QStringList& arguments)
{
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }
    // Refuses a call like "import key.pem teacher/public" with the arguments swapped: if the first
    // argument names an existing file, it cannot be the key.
    if (QFileInfo::exists(arguments[0])) {
        CommandLineIO::error(tr("Please specify the key name (e.g. \"teacher/public\") as the first argument."));
        return RunResult::InvalidArguments;
    }
    const auto [name, type] = KeyringManager::splitKey(arguments[0]);
    // Unlike export, import does not look for "-f", so any second argument is taken as the input
    // file.
    const auto file = arguments.value(1).isEmpty() ? KeyringManager::exportedKeyFileName(name, type) : arguments[1];
    KeyringManager manager;
    return report(manager, manager.importKey(name, type, file));
}

RunResult KeyringPlugin::handle_list(const QStringList& arguments)
{
    // Only an exact "details" switches to the table; any other first argument still prints the
    // plain list.
    if (arguments.value(0) == QStringLiteral("details")) {
        printKeyDetails();
        return RunResult::NoResult;
    }
    KeyringManager manager;
    // Prints one "name/type" string per line, in the order listKeys() returns.
    const auto keys = manager.listKeys();
    for (const auto& key : keys) {
        CommandLineIO::print(key);
    }
    return RunResult::NoResult;
}

RunResult KeyringPlugin::handle_setaccessgroup(const QStringList& arguments)
{
    // Both the key and the group are required; the key goes to the manager as "name/type" without
    // splitting.
    if (arguments.size() < 2) {
        return RunResult::NotEnoughArguments;
    }
    KeyringManager manager;
    return report(manager, manager.setAccessGroup(arguments[0], arguments[1]));
}

void KeyringPlugin::printKeyDetails()
{
    // A new model is empty until reload() asks the manager for the key list.
    KeyringTableModel model;
    model.reload();

    CommandLineIO::TableRows rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        CommandLineIO::TableRow cells;
        // Covers the name, type, pair id and used-by columns, four cells a row to match the four
        // headings below; the invitation column is left out.
        for (int column = KeyringTableModel::ColumnKeyName; column <= KeyringTableModel::ColumnKeyUsedBy; ++column) {
            cells.append(model.data(model.index(row, column)).toString());
        }
        rows.append(cells);
    }
    CommandLineIO::printTable({{tr("NAME"), tr("TYPE"), tr("PAIR ID"), tr("ACCESS GROUP")}, rows}, '-', '|', '+');
}

ConfigurationPage* KeyringPlugin::createConfigurationPage()
{
    // The page is created without a parent, so whoever receives it has to reparent or delete it.
    return new KeyringConfigurationPage();
}
