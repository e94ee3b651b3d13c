#pragma once

#include <QHash>
#include <QMap>
#include <QUuid>

#include "ExtraColumnsProxyModel.h"

// Lays the master's own values over the directory's items without touching the directory: per
// object uid, replacements for roles of the first column and the values of the extra columns.
// Both tables only grow; an entry stays when its object leaves the directory, so the values are
// back when it returns.
class NetworkObjectOverlayDataModel : public ExtraColumnsProxyModel
{
    Q_OBJECT
public:
    explicit NetworkObjectOverlayDataModel(const QStringList& extraColumnNames, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    QVariant extraColumnData(const QModelIndex& parent, int row, int extraColumn,
                             int role = Qt::DisplayRole) const override;
    bool setExtraColumnData(const QModelIndex& parent, int row, int extraColumn, const QVariant& value,
                            int role = Qt::EditRole) override;

private:
    QUuid uid(const QModelIndex& parent, int row) const;

    const int m_overlayDataRole;
    QHash<QUuid, QMap<int, QVariant>> m_overlayData;
    QHash<QUuid, QVariantList> m_extraColumnsData;
};
