#pragma once

#include <QSortFilterProxyModel>
#include <QStringList>

// Decides which rows of the directory tree are shown: only some locations (with everything below
// them and the locations leading to them), no computers with certain host addresses, no empty
// locations, or no computers at all. Every setter re-filters the whole tree.
class NetworkObjectFilterProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit NetworkObjectFilterProxyModel(QObject* parent = nullptr);

    void setLocationFilter(const QStringList& locations);
    void setExcludedHostAddresses(const QStringList& hostAddresses);
    void setEmptyLocationsExcluded(bool enabled);
    void setComputersExcluded(bool enabled);

    void setSourceModel(QAbstractItemModel* sourceModel) override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    void refilterAfterChildrenChanged(const QModelIndex& sourceParent);
    bool isInLocation(const QModelIndex& index) const;
    bool passes(const QModelIndex& index) const;
    static bool isContainer(int type);

    QStringList m_locationFilter;
    QStringList m_excludedHostAddresses;
    bool m_excludeEmptyLocations{false};
    bool m_excludeComputers{false};
};
