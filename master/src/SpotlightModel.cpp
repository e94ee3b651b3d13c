#include "SpotlightModel.h"

#include "ComputerControlListModel.h"
#include "SlideshowModel.h"

SpotlightModel::SpotlightModel(QAbstractItemModel* sourceModel, QObject* parent) :
    QSortFilterProxyModel(parent)
{
    setSourceModel(sourceModel);
}

void SpotlightModel::addComputer(const ComputerControlInterface::Pointer& controlInterface)
{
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
    controlInterface->setUpdateMode(ComputerControlInterface::UpdateMode::Monitoring);
    invalidateRowsFilter();
}

void SpotlightModel::setRealtime(bool enabled)
{
    m_realtime = enabled;
    for (const auto& controlInterface : std::as_const(m_controlInterfaces)) {
        controlInterface->setUpdateMode(updateMode());
    }
}

void SpotlightModel::setImageSize(const QSize& size)
{
    m_imageSize = size;
    if (rowCount() > 0) {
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
    return std::any_of(m_controlInterfaces.cbegin(), m_controlInterfaces.cend(),
                       [&](const ComputerControlInterface::Pointer& listed) { return listed.data() == controlInterface.data(); });
}

ComputerControlInterface::UpdateMode SpotlightModel::updateMode() const
{
    return m_realtime ? ComputerControlInterface::UpdateMode::Live : ComputerControlInterface::UpdateMode::Monitoring;
}
