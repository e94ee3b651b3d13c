/*
 * Builds a list model whose display, UID, grid sizing, visibility, sort order and aspect-ratio
 * settings are copied from the core configuration when the model is constructed. Its rows can be
 * reordered by drag and drop, using only the move action.
 */
#include "ComputerListModel.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"

// Every initializer dereferences CorlanCore::instance() and its configuration, so both must exist
// before a model is built.
ComputerListModel::ComputerListModel(QObject* parent) :
    QAbstractListModel(parent),
    m_displayRoleContent(CorlanCore::instance()->configuration()->computerDisplayRoleContent()),
    m_uidRoleContent(CorlanCore::instance()->configuration()->computerUidRoleContent()),
    m_gridSizingMode(CorlanCore::instance()->configuration()->computerMonitoringGridSizingMode()),
    m_visibilityMode(CorlanCore::instance()->configuration()->computerMonitoringVisibilityMode()),
    m_sortOrder(CorlanCore::instance()->configuration()->computerMonitoringSortOrder()),
    m_aspectRatio(CorlanCore::instance()->configuration()->computerMonitoringAspectRatio())
{
}

// Move is the only action offered for both dragging and dropping, so a drop reorders rows rather
// than copying them.
Qt::DropActions ComputerListModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

Qt::DropActions ComputerListModel::supportedDragActions() const
{
    return Qt::MoveAction;
}

Qt::ItemFlags ComputerListModel::flags(const QModelIndex& index) const
{
    // Rows are dragged; the gaps between them (the invalid index) take the drop.
    return QAbstractListModel::flags(index) | (index.isValid() ? Qt::ItemIsDragEnabled : Qt::ItemIsDropEnabled);
}
