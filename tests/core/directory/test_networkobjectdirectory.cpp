/*
 * Tests NetworkObjectDirectory through MemoryDirectory, covering its tree of model ids, the
 * signals it sends and when, and its queries. Inserting or removing an object sends an about-to
 * signal and a finished signal at once, while objectChanged comes later from a single-shot timer:
 * one signal per changed container, naming that container's row in its own parent. SignalLog turns
 * each signal into a line of text, and the helpers below build the expected lines, so one
 * comparison checks both the order and the arguments. The two timers are found among the
 * directory's children and told apart by isSingleShot. The tests also cover the parent map,
 * replaceObjects, removeObjects, the update interval, and queries that run update() when the
 * directory is empty.
 */
#include <QtTest>

#include "MemoryDirectory.h"
#include "TestEnvironment.h"

using Type = NetworkObject::Type;
using Attribute = NetworkObject::Attribute;
using ModelId = NetworkObject::ModelId;

namespace
{
// Records every model signal of a directory in emission order, as text.
class SignalLog
{
public:
    // All of these are same-thread connections and so direct: entries are appended while the
    // emitting call is still running, so tests can check them right after addOrUpdateObject
    // returns.
    explicit SignalLog(NetworkObjectDirectory* directory)
    {
        QObject::connect(directory, &NetworkObjectDirectory::objectsAboutToBeInserted, directory,
                         [this](ModelId parent, int index, int count) {
                             // The line holds the parent model id, the first row and the row
                             // count.
                             entries.append(QStringLiteral("aboutToInsert %1 %2 %3").arg(parent).arg(index).arg(count));
                         });
        QObject::connect(directory, &NetworkObjectDirectory::objectsInserted, directory,
                         [this]() { entries.append(QStringLiteral("inserted")); });
        QObject::connect(directory, &NetworkObjectDirectory::objectsAboutToBeRemoved, directory,
                         [this](ModelId parent, int index, int count) {
                             entries.append(QStringLiteral("aboutToRemove %1 %2 %3").arg(parent).arg(index).arg(count));
                         });
        QObject::connect(directory, &NetworkObjectDirectory::objectsRemoved, directory,
                         [this]() { entries.append(QStringLiteral("removed")); });
        QObject::connect(directory, &NetworkObjectDirectory::objectChanged, directory, [this](ModelId parent, int index) {
            entries.append(QStringLiteral("changed %1 %2").arg(parent).arg(index));
        });
    }

    QStringList takeEntries()
    {
        // std::exchange returns what was recorded and leaves the list empty, so each check sees
        // only the signals sent since the previous one.
        return std::exchange(entries, {});
    }

    QStringList entries;
};

// The count is fixed at 1, because the tests expect one insertion signal for each object added.
QString insertion(ModelId parent, int row)
{
    return QStringLiteral("aboutToInsert %1 %2 1").arg(parent).arg(row);
}

// The count is fixed at 1 here as well: the tests expect one removal signal for each object
// removed.
QString removal(ModelId parent, int row)
{
    return QStringLiteral("aboutToRemove %1 %2 1").arg(parent).arg(row);
}

QString change(ModelId parent, int row)
{
    return QStringLiteral("changed %1 %2").arg(parent).arg(row);
}

// The signals that close an insertion or removal carry no arguments.
const auto inserted = QStringLiteral("inserted");
const auto removed = QStringLiteral("removed");

NetworkObject location(const QString& name)
{
    return NetworkObject(Type::Location, name);
}

NetworkObject host(const QString& name, const QString& address = {})
{
    return NetworkObject(Type::Host, name, address);
}

// Picks the single-shot child timer, which the tests treat as running while a change report is
// pending; it returns nullptr if none exists.
QTimer* propagationTimer(NetworkObjectDirectory& directory)
{
    const auto timers = directory.findChildren<QTimer*>();
    const auto it = std::find_if(timers.cbegin(), timers.cend(), [](QTimer* timer) { return timer->isSingleShot(); });
    return it == timers.cend() ? nullptr : *it;
}

// Picks the repeating child timer, the one setUpdateInterval starts and stops.
QTimer* updateTimer(NetworkObjectDirectory& directory)
{
    const auto timers = directory.findChildren<QTimer*>();
    const auto it = std::find_if(timers.cbegin(), timers.cend(), [](QTimer* timer) { return !timer->isSingleShot(); });
    return it == timers.cend() ? nullptr : *it;
}

// Keeps the order of the list, so a comparison checks both names and rows.
QStringList names(const NetworkObjectList& objects)
{
    QStringList result;
    for (const auto& object : objects) {
        result.append(object.name());
    }
    return result;
}
}

class NetworkObjectDirectoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void newDirectory()
    {
        MemoryDirectory directory;
        // The root has model id 0, and 0 is also the answer for a missing child or parent below.
        QCOMPARE(directory.rootId(), ModelId(0));
        QCOMPARE(directory.childCount(0), 0);
        QVERIFY(!directory.hasObjects());
        // object(0, 0) returns the root itself, which matches a freshly made root object exactly.
        QCOMPARE(directory.object(0, 0).type(), Type::Root);
        QVERIFY(directory.object(0, 0).exactMatch(NetworkObject(Type::Root)));
        QVERIFY(directory.objects(directory.rootObject()).isEmpty());

        // Unknown ids give the neutral answers.
        QCOMPARE(directory.object(0, 12345).type(), Type::None);
        // An unknown id returns a default object, with type None and the uid a default
        // NetworkObject has.
        QCOMPARE(directory.object(0, 12345).uid(), NetworkObject().uid());
        // index gives -1 when either the parent or the child is unknown.
        QCOMPARE(directory.index(0, 12345), -1);
        QCOMPARE(directory.index(12345, 0), -1);
        QCOMPARE(directory.childCount(12345), 0);
        // Without children, childId gives 0, the same value as the root id, meaning no such child.
        QCOMPARE(directory.childId(0, 0), ModelId(0));
        QCOMPARE(directory.parentId(0), ModelId(0));
        QCOMPARE(directory.parentId(12345), ModelId(0));
        QVERIFY(!directory.queryObjectAttribute(QUuid::createUuid(), Attribute::Name).isValid());
        QVERIFY(directory.objects(host(QStringLiteral("pc1"))).isEmpty());
        // Both timers exist from construction and stay inactive until an interval is set or a
        // change is pending.
        QCOMPARE(updateTimer(directory)->isActive(), false);
        QCOMPARE(propagationTimer(directory)->isActive(), false);
    }

    void addLocationsBelowRoot()
    {
        MemoryDirectory directory;
        SignalLog log(&directory);

        const auto a = location(QStringLiteral("A"));
        const auto b = location(QStringLiteral("B"));
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.addOrUpdateObject(b, directory.rootObject());

        // Each object is appended at the next row of the root, with one about-to/finished pair
        // each.
        QCOMPARE(log.takeEntries(), QStringList({insertion(0, 0), inserted, insertion(0, 1), inserted}));
        // Changes of the root level are not reported: nothing is pending.
        QVERIFY(!propagationTimer(directory)->isActive());

        QVERIFY(directory.hasObjects());
        QCOMPARE(directory.childCount(0), 2);
        QCOMPARE(directory.childId(0, 0), a.modelId());
        QCOMPARE(directory.childId(0, 1), b.modelId());
        // A row outside the list, whether past the end or negative, gives 0.
        QCOMPARE(directory.childId(0, 2), ModelId(0));
        QCOMPARE(directory.childId(0, -1), ModelId(0));
        QCOMPARE(directory.index(0, b.modelId()), 1);
        QCOMPARE(directory.parentId(b.modelId()), ModelId(0));
        QCOMPARE(directory.childCount(a.modelId()), 0);

        // The directory links each object to the parent it was added to.
        const auto& stored = directory.object(0, b.modelId());
        // == compares uids only; b itself has a null parent uid, but the stored copy carries the
        // root's uid.
        QVERIFY(stored == b);
        QCOMPARE(stored.parentUid(), directory.rootObject().uid());
    }

    void addHostBelowLocation()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        const auto b = location(QStringLiteral("B"));
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.addOrUpdateObject(b, directory.rootObject());

        SignalLog log(&directory);
        QSignalSpy changedSpy(&directory, &NetworkObjectDirectory::objectChanged);

        const auto pc = host(QStringLiteral("pc1"));
        directory.addOrUpdateObject(pc, b);
        // The insertion is reported at once, under B's model id at row 0.
        QCOMPARE(log.takeEntries(), QStringList({insertion(b.modelId(), 0), inserted}));
        // The change is not sent during the call; it waits for the propagation timer.
        QVERIFY(changedSpy.isEmpty());

        // wait runs the event loop until the timer fires and the change arrives.
        QVERIFY(changedSpy.wait(TestEnvironment::ConditionTimeout));
        // The change names B as row 1 of the root, not the host's row in B.
        QCOMPARE(log.takeEntries(), QStringList({change(0, 1)}));
        // The first argument is the parent's model id and the second is the row.
        QCOMPARE(changedSpy.constFirst().at(0).value<ModelId>(), ModelId(0));
        QCOMPARE(changedSpy.constFirst().at(1).toInt(), 1);

        QCOMPARE(directory.parentId(pc.modelId()), b.modelId());
        QCOMPARE(directory.object(b.modelId(), pc.modelId()).parentUid(), b.uid());
        QCOMPARE(directory.objects(b).size(), 1);
        // queryParents lists the ancestors without the root, so for a host below B it lists only
        // B.
        QCOMPARE(names(directory.queryParents(directory.object(b.modelId(), pc.modelId()))), QStringList({QStringLiteral("B")}));
    }

    void burstOfChangesIsReportedOnce()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        const auto b = location(QStringLiteral("B"));
        const auto c = NetworkObject(Type::DesktopGroup, QStringLiteral("C"));
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.addOrUpdateObject(b, directory.rootObject());
        directory.addOrUpdateObject(c, b);
        QSignalSpy firstChanges(&directory, &NetworkObjectDirectory::objectChanged);
        // Waiting here flushes the change left pending by adding C, so the burst below is measured
        // alone.
        QVERIFY(firstChanges.wait(TestEnvironment::ConditionTimeout));

        SignalLog log(&directory);
        QSignalSpy changedSpy(&directory, &NetworkObjectDirectory::objectChanged);
        // Two hosts go below C and one below A; the insertions are logged at once, while the
        // changes are gathered until the timer fires.
        directory.addOrUpdateObject(host(QStringLiteral("pc1")), c);
        directory.addOrUpdateObject(host(QStringLiteral("pc2")), c);
        directory.addOrUpdateObject(host(QStringLiteral("pc3")), a);

        QVERIFY(changedSpy.wait(TestEnvironment::ConditionTimeout));
        // Every changed container once, each reported as a row of its own parent, oldest first.
        QCOMPARE(log.takeEntries(), QStringList({insertion(c.modelId(), 0), inserted, insertion(c.modelId(), 1), inserted,
                                                 insertion(a.modelId(), 0), inserted, change(b.modelId(), 0), change(0, 1),
                                                 change(0, 0)}));

        // Ancestors are listed from the top down: B, then C.
        QCOMPARE(names(directory.queryParents(directory.object(c.modelId(), directory.childId(c.modelId(), 0)))),
                 QStringList({QStringLiteral("B"), QStringLiteral("C")}));
    }

    void identicalObjectChangesNothing()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        const auto pc = host(QStringLiteral("pc1"), QStringLiteral("10.0.0.1"));
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.addOrUpdateObject(pc, a);
        QSignalSpy firstChanges(&directory, &NetworkObjectDirectory::objectChanged);
        // Flushes the change from the setup before the log starts.
        QVERIFY(firstChanges.wait(TestEnvironment::ConditionTimeout));

        SignalLog log(&directory);
        // The passed host still has a null parent uid while the stored copy carries A's, yet
        // nothing is signalled, so the parent link does not count as a difference.
        directory.addOrUpdateObject(pc, a);
        directory.addOrUpdateObject(a, directory.rootObject());
        QVERIFY(log.entries.isEmpty());
        // An unchanged object leaves nothing pending.
        QVERIFY(!propagationTimer(directory)->isActive());
    }

    void updatedObjectKeepsRowAndPopulated()
    {
        MemoryDirectory directory;
        const auto uid = QUuid::createUuid();
        const auto a = location(QStringLiteral("A"));
        const NetworkObject group(Type::DesktopGroup, QStringLiteral("G"), {}, {}, {}, uid);
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.addOrUpdateObject(host(QStringLiteral("pc0")), a);
        directory.addOrUpdateObject(group, a);
        // Marks the group populated; the directory is not empty, so update() is not run, as the
        // count of 0 shows.
        directory.fetchObjects(group);
        QSignalSpy firstChanges(&directory, &NetworkObjectDirectory::objectChanged);
        QVERIFY(firstChanges.wait(TestEnvironment::ConditionTimeout));
        QCOMPARE(directory.updateCount, 0);

        SignalLog log(&directory);
        QSignalSpy changedSpy(&directory, &NetworkObjectDirectory::objectChanged);
        const NetworkObject renamed(Type::DesktopGroup, QStringLiteral("G2"), {}, {}, {}, uid);
        // The object has the same uid, so it is updated in place: no insertion or removal is
        // signalled during the call.
        directory.addOrUpdateObject(renamed, a);
        QVERIFY(log.entries.isEmpty());
        QVERIFY(changedSpy.wait(TestEnvironment::ConditionTimeout));
        // Reported as a change of the location's row, not of the group's own.
        QCOMPARE(log.takeEntries(), QStringList({change(0, 0)}));

        // The stored group is looked up by the old object's model id; the uid is unchanged, so the
        // id is too.
        const auto& stored = directory.object(a.modelId(), group.modelId());
        QCOMPARE(stored.name(), QStringLiteral("G2"));
        // The group keeps row 1, after pc0.
        QCOMPARE(directory.index(a.modelId(), group.modelId()), 1);
        // The populated flag survives the update in place.
        QVERIFY(stored.isPopulated());
    }

    void replaceObjects()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        const auto h1 = host(QStringLiteral("h1"));
        const auto h2 = host(QStringLiteral("h2"));
        const auto h3 = host(QStringLiteral("h3"));
        const auto h4 = host(QStringLiteral("h4"));
        // Adding another location first puts A at row 1 of the root, the row the change entries
        // name.
        directory.addOrUpdateObject(location(QStringLiteral("first")), directory.rootObject());
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.replaceObjects({h1, h2, h3}, a);
        QSignalSpy firstChanges(&directory, &NetworkObjectDirectory::objectChanged);
        QVERIFY(firstChanges.wait(TestEnvironment::ConditionTimeout));
        // Filling A with three hosts causes a single deferred change.
        QCOMPARE(firstChanges.count(), 1);

        SignalLog log(&directory);
        QSignalSpy aboutToBeRemoved(&directory, &NetworkObjectDirectory::objectsAboutToBeRemoved);
        QSignalSpy changedSpy(&directory, &NetworkObjectDirectory::objectChanged);
        directory.replaceObjects({h2, h4}, a);

        // Each removal names the row the object has at that moment.
        QCOMPARE(log.takeEntries(), QStringList({insertion(a.modelId(), 3), inserted, removal(a.modelId(), 0), removed,
                                                 removal(a.modelId(), 1), removed}));
        QCOMPARE(aboutToBeRemoved.count(), 2);
        // Objects that stay keep their relative order.
        QCOMPARE(names(directory.objects(a)), QStringList({QStringLiteral("h2"), QStringLiteral("h4")}));

        QVERIFY(changedSpy.wait(TestEnvironment::ConditionTimeout));
        // Appending and removing together cause a single deferred change for A.
        QCOMPARE(changedSpy.count(), 1);
        QCOMPARE(log.takeEntries(), QStringList({change(0, 1)}));

        // An empty list removes every child, each from row 0 in turn.
        directory.replaceObjects({}, a);
        QCOMPARE(log.takeEntries(), QStringList({removal(a.modelId(), 0), removed, removal(a.modelId(), 0), removed}));
        QCOMPARE(directory.childCount(a.modelId()), 0);
    }

    void updateReplacesRootLevel()
    {
        MemoryDirectory directory;
        const auto uid = QUuid::createUuid();
        directory.source = {location(QStringLiteral("A")), NetworkObject(Type::Location, QStringLiteral("B"), {}, {}, {}, uid)};
        // fetchObjects on the root of an empty directory runs update() once, filling the root
        // level from source.
        directory.fetchObjects(directory.rootObject());
        QCOMPARE(directory.updateCount, 1);
        QCOMPARE(directory.childCount(0), 2);

        SignalLog log(&directory);
        directory.source = {NetworkObject(Type::Location, QStringLiteral("B renamed"), {}, {}, {}, uid)};
        directory.update();
        // A is gone, removed from row 0; B keeps its uid and is updated in place, and since
        // root-level changes are not reported, nothing else is logged.
        QCOMPARE(log.takeEntries(), QStringList({removal(0, 0), removed}));
        QCOMPARE(names(directory.objects(directory.rootObject())), QStringList({QStringLiteral("B renamed")}));
    }

    void removeObjectsCallsPredicateOncePerObject()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        directory.addOrUpdateObject(a, directory.rootObject());
        for (const auto& name : {QStringLiteral("x1"), QStringLiteral("y1"), QStringLiteral("x2"), QStringLiteral("x3")}) {
            directory.addOrUpdateObject(host(name), a);
        }

        SignalLog log(&directory);
        QStringList seen;
        // The predicate sees every child once, in row order, and every child for which it returns
        // true is removed.
        directory.removeObjects(a, [&seen](const NetworkObject& object) {
            seen.append(object.name());
            return object.name().startsWith(QLatin1Char('x'));
        });

        QCOMPARE(seen, QStringList({QStringLiteral("x1"), QStringLiteral("y1"), QStringLiteral("x2"), QStringLiteral("x3")}));
        // Rows are counted at the moment of removal: x1 at 0, then x2 at 1 behind y1, then x3 at 1
        // again.
        QCOMPARE(log.takeEntries(), QStringList({removal(a.modelId(), 0), removed, removal(a.modelId(), 1), removed,
                                                 removal(a.modelId(), 1), removed}));
        QCOMPARE(names(directory.objects(a)), QStringList({QStringLiteral("y1")}));

        // Below a parent without a list nothing happens at all.
        directory.removeObjects(host(QStringLiteral("y1")), [&seen](const NetworkObject&) {
            seen.append(QStringLiteral("called"));
            return true;
        });
        // The predicate was never called, so seen still holds the four names from the first call.
        QCOMPARE(seen.size(), 4);
        QVERIFY(log.entries.isEmpty());
    }

    void removingLocationDropsItsSubtree()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        const auto nested = location(QStringLiteral("nested"));
        const auto pc = host(QStringLiteral("pc1"), QStringLiteral("pc1.school.invalid"));
        directory.addOrUpdateObject(a, directory.rootObject());
        directory.addOrUpdateObject(nested, a);
        directory.addOrUpdateObject(pc, nested);
        // queryObjects searches the whole tree: the host two levels down is found, and
        // Attribute::None matches every object of the type.
        QCOMPARE(directory.queryObjects(Type::Host, Attribute::None, {}).size(), 1);

        directory.removeObjects(directory.rootObject(), [](const NetworkObject&) { return true; });

        // A removed location keeps no children of its own.
        QCOMPARE(directory.childCount(a.modelId()), 0);
        QCOMPARE(directory.childCount(nested.modelId()), 0);
        QVERIFY(!directory.hasObjects());
        // Nothing of the removed subtree is found any more.
        QVERIFY(!directory.queryObjectAttribute(pc.uid(), Attribute::Name).isValid());
        // A query on the non-empty directory before the removal did not run update().
        QCOMPARE(directory.updateCount, 0);
        QVERIFY(directory.queryObjects(Type::Host, Attribute::None, {}).isEmpty());
        // Once the directory is empty, a query runs update() first; source is empty, so nothing is
        // found.
        QCOMPARE(directory.updateCount, 1);
    }

    // Each step changes the tree and names the parent every object must have right after it
    // (0 for an object no longer in the tree).
    void parentFollowsEveryChange()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        const auto b = location(QStringLiteral("B"));
        const auto nested = location(QStringLiteral("nested"));
        const auto pc1 = host(QStringLiteral("pc1"), QStringLiteral("pc1.school.invalid"));
        const auto pc2 = host(QStringLiteral("pc2"), QStringLiteral("pc2.school.invalid"));
        const auto root = directory.rootObject();
        // Returns the name of the first object whose parentId differs from the expected one, or an
        // empty string, so a failing QCOMPARE names the object.
        const auto expectParents = [&](const QList<QPair<NetworkObject, NetworkObject::ModelId>>& expected) {
            for (const auto& [object, parent] : expected) {
                if (directory.parentId(object.modelId()) != parent) {
                    return object.name();
                }
            }
            return QString();
        };
        const auto removeObject = [&](const NetworkObject& parent, const NetworkObject& object) {
            // Removes by ==, that is, by uid.
            directory.removeObjects(parent, [&object](const NetworkObject& candidate) { return candidate == object; });
        };

        directory.addOrUpdateObject(a, root);
        directory.addOrUpdateObject(b, root);
        directory.addOrUpdateObject(nested, a);
        directory.addOrUpdateObject(pc1, a);
        directory.addOrUpdateObject(pc2, nested);
        QCOMPARE(expectParents({{a, 0}, {b, 0}, {nested, a.modelId()}, {pc1, a.modelId()}, {pc2, nested.modelId()}}),
                 QString());

        // Moved: out of A, into B.
        removeObject(a, pc1);
        // A removed object reports parent 0, while its former sibling nested keeps A.
        QCOMPARE(expectParents({{pc1, 0}, {nested, a.modelId()}}), QString());
        directory.addOrUpdateObject(pc1, b);
        QCOMPARE(expectParents({{pc1, b.modelId()}, {pc2, nested.modelId()}}), QString());

        // Updated in place (same uid, new address): the parent stays.
        const NetworkObject renamed(Type::Host, QStringLiteral("pc1"), QStringLiteral("pc1-new.school.invalid"), {}, {},
                                    pc1.uid());
        directory.addOrUpdateObject(renamed, b);
        // The lookup by the old model id finds the new address, so the uid and model id are kept.
        QCOMPARE(directory.object(b.modelId(), pc1.modelId()).hostAddress(), renamed.hostAddress());
        QCOMPARE(expectParents({{pc1, b.modelId()}}), QString());

        // Shown under two parents: the other one answers once the first is gone.
        directory.addOrUpdateObject(nested, b);
        // parentId still answers A, the parent it was added to first.
        QCOMPARE(expectParents({{nested, a.modelId()}, {pc2, nested.modelId()}}), QString());
        removeObject(a, nested);
        // With A's link gone, parentId answers B; pc1 is unaffected.
        QCOMPARE(expectParents({{nested, b.modelId()}, {pc1, b.modelId()}}), QString());

        // Removed locations take their subtrees along.
        directory.removeObjects(root, [](const NetworkObject&) { return true; });
        // Removing both locations clears every parent link, including nested, which sat under
        // both.
        QCOMPARE(expectParents({{a, 0}, {b, 0}, {nested, 0}, {pc1, 0}, {pc2, 0}}), QString());
        QVERIFY(!directory.hasObjects());

        // Added again: the map has no stale entries to get in the way.
        directory.addOrUpdateObject(a, root);
        directory.addOrUpdateObject(pc1, a);
        // B has not been added again and still reports 0.
        QCOMPARE(expectParents({{a, 0}, {pc1, a.modelId()}, {b, 0}}), QString());
    }

    void changeOfVanishedObject()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        directory.addOrUpdateObject(a, directory.rootObject());
        // Adding the host leaves a change for A pending.
        directory.addOrUpdateObject(host(QStringLiteral("pc1")), a);

        SignalLog log(&directory);
        QSignalSpy changedSpy(&directory, &NetworkObjectDirectory::objectChanged);
        directory.removeObjects(directory.rootObject(), [](const NetworkObject&) { return true; });
        QVERIFY(changedSpy.wait(TestEnvironment::ConditionTimeout));
        // A is removed at once from row 0; when the timer then fires, the pending change for A
        // finds no row and reports -1.
        QCOMPARE(log.takeEntries(), QStringList({removal(0, 0), removed, change(0, -1)}));
    }

    void addBelowUnknownParent()
    {
        MemoryDirectory directory;
        SignalLog log(&directory);
        // ignoreMessage makes QtTest expect this critical message and fail if it is not logged.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("parent .* does not exist for object")));
        directory.addOrUpdateObject(host(QStringLiteral("pc1")), location(QStringLiteral("nowhere")));
        // An unknown parent adds nothing and sends no signals.
        QVERIFY(log.entries.isEmpty());
        QCOMPARE(directory.childCount(0), 0);

        // A host never holds children.
        const auto pc = host(QStringLiteral("pc2"));
        directory.addOrUpdateObject(pc, directory.rootObject());
        // A host as parent gets the same critical message.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("does not exist for object")));
        directory.addOrUpdateObject(host(QStringLiteral("pc3")), pc);
        // The root still holds only pc2.
        QCOMPARE(directory.childCount(0), 1);
    }

    void parentUidOfBackEndIsKept()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        directory.addOrUpdateObject(a, directory.rootObject());
        const auto otherParent = QUuid::createUuid();
        const NetworkObject pc(Type::Host, QStringLiteral("pc1"), {}, {}, {}, {}, otherParent);
        directory.addOrUpdateObject(pc, a);
        // A parent uid the object already carries is kept, while one left null is filled with the
        // parent's uid, as addLocationsBelowRoot shows.
        QCOMPARE(directory.object(a.modelId(), pc.modelId()).parentUid(), otherParent);
    }

    void setUpdateInterval()
    {
        MemoryDirectory directory;
        auto timer = updateTimer(directory);
        // 9 leaves the update timer stopped.
        directory.setUpdateInterval(9);
        QVERIFY(!timer->isActive());
        directory.setUpdateInterval(10);
        QVERIFY(timer->isActive());
        // 10 starts the timer with an interval of 10000 ms, so the value is in seconds.
        QCOMPARE(timer->interval(), 10000);
        directory.setUpdateInterval(60);
        QCOMPARE(timer->interval(), 60000);
        directory.setUpdateInterval(0);
        // 0 stops the timer.
        QVERIFY(!timer->isActive());
    }

    void queries()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("Room A"));
        const auto b = location(QStringLiteral("Room B"));
        const auto pc1 = host(QStringLiteral("PC1"), QStringLiteral("pc1"));
        const auto pc2 = host(QStringLiteral("pc2"), QStringLiteral("pc2"));
        const auto label = NetworkObject(Type::Label, QStringLiteral("pc1"));
        directory.source = {a, b};
        // Fills the root from source; the hosts and the label are then added directly.
        directory.update();
        directory.addOrUpdateObject(pc1, a);
        directory.addOrUpdateObject(label, a);
        directory.addOrUpdateObject(pc2, b);
        // The directory is no longer empty, so the queries below do not run update() again.
        QCOMPARE(directory.updateCount, 1);

        QCOMPARE(directory.queryObjects(Type::Host, Attribute::None, {}).size(), 2);
        // Type::None matches every type: two locations, two hosts and the label make 5; the root
        // is not counted.
        QCOMPARE(directory.queryObjects(Type::None, Attribute::None, {}).size(), 5);
        // Name matching ignores case, so "pc1" finds PC1, and the label is excluded by the type.
        QCOMPARE(names(directory.queryObjects(Type::Host, Attribute::Name, QStringLiteral("pc1"))), QStringList({QStringLiteral("PC1")}));
        // With Type::None, the host PC1 and the label pc1 both match.
        QCOMPARE(directory.queryObjects(Type::None, Attribute::Name, QStringLiteral("PC1")).size(), 2);
        // The FQDN query matches the stored short name pc2 by its first label.
        QCOMPARE(names(directory.queryObjects(Type::Host, Attribute::HostAddress, QStringLiteral("pc2.school.invalid"))),
                 QStringList({QStringLiteral("pc2")}));
        // The root is never returned by a query.
        QVERIFY(directory.queryObjects(Type::Root, Attribute::None, {}).isEmpty());
        QCOMPARE(directory.updateCount, 1);

        QCOMPARE(directory.queryObjectAttribute(pc2.uid(), Attribute::Name), QVariant(QStringLiteral("pc2")));
        // ParentUid returns the uid the directory set when linking the host below B.
        QCOMPARE(directory.queryObjectAttribute(pc2.uid(), Attribute::ParentUid), QVariant(b.uid()));

        QCOMPARE(names(directory.queryParents(directory.object(a.modelId(), pc1.modelId()))), QStringList({QStringLiteral("Room A")}));
        // Neither a top-level object nor the root has any parents.
        QVERIFY(directory.queryParents(directory.object(0, a.modelId())).isEmpty());
        QVERIFY(directory.queryParents(directory.rootObject()).isEmpty());
        QCOMPARE(directory.updateCount, 1);
    }

    void queriesUpdateEmptyDirectory()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        directory.source = {a};

        // On an empty directory, queryParents runs update() first, even for the root.
        QCOMPARE(directory.queryParents(directory.rootObject()), NetworkObjectList());
        QCOMPARE(directory.updateCount, 1);
        // The directory now holds A, so this query runs no further update.
        QCOMPARE(names(directory.queryObjects(Type::Location, Attribute::None, {})), QStringList({QStringLiteral("A")}));
        QCOMPARE(directory.updateCount, 1);
    }

    void fetchObjectsMarksPopulated()
    {
        MemoryDirectory directory;
        const auto a = location(QStringLiteral("A"));
        directory.source = {a};
        // Fetching the root of the empty directory runs update() but does not mark the new
        // location populated.
        directory.fetchObjects(directory.rootObject());
        QCOMPARE(directory.updateCount, 1);
        QVERIFY(!directory.objects(directory.rootObject()).constFirst().isPopulated());

        // Fetching A marks it populated without running update().
        directory.fetchObjects(a);
        QCOMPARE(directory.updateCount, 1);
        QVERIFY(directory.objects(directory.rootObject()).constFirst().isPopulated());

        // The populated flag survives a later update of the same object.
        directory.update();
        // update() replaces the root level with the same object, which stays populated.
        QVERIFY(directory.objects(directory.rootObject()).constFirst().isPopulated());
    }
};

CORLAN_TEST_GUILESS_MAIN(NetworkObjectDirectoryTest)

#include "test_networkobjectdirectory.moc"
