/*
 * Implements the configuration commands of the command-line program. Each handle_ method receives
 * the words after its command and works on the core's single live configuration object. It returns
 * a RunResult for the program to report. Commands that change settings (import, set, unset,
 * upgrade) end in applyConfiguration(), which saves and applies through a ConfigurationManager;
 * apply runs import and restarts the service only after success. Keys are given as "Parent/Key"
 * and split by KeyPath, and get and list print values through printableConfigurationValue().
 */
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTextStream>

#include "CommandLineIO.h"
#include "ConfigCommands.h"
#include "ConfigurationJsonStore.h"
#include "ConfigurationManager.h"
#include "ConfigurationProperty.h"
#include "ConfigurationValidator.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServiceControl.h"
#include "CryptoCore.h"
#include "SafeFile.h"

namespace
{

// "Section/Key" (or deeper): the last part is the key, the parts before it the parent key.
struct KeyPath
{
    // "Network/Tls/Port" gives key "Port" and parent "Network/Tls"; "Port" gives key "Port" with
    // an empty parent.
    explicit KeyPath(const QString& path)
    {
        auto parts = path.split(QLatin1Char('/'));
        // "Network//Port" or "/Port" names no key that could be stored and read back.
        valid = !parts.contains(QString());
        // split() returns at least one part, so takeLast() always has an element; an empty path
        // yields [""] and is marked invalid.
        key = parts.takeLast();
        parentKey = parts.join(QLatin1Char('/'));
    }

    QString key;
    QString parentKey;
    bool valid{false};
};

CorlanConfiguration& configuration()
{
    // Needs the core to exist before any command runs; every command shares its one configuration
    // object.
    return *CorlanCore::instance()->configuration();
}

}

// Each word here is dispatched to the method handle_<word>; the text is what the help commands
// print for it.
ConfigCommands::ConfigCommands(QObject* parent) :
    CommandLineModule(
        {{QStringLiteral("apply"), tr("Import machine configuration from given file, apply it and restart the Labrix "
                                      "Service (used by the configurator via pkexec/UAC)")},
         {QStringLiteral("clear"), tr("Clear system-wide Labrix configuration")},
         {QStringLiteral("export"), tr("Export configuration to given file")},
         {QStringLiteral("get"), tr("Read and output configuration value for given key")},
         {QStringLiteral("import"), tr("Import configuration from given file")},
         {QStringLiteral("list"), tr("List all configuration keys and values")},
         {QStringLiteral("set"), tr("Write given value to given configuration key")},
         {QStringLiteral("unset"), tr("Unset (remove) given configuration key")},
         {QStringLiteral("upgrade"), tr("Upgrade and save configuration of program and plugins")}},
        parent)
{
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_clear(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    return ConfigurationManager().clearConfiguration() ? RunResult::Successful : RunResult::Failed;
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_list(const QStringList& arguments)
{
    // Any other word, or none, lists the current values.
    const auto mode = arguments.value(0);

    if (mode == QLatin1String("defaults")) {
        listConfiguration(ListMode::Defaults);
    } else if (mode == QLatin1String("types")) {
        listConfiguration(ListMode::Types);
    } else {
        listConfiguration(ListMode::Values);
    }

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_import(const QStringList& arguments)
{
    const auto fileName = arguments.value(0);
    const QFileInfo fileInfo(fileName);

    // A missing argument gives an empty name, refused before any file access.
    if (fileName.isEmpty() || !fileInfo.exists()) {
        CommandLineIO::error(tr("Please specify an existing configuration file to import."));
        return RunResult::Failed;
    }

    QFile file(fileName);
    if (!fileInfo.isReadable() || !file.open(QFile::ReadOnly)) {
        CommandLineIO::error(tr("Configuration file is not readable!"));
        return RunResult::Failed;
    }
    // Opened only to prove it can be read; the validator reads the file again by name.
    file.close();

    // The store would read a broken file as an empty configuration and the import would pass
    // for a success that changed nothing.
    QJsonObject json;
    QString error;
    if (!Configuration::Validator::readSettingsFile(fileName, &json, &error)) {
        CommandLineIO::error(tr("Configuration file is no valid JSON configuration: %1").arg(error));
        return RunResult::Failed;
    }

    // Loaded into a separate object first, so nothing reaches the live configuration until every
    // check passes.
    Configuration::Object importedConfiguration(Configuration::Store::Backend::None, Configuration::Store::Scope::System);
    Configuration::JsonStore::loadJson(json, &importedConfiguration);

    // The configurator hands its settings over through this command: what it would refuse to
    // load, this refuses to store.
    const auto problems = Configuration::Validator::checkTree(&configuration(), importedConfiguration);
    // Every problem is printed, one per line, and the live configuration stays untouched.
    if (!problems.isEmpty()) {
        QStringList lines;
        for (const auto& problem : problems) {
            lines.append(problem.toString());
        }
        CommandLineIO::error(tr("Configuration file holds invalid values, nothing was imported:\n%1")
                                 .arg(lines.join(QLatin1Char('\n'))));
        return RunResult::Failed;
    }

    // Merges the imported values into the live configuration, which is then saved and applied.
    configuration() += importedConfiguration;

    return applyConfiguration();
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_apply(const QStringList& arguments)
{
    const auto result = handle_import(arguments);
    // A failed import leaves the service running as it was.
    if (result == RunResult::Successful) {
        restartServiceWhenRunning();
    }

    return result;
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_export(const QStringList& arguments)
{
    const auto fileName = arguments.value(0);
    if (fileName.isEmpty()) {
        CommandLineIO::error(tr("Please specify a valid filename for the configuration export."));
        return RunResult::Failed;
    }

    const QFileInfo fileInfo(fileName);
    // An existing target must be writable; a new one needs a writable directory.
    if (fileInfo.exists() && !fileInfo.isWritable()) {
        CommandLineIO::error(tr("Output file is not writable!"));
        return RunResult::Failed;
    }

    // For a bare name such as "out.json", path() is ".", so the current directory is checked.
    const QFileInfo directoryInfo(fileInfo.path());
    if (!fileInfo.exists() && !(directoryInfo.isDir() && directoryInfo.isWritable())) {
        CommandLineIO::error(tr("Output directory is not writable!"));
        return RunResult::Failed;
    }

    if (!Configuration::JsonStore(Configuration::Store::Scope::System, fileName).flush(&configuration())) {
        CommandLineIO::error(tr("Could not write the configuration to %1!").arg(fileName));
        // A device node, a FIFO or a hard-linked file is never replaced by the export: say why.
        if (!fileInfo.isDir()) {
            // A non-empty string from checkTarget is the reason for the refusal; directories are
            // skipped because they name no file to replace.
            if (const auto refusal = SafeFile::checkTarget(fileName, SafeFile::FollowSymlinks); !refusal.isEmpty()) {
                CommandLineIO::error(refusal);
            }
        }
        return RunResult::Failed;
    }

    return RunResult::Successful;
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_get(const QStringList& arguments)
{
    const auto keyPath = arguments.value(0);
    if (keyPath.isEmpty()) {
        CommandLineIO::error(tr("Please specify a valid key."));
        return RunResult::Failed;
    }

    const KeyPath path(keyPath);
    if (!path.valid) {
        CommandLineIO::error(tr("Please specify a valid key."));
        return RunResult::Failed;
    }
    // A stored value wins; otherwise the known property's value is printed, and only an
    // undescribed key is an error.
    if (!configuration().hasValue(path.key, path.parentKey)) {
        // A setting that is not stored has the value the programs use: its default.
        if (const auto* property = Configuration::Property::find(&configuration(), path.key, path.parentKey)) {
            CommandLineIO::print(printableConfigurationValue(property->variantValue()));
            return RunResult::NoResult;
        }
        CommandLineIO::error(tr("Specified key does not exist in current configuration!"));
        return RunResult::Failed;
    }

    CommandLineIO::print(printableConfigurationValue(configuration().value(path.key, path.parentKey)));

    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_set(const QStringList& arguments)
{
    const auto keyPath = arguments.value(0);
    const auto value = arguments.value(1);
    // Optional third word: "json", "password" or "list"; anything else stores the text as given.
    const auto type = arguments.value(2);

    if (keyPath.isEmpty()) {
        CommandLineIO::error(tr("Please specify a valid key."));
        return RunResult::Failed;
    }

    // An empty value is refused; removing a setting is left to unset.
    if (value.isEmpty()) {
        CommandLineIO::error(tr("Please specify a valid value."));
        return RunResult::Failed;
    }

    const KeyPath path(keyPath);
    if (!path.valid) {
        CommandLineIO::error(tr("Please specify a valid key."));
        return RunResult::Failed;
    }

    QMetaType currentType;
    const auto* property = Configuration::Property::find(&configuration(), path.key, path.parentKey);
    if (property != nullptr) {
        // Stays invalid for an unknown key, so only the type word can pick a conversion then.
        currentType = property->variantValue().metaType();
    }

    QVariant storedValue;
    // Checked first, so a JSON-array setting keeps its type even when its name contains
    // "password"; text that is no JSON array yields an empty array.
    if (type == QLatin1String("json") || currentType == QMetaType::fromType<QJsonArray>()) {
        storedValue = QJsonDocument::fromJson(value.toUtf8()).array();
    } else if (path.key.contains(QLatin1String("password"), Qt::CaseInsensitive) || type == QLatin1String("password")) {
        const auto encryptedPassword = CorlanCore::instance()->cryptoCore()->encryptPassword(value.toUtf8());
        // Storing the value in clear instead is no way out.
        if (encryptedPassword.isEmpty()) {
            CommandLineIO::error(tr("The password could not be encrypted."));
            return RunResult::Failed;
        }
        storedValue = encryptedPassword;
    } else if (type == QLatin1String("list") || currentType == QMetaType::fromType<QStringList>()) {
        // "a;b;c" becomes ["a","b","c"]; text without ';' becomes a one-element list.
        storedValue = value.split(QLatin1Char(';'));
    } else {
        storedValue = value;
    }

    // A value the setting's readers cannot take (a port "notanumber" reads as 0, a random port)
    // is refused here, not found out later by a program that quietly does something else.
    if (property != nullptr) {
        // Known keys are checked against their property before anything is stored; unknown keys
        // only draw a warning.
        if (const auto reason = Configuration::Validator::check(property, storedValue); !reason.isEmpty()) {
            CommandLineIO::error(tr("Invalid value for %1: %2").arg(keyPath, reason));
            return RunResult::Failed;
        }
    } else {
        CommandLineIO::warning(tr("%1 is no known configuration key (mistyped?); the value is stored all the same.")
                                   .arg(keyPath));
    }

    // Changes only the in-memory configuration; applyConfiguration() saves and applies it.
    configuration().setValue(path.key, storedValue, path.parentKey);

    return applyConfiguration();
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_unset(const QStringList& arguments)
{
    const auto keyPath = arguments.value(0);
    if (keyPath.isEmpty()) {
        CommandLineIO::error(tr("Please specify a valid key."));
        return RunResult::Failed;
    }

    const KeyPath path(keyPath);
    if (!path.valid) {
        CommandLineIO::error(tr("Please specify a valid key."));
        return RunResult::Failed;
    }
    // Whether the key was stored at all is not checked; the outcome is that of saving and
    // applying.
    configuration().removeValue(path.key, path.parentKey);

    return applyConfiguration();
}

CommandLinePluginInterface::RunResult ConfigCommands::handle_upgrade(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    // The core upgraded the configuration and the plug-ins' settings while starting up.
    return applyConfiguration();
}

void ConfigCommands::listConfiguration(ListMode mode)
{
    QTextStream output(stdout);

    // Recursive search, so nested properties are listed too, in object-tree order.
    const auto properties = configuration().findChildren<Configuration::Property*>();
    for (const auto* property : properties) {
        if (property->flags().testFlag(Configuration::Property::Flag::Legacy)) {
            continue;
        }

        const auto keyPath = property->parentKey().isEmpty()
                                 ? property->key()
                                 : property->parentKey() + QLatin1Char('/') + property->key();

        QString text;
        switch (mode) {
        case ListMode::Values:
            text = printableConfigurationValue(property->variantValue());
            break;
        case ListMode::Defaults:
            text = printableConfigurationValue(property->defaultValue());
            break;
        case ListMode::Types:
            text = QStringLiteral("[%1]").arg(
                QString::fromLatin1(property->defaultValue().typeName()).remove(QLatin1Char('Q')).toLower());
            break;
        }

        // Qt::endl flushes after each line.
        output << keyPath << QLatin1Char('=') << text << Qt::endl;
    }
}

QString ConfigCommands::printableConfigurationValue(const QVariant& value)
{
    const auto type = value.metaType();

    // These convert directly; bool prints as "true" or "false".
    if (type == QMetaType::fromType<bool>() || type == QMetaType::fromType<int>() ||
        type == QMetaType::fromType<uint>() || type == QMetaType::fromType<QString>() ||
        type == QMetaType::fromType<QUuid>()) {
        return value.toString();
    }

    if (type == QMetaType::fromType<QStringList>()) {
        return value.toStringList().join(QLatin1Char(';'));
    }

    // Numbers read from a JSON file (the per-user configuration, a JSON store) arrive as these.
    if (type == QMetaType::fromType<double>()) {
        // The shortest exact form: 8080.0 prints as "8080", 0.1 as "0.1".
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    if (type == QMetaType::fromType<qlonglong>() || type == QMetaType::fromType<qulonglong>()) {
        return value.toString();
    }

    if (type == QMetaType::fromType<QJsonArray>()) {
        return QString::fromUtf8(QJsonDocument(value.toJsonArray()).toJson(QJsonDocument::Compact));
    }

    if (type == QMetaType::fromType<QJsonObject>()) {
        return QString::fromUtf8(QJsonDocument(value.toJsonObject()).toJson(QJsonDocument::Compact));
    }

    // Enumerations print their number, not their name.
    if (type.flags().testFlag(QMetaType::IsEnumeration)) {
        return QString::number(value.toLongLong());
    }

    // Any other type prints as an empty line.
    return {};
}

CommandLinePluginInterface::RunResult ConfigCommands::applyConfiguration()
{
    ConfigurationManager configurationManager;

    // Applying happens only after a successful save; warnings are printed in both cases, before
    // the error.
    const auto done = configurationManager.saveConfiguration() && configurationManager.applyConfiguration();

    for (const auto& warning : configurationManager.warnings()) {
        CommandLineIO::warning(warning);
    }

    if (!done) {
        CommandLineIO::error(configurationManager.errorString());
        return RunResult::Failed;
    }

    return RunResult::Successful;
}

void ConfigCommands::restartServiceWhenRunning()
{
    CorlanServiceControl serviceControl(nullptr);

    // A service that is not running stays stopped; a running one is stopped and then started
    // again.
    if (serviceControl.isServiceRunning()) {
        serviceControl.stopService();
        serviceControl.startService();
    }
}
