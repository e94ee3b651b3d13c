#include "ComputerTreeView.h"

#include <utility>

void ComputerTreeView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    if (isVisible()) {
        QTreeView::dataChanged(topLeft, bottomRight, roles);
        return;
    }

    m_layoutOutdated = true;
    // What the tree adds to this is only the rows' heights and their child markers, which the
    // layout on showing works out again; editors and accessibility still hear of the change.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

void ComputerTreeView::showEvent(QShowEvent* event)
{
    if (std::exchange(m_layoutOutdated, false)) {
        scheduleDelayedItemsLayout();
    }
    QTreeView::showEvent(event);
}
