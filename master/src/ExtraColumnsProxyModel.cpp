/*
 * Appends columns of its own after the source's columns of an identity proxy. index() creates
 * extra-column items that carry the source row's column-0 item pointer, so parent(), flags() and
 * sourceRowIndex() can find their row in the source again, while mapToSource() gives them no
 * source item at all. Counts, children and fetching come from the source for source columns and
 * are refused for extra ones. Layout changes of the source go through sourceLayoutAboutToBeChanged
 * and then sourceLayoutChanged: the first records each persistent index with its source row, the
 * second moves them to the rows' new places.
 */
#include <QItemSelection>

#include "ExtraColumnsProxyModel.h"

ExtraColumnsProxyModel::ExtraColumnsProxyModel(QObject* parent) :
    QIdentityProxyModel(parent)
{
}

void ExtraColumnsProxyModel::appendColumn(const QString& header)
{
    m_extraHeaders.append(header);
}

void ExtraColumnsProxyModel::removeExtraColumn(int extraColumn)
{
    if (extraColumn >= 0 && extraColumn < m_extraHeaders.size()) {
        m_extraHeaders.removeAt(extraColumn);
    }
}

bool ExtraColumnsProxyModel::setExtraColumnData(const QModelIndex& parent, int row, int extraColumn,
                                                const QVariant& value, int role)
{
    // The default accepts no edit; a subclass overrides this to store values of its extra columns.
    return false;
}

void ExtraColumnsProxyModel::extraColumnDataChanged(const QModelIndex& parent, int row, int extraColumn,
                                                    const QList<int>& roles)
{
    // index() gives an invalid index for a row or column out of range, so a change announced for
    // such a cell emits nothing.
    const auto cell = index(row, proxyColumnForExtraColumn(extraColumn), parent);
    if (cell.isValid()) {
        Q_EMIT dataChanged(cell, cell, roles);
    }
}

int ExtraColumnsProxyModel::extraColumnForProxyColumn(int proxyColumn) const
{
    if (sourceModel() == nullptr) {
        return -1;
    }
    const auto sourceColumns = sourceModel()->columnCount();
    // With 3 source columns, proxy column 4 is extra column 1, and proxy column 2 gives -1.
    return proxyColumn >= sourceColumns ? proxyColumn - sourceColumns : -1;
}

int ExtraColumnsProxyModel::proxyColumnForExtraColumn(int extraColumn) const
{
    // There is no range check: extra column 0 of a 3-column source maps to proxy column 3 whether
    // or not an extra column exists.
    return (sourceModel() ? sourceModel()->columnCount() : 0) + extraColumn;
}

void ExtraColumnsProxyModel::setSourceModel(QAbstractItemModel* newSourceModel)
{
    if (sourceModel()) {
        // Drops every connection from the old source to this model, the layout slots connected
        // below included.
        disconnect(sourceModel(), nullptr, this, nullptr);
    }

    QIdentityProxyModel::setSourceModel(newSourceModel);

    if (newSourceModel) {
        // The identity proxy maps persistent indexes through the source during a layout change,
        // which loses the extra columns (their items have no source item of their own); this
        // model handles layout changes itself instead.
        disconnect(newSourceModel, &QAbstractItemModel::layoutAboutToBeChanged, this, nullptr);
        disconnect(newSourceModel, &QAbstractItemModel::layoutChanged, this, nullptr);
        connect(newSourceModel, &QAbstractItemModel::layoutAboutToBeChanged, this,
                &ExtraColumnsProxyModel::sourceLayoutAboutToBeChanged);
        connect(newSourceModel, &QAbstractItemModel::layoutChanged, this, &ExtraColumnsProxyModel::sourceLayoutChanged);
    }
}

QModelIndex ExtraColumnsProxyModel::index(int row, int column, const QModelIndex& parent) const
{
    // Without a source, or with negative coordinates, there is no item.
    if (sourceModel() == nullptr || row < 0 || column < 0) {
        return {};
    }
    const auto sourceParent = mapToSource(parent);
    const auto sourceColumns = sourceColumnCount(sourceParent);
    if (column < sourceColumns) {
        return QIdentityProxyModel::index(row, column, parent);
    }
    // With 3 source columns and 2 extra ones, columns 3 and 4 are extra and column 5 has no item;
    // rows past the source's last row have none either.
    if (column >= sourceColumns + m_extraHeaders.size() || row >= sourceModel()->rowCount(sourceParent)) {
        return {};
    }
    // An extra-column item carries the source row's item pointer, like the identity proxy's own
    // items, so it finds its row again in the source.
    const auto sourceRowItem = sourceModel()->index(row, 0, sourceParent);
    return createIndex(row, column, sourceRowItem.internalPointer());
}

QModelIndex ExtraColumnsProxyModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) {
        return {};
    }
    // The parent comes from the row's source item, so the extra and source items of one row share
    // their parent.
    return mapFromSource(sourceRowIndex(child).parent());
}

QModelIndex ExtraColumnsProxyModel::sibling(int row, int column, const QModelIndex& idx) const
{
    // Other cells go through index(), which also builds extra-column items that the base class's
    // mapping through the source could not.
    if (row == idx.row() && column == idx.column()) {
        return idx;
    }
    return index(row, column, parent(idx));
}

QModelIndex ExtraColumnsProxyModel::buddy(const QModelIndex& index) const
{
    // An extra-column item is its own buddy; the base class would look for it in the source, where
    // it has no item.
    if (isExtraColumn(index)) {
        return index;
    }
    return QIdentityProxyModel::buddy(index);
}

QModelIndex ExtraColumnsProxyModel::mapToSource(const QModelIndex& proxyIndex) const
{
    // An invalid result keeps the base class's forwarding of data, flags and edits away from
    // extra-column items.
    if (!proxyIndex.isValid() || isExtraColumn(proxyIndex)) {
        return {};
    }
    return QIdentityProxyModel::mapToSource(proxyIndex);
}

QItemSelection ExtraColumnsProxyModel::mapSelectionToSource(const QItemSelection& selection) const
{
    QItemSelection sourceSelection;
    for (const auto& range : selection) {
        // A range that starts in the extra columns has nothing in the source and is dropped.
        const auto sourceColumns = sourceColumnCount(mapToSource(range.parent()));
        if (range.left() >= sourceColumns) {
            continue;
        }
        const auto topLeft = mapToSource(range.topLeft());
        // A range reaching into the extra columns is cut at the last source column: with 3 source
        // columns, columns 1 to 4 become 1 to 2.
        const auto bottomRight = mapToSource(range.bottomRight().sibling(range.bottom(), qMin(range.right(), sourceColumns - 1)));
        sourceSelection.append(QItemSelectionRange(topLeft, bottomRight));
    }
    return sourceSelection;
}

int ExtraColumnsProxyModel::rowCount(const QModelIndex& parent) const
{
    // Items of the extra columns have no children.
    if (isExtraColumn(parent)) {
        return 0;
    }
    return QIdentityProxyModel::rowCount(parent);
}

int ExtraColumnsProxyModel::columnCount(const QModelIndex& parent) const
{
    if (sourceModel() == nullptr || isExtraColumn(parent)) {
        return 0;
    }
    // The extra columns are added at every level of the tree, not only the top.
    return QIdentityProxyModel::columnCount(parent) + int(m_extraHeaders.size());
}

bool ExtraColumnsProxyModel::hasChildren(const QModelIndex& parent) const
{
    if (isExtraColumn(parent)) {
        return false;
    }
    return QIdentityProxyModel::hasChildren(parent);
}

bool ExtraColumnsProxyModel::canFetchMore(const QModelIndex& parent) const
{
    if (sourceModel() == nullptr || isExtraColumn(parent)) {
        return false;
    }
    // Passing this through lets a lazily loading source grow while views only see this model.
    return sourceModel()->canFetchMore(mapToSource(parent));
}

void ExtraColumnsProxyModel::fetchMore(const QModelIndex& parent)
{
    if (sourceModel() && !isExtraColumn(parent)) {
        sourceModel()->fetchMore(mapToSource(parent));
    }
}

QVariant ExtraColumnsProxyModel::data(const QModelIndex& index, int role) const
{
    if (isExtraColumn(index)) {
        // The subclass gets the row, its parent and the extra column number rather than the proxy
        // index.
        return extraColumnData(parent(index), index.row(), extraColumnForProxyColumn(index.column()), role);
    }
    return QIdentityProxyModel::data(index, role);
}

bool ExtraColumnsProxyModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (isExtraColumn(index)) {
        return setExtraColumnData(parent(index), index.row(), extraColumnForProxyColumn(index.column()), value, role);
    }
    return QIdentityProxyModel::setData(index, value, role);
}

Qt::ItemFlags ExtraColumnsProxyModel::flags(const QModelIndex& index) const
{
    if (isExtraColumn(index)) {
        // Selectable and enabled like the row they belong to.
        const auto rowItem = sourceRowIndex(index);
        // Other flags, editable among them, are masked off, so views open no editor on an extra
        // cell.
        return rowItem.isValid() ? sourceModel()->flags(rowItem) & (Qt::ItemIsSelectable | Qt::ItemIsEnabled)
                                 : Qt::NoItemFlags;
    }
    return QIdentityProxyModel::flags(index);
}

QVariant ExtraColumnsProxyModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        const auto extraColumn = extraColumnForProxyColumn(section);
        if (extraColumn >= 0) {
            // Only the display role answers, with the appended header text; a section past the
            // last header gives an empty value.
            return extraColumn < m_extraHeaders.size() && role == Qt::DisplayRole ? QVariant(m_extraHeaders.at(extraColumn))
                                                                                 : QVariant();
        }
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
}

int ExtraColumnsProxyModel::sourceColumnCount(const QModelIndex& sourceParent) const
{
    return sourceModel() ? sourceModel()->columnCount(sourceParent) : 0;
}

bool ExtraColumnsProxyModel::isExtraColumn(const QModelIndex& proxyIndex) const
{
    // An invalid index or a missing source is never an extra column.
    if (!proxyIndex.isValid() || sourceModel() == nullptr) {
        return false;
    }
    Q_ASSERT(proxyIndex.model() == this);
    // Every level of the source has the same number of columns in the models this serves; the
    // top level's count decides.
    return proxyIndex.column() >= sourceModel()->columnCount();
}

QModelIndex ExtraColumnsProxyModel::sourceRowIndex(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid() || sourceModel() == nullptr) {
        return {};
    }
    if (isExtraColumn(proxyIndex)) {
        // The source's column-0 item is rebuilt from the pointer index() stored; the row is the
        // same because the proxy maps rows one to one.
        return createSourceIndex(proxyIndex.row(), 0, proxyIndex.internalPointer());
    }
    return QIdentityProxyModel::mapToSource(proxyIndex);
}

void ExtraColumnsProxyModel::sourceLayoutAboutToBeChanged(const QList<QPersistentModelIndex>& sourceParents,
                                                          QAbstractItemModel::LayoutChangeHint hint)
{
    QList<QPersistentModelIndex> parents;
    parents.reserve(sourceParents.size());
    for (const auto& sourceParent : sourceParents) {
        // The source's parents are announced as this model's parents; an invalid one, the top
        // level, stays invalid.
        parents.append(sourceParent.isValid() ? QPersistentModelIndex(mapFromSource(sourceParent)) : QPersistentModelIndex());
    }

    // Emitted before the persistent indexes are recorded, so the ones listeners such as selection
    // models create in answer to it are recorded too.
    Q_EMIT layoutAboutToBeChanged(parents, hint);

    m_layoutChangeIndexes.clear();
    const auto persistentIndexes = persistentIndexList();
    m_layoutChangeIndexes.reserve(persistentIndexes.size());
    for (const auto& proxyIndex : persistentIndexes) {
        // The source model keeps the persistent source index current through its own layout
        // change, which gives the row's new place at the end.
        m_layoutChangeIndexes.append({proxyIndex, QPersistentModelIndex(sourceRowIndex(proxyIndex)), proxyIndex.column()});
    }
}

void ExtraColumnsProxyModel::sourceLayoutChanged(const QList<QPersistentModelIndex>& sourceParents,
                                                 QAbstractItemModel::LayoutChangeHint hint)
{
    // Taking the list leaves it empty for the next layout change.
    const auto pending = std::exchange(m_layoutChangeIndexes, {});
    QModelIndexList from;
    QModelIndexList to;
    from.reserve(pending.size());
    to.reserve(pending.size());
    for (const auto& entry : pending) {
        from.append(entry.proxyIndex);
        // A row that went away during the change leaves its persistent index invalid.
        if (!entry.sourceRowIndex.isValid()) {
            to.append(QModelIndex());
        } else if (entry.column == entry.sourceRowIndex.column()) {
            // An equal column means the entry was a source item, recorded as itself rather than as
            // its row's column-0 item.
            to.append(mapFromSource(entry.sourceRowIndex));
        } else {
            const QModelIndex sourceRowItem = entry.sourceRowIndex;
            // An extra-column item follows its row: one at column 4 whose row moved from 1 to 5
            // becomes the item at row 5, column 4, under the row's new parent.
            to.append(index(sourceRowItem.row(), entry.column, mapFromSource(sourceRowItem.parent())));
        }
    }
    // The proxy indexes are replaced before layoutChanged is emitted, so listeners already see the
    // new places.
    changePersistentIndexList(from, to);

    QList<QPersistentModelIndex> parents;
    parents.reserve(sourceParents.size());
    for (const auto& sourceParent : sourceParents) {
        parents.append(sourceParent.isValid() ? QPersistentModelIndex(mapFromSource(sourceParent)) : QPersistentModelIndex());
    }

    Q_EMIT layoutChanged(parents, hint);
}
