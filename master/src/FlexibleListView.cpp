/*
 * A list view that, in free movement, keeps each item's position by a uid read from a model role.
 * Positions are held in grid steps, the largest cell plus spacing, so they survive changes in cell
 * size; updatePositions records them after the user moves items, doItemsLayout reapplies them
 * after each layout, and savePositions and loadPositions exchange them as JSON. dataChanged also
 * gathers repaints of single cells behind a single-shot timer, skips changes that only touch the
 * tooltip or uid roles, and shows an updated tooltip again while the cursor stays still.
 */
#include "FlexibleListView.h"

#include <QCursor>
#include <QHelpEvent>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <utility>

FlexibleListView::FlexibleListView(QWidget* parent) :
    QListView(parent)
{
    // The view emits this after the user drags items, so the stored positions follow each drop.
    connect(this, &QListView::indexesMoved, this, &FlexibleListView::updatePositions);
    m_changedCellsTimer.setSingleShot(true);
    m_changedCellsTimer.setInterval(DefaultChangedCellsInterval);
    connect(&m_changedCellsTimer, &QTimer::timeout, this, &FlexibleListView::takeUpChangedCells);
}

void FlexibleListView::setChangedCellsInterval(int milliseconds)
{
    // A negative interval counts as 0.
    m_changedCellsTimer.setInterval(qMax(0, milliseconds));
}

void FlexibleListView::setUidRole(int role)
{
    m_uidRole = role;
}

bool FlexibleListView::flexible() const
{
    return movement() == QListView::Free;
}

void FlexibleListView::setFlexible(bool enabled)
{
    setMovement(enabled ? QListView::Free : QListView::Static);
    // Laying out again at once applies the stored positions in free mode, and the static layout
    // otherwise.
    doItemsLayout();
}

QJsonArray FlexibleListView::savePositions() const
{
    QJsonArray positions;
    for (auto it = m_positions.constBegin(); it != m_positions.constEnd(); ++it) {
        // Positions are written in grid steps, not pixels, next to their uid as a string.
        positions.append(QJsonObject{{QStringLiteral("uid"), it.key().toString()},
                                     {QStringLiteral("x"), it.value().x()},
                                     {QStringLiteral("y"), it.value().y()}});
    }
    return positions;
}

void FlexibleListView::loadPositions(const QJsonArray& positions)
{
    m_positions.clear();
    for (const auto& element : positions) {
        const auto object = element.toObject();
        const auto uid = QUuid::fromString(object.value(QStringLiteral("uid")).toString());
        // Entries without a readable uid are dropped; a missing x or y reads as 0. The loaded
        // positions apply at the next layout.
        if (!uid.isNull()) {
            m_positions[uid] =
                QPointF(object.value(QStringLiteral("x")).toDouble(), object.value(QStringLiteral("y")).toDouble());
        }
    }
}

void FlexibleListView::alignToGrid()
{
    if (model() == nullptr) {
        return;
    }
    for (int row = 0; row < model()->rowCount(); ++row) {
        const auto uid = uidAt(row);
        const auto it = m_positions.find(uid);
        if (uid.isNull() || it == m_positions.end()) {
            continue;
        }
        // std::round rounds halves away from zero.
        const QPointF aligned(qMax(0.0, std::round(it->x())), qMax(0.0, std::round(it->y())));
        *it = aligned;
        setPositionForIndex(toItemPosition(aligned), model()->index(row, 0));
    }
}

QSizeF FlexibleListView::effectiveGridSize() const
{
    const auto s = spacing();
    if (model() != nullptr && model()->rowCount() > 0) {
        int width = -1;
        int height = -1;
        for (int row = 0; row < model()->rowCount(); ++row) {
            const auto rect = rectForIndex(model()->index(row, 0));
            // The widest and the tallest cell of all rows, plus the spacing, make one step: cells
            // of 100 by 80 with spacing 6 give 106 by 86.
            width = qMax(width, rect.right() - rect.left() + 1);
            height = qMax(height, rect.bottom() - rect.top() + 1);
        }
        return {double(width + s), double(height + s)};
    }
    if (iconSize().width() > 0 && iconSize().height() > 0) {
        return {double(iconSize().width() + s), double(iconSize().height() + s)};
    }
    // With no rows and no icon size, the step is spacing plus 1, which stays above zero for a
    // spacing of 0 or more.
    return {double(s + 1), double(s + 1)};
}

QPointF FlexibleListView::toGridPoint(QPoint position) const
{
    const auto step = effectiveGridSize();
    const auto s = spacing();
    // With steps of 106 by 86 and spacing 6, the pixel point 218, 92 gives 2.0, 1.0.
    return {(position.x() - s) / step.width(), (position.y() - s) / step.height()};
}

QPoint FlexibleListView::toItemPosition(QPointF gridPoint) const
{
    const auto step = effectiveGridSize();
    const auto s = spacing();
    // The inverse, truncated to whole pixels and held at 0 before the spacing is added: 2.0, 1.0
    // gives 218, 92 again.
    return {qMax(0, int(gridPoint.x() * step.width())) + s, qMax(0, int(gridPoint.y() * step.height())) + s};
}

void FlexibleListView::doItemsLayout()
{
    QListView::doItemsLayout();
    // Only free movement keeps positions apart from the list view's own flow.
    if (flexible()) {
        restorePositions();
    }
}

void FlexibleListView::updatePositions()
{
    if (!flexible() || model() == nullptr) {
        return;
    }
    for (int row = 0; row < model()->rowCount(); ++row) {
        const auto uid = uidAt(row);
        if (!uid.isNull()) {
            // Rows without a uid keep no position.
            m_positions[uid] = toGridPoint(rectForIndex(model()->index(row, 0)).topLeft());
        }
    }
}

void FlexibleListView::restorePositions()
{
    if (model() == nullptr) {
        return;
    }
    for (int row = 0; row < model()->rowCount(); ++row) {
        const auto uid = uidAt(row);
        const auto it = m_positions.constFind(uid);
        if (!uid.isNull() && it != m_positions.constEnd()) {
            setPositionForIndex(toItemPosition(*it), model()->index(row, 0));
        }
    }
}

bool FlexibleListView::viewportEvent(QEvent* event)
{
    const auto result = QAbstractItemView::viewportEvent(event);
    if (event->type() == QEvent::ToolTip) {
        // The position is kept only for a tooltip the view handled, so dataChanged below re-shows
        // just those.
        m_lastToolTipPosition = result ? static_cast<QHelpEvent*>(event)->pos() : QPoint();
    }
    return result;
}

void FlexibleListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    // A computer's tooltip (its session's uptime) changes every second: repainting its cell for
    // that would paint each cell twice as often as its picture changes.
    const auto painted = roles.isEmpty() || std::any_of(roles.cbegin(), roles.cend(), [this](int role) {
                             return role != Qt::ToolTipRole && role != m_uidRole;
                         });
    if (painted && uniformItemSizes()) {
        if (topLeft == bottomRight && isVisible()) {
            // Its size stays the one all cells share, so only its painting is due, which waits
            // for the cells changing meanwhile. No roles stand for all of them.
            const auto cell = m_changedCells.find(QPersistentModelIndex(topLeft));
            // Empty roles mean every role: the first change stores its roles, a later empty list
            // widens the entry to every role, and an entry already at every role stays that way.
            if (cell == m_changedCells.end()) {
                m_changedCells.insert(QPersistentModelIndex(topLeft), roles);
            } else if (roles.isEmpty()) {
                cell->clear();
            } else if (!cell->isEmpty()) {
                for (const auto role : roles) {
                    if (!cell->contains(role)) {
                        cell->append(role);
                    }
                }
            }
            // The running timer is not restarted, so a cell is painted at most one interval after
            // its first pending change.
            if (!m_changedCellsTimer.isActive()) {
                m_changedCellsTimer.start();
            }
        } else {
            // The list view's own step would give each changed item the one size all items
            // share, which they already have, building a whole style option per change to do so.
            QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        }
    } else if (painted) {
        QListView::dataChanged(topLeft, bottomRight, roles);
    }

    if (roles.contains(m_uidRole)) {
        // A changed uid means the row now belongs to another item, whose stored position is
        // applied.
        restorePositions();
    }

    if (!m_lastToolTipPosition.isNull() && (roles.isEmpty() || roles.contains(Qt::ToolTipRole))) {
        const auto globalPosition = viewport()->mapToGlobal(m_lastToolTipPosition);
        if (QCursor::pos() == globalPosition) {
            const auto index = indexAt(m_lastToolTipPosition);
            // The tooltip is shown again with its new text only while the cursor stays where it
            // was and the item under it lies in the changed rows; once the cursor has moved, the
            // position is forgotten.
            if (index.isValid() && topLeft.row() <= index.row() && index.row() <= bottomRight.row()) {
                QHelpEvent toolTip(QEvent::ToolTip, m_lastToolTipPosition, globalPosition);
                // Sent through viewportEvent, which records the position again for the next
                // change.
                viewportEvent(&toolTip);
            }
        } else {
            m_lastToolTipPosition = {};
        }
    }
}

void FlexibleListView::takeUpChangedCells()
{
    // The pending cells are taken before painting, so changes arriving meanwhile start a new
    // batch.
    const auto changed = std::exchange(m_changedCells, {});
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
        // A cell removed meanwhile has gone with its row.
        if (it.key().isValid() && it.key().model() == model()) {
            QAbstractItemView::dataChanged(it.key(), it.key(), it.value());
        }
    }
}

QUuid FlexibleListView::uidAt(int row) const
{
    // A row without a uuid in that role gives a null uid, which the callers skip.
    return model()->index(row, 0).data(m_uidRole).toUuid();
}
