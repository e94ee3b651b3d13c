#pragma once

#include <QAbstractTableModel>
#include <QStringList>

class KeyringManager;

// One row per key file the manager lists: name, type, pair id, who can use it and the invitation
// a trusted public key came from.
class KeyringTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        ColumnKeyName,
        ColumnKeyType,
        ColumnKeyPairId,
        ColumnKeyUsedBy,
        ColumnPairedBy,
        ColumnCount
    };

    explicit KeyringTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void reload();

private:
    QString pairedBy(const QString& key) const;

    KeyringManager* m_manager;
    QStringList m_keys;
};
