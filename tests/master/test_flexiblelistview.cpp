/*
 * Checks FlexibleListView's free placement and its batched repainting against a QStandardItemModel
 * of three items, each with its uid in Qt::UserRole and a fixed size hint. The View subclass makes
 * protected steps public, so tests can set a position, record all positions, restore them or flush
 * changed cells on demand instead of waiting for timers. Positions move between the view's
 * uid-keyed table and JSON arrays of objects with uid, x and y, which the positions helper builds.
 * Paint counting works at two levels: CountingDelegate counts per-row delegate paints, and
 * PaintCounter counts viewport paint events. Together they tell one batched repaint from several.
 */
#include <QJsonObject>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QtTest>

#include "FlexibleListView.h"
#include "TestEnvironment.h"

namespace
{

// Makes the protected steps reachable.
class View : public FlexibleListView
{
public:
    using FlexibleListView::restorePositions;
    using FlexibleListView::takeUpChangedCells;
    using FlexibleListView::updatePositions;
    using QListView::rectForIndex;
    using QListView::setPositionForIndex;
};

// Counts the paint events of a widget.
class PaintCounter : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        // Passes every event on, so installing the counter never changes what the view does.
        return QObject::eventFilter(watched, event);
    }

    int paints{0};
};

// Counts the paints of each row.
class CountingDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Counts by row number, so a removed or moved row is counted under its current row.
        ++paints[index.row()];
        QStyledItemDelegate::paint(painter, option, index);
    }

    mutable QMap<int, int> paints;
};

// Stores the uid both as display text and under Qt::UserRole, which is where the view and the
// tests look it up.
QStandardItem* item(const QUuid& uid, QSize size)
{
    auto* item = new QStandardItem(uid.toString());
    item->setData(uid, Qt::UserRole);
    item->setSizeHint(size);
    return item;
}

}

// Places by uid in grid units over a plain item model whose items have fixed sizes.
class FlexibleListViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_model.reset(new QStandardItemModel);
        m_view.reset(new View);
        m_view->setViewMode(QListView::IconMode);
        m_view->setSpacing(5);
        m_view->setUniformItemSizes(true);
        // Wide enough that three 165-pixel steps fit side by side without wrapping.
        m_view->resize(1000, 800);
        for (const auto& uid : {m_a, m_b, m_c}) {
            m_model->appendRow(item(uid, QSize(160, 140)));
        }
        m_view->setModel(m_model.get());
        m_view->doItemsLayout();
    }

    // Largest item 160x140, spacing 5: a step of 165x145; the place scales with the items.
    void gridExample()
    {
        QCOMPARE(m_view->effectiveGridSize(), QSizeF(165, 145));
        // An item position is spacing plus grid point times step. For example, x 335 = 5 + 2 × 165
        // and y 150 = 5 + 1 × 145.
        QCOMPARE(m_view->toGridPoint(QPoint(335, 150)), QPointF(2.0, 1.0));
        QCOMPARE(m_view->toItemPosition(QPointF(2.0, 1.0)), QPoint(335, 150));

        m_view->setFlexible(true);
        const auto b = m_model->index(1, 0);
        // Moves row 1 by hand, as a drag would. updatePositions then records it in grid units.
        m_view->setPositionForIndex(QPoint(335, 150), b);
        m_view->updatePositions();
        QCOMPARE(m_view->positions().value(m_b), QPointF(2.0, 1.0));
        // Every row gets a place, not only the moved one.
        QCOMPARE(m_view->positions().size(), 3);

        // The thumbnails grow.
        for (int row = 0; row < m_model->rowCount(); ++row) {
            m_model->item(row)->setSizeHint(QSize(200, 170));
        }
        m_view->doItemsLayout();
        QCOMPARE(m_view->effectiveGridSize(), QSizeF(205, 175));
        // The grid point (2, 1) stays fixed while the step grows: 5 + 2 × 205 = 415 and 5 + 1 ×
        // 175 = 180.
        QCOMPARE(m_view->rectForIndex(b).topLeft(), QPoint(415, 180));
    }

    // Places follow the uid when rows are sorted or others are removed.
    void placesFollowUids()
    {
        // Places c at (0, 2) and a at (3, 0). b is left without a place.
        m_view->loadPositions(positions({{m_c, QPointF(0, 2)}, {m_a, QPointF(3, 0)}}));
        m_view->setFlexible(true);
        // c sits in row 2 at 5 + 2 × 145 = 295.
        QCOMPARE(m_view->rectForIndex(m_model->index(2, 0)).topLeft(), QPoint(5, 295));

        m_model->removeRow(1);
        m_model->sort(0, Qt::DescendingOrder);
        m_view->doItemsLayout();
        // Looks rows up by uid, because sorting and removal have changed the row numbers.
        const auto rowOf = [&](const QUuid& uid) {
            return m_model->match(m_model->index(0, 0), Qt::UserRole, uid).value(0);
        };
        QCOMPARE(m_view->rectForIndex(rowOf(m_c)).topLeft(), QPoint(5, 295));
        // a sits at grid column 3: 5 + 3 × 165 = 500.
        QCOMPARE(m_view->rectForIndex(rowOf(m_a)).topLeft(), QPoint(500, 5));

        // Off keeps the table; on again restores the places.
        m_view->setFlexible(false);
        QCOMPARE(m_view->positions().size(), 2);
        m_view->setFlexible(true);
        QCOMPARE(m_view->rectForIndex(rowOf(m_c)).topLeft(), QPoint(5, 295));
    }

    void alignToGrid()
    {
        // The expected values show 1.4 rounding to 1, -0.6 ending at 0 rather than -1, 2.5 going
        // up to 3 and 0.49 going down to 0.
        m_view->loadPositions(positions({{m_a, QPointF(1.4, -0.6)}, {m_b, QPointF(2.5, 0.49)}}));
        m_view->alignToGrid();
        QCOMPARE(m_view->positions().value(m_a), QPointF(1, 0));
        QCOMPARE(m_view->positions().value(m_b), QPointF(3, 0));
        // Aligning also moves the item: grid column 1 gives x = 5 + 165 = 170.
        QCOMPARE(m_view->rectForIndex(m_model->index(0, 0)).topLeft(), QPoint(170, 5));
    }

    void loadAndSave()
    {
        // Five entries: a uid that does not parse, no uid at all, a twice with the second entry
        // later, and b with a string x and no y.
        QJsonArray array{QJsonObject{{QStringLiteral("uid"), QStringLiteral("not a uid")}, {QStringLiteral("x"), 1}},
                         QJsonObject{{QStringLiteral("x"), 1}, {QStringLiteral("y"), 1}},
                         QJsonObject{{QStringLiteral("uid"), m_a.toString()}, {QStringLiteral("x"), 1}, {QStringLiteral("y"), 2}},
                         QJsonObject{{QStringLiteral("uid"), m_a.toString()}, {QStringLiteral("x"), 4.5}, {QStringLiteral("y"), 0.25}},
                         QJsonObject{{QStringLiteral("uid"), m_b.toString()}, {QStringLiteral("x"), QStringLiteral("2")}}};
        m_view->loadPositions(array);
        QCOMPARE(m_view->positions().size(), 2);
        // The later of the two entries for a wins.
        QCOMPARE(m_view->positions().value(m_a), QPointF(4.5, 0.25));
        // A non-numeric x and a missing y both read as 0.
        QCOMPARE(m_view->positions().value(m_b), QPointF(0, 0));

        const auto saved = m_view->savePositions();
        QCOMPARE(saved.size(), 2);
        for (const auto& element : saved) {
            const auto object = element.toObject();
            // Each saved object carries exactly these three keys.
            QCOMPARE(object.keys(), (QStringList{QStringLiteral("uid"), QStringLiteral("x"), QStringLiteral("y")}));
            // uids are written in braced form and must read back through QUuid::fromString.
            QVERIFY(object.value(QStringLiteral("uid")).toString().startsWith(QLatin1Char('{')));
            const auto uid = QUuid::fromString(object.value(QStringLiteral("uid")).toString());
            QCOMPARE(QPointF(object.value(QStringLiteral("x")).toDouble(), object.value(QStringLiteral("y")).toDouble()),
                     m_view->positions().value(uid));
        }
    }

    // An item without a uid is never recorded or moved.
    void nullUid()
    {
        // A fourth row whose uid is null. Only the three real uids may get places.
        m_model->appendRow(item(QUuid(), QSize(160, 140)));
        m_view->setFlexible(true);
        m_view->updatePositions();
        QCOMPARE(m_view->positions().size(), 3);
        QVERIFY(!m_view->positions().contains(QUuid()));
    }

    void emptyModelGrid()
    {
        // With no items, the step comes from the icon size plus spacing: 100 + 5 and 60 + 5.
        m_model->clear();
        m_view->setIconSize(QSize(100, 60));
        QCOMPARE(m_view->effectiveGridSize(), QSizeF(105, 65));
        m_view->setIconSize(QSize(0, 0));
        // A zero icon size gives a 6 × 6 step, not 5 × 5.
        QCOMPARE(m_view->effectiveGridSize(), QSizeF(6, 6));
        // Negative grid points land on the first row and column.
        QCOMPARE(m_view->toItemPosition(QPointF(-2, -1)), QPoint(5, 5));
    }

    // A new tooltip (or uid) leaves the cell as painted; anything else paints it again.
    void tooltipChangeDoesNotRepaint()
    {
        auto* delegate = new CountingDelegate(m_view.get());
        m_view->setItemDelegate(delegate);
        m_view->show();
        // Paint counts only mean something once the window is on screen and its first paint is
        // done.
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
        QTRY_VERIFY(delegate->paints.value(0) > 0 && delegate->paints.value(1) > 0);

        delegate->paints.clear();
        // Only the tooltip of row 1 changes. The assertions below expect no repaint for it.
        m_model->item(1)->setData(QStringLiteral("up 00:00:01"), Qt::ToolTipRole);
        // Row 0's new text is the sign that the view has painted what was due.
        m_model->item(0)->setData(QStringLiteral("renamed"), Qt::DisplayRole);
        QTRY_VERIFY(delegate->paints.value(0) > 0);
        QCOMPARE(delegate->paints.value(1), 0);

        // A decoration change on the same row has to be painted.
        m_model->item(1)->setData(QColor(Qt::red), Qt::DecorationRole);
        QTRY_VERIFY(delegate->paints.value(1) > 0);
    }

    // Cells changed one after the other are painted together once their interval is over; a
    // change of their size (without uniform sizes) is laid out at once.
    void changedCellsArePaintedTogether()
    {
        auto* delegate = new CountingDelegate(m_view.get());
        m_view->setItemDelegate(delegate);
        // Ten minutes: the timer never fires during the test, so only takeUpChangedCells can
        // release the pending cells.
        m_view->setChangedCellsInterval(600000);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
        QTRY_VERIFY(delegate->paints.value(0) > 0 && delegate->paints.value(2) > 0);

        PaintCounter counter;
        m_view->viewport()->installEventFilter(&counter);
        delegate->paints.clear();
        m_model->item(0)->setData(QColor(Qt::red), Qt::DecorationRole);
        QCoreApplication::processEvents();
        m_model->item(2)->setData(QColor(Qt::blue), Qt::DecorationRole);
        QCoreApplication::processEvents();
        // Neither change is painted while its interval is still running.
        QCOMPARE(delegate->paints.value(0), 0);
        QCOMPARE(delegate->paints.value(2), 0);

        m_view->takeUpChangedCells();
        QTRY_VERIFY(delegate->paints.value(0) > 0 && delegate->paints.value(2) > 0);
        // Both cells arrive in a single viewport paint event.
        QCOMPARE(counter.paints, 1);

        // A cell whose row went before its turn is left out.
        delegate->paints.clear();
        m_model->item(1)->setData(QColor(Qt::green), Qt::DecorationRole);
        // The row is removed after its change is queued and before the flush. The flush must still
        // go through.
        m_model->removeRow(1);
        m_view->takeUpChangedCells();

        // An interval of 0 lets a change be painted without an explicit flush.
        m_view->setChangedCellsInterval(0);
        delegate->paints.clear();
        m_model->item(0)->setData(QColor(Qt::yellow), Qt::DecorationRole);
        QTRY_VERIFY(delegate->paints.value(0) > 0);
    }

    // A data change lays the changed cell out as a plain list view does, with or without the size
    // all cells share.
    void changedCellKeepsItsPlace_data()
    {
        QTest::addColumn<bool>("uniform");
        QTest::newRow("uniform sizes") << true;
        QTest::newRow("sizes of their own") << false;
    }

    void changedCellKeepsItsPlace()
    {
        QFETCH(bool, uniform);

        // A plain QListView set up the same way serves as the reference for where each cell must
        // end up.
        QListView plain;
        plain.setViewMode(QListView::IconMode);
        plain.setSpacing(5);
        plain.resize(1000, 800);
        QStandardItemModel plainModel;
        for (const auto& uid : {m_a, m_b, m_c}) {
            plainModel.appendRow(item(uid, QSize(160, 140)));
        }
        for (auto* view : std::initializer_list<QListView*>{&plain, m_view.get()}) {
            view->setUniformItemSizes(uniform);
            view->setModel(view == &plain ? &plainModel : m_model.get());
            view->doItemsLayout();
        }

        for (auto* model : {&plainModel, m_model.get()}) {
            // Row 1 gets a new size and a new text, and row 2 a new decoration. Both models
            // receive the same changes.
            model->item(1)->setData(QSize(300, 60), Qt::SizeHintRole);
            model->item(1)->setData(QStringLiteral("a longer name"), Qt::DisplayRole);
            model->item(2)->setData(QColor(Qt::red), Qt::DecorationRole);
        }
        for (int row = 0; row < m_model->rowCount(); ++row) {
            QCOMPARE(m_view->visualRect(m_model->index(row, 0)), plain.visualRect(plainModel.index(row, 0)));
        }
        // With uniform sizes the cell keeps the shared 160 × 140. Without them it takes its own
        // 300 × 60.
        QCOMPARE(m_view->visualRect(m_model->index(1, 0)).size(), uniform ? QSize(160, 140) : QSize(300, 60));
    }

private:
    // Builds the JSON form that loadPositions reads, one object with uid, x and y per entry.
    static QJsonArray positions(const QList<QPair<QUuid, QPointF>>& entries)
    {
        QJsonArray array;
        for (const auto& entry : entries) {
            array.append(QJsonObject{{QStringLiteral("uid"), entry.first.toString()},
                                     {QStringLiteral("x"), entry.second.x()},
                                     {QStringLiteral("y"), entry.second.y()}});
        }
        return array;
    }

    // Created once together with the test object and shared by all its test functions.
    const QUuid m_a{QUuid::createUuid()};
    const QUuid m_b{QUuid::createUuid()};
    const QUuid m_c{QUuid::createUuid()};
    std::unique_ptr<QStandardItemModel> m_model;
    std::unique_ptr<View> m_view;
};

CORLAN_TEST_MAIN(FlexibleListViewTest)

#include "test_flexiblelistview.moc"
