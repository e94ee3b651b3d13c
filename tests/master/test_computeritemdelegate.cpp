/*
 * Checks a caching computer delegate against Qt's styled delegate by painting the same model in
 * two icon-mode list views and comparing the grabbed viewport images, first as laid out and then
 * after one change to a row or to the views. A second test checks that the delegate's per-computer
 * entry outlives the model row and goes when the test's own pointer to the computer is reset. A
 * third test asks a size-caching delegate for a tree cell's size hint, changes one thing the hint
 * depends on, and expects the cached answer to become the styled delegate's new one. The core is
 * built once for all tests and reset in cleanupTestCase, while the plugin folder lives until the
 * test object is destroyed.
 */
#include <QListView>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "ComputerItemDelegate.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "SizeCachingItemDelegate.h"
#include "TestEnvironment.h"

namespace
{

// A picture whose every pixel depends on the seed.
QImage picture(QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // Each channel wraps modulo 256, so at seed 1 pixel (0,0) is (31, 17, 3) and pixel
            // (1,0) is (38, 17, 4); pictures with different seeds compare unequal, which the grab
            // comparisons need in order to see a thumbnail change.
            image.setPixel(x, y, qRgb((x * 7 + seed * 31) % 256, (y * 5 + seed * 17) % 256, (x + y + seed * 3) % 256));
        }
    }
    return image;
}

// The styled delegate's painting in cells of the computer delegate's size: what a cell must look like.
class ReferenceDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Both views get cells of the computer delegate's size, so any difference in the grabs comes
    // from painting alone, not from layout.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return m_sizing.sizeHint(option, index);
    }

private:
    // Built with the same false argument as the delegate under test, so the two views' sizes
    // agree.
    ComputerItemDelegate m_sizing{false};
};

// Both views get identical settings, so that with the same model and size their layouts match and
// only the delegates' painting can differ.
void setUpView(QListView& view, QAbstractItemModel* model, QAbstractItemDelegate* delegate, QSize iconSize)
{
    view.setViewMode(QListView::IconMode);
    view.setUniformItemSizes(true);
    view.setFlow(QListView::LeftToRight);
    view.setWrapping(true);
    view.setTextElideMode(Qt::ElideRight);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setIconSize(iconSize);
    // The delegate is set before the model, so the first layout already uses it.
    view.setItemDelegate(delegate);
    view.setModel(model);
    // A fixed size makes both viewports wrap the three cells alike and grab images of equal size.
    view.resize(520, 320);
}

}

// The computer delegate keeps thumbnails and labels between paints: its cells must look like the
// styled delegate's, also right after a picture, a text or a size changed.
class ComputerItemDelegateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The plugin folder is made first, so it exists when the core is built.
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ComputerItemDelegateTest"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    // Each row names one change made after the first comparison; most of them touch row 1 only.
    void cellsLookLikeTheStyledDelegate_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("thumbnail") << QStringLiteral("thumbnail");
        QTest::newRow("thumbnail in place") << QStringLiteral("thumbnail in place");
        QTest::newRow("label") << QStringLiteral("label");
        QTest::newRow("elided label") << QStringLiteral("elided label");
        QTest::newRow("icon size") << QStringLiteral("icon size");
        QTest::newRow("selected") << QStringLiteral("selected");
        QTest::newRow("disabled") << QStringLiteral("disabled");
        QTest::newRow("font") << QStringLiteral("font");
        QTest::newRow("right to left") << QStringLiteral("right to left");
        QTest::newRow("high density thumbnail") << QStringLiteral("high density thumbnail");
        QTest::newRow("thumbnail wider than the icon size") << QStringLiteral("thumbnail wider than the icon size");
    }

    void cellsLookLikeTheStyledDelegate()
    {
        QFETCH(QString, change);

        // The thumbnails are made exactly this size, so only the high density and wider rows paint
        // a picture that differs from the icon size.
        const QSize iconSize(120, 68);
        QStandardItemModel model;
        QList<ComputerControlInterface::Pointer> computers;
        // Each row carries its own computer under ControlInterfaceRole and its own picture seed,
        // which is what the counts of 3 below are checked against.
        for (int i = 0; i < 3; ++i) {
            computers.append(ComputerControlInterface::Pointer::create(
                Computer(QUuid::createUuid(), QStringLiteral("PC%1").arg(i), QStringLiteral("pc%1.lab").arg(i))));
            auto* item = new QStandardItem(QStringLiteral("PC%1").arg(i));
            item->setData(picture(iconSize, i), Qt::DecorationRole);
            item->setData(QVariant::fromValue(computers.last()), ComputerControlListModel::ControlInterfaceRole);
            model.appendRow(item);
        }

        // The delegate's parent is the cached view, which deletes it; the reference delegate is
        // owned the same way.
        QListView cached;
        auto* delegate = new ComputerItemDelegate(false, &cached);
        setUpView(cached, &model, delegate, iconSize);
        QListView reference;
        setUpView(reference, &model, new ReferenceDelegate(&reference), iconSize);
        cached.show();
        reference.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cached));
        QVERIFY(QTest::qWaitForWindowExposed(&reference));

        // The views must already match before the change, so a later mismatch can only come from
        // the change.
        const auto before = cached.viewport()->grab().toImage();
        QCOMPARE(before, reference.viewport()->grab().toImage());
        // One paint is enough to fill an entry and a label for each of the three rows.
        QCOMPARE(delegate->cachedComputerCount(), 3);
        QCOMPARE(delegate->cachedLabelCount(), 3);

        // The middle cell is the one changed; the selection row selects the same index (1,0).
        auto* item = model.item(1);
        if (change == QStringLiteral("thumbnail")) {
            item->setData(picture(iconSize, 9), Qt::DecorationRole);
        } else if (change == QStringLiteral("thumbnail in place")) {
            // The same image object painted over: its contents changed, not its identity.
            auto image = item->data(Qt::DecorationRole).value<QImage>();
            // The copy is filled and stored back, so the model holds new contents for the row.
            image.fill(Qt::darkGreen);
            item->setData(image, Qt::DecorationRole);
        } else if (change == QStringLiteral("label")) {
            item->setText(QStringLiteral("Room 2"));
        } else if (change == QStringLiteral("elided label")) {
            // The view elides to the right, so the cached label must be cut off the same way as
            // the styled one.
            item->setText(QStringLiteral("a computer name far too long for the width of its cell"));
        } else if (change == QStringLiteral("icon size")) {
            // The thumbnails shrink to 80x45 before the icon size does, so both views lay out
            // again with pictures that fit.
            const QSize smaller(80, 45);
            for (int i = 0; i < model.rowCount(); ++i) {
                model.item(i)->setData(picture(smaller, i), Qt::DecorationRole);
            }
            cached.setIconSize(smaller);
            reference.setIconSize(smaller);
        } else if (change == QStringLiteral("selected")) {
            cached.selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select);
            reference.selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select);
        } else if (change == QStringLiteral("disabled")) {
            cached.setEnabled(false);
            reference.setEnabled(false);
        } else if (change == QStringLiteral("font")) {
            QFont font = cached.font();
            font.setPointSize(font.pointSize() + 4);
            font.setBold(true);
            cached.setFont(font);
            reference.setFont(font);
        } else if (change == QStringLiteral("right to left")) {
            cached.setLayoutDirection(Qt::RightToLeft);
            reference.setLayoutDirection(Qt::RightToLeft);
        } else if (change == QStringLiteral("high density thumbnail")) {
            // A 240x136 image with ratio 2 has a logical size of 120x68, the same as the icon
            // size.
            auto image = picture(iconSize * 2, 5);
            image.setDevicePixelRatio(2);
            item->setData(image, Qt::DecorationRole);
        } else if (change == QStringLiteral("thumbnail wider than the icon size")) {
            // A 160x68 picture, 40 pixels wider than the cell's icon area.
            item->setData(picture(QSize(iconSize.width() + 40, iconSize.height()), 6), Qt::DecorationRole);
        }

        // Waits for the layout a change may start.
        QImage after;
        // Polls for up to 20000 ms; the grab must differ from the one before the change, so a
        // frame painted before the change cannot pass, and must equal the reference.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                after = cached.viewport()->grab().toImage();
                return after != before && after == reference.viewport()->grab().toImage();
            },
            20000));
        // A fresh grab of the reference must still match the last grab of the cached view.
        QCOMPARE(after, reference.viewport()->grab().toImage());
    }

    // An entry lives as long as its computer.
    void entryGoesWithItsComputer()
    {
        QStandardItemModel model;
        auto computer = ComputerControlInterface::Pointer::create(Computer(QUuid::createUuid(), QStringLiteral("PC")));
        auto* item = new QStandardItem(QStringLiteral("PC"));
        item->setData(picture(QSize(64, 36), 1), Qt::DecorationRole);
        item->setData(QVariant::fromValue(computer), ComputerControlListModel::ControlInterfaceRole);
        model.appendRow(item);

        QListView view;
        auto* delegate = new ComputerItemDelegate(false, &view);
        setUpView(view, &model, delegate, QSize(64, 36));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Grabbing forces a paint, which is what fills the delegate's entry.
        view.viewport()->grab();
        QCOMPARE(delegate->cachedComputerCount(), 1);

        // Clearing the model drops the row, but the test's own pointer still holds the computer,
        // so the entry stays.
        model.clear();
        QCOMPARE(delegate->cachedComputerCount(), 1);
        computer.reset();
        QCOMPARE(delegate->cachedComputerCount(), 0);
    }

    // The remembered size of a tree cell is the styled delegate's, also after what it depends on changed.
    void sizeHintsFollowTheCell_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("longer text") << QStringLiteral("longer text");
        QTest::newRow("two lines") << QStringLiteral("two lines");
        QTest::newRow("font") << QStringLiteral("font");
        QTest::newRow("icon") << QStringLiteral("icon");
        QTest::newRow("check box") << QStringLiteral("check box");
        QTest::newRow("size hint role") << QStringLiteral("size hint role");
    }

    void sizeHintsFollowTheCell()
    {
        QFETCH(QString, change);

        // One item in a tree view; the options below are built by hand, as a view would pass them
        // to the delegate.
        QStandardItemModel model;
        auto* item = new QStandardItem(QStringLiteral("PC01"));
        model.appendRow(item);
        QTreeView view;
        view.setModel(&model);
        SizeCachingItemDelegate cached;
        QStyledItemDelegate reference;

        QStyleOptionViewItem option;
        option.initFrom(&view);
        option.widget = &view;
        // 16x16 is the decoration size both delegates see until the icon row raises it.
        option.decorationSize = QSize(16, 16);
        const auto index = model.index(0, 0);
        const auto before = cached.sizeHint(option, index);
        QCOMPARE(before, reference.sizeHint(option, index));
        // A second call returns the same size without adding a second entry.
        QCOMPARE(cached.sizeHint(option, index), before);
        QCOMPARE(cached.cachedSizeCount(), 1);

        if (change == QStringLiteral("longer text")) {
            item->setText(QStringLiteral("a computer with a much longer name"));
        } else if (change == QStringLiteral("two lines")) {
            item->setText(QStringLiteral("PC01\nRoom 2"));
        } else if (change == QStringLiteral("font")) {
            // The option carries its own font metrics, so they are rebuilt to match the doubled
            // point size.
            option.font.setPointSize(option.font.pointSize() * 2);
            option.fontMetrics = QFontMetrics(option.font);
        } else if (change == QStringLiteral("icon")) {
            item->setIcon(QIcon(QPixmap::fromImage(picture(QSize(32, 32), 1))));
            // The icon and the decoration size both grow to 32x32, as a view would pass them
            // together.
            option.decorationSize = QSize(32, 32);
        } else if (change == QStringLiteral("check box")) {
            item->setCheckable(true);
            item->setCheckState(Qt::Checked);
        } else if (change == QStringLiteral("size hint role")) {
            // The styled delegate returns a valid SizeHintRole value as the hint, so the cached
            // one must become 300x77.
            item->setSizeHint(QSize(300, 77));
        }

        const auto after = cached.sizeHint(option, index);
        // Every change must move the hint, so an answer kept from before the change fails here.
        QVERIFY(after != before);
        QCOMPARE(after, reference.sizeHint(option, index));
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(ComputerItemDelegateTest)
#include "test_computeritemdelegate.moc"
