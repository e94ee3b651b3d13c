/*
 * Provides the builtin network object directory as a plugin. It hands out a directory and a
 * configuration page that both work on the core configuration's object array, and it answers the
 * networkobjects command-line module. Each handle_ method reads its arguments, changes the stored
 * array through editNetworkObjects with a function that returns the new array, and then writes the
 * whole configuration with saveConfiguration. The list, dump and export commands only read. Import
 * and export turn text lines into objects and back with NetworkObjectTextFormat, and
 * parseKeywordArguments reads the keyword/value pairs both commands take after the file name.
 */
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "CommandLineIO.h"
#include "ConfigurationManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectory.h"
#include "InternalDirectoryConfigurationPage.h"
#include "InternalDirectoryPlugin.h"
#include "NetworkObjectArray.h"
#include "NetworkObjectTextFormat.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "SafeFile.h"

namespace
{

// Name of the command-line module; it is printed in usage lines and examples and returned by
// commandLineModuleName.
const auto moduleName = QStringLiteral("networkobjects");
// Keywords that parseKeywordArguments reads after the file name of import and export.
// locationKeyword and locationTypeKeyword have the same text but serve different commands.
const auto locationKeyword = QStringLiteral("location");
const auto formatKeyword = QStringLiteral("format");
const auto regexKeyword = QStringLiteral("regex");
// Values accepted as TYPE by add; any other value fails with an error.
const auto computerTypeKeyword = QStringLiteral("computer");
const auto locationTypeKeyword = QStringLiteral("location");

// Wraps text in double quotes so that example arguments with spaces, such as a room name, read as
// one shell argument.
QString quoted(const QString& text)
{
    return QStringLiteral("\"%1\"").arg(text);
}

}

// Binds to the configuration owned by the core instance, which every directory and page made here
// shares. m_commands pairs each command with the one-line help that the command list shows.
InternalDirectoryPlugin::InternalDirectoryPlugin(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration()),
    m_commands({
        {QStringLiteral("add"), tr("Add a location or computer")},
        {QStringLiteral("clear"), tr("Clear all locations and computers")},
        {QStringLiteral("dump"), tr("Dump all or individual locations and computers")},
        {QStringLiteral("export"), tr("Export objects to given file")},
        {QStringLiteral("help"), tr("Show help for specific command")},
        {QStringLiteral("import"), tr("Import objects from given file")},
        {QStringLiteral("list"), tr("List all locations and computers")},
        {QStringLiteral("remove"), tr("Remove a location or computer")},
    })
{
}

Plugin::Uid InternalDirectoryPlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("14bacaaa-ebe5-449c-b881-5b382f952571"));
}

QVersionNumber InternalDirectoryPlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString InternalDirectoryPlugin::name() const
{
    return QStringLiteral("InternalDirectory");
}

QString InternalDirectoryPlugin::description() const
{
    return tr("Network object directory which stores objects in local configuration");
}

QString InternalDirectoryPlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString InternalDirectoryPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

Plugin::Flags InternalDirectoryPlugin::flags() const
{
    return Plugin::ProvidesDefaultImplementation;
}

// Runs when the stored version is below 1.1, the version that version() reports. Objects kept
// under the legacy key are copied into the current list only when there are any, so an empty
// legacy list never wipes objects already stored in the current form.
void InternalDirectoryPlugin::upgrade(const QVersionNumber& oldVersion)
{
    if (oldVersion < QVersionNumber(1, 1)) {
        const auto legacyObjects = m_configuration.legacyNetworkObjects();
        if (!legacyObjects.isEmpty()) {
            m_configuration.setNetworkObjects(legacyObjects);
        }
    }
}

QString InternalDirectoryPlugin::directoryName() const
{
    return tr("Builtin (computers and locations in local configuration)");
}

NetworkObjectDirectory* InternalDirectoryPlugin::createNetworkObjectDirectory(QObject* parent)
{
    // Each call makes a new directory over the same shared configuration, with the caller's parent
    // as its Qt parent.
    return new InternalDirectory(m_configuration, parent);
}

ConfigurationPage* InternalDirectoryPlugin::createConfigurationPage()
{
    // Made without a parent widget, so the caller takes ownership of the page.
    return new InternalDirectoryConfigurationPage(m_configuration);
}

QString InternalDirectoryPlugin::commandLineModuleName() const
{
    return moduleName;
}

QString InternalDirectoryPlugin::commandLineModuleHelp() const
{
    return tr("Commands for managing the builtin network object directory");
}

QStringList InternalDirectoryPlugin::commands() const
{
    return m_commands.keys();
}

QString InternalDirectoryPlugin::commandHelp(const QString& command) const
{
    return m_commands.value(command);
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_help(const QStringList& arguments)
{
    // Only these four commands have extended help in printHelp. Any other command, including an
    // empty or missing first argument, yields InvalidCommand.
    static const QStringList commandsWithHelp{QStringLiteral("import"), QStringLiteral("export"),
                                              QStringLiteral("remove"), QStringLiteral("add")};

    // The program answers for the other commands with their line of the command list.
    const auto command = arguments.value(0);
    if (!commandsWithHelp.contains(command)) {
        return RunResult::InvalidCommand;
    }

    printHelp(command);
    return RunResult::NoResult;
}

void InternalDirectoryPlugin::printHelp(const QString& command) const
{
    // The placeholders of the text format, joined by spaces, are listed in the import and export
    // descriptions.
    const auto placeholders = NetworkObjectTextFormat::formatPlaceholders().join(QLatin1Char(' '));
    const auto room = quoted(tr("Room 01"));
    const auto computer = quoted(tr("Computer 01"));

    // Each branch prints usage (required arguments, then optional keyword arguments), a
    // description and examples. A command with no branch prints nothing.
    if (command == QLatin1String("import")) {
        CommandLineIO::printUsage(moduleName, command, {{tr("FILE"), {}}},
                                  {{tr("LOCATION"), locationKeyword},
                                   {tr("FORMAT-STRING-WITH-PLACEHOLDERS"), formatKeyword},
                                   {tr("REGULAR-EXPRESSION-WITH-PLACEHOLDER"), regexKeyword}});
        CommandLineIO::printDescription(
            tr("Imports objects from the specified text file using the given format string or regular expression "
               "containing one or multiple placeholders. Valid placeholders are: %1")
                .arg(placeholders));
        CommandLineIO::printExamples(
            moduleName, command,
            {{tr("Import simple CSV file to a single room"),
              {QStringLiteral("computers.csv"), locationKeyword, room, formatKeyword,
               QStringLiteral("\"%name%;%host%;%mac%\"")}},
             {tr("Import CSV file with location name in first column"),
              {QStringLiteral("computers-with-rooms.csv"), formatKeyword, QStringLiteral("\"%location%;%name%;%mac%\"")}},
             {tr("Import text file with with key/value pairs using regular expressions"),
              {QStringLiteral("hostlist.txt"), locationKeyword, room, regexKeyword,
               QStringLiteral("\"^NAME:(%name%:.*)\\s+HOST:(%host%:.*)$\"")}},
             {tr("Import arbitrarily formatted data"),
              {QStringLiteral("data.txt"), regexKeyword,
               QStringLiteral("'^\"(%location%:[^\"]+)\";\"(%host%:[a-z\\d\\.]+)\".*$'")}}});
    } else if (command == QLatin1String("export")) {
        CommandLineIO::printUsage(moduleName, command, {{tr("FILE"), {}}},
                                  {{tr("LOCATION"), locationKeyword},
                                   {tr("FORMAT-STRING-WITH-PLACEHOLDERS"), formatKeyword}});
        CommandLineIO::printDescription(
            tr("Exports objects to the specified text file using the given format string containing one or "
               "multiple placeholders. Valid placeholders are: %1")
                .arg(placeholders));
        CommandLineIO::printExamples(
            moduleName, command,
            {{tr("Export all objects to a CSV file"),
              {QStringLiteral("objects.csv"), formatKeyword, QStringLiteral("\"%type%;%name%;%host%;%mac%\"")}},
             {tr("Export all computers in a specific location to a CSV file"),
              {QStringLiteral("computers.csv"), locationKeyword, room, formatKeyword,
               QStringLiteral("\"%name%;%host%;%mac%\"")}}});
    } else if (command == QLatin1String("remove")) {
        CommandLineIO::printUsage(moduleName, command, {{tr("OBJECT"), {}}});
        CommandLineIO::printDescription(tr("Removes the specified object from the directory. %1 can be specified by "
                                           "name or UUID. Removing a location will also remove all related computers.")
                                            .arg(tr("OBJECT")));
        CommandLineIO::printExamples(moduleName, command,
                                     {{tr("Remove a computer by name"), {computer}},
                                      {tr("Remove an object by UUID"),
                                       {QStringLiteral("068914fc-0f87-45df-a5b9-099a2a6d9141")}}});
    } else if (command == QLatin1String("add")) {
        CommandLineIO::printUsage(moduleName, command, {{tr("TYPE"), {}}, {tr("NAME"), {}}},
                                  {{tr("HOST ADDRESS"), {}}, {tr("MAC ADDRESS"), {}}, {tr("PARENT"), {}}});
        CommandLineIO::printDescription(
            tr("Adds an object where %1 can be one of \"%2\" or \"%3\". %4 can be specified by name or UUID.")
                .arg(tr("TYPE"), locationTypeKeyword, computerTypeKeyword, tr("PARENT")));
        CommandLineIO::printExamples(
            moduleName, command,
            {{tr("Add a room"), {locationTypeKeyword, room}},
             {tr("Add a computer to room %1").arg(room),
              {computerTypeKeyword, computer, QStringLiteral("pc01.school.example"), QStringLiteral("11:22:33:44:55:66"),
               room}}});
    }
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_add(const QStringList& arguments)
{
    if (arguments.size() < 2) {
        return RunResult::NotEnoughArguments;
    }

    const auto& type = arguments[0];
    const auto& name = arguments[1];

    NetworkObject object;
    if (type == locationTypeKeyword) {
        object = NetworkObject(NetworkObject::Type::Location, name);
    } else if (type == computerTypeKeyword) {
        // A missing or empty host address falls back to the name. For example, add computer PC01
        // stores host PC01, an empty MAC address and no parent.
        const auto hostAddress = arguments.value(2).isEmpty() ? name : arguments.value(2);
        const auto macAddress = arguments.value(3);
        const auto parentIdentifier = arguments.value(4);

        // No parent given means no parent, even when some element happens to have an empty name.
        QUuid parentUid;
        if (!parentIdentifier.isEmpty()) {
            // A parent that can't be found leaves parentUid null, so the computer is added at top
            // level and no error is printed.
            const auto parent = findNetworkObject(parentIdentifier);
            if (parent.type() != NetworkObject::Type::None) {
                parentUid = parent.uid();
            }
        }
        object = NetworkObject(NetworkObject::Type::Host, name, hostAddress, macAddress, {}, {}, parentUid);
    } else {
        CommandLineIO::error(
            tr("Invalid type specified. Valid values are \"%1\" or \"%2\".").arg(computerTypeKeyword, locationTypeKeyword));
        return RunResult::Failed;
    }

    // The function gets the array by value, appends the new object's JSON and returns the array.
    // Because it only appends, an existing object with the same name is kept and a second one is
    // added.
    m_configuration.editNetworkObjects([json = object.toJson()](QJsonArray objects) {
        objects.append(json);
        return objects;
    });

    // Writes the whole configuration; the command's result is that of the save.
    return saveConfiguration();
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_remove(const QStringList& arguments)
{
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }

    // OBJECT is looked up by name or UUID in the stored array. If nothing matches, nothing is
    // changed or saved.
    const auto object = findNetworkObject(arguments.first());
    if (object.type() == NetworkObject::Type::None) {
        CommandLineIO::error(tr("Specified object not found."));
        return RunResult::Failed;
    }

    m_configuration.editNetworkObjects([uid = object.uid()](QJsonArray objects) {
        NetworkObjectArray::removeNetworkObject(objects, uid, true);
        return objects;
    });

    return saveConfiguration();
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_list(const QStringList& arguments)
{
    QSet<QUuid> path;

    // Without arguments, the whole tree is printed starting from its top-level elements.
    if (arguments.isEmpty()) {
        listNetworkObjects(ObjectTree(m_configuration.networkObjects()), NetworkObject(), path);
        return RunResult::NoResult;
    }

    NetworkObjectList locations;
    {
        // A short-lived directory over the same configuration answers the name query. It is
        // destroyed at the end of this block, before the listing starts.
        InternalDirectory directory(m_configuration, nullptr);
        locations = directory.queryObjects(NetworkObject::Type::Location, NetworkObject::Attribute::Name,
                                           arguments.first());
    }

    // A nested location appears in the tree twice; its computers are listed once.
    QSet<QUuid> listedLocations;
    // One tree built from the stored array serves every matched location.
    const ObjectTree tree(m_configuration.networkObjects());
    for (const auto& location : std::as_const(locations)) {
        if (!listedLocations.contains(location.uid())) {
            listedLocations.insert(location.uid());
            listNetworkObjects(tree, location, path);
        }
    }

    return RunResult::NoResult;
}

// Keeps each element once, in array order, and records only indexes. Top-level elements have a
// null parent uid; the rest are grouped under their parent's uid. An element whose parent uid
// matches no element is reached from no list, so the full listing does not print it.
InternalDirectoryPlugin::ObjectTree::ObjectTree(const QJsonArray& array)
{
    objects.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        objects.append(NetworkObject(array.at(i).toObject()));
        const auto& object = objects.last();
        if (object.parentUid().isNull()) {
            topLevel.append(i);
        } else {
            children[object.parentUid()].append(i);
        }
    }
}

void InternalDirectoryPlugin::listNetworkObjects(const ObjectTree& tree, const NetworkObject& parent,
                                                 QSet<QUuid>& path) const
{
    // The uids on the way down: an element that names itself or a descendant as parent would
    // otherwise be listed below itself again and again.
    const auto isTopLevel = parent.type() == NetworkObject::Type::None;
    if (!isTopLevel) {
        path.insert(parent.uid());
    }

    // An empty list that outlives the call, so indexes can bind to it by reference when a parent
    // has no children.
    static const QList<qsizetype> none;
    // The top level uses tree.topLevel; below it, the parent's uid selects its children.
    const auto it = isTopLevel ? tree.children.constEnd() : tree.children.constFind(parent.uid());
    const auto& indexes = isTopLevel ? tree.topLevel : (it == tree.children.constEnd() ? none : it.value());

    QByteArray output;
    for (const auto index : indexes) {
        const auto& object = tree.objects.at(index);
        // Cycle example: with A parented to B and B parented to A, listing A puts A into path and
        // prints B, and under B the element A is skipped.
        if (path.contains(object.uid())) {
            continue;
        }
        // Each line is written as UTF-8 straight to stdout; the stream is flushed once after the
        // loop.
        const auto line = networkObjectToString(object).toUtf8();
        fwrite(line.constData(), 1, size_t(line.size()), stdout);
        fputc('\n', stdout);
        // Recurses only into elements that have children. The parent's uid stays in path for the
        // whole descent.
        if (tree.children.contains(object.uid())) {
            listNetworkObjects(tree, object, path);
        }
    }
    fflush(stdout);

    if (!isTopLevel) {
        // Taken out again on the way back, so that a sibling branch may list the same element.
        path.remove(parent.uid());
    }
}

// Locations print flush left and computers one tab in. For example, a tab followed by Computer
// "PC01" (host address: "pc01" MAC address: ""). Any other type is printed together with its uid
// in braces.
QString InternalDirectoryPlugin::networkObjectToString(const NetworkObject& object)
{
    switch (object.type()) {
    case NetworkObject::Type::Location:
        return tr("Location \"%1\"").arg(object.name());
    case NetworkObject::Type::Host:
        return QLatin1Char('\t') + tr("Computer \"%1\" (host address: \"%2\" MAC address: \"%3\")")
                                       .arg(object.name(), object.hostAddress(), object.macAddress());
    default:
        break;
    }
    return tr("Unclassified object \"%1\" with ID \"%2\"").arg(object.name(), object.uid().toString(QUuid::WithBraces));
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_dump(const QStringList& arguments)
{
    CommandLineIO::TableRows rows;
    // Without arguments, each stored element gets one row, in stored order. Otherwise only the
    // element matching the first argument is dumped.
    if (arguments.isEmpty()) {
        for (const auto& value : m_configuration.networkObjects()) {
            rows.append(dumpNetworkObject(NetworkObject(value.toObject())));
        }
    } else {
        rows.append(dumpNetworkObject(findNetworkObject(arguments.first())));
    }

    // The order of the headers must match the order of the cells in dumpNetworkObject.
    CommandLineIO::printTable({{tr("Object UUID"), tr("Parent UUID"), tr("Type"), tr("Name"), tr("Host address"),
                                tr("MAC address")},
                               rows},
                              '-', '|', '+');

    return RunResult::NoResult;
}

// Six cells per row: the two uids without braces, the type's name, then name, host address and MAC
// address.
QStringList InternalDirectoryPlugin::dumpNetworkObject(const NetworkObject& object)
{
    return {object.uid().toString(QUuid::WithoutBraces),
            object.parentUid().toString(QUuid::WithoutBraces),
            NetworkObjectTextFormat::networkObjectTypeName(object.type()),
            object.name(),
            object.hostAddress(),
            object.macAddress()};
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_clear(const QStringList& arguments)
{
    // Takes no arguments and ignores any that are given; the stored list is replaced by an empty
    // array whatever it held.
    Q_UNUSED(arguments)

    m_configuration.editNetworkObjects([](const QJsonArray&) { return QJsonArray(); });

    return saveConfiguration();
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_import(const QStringList& arguments)
{
    // FILE plus at least one keyword and its value are required.
    if (arguments.size() < 3) {
        return RunResult::NotEnoughArguments;
    }

    const auto& fileName = arguments.first();
    QFile file(fileName);
    // The file is checked and opened before the keyword arguments are read, so a missing file is
    // reported first.
    if (!file.exists()) {
        CommandLineIO::error(tr("File \"%1\" does not exist!").arg(fileName));
        return RunResult::Failed;
    }

    if (!file.open(QFile::ReadOnly)) {
        CommandLineIO::error(tr("Can't open file \"%1\" for reading!").arg(fileName));
        return RunResult::Failed;
    }

    QMap<QString, QString> values;
    auto result = RunResult::Unknown;
    // values receives each known keyword's value. On failure, result holds the code to return.
    if (!parseKeywordArguments(arguments, {locationKeyword, formatKeyword, regexKeyword}, values, result)) {
        return result;
    }

    const auto format = values.value(formatKeyword);
    // A format string wins when both are given; the regular expression is used only when no format
    // is given.
    const auto expression = format.isEmpty() ? values.value(regexKeyword)
                                             : NetworkObjectTextFormat::formatToExpression(format);
    if (expression.isEmpty()) {
        CommandLineIO::error(tr("No format string or regular expression specified!"));
        return RunResult::InvalidArguments;
    }

    // LOCATION, if given, is the default location for lines that carry no location of their own.
    if (!importFile(file, expression, values.value(locationKeyword), format)) {
        return RunResult::Failed;
    }

    return saveConfiguration();
}

bool InternalDirectoryPlugin::importFile(QFile& file, const QString& expression, const QString& location,
                                         const QString& format)
{
    // The whole file is read at once, within a bound far above any classroom's list.
    constexpr qint64 MaximumImportFileSize = 256 * 1024 * 1024;
    // Reading one byte more than the bound tells a file of exactly 256 MiB (268435456 bytes) apart
    // from a larger one.
    const auto data = file.read(MaximumImportFileSize + 1);
    if (data.size() > MaximumImportFileSize) {
        CommandLineIO::error(tr("File \"%1\" is too large!").arg(file.fileName()));
        return false;
    }

    // Fields quoted by the export hold separators and line ends of their own; a format that sets
    // quotes of its own is read as it is.
    const auto separators = NetworkObjectTextFormat::separatorCharacters(format);
    // Imports that use only a regular expression have an empty format, so they are never read with
    // quoted fields.
    const bool quotedFields = !format.isEmpty() && !separators.contains(QLatin1Char('"'));
    // A quoted record can span several lines, so lineNumbers gives each record the line number
    // used in its error message.
    QList<int> lineNumbers;
    const auto records =
        NetworkObjectTextFormat::splitRecords(QString::fromUtf8(data), separators, quotedFields, &lineNumbers);
    const NetworkObjectTextFormat::LineParser parser(
        expression, quotedFields,
        quotedFields ? NetworkObjectTextFormat::formatToQuotedRecordExpression(format) : QString());

    QMap<QString, NetworkObjectList> objectsByLocation;
    for (qsizetype i = 0; i < records.size(); ++i) {
        // Reset for each record. The parser may replace it with the record's own location;
        // otherwise it keeps the LOCATION argument.
        auto lineLocation = location;
        const auto object = parser.parse(records.at(i), lineLocation);
        if (object.type() == NetworkObject::Type::None) {
            // The first bad record stops the import before the configuration is edited, so a
            // partly bad file adds nothing.
            CommandLineIO::error(tr("Error while parsing line %1.").arg(lineNumbers.at(i)));
            return false;
        }
        // Grouped by location name. An empty name means the objects go in at top level.
        objectsByLocation[lineLocation].append(object);
    }

    // Merged into the array as it is stored when the configuration is written.
    m_configuration.editNetworkObjects([objectsByLocation](QJsonArray objects) {
        NetworkObjectIndex index(objects);

        for (auto it = objectsByLocation.constBegin(); it != objectsByLocation.constEnd(); ++it) {
            QUuid parentUid;
            // Each location name is looked up once per group. A location that doesn't exist is
            // made new, and its uid becomes the parent of the group's objects.
            if (!it.key().isEmpty()) {
                const auto parent = index.findByName(objects, it.key());
                if (parent.type() != NetworkObject::Type::None) {
                    parentUid = parent.uid();
                } else {
                    const NetworkObject newLocation(NetworkObject::Type::Location, it.key());
                    index.addOrUpdate(objects, newLocation);
                    parentUid = newLocation.uid();
                }
            }

            for (const auto& object : it.value()) {
                // Each imported object is rebuilt from only its type, name, host address and MAC
                // address, plus the group's parent uid.
                index.addOrUpdate(objects, NetworkObject(object.type(), object.name(), object.hostAddress(),
                                                         object.macAddress(), {}, {}, parentUid));
            }
        }
        return objects;
    });

    return true;
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::handle_export(const QStringList& arguments)
{
    // FILE plus at least one keyword and its value are required.
    if (arguments.size() < 3) {
        return RunResult::NotEnoughArguments;
    }

    // Every argument is read and the whole export made before the file is touched: a typo or an
    // unknown location must not empty an existing file.
    QMap<QString, QString> values;
    auto result = RunResult::Unknown;
    if (!parseKeywordArguments(arguments, {locationKeyword, formatKeyword}, values, result)) {
        return result;
    }

    // Export needs a format string; a regular expression is not accepted here.
    const auto format = values.value(formatKeyword);
    if (format.isEmpty()) {
        CommandLineIO::error(tr("No format string specified!"));
        return RunResult::InvalidArguments;
    }

    QByteArray content;
    if (!exportObjects(format, values.value(locationKeyword), content)) {
        return RunResult::Failed;
    }

    const auto& fileName = arguments.first();
    if (!writeExportFile(fileName, content)) {
        return RunResult::Failed;
    }

    return RunResult::Successful;
}

bool InternalDirectoryPlugin::exportObjects(const QString& format, const QString& location, QByteArray& content) const
{
    // Reads the stored array once; names and parents are resolved against this same array.
    const auto objects = m_configuration.networkObjects();

    QUuid locationUid;
    if (!location.isEmpty()) {
        // LOCATION must match an element by name. Otherwise the export fails before any file is
        // written.
        const auto locationObject = NetworkObjectArray::findNetworkObjectByName(objects, location);
        if (locationObject.type() == NetworkObject::Type::None) {
            CommandLineIO::error(tr("Location \"%1\" not found.").arg(location));
            return false;
        }
        locationUid = locationObject.uid();
    }

    const NetworkObjectIndex index(objects);
    QString lines;
    for (const auto& value : objects) {
        const NetworkObject object(value.toObject());
        // Only computers become lines; locations appear only as the location name of their
        // computers.
        if (object.type() != NetworkObject::Type::Host) {
            continue;
        }

        QString locationName = location;
        // Without LOCATION, every computer is exported with its parent's name, or an empty name at
        // top level. With LOCATION, only computers whose parent is that location are exported,
        // each with LOCATION as its text.
        if (location.isEmpty()) {
            if (!object.parentUid().isNull()) {
                locationName = index.findByUid(objects, object.parentUid()).name();
            }
        } else if (object.parentUid() != locationUid) {
            continue;
        }

        // Each computer becomes one line ending in a newline; the whole text is encoded as UTF-8
        // at the end.
        lines += NetworkObjectTextFormat::formatNetworkObject(object, format, locationName) + QLatin1Char('\n');
    }

    content = lines.toUtf8();
    return true;
}

bool InternalDirectoryPlugin::writeExportFile(const QString& fileName, const QByteArray& content)
{
    // Written whole into a new file that then takes the target's place, so a failed write leaves
    // the old file as it was; only a regular file is ever replaced. A folder where no new file may
    // be made can still hold a writable export file, which is then written in place.
    QString reason;
    // The file gets read and write permission for its owner only. On failure, both the file name
    // and SafeFile's reason are printed.
    if (!SafeFile::write(fileName, content, QFile::ReadOwner | QFile::WriteOwner, SafeFile::AllowInPlace, &reason)) {
        CommandLineIO::error(tr("Can't open file \"%1\" for writing!").arg(fileName));
        CommandLineIO::error(reason);
        return false;
    }
    return true;
}

bool InternalDirectoryPlugin::parseKeywordArguments(const QStringList& arguments, const QStringList& keywords,
                                                    QMap<QString, QString>& values, RunResult& result)
{
    // Arguments after FILE come in keyword/value pairs, so i starts at 1 and steps by 2. Example:
    // f.csv location Room format x sets location=Room and format=x. A trailing keyword without a
    // value gives NotEnoughArguments, and a keyword given twice keeps its last value.
    for (qsizetype i = 1; i < arguments.size(); i += 2) {
        const auto& keyword = arguments[i];
        if (!keywords.contains(keyword)) {
            CommandLineIO::error(tr("Unknown argument \"%1\".").arg(keyword));
            result = RunResult::InvalidArguments;
            return false;
        }
        if (i + 1 >= arguments.size()) {
            result = RunResult::NotEnoughArguments;
            return false;
        }
        values[keyword] = arguments[i + 1];
    }
    return true;
}

NetworkObject InternalDirectoryPlugin::findNetworkObject(const QString& identifier) const
{
    // Resolves a name or UUID against the stored array on each call.
    return NetworkObjectArray::findNetworkObject(m_configuration.networkObjects(), identifier);
}

CommandLinePluginInterface::RunResult InternalDirectoryPlugin::saveConfiguration()
{
    // A new manager saves the current configuration. On failure, its error text is printed and the
    // command fails.
    ConfigurationManager configurationManager;
    if (!configurationManager.saveConfiguration()) {
        CommandLineIO::error(configurationManager.errorString());
        return RunResult::Failed;
    }
    return RunResult::Successful;
}
