/*
 * Adds check boxes to column 0 of a tree model, keeping each state under the uid the source
 * reports for uidRole, so states survive resets and lazily loaded rows. Setting a state pushes it
 * down through the loaded descendants and recomputes each ancestor as Checked, Unchecked or
 * PartiallyChecked. Rows inserted later under a checked parent inherit its state. saveStates and
 * loadStates persist the checked uids as JSON strings, and setException keeps items whose
 * exception role matches a given value from being checkable.
 */
#include "CheckableItemProxyModel.h"

CheckableItemProxyModel::CheckableItemProxyModel(int uidRole, QObject* parent) :
    QIdentityProxyModel(parent),
    m_uidRole(uidRole)
{
    // Children fetched lazily arrive through rowsInserted and are fitted into their parent's state
    // there.
    connect(this, &QAbstractItemModel::rowsInserted, this, &CheckableItemProxyModel::updateNewRows);
}

void CheckableItemProxyModel::setException(int exceptionRole, const QVariant& exceptionData)
{
    // A reset is needed because the flags of any row may change.
    beginResetModel();
    m_exceptionRole = exceptionRole;
    m_exceptionData = exceptionData;
    endResetModel();
}

Qt::ItemFlags CheckableItemProxyModel::flags(const QModelIndex& index) const
{
    const auto baseFlags = QIdentityProxyModel::flags(index);
    if (!index.isValid() || index.column() != 0) {
        return baseFlags;
    }
    // A negative exception role means no exception has been set.
    if (m_exceptionRole >= 0 && QIdentityProxyModel::data(index, m_exceptionRole) == m_exceptionData) {
        return baseFlags;
    }
    return baseFlags | Qt::ItemIsUserCheckable;
}

QVariant CheckableItemProxyModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    if (role == Qt::CheckStateRole && index.column() == 0 && flags(index).testFlag(Qt::ItemIsUserCheckable)) {
        return int(checkState(index));
    }
    return QIdentityProxyModel::data(index, role);
}

bool CheckableItemProxyModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role == Qt::CheckStateRole && index.column() == 0) {
        // Check edits go through setCheckState so that propagation happens; any integer is cast to
        // a CheckState.
        return setCheckState(index, Qt::CheckState(value.toInt()));
    }
    return QIdentityProxyModel::setData(index, value, role);
}

QJsonArray CheckableItemProxyModel::saveStates()
{
    QJsonArray data;
    for (auto it = m_checkStates.constBegin(); it != m_checkStates.constEnd(); ++it) {
        // Only fully checked uids that are still found among the loaded rows are saved; partial
        // states are derived again on load.
        if (it.value() == Qt::Checked && findUid(it.key()).isValid()) {
            data.append(it.key().toString(QUuid::WithBraces));
        }
    }
    return data;
}

void CheckableItemProxyModel::loadStates(const QJsonArray& data)
{
    beginResetModel();
    m_checkStates.clear();

    // The saved list comes in hash order. Loaded items without children are set first, with
    // propagation, and the other entries stored afterwards: a location stored first would stop the
    // propagation of its computers' states at its own level, leaving the locations above it
    // unchecked and their computers out of the list, depending on the order.
    QList<QUuid> uids;
    uids.reserve(data.size());
    for (const auto& item : data) {
        // A malformed string gives a null uid, which findUid never matches.
        uids.append(QUuid::fromString(item.toString()));
    }
    for (const auto& itemUid : std::as_const(uids)) {
        const auto index = findUid(itemUid);
        // hasChildren is also true for a location whose children are not loaded yet, so such
        // entries wait for the second pass.
        if (index.isValid() && !hasChildren(index)) {
            setData(index, Qt::Checked, Qt::CheckStateRole);
        }
    }
    // Every loaded uid is stored as Checked, found or not, so rows fetched later report Checked
    // from m_checkStates.
    for (const auto& itemUid : std::as_const(uids)) {
        m_checkStates[itemUid] = Qt::Checked;
    }

    endResetModel();
}

QUuid CheckableItemProxyModel::uid(const QModelIndex& index) const
{
    return QIdentityProxyModel::data(index, m_uidRole).toUuid();
}

Qt::CheckState CheckableItemProxyModel::checkState(const QModelIndex& index) const
{
    // A uid never set reads as Unchecked.
    return m_checkStates.value(uid(index), Qt::Unchecked);
}

bool CheckableItemProxyModel::setCheckState(const QModelIndex& index, Qt::CheckState checkState)
{
    // An unchanged state returns at once, which also ends propagation.
    if (checkState == this->checkState(index)) {
        return true;
    }

    m_checkStates[uid(index)] = checkState;
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});

    setChildData(index, checkState);

    const auto parentIndex = index.parent();
    if (parentIndex.isValid()) {
        setParentData(parentIndex, checkState);
    }

    return true;
}

bool CheckableItemProxyModel::setChildData(const QModelIndex& parent, Qt::CheckState checkState)
{
    // Unloaded children are fetched first so the new state reaches them as well.
    if (canFetchMore(parent)) {
        fetchMore(parent);
    }

    const auto rows = rowCount(parent);
    if (rows <= 0) {
        return false;
    }

    bool changed = false;
    for (int row = 0; row < rows; ++row) {
        const auto child = index(row, 0, parent);
        if (this->checkState(child) != checkState) {
            m_checkStates[uid(child)] = checkState;
            setChildData(child, checkState);
            changed = true;
        } else if (setChildData(child, checkState)) {
            changed = true;
        }
    }

    if (changed) {
        Q_EMIT dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), {Qt::CheckStateRole});
    }

    return changed;
}

// Example: with checkState Checked and children Checked, Checked and Unchecked, newState becomes
// PartiallyChecked.
void CheckableItemProxyModel::setParentData(const QModelIndex& index, Qt::CheckState checkState)
{
    auto newState = checkState;
    const auto rows = rowCount(index);
    for (int row = 0; row < rows; ++row) {
        if (Qt::CheckState(this->index(row, 0, index).data(Qt::CheckStateRole).toInt()) != checkState) {
            newState = Qt::PartiallyChecked;
            break;
        }
    }

    // Climbing stops at the first ancestor whose state is unchanged.
    if (this->checkState(index) == newState) {
        return;
    }

    m_checkStates[uid(index)] = newState;
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});

    const auto parentIndex = index.parent();
    if (parentIndex.isValid()) {
        // The derived state is passed up, so one partial level makes every ancestor above it
        // partial.
        setParentData(parentIndex, newState);
    }
}

void CheckableItemProxyModel::updateNewRows(const QModelIndex& parent, int first, int last)
{
    if (!parent.isValid()) {
        return;
    }

    // Under a checked parent, new rows are checked. Under an unchecked parent, rows already stored
    // as Checked, for example by loadStates before the fetch, make the parent recompute. A
    // partially checked parent is left as it is.
    switch (checkState(parent)) {
    case Qt::Checked:
        for (int row = first; row <= last; ++row) {
            setData(index(row, 0, parent), Qt::Checked, Qt::CheckStateRole);
        }
        break;
    case Qt::Unchecked: {
        bool anyChecked = false;
        for (int row = first; row <= last; ++row) {
            if (checkState(index(row, 0, parent)) == Qt::Checked) {
                anyChecked = true;
                break;
            }
        }
        setParentData(parent, anyChecked ? Qt::Checked : Qt::Unchecked);
        break;
    }
    case Qt::PartiallyChecked:
        break;
    }
}

// Depth first over the rows loaded so far; nothing is fetched. (QAbstractItemModel::match would
// descend into a location that has children but no loaded rows and start over at the top.)
QModelIndex CheckableItemProxyModel::findUid(const QUuid& uid, const QModelIndex& parent) const
{
    // A null uid never matches, not even rows without a uid.
    if (uid.isNull()) {
        return {};
    }
    const auto rows = rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const auto item = index(row, 0, parent);
        if (this->uid(item) == uid) {
            return item;
        }
        const auto found = findUid(uid, item);
        if (found.isValid()) {
            return found;
        }
    }
    return {};
}
