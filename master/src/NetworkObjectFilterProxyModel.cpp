/*
 * Filters the directory tree: passes() judges hosts by the computers switch, the excluded
 * addresses and whether a listed location lies above them, and judges locations and desktop groups
 * after loading their children. Every setter resets the proxy so each row is judged again, and
 * setSourceModel() hooks row insertions and removals so containers whose verdict rests on their
 * children are re-checked.
 */
#include "NetworkObject.h"
#include "NetworkObjectFilterProxyModel.h"
#include "NetworkObjectModel.h"

NetworkObjectFilterProxyModel::NetworkObjectFilterProxyModel(QObject* parent) :
    QSortFilterProxyModel(parent)
{
}

void NetworkObjectFilterProxyModel::setLocationFilter(const QStringList& locations)
{
    // The reset makes attached views drop every row and ask filterAcceptsRow() again under the new
    // list.
    beginResetModel();
    m_locationFilter = locations;
    endResetModel();
}

void NetworkObjectFilterProxyModel::setExcludedHostAddresses(const QStringList& hostAddresses)
{
    beginResetModel();
    m_excludedHostAddresses = hostAddresses;
    endResetModel();
}

void NetworkObjectFilterProxyModel::setEmptyLocationsExcluded(bool enabled)
{
    beginResetModel();
    m_excludeEmptyLocations = enabled;
    endResetModel();
}

void NetworkObjectFilterProxyModel::setComputersExcluded(bool enabled)
{
    beginResetModel();
    m_excludeComputers = enabled;
    endResetModel();
}

void NetworkObjectFilterProxyModel::setSourceModel(QAbstractItemModel* newSourceModel)
{
    // Drops every connection from the old source to this proxy, so rows changing there no longer
    // trigger refiltering.
    if (sourceModel()) {
        disconnect(sourceModel(), nullptr, this, nullptr);
    }
    QSortFilterProxyModel::setSourceModel(newSourceModel);
    if (newSourceModel) {
        connect(newSourceModel, &QAbstractItemModel::rowsInserted, this,
                &NetworkObjectFilterProxyModel::refilterAfterChildrenChanged);
        connect(newSourceModel, &QAbstractItemModel::rowsRemoved, this,
                &NetworkObjectFilterProxyModel::refilterAfterChildrenChanged);
    }
}

// Whether a location is shown may depend on its children (empty locations, listed
// sub-locations). The base class judges a row once, when it appears, so a location that a
// directory adds before its children, or whose last child goes, is judged again.
void NetworkObjectFilterProxyModel::refilterAfterChildrenChanged(const QModelIndex& sourceParent)
{
    // Only the empty-location switch and the location list make a verdict depend on children, and
    // top-level changes have no parent row to re-judge.
    if (sourceParent.isValid() && (m_excludeEmptyLocations || !m_locationFilter.isEmpty())) {
        invalidateRowsFilter();
    }
}

bool NetworkObjectFilterProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto index = sourceModel()->index(sourceRow, 0, sourceParent);
    if (passes(index)) {
        return true;
    }
    // A container at or below a listed location stays even when passes() rejects it, for example
    // an empty one while empty locations are excluded.
    return isContainer(index.data(NetworkObjectModel::TypeRole).toInt()) && isInLocation(index);
}

bool NetworkObjectFilterProxyModel::isInLocation(const QModelIndex& index) const
{
    // Checks the index itself and then each ancestor, comparing names exactly, case included.
    for (auto current = index; current.isValid(); current = current.parent()) {
        if (m_locationFilter.contains(current.data(Qt::DisplayRole).toString())) {
            return true;
        }
    }
    return false;
}

bool NetworkObjectFilterProxyModel::passes(const QModelIndex& index) const
{
    const auto type = index.data(NetworkObjectModel::TypeRole).toInt();

    if (type == int(NetworkObject::Type::Host)) {
        if (m_excludeComputers) {
            return false;
        }
        // With a location filter, a host is shown only if one of its ancestors' names is listed.
        if (!m_locationFilter.isEmpty() && !isInLocation(index.parent())) {
            return false;
        }
        if (!m_excludedHostAddresses.isEmpty()) {
            return !m_excludedHostAddresses.contains(index.data(NetworkObjectModel::HostAddressRole).toString(),
                                                     Qt::CaseInsensitive);
        }
        return true;
    }

    if (isContainer(type)) {
        auto* source = sourceModel();
        // Whether a location passes depends on what lies below it, so its children are loaded.
        if (source->canFetchMore(index)) {
            source->fetchMore(index);
        }
        const auto rows = source->rowCount(index);
        if (m_excludeEmptyLocations && rows == 0) {
            return false;
        }
        if (m_locationFilter.isEmpty()) {
            return true;
        }
        // A location passes when some container below it passes, so the path to a listed location
        // stays: for A > B > C with only C listed, B passes through C and A through B.
        for (int row = 0; row < rows; ++row) {
            const auto child = source->index(row, 0, index);
            if (isContainer(child.data(NetworkObjectModel::TypeRole).toInt()) && passes(child)) {
                return true;
            }
        }
        return m_locationFilter.contains(index.data(Qt::DisplayRole).toString());
    }

    return true;
}

bool NetworkObjectFilterProxyModel::isContainer(int type)
{
    return type == int(NetworkObject::Type::Location) || type == int(NetworkObject::Type::DesktopGroup);
}
