/*
 * Serves the directory's rows with the master's values laid over them, keyed by each object's uid:
 * data() prefers a stored first-column value for the asked role, and the extra columns, appended
 * by name at construction, answer only in the display role from a per-uid list. Setters store a
 * value and signal a change only when it differs from what is stored.
 */
#include "NetworkObjectModel.h"
#include "NetworkObjectOverlayDataModel.h"

NetworkObjectOverlayDataModel::NetworkObjectOverlayDataModel(const QStringList& extraColumnNames, QObject* parent) :
    ExtraColumnsProxyModel(parent),
    m_overlayDataRole(Qt::DisplayRole)
{
    for (const auto& name : extraColumnNames) {
        appendColumn(name);
    }
}

QVariant NetworkObjectOverlayDataModel::data(const QModelIndex& index, int role) const
{
    // Overrides apply to the first column only, and a stored invalid value falls through to the
    // directory's own data.
    if (index.isValid() && index.column() == 0) {
        const auto overrides = m_overlayData.constFind(uid(index.parent(), index.row()));
        if (overrides != m_overlayData.constEnd()) {
            const auto value = overrides->value(role);
            if (value.isValid()) {
                return value;
            }
        }
    }
    return ExtraColumnsProxyModel::data(index, role);
}

bool NetworkObjectOverlayDataModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (index.column() > 0) {
        return ExtraColumnsProxyModel::setData(index, value, role);
    }
    if (index.column() < 0 || index.row() < 0 || index.model() == nullptr) {
        return false;
    }

    const auto objectUid = uid(index.parent(), index.row());
    if (objectUid.isNull()) {
        return false;
    }

    auto& overrides = m_overlayData[objectUid];
    const auto existing = overrides.constFind(role);
    // Setting the value already stored succeeds without a dataChanged signal.
    if (existing != overrides.constEnd() && *existing == value) {
        return true;
    }

    overrides[role] = value;
    Q_EMIT dataChanged(index, index, {role});
    return true;
}

QVariant NetworkObjectOverlayDataModel::extraColumnData(const QModelIndex& parent, int row, int extraColumn,
                                                        int role) const
{
    if (role != m_overlayDataRole) {
        return {};
    }
    const auto objectUid = uid(parent, row);
    if (objectUid.isNull()) {
        return {};
    }
    // No entry, or a column past the stored list, gives an invalid QVariant.
    return m_extraColumnsData.value(objectUid).value(extraColumn);
}

bool NetworkObjectOverlayDataModel::setExtraColumnData(const QModelIndex& parent, int row, int extraColumn,
                                                       const QVariant& value, int role)
{
    if (role != m_overlayDataRole || extraColumn < 0) {
        return false;
    }

    const auto objectUid = uid(parent, row);
    // Values under the null uid would show in every row without a uid.
    if (objectUid.isNull()) {
        return false;
    }

    auto& values = m_extraColumnsData[objectUid];
    if (extraColumn < values.size() && values.at(extraColumn) == value) {
        return true;
    }

    // Pads with empty values up to the column: setting column 2 of a fresh object appends three
    // entries, the first two empty.
    while (values.size() <= extraColumn) {
        values.append(QVariant());
    }
    values[extraColumn] = value;
    extraColumnDataChanged(parent, row, extraColumn, {m_overlayDataRole});
    return true;
}

QUuid NetworkObjectOverlayDataModel::uid(const QModelIndex& parent, int row) const
{
    const auto item = index(row, 0, parent);
    if (!item.isValid()) {
        return {};
    }
    // Read through the base class, so a value stored in the overlay under the uid role cannot
    // change the key that lookups use.
    return ExtraColumnsProxyModel::data(item, NetworkObjectModel::UidRole).toUuid();
}
