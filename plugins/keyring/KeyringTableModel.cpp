/*
 * Serves the manager's key list as a table model: reload() caches the "name/type" strings, and
 * data() works out each cell on demand. Name and type come from splitting the cached string. Pair
 * id and used-by are asked from the manager on every call, and the invitation column comes from
 * LbxPairing metadata for public keys.
 */
#include <QJsonObject>

#include "KeyringManager.h"
#include "KeyringTableModel.h"
#include "LbxPairing.h"

KeyringTableModel::KeyringTableModel(QObject* parent) :
    QAbstractTableModel(parent),
    m_manager(new KeyringManager(this))
{
}

int KeyringTableModel::rowCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent)
    return int(m_keys.size());
}

int KeyringTableModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent)
    return ColumnCount;
}

QVariant KeyringTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
    case ColumnKeyName: return tr("Name");
    case ColumnKeyType: return tr("Type");
    case ColumnKeyPairId: return tr("Pair ID");
    case ColumnKeyUsedBy: return tr("Key used by");
    case ColumnPairedBy: return tr("Paired by invitation");
    default: return {};
    }
}

QVariant KeyringTableModel::data(const QModelIndex& index, int role) const
{
    // The row check guards against an index left over from before a reload() shrank the list.
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= m_keys.size()) {
        return {};
    }
    const auto& key = m_keys[index.row()];
    const auto [name, type] = KeyringManager::splitKey(key);
    switch (index.column()) {
    case ColumnKeyName: return name;
    case ColumnKeyType: return type;
    // Worked out on each call rather than cached, so every repaint asks the manager again.
    case ColumnKeyPairId: return m_manager->keyPairId(key);
    case ColumnKeyUsedBy: return m_manager->keyUsedBy(key);
    case ColumnPairedBy: return pairedBy(key);
    default: return {};
    }
}

void KeyringTableModel::reload()
{
    // The reset tells attached views to drop every row and index before the list is swapped.
    beginResetModel();
    m_keys = m_manager->listKeys();
    endResetModel();
}

QString KeyringTableModel::pairedBy(const QString& key) const
{
    // Only public keys can come from an invitation; other types get an empty cell.
    if (!key.endsWith(QStringLiteral("/public"))) {
        return {};
    }
    const auto meta = LbxPairing::keyMeta(KeyringManager::splitKey(key).first);
    if (meta.isEmpty()) {
        return {};
    }
    const auto text = [&meta](const char* field) { return meta.value(QLatin1String(field)).toVariant().toString(); };
    // Missing fields turn into empty strings, so metadata without an address shows "name (, …)".
    // Only the first ten characters of "added" are shown.
    return tr("%1 (%2, %3)").arg(text("teacher"), text("address"), text("added").left(10));
}
