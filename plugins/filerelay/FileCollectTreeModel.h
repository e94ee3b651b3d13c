#pragma once

#include <QAbstractItemModel>
#include <QIcon>

#include "FileCollectController.h"

// The collections of a controller as a tree: one row per computer, its files below it, with
// the name, the number of files and the progress in three columns.
class FileCollectTreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    FileCollectTreeModel(FileCollectController* controller, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const FileCollection& collectionAt(int row) const;
    // The collection whose address the pointer is, or null for a file row.
    const FileCollection* collectionOf(const void* pointer) const;
    // The collection a file row belongs to and its row.
    const FileCollection* collectionOfFile(const void* pointer, int* collectionRow, int* fileRow) const;
    int rowOf(FileCollection::Id id) const;

    FileCollectController* const m_controller;
    const FileCollection m_emptyCollection;
    const QIcon m_scheduledIcon;
    const QIcon m_transferringIcon;
    const QIcon m_waitingIcon;
    const QIcon m_finishedIcon;
    bool m_inserting{false};
};
