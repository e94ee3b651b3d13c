#pragma once

#include <QHash>
#include <QJsonArray>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointF>
#include <QTimer>
#include <QUuid>

// An icon-mode list view whose items can be dragged to places of their own. Places are kept per
// item uid and in grid units (cells including spacing), so an arrangement follows sorting,
// filtering, items coming and going and a change of the thumbnail size. It also refreshes a
// tooltip on screen when the data under it changes, and paints changed cells together, at most
// every changed-cells interval (40 ms unless set): a classroom's pictures change each second,
// each at its own time, and painting them one by one would pay a whole paint for every cell.
class FlexibleListView : public QListView
{
    Q_OBJECT
public:
    static constexpr int DefaultChangedCellsInterval = 40;

    explicit FlexibleListView(QWidget* parent = nullptr);

    void setUidRole(int role);

    int uidRole() const
    {
        return m_uidRole;
    }

    bool flexible() const;
    void setFlexible(bool enabled);

    QJsonArray savePositions() const;
    void loadPositions(const QJsonArray& positions);
    void alignToGrid();

    const QHash<QUuid, QPointF>& positions() const
    {
        return m_positions;
    }

    QSizeF effectiveGridSize() const;
    QPointF toGridPoint(QPoint position) const;
    QPoint toItemPosition(QPointF gridPoint) const;

    void doItemsLayout() override;

    void setChangedCellsInterval(int milliseconds);

protected:
    void updatePositions();
    void restorePositions();
    void takeUpChangedCells();

    bool viewportEvent(QEvent* event) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;

private:
    QUuid uidAt(int row) const;

    int m_uidRole{Qt::UserRole};
    QHash<QUuid, QPointF> m_positions;
    QPoint m_lastToolTipPosition;
    QHash<QPersistentModelIndex, QList<int>> m_changedCells;
    QTimer m_changedCellsTimer;
};
