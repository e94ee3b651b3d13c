/*
 * Tests the static NetworkObjectArray operations on JSON arrays, and the directory tree that
 * InternalDirectory builds from a stored array. The data-driven tests build arrays with readable
 * uids and check element names after each edit or lookup. The directory tests write the array into
 * a JSON file, open a system-scope store on it wrapped in a configuration object and an
 * InternalDirectoryConfiguration, then call update() and inspect the tree and the signals it
 * sends. Calling store() again between updates replaces the array, and the next update() picks up
 * the change.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "InternalDirectory.h"
#include "InternalDirectoryConfiguration.h"
#include "NetworkObjectArray.h"
#include "TestEnvironment.h"

namespace
{

// Readable uids: element n has the uid 00000000-0000-0000-0000-<n in twelve hex digits>.
QUuid uidOf(int number)
{
    // 0 maps to a default-constructed QUuid; element() uses it for no parent, and for no uid at
    // all.
    return number == 0 ? QUuid() : QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(number, 12, 16, QLatin1Char('0')));
}

QJsonObject element(NetworkObject::Type type, const QString& name, int uid, int parent = 0)
{
    // The uid and parent both come from uidOf, so parent 0 gives the default QUuid.
    auto json = NetworkObject(type, name, {}, {}, {}, uidOf(uid), uidOf(parent)).toJson();
    // With uid 0 the Uid key is removed, so the element is stored with no uid at all.
    if (uid == 0) {
        json.remove(QStringLiteral("Uid"));
    }
    return json;
}

QJsonObject location(const QString& name, int uid, int parent = 0)
{
    return element(NetworkObject::Type::Location, name, uid, parent);
}

QJsonObject computer(const QString& name, int uid, int parent = 0)
{
    return element(NetworkObject::Type::Host, name, uid, parent);
}

// Names in array order; a missing element reads as an empty name.
QStringList names(const QJsonArray& objects)
{
    QStringList result;
    for (const auto& value : objects) {
        result.append(NetworkObject(value.toObject()).name());
    }
    return result;
}

QStringList names(const NetworkObjectList& objects)
{
    QStringList result;
    for (const auto& object : objects) {
        result.append(object.name());
    }
    return result;
}

}

// The array operations, and the directory tree that update() builds from a stored array.
class InternalDirectoryTest : public QObject
{
    Q_OBJECT
private:
    // Truncates and rewrites the file, with the array nested under InternalDirectory,
    // NetworkObjects and JsonStoreArray.
    void store(const QJsonArray& objects)
    {
        QFile file(m_storeFile);
        QVERIFY(file.open(QFile::WriteOnly | QFile::Truncate));
        const QJsonObject document{
            {QStringLiteral("InternalDirectory"),
             QJsonObject{{QStringLiteral("NetworkObjects"), QJsonObject{{QStringLiteral("JsonStoreArray"), objects}}}}}};
        file.write(QJsonDocument(document).toJson());
    }

    // Lives as long as the test object, so all tests share the same folder and file.
    QTemporaryDir m_folder;
    // Initialised from m_folder, which works only because m_folder is declared before it.
    QString m_storeFile{m_folder.filePath(QStringLiteral("config.json"))};

private Q_SLOTS:
    void arrayOperations_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QJsonArray>("objects");
        QTest::addColumn<int>("uid");
        QTest::addColumn<QStringList>("expected");

        const auto add = QStringLiteral("add");
        const auto remove = QStringLiteral("remove");
        const auto removeTree = QStringLiteral("removeTree");
        const auto removeChildren = QStringLiteral("removeChildren");
        const auto up = QStringLiteral("up");
        const auto down = QStringLiteral("down");

        // Only the first element with uid 1 is replaced, and in its place; the later C with uid 1
        // stays.
        QTest::newRow("add replaces the first with that uid in place")
            << add << QJsonArray{computer(QStringLiteral("A"), 1), computer(QStringLiteral("B"), 2), computer(QStringLiteral("C"), 1)}
            << 1 << QStringList{QStringLiteral("new"), QStringLiteral("B"), QStringLiteral("C")};
        QTest::newRow("add appends a new uid")
            << add << QJsonArray{computer(QStringLiteral("A"), 1)} << 5 << QStringList{QStringLiteral("A"), QStringLiteral("new")};
        // Every element with uid 1 goes, not just the first.
        QTest::newRow("remove takes every element with the uid")
            << remove << QJsonArray{computer(QStringLiteral("A"), 1), computer(QStringLiteral("B"), 2), computer(QStringLiteral("C"), 1)}
            << 1 << QStringList{QStringLiteral("B")};
        // Without the tree flag, the child C stays even though its parent is gone.
        QTest::newRow("remove without children leaves them")
            << remove << QJsonArray{location(QStringLiteral("L"), 1), computer(QStringLiteral("C"), 2, 1)} << 1
            << QStringList{QStringLiteral("C")};
        // Removing uid 1 takes L, P (child of 1), Q (child of 2) and S (child of 3). R has no
        // parent, and the second L has uid 6, so both stay with T.
        QTest::newRow("remove with children, depth first; same name other uid stays")
            << removeTree
            << QJsonArray{location(QStringLiteral("L"), 1), computer(QStringLiteral("P"), 2, 1),
                          computer(QStringLiteral("Q"), 3, 2), computer(QStringLiteral("R"), 4),
                          computer(QStringLiteral("S"), 5, 3), location(QStringLiteral("L"), 6),
                          computer(QStringLiteral("T"), 7, 6)}
            << 1 << QStringList{QStringLiteral("R"), QStringLiteral("L"), QStringLiteral("T")};
        // Only children go: P is removed, while L itself and the parentless R stay.
        QTest::newRow("children only")
            << removeChildren
            << QJsonArray{location(QStringLiteral("L"), 1), computer(QStringLiteral("P"), 2, 1), computer(QStringLiteral("R"), 3)}
            << 1 << QStringList{QStringLiteral("L"), QStringLiteral("R")};
        // Removing uid 2 takes B, then its child A, then A's child C; B being A's parent ends the
        // walk, and Self and D stay.
        QTest::newRow("a loop of parents ends")
            << removeTree
            << QJsonArray{location(QStringLiteral("A"), 1, 2), location(QStringLiteral("B"), 2, 1),
                          computer(QStringLiteral("C"), 3, 1), location(QStringLiteral("Self"), 4, 4),
                          computer(QStringLiteral("D"), 5)}
            << 2 << QStringList{QStringLiteral("Self"), QStringLiteral("D")};
        // Removing Self also takes its child C, and the walk ends although Self names itself as
        // its parent.
        QTest::newRow("an element naming itself as parent")
            << removeTree << QJsonArray{location(QStringLiteral("Self"), 4, 4), computer(QStringLiteral("C"), 5, 4),
                                        computer(QStringLiteral("D"), 6)}
            << 4 << QStringList{QStringLiteral("D")};
        // The element without uid is removed, yet Top, whose parent is equally missing, is not
        // counted as its child.
        QTest::newRow("an element without uid has no children")
            << removeTree << QJsonArray{location(QStringLiteral("No uid"), 0), computer(QStringLiteral("Top"), 2),
                                        computer(QStringLiteral("Below"), 3, 2)}
            << 0 << QStringList{QStringLiteral("Top"), QStringLiteral("Below")};
        // A is the first child of parent 9, so moving it up changes nothing.
        QTest::newRow("first computer up stays")
            << up << QJsonArray{computer(QStringLiteral("A"), 1, 9), computer(QStringLiteral("B"), 2, 9)} << 1
            << QStringList{QStringLiteral("A"), QStringLiteral("B")};
        QTest::newRow("last computer down stays")
            << down << QJsonArray{computer(QStringLiteral("A"), 1, 9), computer(QStringLiteral("B"), 2, 9)} << 2
            << QStringList{QStringLiteral("A"), QStringLiteral("B")};
        // A exchanges places with B, the next element with the same parent and type, which gives
        // B, X, Y, A.
        QTest::newRow("down skips other parents and types")
            << down
            << QJsonArray{computer(QStringLiteral("A"), 1, 9), computer(QStringLiteral("X"), 2, 8),
                          location(QStringLiteral("Y"), 3, 9), computer(QStringLiteral("B"), 4, 9)}
            << 1 << QStringList{QStringLiteral("B"), QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("A")};
        // C exchanges with B; all three have no parent.
        QTest::newRow("up exchanges with the previous sibling")
            << up << QJsonArray{computer(QStringLiteral("A"), 1), computer(QStringLiteral("B"), 2), computer(QStringLiteral("C"), 3)}
            << 3 << QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("B")};
        QTest::newRow("moving an unknown uid does nothing")
            << up << QJsonArray{computer(QStringLiteral("A"), 1), computer(QStringLiteral("B"), 2)} << 7
            << QStringList{QStringLiteral("A"), QStringLiteral("B")};
    }

    void arrayOperations()
    {
        QFETCH(QString, operation);
        QFETCH(QJsonArray, objects);
        QFETCH(int, uid);
        QFETCH(QStringList, expected);

        // An operation name matching no branch leaves the array unchanged.
        if (operation == QLatin1String("add")) {
            // Adds or updates a host named "new" with the row's uid.
            NetworkObjectArray::addOrUpdateNetworkObject(
                objects, NetworkObject(NetworkObject::Type::Host, QStringLiteral("new"), {}, {}, {}, uidOf(uid)));
        } else if (operation == QLatin1String("remove")) {
            NetworkObjectArray::removeNetworkObject(objects, uidOf(uid), false);
        } else if (operation == QLatin1String("removeTree")) {
            NetworkObjectArray::removeNetworkObject(objects, uidOf(uid), true);
        } else if (operation == QLatin1String("removeChildren")) {
            NetworkObjectArray::removeChildNetworkObjects(objects, uidOf(uid));
        } else if (operation == QLatin1String("up")) {
            NetworkObjectArray::moveNetworkObjectUp(objects, uidOf(uid));
        } else if (operation == QLatin1String("down")) {
            NetworkObjectArray::moveNetworkObjectDown(objects, uidOf(uid));
        }

        QCOMPARE(names(objects), expected);
    }

    void lookups_data()
    {
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        const auto uid2 = uidOf(2).toString();
        // Twin exists as a location (uid 2) and as a computer (uid 3); lookup by name returns the
        // earlier one, the location.
        QTest::newRow("name: first of any type") << "name" << "Twin" << "Twin@2";
        QTest::newRow("name: case counts") << "name" << "twin" << "None";
        QTest::newRow("uid") << "uid" << uid2 << "Twin@2";
        QTest::newRow("uid: none") << "uid" << uidOf(5).toString() << "None";
        // An identifier is tried as a uid, with or without braces; when it is not a uid, it is
        // looked up as a name, as in the "Other" row.
        QTest::newRow("identifier: uid with braces") << "identifier" << uidOf(3).toString() << "Twin@3";
        QTest::newRow("identifier: uid without braces") << "identifier" << uidOf(3).toString(QUuid::WithoutBraces)
                                                        << "Twin@3";
        QTest::newRow("identifier: name") << "identifier" << "Other" << "Other@4";
        QTest::newRow("unique: free") << "unique" << "Free" << "Free";
        // Twin and Twin 2 are both taken, so the result is Twin 3.
        QTest::newRow("unique: taken, and taken with 2") << "unique" << "Twin" << "Twin 3";
        // Other is a label, and it still makes the name taken.
        QTest::newRow("unique: any type counts") << "unique" << "Other" << "Other 2";
    }

    void lookups()
    {
        QFETCH(QString, lookup);
        QFETCH(QString, key);
        QFETCH(QString, expected);

        const QJsonArray objects{computer(QStringLiteral("First"), 1), location(QStringLiteral("Twin"), 2),
                                 computer(QStringLiteral("Twin"), 3), element(NetworkObject::Type::Label, QStringLiteral("Other"), 4),
                                 computer(QStringLiteral("Twin 2"), 6)};
        // "None" for a lookup that found nothing; otherwise name@last uid byte, which equals
        // uidOf's number for numbers below 256.
        const auto describe = [](const NetworkObject& object) {
            return object.type() == NetworkObject::Type::None
                       ? QStringLiteral("None")
                       : QStringLiteral("%1@%2").arg(object.name()).arg(object.uid().data4[7]);
        };

        QString result;
        if (lookup == QLatin1String("name")) {
            result = describe(NetworkObjectArray::findNetworkObjectByName(objects, key));
        } else if (lookup == QLatin1String("uid")) {
            result = describe(NetworkObjectArray::findNetworkObjectByUid(objects, QUuid::fromString(key)));
        } else if (lookup == QLatin1String("identifier")) {
            result = describe(NetworkObjectArray::findNetworkObject(objects, key));
        } else {
            result = NetworkObjectArray::uniqueNetworkObjectName(objects, key);
        }
        QCOMPARE(result, expected);
    }

    void renameChangesTheEntry()
    {
        Configuration::JsonStore jsonStore(Configuration::Store::Scope::System, m_storeFile);
        store(QJsonArray{location(QStringLiteral("Room"), 1), computer(QStringLiteral("PC"), 2, 1)});
        Configuration::Object object(&jsonStore);
        InternalDirectoryConfiguration configuration(&object);
        InternalDirectory directory(configuration, nullptr);
        directory.update();
        // Asking for the root id under itself gives the root object whose children are the
        // top-level locations.
        const auto root = directory.object(directory.rootId(), directory.rootId());
        QCOMPARE(names(directory.objects(root)), QStringList{QStringLiteral("Room")});

        QSignalSpy inserted(&directory, &NetworkObjectDirectory::objectsAboutToBeInserted);
        QSignalSpy removed(&directory, &NetworkObjectDirectory::objectsAboutToBeRemoved);
        QSignalSpy changed(&directory, &NetworkObjectDirectory::objectChanged);

        // The same uids with a new name: update() must change the entry in place rather than
        // remove and insert it.
        store(QJsonArray{location(QStringLiteral("Renamed"), 1), computer(QStringLiteral("PC"), 2, 1)});
        directory.update();

        QCOMPARE(names(directory.objects(root)), QStringList{QStringLiteral("Renamed")});
        QCOMPARE(names(directory.objects(directory.objects(root).first())), QStringList{QStringLiteral("PC")});
        QCOMPARE(inserted.count(), 0);
        QCOMPARE(removed.count(), 0);
        // QTRY_VERIFY polls, so the change signal may arrive after update() returns.
        QTRY_VERIFY(changed.count() > 0);

        // Nothing changed, nothing announced.
        changed.clear();
        directory.update();
        // Waits so that a late change signal would be counted before the zero is checked.
        QTest::qWait(300);
        QCOMPARE(inserted.count(), 0);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(changed.count(), 0);
    }

    void treeFollowsTheArray()
    {
        Configuration::JsonStore jsonStore(Configuration::Store::Scope::System, m_storeFile);
        // A computer without parent, and one whose parent is no location, stay out of the tree.
        store(QJsonArray{location(QStringLiteral("A"), 1), location(QStringLiteral("B"), 2, 1),
                         computer(QStringLiteral("PC1"), 3, 2), computer(QStringLiteral("PC2"), 4, 2),
                         computer(QStringLiteral("Top"), 5), computer(QStringLiteral("Under PC"), 6, 3),
                         computer(QStringLiteral("PC0"), 7, 1)});
        Configuration::Object object(&jsonStore);
        InternalDirectoryConfiguration configuration(&object);
        InternalDirectory directory(configuration, nullptr);
        directory.update();

        const auto root = directory.object(directory.rootId(), directory.rootId());
        const auto child = [&](const NetworkObject& parent, const QString& name) {
            for (const auto& entry : directory.objects(parent)) {
                if (entry.name() == name) {
                    return entry;
                }
            }
            return NetworkObject();
        };

        // The nested location shows at the top and under its parent.
        QCOMPARE(names(directory.objects(root)), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
        const auto a = child(root, QStringLiteral("A"));
        const auto b = child(root, QStringLiteral("B"));
        // A's children come in array order: the nested location B, then PC0.
        QCOMPARE(names(directory.objects(a)), (QStringList{QStringLiteral("B"), QStringLiteral("PC0")}));
        QCOMPARE(names(directory.objects(b)), (QStringList{QStringLiteral("PC1"), QStringLiteral("PC2")}));

        // A computer gone from the array leaves its location.
        QSignalSpy removed(&directory, &NetworkObjectDirectory::objectsAboutToBeRemoved);
        store(QJsonArray{location(QStringLiteral("A"), 1), location(QStringLiteral("B"), 2, 1),
                         computer(QStringLiteral("PC1"), 3, 2), computer(QStringLiteral("PC0"), 7, 1)});
        directory.update();
        // Dropping PC2 sends exactly one removal.
        QCOMPARE(removed.count(), 1);
        QCOMPARE(names(directory.objects(b)), QStringList{QStringLiteral("PC1")});

        // Once gone, the nested location leaves the top level but stays under its parent.
        store(QJsonArray{location(QStringLiteral("A"), 1), computer(QStringLiteral("PC0"), 7, 1)});
        directory.update();
        QCOMPARE(names(directory.objects(root)), QStringList{QStringLiteral("A")});
        QCOMPARE(names(directory.objects(a)), (QStringList{QStringLiteral("B"), QStringLiteral("PC0")}));

        // An empty array leaves the root alone.
        store(QJsonArray());
        directory.update();
        QCOMPARE(directory.objects(root), NetworkObjectList());
    }

    void nestedLocationBeforeItsParentKeepsItsComputers()
    {
        Configuration::JsonStore jsonStore(Configuration::Store::Scope::System, m_storeFile);
        // B comes before its parent A in the array.
        store(QJsonArray{location(QStringLiteral("B"), 2, 1), computer(QStringLiteral("PC1"), 3, 2),
                         location(QStringLiteral("A"), 1)});
        Configuration::Object object(&jsonStore);
        InternalDirectoryConfiguration configuration(&object);
        InternalDirectory directory(configuration, nullptr);
        directory.update();

        const auto root = directory.object(directory.rootId(), directory.rootId());
        // The array order puts B first at the top level.
        const auto b = directory.objects(root).first();
        QCOMPARE(names(directory.objects(b)), QStringList{QStringLiteral("PC1")});

        // Shown a second time below A, B still has one list of computers, and the next update
        // finds nothing to add.
        QSignalSpy inserted(&directory, &NetworkObjectDirectory::objectsAboutToBeInserted);
        // A second update over the same array must insert nothing.
        directory.update();
        QCOMPARE(inserted.count(), 0);
        // PC1 appears once among all hosts, although B is shown twice.
        QCOMPARE(names(directory.queryObjects(NetworkObject::Type::Host, NetworkObject::Attribute::None, {})),
                 QStringList{QStringLiteral("PC1")});
    }

    void loopingParentsMakeNoLoopInTheTree()
    {
        Configuration::JsonStore jsonStore(Configuration::Store::Scope::System, m_storeFile);
        // A and B name each other as parent, and Self names itself.
        store(QJsonArray{location(QStringLiteral("A"), 1, 2), location(QStringLiteral("B"), 2, 1),
                         location(QStringLiteral("Self"), 3, 3), computer(QStringLiteral("PC"), 4, 1)});
        Configuration::Object object(&jsonStore);
        InternalDirectoryConfiguration configuration(&object);
        InternalDirectory directory(configuration, nullptr);

        // No update() call precedes this query.
        const auto found = directory.queryObjects(NetworkObject::Type::None, NetworkObject::Attribute::None, {});
        QCOMPARE(names(found), (QStringList{QStringLiteral("A"), QStringLiteral("PC"), QStringLiteral("B"),
                                            QStringLiteral("Self")}));
        // Neither location of the loop is placed below the other, nor one below itself.
        const auto root = directory.object(directory.rootId(), directory.rootId());
        const auto topLevel = directory.objects(root);
        // The top level reads A, B, Self in array order; only A has a child, PC, and neither
        // looping location sits under the other.
        QCOMPARE(names(directory.objects(topLevel.at(0))), QStringList{QStringLiteral("PC")});
        QCOMPARE(names(directory.objects(topLevel.at(1))), QStringList());
        QCOMPARE(names(directory.objects(topLevel.at(2))), QStringList());
    }
};

CORLAN_TEST_GUILESS_MAIN(InternalDirectoryTest)

#include "test_directory.moc"
