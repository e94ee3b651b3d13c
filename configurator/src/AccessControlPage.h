#pragma once

#include <QJsonArray>
#include <QStringList>

#include "ConfigurationPage.h"

class AccessControlRuleListModel;
class AccessControlRulesTestDialog;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QListView;
class QListWidget;
class QPushButton;
class QRadioButton;
class QToolButton;

// How a computer decides about a master that has authenticated: everyone, members of chosen
// groups, or an ordered list of rules. Groups and rules are written whole into the configuration
// being edited, so both tests on this page see unsaved changes.
class AccessControlPage : public ConfigurationPage
{
    Q_OBJECT
public:
    AccessControlPage();
    ~AccessControlPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

public Q_SLOTS:
    void addAccessGroup();
    void removeAccessGroup();
    void updateAccessGroupsLists();
    void addAccessControlRule();
    void removeAccessControlRule();
    void editAccessControlRule();
    void moveAccessControlRuleDown();
    void moveAccessControlRuleUp();
    void testUserGroupsAccessControl();
    void testAccessControlRules();

private:
    struct Form;

    void buildForm();
    int currentRuleRow() const;
    QJsonArray readAccessControlRules() const;
    void writeAccessControlRules(const QJsonArray& rules);
    void storeAccessControlRules(const QJsonArray& rules, int row);
    void writeAuthorizedUserGroups();

    Form* m_form;
    QStringList m_authorizedUserGroups;
    AccessControlRuleListModel* m_ruleListModel;
    AccessControlRulesTestDialog* m_rulesTestDialog;
};
