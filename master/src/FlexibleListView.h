#pragma once

#include <QHash>
#include <QJsonArray>
#include <QListView>
#include <QPointF>
#include <QUuid>

// An icon-mode list view whose items can be dragged to places of their own. Places are kept per
// item uid and in grid units (cells including spacing), so an arrangement follows sorting,
// filtering, items coming and going and a change of the thumbnail size. It also refreshes a
// tooltip on screen when the data under it changes.
class FlexibleListView : public QListView
{
    Q_OBJECT
public:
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

protected:
    void updatePositions();
    void restorePositions();

    bool viewportEvent(QEvent* event) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;

private:
    QUuid uidAt(int row) const;

    int m_uidRole{Qt::UserRole};
    QHash<QUuid, QPointF> m_positions;
    QPoint m_lastToolTipPosition;
};
