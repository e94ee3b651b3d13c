/*
 * Exercises Configuration::Object as a tree of nested QVariantMaps. Each value is addressed by a
 * key plus a slash-separated parent path. The tests cover lookups, writes that create missing
 * levels, when configurationChanged fires, refused writes, merging with +=, addSubObject, copy and
 * assignment with handed-in or own stores, createStore per backend, and reloading from a
 * JsonStore. Most tests build an Object over a null store, so only the in-memory tree is involved.
 * Only copies and reload use a JsonStore file in a QTemporaryDir.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "TestEnvironment.h"

using Configuration::JsonStore;
using Configuration::Object;
using Configuration::Store;

class ConfigurationObjectTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives a key, its parent path, whether hasValue must find it, and what value() must
    // return with "default" as the fallback. The rows run against the tree that addressing()
    // builds from four writes.
    void addressing_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("parentKey");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("top level") << "Top" << "" << true << QVariant(1);
        QTest::newRow("section") << "CorlanServerPort" << "Network" << true << QVariant(11100);
        QTest::newRow("two levels") << "Ratio" << "Plugin/Instance" << true << QVariant(2.5);
        // The path holds an empty level between the slashes. The same path is used for the write
        // and the read, so the value must round-trip.
        QTest::newRow("empty level") << "Deep" << "Plugin//Inner" << true << QVariant(QStringLiteral("yes"));
        // A key whose value is a sub-map counts as a value too: hasValue is true and value() hands
        // back the whole map. Instance holds only Ratio.
        QTest::newRow("section itself") << "Instance" << "Plugin" << true
                                        << QVariant(QVariantMap{{QStringLiteral("Ratio"), 2.5}});
        // "Top" holds the integer 1, so a path that goes through it leads nowhere and the default
        // comes back.
        QTest::newRow("leaf on the path") << "Anything" << "Top/Below" << false << QVariant(QStringLiteral("default"));
        QTest::newRow("missing section") << "CorlanServerPort" << "Nowhere" << false << QVariant(QStringLiteral("default"));
        // Keys and section names are matched case-sensitively, as this row and the next show.
        QTest::newRow("case differs") << "corlanserverport" << "Network" << false << QVariant(QStringLiteral("default"));
        QTest::newRow("section case differs") << "CorlanServerPort" << "network" << false << QVariant(QStringLiteral("default"));
    }

    void addressing()
    {
        QFETCH(QString, key);
        QFETCH(QString, parentKey);
        QFETCH(bool, exists);
        QFETCH(QVariant, expected);

        // With a null store, only the in-memory tree is touched.
        Object object(nullptr);
        object.setValue(QStringLiteral("Top"), 1);
        object.setValue(QStringLiteral("CorlanServerPort"), 11100, QStringLiteral("Network"));
        object.setValue(QStringLiteral("Ratio"), 2.5, QStringLiteral("Plugin/Instance"));
        object.setValue(QStringLiteral("Deep"), QStringLiteral("yes"), QStringLiteral("Plugin//Inner"));

        QCOMPARE(object.hasValue(key, parentKey), exists);
        QCOMPARE(object.value(key, parentKey, QStringLiteral("default")), expected);
    }

    // One write with a two-level path on an empty tree must add both levels, leaving "New" as the
    // only top-level key.
    void missingLevelsAreCreated()
    {
        Object object(nullptr);
        object.setValue(QStringLiteral("Key"), true, QStringLiteral("New/Deeper"));
        QCOMPARE(object.data().keys(), QStringList{QStringLiteral("New")});
        QVERIFY(object.hasValue(QStringLiteral("Deeper"), QStringLiteral("New")));
        QCOMPARE(object.value(QStringLiteral("Key"), QStringLiteral("New/Deeper")), QVariant(true));
    }

    // A write emits configurationChanged only when the stored value actually changes, so the
    // repeated 1 leaves the count at 1. Removing an absent key, or a key from an absent section,
    // emits nothing either.
    void changeSignal()
    {
        Object object(nullptr);
        QSignalSpy changed(&object, &Object::configurationChanged);

        object.setValue(QStringLiteral("Port"), 1, QStringLiteral("Network"));
        QCOMPARE(changed.count(), 1);
        object.setValue(QStringLiteral("Port"), 1, QStringLiteral("Network"));
        QCOMPARE(changed.count(), 1);
        object.setValue(QStringLiteral("Port"), 2, QStringLiteral("Network"));
        QCOMPARE(changed.count(), 2);

        object.removeValue(QStringLiteral("Absent"), QStringLiteral("Network"));
        object.removeValue(QStringLiteral("Port"), QStringLiteral("Absent"));
        QCOMPARE(changed.count(), 2);
        object.removeValue(QStringLiteral("Port"), QStringLiteral("Network"));
        QCOMPARE(changed.count(), 3);
    }

    // Three writes are refused, each with a warning: a plain value over a section, a map over a
    // section, and a write that descends through the leaf "Leaf". The tree and the signal count
    // must be unchanged afterwards.
    void refusedWritesLeaveTheTree()
    {
        Object object(nullptr);
        object.setValue(QStringLiteral("Leaf"), 1, QStringLiteral("Section"));
        const auto before = object.data();
        QSignalSpy changed(&object, &Object::configurationChanged);

        // ignoreMessage both silences the warning and makes the test fail if that warning is not
        // printed, so it must be armed before each call.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot replace sub data map with a value!")));
        object.setValue(QStringLiteral("Section"), 5);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot replace sub data map with a value!")));
        object.setValue(QStringLiteral("Section"), QVariantMap{{QStringLiteral("Other"), 2}});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("parent key points doesn't point to a data map!")));
        object.setValue(QStringLiteral("Below"), 3, QStringLiteral("Section/Leaf"));

        QCOMPARE(object.data(), before);
        QCOMPARE(changed.count(), 0);
    }

    // Removing a section's last key leaves the section behind as an empty map. Only removing the
    // section's own key drops it.
    void removingTheLastKeyKeepsTheSection()
    {
        Object object(nullptr);
        object.setValue(QStringLiteral("Only"), 1, QStringLiteral("Section"));
        object.setValue(QStringLiteral("Leaf"), 1, QStringLiteral("Other/Inner"));
        object.removeValue(QStringLiteral("Only"), QStringLiteral("Section"));
        QVERIFY(object.hasValue(QStringLiteral("Section"), {}));
        QCOMPARE(object.value(QStringLiteral("Section"), {}), QVariant(QVariantMap{}));

        // A key holding a sub-tree goes with everything below it.
        object.removeValue(QStringLiteral("Other"), {});
        QVERIFY(!object.hasValue(QStringLiteral("Other"), {}));
    }

    // The merge is recursive. Other's new keys are added, and a leaf on the same path takes
    // other's value (B goes from 2 to 20). A leaf becomes a map where other holds a map there
    // (Plugin/Leaf turns from a string into {Inner: 4}). Whole new sections such as Fresh are
    // added.
    void merge()
    {
        Object object(nullptr);
        object.setValue(QStringLiteral("A"), 1, QStringLiteral("Master"));
        object.setValue(QStringLiteral("B"), 2, QStringLiteral("Master"));
        object.setValue(QStringLiteral("Kept"), true, QStringLiteral("Network"));
        object.setValue(QStringLiteral("Leaf"), QStringLiteral("replaced"), QStringLiteral("Plugin"));

        Object other(nullptr);
        other.setValue(QStringLiteral("C"), 3, QStringLiteral("Master"));
        other.setValue(QStringLiteral("B"), 20, QStringLiteral("Master"));
        other.setValue(QStringLiteral("Inner"), 4, QStringLiteral("Plugin/Leaf"));
        other.setValue(QStringLiteral("New"), 5, QStringLiteral("Fresh"));

        QSignalSpy changed(&object, &Object::configurationChanged);
        object += other;
        // Unlike setValue, += emits no configurationChanged.
        QCOMPARE(changed.count(), 0);

        const QVariantMap expected{
            {QStringLiteral("Master"), QVariantMap{{QStringLiteral("A"), 1}, {QStringLiteral("B"), 20}, {QStringLiteral("C"), 3}}},
            {QStringLiteral("Network"), QVariantMap{{QStringLiteral("Kept"), true}}},
            {QStringLiteral("Plugin"), QVariantMap{{QStringLiteral("Leaf"), QVariantMap{{QStringLiteral("Inner"), 4}}}}},
            {QStringLiteral("Fresh"), QVariantMap{{QStringLiteral("New"), 5}}},
        };
        QCOMPARE(object.data(), expected);
    }

    // addSubObject copies other's tree under "Base". Base/Section/A already holds 1, and "Empty"
    // is an empty map that must not appear at all.
    void addSubObject()
    {
        Object other(nullptr);
        other.setValue(QStringLiteral("A"), 1, QStringLiteral("Section"));
        other.setValue(QStringLiteral("B"), 2, QStringLiteral("Section/Inner"));
        other.setValue(QStringLiteral("Top"), 3);
        other.setValue(QStringLiteral("Empty"), QVariantMap{});

        Object object(nullptr);
        object.setValue(QStringLiteral("A"), 1, QStringLiteral("Base/Section"));
        QSignalSpy changed(&object, &Object::configurationChanged);
        object.addSubObject(&other, QStringLiteral("Base"));

        // One signal per write that changed the tree; the equal value and the empty sub-tree give none.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(object.value(QStringLiteral("B"), QStringLiteral("Base/Section/Inner")), QVariant(2));
        QCOMPARE(object.value(QStringLiteral("Top"), QStringLiteral("Base")), QVariant(3));
        QVERIFY(!object.hasValue(QStringLiteral("Empty"), QStringLiteral("Base")));
    }

    // Checks which store a copy or an assignment ends up with. The data is always copied along.
    void copies()
    {
        QTemporaryDir folder;
        JsonStore handedIn(Store::Scope::User, folder.filePath(QStringLiteral("handed-in.json")));
        Object overHandedIn(&handedIn);
        overHandedIn.setValue(QStringLiteral("Key"), 1, QStringLiteral("Section"));

        // This object creates its own JsonFile store with System scope and the name "named".
        Object owning(Store::Backend::JsonFile, Store::Scope::System, QStringLiteral("named"));
        owning.setValue(QStringLiteral("Other"), 2, QStringLiteral("Section"));

        const Object copyOfHandedIn(overHandedIn);
        // A copy of an object over a handed-in store gets no store at all.
        QVERIFY(copyOfHandedIn.store() == nullptr);
        QCOMPARE(copyOfHandedIn.data(), overHandedIn.data());

        const Object copyOfOwning(owning);
        QVERIFY(copyOfOwning.store() != nullptr);
        // A copy of an object with its own store gets a separate new store. It has the same
        // backend and scope but an empty name, so "named" is not carried over.
        QVERIFY(copyOfOwning.store() != owning.store());
        QCOMPARE(copyOfOwning.store()->backend(), Store::Backend::JsonFile);
        QCOMPARE(copyOfOwning.store()->scope(), Store::Scope::System);
        QVERIFY(copyOfOwning.store()->name().isEmpty());
        QCOMPARE(copyOfOwning.data(), owning.data());

        // Assignment keeps a handed-in store and replaces an own one by a fresh one like the other's.
        Object assignedOverHandedIn(&handedIn);
        assignedOverHandedIn = owning;
        QCOMPARE(assignedOverHandedIn.store(), &handedIn);
        QCOMPARE(assignedOverHandedIn.data(), owning.data());

        Object assignedOwning(Store::Backend::Local, Store::Scope::User);
        QSignalSpy changed(&assignedOwning, &Object::configurationChanged);
        // Assignment copies the data without emitting configurationChanged.
        assignedOwning = owning;
        QCOMPARE(assignedOwning.store()->backend(), Store::Backend::JsonFile);
        QCOMPARE(assignedOwning.store()->scope(), Store::Scope::System);
        QCOMPARE(assignedOwning.data(), owning.data());
        QCOMPARE(changed.count(), 0);

        // The target now owns the JsonFile store made by the previous assignment. Assigning from
        // an object over a handed-in store keeps that store.
        assignedOwning = overHandedIn;
        QCOMPARE(assignedOwning.store()->backend(), Store::Backend::JsonFile);
        QCOMPARE(assignedOwning.data(), overHandedIn.data());
    }

    // Local and JsonFile must yield a store, while None and the out-of-range value 7 must yield
    // null.
    void createStore_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<bool>("created");

        QTest::newRow("local") << int(Store::Backend::Local) << true;
        QTest::newRow("json") << int(Store::Backend::JsonFile) << true;
        QTest::newRow("none") << int(Store::Backend::None) << false;
        QTest::newRow("invalid") << 7 << false;
    }

    void createStore()
    {
        QFETCH(int, backend);
        QFETCH(bool, created);

        if (backend == 7) {
            // Only the out-of-range backend logs a critical message, which names the number.
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("invalid store .*7.* selected")));
        }
        // createStore hands back a raw pointer, and the unique_ptr takes ownership so each row
        // frees it.
        const std::unique_ptr<Store> store(Object::createStore(Store::Backend(backend), Store::Scope::User));
        QCOMPARE(store != nullptr, created);
        if (store) {
            QCOMPARE(int(store->backend()), backend);
            QCOMPARE(store->scope(), Store::Scope::User);
        }
    }

    // After the second flush, the file holds only Kept with 10. A reload must take the new Kept,
    // keep the Removed value still in memory, and emit exactly one signal.
    void reloadKeepsValuesRemovedFromTheStore()
    {
        QTemporaryDir folder;
        JsonStore store(Store::Scope::User, folder.filePath(QStringLiteral("config.json")));
        {
            Object writer(nullptr);
            writer.setValue(QStringLiteral("Kept"), 1, QStringLiteral("Section"));
            writer.setValue(QStringLiteral("Removed"), 2, QStringLiteral("Section"));
            // The inner block ends the first writer once its tree has been flushed into
            // config.json.
            QVERIFY(store.flush(&writer));
        }

        // Constructing over the store loads what the first writer flushed, so Removed is 2 before
        // the reload.
        Object object(&store);
        QCOMPARE(object.value(QStringLiteral("Removed"), QStringLiteral("Section")), QVariant(2));

        Object writer(nullptr);
        writer.setValue(QStringLiteral("Kept"), 10, QStringLiteral("Section"));
        QVERIFY(store.flush(&writer));

        QSignalSpy changed(&object, &Object::configurationChanged);
        object.reloadFromStore();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(object.value(QStringLiteral("Kept"), QStringLiteral("Section")), QVariant(10));
        QCOMPARE(object.value(QStringLiteral("Removed"), QStringLiteral("Section")), QVariant(2));
    }
};

CORLAN_TEST_GUILESS_MAIN(ConfigurationObjectTest)
#include "test_configurationobject.moc"
