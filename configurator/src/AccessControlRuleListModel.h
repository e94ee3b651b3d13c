#pragma once

#include <QAbstractListModel>
#include <QList>

#include "AccessControlRule.h"

// The stored access-control rules as a list: name, an icon for the rule's action and the
// description as tool tip. It reads the configuration only when it is built and on reload(), so
// the page that rewrites the rules decides when the view follows.
class AccessControlRuleListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit AccessControlRuleListModel(QObject* parent);

    void reload();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    static QString actionIconPath(AccessControlRule::Action action);

private:
    QList<AccessControlRule> m_rules;
};
