/*
 * Tests the INI store built on QSettings, which keeps JSON arrays and objects as "@JsonValue(...)"
 * texts holding base64 of a small wrapper object. Every test but the path check uses the system
 * scope, whose file lies under the test's CORLAN_SYSTEM_CONFIG_DIR, and `cleanup()` deletes that
 * file after each test and data row. `flush()` merges only an object's changes into whatever the
 * file holds at that moment. A whole-value replace is refused when the stored value no longer
 * matches what the object read, while an edit function is applied again to the stored value.
 * Refused keys can be reloaded, and unreadable keys or encoded texts are skipped with a message.
 */
#include <QtTest>

#include "ConfigurationLocalStore.h"
#include "ConfigurationObject.h"
#include "CorlanCore.h"
#include "ReadOnlyFolder.h"
#include "TestEnvironment.h"

using Configuration::LocalStore;
using Configuration::Object;
using Configuration::Store;

namespace
{

// Keeps every system-scope write inside the test's own directory.
QString systemFile()
{
    return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/Labrix.ini");
}

QString base64(const QByteArray& json)
{
    // Base64 output is plain ASCII, so Latin-1 decoding is lossless.
    return QString::fromLatin1(json.toBase64());
}

}

class LocalStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this after every test function and every data row, so each row starts without a
    // file.
    void cleanup()
    {
        QFile::remove(systemFile());
    }

    void locations()
    {
        QCOMPARE(LocalStore(Store::Scope::System).filePath(), systemFile());
        QCOMPARE(LocalStore(Store::Scope::User).filePath(),
                 QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Labrix/Labrix.ini"));
        // A user store reports the Local backend.
        QCOMPARE(LocalStore(Store::Scope::User).backend(), Store::Backend::Local);
    }

    void serializeJsonValue()
    {
        // An array is wrapped as {"a": ...} and an object as {"o": ...}, then written compactly
        // and base64-encoded inside "@JsonValue(...)". For example, QJsonArray{1} becomes
        // "@JsonValue(" + base64 of {"a":[1]} + ")".
        QCOMPARE(Configuration::serializeJsonValue(QJsonArray{1}),
                 QStringLiteral("@JsonValue(%1)").arg(base64(R"({"a":[1]})")));
        QCOMPARE(Configuration::serializeJsonValue(QJsonObject{{QStringLiteral("k"), QStringLiteral("v")}}),
                 QStringLiteral("@JsonValue(%1)").arg(base64(R"({"o":{"k":"v"}})")));
    }

    // The tree mixes a JSON object, a JSON array, an empty array, a UUID, a string list and a
    // plain string that begins with '@', which must not be taken for an encoded value.
    void roundTrip()
    {
        const QVariantMap tree{
            {QStringLiteral("Core"), QVariantMap{{QStringLiteral("PluginVersions"), QJsonObject{{QStringLiteral("{x}"), QStringLiteral("1.1")}}}}},
            {QStringLiteral("AccessControl"), QVariantMap{{QStringLiteral("AccessControlRules"), QJsonArray{QJsonObject{{QStringLiteral("Name"), 1}}}},
                                                          {QStringLiteral("EmptyRules"), QJsonArray{}}}},
            {QStringLiteral("Master"), QVariantMap{{QStringLiteral("Uid"), QUuid(QStringLiteral("{a18e545b-1321-4d4e-ac34-adc421c6e9c8}"))},
                                                   {QStringLiteral("Groups"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
                                                   {QStringLiteral("Text"), QStringLiteral("@Plain")}}},
        };
        // An object without a store starts empty and is filled section by section.
        Object written(nullptr);
        for (auto section = tree.constBegin(); section != tree.constEnd(); ++section) {
            const auto values = section->toMap();
            for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
                written.setValue(it.key(), *it, section.key());
            }
        }
        written.setValue(QStringLiteral("Style"), QVariant::fromValue(CorlanCore::UiStyle::Native), QStringLiteral("UI"));

        LocalStore store(Store::Scope::System);
        QVERIFY(store.flush(&written));

        QSettings raw(systemFile(), QSettings::IniFormat);
        // In the raw file the rules array is stored as its "@JsonValue" text.
        QCOMPARE(raw.value(QStringLiteral("AccessControl/AccessControlRules")).toString(),
                 Configuration::serializeJsonValue(tree[QStringLiteral("AccessControl")].toMap()[QStringLiteral("AccessControlRules")].toJsonArray()));
        // The enum is stored as the plain integer 1.
        QCOMPARE(raw.value(QStringLiteral("UI/Style")), QVariant(1));

        // A fresh object on the same store reloads everything from the file just written.
        Object loaded(&store);
        for (auto section = tree.constBegin(); section != tree.constEnd(); ++section) {
            const auto values = section->toMap();
            for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
                const auto value = loaded.value(it.key(), section.key());
                // Comparing the type first catches a value that would compare equal after
                // conversion but comes back as another type.
                QCOMPARE(value.metaType(), it->metaType());
                QCOMPARE(value, *it);
            }
        }
        QCOMPARE(loaded.value(QStringLiteral("Style"), QStringLiteral("UI")).toInt(), 1);
    }

    void jsonValueTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariant>("expected");
        // "reported" says whether a critical message must be logged for the row.
        QTest::addColumn<bool>("reported");

        const auto array = base64(R"({"a":[1]})");
        QTest::newRow("array") << QStringLiteral("@JsonValue(%1)").arg(array) << QVariant(QJsonArray{1}) << false;
        QTest::newRow("object") << QStringLiteral("@JsonValue(%1)").arg(base64(R"({"o":{"x":2}})"))
                                << QVariant(QJsonObject{{QStringLiteral("x"), 2}}) << false;
        // Texts that miss the exact prefix or the closing parenthesis stay ordinary strings. Texts
        // with the right frame but bad content load as no value at all.
        QTest::newRow("no closing parenthesis") << QStringLiteral("@JsonValue(%1").arg(array)
                                                << QVariant(QStringLiteral("@JsonValue(%1").arg(array)) << false;
        QTest::newRow("other prefix") << QStringLiteral("@JsonValues(%1)").arg(array)
                                      << QVariant(QStringLiteral("@JsonValues(%1)").arg(array)) << false;
        QTest::newRow("neither member") << QStringLiteral("@JsonValue(%1)").arg(base64(R"({"x":[1]})")) << QVariant() << true;
        QTest::newRow("member of the wrong type") << QStringLiteral("@JsonValue(%1)").arg(base64(R"({"a":5})")) << QVariant() << true;
        // Cutting off the last four base64 characters damages the encoding.
        QTest::newRow("damaged base64") << QStringLiteral("@JsonValue(%1)").arg(array.left(array.size() - 4)) << QVariant() << true;
        QTest::newRow("no JSON") << QStringLiteral("@JsonValue(%1)").arg(base64("not json")) << QVariant() << true;
        QTest::newRow("empty") << QStringLiteral("@JsonValue()") << QVariant() << true;
    }

    void jsonValueTexts()
    {
        QFETCH(QString, text);
        QFETCH(QVariant, expected);
        QFETCH(bool, reported);

        {
            QSettings raw(systemFile(), QSettings::IniFormat);
            raw.setValue(QStringLiteral("Section/Value"), text);
            // A second key in the same section proves that a bad value does not stop the rest of
            // the section from loading.
            raw.setValue(QStringLiteral("Section/Other"), 5);
        }

        if (reported) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("trying to load unknown JSON value type!")));
        }
        LocalStore store(Store::Scope::System);
        Object object(&store);
        // A rejected text leaves the key absent, not present with an empty value.
        QCOMPARE(object.hasValue(QStringLiteral("Value"), QStringLiteral("Section")), expected.isValid());
        QCOMPARE(object.value(QStringLiteral("Value"), QStringLiteral("Section")), expected);
        QCOMPARE(object.value(QStringLiteral("Other"), QStringLiteral("Section")).toInt(), 5);
    }

    // A value written into the file by hand, without the settings object's "@@" escape, loads too.
    void unescapedJsonValueText()
    {
        // The folder may not exist yet, and QFile does not create it.
        QDir().mkpath(QFileInfo(systemFile()).absolutePath());
        QFile file(systemFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written with a single '@', unlike the "@@" form QSettings itself writes for strings that
        // start with '@'.
        file.write("[Section]\nValue=@JsonValue(" + QByteArray(R"({"a":[1]})").toBase64() + ")\n");
        file.close();

        LocalStore store(Store::Scope::System);
        Object object(&store);
        QCOMPARE(object.value(QStringLiteral("Value"), QStringLiteral("Section")), QVariant(QJsonArray{1}));
    }

    // A writer stores what it changed into what the file holds then, and nothing else: values
    // another writer stored since this one read the file stay.
    void flushStoresOnlyTheChanges()
    {
        {
            QSettings raw(systemFile(), QSettings::IniFormat);
            raw.setValue(QStringLiteral("Old/Key"), 1);
            raw.setValue(QStringLiteral("Kept/Gone"), 2);
        }

        LocalStore store(Store::Scope::System);
        Object object(&store);
        object.setValue(QStringLiteral("Key"), 3, QStringLiteral("Kept"));
        object.removeValue(QStringLiteral("Gone"), QStringLiteral("Kept"));
        object.setValue(QStringLiteral("Empty"), QVariantMap{});

        // Another writer, after this object was loaded.
        Object other(&store);
        other.setValue(QStringLiteral("Added"), 4, QStringLiteral("Other"));
        QVERIFY(store.flush(&other));

        QVERIFY(store.flush(&object));
        // A successful flush clears the object's pending changes.
        QVERIFY(!object.hasChanges());

        QSettings raw(systemFile(), QSettings::IniFormat);
        QCOMPARE(raw.allKeys(), (QStringList{QStringLiteral("Kept/Key"), QStringLiteral("Old/Key"), QStringLiteral("Other/Added")}));
        QCOMPARE(raw.value(QStringLiteral("Kept/Key")).toInt(), 3);

        // Nothing changed since: nothing is written.
        const auto modified = QFileInfo(systemFile()).lastModified();
        QVERIFY(store.flush(&object));
        QCOMPARE(QFileInfo(systemFile()).lastModified(), modified);

        // Clearing empties the file instead of deleting it.
        QVERIFY(store.clear());
        QCOMPARE(QFileInfo(systemFile()).size(), 0);
    }

    // A list replaced as a whole by two writers that read it before either stored it: the second
    // is refused, never stored over the first. A list edited instead takes both changes.
    void concurrentListChanges()
    {
        {
            QSettings raw(systemFile(), QSettings::IniFormat);
            raw.setValue(QStringLiteral("Directory/Objects"), Configuration::serializeJsonValue(QJsonArray{1}));
        }

        // Both objects read [1] before either stores anything.
        LocalStore store(Store::Scope::System);
        Object first(&store);
        Object second(&store);
        first.setValue(QStringLiteral("Objects"), QJsonArray{1, 2}, QStringLiteral("Directory"));
        second.setValue(QStringLiteral("Objects"), QJsonArray{1, 3}, QStringLiteral("Directory"));
        QVERIFY(store.flush(&first));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        // Second's replace is checked against the [1] it read; the file now holds [1,2], so the
        // flush is refused and the error names the key path.
        QVERIFY(!store.flush(&second));
        QVERIFY(store.errorString().contains(QLatin1String("Directory/Objects")));
        // The first writer's [1,2] survives the refused flush.
        QCOMPARE(Object(&store).value(QStringLiteral("Objects"), QStringLiteral("Directory")), QVariant(QJsonArray({1, 2})));

        // Builds an edit function that appends the given number to whatever value it is handed.
        const auto append = [](int number) {
            return [number](const QVariant& current) {
                auto array = current.toJsonArray();
                array.append(number);
                return QVariant(array);
            };
        };
        Object third(&store);
        Object fourth(&store);
        third.editValue(QStringLiteral("Objects"), QStringLiteral("Directory"), append(3));
        fourth.editValue(QStringLiteral("Objects"), QStringLiteral("Directory"), append(4));
        // The edit is applied at once to the value read, here [1,2], giving [1,2,3].
        QCOMPARE(third.value(QStringLiteral("Objects"), QStringLiteral("Directory")), QVariant(QJsonArray({1, 2, 3})));
        QVERIFY(store.flush(&third));
        // Fourth's edit is applied again at flush to the stored [1,2,3], so both appends survive
        // as [1,2,3,4].
        QVERIFY(store.flush(&fourth));
        QCOMPARE(Object(&store).value(QStringLiteral("Objects"), QStringLiteral("Directory")), QVariant(QJsonArray({1, 2, 3, 4})));
    }

    // A long-lived writer (the configurator) stores an unrelated setting after another program
    // changed a list it holds: the list it replaces later is still checked against what it read
    // of that list, never against what the unrelated write found in the file.
    void replaceAfterAnUnrelatedWriteIsChecked()
    {
        {
            QSettings raw(systemFile(), QSettings::IniFormat);
            raw.setValue(QStringLiteral("Directory/Objects"), Configuration::serializeJsonValue(QJsonArray{1}));
        }
        const auto list = QStringLiteral("Objects");
        const auto section = QStringLiteral("Directory");
        LocalStore store(Store::Scope::System);
        // Reads [1] and keeps it while another writer changes the list.
        Object longLived(&store);

        Object other(&store);
        other.setValue(list, QJsonArray{1, 2}, section);
        QVERIFY(store.flush(&other));

        longLived.setValue(QStringLiteral("Level"), 3, QStringLiteral("Logging"));
        QVERIFY(store.flush(&longLived));
        // The unrelated flush neither refreshes the held list nor moves the base its later replace
        // is checked against.
        QCOMPARE(longLived.value(list, section), QVariant(QJsonArray{1}));

        // Its list lacks the other program's 2: storing it is refused, nothing is written.
        longLived.setValue(list, QJsonArray{1, 3}, section);
        longLived.setValue(QStringLiteral("Level"), 4, QStringLiteral("Logging"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        // One refused key refuses the whole flush, so the pending Level of 4 is not written
        // either, as the following checks show.
        QVERIFY(!store.flush(&longLived));
        QVERIFY(store.errorString().contains(QLatin1String("Directory/Objects")));
        QCOMPARE(Object(&store).value(list, section), QVariant(QJsonArray({1, 2})));
        QCOMPARE(Object(&store).value(QStringLiteral("Level"), QStringLiteral("Logging")).toInt(), 3);

        // Taking the stored list drops only the refused change; made again on it, it is stored,
        // with the other change that waited.
        QCOMPARE(longLived.reloadRefusedValues(), QStringList{QStringLiteral("Directory/Objects")});
        QCOMPARE(longLived.value(list, section), QVariant(QJsonArray({1, 2})));
        QVERIFY(longLived.hasChanges());
        QVERIFY(longLived.reloadRefusedValues().isEmpty());
        longLived.setValue(list, QJsonArray{1, 2, 3}, section);
        QVERIFY(store.flush(&longLived));
        QCOMPARE(Object(&store).value(list, section), QVariant(QJsonArray({1, 2, 3})));
        QCOMPARE(Object(&store).value(QStringLiteral("Level"), QStringLiteral("Logging")).toInt(), 4);

        // An edit made again on the stored list shows the result from then on, and a replace of
        // it afterwards is checked against that.
        other.reloadFromStore();
        other.setValue(list, QJsonArray{1, 2, 3, 5}, section);
        QVERIFY(store.flush(&other));
        // Applied at flush to the stored [1,2,3,5], not to the longLived object's older [1,2,3].
        longLived.editValue(list, section, [](const QVariant& current) {
            auto array = current.toJsonArray();
            array.append(6);
            return QVariant(array);
        });
        QVERIFY(store.flush(&longLived));
        // After the flush the object holds the edit's result, so the replace below is checked
        // against [1,2,3,5,6] and accepted.
        QCOMPARE(longLived.value(list, section), QVariant(QJsonArray({1, 2, 3, 5, 6})));
        longLived.setValue(list, QJsonArray{1, 2, 3, 5, 6, 7}, section);
        QVERIFY(store.flush(&longLived));
        QCOMPARE(Object(&store).value(list, section), QVariant(QJsonArray({1, 2, 3, 5, 6, 7})));
    }

    // Hand-edited files: keys no walk through the groups can reach are left out with a warning
    // naming them, the rest loads.
    void unreadableKeys_data()
    {
        // Each row adds a key whose path has an empty part; "skipped" is the path as the warning
        // prints it. Keys under [General] have no section prefix, which is how QSettings reads
        // that section.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("skipped");

        QTest::newRow("section with a trailing slash") << QByteArray("[Network/]\nPort=1\n") << QStringLiteral("Network//Port");
        QTest::newRow("key with a leading slash") << QByteArray("[Logging]\n/LogLevel=5\n") << QStringLiteral("Logging//LogLevel");
        QTest::newRow("key with an empty part") << QByteArray("[General]\nb//c=1\n") << QStringLiteral("b//c");
    }

    void unreadableKeys()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, skipped);

        QDir().mkpath(QFileInfo(systemFile()).absolutePath());
        QFile file(systemFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A readable Section/Key comes first, so the test shows that the rest of the file still
        // loads.
        file.write("[Section]\nKey=7\n" + content);
        file.close();

        // The expected warning must name the skipped path, for example "b//c".
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable setting.*%1").arg(QRegularExpression::escape(skipped))));
        LocalStore store(Store::Scope::System);
        Object object(&store);
        QCOMPARE(object.value(QStringLiteral("Key"), QStringLiteral("Section")).toInt(), 7);
    }

    void isWritable()
    {
        // The system scope points into the test's directory, so it is writable here.
        QVERIFY(LocalStore(Store::Scope::System).isWritable());
    }

    void failedWriteKeepsThePreviousFile()
    {
        // A storeless object is flushed once so that a known previous file exists.
        Object object(nullptr);
        object.setValue(QStringLiteral("Key"), 1, QStringLiteral("Section"));
        LocalStore store(Store::Scope::System);
        QVERIFY(store.flush(&object));
        QFile file(systemFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto previous = file.readAll();
        file.close();

        object.setValue(QStringLiteral("Key"), 2, QStringLiteral("Section"));
        // The read-only folder makes the second flush fail with the key changed from 1 to 2.
        const ReadOnlyFolder readOnly(QFileInfo(systemFile()).absolutePath());
        if (!readOnly.isReadOnly()) {
            QSKIP("this environment cannot make a folder read-only");
        }
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        QVERIFY(!store.flush(&object));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The failed flush left the file exactly as it was.
        QCOMPARE(file.readAll(), previous);
    }
};

CORLAN_TEST_GUILESS_MAIN(LocalStoreTest)
#include "test_localstore.moc"
