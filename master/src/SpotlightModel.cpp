/*
 * Keeps a list of control interface handles and filters the source model down to the rows whose
 * interface is one of them, matched by object identity. Adding or removing a handle sets its
 * update mode and re-runs the filter; setRealtime changes the mode of every listed handle. When
 * the source model resets or loses rows, followSourceInterfaces compares the list with the
 * interfaces the innermost model now holds. It swaps replaced handles for their successors, found
 * by directory uid, and stops the handles it drops.
 */
#include "SpotlightModel.h"

#include <QSet>

#include <algorithm>

#include "ComputerControlListModel.h"
#include "ComputerImages.h"

SpotlightModel::SpotlightModel(QAbstractItemModel* sourceModel, QObject* parent) :
    QSortFilterProxyModel(parent)
{
    setSourceModel(sourceModel);

    // A reload of the computer list replaces every interface; handles kept from before would hold
    // their (possibly live) connections open while matching no row, so they follow their computers.
    if (sourceModel) {
        connect(sourceModel, &QAbstractItemModel::modelReset, this, &SpotlightModel::followSourceInterfaces);
        connect(sourceModel, &QAbstractItemModel::rowsRemoved, this, &SpotlightModel::followSourceInterfaces);
    }
}

void SpotlightModel::addComputer(const ComputerControlInterface::Pointer& controlInterface)
{
    // A null handle is ignored. The same computer added twice is listed twice, and removeComputer
    // drops every copy.
    if (controlInterface.isNull()) {
        return;
    }
    m_controlInterfaces.append(controlInterface);
    controlInterface->setUpdateMode(updateMode());
    invalidateRowsFilter();
}

void SpotlightModel::removeComputer(const ComputerControlInterface::Pointer& controlInterface)
{
    if (controlInterface.isNull()) {
        return;
    }
    m_controlInterfaces.removeIf([&](const ComputerControlInterface::Pointer& listed) {
        return listed.data() == controlInterface.data();
    });
    // The handle falls back to monitoring mode even if it was not listed.
    controlInterface->setUpdateMode(ComputerControlInterface::UpdateMode::Monitoring);
    invalidateRowsFilter();
}

void SpotlightModel::setRealtime(bool enabled)
{
    m_realtime = enabled;
    // Only listed handles change mode; handles removed earlier stay in monitoring mode.
    for (const auto& controlInterface : std::as_const(m_controlInterfaces)) {
        controlInterface->setUpdateMode(updateMode());
    }
}

void SpotlightModel::setImageSize(const QSize& size)
{
    m_imageSize = size;
    if (rowCount() > 0) {
        // Every row is told its decoration changed, so the view fetches images at the new size.
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DisplayRole, Qt::DecorationRole});
    }
}

QVariant SpotlightModel::data(const QModelIndex& index, int role) const
{
    if (!mapToSource(index).isValid()) {
        return {};
    }
    if (role == Qt::DecorationRole) {
        return computerImage(this, index, m_imageSize);
    }
    return QSortFilterProxyModel::data(index, role);
}

bool SpotlightModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto controlInterface = sourceModel()
                                      ->index(sourceRow, 0, sourceParent)
                                      .data(ComputerControlListModel::ControlInterfaceRole)
                                      .value<ComputerControlInterface::Pointer>();
    if (controlInterface.isNull()) {
        return false;
    }
    // The list is searched linearly for each source row the filter checks.
    return std::any_of(m_controlInterfaces.cbegin(), m_controlInterfaces.cend(),
                       [&](const ComputerControlInterface::Pointer& listed) { return listed.data() == controlInterface.data(); });
}

ComputerControlInterface::UpdateMode SpotlightModel::updateMode() const
{
    return m_realtime ? ComputerControlInterface::UpdateMode::Live : ComputerControlInterface::UpdateMode::Monitoring;
}

ComputerControlInterfaceList SpotlightModel::currentInterfaces() const
{
    auto* model = sourceModel();
    // Walks down any chain of proxy models. The list then comes from the innermost model and
    // includes rows that a proxy in between filters out.
    while (auto* proxy = qobject_cast<QAbstractProxyModel*>(model)) {
        model = proxy->sourceModel();
    }
    if (auto* listModel = qobject_cast<ComputerControlListModel*>(model)) {
        return listModel->computerControlInterfaces();
    }

    // For any other innermost model, only its top-level rows with a non-null interface count.
    ComputerControlInterfaceList interfaces;
    for (int row = 0; model && row < model->rowCount(); ++row) {
        const auto controlInterface = model->index(row, 0)
                                          .data(ComputerControlListModel::ControlInterfaceRole)
                                          .value<ComputerControlInterface::Pointer>();
        if (controlInterface) {
            interfaces.append(controlInterface);
        }
    }
    return interfaces;
}

void SpotlightModel::followSourceInterfaces()
{
    const auto current = currentInterfaces();
    QSet<const ComputerControlInterface*> currentObjects;
    for (const auto& controlInterface : current) {
        currentObjects.insert(controlInterface.data());
    }

    bool changed = false;
    ComputerControlInterfaceList followed;
    ComputerControlInterfaceList released;
    // Example: listed A is still current, B has been replaced by B2 with the same uid, and C is
    // gone. Then followed holds A and B2, released holds B and C, and B2 takes the current update
    // mode.
    for (const auto& listed : std::as_const(m_controlInterfaces)) {
        if (currentObjects.contains(listed.data())) {
            followed.append(listed);
            continue;
        }
        changed = true;
        released.append(listed);
        // A computer hidden by a filter keeps its interface and stays listed above; one whose
        // interface was replaced is found again by its directory uid.
        const auto uid = listed->computer().networkObjectUid();
        const auto successor = std::find_if(current.cbegin(), current.cend(), [&](const auto& controlInterface) {
            return controlInterface->computer().networkObjectUid() == uid;
        });
        if (successor != current.cend()) {
            followed.append(*successor);
            (*successor)->setUpdateMode(updateMode());
        }
    }

    // Nothing was released, so the list and the filter stay as they are. The signal still goes out
    // because the rows shown may differ after the reset.
    if (!changed) {
        Q_EMIT computersRefreshed();
        return;
    }

    m_controlInterfaces = followed;
    // The list model gave these up, so no row will ever show them again: their connections end now
    // rather than with the last copy of the handle.
    for (const auto& controlInterface : std::as_const(released)) {
        controlInterface->stop();
    }
    // Re-runs the filter so that successors' rows pass and released handles' rows drop out.
    invalidateRowsFilter();
    Q_EMIT computersRefreshed();
}
