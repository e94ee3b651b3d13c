#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QtTest>

#include "ComputerTreeView.h"
#include "TestEnvironment.h"

namespace
{

// Counts the size hints the tree asks for.
class CountingDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        ++sizeHints;
        return QStyledItemDelegate::sizeHint(option, index);
    }

    mutable int sizeHints{0};
};

void fill(QStandardItemModel& model)
{
    model.setColumnCount(2);
    for (int row = 0; row < 3; ++row) {
        model.appendRow(
            {new QStandardItem(QStringLiteral("PC%1").arg(row)), new QStandardItem(QStringLiteral("00:00:00"))});
    }
}

QList<int> rowHeights(const QTreeView& view, const QStandardItemModel& model)
{
    QList<int> heights;
    for (int row = 0; row < model.rowCount(); ++row) {
        heights.append(view.visualRect(model.index(row, 0)).height());
    }
    return heights;
}

}

// The select panel's tree: hidden, it works out no row heights for data changes; shown again, its
// rows are as tall as a plain tree view's of the same data.
class ComputerTreeViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hiddenRowsAreLaidOutWhenShown()
    {
        QStandardItemModel model;
        fill(model);
        ComputerTreeView view;
        auto* delegate = new CountingDelegate(&view);
        view.setItemDelegate(delegate);
        view.setModel(&model);
        view.resize(400, 300);
        QStandardItemModel plainModel;
        fill(plainModel);
        QTreeView plain;
        plain.setModel(&plainModel);
        plain.resize(400, 300);
        view.show();
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        QCOMPARE(rowHeights(view, model), rowHeights(plain, plainModel));

        view.hide();
        delegate->sizeHints = 0;
        for (int second = 1; second <= 30; ++second) {
            model.item(1, 1)->setText(QStringLiteral("00:00:%1").arg(second, 2, 10, QLatin1Char('0')));
        }
        QCOMPARE(delegate->sizeHints, 0);

        // A change that makes a row taller while nobody sees it.
        QFont large = view.font();
        large.setPointSize(large.pointSize() * 3);
        for (auto* changed : {&model, &plainModel}) {
            changed->item(1, 1)->setData(large, Qt::FontRole);
            changed->item(1, 1)->setText(QStringLiteral("00:00:31"));
        }
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(rowHeights(view, model), rowHeights(plain, plainModel));
        QVERIFY(rowHeights(view, model).at(1) > rowHeights(view, model).at(0));

        // Shown, a change is laid out at once, as in a plain tree view.
        for (auto* changed : {&model, &plainModel}) {
            changed->item(2, 0)->setData(large, Qt::FontRole);
        }
        QCOMPARE(rowHeights(view, model), rowHeights(plain, plainModel));
        QCOMPARE(rowHeights(view, model).at(2), rowHeights(view, model).at(1));
    }
};

CORLAN_TEST_MAIN(ComputerTreeViewTest)

#include "test_computertreeview.moc"
