/*
 * Runs the "networkobjects" module of corlan-cli as a separate program for each command, then
 * checks its exit code, its standard output and error text, and the JSON it leaves in the per-user
 * file. Helpers write a JSON array of objects into the nested InternalDirectory / NetworkObjects /
 * JsonStoreArray path of that file before a run and read it back afterwards. describe turns each
 * stored element into one pipe-joined line, so expected contents stay short and readable.
 * initTestCase copies the built plug-in once, and init empties the per-user file and the
 * machine-wide folder before every test run. The last tests build a CorlanCore inside this process
 * to check the directory manager's default and the upgrade of a legacy store.
 */
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "NetworkObject.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// The module "networkobjects" run as the real command-line program, without administrator
// rights, over isolated folders: what it stores is read back from the per-user file.
class NetworkObjectsModuleTest : public QObject
{
    Q_OBJECT
private:
    // Puts the module name in front of the arguments, so each test passes only the command and its
    // arguments; the result's exitCode, output and errors are what the tests compare.
    static TestProgram::Result run(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("networkobjects")} + arguments);
    }

    // The per-user file of a user program: the test platform's personal data folder.
    static QString userFile()
    {
        // The path is relative to the home folder, and init removes only the file, not the .corlan
        // folder; writeFile does not create that folder, so tests that need it call mkpath first.
        return QDir::home().filePath(QStringLiteral(".corlan/Labrix.json"));
    }

    // Fixtures and golden texts are read from the source tree under
    // plugins/internaldirectory/data, not from the build folder.
    static QString dataFile(const QString& name)
    {
        return QDir(TestEnvironment::sourceDir()).filePath(QStringLiteral("plugins/internaldirectory/data/") + name);
    }

    // Returns an empty array when the file cannot be opened, so a missing per-user file reads as
    // no stored objects at all.
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Truncates before writing and succeeds only when every byte was written; empty content writes
    // 0 of 0 bytes and still returns true, which leaves an empty file, as the "empty file" import
    // row needs.
    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(content) == content.size();
    }

    // Replaces the whole per-user file with just this nesting, so any other setting in it is
    // dropped; an empty array still writes a file with an empty JsonStoreArray.
    static bool storeObjects(const QJsonArray& objects)
    {
        const QJsonObject document{
            {QStringLiteral("InternalDirectory"),
             QJsonObject{{QStringLiteral("NetworkObjects"), QJsonObject{{QStringLiteral("JsonStoreArray"), objects}}}}}};
        return writeFile(userFile(), QJsonDocument(document).toJson());
    }

    // Each lookup yields an empty value on a missing key or unparsable JSON, so a missing or
    // damaged file gives an empty array instead of a failure.
    static QJsonArray storedObjects()
    {
        return QJsonDocument::fromJson(readFile(userFile()))
            .object()
            .value(QStringLiteral("InternalDirectory"))
            .toObject()
            .value(QStringLiteral("NetworkObjects"))
            .toObject()
            .value(QStringLiteral("JsonStoreArray"))
            .toArray();
    }

    // Expects the fixture's top level to be a JSON array; an object or a missing file yields an
    // empty array.
    static QJsonArray fixture(const QString& name)
    {
        return QJsonDocument::fromJson(readFile(dataFile(name))).array();
    }

    // One line per stored element: type, name, host address, MAC address and the parent's name.
    static QStringList describe(const QJsonArray& objects)
    {
        // int(type) picks the entry, so the order must follow the enumeration's values; a value
        // past the end gives an empty type field instead of a crash.
        static const QStringList typeNames{QStringLiteral("None"), QStringLiteral("Root"), QStringLiteral("Location"),
                                           QStringLiteral("Computer")};
        QStringList lines;
        for (const auto& value : objects) {
            const NetworkObject object(value.toObject());
            QString parentName;
            // A null parent uid gives an empty last field, while a uid that matches no element of
            // the same array gives "?", so a dangling parent is told apart from no parent. The
            // first match wins, and an object that is its own parent finds itself, which gives
            // lines such as "Location|Self|||Self".
            if (!object.parentUid().isNull()) {
                parentName = QStringLiteral("?");
                for (const auto& other : objects) {
                    const NetworkObject candidate(other.toObject());
                    if (candidate.uid() == object.parentUid()) {
                        parentName = candidate.name();
                        break;
                    }
                }
            }
            // Five fields joined by four bars: a location with no host, MAC or parent becomes
            // "Location|Room 01|||".
            lines.append(QStringList{typeNames.value(int(object.type())), object.name(), object.hostAddress(),
                                     object.macAddress(), parentName}
                             .join(QLatin1Char('|')));
        }
        return lines;
    }

    // All test functions of one run share this temporary folder, so reused names such as
    // "objects.csv" overwrite earlier files.
    QString filePath(const QString& name) const
    {
        return m_files.filePath(name);
    }

    // Folder that receives the copied internaldirectory.so in initTestCase.
    CoreTestSupport::PluginFolder m_plugins;
    // Lives as long as the test object and is removed together with its contents when the object
    // is destroyed.
    QTemporaryDir m_files;

private Q_SLOTS:
    void initTestCase()
    {
        // CORLAN_BUILD_DIR must point at the build tree. QFile::copy refuses to overwrite an
        // existing file, which is fine here because this runs once per test object.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("internaldirectory.so")),
                            QDir(m_plugins.path()).filePath(QStringLiteral("internaldirectory.so"))));
    }

    void init()
    {
        // QtTest calls init before every test function and before every data row, so each row
        // starts with no per-user file.
        QFile::remove(userFile());
        const QString systemDirectory = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
        // removeRecursively followed by mkpath leaves the folder in place but empty.
        QDir(systemDirectory).removeRecursively();
        QDir().mkpath(systemDirectory);
    }

    void savedToThePerUserFile()
    {
        const auto add = run({QStringLiteral("add"), QStringLiteral("location"), QStringLiteral("Room 01")});
        QCOMPARE(add.exitCode, 0);
        // A successful add prints exactly "[OK]" and a line end, nothing else.
        QCOMPARE(add.output, QStringLiteral("[OK]\n"));
        QCOMPARE(describe(storedObjects()), QStringList{QStringLiteral("Location|Room 01|||")});

        // Nothing of the directory reaches the machine-wide configuration.
        QDirIterator files(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR"), QDir::Files, QDirIterator::Subdirectories);
        // Walks every file below the machine-wide folder, subfolders included, and fails as soon
        // as any of them holds the location name.
        while (files.hasNext()) {
            QVERIFY(!readFile(files.next()).contains("Room 01"));
        }
    }

    void importTwiceGivesTheSameDump()
    {
        const auto csv = filePath(QStringLiteral("computers.csv"));
        // Two computers, each line giving name, host address and MAC address, all to be placed
        // under the location given on the command line.
        QVERIFY(writeFile(csv, "PC 01;10.0.0.1;00:11:22:33:44:01\nPC 02;10.0.0.2;00:11:22:33:44:02\n"));
        const QStringList import{QStringLiteral("import"), csv, QStringLiteral("location"), QStringLiteral("Room 01"),
                                 QStringLiteral("format"), QStringLiteral("%name%;%host%;%mac%")};

        // Importing the same file a second time must not add duplicates: the stored list below
        // still holds one location and two computers.
        QCOMPARE(run(import).exitCode, 0);
        const auto first = run({QStringLiteral("dump")});
        QCOMPARE(run(import).exitCode, 0);
        const auto second = run({QStringLiteral("dump")});

        // The dumps taken after the first and after the second import must be identical to the
        // byte.
        QCOMPARE(second.output, first.output);
        QCOMPARE(describe(storedObjects()),
                 (QStringList{QStringLiteral("Location|Room 01|||"),
                              QStringLiteral("Computer|PC 01|10.0.0.1|00:11:22:33:44:01|Room 01"),
                              QStringLiteral("Computer|PC 02|10.0.0.2|00:11:22:33:44:02|Room 01")}));
    }

    void exportWritesComputerLines()
    {
        QVERIFY(storeObjects(fixture(QStringLiteral("fixture.json"))));
        const auto csv = filePath(QStringLiteral("objects.csv"));

        // Only computers are written, five lines in stored order, even though the fixture also
        // holds locations; a missing MAC address leaves the last field empty.
        const auto exported =
            run({QStringLiteral("export"), csv, QStringLiteral("format"), QStringLiteral("%type%;%name%;%host%;%mac%")});
        QCOMPARE(exported.exitCode, 0);
        QCOMPARE(QString::fromUtf8(readFile(csv)),
                 QStringLiteral("Computer;PC 1;pc1.school.example;00:11:22:33:44:01\n"
                                "Computer;Lonely;lonely.school.example;\n"
                                "Computer;PC 2;10.0.0.2;\n"
                                "Computer;PC 3;pc3;\n"
                                "Computer;Ümlaut PC;pc6;\n"));
        // The group and other read and write bits must all be clear, so the exported file can be
        // read and written by its owner only.
        QCOMPARE(QFileInfo(csv).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());

        // The location filter restricts the export to computers under "Room 102", which gives the
        // single line for PC 3; the file from the previous export is overwritten.
        const auto inRoom = run({QStringLiteral("export"), csv, QStringLiteral("location"), QStringLiteral("Room 102"),
                                 QStringLiteral("format"), QStringLiteral("%location%/%name%")});
        QCOMPARE(inRoom.exitCode, 0);
        QCOMPARE(readFile(csv), QByteArray("Room 102/PC 3\n"));

        // A computer without parent gets an empty location field.
        const auto withLocations =
            run({QStringLiteral("export"), csv, QStringLiteral("format"), QStringLiteral("%location%;%name%")});
        QCOMPARE(withLocations.exitCode, 0);
        // The escaped bytes are the UTF-8 form of the Ü in "Ümlaut PC", the computer with no
        // location.
        QCOMPARE(readFile(csv), QByteArray("Room 101;PC 1\n;Lonely\nBuilding A;PC 2\nRoom 102;PC 3\n;\xc3\x9cmlaut PC\n"));
    }

    void exportClearImportRestoresTheComputers()
    {
        const auto csv = filePath(QStringLiteral("rooms.csv"));
        // Lines come unsorted by location; the expected store below has "Room 01" before "Room
        // 02", with each computer placed right after its location.
        QVERIFY(writeFile(csv, "Room 02;PC 21;pc21;aa:01\nRoom 01;PC 11;pc11;\nRoom 02;PC 22;pc22;aa:02\n"));
        const auto format = QStringLiteral("%location%;%name%;%host%;%mac%");
        QCOMPARE(run({QStringLiteral("import"), csv, QStringLiteral("format"), format}).exitCode, 0);
        const auto before = run({QStringLiteral("dump")}).output;
        QCOMPARE(describe(storedObjects()),
                 (QStringList{QStringLiteral("Location|Room 01|||"), QStringLiteral("Computer|PC 11|pc11||Room 01"),
                              QStringLiteral("Location|Room 02|||"), QStringLiteral("Computer|PC 21|pc21|aa:01|Room 02"),
                              QStringLiteral("Computer|PC 22|pc22|aa:02|Room 02")}));

        const auto exported = filePath(QStringLiteral("exported.csv"));
        QCOMPARE(run({QStringLiteral("export"), exported, QStringLiteral("format"), format}).exitCode, 0);
        // clear empties the stored array; the round trip must then rebuild a dump equal to the one
        // taken before.
        QCOMPARE(run({QStringLiteral("clear")}).exitCode, 0);
        QCOMPARE(storedObjects(), QJsonArray());
        QCOMPARE(run({QStringLiteral("import"), exported, QStringLiteral("format"), format}).exitCode, 0);

        QCOMPARE(run({QStringLiteral("dump")}).output, before);
    }

    void listAndDumpEqualGoldenText_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("golden");

        QTest::newRow("list") << QStringList{QStringLiteral("list")} << QStringLiteral("list.txt");
        // "building a" in lower case must match the location "Building A", so location lookup by
        // name ignores case.
        QTest::newRow("list of a location, any case") << QStringList{QStringLiteral("list"), QStringLiteral("building a")}
                                                      << QStringLiteral("list-building.txt");
        // An unknown location is no error: the program exits with 0 and prints the empty golden
        // text.
        QTest::newRow("list of an unknown location") << QStringList{QStringLiteral("list"), QStringLiteral("Nowhere")}
                                                     << QStringLiteral("empty.txt");
        QTest::newRow("dump") << QStringList{QStringLiteral("dump")} << QStringLiteral("dump.txt");
        QTest::newRow("dump by name") << QStringList{QStringLiteral("dump"), QStringLiteral("PC 2")}
                                      << QStringLiteral("dump-pc2.txt");
        QTest::newRow("dump of nothing found") << QStringList{QStringLiteral("dump"), QStringLiteral("Nowhere")}
                                               << QStringLiteral("dump-none.txt");
    }

    void listAndDumpEqualGoldenText()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, golden);

        QVERIFY(storeObjects(fixture(QStringLiteral("fixture.json"))));
        const auto result = run(arguments);
        QCOMPARE(result.exitCode, 0);
        // Besides the exact output, nothing may be written to the error channel.
        QCOMPARE(result.errors, QString());
        QCOMPARE(result.output, QString::fromUtf8(readFile(dataFile(golden))));
    }

    void import_data()
    {
        // The existing column is stored before the run, and stored holds only the lines expected
        // after those of existing.
        QTest::addColumn<QJsonArray>("existing");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("stored");

        const auto format = QStringLiteral("format");
        const auto regex = QStringLiteral("regex");
        const auto location = QStringLiteral("location");
        const auto room = QStringLiteral("Room");
        const auto simpleFormat = QStringLiteral("%name%;%host%;%mac%");
        const QJsonArray none;

        // With three placeholders and four fields, the first placeholder takes the extra
        // separator: "a;b;c;d" gives the name "a;b", host "c" and MAC "d".
        QTest::newRow("more separators: the first field takes the surplus")
            << none << QByteArray("a;b;c;d\n") << QStringList{location, room, format, simpleFormat} << 0 << QString()
            << QStringList{QStringLiteral("Location|Room|||"), QStringLiteral("Computer|a;b|c|d|Room")};
        QTest::newRow("fewer separators")
            << none << QByteArray("a;b;c\nd;e\n") << QStringList{location, room, format, simpleFormat} << 255
            << QStringLiteral("Error while parsing line 2.") << QStringList();
        QTest::newRow("empty last line")
            << none << QByteArray("a;b;c\n\n") << QStringList{location, room, format, simpleFormat} << 255
            << QStringLiteral("Error while parsing line 2.") << QStringList();
        // Blanks and tabs around each field are removed; without a location the computer has no
        // parent.
        QTest::newRow("fields trimmed")
            << none << QByteArray(" a ; b ;\tc \n") << QStringList{format, simpleFormat} << 0 << QString()
            << QStringList{QStringLiteral("Computer|a|b|c|")};
        // "h1;" has only a host, so the name takes it; ";n2" has only a name, so the host takes
        // that.
        QTest::newRow("only a host address, only a name")
            << none << QByteArray("h1;\n;n2\n") << QStringList{format, QStringLiteral("%host%;%name%")} << 0 << QString()
            << QStringList{QStringLiteral("Computer|h1|h1||"), QStringLiteral("Computer|n2|n2||")};
        // The type field is compared untrimmed: " Location" is not "Location", so that line makes
        // a computer whose host address is its name.
        QTest::newRow("type untrimmed: a leading blank makes a computer")
            << none << QByteArray("Location;Floor\n Location;PC\n")
            << QStringList{format, QStringLiteral("%type%;%name%")} << 0 << QString()
            << QStringList{QStringLiteral("Location|Floor|||"), QStringLiteral("Computer|PC|PC||")};
        // A location line becomes a child of the location named on the command line.
        QTest::newRow("a location line below the command's location")
            << none << QByteArray("Location;Floor\n") << QStringList{location, room, format, QStringLiteral("%type%;%name%")}
            << 0 << QString() << QStringList{QStringLiteral("Location|Room|||"), QStringLiteral("Location|Floor|||Room")};
        // With both keywords given, the format is used and the regular expression is ignored.
        QTest::newRow("format wins over regex")
            << none << QByteArray("a;b\n") << QStringList{regex, QStringLiteral("^(%host%:.*)$"), format,
                                                          QStringLiteral("%name%;%host%")}
            << 0 << QString() << QStringList{QStringLiteral("Computer|a|b||")};
        // The unknown tag %foo% still takes a place in the numbering: it is the first tag and
        // group 1, so %name%, the second tag, reads group 2, "PC1".
        QTest::newRow("a tag that is no placeholder counts")
            << none << QByteArray("skip,PC1\n") << QStringList{regex, QStringLiteral("^(%foo%:\\w+),(%name%:\\w+)$")} << 0
            << QString() << QStringList{QStringLiteral("Computer|PC1|PC1||")};
        // Only tagged groups are counted when numbering: %name% is the first tag, so it reads
        // capture 1 "first", although the tag is written on the second group.
        QTest::newRow("untagged groups shift the numbering")
            << none << QByteArray("first,second\n") << QStringList{regex, QStringLiteral("^(\\w+),(%name%:\\w+)$")} << 0
            << QString() << QStringList{QStringLiteral("Computer|first|first||")};
        // Location names compare case-sensitively, giving two locations; "Room" sorts before
        // "room", and each is followed by its computer.
        QTest::newRow("locations differing in case, sorted")
            << none << QByteArray("room;A\nRoom;B\n") << QStringList{format, QStringLiteral("%location%;%name%")} << 0
            << QString()
            << QStringList{QStringLiteral("Location|Room|||"), QStringLiteral("Computer|B|B||Room"),
                           QStringLiteral("Location|room|||"), QStringLiteral("Computer|A|A||room")};
        // The location keyword wins over the %location% field: "Other" is ignored and no location
        // of that name is made.
        QTest::newRow("the command's location overrides the field")
            << none << QByteArray("Other;A\n") << QStringList{location, room, format, QStringLiteral("%location%;%name%")}
            << 0 << QString() << QStringList{QStringLiteral("Location|Room|||"), QStringLiteral("Computer|A|A||Room")};
        // An existing computer named PC9 matches the location field, so A is placed under it and
        // no new location is created.
        QTest::newRow("a location named like a computer")
            << QJsonArray{NetworkObject(NetworkObject::Type::Host, QStringLiteral("PC9"), QStringLiteral("pc9")).toJson()}
            << QByteArray("PC9;A\n") << QStringList{format, QStringLiteral("%location%;%name%")} << 0 << QString()
            << QStringList{QStringLiteral("Computer|A|A||PC9")};
        QTest::newRow("empty file") << none << QByteArray() << QStringList{format, simpleFormat} << 0 << QString()
                                    << QStringList();
        QTest::newRow("invalid expression") << none << QByteArray("a\n") << QStringList{regex, QStringLiteral("(%name%:a")}
                                            << 255 << QStringLiteral("Error while parsing line 1.") << QStringList();
        QTest::newRow("unknown keyword") << none << QByteArray("a\n") << QStringList{QStringLiteral("fromat"), simpleFormat}
                                         << 255 << QStringLiteral("Unknown argument \"fromat\".") << QStringList();
        QTest::newRow("no format") << none << QByteArray("a\n") << QStringList{location, room} << 255
                                   << QStringLiteral("No format string or regular expression specified!") << QStringList();
        // A keyword with no value after it fails with 255; the error text is not checked.
        QTest::newRow("keyword without value") << none << QByteArray("a\n")
                                               << QStringList{location, room, format} << 255 << QString() << QStringList();
    }

    void import()
    {
        QFETCH(QJsonArray, existing);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        QFETCH(QStringList, stored);

        // Even an empty array is written, so each row starts from a per-user file holding exactly
        // its existing objects.
        QVERIFY(storeObjects(existing));
        const auto file = filePath(QStringLiteral("import.txt"));
        QVERIFY(writeFile(file, content));

        const auto result = run(QStringList{QStringLiteral("import"), file} + arguments);
        QCOMPARE(result.exitCode, exitCode);
        // An empty error column means the error text is not checked for that row.
        if (!error.isEmpty()) {
            QVERIFY2(result.errors.contains(error), qPrintable(result.errors));
        }
        // Existing objects must come first and unchanged, followed by the new ones; a failed
        // import must leave exactly the existing ones.
        QCOMPARE(describe(storedObjects()), describe(existing) + stored);
    }

    void importErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        // This file is never created, so the import always has a path that does not exist.
        const auto missing = filePath(QStringLiteral("missing.csv"));
        // The format keyword has no value, so the argument check fails before the file is looked
        // at, with no message checked.
        QTest::newRow("too few arguments") << QStringList{missing, QStringLiteral("format")} << 255 << QString();
        QTest::newRow("missing file") << QStringList{missing, QStringLiteral("format"), QStringLiteral("%name%")} << 255
                                      << QStringLiteral("File \"%1\" does not exist!").arg(missing);
    }

    void importErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, error);

        const auto result = run(QStringList{QStringLiteral("import")} + arguments);
        QCOMPARE(result.exitCode, exitCode);
        // QString::contains of an empty string is true, so a row with no error text checks only
        // the exit code.
        QVERIFY2(result.errors.contains(error), qPrintable(result.errors));
    }

    void failedExportLeavesTheFile_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        const auto format = QStringLiteral("format");
        // The export command knows no regex keyword, unlike import.
        QTest::newRow("unknown keyword") << QStringList{QStringLiteral("regex"), QStringLiteral("x"), format,
                                                        QStringLiteral("%name%")}
                                         << 255 << QStringLiteral("Unknown argument \"regex\".");
        QTest::newRow("unknown location") << QStringList{QStringLiteral("location"), QStringLiteral("Nowhere"), format,
                                                         QStringLiteral("%name%")}
                                          << 255 << QStringLiteral("Location \"Nowhere\" not found.");
        // "location" as the last argument has no value and must fail with 255.
        QTest::newRow("keyword without value") << QStringList{format, QStringLiteral("%name%"), QStringLiteral("location")}
                                               << 255 << QString();
        QTest::newRow("empty format") << QStringList{format, QString()} << 255
                                      << QStringLiteral("No format string specified!");
    }

    void failedExportLeavesTheFile()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, error);

        QVERIFY(storeObjects(fixture(QStringLiteral("fixture.json"))));
        // A folder of its own, so the listing below sees only this test's files.
        QTemporaryDir folder;
        const auto file = QDir(folder.path()).filePath(QStringLiteral("keep.csv"));
        const QByteArray previous("earlier export\nsecond line\n");
        QVERIFY(writeFile(file, previous));

        const auto result = run(QStringList{QStringLiteral("export"), file} + arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.errors.contains(error), qPrintable(result.errors));
        // A failed export must leave the earlier file unchanged to the byte.
        QCOMPARE(readFile(file), previous);
        // No further file, hidden ones included, may be left in the folder after the failure.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("keep.csv")});
    }

    void exportRefusesALink()
    {
        QVERIFY(storeObjects(fixture(QStringLiteral("fixture.json"))));
        QTemporaryDir folder;
        const auto target = QDir(folder.path()).filePath(QStringLiteral("target.txt"));
        const auto link = QDir(folder.path()).filePath(QStringLiteral("link.csv"));
        QVERIFY(writeFile(target, "untouched\n"));
        // QFile::link makes a symbolic link on this platform.
        QVERIFY(QFile::link(target, link));

        const auto result = run({QStringLiteral("export"), link, QStringLiteral("format"), QStringLiteral("%name%")});
        // The export refuses the link with 255 and the open error; the target keeps its text, and
        // the link is still a link, not a regular file.
        QCOMPARE(result.exitCode, 255);
        QVERIFY(result.errors.contains(QStringLiteral("Can't open file \"%1\" for writing!").arg(link)));
        QCOMPARE(readFile(target), QByteArray("untouched\n"));
        QVERIFY(QFileInfo(link).isSymLink());
    }

    void loopingParentsListAndRemoveWithoutCrash()
    {
        // looping.json holds objects whose parents form loops; listing and removing them must end
        // normally.
        QVERIFY(storeObjects(fixture(QStringLiteral("looping.json"))));

        const auto list = run({QStringLiteral("list")});
        QCOMPARE(list.exitCode, 0);
        // A plain list shows only the computer "Top", indented with a tab and with no location
        // line above it.
        QCOMPARE(list.output, QStringLiteral("\tComputer \"Top\" (host address: \"\" MAC address: \"\")\n"));

        const auto listLoop = run({QStringLiteral("list"), QStringLiteral("Loop A")});
        QCOMPARE(listLoop.exitCode, 0);
        // Listing "Loop A" shows "Loop B" as a location line with the computer "PC" indented below
        // it.
        QCOMPARE(listLoop.output, QStringLiteral("Location \"Loop B\"\n"
                                                 "\tComputer \"PC\" (host address: \"\" MAC address: \"\")\n"));

        const auto listSelf = run({QStringLiteral("list"), QStringLiteral("Self")});
        QCOMPARE(listSelf.exitCode, 0);
        // "Self" is its own parent; listing it prints nothing and still exits with 0.
        QCOMPARE(listSelf.output, QString());

        QCOMPARE(run({QStringLiteral("remove"), QStringLiteral("Loop B")}).exitCode, 0);
        // After removing "Loop B", only "Self" and "Top" remain in the store.
        QCOMPARE(describe(storedObjects()),
                 (QStringList{QStringLiteral("Location|Self|||Self"), QStringLiteral("Computer|Top|||")}));
        QCOMPARE(run({QStringLiteral("remove"), QStringLiteral("Self")}).exitCode, 0);
        QCOMPARE(describe(storedObjects()), QStringList{QStringLiteral("Computer|Top|||")});
    }

    // Each row gives a format and the names and host address that an export followed by an import
    // must give back unchanged: separators, quotes, line breaks and blanks inside the values,
    // non-ASCII text and placeholder text.
    void awkwardNamesRoundTripExactly_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");

        const auto csv = QStringLiteral("%location%;%name%;%host%;%mac%");
        const auto commas = QStringLiteral("%location%,%name%,%host%,%mac%");
        const auto blanks = QStringLiteral("%location% %name% %host% %mac%");
        QTest::newRow("separator") << csv << QStringLiteral("Room A;B") << QStringLiteral("pc;2") << QStringLiteral("h;1");
        QTest::newRow("quotes") << csv << QStringLiteral("\"Lab\"") << QStringLiteral("say \"hi\"")
                                << QStringLiteral("a\"\"b");
        QTest::newRow("line feed") << csv << QStringLiteral("Room\nTwo") << QStringLiteral("pc\n2")
                                   << QStringLiteral("h");
        QTest::newRow("carriage returns") << csv << QStringLiteral("Room\r\nCRLF") << QStringLiteral("pc\r3")
                                          << QStringLiteral("h\r\n");
        QTest::newRow("blanks at the ends") << csv << QStringLiteral(" Room ") << QStringLiteral("  pc 4")
                                            << QStringLiteral("h\t");
        QTest::newRow("utf-8") << csv << QStringLiteral("Raum Ä ☃") << QStringLiteral("Rechner ü;日本")
                               << QStringLiteral("hôte");
        QTest::newRow("comma separator") << commas << QStringLiteral("Lab, North") << QStringLiteral("pc,\"5\"")
                                         << QStringLiteral("h;5");
        QTest::newRow("blank separator") << blanks << QStringLiteral("Room 7") << QStringLiteral("pc 7")
                                         << QStringLiteral("\"h 7\"");
        QTest::newRow("placeholder text in a value") << csv << QStringLiteral("%name%") << QStringLiteral("%host%")
                                                     << QStringLiteral("%location%");
    }

    void awkwardNamesRoundTripExactly()
    {
        QFETCH(QString, format);
        QFETCH(QString, location);
        QFETCH(QString, name);
        QFETCH(QString, host);

        const NetworkObject room(NetworkObject::Type::Location, location);
        // A computer with a fixed MAC address whose parent is the location built above, plus one
        // computer with no parent.
        const NetworkObject computer(NetworkObject::Type::Host, name, host, QStringLiteral("02:00:00:00:00:01"), {}, {},
                                     room.uid());
        const NetworkObject lonely(NetworkObject::Type::Host, name + QStringLiteral(" alone"), host);
        // The .corlan folder may not exist yet, and writeFile does not create it.
        QVERIFY(QDir().mkpath(QFileInfo(userFile()).absolutePath()));
        QVERIFY(storeObjects({room.toJson(), computer.toJson(), lonely.toJson()}));
        // Lines in stored order: the location, its computer, then the computer without a location.
        const auto before = describe(storedObjects());

        const auto csv = filePath(QStringLiteral("awkward.csv"));
        const auto exported = run({QStringLiteral("export"), csv, QStringLiteral("format"), format});
        QVERIFY2(exported.exitCode == 0, qPrintable(exported.errors));
        QCOMPARE(run({QStringLiteral("clear")}).exitCode, 0);

        const auto imported = run({QStringLiteral("import"), csv, QStringLiteral("format"), format});
        // When the import fails, the message shows the error text together with the exported file.
        QVERIFY2(imported.exitCode == 0, qPrintable(imported.errors + QString::fromUtf8(readFile(csv))));
        // The computer without location comes first now: the import places objects without
        // location before the locations.
        QCOMPARE(describe(storedObjects()).join(QLatin1Char('#')), (QStringList{before.at(2), before.at(0), before.at(1)}).join(QLatin1Char('#')));
    }

    void lineEndsOfEveryKindImportAlike_data()
    {
        QTest::addColumn<QByteArray>("content");
        // The same three records with every kind of line end; each variant must store the same
        // objects.
        QTest::newRow("LF") << QByteArray("R1;pc1;h1\nR1;pc2;h2\nR2;pc3;h3\n");
        QTest::newRow("CRLF") << QByteArray("R1;pc1;h1\r\nR1;pc2;h2\r\nR2;pc3;h3\r\n");
        QTest::newRow("CR") << QByteArray("R1;pc1;h1\rR1;pc2;h2\rR2;pc3;h3\r");
        QTest::newRow("CR, no final line end") << QByteArray("R1;pc1;h1\rR1;pc2;h2\rR2;pc3;h3");
        QTest::newRow("mixed") << QByteArray("R1;pc1;h1\rR1;pc2;h2\r\nR2;pc3;h3\n");
    }

    void lineEndsOfEveryKindImportAlike()
    {
        QFETCH(QByteArray, content);
        const auto file = filePath(QStringLiteral("lineends.csv"));
        QVERIFY(writeFile(file, content));

        // Each file is imported once with a format and once with an equal regular expression.
        for (const auto& [keyword, expression] :
             {qMakePair(QStringLiteral("format"), QStringLiteral("%location%;%name%;%host%")),
              qMakePair(QStringLiteral("regex"), QStringLiteral("^(%location%:[^;]*);(%name%:[^;]*);(%host%:[^;]*)$"))}) {
            // Removing the per-user file before each run makes the second import start empty as
            // well, instead of merging into the first.
            QFile::remove(userFile());
            const auto result = run({QStringLiteral("import"), file, keyword, expression});
            QVERIFY2(result.exitCode == 0, qPrintable(keyword + result.errors));
            QCOMPARE(describe(storedObjects()),
                     (QStringList{QStringLiteral("Location|R1|||"), QStringLiteral("Computer|pc1|h1||R1"),
                                  QStringLiteral("Computer|pc2|h2||R1"), QStringLiteral("Location|R2|||"),
                                  QStringLiteral("Computer|pc3|h3||R2")}));
        }

        // A line that does not match is named by its number whatever ends the lines.
        QVERIFY(writeFile(file, QByteArray(content).replace("pc2;h2", "broken")));
        const auto broken = run({QStringLiteral("import"), file, QStringLiteral("format"),
                                 QStringLiteral("%location%;%name%;%host%")});
        QCOMPARE(broken.exitCode, 255);
        QVERIFY2(broken.errors.contains(QStringLiteral("Error while parsing line 2.")), qPrintable(broken.errors));
    }

    void exportLeavesSpecialFilesAsTheyWere_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << QStringLiteral("fifo");
        QTest::newRow("hard link") << QStringLiteral("hardlink");
        QTest::newRow("device node") << QStringLiteral("device");
    }

    void exportLeavesSpecialFilesAsTheyWere()
    {
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(QFileInfo(userFile()).absolutePath()));
        QVERIFY(storeObjects(fixture(QStringLiteral("fixture.json"))));
        QTemporaryDir folder;
        const QDir dir(folder.path());
        auto target = dir.filePath(QStringLiteral("target.csv"));
        const auto other = dir.filePath(QStringLiteral("other.csv"));
        if (kind == QLatin1String("fifo")) {
            // mkfifo makes a named pipe readable and writable by its owner only.
            QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
        } else if (kind == QLatin1String("hardlink")) {
            QVERIFY(writeFile(other, "shared content\n"));
            // link gives the same file a second name, so target and other share one inode with a
            // link count of 2.
            QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(target).constData()) == 0);
        } else {
            // Refused before anything is made: the system's null device stays what it is.
            target = QStringLiteral("/dev/null");
        }
        // lstat does not follow links, so it records the entry itself: inode, mode and link count.
        struct stat before{};
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &before) == 0);

        const auto result = run({QStringLiteral("export"), target, QStringLiteral("format"), QStringLiteral("%name%")});
        QCOMPARE(result.exitCode, 255);
        // Both the open error and the note that the file was left as it is must appear.
        QVERIFY2(result.errors.contains(QStringLiteral("Can't open file \"%1\" for writing!").arg(target)) &&
                     result.errors.contains(QStringLiteral("left as it is")),
                 qPrintable(result.errors));

        struct stat after{};
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &after) == 0);
        // Same inode, mode and link count after the run: the entry was neither replaced by a new
        // file nor changed in type.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_nlink, before.st_nlink);
        if (kind == QLatin1String("hardlink")) {
            // The second name still reads the old text, so nothing was written through the shared
            // inode.
            QCOMPARE(readFile(other), QByteArray("shared content\n"));
        }
        // /dev/null is not in the temporary folder, so the count applies only to the other kinds:
        // one entry for the pipe, two for the pair of hard links, which means no file was left
        // behind.
        if (kind != QLatin1String("device")) {
            QCOMPARE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(),
                     kind == QLatin1String("fifo") ? 1 : 2);
        }
    }

    void addAndRemove_data()
    {
        // Each row runs its commands in order; only the last command's exit code and error text
        // are checked, then the store.
        QTest::addColumn<QList<QStringList>>("commands");
        QTest::addColumn<int>("lastExitCode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("stored");

        const auto add = QStringLiteral("add");
        const auto remove = QStringLiteral("remove");
        const auto location = QStringLiteral("location");
        const auto computer = QStringLiteral("computer");
        const auto room = QStringLiteral("Room 01");
        const auto pc = QStringLiteral("PC 01");

        // Words after the name are ignored when a location is added.
        QTest::newRow("location, further words ignored")
            << QList<QStringList>{{add, location, room, QStringLiteral("x"), QStringLiteral("y")}} << 0 << QString()
            << QStringList{QStringLiteral("Location|Room 01|||")};
        // The type keyword is case-sensitive: "Location" is refused.
        QTest::newRow("type keyword with a capital letter")
            << QList<QStringList>{{add, QStringLiteral("Location"), room}} << 255
            << QStringLiteral("Invalid type specified. Valid values are \"computer\" or \"location\".") << QStringList();
        QTest::newRow("too few arguments") << QList<QStringList>{{add, computer}} << 255 << QString() << QStringList();
        // Added with just a name, a computer takes its name as host address.
        QTest::newRow("computer with a name alone")
            << QList<QStringList>{{add, computer, pc}} << 0 << QString() << QStringList{QStringLiteral("Computer|PC 01|PC 01||")};
        // Argument order after the name: host address, MAC address, parent's name.
        QTest::newRow("computer with all fields")
            << QList<QStringList>{{add, location, room}, {add, computer, pc, QStringLiteral("pc01"), QStringLiteral("aa:bb"), room}}
            << 0 << QString()
            << QStringList{QStringLiteral("Location|Room 01|||"), QStringLiteral("Computer|PC 01|pc01|aa:bb|Room 01")};
        QTest::newRow("empty host address takes the name")
            << QList<QStringList>{{add, location, room}, {add, computer, pc, QString(), QStringLiteral("aa:bb"), room}}
            << 0 << QString()
            << QStringList{QStringLiteral("Location|Room 01|||"), QStringLiteral("Computer|PC 01|PC 01|aa:bb|Room 01")};
        // A location with an empty name exists, yet a computer added without a parent is not
        // placed under it.
        QTest::newRow("no parent given finds no element with an empty name")
            << QList<QStringList>{{add, location, QString()}, {add, computer, pc}} << 0 << QString()
            << QStringList{QStringLiteral("Location||||"), QStringLiteral("Computer|PC 01|PC 01||")};
        // An unknown parent name is no error; the computer is stored with no parent.
        QTest::newRow("unknown parent leaves the computer without one")
            << QList<QStringList>{{add, computer, pc, QString(), QString(), QStringLiteral("Nowhere")}} << 0 << QString()
            << QStringList{QStringLiteral("Computer|PC 01|PC 01||")};
        // Two computers with the same name may be stored, and removing by that name removes both.
        QTest::newRow("the same computer twice, removed together")
            << QList<QStringList>{{add, computer, pc}, {add, computer, pc}, {add, computer, QStringLiteral("PC 02")},
                                  {remove, pc}}
            << 0 << QString() << QStringList{QStringLiteral("Computer|PC 02|PC 02||")};
        // Removing a location also removes the computers under it, while a computer elsewhere
        // stays.
        QTest::newRow("removing a location takes its computers")
            << QList<QStringList>{{add, location, room}, {add, computer, pc, QString(), QString(), room},
                                  {add, computer, QStringLiteral("PC 02")}, {remove, room}}
            << 0 << QString() << QStringList{QStringLiteral("Computer|PC 02|PC 02||")};
        // Relies on a NetworkObject built from the same type and name having the uid the add
        // command stored; toString writes it with braces.
        QTest::newRow("remove by uid with braces")
            << QList<QStringList>{{add, location, room},
                                  {remove, NetworkObject(NetworkObject::Type::Location, room).uid().toString()}}
            << 0 << QString() << QStringList();
        QTest::newRow("remove of nothing") << QList<QStringList>{{remove, pc}} << 255
                                           << QStringLiteral("Specified object not found.") << QStringList();
        QTest::newRow("remove without argument") << QList<QStringList>{{remove}} << 255 << QString() << QStringList();
    }

    void addAndRemove()
    {
        QFETCH(QList<QStringList>, commands);
        QFETCH(int, lastExitCode);
        QFETCH(QString, error);
        QFETCH(QStringList, stored);

        // Holds only the result of the last command; errors of earlier commands are not seen.
        TestProgram::Result result;
        for (const auto& command : std::as_const(commands)) {
            result = run(command);
        }
        QCOMPARE(result.exitCode, lastExitCode);
        // An empty error text always matches, as in importErrors.
        QVERIFY2(result.errors.contains(error), qPrintable(result.errors));
        QCOMPARE(describe(storedObjects()), stored);
    }

    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("golden");
        QTest::addColumn<QString>("output");
        // Rows with a golden file compare the whole output; rows without one check only how it
        // starts.
        QTest::addColumn<int>("exitCode");

        const QString none;
        QTest::newRow("add") << QStringList{QStringLiteral("add")} << QStringLiteral("help-add.txt") << none << 0;
        QTest::newRow("import") << QStringList{QStringLiteral("import")} << QStringLiteral("help-import.txt") << none
                                << 0;
        QTest::newRow("export") << QStringList{QStringLiteral("export")} << QStringLiteral("help-export.txt") << none
                                << 0;
        QTest::newRow("remove") << QStringList{QStringLiteral("remove")} << QStringLiteral("help-remove.txt") << none
                                << 0;
        // The commands without a long help get their line of the command list.
        QTest::newRow("list") << QStringList{QStringLiteral("list")} << none
                              << QStringLiteral("list - List all locations and computers\n") << 0;
        QTest::newRow("dump") << QStringList{QStringLiteral("dump")} << none
                              << QStringLiteral("dump - Dump all or individual locations and computers\n") << 0;
        QTest::newRow("help") << QStringList{QStringLiteral("help")} << none
                              << QStringLiteral("help - Show help for specific command\n") << 0;
        // Help with no command name exits with 0 and starts the command list, unlike the bare
        // module run, which exits with 255.
        QTest::newRow("no command") << QStringList() << none << QStringLiteral("Available commands:\n") << 0;
        // Command names are case-sensitive, so "List" has no help and gives 255.
        QTest::newRow("unknown command") << QStringList{QStringLiteral("List")} << none << QString() << 255;
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, golden);
        QFETCH(QString, output);
        QFETCH(int, exitCode);

        const auto result = run(QStringList{QStringLiteral("help")} + arguments);
        QCOMPARE(result.exitCode, exitCode);
        if (exitCode != 0) {
            QCOMPARE(result.output, QString());
            // On failure, nothing goes to standard output and the error text is this exact
            // message.
            QCOMPARE(result.errors,
                     QStringLiteral("[ERROR] The specified command does not exist or no help is available for it.\n"));
        } else if (golden.isEmpty()) {
            QCOMPARE(result.errors, QString());
            QVERIFY2(result.output.startsWith(output), qPrintable(result.output));
        } else {
            QCOMPARE(result.errors, QString());
            QCOMPARE(result.output, QString::fromUtf8(readFile(dataFile(golden))));
        }
    }

    void moduleAndCommandTable()
    {
        // The top-level help lists each module indented by four blanks, followed by its
        // description.
        const auto modules = TestProgram::run(QStringLiteral("corlan-cli"), {QStringLiteral("help")});
        QVERIFY(modules.output.contains(
            QStringLiteral("    networkobjects - Commands for managing the builtin network object directory\n")));

        // The module run with no command prints its command table in alphabetical order but exits
        // with 255.
        const auto commands = run({});
        QCOMPARE(commands.exitCode, 255);
        QCOMPARE(commands.output, QStringLiteral("Available commands:\n"
                                                 "    add - Add a location or computer\n"
                                                 "    clear - Clear all locations and computers\n"
                                                 "    dump - Dump all or individual locations and computers\n"
                                                 "    export - Export objects to given file\n"
                                                 "    help - Show help for specific command\n"
                                                 "    import - Import objects from given file\n"
                                                 "    list - List all locations and computers\n"
                                                 "    remove - Remove a location or computer\n"));
    }

    void defaultDirectoryOfTheCore()
    {
        // A core built inside the test program as the Master component with its own application
        // name.
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("DirectoryTest"));
        auto* manager = core.networkObjectDirectoryManager();
        // The key under which the manager lists the builtin directory in availableDirectories.
        const QUuid uid(QStringLiteral("14bacaaa-ebe5-449c-b881-5b382f952571"));
        QCOMPARE(manager->availableDirectories().value(uid),
                 QStringLiteral("Builtin (computers and locations in local configuration)"));

        // Asked for a directory no plug-in offers, the manager falls back to this one.
        std::unique_ptr<NetworkObjectDirectory> directory(manager->createDirectory(QUuid::createUuid(), nullptr));
        // The uid was just made up, so no plug-in offers it, and the manager must still return a
        // directory.
        QVERIFY(directory);
        QCOMPARE(directory->metaObject()->className(), "InternalDirectory");

        // The fixture is written only after the directory was created, and the query below still
        // finds it.
        QVERIFY(storeObjects(fixture(QStringLiteral("fixture.json"))));
        // "room 102" in lower case must find the location stored as "Room 102": the name query
        // ignores case.
        const auto rooms = directory->queryObjects(NetworkObject::Type::Location, NetworkObject::Attribute::Name,
                                                   QStringLiteral("room 102"));
        QCOMPARE(rooms.size(), 1);
        QCOMPARE(rooms.first().uid(), QUuid(QStringLiteral("{00000000-0000-0000-0000-00000000000c}")));
    }

    void upgradeFromBefore1_1CopiesTheLegacyArray()
    {
        const QJsonArray legacy{NetworkObject(NetworkObject::Type::Location, QStringLiteral("Old Room")).toJson()};
        // The store is the machine-wide one: the legacy key was never a per-user setting.
        CoreTestSupport::storeConfiguration([&legacy](CorlanConfiguration& configuration) {
            // The legacy array goes under the key "NetworkObjects" in the "LocalData" group.
            configuration.setValue(QStringLiteral("NetworkObjects"), legacy, QStringLiteral("LocalData"));
            // Records version "1.0" for the builtin directory's uid, so the stored data counts as
            // older than the plug-in.
            configuration.setPluginVersions(
                QJsonObject{{QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}"), QStringLiteral("1.0")}});
        });

        // Listing shows the location from the legacy array, so it was copied into the current
        // store.
        const auto list = run({QStringLiteral("list")});
        QCOMPARE(list.exitCode, 0);
        QCOMPARE(list.output, QStringLiteral("Location \"Old Room\"\n"));
    }
};

CORLAN_TEST_GUILESS_MAIN(NetworkObjectsModuleTest)

#include "test_networkobjects.moc"
