/*
 * Checks the model chain that shows a network object directory: a tree model over the directory,
 * an overlay model that adds columns and per-object override values, a filter proxy, and a
 * checkable proxy that keeps check states by uid. Before each test, init builds a fresh
 * DirectoryCore from the fixture's objects, takes its scripted TestDirectory and the configured
 * directory, and runs one update(). Tests then replace the scripted object list and call update()
 * again so the models react. QAbstractItemModelTester instances in fatal mode re-check each model
 * after every change. render() turns a model into text such as "R1(pc1,pc2)", and find() looks an
 * item up by its path of names.
 */
#include <QAbstractItemModelTester>
#include <QStandardItemModel>
#include <QtTest>

#include "CheckableItemProxyModel.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "MasterTestSupport.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "NetworkObjectFilterProxyModel.h"
#include "NetworkObjectOverlayDataModel.h"
#include "NetworkObjectTreeModel.h"
#include "TestEnvironment.h"

using namespace MasterTestSupport;

namespace
{

// With Fatal, any broken model contract that QAbstractItemModelTester finds aborts the run at once
// instead of only being logged.
constexpr auto Fatal = QAbstractItemModelTester::FailureReportingMode::Fatal;

// Extra column values that follow the row's text, so a test can tell where a cell ended up.
class LengthColumnModel : public ExtraColumnsProxyModel
{
public:
    // One extra column named "Length" is appended after the source's own columns, so a one-column
    // QStandardItemModel source gives a column count of 2.
    LengthColumnModel()
    {
        appendColumn(QStringLiteral("Length"));
    }

    // The extra cell is computed on each call from the text in column 0 of the same row and
    // parent, and nothing is stored: "ccc" gives 3, and a child named "child" gives 5.
    QVariant extraColumnData(const QModelIndex& parent, int row, int extraColumn, int role) const override
    {
        // Only DisplayRole has a value; every other role of the extra column is an invalid
        // QVariant.
        if (role != Qt::DisplayRole) {
            return {};
        }
        return index(row, 0, parent).data().toString().size();
    }
};

}

// Each slot gets its own DirectoryCore through init and cleanup, so changes to the scripted
// objects in one test do not reach the next.
class NetworkObjectModelsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // The fixture's full object list seeds the scripted directory; tests later replace that
        // list through m_script->setObjects().
        m_core.reset(new DirectoryCore(QStringLiteral("ModelsTest"), m_fixture.objects()));
        m_script = m_core->script();
        QVERIFY(m_script);
        // The models read from the directory that the manager reports as configured; m_script is
        // only used to change what that directory will deliver.
        m_directory = m_core->core().networkObjectDirectoryManager()->configuredDirectory();
        QVERIFY(m_directory);
        // The first update() loads the seeded objects into the directory before any model is built
        // on it.
        m_directory->update();
    }

    void cleanup()
    {
        // Destroying the core also ends what m_script and m_directory point to; the next init sets
        // both again before any use.
        m_core.reset();
    }

    void treeModelAnswersFromTheDirectory()
    {
        NetworkObjectTreeModel model(m_directory);

        // Not fetched yet: an expander, no rows. (The tester below walks and fetches the tree.)
        const auto h = model.index(1, 0);
        // Row 1 of the top level is H, in the fixture's top-level order R1, H, R2, note.
        QCOMPARE(h.data().toString(), QStringLiteral("H"));
        // Before fetchMore, a location reports zero rows but hasChildren() and canFetchMore() are
        // both true, which is what a view needs to draw an expander and fetch lazily.
        QCOMPARE(model.rowCount(h), 0);
        QVERIFY(model.hasChildren(h));
        QVERIFY(model.canFetchMore(h));
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // H's two children must arrive as two rowsInserted signals and no modelReset; a reset
        // would make views drop their expansion and selection.
        model.fetchMore(h);
        QVERIFY(!model.canFetchMore(h));
        QCOMPARE(model.rowCount(h), 2);
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(reset.count(), 0);

        QAbstractItemModelTester tester(&model, Fatal);
        // The tester has fetched everything by now; the four top rows are R1, H, R2 and the label
        // note.
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.columnCount(), 1);
        // Header text exists only for horizontal section 0 in DisplayRole; other sections, the
        // vertical orientation and other roles give invalid values.
        QCOMPARE(model.headerData(0, Qt::Horizontal), QVariant(QStringLiteral("Locations/Computers")));
        QVERIFY(!model.headerData(1, Qt::Horizontal).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());

        // hR1 is the location named R1 nested inside H; its parent is H, and H's parent is the
        // invalid root index.
        const auto hR1 = model.index(0, 0, h);
        QCOMPARE(model.parent(hR1), h);
        QCOMPARE(model.parent(h), QModelIndex());
        QCOMPARE(hR1.data(NetworkObjectModel::UidRole).toUuid(), m_fixture.hR1.uid());
        QCOMPARE(hR1.data(NetworkObjectModel::TypeRole).value<NetworkObject::Type>(), NetworkObject::Type::Location);
        QVERIFY(!hR1.data(Qt::DecorationRole).isValid());

        // A location fetched and empty has no expander; computers and labels never have one.
        const auto r2 = model.index(2, 0);
        // R2 has no children in the fixture, so once it is fetched its expander is gone.
        model.fetchMore(r2);
        QVERIFY(!model.hasChildren(r2));
        QVERIFY(!model.hasChildren(model.index(3, 0)));
        // Fetching R1 (row 0) makes pc1 reachable; computers report their host address through
        // HostAddressRole and have no children.
        model.fetchMore(model.index(0, 0));
        const auto pc1 = model.index(0, 0, model.index(0, 0));
        QCOMPARE(pc1.data(NetworkObjectModel::HostAddressRole).toString(), QStringLiteral("pc1.lab"));
        QVERIFY(!model.hasChildren(pc1));

        // A removed object answers nothing, not stale data.
        const auto staleR2 = model.index(2, 0);
        // The new list leaves out only r2, so after update() the top level shrinks from four rows
        // to three.
        m_script->setObjects({m_fixture.r1, m_fixture.pc1, m_fixture.pc2, m_fixture.h, m_fixture.hR1, m_fixture.pc3,
                              m_fixture.pc4, m_fixture.label});
        m_directory->update();
        QCOMPARE(model.rowCount(), 3);
        // Row 2 now holds note, yet the old index yields no data: an index made for a removed
        // object is not reinterpreted as whatever now sits at its row.
        QVERIFY(!model.data(staleR2).isValid());
        QCOMPARE(render(&model), QStringLiteral("R1(pc1,pc2),H(R1(pc3),pc4),note"));
    }

    void rootOnlyDirectory()
    {
        // An empty object list leaves only the invisible root, and the tester checks that a model
        // with no rows at all is consistent.
        m_script->setObjects({});
        m_directory->update();
        NetworkObjectTreeModel model(m_directory);
        QAbstractItemModelTester tester(&model, Fatal);
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.hasChildren());
    }

    void renameReachesExactlyThatItem()
    {
        NetworkObjectTreeModel model(m_directory);
        QAbstractItemModelTester tester(&model, Fatal);
        // R1 is fetched so that pc1 exists in the model before the rename arrives.
        model.fetchMore(model.index(0, 0));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        auto objects = m_fixture.objects();
        // The replacement keeps pc1's uid and its parent uid r1 and changes only the name, so the
        // model is expected to report a change of this item rather than a removal and an
        // insertion.
        objects[1] = NetworkObject(NetworkObject::Type::Host, QStringLiteral("pc1 renamed"), QStringLiteral("pc1.lab"), {},
                                   {}, m_fixture.pc1.uid(), m_fixture.r1.uid());
        m_script->setObjects(objects);
        m_directory->update();

        const auto pc1 = model.index(0, 0, model.index(0, 0));
        // QTRY_VERIFY spins the event loop, because the dataChanged notification may come after
        // update() returns.
        QTRY_VERIFY(!changed.isEmpty());
        // Any emitted range passes if its parent is pc1's parent and its rows include pc1's row,
        // so other dataChanged signals do not make the check fail.
        QVERIFY(std::any_of(changed.cbegin(), changed.cend(), [&pc1](const QList<QVariant>& arguments) {
            const auto topLeft = arguments.at(0).toModelIndex();
            const auto bottomRight = arguments.at(1).toModelIndex();
            return topLeft.parent() == pc1.parent() && topLeft.row() <= pc1.row() && pc1.row() <= bottomRight.row();
        }));
        // pc1 is the index taken after the update but resolved by position, and it now shows the
        // new name, so the rename kept the row in place.
        QCOMPARE(pc1.data().toString(), QStringLiteral("pc1 renamed"));
    }

    void extraColumnsFollowTheSource()
    {
        QStandardItemModel source;
        // Three top-level rows, each with one child called "child", in unsorted order so that the
        // later sort moves them.
        for (const auto* name : {"ccc", "a", "bb"}) {
            auto* item = new QStandardItem(QString::fromLatin1(name));
            item->appendRow(new QStandardItem(QStringLiteral("child")));
            source.appendRow(item);
        }
        LengthColumnModel model;
        model.setSourceModel(&source);
        // The tester is attached before sorting, so it also checks the layout change that sort()
        // emits.
        QAbstractItemModelTester tester(&model, Fatal);

        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Length"));
        QCOMPARE(model.index(0, 1).data().toInt(), 3);
        QCOMPARE(model.index(0, 1, model.index(0, 0)).data().toInt(), 5);
        // Cells of an extra column are leaves: they have no children even where column 0 of the
        // same row has some.
        QVERIFY(!model.hasChildren(model.index(0, 1)));
        QCOMPARE(model.rowCount(model.index(0, 1)), 0);
        // An extra cell below row 2 reports column 0 of row 2 as its parent, following the rule
        // that parents sit in column 0.
        QCOMPARE(model.parent(model.index(0, 1, model.index(2, 0))), model.index(2, 0));

        // Sorting the source is a layout change: persistent cells of the extra column move with
        // their rows.
        const QPersistentModelIndex extraCell = model.index(0, 1);
        const QPersistentModelIndex nameCell = model.index(0, 0);
        // Sorting by column 0 gives a, bb, ccc, which moves ccc from row 0 to row 2.
        source.sort(0);
        QCOMPARE(nameCell.data().toString(), QStringLiteral("ccc"));
        QVERIFY(extraCell.isValid());
        QCOMPARE(extraCell.column(), 1);
        // The persistent extra cell is now at row 2 next to ccc, and its value 3 shows it moved
        // with its row instead of staying at row 0, where "a" would give 1.
        QCOMPARE(extraCell.row(), 2);
        QCOMPARE(extraCell.data().toInt(), 3);
    }

    void extraColumnsPassFetchingThrough()
    {
        NetworkObjectTreeModel tree(m_directory);
        // Two extra column names after the tree's single column give three columns; indices 1 and
        // 2 are the extra ones.
        NetworkObjectOverlayDataModel overlay({QStringLiteral("User"), QStringLiteral("Logged in since")});
        overlay.setSourceModel(&tree);

        const auto h = overlay.index(1, 0);
        QVERIFY(overlay.canFetchMore(h));
        // Only column 0 forwards canFetchMore to the tree; an extra column never fetches.
        QVERIFY(!overlay.canFetchMore(overlay.index(1, 1)));
        QCOMPARE(overlay.rowCount(h), 0);
        // Fetching through the overlay reaches the tree, and H's two rows then appear in the
        // overlay.
        overlay.fetchMore(h);
        QAbstractItemModelTester tester(&overlay, Fatal);
        QCOMPARE(overlay.rowCount(h), 2);
        // columnCount under a child parent also counts the extra columns.
        QCOMPARE(overlay.columnCount(h), 3);
        QCOMPARE(overlay.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Logged in since"));
    }

    void overlayValues()
    {
        // Locations that come back are loaded whole (see wholeChainWhileTheDirectoryChanges).
        m_script->setLazy(false);
        m_directory->update();
        NetworkObjectTreeModel tree(m_directory);
        NetworkObjectOverlayDataModel overlay({QStringLiteral("User"), QStringLiteral("Logged in since")});
        overlay.setSourceModel(&tree);
        QAbstractItemModelTester tester(&overlay, Fatal);
        // R1 is fetched so that pc1, the first child of the first top row, is present.
        overlay.fetchMore(overlay.index(0, 0));
        const auto pc1 = overlay.index(0, 0, overlay.index(0, 0));
        QSignalSpy changed(&overlay, &QAbstractItemModel::dataChanged);

        // Column 0: a new value is announced once, naming its role; the same value again is not.
        QVERIFY(overlay.setData(pc1, QStringLiteral("Alice's PC"), Qt::DisplayRole));
        QCOMPARE(changed.count(), 1);
        // The third signal argument is the list of changed roles, and it names only DisplayRole.
        QCOMPARE(changed.at(0).at(2).value<QList<int>>(), QList<int>{Qt::DisplayRole});
        QCOMPARE(pc1.data().toString(), QStringLiteral("Alice's PC"));
        // Setting the same value again still returns true but emits nothing, so the count stays at
        // 1.
        QVERIFY(overlay.setData(pc1, QStringLiteral("Alice's PC"), Qt::DisplayRole));
        QCOMPARE(changed.count(), 1);
        // The uid stays the directory's.
        QCOMPARE(pc1.data(NetworkObjectModel::UidRole).toUuid(), m_fixture.pc1.uid());
        // An invalid override lets the source show through.
        QVERIFY(overlay.setData(pc1, QVariant(), Qt::DisplayRole));
        // With the override removed, column 0 shows the directory's name pc1 again.
        QCOMPARE(pc1.data().toString(), QStringLiteral("pc1"));

        // Extra columns: display role only; a value only in the second leaves the first invalid.
        const auto session = pc1.siblingAtColumn(2);
        QVERIFY(overlay.setData(session, QStringLiteral("00:59:59"), Qt::DisplayRole));
        QCOMPARE(changed.last().at(0).toModelIndex(), session);
        QCOMPARE(session.data().toString(), QStringLiteral("00:59:59"));
        // Column 1 ("User") was never set and stays invalid; each extra column holds its own
        // value.
        QVERIFY(!pc1.siblingAtColumn(1).data().isValid());
        QVERIFY(!session.data(Qt::ToolTipRole).isValid());
        // setData on an extra column refuses every role except DisplayRole and returns false.
        QVERIFY(!overlay.setData(session, QStringLiteral("x"), Qt::ToolTipRole));
        // Extra columns of other rows, here H's, have no value.
        QVERIFY(!overlay.index(1, 1).data().isValid());

        // Values are kept by uid: the computer leaves and comes back with its values.
        m_script->setObjects({m_fixture.r1, m_fixture.pc2, m_fixture.h, m_fixture.r2});
        m_directory->update();
        m_script->setObjects(m_fixture.objects());
        m_directory->update();
        // The returned pc1 is found again by its names, because indexes taken earlier may no
        // longer be valid; its column 2 still holds the value set before the removal.
        const auto back = find(&overlay, {QStringLiteral("R1"), QStringLiteral("pc1")});
        QVERIFY(back.isValid());
        QCOMPARE(back.siblingAtColumn(2).data().toString(), QStringLiteral("00:59:59"));
    }

    void filter_data()
    {
        // Each row gives the four filter settings and the expected render() text of the filtered
        // tree.
        QTest::addColumn<QStringList>("locations");
        QTest::addColumn<QStringList>("excludedHosts");
        QTest::addColumn<bool>("emptyExcluded");
        QTest::addColumn<bool>("computersExcluded");
        QTest::addColumn<QString>("shown");

        const QStringList none;
        const QStringList r1{QStringLiteral("R1")};
        // The label note is shown in every row; none of these settings hides labels.
        QTest::newRow("no filter") << none << none << false << false << "R1(pc1,pc2),H(R1(pc3),pc4),R2,note";
        // The location filter matches names at any depth: the top-level R1 and H's nested R1 both
        // stay, and H stays as an ancestor, while its own computer pc4 and the unlisted R2 are
        // dropped.
        QTest::newRow("location R1") << r1 << none << false << false << "R1(pc1,pc2),H(R1(pc3)),note";
        QTest::newRow("names are case-sensitive") << QStringList{QStringLiteral("r1")} << none << false << false << "note";
        QTest::newRow("location H") << QStringList{QStringLiteral("H")} << none << false << false << "H(R1(pc3),pc4),note";
        // PC1.LAB matches pc1.lab, so addresses compare without regard to case, unlike location
        // names in the row above.
        QTest::newRow("addresses are case-insensitive")
            << none << QStringList{QStringLiteral("PC1.LAB"), QStringLiteral("pc4.lab")} << false << false
            << "R1(pc2),H(R1(pc3)),R2,note";
        // R2 is the fixture's only empty location, so excluding empty locations removes R2 alone.
        QTest::newRow("empty locations excluded") << none << none << true << false << "R1(pc1,pc2),H(R1(pc3),pc4),note";
        // pc3 is hidden by its address, but H's R1 stays: a location counts as empty by what the
        // directory holds, not by what the filter leaves.
        QTest::newRow("hidden computer keeps its location")
            << none << QStringList{QStringLiteral("pc3.lab")} << true << false << "R1(pc1,pc2),H(R1,pc4),note";
        // A location named in the location filter is shown even when it is empty and empty
        // locations are excluded.
        QTest::newRow("listed empty location") << QStringList{QStringLiteral("R2")} << none << true << false << "R2,note";
        // Excluding computers keeps every location, including those that then show no children.
        QTest::newRow("computers excluded") << none << none << false << true << "R1,H(R1),R2,note";
    }

    void filter()
    {
        QFETCH(QStringList, locations);
        QFETCH(QStringList, excludedHosts);
        QFETCH(bool, emptyExcluded);
        QFETCH(bool, computersExcluded);
        QFETCH(QString, shown);

        NetworkObjectTreeModel tree(m_directory);
        NetworkObjectOverlayDataModel overlay({QStringLiteral("User")});
        overlay.setSourceModel(&tree);
        NetworkObjectFilterProxyModel filter;
        filter.setSourceModel(&overlay);
        // The tester is attached before the setters, so each reset they cause is checked as well.
        QAbstractItemModelTester tester(&filter, Fatal);

        // The settings are applied one after another on a live model, and only the state after the
        // last one is compared.
        filter.setLocationFilter(locations);
        filter.setExcludedHostAddresses(excludedHosts);
        filter.setEmptyLocationsExcluded(emptyExcluded);
        filter.setComputersExcluded(computersExcluded);
        QCOMPARE(render(&filter), shown);
    }

    void filterSetterAlwaysResets()
    {
        NetworkObjectTreeModel tree(m_directory);
        NetworkObjectFilterProxyModel filter;
        filter.setSourceModel(&tree);
        QSignalSpy reset(&filter, &QAbstractItemModel::modelReset);
        // Each setter resets the model whatever value it gets, so two calls give two modelReset
        // signals.
        filter.setEmptyLocationsExcluded(false);
        filter.setLocationFilter({});
        QCOMPARE(reset.count(), 2);
    }

    void checkStates()
    {
        NetworkObjectTreeModel tree(m_directory);
        NetworkObjectFilterProxyModel filter;
        filter.setSourceModel(&tree);
        // Check states are keyed by the value each item returns for UidRole.
        CheckableItemProxyModel model(NetworkObjectModel::UidRole);
        // Items whose TypeRole equals Label are exempt from check states.
        model.setException(NetworkObjectModel::TypeRole, QVariant::fromValue(NetworkObject::Type::Label));
        model.setSourceModel(&filter);
        QAbstractItemModelTester tester(&model, Fatal);

        // Reads a check state by path; CheckStateRole comes back as an int and is cast to
        // Qt::CheckState.
        const auto state = [&model](const QStringList& path) {
            return Qt::CheckState(find(&model, path).data(Qt::CheckStateRole).toInt());
        };
        const auto h = find(&model, {QStringLiteral("H")});

        // Checking H checks everything below it, nested levels included.
        QVERIFY(model.setData(h, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(state({QStringLiteral("H"), QStringLiteral("R1"), QStringLiteral("pc3")}), Qt::Checked);
        QCOMPARE(state({QStringLiteral("H"), QStringLiteral("pc4")}), Qt::Checked);

        // One computer less: its parent is partially checked, and so is H.
        QVERIFY(model.setData(find(&model, {QStringLiteral("H"), QStringLiteral("pc4")}), Qt::Unchecked, Qt::CheckStateRole));
        // H now has an unchecked computer (pc4) and a checked one (pc3 under R1), so it is
        // partially checked, while H/R1, whose only child is still checked, stays Checked.
        QCOMPARE(state({QStringLiteral("H")}), Qt::PartiallyChecked);
        QCOMPARE(state({QStringLiteral("H"), QStringLiteral("R1")}), Qt::Checked);

        // The last checked computer of a location unchecked: the location is unchecked.
        QVERIFY(model.setData(find(&model, {QStringLiteral("H"), QStringLiteral("R1"), QStringLiteral("pc3")}), Qt::Unchecked,
                              Qt::CheckStateRole));
        // With pc3 unchecked, no computer under H is checked any more, so H/R1 and H both become
        // Unchecked rather than partial.
        QCOMPARE(state({QStringLiteral("H"), QStringLiteral("R1")}), Qt::Unchecked);
        QCOMPARE(state({QStringLiteral("H")}), Qt::Unchecked);

        // A state set to its current value emits nothing.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // setData still returns true when the state does not change.
        QVERIFY(model.setData(h, Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(changed.count(), 0);

        // Labels have no check box.
        const auto label = find(&model, {QStringLiteral("note")});
        QVERIFY(!model.flags(label).testFlag(Qt::ItemIsUserCheckable));
        QVERIFY(!label.data(Qt::CheckStateRole).isValid());

        // Saved: the checked, loaded items only, with braces.
        QVERIFY(model.setData(find(&model, {QStringLiteral("R1")}), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(model.setData(find(&model, {QStringLiteral("H"), QStringLiteral("pc4")}), Qt::Checked, Qt::CheckStateRole));
        // saveStates() gives a JSON array of uid strings whose order is not relied on, so the list
        // is sorted before the comparison.
        auto saved = model.saveStates().toVariantList();
        std::sort(saved.begin(), saved.end(), [](const QVariant& a, const QVariant& b) { return a.toString() < b.toString(); });
        QStringList expected;
        // Expected are R1, its two computers and pc4; the partially checked H is not saved, and
        // uids are written in the QUuid::WithBraces form.
        for (const auto& object : {m_fixture.r1, m_fixture.pc1, m_fixture.pc2, m_fixture.pc4}) {
            expected.append(object.uid().toString(QUuid::WithBraces));
        }
        expected.sort();
        QCOMPARE(QVariant(saved).toStringList(), expected);
    }

    void loadedStatesReachLateRows()
    {
        NetworkObjectTreeModel tree(m_directory);
        CheckableItemProxyModel model(NetworkObjectModel::UidRole);
        model.setSourceModel(&tree);

        // pc3 is not loaded yet; R1 (top level) is restored by its own entry.
        model.loadStates({m_fixture.pc3.uid().toString(QUuid::WithBraces), m_fixture.r1.uid().toString(QUuid::WithBraces)});
        // H can still fetch, which shows its rows did not exist yet when the states were loaded.
        QVERIFY(model.canFetchMore(find(&model, {QStringLiteral("H")})));
        // The tester walks the tree and so loads every location.
        QAbstractItemModelTester tester(&model, Fatal);
        QCOMPARE(render(&model), QStringLiteral("R1(pc1,pc2),H(R1(pc3),pc4),R2,note"));

        const auto state = [&model](const QStringList& path) {
            return Qt::CheckState(find(&model, path).data(Qt::CheckStateRole).toInt());
        };
        // pc1 was not listed; it is checked because R1 was restored as checked and pc1 appeared
        // under it later.
        QCOMPARE(state({QStringLiteral("R1"), QStringLiteral("pc1")}), Qt::Checked);
        QCOMPARE(state({QStringLiteral("H"), QStringLiteral("R1"), QStringLiteral("pc3")}), Qt::Checked);
        // H/R1 was not listed either; its only child pc3 is checked, so it shows Checked.
        QCOMPARE(state({QStringLiteral("H"), QStringLiteral("R1")}), Qt::Checked);
    }

    // The model tester walks the whole tree after every change and fetches each location it finds
    // unfetched, inside the change's notification; a location that a lazy directory adds later
    // would then be loaded while the tester still checks the insertion. So new locations are
    // added with an eager directory, and the lazy one adds and removes computers only.
    // Whatever the order of the saved list, a restored computer makes every location above it at
    // least partially checked.
    void loadOrderDoesNotMatter_data()
    {
        QTest::addColumn<bool>("locationFirst");
        QTest::newRow("location first") << true;
        QTest::newRow("computer first") << false;
    }

    void loadOrderDoesNotMatter()
    {
        QFETCH(bool, locationFirst);
        NetworkObjectTreeModel tree(m_directory);
        CheckableItemProxyModel model(NetworkObjectModel::UidRole);
        model.setSourceModel(&tree);
        // The tester is attached before loading, so every state change that loadStates() causes is
        // checked as it happens.
        QAbstractItemModelTester tester(&model, Fatal);

        const auto hR1 = m_fixture.hR1.uid().toString(QUuid::WithBraces);
        const auto pc3 = m_fixture.pc3.uid().toString(QUuid::WithBraces);
        // The same two uids in either order: the location H/R1 and its child pc3.
        model.loadStates(locationFirst ? QJsonArray{hR1, pc3} : QJsonArray{pc3, hR1});
        // H was never listed, but it has a checked descendant, so it is partially checked.
        QCOMPARE(Qt::CheckState(find(&model, {QStringLiteral("H")}).data(Qt::CheckStateRole).toInt()), Qt::PartiallyChecked);
        QCOMPARE(Qt::CheckState(find(&model, {QStringLiteral("H"), QStringLiteral("R1")}).data(Qt::CheckStateRole).toInt()),
                 Qt::Checked);
    }

    void wholeChainWhileTheDirectoryChanges_data()
    {
        QTest::addColumn<bool>("lazy");
        QTest::newRow("lazy") << true;
        QTest::newRow("eager") << false;
    }

    void wholeChainWhileTheDirectoryChanges()
    {
        QFETCH(bool, lazy);
        // In lazy mode H's rows are missing from the tree until something asks for them; in eager
        // mode they are there from the start, as the rowCount checks below show.
        m_script->setLazy(lazy);
        m_directory->update();

        NetworkObjectTreeModel tree(m_directory);
        NetworkObjectOverlayDataModel overlay({QStringLiteral("User"), QStringLiteral("Logged in since")});
        NetworkObjectFilterProxyModel filter;
        CheckableItemProxyModel checkable(NetworkObjectModel::UidRole);
        overlay.setSourceModel(&tree);
        filter.setSourceModel(&overlay);
        checkable.setException(NetworkObjectModel::TypeRole, QVariant::fromValue(NetworkObject::Type::Label));
        // The chain is tree, then overlay, then filter, then checkable, with labels exempt from
        // check states.
        checkable.setSourceModel(&filter);

        // Asking at the end of the chain loads locations in the directory as the filter judges
        // them: the top level's when the top level is shown, H's sub-location when H's rows are.
        const auto treeH = tree.index(1, 0);
        QCOMPARE(tree.rowCount(treeH), lazy ? 0 : 2);
        QCOMPARE(checkable.rowCount(), 4);
        // This is now 2 in both modes: in lazy mode the tree was filled by the question asked at
        // the end of the chain.
        QCOMPARE(tree.rowCount(treeH), 2);
        const auto treeHR1 = tree.index(0, 0, treeH);
        QCOMPARE(tree.rowCount(treeHR1), lazy ? 0 : 1);
        // find() goes down through H, and in a lazy tree this also loads H's nested R1.
        const auto hR1 = find(&checkable, {QStringLiteral("H"), QStringLiteral("R1")});
        QVERIFY(hR1.isValid());
        QCOMPARE(tree.rowCount(treeHR1), 1);
        QCOMPARE(checkable.rowCount(hR1), 1);

        // The testers are attached only after the first loads, so each one then checks its model
        // while the directory changes.
        QAbstractItemModelTester treeTester(&tree, Fatal);
        QAbstractItemModelTester overlayTester(&overlay, Fatal);
        QAbstractItemModelTester filterTester(&filter, Fatal);
        QAbstractItemModelTester checkableTester(&checkable, Fatal);
        // R2 is empty, so from here on it is filtered out, which is why no render below shows it.
        filter.setEmptyLocationsExcluded(true);

        // R1 is checked before the changes so that the new computer pc5 can be seen taking on that
        // state.
        QVERIFY(checkable.setData(find(&checkable, {QStringLiteral("R1")}), Qt::Checked, Qt::CheckStateRole));

        // A computer comes into the checked location (and is checked), another goes, a third is
        // renamed.
        const NetworkObject pc5(NetworkObject::Type::Host, QStringLiteral("pc5"), QStringLiteral("pc5.lab"), {}, {}, {},
                                m_fixture.r1.uid());
        auto objects = m_fixture.objects();
        objects.append(pc5);
        objects.removeOne(m_fixture.pc2);
        // pc4 keeps its uid and parent and only gets the name pc4b, so the change is a rename and
        // not a removal followed by an insertion.
        objects[objects.indexOf(m_fixture.pc4)] = NetworkObject(NetworkObject::Type::Host, QStringLiteral("pc4b"),
                                                                QStringLiteral("pc4.lab"), {}, {}, m_fixture.pc4.uid(),
                                                                m_fixture.h.uid());
        m_script->setObjects(objects);
        m_directory->update();
        // QTRY_COMPARE spins the event loop until the whole chain shows the new state.
        QTRY_COMPARE(render(&checkable), QStringLiteral("R1(pc1,pc5),H(R1(pc3),pc4b),note"));
        // pc5 is checked because it joined a location that was checked.
        QCOMPARE(Qt::CheckState(find(&checkable, {QStringLiteral("R1"), QStringLiteral("pc5")}).data(Qt::CheckStateRole).toInt()),
                 Qt::Checked);

        // The lazy case ends here; the comment above loadOrderDoesNotMatter_data explains why a
        // lazy directory adds no new locations.
        if (lazy) {
            return;
        }

        // A new location; then everything goes and comes back, with the check states.
        const NetworkObject r3(NetworkObject::Type::Location, QStringLiteral("R3"));
        // pc6 names r3 as its parent by uid, so R3 appears with one computer.
        const NetworkObject pc6(NetworkObject::Type::Host, QStringLiteral("pc6"), QStringLiteral("pc6.lab"), {}, {}, {}, r3.uid());
        objects.append({r3, pc6});
        m_script->setObjects(objects);
        m_directory->update();
        // R3 is rendered last, after note.
        QCOMPARE(render(&checkable), QStringLiteral("R1(pc1,pc5),H(R1(pc3),pc4b),note,R3(pc6)"));

        // Emptying the directory drops every row. Restoring the fixture rebuilds the tree, and
        // R1/pc2, which was checked before it was removed, is checked again because check states
        // are kept by uid.
        m_script->setObjects({});
        m_directory->update();
        QCOMPARE(checkable.rowCount(), 0);
        m_script->setObjects(m_fixture.objects());
        m_directory->update();
        QCOMPARE(render(&checkable), QStringLiteral("R1(pc1,pc2),H(R1(pc3),pc4),note"));
        QCOMPARE(Qt::CheckState(find(&checkable, {QStringLiteral("R1"), QStringLiteral("pc2")}).data(Qt::CheckStateRole).toInt()),
                 Qt::Checked);
    }

private:
    // Supplies the seed objects and the named objects that the tests compare against.
    Fixture m_fixture;
    QScopedPointer<DirectoryCore> m_core;
    // Non-owning pointers into m_core, valid only between init and cleanup.
    TestDirectory* m_script{nullptr};
    NetworkObjectDirectory* m_directory{nullptr};
};

CORLAN_TEST_MAIN(NetworkObjectModelsTest)

#include "test_networkobjectmodels.moc"
