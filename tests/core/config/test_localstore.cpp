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

QString systemFile()
{
    return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/Labrix.ini");
}

QString base64(const QByteArray& json)
{
    return QString::fromLatin1(json.toBase64());
}

}

class LocalStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        QFile::remove(systemFile());
    }

    void locations()
    {
        QCOMPARE(LocalStore(Store::Scope::System).filePath(), systemFile());
        QCOMPARE(LocalStore(Store::Scope::User).filePath(),
                 QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Labrix/Labrix.ini"));
        QCOMPARE(LocalStore(Store::Scope::User).backend(), Store::Backend::Local);
    }

    void serializeJsonValue()
    {
        QCOMPARE(Configuration::serializeJsonValue(QJsonArray{1}),
                 QStringLiteral("@JsonValue(%1)").arg(base64(R"({"a":[1]})")));
        QCOMPARE(Configuration::serializeJsonValue(QJsonObject{{QStringLiteral("k"), QStringLiteral("v")}}),
                 QStringLiteral("@JsonValue(%1)").arg(base64(R"({"o":{"k":"v"}})")));
    }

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
        QCOMPARE(raw.value(QStringLiteral("AccessControl/AccessControlRules")).toString(),
                 Configuration::serializeJsonValue(tree[QStringLiteral("AccessControl")].toMap()[QStringLiteral("AccessControlRules")].toJsonArray()));
        QCOMPARE(raw.value(QStringLiteral("UI/Style")), QVariant(1));

        Object loaded(&store);
        for (auto section = tree.constBegin(); section != tree.constEnd(); ++section) {
            const auto values = section->toMap();
            for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
                const auto value = loaded.value(it.key(), section.key());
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
        QTest::addColumn<bool>("reported");

        const auto array = base64(R"({"a":[1]})");
        QTest::newRow("array") << QStringLiteral("@JsonValue(%1)").arg(array) << QVariant(QJsonArray{1}) << false;
        QTest::newRow("object") << QStringLiteral("@JsonValue(%1)").arg(base64(R"({"o":{"x":2}})"))
                                << QVariant(QJsonObject{{QStringLiteral("x"), 2}}) << false;
        QTest::newRow("no closing parenthesis") << QStringLiteral("@JsonValue(%1").arg(array)
                                                << QVariant(QStringLiteral("@JsonValue(%1").arg(array)) << false;
        QTest::newRow("other prefix") << QStringLiteral("@JsonValues(%1)").arg(array)
                                      << QVariant(QStringLiteral("@JsonValues(%1)").arg(array)) << false;
        QTest::newRow("neither member") << QStringLiteral("@JsonValue(%1)").arg(base64(R"({"x":[1]})")) << QVariant() << true;
        QTest::newRow("member of the wrong type") << QStringLiteral("@JsonValue(%1)").arg(base64(R"({"a":5})")) << QVariant() << true;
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
            raw.setValue(QStringLiteral("Section/Other"), 5);
        }

        if (reported) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("trying to load unknown JSON value type!")));
        }
        LocalStore store(Store::Scope::System);
        Object object(&store);
        QCOMPARE(object.hasValue(QStringLiteral("Value"), QStringLiteral("Section")), expected.isValid());
        QCOMPARE(object.value(QStringLiteral("Value"), QStringLiteral("Section")), expected);
        QCOMPARE(object.value(QStringLiteral("Other"), QStringLiteral("Section")).toInt(), 5);
    }

    // A value written into the file by hand, without the settings object's "@@" escape, loads too.
    void unescapedJsonValueText()
    {
        QDir().mkpath(QFileInfo(systemFile()).absolutePath());
        QFile file(systemFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Section]\nValue=@JsonValue(" + QByteArray(R"({"a":[1]})").toBase64() + ")\n");
        file.close();

        LocalStore store(Store::Scope::System);
        Object object(&store);
        QCOMPARE(object.value(QStringLiteral("Value"), QStringLiteral("Section")), QVariant(QJsonArray{1}));
    }

    void flushReplacesTheWholeStore()
    {
        {
            QSettings raw(systemFile(), QSettings::IniFormat);
            raw.setValue(QStringLiteral("Old/Key"), 1);
            raw.setValue(QStringLiteral("Kept/Gone"), 2);
        }

        Object object(nullptr);
        object.setValue(QStringLiteral("Key"), 3, QStringLiteral("Kept"));
        object.setValue(QStringLiteral("Empty"), QVariantMap{});
        LocalStore store(Store::Scope::System);
        QVERIFY(store.flush(&object));

        QSettings raw(systemFile(), QSettings::IniFormat);
        QCOMPARE(raw.childGroups(), QStringList{QStringLiteral("Kept")});
        QCOMPARE(raw.allKeys(), QStringList{QStringLiteral("Kept/Key")});

        QVERIFY(store.clear());
        raw.sync();
        QVERIFY(raw.allKeys().isEmpty());
    }

    void isWritable()
    {
        QVERIFY(LocalStore(Store::Scope::System).isWritable());
    }

    void failedWriteKeepsThePreviousFile()
    {
        Object object(nullptr);
        object.setValue(QStringLiteral("Key"), 1, QStringLiteral("Section"));
        LocalStore store(Store::Scope::System);
        QVERIFY(store.flush(&object));
        QFile file(systemFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto previous = file.readAll();
        file.close();

        object.setValue(QStringLiteral("Key"), 2, QStringLiteral("Section"));
        const ReadOnlyFolder readOnly(QFileInfo(systemFile()).absolutePath());
        if (!readOnly.isReadOnly()) {
            QSKIP("this environment cannot make a folder read-only");
        }
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("could not write to configuration file")));
        QVERIFY(!store.flush(&object));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), previous);
    }
};

CORLAN_TEST_GUILESS_MAIN(LocalStoreTest)
#include "test_localstore.moc"
