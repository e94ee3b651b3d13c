/*
 * Tests the typed configuration properties against an Object tree: the flag bit values, reads that
 * convert JSON loaded through JsonStore, writes and change signals, lookup with Property::find,
 * instance sections through a Proxy, and Password handling when no crypto core exists. Each slot
 * builds its own parentless Object on the stack. Properties created with new are owned by that
 * Object's tree, so no slot sees another slot's values. The proxy slots check three things: where
 * a proxy's property is parented, which context it reads and writes through, and how long it lives
 * compared with the proxy.
 */
#include <QtTest>

#include <thread>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "VncConnectionConfiguration.h"

using Configuration::Object;
using Configuration::Password;
using Configuration::Property;
using Configuration::Proxy;
using Configuration::TypedProperty;

// QtTest runs each private slot as one test function, in declaration order, on a fresh stack
// Object each time.
class ConfigurationPropertyTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The flags are distinct single bits, so they can be combined in Property::Flags without one
    // value hiding another.
    void flagValues()
    {
        QCOMPARE(int(Property::Flag::Standard), 1);
        QCOMPARE(int(Property::Flag::Advanced), 2);
        QCOMPARE(int(Property::Flag::Hidden), 4);
        QCOMPARE(int(Property::Flag::Legacy), 8);
    }

    // A property reads its default until it is written. setValue emits configurationChanged only
    // on a real change: 21100 to 11100 emits once, and writing 11100 again emits nothing.
    void typedValue()
    {
        Object object(nullptr);
        const auto port = new TypedProperty<int>(&object, QStringLiteral("CorlanServerPort"), QStringLiteral("Network"),
                                                 21100, Property::Flag::Advanced);
        QCOMPARE(port->parent(), &object);
        QCOMPARE(port->value(), 21100);
        // Constructing the property puts nothing into the Object's data, so a default is never
        // stored as if it were a written value.
        QVERIFY(object.data().isEmpty());

        QSignalSpy changed(&object, &Object::configurationChanged);
        port->setValue(11100);
        QCOMPARE(port->value(), 11100);
        QCOMPARE(changed.count(), 1);
        port->setValue(11100);
        QCOMPARE(changed.count(), 1);
    }

    // Each row gives the JSON loaded into the Object (section S, key K), the property type to read
    // with, and the value expected. An absent key gives the property's default. The text "abc"
    // read as int gives 0, not the default 21100. The number 2 converts to Quality::Medium. The
    // JsonStoreArray wrapper object is unwrapped to a plain QJsonArray.
    void conversionOnReading_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("enum from number") << R"({"S":{"K":2}})" << "quality"
                                          << QVariant::fromValue(VncConnectionConfiguration::Quality::Medium);
        QTest::newRow("enum absent") << R"({})" << "quality"
                                     << QVariant::fromValue(VncConnectionConfiguration::Quality::Low);
        QTest::newRow("uid without braces") << R"({"S":{"K":"a18e545b-1321-4d4e-ac34-adc421c6e9c8"}})" << "uid"
                                            << QVariant(QUuid(QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8")));
        QTest::newRow("uid absent") << R"({})" << "uid" << QVariant(QUuid());
        QTest::newRow("int from text") << R"({"S":{"K":"abc"}})" << "int" << QVariant(0);
        QTest::newRow("int from number") << R"({"S":{"K":42}})" << "int" << QVariant(42);
        QTest::newRow("string list from array") << R"({"S":{"K":["a","b"]}})" << "stringlist"
                                                << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
        QTest::newRow("json array from wrapper") << R"({"S":{"K":{"JsonStoreArray":[1]}}})" << "array"
                                                 << QVariant(QJsonArray{1});
        QTest::newRow("json object absent") << R"({})" << "object" << QVariant(QJsonObject());
        QTest::newRow("colour from text") << R"({"S":{"K":"#102030"}})" << "colour" << QVariant(QColor(0x10, 0x20, 0x30));
    }

    // Loads the row's JSON and then reads it once, through a temporary TypedProperty of the row's
    // type bound to S/K. The temporary is destroyed at the end of its statement, so only the
    // converted value is kept.
    void conversionOnReading()
    {
        QFETCH(QString, json);
        QFETCH(QString, type);
        QFETCH(QVariant, expected);

        Object object(nullptr);
        // An unparsable text would give an empty JSON object here and every read would fall back
        // to defaults, so the rows must hold valid JSON.
        Configuration::JsonStore::loadJson(QJsonDocument::fromJson(json.toUtf8()).object(), &object);

        const auto key = QStringLiteral("K");
        const auto section = QStringLiteral("S");
        const auto flags = Property::Flag::Standard;
        QVariant value;
        if (type == QLatin1String("quality")) {
            // The enum default is passed as a QVariant, and the result is wrapped with fromValue
            // so it keeps the enum metatype that the expected column uses.
            value = QVariant::fromValue(TypedProperty<VncConnectionConfiguration::Quality>(
                                            &object, key, section,
                                            QVariant::fromValue(VncConnectionConfiguration::Quality::Low), flags)
                                            .value());
        } else if (type == QLatin1String("uid")) {
            value = TypedProperty<QUuid>(&object, key, section, QUuid(), flags).value();
        } else if (type == QLatin1String("int")) {
            value = TypedProperty<int>(&object, key, section, 21100, flags).value();
        } else if (type == QLatin1String("stringlist")) {
            value = TypedProperty<QStringList>(&object, key, section, QStringList(), flags).value();
        } else if (type == QLatin1String("array")) {
            value = TypedProperty<QJsonArray>(&object, key, section, {}, flags).value();
        } else if (type == QLatin1String("object")) {
            value = TypedProperty<QJsonObject>(&object, key, section, {}, flags).value();
        } else if (type == QLatin1String("colour")) {
            value = TypedProperty<QColor>(&object, key, section, QColor(Qt::white), flags).value();
        }
        // QVariant comparison checks the type as well as the value, so a row fails if the
        // conversion yields the right number in another type.
        QCOMPARE(value, expected);
    }

    // Writing an enumerator keeps the enum's own metatype in the Object's tree instead of turning
    // it into an int or a string, and reading it back yields the same enumerator.
    void enumerationKeepsItsTypeInTheTree()
    {
        Object object(nullptr);
        TypedProperty<CorlanCore::UiStyle> style(&object, QStringLiteral("Style"), QStringLiteral("UI"), {},
                                                 Property::Flag::Standard);
        style.setValue(CorlanCore::UiStyle::Native);
        QCOMPARE(object.value(QStringLiteral("Style"), QStringLiteral("UI")).metaType(),
                 QMetaType::fromType<CorlanCore::UiStyle>());
        QCOMPARE(style.value(), CorlanCore::UiStyle::Native);
    }

    // Without an instance id, the proxy writes straight into section Plugin. After
    // setInstanceId("first"), the property's section becomes "Plugin/first". There it finds
    // nothing and reads its default 5, and the next write lands there.
    void proxyInstances()
    {
        Object object(nullptr);
        Proxy proxy(&object);
        TypedProperty<int> interval(&proxy, QStringLiteral("Interval"), QStringLiteral("Plugin"), 5,
                                    Property::Flag::Standard);

        interval.setValue(1);
        QCOMPARE(object.value(QStringLiteral("Interval"), QStringLiteral("Plugin")), QVariant(1));

        proxy.setInstanceId(QStringLiteral("first"));
        QCOMPARE(proxy.instanceParentKey(QStringLiteral("Plugin")), QStringLiteral("Plugin/first"));
        QCOMPARE(interval.value(), 5);
        interval.setValue(2);
        QCOMPARE(object.value(QStringLiteral("Interval"), QStringLiteral("Plugin/first")), QVariant(2));
        // The proxy's own hasValue and value take the plain section name and resolve it through
        // the current instance, so they see 2, not the 1 stored directly under Plugin.
        QVERIFY(proxy.hasValue(QStringLiteral("Interval"), QStringLiteral("Plugin")));
        QCOMPARE(proxy.value(QStringLiteral("Interval"), QStringLiteral("Plugin")), QVariant(2));

        // removeInstance drops the instance subtree, which the Object holds as child "first" of
        // section Plugin. The plain Plugin value 1 written before the id was set survives.
        proxy.removeInstance(QStringLiteral("Plugin"));
        QVERIFY(!object.hasValue(QStringLiteral("first"), QStringLiteral("Plugin")));
        // The proxy still resolves through instance "first", which is now empty, so the property
        // reads its default 5 even though Plugin/Interval still holds 1.
        QCOMPARE(interval.value(), 5);
        QCOMPARE(object.value(QStringLiteral("Interval"), QStringLiteral("Plugin")), QVariant(1));
    }

    // find searches the whole child tree: deeper is still found after it is reparented under a
    // plain QObject. Key and section must match case for case. Of the two Port/Network properties,
    // the one created first is returned, not the Legacy one. A null root gives nullptr.
    void find()
    {
        Object object(nullptr);
        const auto first = new TypedProperty<int>(&object, QStringLiteral("Port"), QStringLiteral("Network"), 1,
                                                  Property::Flag::Standard);
        new TypedProperty<int>(&object, QStringLiteral("Port"), QStringLiteral("Network"), 2, Property::Flag::Legacy);
        const auto nested = new QObject(&object);
        const auto deeper = new TypedProperty<int>(&object, QStringLiteral("Deep"), QStringLiteral("Section"), 3,
                                                   Property::Flag::Hidden);
        deeper->setParent(nested);

        QCOMPARE(Property::find(&object, QStringLiteral("Port"), QStringLiteral("Network")), first);
        QCOMPARE(Property::find(&object, QStringLiteral("Deep"), QStringLiteral("Section")), deeper);
        QVERIFY(Property::find(&object, QStringLiteral("Port"), QStringLiteral("network")) == nullptr);
        QVERIFY(Property::find(&object, QStringLiteral("port"), QStringLiteral("Network")) == nullptr);
        QVERIFY(Property::find(nullptr, QStringLiteral("Port"), QStringLiteral("Network")) == nullptr);
    }

    // A property created on a heap Proxy is parented to the proxy's Object, but its lambdaContext
    // is the proxy itself.
    void proxyPropertiesGoWithTheirProxy()
    {
        Object object(nullptr);
        auto proxy = new Proxy(&object);
        const QPointer<Property> property = new TypedProperty<int>(proxy, QStringLiteral("Key"), QStringLiteral("Plugin"),
                                                                   0, Property::Flag::Standard);
        QCOMPARE(property->parent(), &object);
        QCOMPARE(property->lambdaContext(), proxy);
        QCOMPARE(Property::find(&object, QStringLiteral("Key"), QStringLiteral("Plugin")), property.data());

        // Once the proxy is gone, find stops returning the property at once. The object itself
        // goes later, so QTRY_VERIFY spins the event loop until the QPointer clears.
        delete proxy;
        QVERIFY(Property::find(&object, QStringLiteral("Key"), QStringLiteral("Plugin")) == nullptr);
        QTRY_VERIFY(property.isNull());
    }

    // The service builds plug-in settings on its own thread, which has no event loop: the
    // properties must not be parented across threads (Qt refuses, with a warning each) nor wait
    // for a deleteLater that never runs.
    void proxyOnAnotherThreadKeepsItsProperties()
    {
        Object object(nullptr);
        // Turns any "different thread" warning into a test failure, so reparenting across threads
        // is caught even though it would only warn.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("different thread")));
        QPointer<Property> property;
        bool foundThroughProxy = false;
        // The lambda captures by reference; join must come before foundThroughProxy and property
        // are read.
        std::thread thread([&] {
            Proxy proxy(&object);
            auto* typed = new TypedProperty<int>(&proxy, QStringLiteral("Key"), QStringLiteral("Plugin"), 5,
                                                 Property::Flag::Standard);
            property = typed;
            // On the worker thread the property stays a child of the stack proxy, so it dies with
            // the proxy when the lambda returns. That is why the pointer is null and the Object
            // has no children afterwards.
            foundThroughProxy = typed->parent() == &proxy && typed->value() == 5;
        });
        thread.join();
        QVERIFY(foundThroughProxy);
        QVERIFY(property.isNull());
        QVERIFY(object.children().isEmpty());
    }

    void unboundPropertyReadsItsDefault()
    {
        // The nullptr is cast to Object* to choose that constructor overload. With no Object, the
        // property can only read its default 7, and it has no lambda context.
        const TypedProperty<int> property(static_cast<Object*>(nullptr), QStringLiteral("Key"), QStringLiteral("S"), 7,
                                          Property::Flag::Standard);
        QCOMPARE(property.value(), 7);
        QVERIFY(property.lambdaContext() == nullptr);
    }

    void passwordWithoutCryptoCoreIsAnError()
    {
        // The test relies on no CorlanCore instance existing; this checks that before anything
        // else.
        QVERIFY(CorlanCore::instance() == nullptr);

        // Each ignoreMessage consumes one matching warning and fails the test if that warning
        // never comes, so fromPlainText and plainText must each warn exactly where they fail.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no crypto core")));
        QVERIFY(!Password::fromPlainText(crypto::SecureArray("secret")).has_value());

        // fromEncrypted needs no crypto: the cipher text is kept as given and handed back by
        // encrypted(). Only plainText needs the core.
        const auto stored = Password::fromEncrypted(QStringLiteral("0a1b2c"));
        QCOMPARE(stored.encrypted(), QStringLiteral("0a1b2c"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no crypto core")));
        QVERIFY(!stored.plainText().has_value());

        // Nothing stored is no error: the password simply was never set.
        const auto unset = Password::fromEncrypted({});
        QVERIFY(unset.isEmpty());
        QVERIFY(unset.plainText().has_value());
        QVERIFY(unset.plainText()->isEmpty());
    }

    // A Password property stores only its encrypted text, as a plain QString in the tree, and
    // reads back into a Password equal to one built from that text. No crypto core is involved
    // because only fromEncrypted is used.
    void passwordPropertyKeepsTheCipherText()
    {
        Object object(nullptr);
        TypedProperty<Password> password(&object, QStringLiteral("BindPassword"), QStringLiteral("Ldap"), {},
                                         Property::Flag::Standard);
        QVERIFY(password.value().isEmpty());

        password.setValue(Password::fromEncrypted(QStringLiteral("00ff")));
        const auto stored = object.value(QStringLiteral("BindPassword"), QStringLiteral("Ldap"));
        // The stored metatype is QString, not Password, so the tree can be written out without
        // knowing the Password type.
        QCOMPARE(stored.metaType(), QMetaType::fromType<QString>());
        QCOMPARE(stored.toString(), QStringLiteral("00ff"));
        QCOMPARE(password.value(), Password::fromEncrypted(QStringLiteral("00ff")));
    }
};

CORLAN_TEST_GUILESS_MAIN(ConfigurationPropertyTest)
#include "test_configurationproperty.moc"
