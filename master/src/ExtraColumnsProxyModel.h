#pragma once

#include <QIdentityProxyModel>
#include <QStringList>

// An identity proxy that appends columns of its own after the source's columns. A subclass gives
// their values (extraColumnData) and may accept edits (setExtraColumnData). Items of the extra
// columns have no children; fetching more passes through to the source, so lazy loading of the
// source works through this model. Persistent indexes of the extra columns follow their rows
// across layout changes of the source.
class ExtraColumnsProxyModel : public QIdentityProxyModel
{
    Q_OBJECT
public:
    explicit ExtraColumnsProxyModel(QObject* parent = nullptr);

    // The new column comes after the ones appended before; the text is its header.
    void appendColumn(const QString& header = {});
    void removeExtraColumn(int extraColumn);

    virtual QVariant extraColumnData(const QModelIndex& parent, int row, int extraColumn,
                                     int role = Qt::DisplayRole) const = 0;
    virtual bool setExtraColumnData(const QModelIndex& parent, int row, int extraColumn, const QVariant& value,
                                    int role = Qt::EditRole);

    // For subclasses: announces a changed value of an extra column as a data change of its cell.
    void extraColumnDataChanged(const QModelIndex& parent, int row, int extraColumn, const QList<int>& roles);

    // -1 for a source column.
    int extraColumnForProxyColumn(int proxyColumn) const;
    int proxyColumnForExtraColumn(int extraColumn) const;

    void setSourceModel(QAbstractItemModel* sourceModel) override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
    QModelIndex buddy(const QModelIndex& index) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QItemSelection mapSelectionToSource(const QItemSelection& selection) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    int sourceColumnCount(const QModelIndex& sourceParent) const;
    bool isExtraColumn(const QModelIndex& proxyIndex) const;
    // The source's column-0 item of the row of an extra-column item, the source item otherwise.
    QModelIndex sourceRowIndex(const QModelIndex& proxyIndex) const;

    void sourceLayoutAboutToBeChanged(const QList<QPersistentModelIndex>& sourceParents,
                                      QAbstractItemModel::LayoutChangeHint hint);
    void sourceLayoutChanged(const QList<QPersistentModelIndex>& sourceParents,
                             QAbstractItemModel::LayoutChangeHint hint);

    QStringList m_extraHeaders;

    // Kept from the start to the end of a layout change of the source.
    struct PendingIndex
    {
        QModelIndex proxyIndex;
        QPersistentModelIndex sourceRowIndex;
        int column;
    };
    QList<PendingIndex> m_layoutChangeIndexes;
};
