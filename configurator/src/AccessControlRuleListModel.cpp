/*
 * Copies the configured access-control rules into a local list and serves them to views as rows:
 * the rule name as text, an icon chosen by the rule's action, and the description as tool tip. The
 * copy is refreshed only in the constructor and in reload(), inside a model reset, so attached
 * views drop their old rows first.
 */
#include <QIcon>
#include <QJsonArray>

#include "AccessControlRuleListModel.h"
#include "ConfiguratorResources.h"
#include "CorlanConfiguration.h"

AccessControlRuleListModel::AccessControlRuleListModel(QObject* parent) :
    QAbstractListModel(parent)
{
    // The icon resources must be registered before data() builds an icon from them.
    ConfiguratorResources::init();
    reload();
}

void AccessControlRuleListModel::reload()
{
    beginResetModel();
    m_rules.clear();
    const auto rules = CorlanCore::instance()->configuration()->accessControlRules();
    m_rules.reserve(rules.size());
    for (const auto& rule : rules) {
        m_rules.append(AccessControlRule(rule));
    }
    endResetModel();
}

int AccessControlRuleListModel::rowCount(const QModelIndex& parent) const
{
    // A list model has rows only under the root index.
    return parent.isValid() ? 0 : int(m_rules.size());
}

QVariant AccessControlRuleListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }

    const auto& rule = m_rules[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return rule.name();
    case Qt::DecorationRole:
        return QIcon(actionIconPath(rule.action()));
    case Qt::ToolTipRole:
        return rule.description();
    default:
        return {};
    }
}

QString AccessControlRuleListModel::actionIconPath(AccessControlRule::Action action)
{
    switch (action) {
    case AccessControlRule::Action::Allow:
        return QStringLiteral(":/configurator/vcs-normal.png");
    case AccessControlRule::Action::Deny:
        return QStringLiteral(":/configurator/vcs-conflicting.png");
    case AccessControlRule::Action::AskForPermission:
        return QStringLiteral(":/configurator/access-rule-ask.png");
    // Any action other than the three known ones gets the removed icon rather than no icon.
    default:
        return QStringLiteral(":/configurator/vcs-removed.png");
    }
}
