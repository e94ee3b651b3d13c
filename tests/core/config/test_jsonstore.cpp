/*
 * Tests the JSON file store: a store is given to an Object, whose constructor loads the file into
 * a tree of sections, and `flush()` writes an object's tree back as indented JSON. The tests check
 * byte-exact round trips of a golden file, with and without the schema-aware configuration class,
 * and the typed values read from it. They also pin down the written form, including the wrapper
 * objects that mark JSON arrays and objects, and how malformed, missing or unreadable files load.
 * Finally they check the paths derived from scope and name, and that failed writes leave the old
 * file in place.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "CorlanConfiguration.h"
#include "ReadOnlyFolder.h"
#include "TestEnvironment.h"

using Configuration::JsonStore;
using Configuration::Object;
using Configuration::Store;

namespace
{

// Returns an empty array when the file cannot be opened, so a caller's emptiness check also
// catches a missing file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts a short write as failure, not just a failed open.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Resolved from the source tree, so the test finds the file whatever directory it runs from.
QString goldenFile()
{
    return TestEnvironment::sourceDir() + QStringLiteral("/core/config/data/golden.json");
}

}

class JsonStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Both rows load and flush the same file; the schema row proves that typed, schema-known keys
    // are written back with exactly the same bytes as untyped ones.
    void goldenFileRoundTrip_data()
    {
        QTest::addColumn<bool>("schema");
        QTest::newRow("plain object") << false;
        QTest::newRow("core configuration") << true;
    }

    // Loading and flushing again gives the same bytes, also for sections no schema knows.
    void goldenFileRoundTrip()
    {
        QFETCH(bool, schema);

        const auto golden = readFile(goldenFile());
        // Without this check, a missing golden file and an empty output would compare equal and
        // the test would pass with nothing tested.
        QVERIFY(!golden.isEmpty());

        QTemporaryDir folder;
        // The golden file is only read through the object's constructor; output goes to a
        // temporary file, so the golden file is never overwritten.
        JsonStore input(Store::Scope::System, goldenFile());
        JsonStore output(Store::Scope::System, folder.filePath(QStringLiteral("out.json")));
        const std::unique_ptr<Object> object(schema ? new CorlanConfiguration(&input) : new Object(&input));
        QVERIFY(output.flush(object.get()));
        QCOMPARE(readFile(folder.filePath(QStringLiteral("out.json"))), golden);
    }

    // Covers enum, colour, string-list and non-ASCII string parsing, and a lookup whose section is
    // a nested path in a section no schema knows.
    void goldenFileValues()
    {
        JsonStore store(Store::Scope::System, goldenFile());
        CorlanConfiguration configuration(&store);
        QCOMPARE(configuration.corlanServerPort(), 11100);
        QCOMPARE(configuration.logLevel(), Logger::LogLevel::Info);
        QCOMPARE(configuration.computerMonitoringImageQuality(), VncConnectionConfiguration::Quality::Medium);
        QCOMPARE(configuration.guestUserValue(), QStringLiteral("Gäst"));
        QCOMPARE(configuration.computerMonitoringBackgroundColor(), QColor(0xfa, 0xfa, 0xfa));
        QCOMPARE(configuration.authorizedUserGroups(), (QStringList{QStringLiteral("teachers"), QStringLiteral("admins")}));
        QCOMPARE(configuration.accessControlRules().size(), 1);
        QCOMPARE(configuration.pluginVersions().value(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}")).toString(),
                 QStringLiteral("1.2"));
        QCOMPARE(configuration.value(QStringLiteral("Words"), QStringLiteral("UnknownPlugin/Instances/first")),
                 QVariant(QVariantList{QStringLiteral("one"), 2, true}));
    }

    // The expected text shows the rules of the written form: keys sorted, four-space indent, a
    // trailing newline, and each value type in its own shape.
    void writtenForm()
    {
        QTemporaryDir folder;
        JsonStore store(Store::Scope::User, folder.filePath(QStringLiteral("form.json")));
        Object object(nullptr);
        object.setValue(QStringLiteral("Style"), QVariant::fromValue(CorlanCore::UiStyle::Native), QStringLiteral("UI"));
        // The UUID is written without braces, the colour as "#rrggbb" and the enum as its integer,
        // here 1.
        object.setValue(QStringLiteral("Plugin"), QUuid(QStringLiteral("{a18e545b-1321-4d4e-ac34-adc421c6e9c8}")), QStringLiteral("A"));
        object.setValue(QStringLiteral("Colour"), QColor(Qt::white), QStringLiteral("A"));
        // JSON arrays and objects are wrapped under "JsonStoreArray" or "JsonStoreObject", while a
        // string list stays a plain array; the wrappers let loading tell them apart.
        object.setValue(QStringLiteral("Array"), QJsonArray{1, 2}, QStringLiteral("A"));
        object.setValue(QStringLiteral("Object"), QJsonObject{{QStringLiteral("x"), true}}, QStringLiteral("A"));
        object.setValue(QStringLiteral("List"), QStringList{QStringLiteral("b")}, QStringLiteral("A"));
        // An invalid QVariant is written as JSON null rather than dropped.
        object.setValue(QStringLiteral("Empty"), QVariant(), QStringLiteral("A"));
        QVERIFY(store.flush(&object));

        const QByteArray expected = R"({
    "A": {
        "Array": {
            "JsonStoreArray": [
                1,
                2
            ]
        },
        "Colour": "#ffffff",
        "Empty": null,
        "List": [
            "b"
        ],
        "Object": {
            "JsonStoreObject": {
                "x": true
            }
        },
        "Plugin": "a18e545b-1321-4d4e-ac34-adc421c6e9c8"
    },
    "UI": {
        "Style": 1
    }
}
)";
        QCOMPARE(readFile(store.configurationFilePath()), expected);
    }

    // When the array wrapper is present it wins over any other member, even over the object
    // wrapper. A plain array loads as a QVariantList. Empty members and empty sections are
    // dropped, and a non-object top level or unparsable text loads as an empty tree.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariantMap>("expected");

        QTest::newRow("array wrapper with a second member")
            << QByteArray(R"({"S":{"K":{"JsonStoreArray":[1,2],"Other":3}}})")
            << QVariantMap{{QStringLiteral("S"), QVariantMap{{QStringLiteral("K"), QVariant(QJsonArray{1, 2})}}}};
        QTest::newRow("both wrappers")
            << QByteArray(R"({"S":{"K":{"JsonStoreObject":{"a":1},"JsonStoreArray":[1]}}})")
            << QVariantMap{{QStringLiteral("S"), QVariantMap{{QStringLiteral("K"), QVariant(QJsonArray{1})}}}};
        QTest::newRow("object wrapper")
            << QByteArray(R"({"S":{"K":{"JsonStoreObject":{"a":1}}}})")
            << QVariantMap{{QStringLiteral("S"), QVariantMap{{QStringLiteral("K"), QVariant(QJsonObject{{QStringLiteral("a"), 1}})}}}};
        QTest::newRow("plain array")
            << QByteArray(R"({"S":{"K":[1,"two"]}})")
            << QVariantMap{{QStringLiteral("S"), QVariantMap{{QStringLiteral("K"), QVariantList{1, QStringLiteral("two")}}}}};
        QTest::newRow("empty object member") << QByteArray(R"({"S":{"K":{}},"T":{}})") << QVariantMap{};
        QTest::newRow("not an object") << QByteArray(R"([1,2])") << QVariantMap{};
        QTest::newRow("broken text") << QByteArray(R"({"S":{"K":)") << QVariantMap{};
    }

    void loading()
    {
        QFETCH(QByteArray, json);
        QFETCH(QVariantMap, expected);

        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("in.json"));
        QVERIFY(writeFile(path, json));
        JsonStore store(Store::Scope::User, path);
        Object object(&store);
        // Compares the whole loaded tree, section maps included, not single lookups.
        QCOMPARE(object.data(), expected);
    }

    void missingFile()
    {
        // A user's first start: no file yet, and no warning about it.
        QTemporaryDir folder;
        JsonStore store(Store::Scope::User, folder.filePath(QStringLiteral("missing.json")));
        // From here on any warning at all fails the test, so only the load itself is checked for
        // silence.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        Object object(&store);
        QVERIFY(object.data().isEmpty());
    }

    void unreadableFile()
    {
        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("folder.json"));
        // A directory at the file's path makes opening fail while the path still exists, which is
        // the case that must warn.
        QVERIFY(QDir().mkdir(path));
        JsonStore store(Store::Scope::User, path);
        // The test also fails if this warning never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not open .*folder.json")));
        Object object(&store);
        QVERIFY(object.data().isEmpty());
    }

    void writableAndClear()
    {
        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("new.json"));
        JsonStore store(Store::Scope::User, path);
        QVERIFY(store.isWritable());
        // Constructing a store already creates an empty file at its path.
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(QFileInfo(path).size(), 0);

        QVERIFY(writeFile(path, R"({"S":{"K":1}})"));
        // `clear()` truncates the file to zero bytes instead of deleting it, and an empty file
        // then loads without any warning.
        QVERIFY(store.clear());
        QCOMPARE(QFileInfo(path).size(), 0);

        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        Object object(&store);
        QVERIFY(object.data().isEmpty());
    }

    void derivedPaths_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");

        // A user store with name "Master" resolves to the generic data location plus
        // "/Labrix/Config/Master.json". An empty name falls back to UserConfig.json for user scope
        // and SystemConfig.json for system scope.
        const QString userDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                   QStringLiteral("/Labrix/Config/");
        const QString systemDirectory = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/");
        QTest::newRow("user named") << int(Store::Scope::User) << "Master" << userDirectory + QStringLiteral("Master.json");
        QTest::newRow("user unnamed") << int(Store::Scope::User) << "" << userDirectory + QStringLiteral("UserConfig.json");
        QTest::newRow("system unnamed") << int(Store::Scope::System) << "" << systemDirectory + QStringLiteral("SystemConfig.json");
    }

    void derivedPaths()
    {
        QFETCH(int, scope);
        QFETCH(QString, name);
        QFETCH(QString, expected);

        const auto directory = QFileInfo(expected).absolutePath();
        // The recursive removal below only runs on a directory under the home path or under the
        // test's system directory.
        QVERIFY(directory.startsWith(QDir::homePath()) || directory.startsWith(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR")));
        QDir(directory).removeRecursively();
        // The store is built from scope alone; `setName()` picks the file name, and by the time
        // the path is read the store has created the directory again.
        JsonStore store{Store::Scope(scope)};
        store.setName(name);
        QCOMPARE(store.configurationFilePath(), expected);
        QVERIFY(QFileInfo(expected).absoluteDir().exists());

        Object object(nullptr);
        object.setValue(QStringLiteral("K"), 1, QStringLiteral("S"));
        QVERIFY(store.flush(&object));
        QVERIFY(QFileInfo::exists(expected));
    }

    void failedWriteKeepsThePreviousFile()
    {
        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("config.json"));
        const QByteArray previous = R"({"S":{"K":1}})";
        QVERIFY(writeFile(path, previous));

        JsonStore store(Store::Scope::User, path);
        Object object(&store);
        object.setValue(QStringLiteral("K"), 2, QStringLiteral("S"));

        // The folder is made read-only after the object has loaded, so only the write path meets
        // the failure.
        const ReadOnlyFolder readOnly(folder.path());
        if (!readOnly.isReadOnly()) {
            QSKIP("this environment cannot make a folder read-only");
        }
        // One expected message for each failing call, because `flush()` and `clear()` each report.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        QVERIFY(!store.flush(&object));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        QVERIFY(!store.clear());
        // Neither the failed flush nor the failed clear changed the previous content.
        QCOMPARE(readFile(path), previous);
    }
};

CORLAN_TEST_GUILESS_MAIN(JsonStoreTest)
#include "test_jsonstore.moc"
