#pragma once

#include "NetworkObject.h"
#include "NetworkObjectModel.h"

class NetworkObjectDirectory;

// The directory as a one-column tree. It keeps no copy: every answer comes from the directory and
// an index carries only the object's model id, so the model never holds stale items. The
// directory brackets each change itself, which the model passes on as row insertions, removals
// and data changes, never as a reset.
class NetworkObjectTreeModel : public NetworkObjectModel
{
    Q_OBJECT
public:
    NetworkObjectTreeModel(NetworkObjectDirectory* directory, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    QModelIndex objectIndex(NetworkObject::ModelId objectId) const;
    const NetworkObject& object(const QModelIndex& index) const;

    NetworkObjectDirectory* const m_directory;
};
