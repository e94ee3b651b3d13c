/*
 * Converts stored programs and websites between JSON objects, table rows and the PredefinedItem
 * struct, and offers helpers over a stored JSON array: finding a path by uid, dropping entries by
 * uid, picking a free name and filling the configuration table. Each helper reads elements through
 * fromJson, so an element lacking a key compares by its default value.
 */
#include <QTableWidget>

#include "PredefinedItem.h"

namespace
{

const auto TypeKey = QStringLiteral("Type");
const auto NameKey = QStringLiteral("Name");
const auto PathKey = QStringLiteral("Path");
const auto UidKey = QStringLiteral("Uid");

}

PredefinedItem PredefinedItem::make(int type, const QString& name, const QString& path, const QUuid& uid)
{
    return {type, name, path, uid.isNull() ? QUuid::createUuid() : uid};
}

PredefinedItem PredefinedItem::fromJson(const QJsonValue& value)
{
    const auto object = value.toObject();
    return {object.value(TypeKey).toInt(), object.value(NameKey).toString(), object.value(PathKey).toString(),
            QUuid::fromString(object.value(UidKey).toString())};
}

QJsonObject PredefinedItem::toJson() const
{
    return {{TypeKey, type}, {NameKey, name}, {PathKey, path}, {UidKey, uid.toString()}};
}

PredefinedItem PredefinedItem::fromTableRow(const QTableWidget& table, int type)
{
    const auto row = table.currentRow();
    if (row < 0) {
        return make(type, {}, {});
    }
    const auto* nameItem = table.item(row, 0);
    const auto* pathItem = table.item(row, 1);
    // A row without a name cell yields the null uid, which pathOf and removed then compare like
    // any other uid.
    return {type, nameItem ? nameItem->text() : QString(), pathItem ? pathItem->text() : QString(),
            nameItem ? nameItem->data(Qt::UserRole).toUuid() : QUuid()};
}

namespace PredefinedItems
{

// Both a missing element and an element with an empty path return an empty text, so a caller that
// must tell them apart passes found.
QString pathOf(const QJsonArray& items, const QUuid& uid, bool* found)
{
    for (const auto& value : items) {
        const auto item = PredefinedItem::fromJson(value);
        if (item.uid == uid) {
            if (found) {
                *found = true;
            }
            return item.path;
        }
    }
    if (found) {
        *found = false;
    }
    return {};
}

QJsonArray removed(const QJsonArray& items, const QUuid& uid)
{
    QJsonArray result;
    for (const auto& value : items) {
        if (PredefinedItem::fromJson(value).uid != uid) {
            result.append(value);
        }
    }
    return result;
}

QString unusedName(const QJsonArray& items, const QString& base)
{
    const auto taken = [&items](const QString& name) {
        return std::any_of(items.begin(), items.end(),
                           [&name](const QJsonValue& value) { return PredefinedItem::fromJson(value).name == name; });
    };
    auto name = base;
    // Example: with "Docs" and "Docs 2" taken, the loop tries "Docs 2" and then returns "Docs 3";
    // counting starts at 2, so the base itself is never numbered. Each try scans the whole array.
    for (int counter = 2; taken(name); ++counter) {
        name = QStringLiteral("%1 %2").arg(base).arg(counter);
    }
    return name;
}

void fillTable(QTableWidget& table, const QJsonArray& items)
{
    // Filling sends cellChanged for every cell; the page must not take those for edits.
    const QSignalBlocker blocker(&table);
    // Repainting stays off until every row is set. setRowCount(0) drops the rows of any earlier
    // fill before the new rows are added.
    table.setUpdatesEnabled(false);
    table.setRowCount(0);
    int row = 0;
    for (const auto& value : items) {
        const auto item = PredefinedItem::fromJson(value);
        table.setRowCount(row + 1);
        auto* nameCell = new QTableWidgetItem(item.name);
        // The uid is stored on the name cell because fromTableRow reads it back from column 0.
        nameCell->setData(Qt::UserRole, item.uid);
        table.setItem(row, 0, nameCell);
        table.setItem(row, 1, new QTableWidgetItem(item.path));
        ++row;
    }
    table.setUpdatesEnabled(true);
}

}
