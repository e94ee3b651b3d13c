#include "NetworkObjectDirectory.h"
#include "NetworkObjectTreeModel.h"

NetworkObjectTreeModel::NetworkObjectTreeModel(NetworkObjectDirectory* directory, QObject* parent) :
    NetworkObjectModel(parent),
    m_directory(directory)
{
    connect(m_directory, &NetworkObjectDirectory::objectsAboutToBeInserted, this,
            [this](NetworkObject::ModelId parentId, int index, int count) {
                beginInsertRows(objectIndex(parentId), index, index + count - 1);
            });
    connect(m_directory, &NetworkObjectDirectory::objectsInserted, this, [this]() { endInsertRows(); });
    connect(m_directory, &NetworkObjectDirectory::objectsAboutToBeRemoved, this,
            [this](NetworkObject::ModelId parentId, int index, int count) {
                beginRemoveRows(objectIndex(parentId), index, index + count - 1);
            });
    connect(m_directory, &NetworkObjectDirectory::objectsRemoved, this, [this]() { endRemoveRows(); });
    connect(m_directory, &NetworkObjectDirectory::objectChanged, this,
            [this](NetworkObject::ModelId parentId, int index) {
                // A change reported for an object that is gone by now names no row.
                if (index < 0) {
                    return;
                }
                const auto objectId = m_directory->childId(parentId, index);
                const auto item = createIndex(index, 0, quintptr(objectId));
                Q_EMIT dataChanged(item, item);
                // The directory reports a changed object as a change of the container holding it,
                // so the loaded children are announced as well: a renamed computer is shown and
                // filtered under its new name.
                const auto children = m_directory->childCount(objectId);
                if (children > 0) {
                    Q_EMIT dataChanged(this->index(0, 0, item), this->index(children - 1, 0, item));
                }
            });
}

QModelIndex NetworkObjectTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    // Rows beyond the parent's children would carry the root's id and so answer as the root
    // (which has children): a recursive walk such as match() would never end.
    if (!hasIndex(row, column, parent)) {
        return {};
    }
    return createIndex(row, column, quintptr(m_directory->childId(NetworkObject::ModelId(parent.internalId()), row)));
}

QModelIndex NetworkObjectTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == m_directory->rootId()) {
        return {};
    }

    const auto parentId = m_directory->parentId(NetworkObject::ModelId(child.internalId()));
    if (parentId == 0 || parentId == m_directory->rootId()) {
        return {};
    }

    const auto row = m_directory->index(m_directory->parentId(parentId), parentId);
    if (row < 0) {
        return {};
    }
    return createIndex(row, child.column(), quintptr(parentId));
}

int NetworkObjectTreeModel::rowCount(const QModelIndex& parent) const
{
    return m_directory->childCount(parent.isValid() ? NetworkObject::ModelId(parent.internalId()) : m_directory->rootId());
}

int NetworkObjectTreeModel::columnCount(const QModelIndex& parent) const
{
    return 1;
}

QVariant NetworkObjectTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.internalId() == m_directory->rootId()) {
        return {};
    }

    const auto& networkObject = object(index);
    if (networkObject.type() == NetworkObject::Type::None) {
        return {};
    }

    switch (role) {
    case Qt::DisplayRole:
        return networkObject.name();
    case UidRole:
        return networkObject.uid();
    case TypeRole:
        return QVariant::fromValue(networkObject.type());
    case HostAddressRole:
        return networkObject.hostAddress();
    case MacAddressRole:
        return networkObject.macAddress();
    case DirectoryAddressRole:
        return networkObject.directoryAddress();
    default:
        return {};
    }
}

QVariant NetworkObjectTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        return tr("Locations/Computers");
    }
    return {};
}

bool NetworkObjectTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid()) {
        return NetworkObjectModel::hasChildren(parent);
    }

    const auto& networkObject = object(parent);
    switch (networkObject.type()) {
    case NetworkObject::Type::None:
    case NetworkObject::Type::Host:
    case NetworkObject::Type::Label:
        return false;
    default:
        break;
    }

    return m_directory->childCount(networkObject.modelId()) > 0 || !networkObject.isPopulated();
}

bool NetworkObjectTreeModel::canFetchMore(const QModelIndex& parent) const
{
    if (!parent.isValid()) {
        return false;
    }
    const auto& networkObject = object(parent);
    // An object that left the directory has nothing left to fetch.
    return networkObject.type() != NetworkObject::Type::None && !networkObject.isPopulated();
}

void NetworkObjectTreeModel::fetchMore(const QModelIndex& parent)
{
    // Fetching the root or a fetched object would make the directory reload while it may be in
    // the middle of announcing a change to the caller.
    if (!canFetchMore(parent)) {
        return;
    }
    // A copy: fetching changes the directory's lists, which may hold the object referred to.
    const auto networkObject = object(parent);
    m_directory->fetchObjects(networkObject);
}

QModelIndex NetworkObjectTreeModel::objectIndex(NetworkObject::ModelId objectId) const
{
    if (objectId == m_directory->rootId()) {
        return {};
    }
    const auto row = m_directory->index(m_directory->parentId(objectId), objectId);
    if (row < 0) {
        return {};
    }
    return createIndex(row, 0, quintptr(objectId));
}

const NetworkObject& NetworkObjectTreeModel::object(const QModelIndex& index) const
{
    const auto parentId = index.model() ? NetworkObject::ModelId(parent(index).internalId()) : m_directory->rootId();
    return m_directory->object(parentId, index.isValid() ? NetworkObject::ModelId(index.internalId()) : m_directory->rootId());
}
