#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

class QTableWidget;

// One stored program or website as it appears in a menu and on the configuration page.
struct PredefinedItem
{
    enum Type {
        Application = 1,
        Website = 2
    };

    int type{0};
    QString name;
    QString path;
    QUuid uid;

    // A null uid is replaced by a new random one.
    static PredefinedItem make(int type, const QString& name, const QString& path, const QUuid& uid = {});

    // Missing or malformed keys read as 0, empty texts and the null uid.
    static PredefinedItem fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    // The row of the table's current cell: name from column 0, path from column 1, uid from the
    // user-role data of column 0; without a current row an empty entry with a new uid.
    static PredefinedItem fromTableRow(const QTableWidget& table, int type);
};

namespace PredefinedItems
{

// The Path of the first element with that uid, or an empty text.
QString pathOf(const QJsonArray& items, const QUuid& uid, bool* found = nullptr);

// Every element with that uid goes; the others keep their order.
QJsonArray removed(const QJsonArray& items, const QUuid& uid);

// The first name of "base", "base 2", "base 3", ... that no element has.
QString unusedName(const QJsonArray& items, const QString& base);

// One row per element: column 0 the name carrying the uid under the user role, column 1 the path.
void fillTable(QTableWidget& table, const QJsonArray& items);

}
