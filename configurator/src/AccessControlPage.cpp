/*
 * Builds and drives the page that chooses how access to a computer is decided: for everyone, for
 * members of chosen user groups, or by an ordered list of rules. Authorized groups are held in
 * m_authorizedUserGroups and written whole to the configuration after each change. Rules are never
 * cached: each edit reads the JSON array from the configuration, changes it, writes it back and
 * reloads the list model. initWidgets also drops authorized groups that a complete back-end answer
 * no longer contains.
 */
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include "AccessControlPage.h"
#include "AccessControlProvider.h"
#include "AccessControlRuleEditDialog.h"
#include "AccessControlRuleListModel.h"
#include "AccessControlRulesTestDialog.h"
#include "ConfigurationUiMapping.h"
#include "ConfigurationWidgetBinding.h"
#include "ConfiguratorResources.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PageFormSupport.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"

using Configuration::UiMapping;
using Flag = Configuration::Property::Flag;
using PageFormSupport::configuration;
using ConfigurationWidgetBinding::named;

namespace
{

// All groups of the configured back-end, and why that list may lack some (empty when it is whole).
struct UserGroupList
{
    // Every group the back-end returned; empty when no back-end is configured.
    QStringList groups;
    // Also empty when there is no back-end, so empty groups with no error means nothing could be
    // asked.
    QString error;
};

// With reloadBackend set, the manager rereads its configuration before the configured back-end is
// taken. initWidgets passes false and the list refresh passes true.
UserGroupList allUserGroups(bool reloadBackend)
{
    auto* manager = CorlanCore::instance()->userGroupsBackendManager();
    if (reloadBackend) {
        manager->reloadConfiguration();
    }
    auto* backend = manager->configuredBackend();
    if (backend == nullptr) {
        // Both fields stay empty, which initWidgets reads as "do not prune".
        return {};
    }
    UserGroupList list;
    // Whether domain groups are included follows the configuration being edited.
    list.groups = backend->userGroups(configuration().useDomainUserGroups());
    list.error = backend->userGroupsError();
    return list;
}

// Creates a named tool button with an icon from a resource path. The tooltip is set only when one
// is given.
QToolButton* toolButton(QWidget* parent, const char* name, const QString& icon, const QString& toolTip = {})
{
    auto* button = named(new QToolButton(parent), name);
    button->setIcon(QIcon(icon));
    if (!toolTip.isEmpty()) {
        button->setToolTip(toolTip);
    }
    return button;
}

}

// Plain pointers to the widgets buildForm creates, each parented to a widget of the page; the Form
// only holds them so the slots can reach them.
struct AccessControlPage::Form
{
    QVBoxLayout* verticalLayout{nullptr};
    QGroupBox* groupBox_19{nullptr};
    QButtonGroup* accessControlModeGroup{nullptr};
    QRadioButton* skipAccessControl{nullptr};
    QRadioButton* isAccessRestrictedToUserGroups{nullptr};
    QPushButton* testUserGroupsAccessControlButton{nullptr};
    QRadioButton* isAccessControlRulesProcessingEnabled{nullptr};
    QPushButton* testAccessControlRulesButton{nullptr};
    QGroupBox* groupBox{nullptr};
    QLabel* authorizedUserGroups{nullptr};
    QListWidget* allGroupsList{nullptr};
    QLabel* userGroupsError{nullptr};
    QToolButton* addAccessGroupButton{nullptr};
    QToolButton* removeAccessGroupButton{nullptr};
    QListWidget* accessGroupsList{nullptr};
    QGroupBox* groupBox_2{nullptr};
    QListView* accessControlRulesView{nullptr};
    QToolButton* addAccessControlRuleButton{nullptr};
    QToolButton* removeAccessControlRule{nullptr};
    QToolButton* editAccessControlRuleButton{nullptr};
    QToolButton* moveAccessControlRuleUpButton{nullptr};
    QToolButton* moveAccessControlRuleDownButton{nullptr};
    QLabel* accessControlRules{nullptr};
};

// Order matters. The model and the test dialog must exist before buildForm, which sets the model
// on the view. The form must exist before the group lists and the model are filled.
AccessControlPage::AccessControlPage() :
    ConfigurationPage(),
    m_form(new Form)
{
    ConfiguratorResources::init();
    m_ruleListModel = new AccessControlRuleListModel(this);
    m_rulesTestDialog = new AccessControlRulesTestDialog(this);
    buildForm();
    updateAccessGroupsLists();
    m_ruleListModel->reload();
}

AccessControlPage::~AccessControlPage()
{
    // Only the struct is freed; the widgets it points to are children of this page and are
    // destroyed with it.
    delete m_form;
}

// Loads the page from the configuration. It binds the two mode radio buttons to their properties,
// selects the default mode when both are off, then prunes and shows the authorized groups and
// reloads the rules.
void AccessControlPage::initWidgets()
{
    auto& config = configuration();

    ConfigurationWidgetBinding::initWidget(*config.accessRestrictedToUserGroupsProperty(),
                                           m_form->isAccessRestrictedToUserGroups);
    ConfigurationWidgetBinding::initWidget(*config.accessControlRulesProcessingEnabledProperty(),
                                           m_form->isAccessControlRulesProcessingEnabled);
    UiMapping::setFlags(m_form->authorizedUserGroups, Flag::Standard);
    UiMapping::setFlags(m_form->accessControlRules, Flag::Standard);

    // The default mode has no property of its own: it is checked only when both the group setting
    // and the rule setting are off.
    if (!config.accessControlRulesProcessingEnabled() && !config.accessRestrictedToUserGroups()) {
        m_form->skipAccessControl->setChecked(true);
    }

    m_authorizedUserGroups = config.authorizedUserGroups();

    // A back-end that reports no group at all cannot be reached (or knows no groups), and one whose
    // answer is incomplete (a failed query, a size limit of the server) lacks groups that exist:
    // pruning against either would drop authorized groups, and the next Apply would lock their
    // teachers out.
    const auto list = allUserGroups(false);
    const auto& groups = list.groups;
    if (!groups.isEmpty() && list.error.isEmpty()) {
        QStringList pruned;
        // For authorized {A, B, X} and back-end groups {A, B, C}, pruned becomes {A, B}, in the
        // order of the authorized list.
        for (const auto& group : std::as_const(m_authorizedUserGroups)) {
            if (groups.contains(group)) {
                pruned.append(group);
            }
        }
        // Written back only when something was dropped, so opening an unchanged page leaves the
        // configuration as it was.
        if (pruned != m_authorizedUserGroups) {
            m_authorizedUserGroups = pruned;
            writeAuthorizedUserGroups();
        }
    }

    updateAccessGroupsLists();
    m_ruleListModel->reload();
}

void AccessControlPage::connectWidgets()
{
    auto& config = configuration();
    ConfigurationWidgetBinding::connectWidget(*config.accessRestrictedToUserGroupsProperty(),
                                              m_form->isAccessRestrictedToUserGroups);
    ConfigurationWidgetBinding::connectWidget(*config.accessControlRulesProcessingEnabledProperty(),
                                              m_form->isAccessControlRulesProcessingEnabled);
}

// Refreshes the page from the configuration by rerunning initWidgets, which also repeats the
// pruning.
void AccessControlPage::applyPageSettings()
{
    initWidgets();
}

void AccessControlPage::addAccessGroup()
{
    // Removing and then appending keeps each group once and moves a re-added group to the end. The
    // list is single-selection, so at most one item is taken per call.
    for (const auto* item : m_form->allGroupsList->selectedItems()) {
        const auto group = item->text();
        m_authorizedUserGroups.removeAll(group);
        m_authorizedUserGroups.append(group);
    }
    // The configuration is written first, then both lists are rebuilt from it and from a fresh
    // back-end query.
    writeAuthorizedUserGroups();
    updateAccessGroupsLists();
}

void AccessControlPage::removeAccessGroup()
{
    for (const auto* item : m_form->accessGroupsList->selectedItems()) {
        // removeAll drops every copy of the group, not just the first.
        m_authorizedUserGroups.removeAll(item->text());
    }
    writeAuthorizedUserGroups();
    updateAccessGroupsLists();
}

void AccessControlPage::updateAccessGroupsLists()
{
    // Only the authorized list has its repainting paused; the list of all groups repaints while it
    // is refilled.
    m_form->accessGroupsList->setUpdatesEnabled(false);
    m_form->allGroupsList->clear();
    m_form->accessGroupsList->clear();

    // Reloads the back-end each time, so every add or remove queries it again.
    const auto list = allUserGroups(true);
    for (const auto& group : list.groups) {
        // Each reported group goes to exactly one of the two lists. Authorized groups the back-end
        // does not report are left out here and are added back below only when the answer is
        // flagged incomplete.
        if (m_authorizedUserGroups.contains(group)) {
            m_form->accessGroupsList->addItem(group);
        } else {
            m_form->allGroupsList->addItem(group);
        }
    }
    // An incomplete list says so, and the authorized groups it lacks still show as authorized.
    if (!list.error.isEmpty()) {
        for (const auto& group : std::as_const(m_authorizedUserGroups)) {
            if (!list.groups.contains(group)) {
                m_form->accessGroupsList->addItem(group);
            }
        }
        m_form->userGroupsError->setText(
            tr("Not every user group could be loaded, so the list of all groups is incomplete: %1").arg(list.error));
    }
    // The error label is shown only while there is an error, and hidden again once a later refresh
    // succeeds.
    m_form->userGroupsError->setVisible(!list.error.isEmpty());

    m_form->accessGroupsList->setUpdatesEnabled(true);
}

void AccessControlPage::addAccessControlRule()
{
    // A new rule starts as Allow. Cancelling the dialog discards it without touching the
    // configuration.
    AccessControlRule rule;
    rule.setAction(AccessControlRule::Action::Allow);

    if (AccessControlRuleEditDialog(rule, this).exec() != QDialog::Accepted) {
        return;
    }

    auto rules = readAccessControlRules();
    // The new rule is appended after all existing rules.
    rules.append(rule.toJson());
    writeAccessControlRules(rules);
    m_ruleListModel->reload();
}

void AccessControlPage::removeAccessControlRule()
{
    const auto row = currentRuleRow();
    // -1 means no rule is selected.
    if (row < 0) {
        return;
    }

    auto rules = readAccessControlRules();
    // A row past the end of the array leaves the rules as they are, but they are still written and
    // the model reloaded.
    if (row < rules.size()) {
        rules.removeAt(row);
    }
    writeAccessControlRules(rules);
    m_ruleListModel->reload();
}

void AccessControlPage::editAccessControlRule()
{
    auto rules = readAccessControlRules();
    const auto row = currentRuleRow();
    // Both bounds are checked against the array just read, not against the model.
    if (row < 0 || row >= rules.size()) {
        return;
    }

    // The dialog edits this copy in place. Only on Accept is it turned back into JSON and stored
    // at the same row, which then stays selected.
    AccessControlRule rule(rules[row]);
    if (AccessControlRuleEditDialog(rule, this).exec() != QDialog::Accepted) {
        return;
    }

    rules.replace(row, rule.toJson());
    storeAccessControlRules(rules, row);
}

void AccessControlPage::moveAccessControlRuleDown()
{
    auto rules = readAccessControlRules();
    const auto row = currentRuleRow();
    // row + 1 must exist: in a list of 3, rows 0 and 1 can move down and row 2 cannot.
    if (row < 0 || row + 1 >= rules.size()) {
        return;
    }

    // The value is copied out before its slot is overwritten, and the selection follows the rule
    // to row + 1.
    const QJsonValue rule = rules.at(row);
    rules.replace(row, rules[row + 1]);
    rules.replace(row + 1, rule);
    storeAccessControlRules(rules, row + 1);
}

void AccessControlPage::moveAccessControlRuleUp()
{
    auto rules = readAccessControlRules();
    const auto row = currentRuleRow();
    // Row 0 cannot move up, and -1 (no selection) is caught by the same test.
    if (row < 1 || row >= rules.size()) {
        return;
    }

    const QJsonValue rule = rules.at(row);
    rules.replace(row, rules[row - 1]);
    rules.replace(row - 1, rule);
    storeAccessControlRules(rules, row - 1);
}

void AccessControlPage::testUserGroupsAccessControl()
{
    const auto user = QInputDialog::getText(this, tr("Enter username"),
                                            tr("Please enter a user login name whose access permissions to test:"));
    // A cancelled input dialog also gives an empty string, so it ends the test the same way.
    if (user.isEmpty()) {
        return;
    }

    // The provider is created for this one test and discarded afterwards.
    if (AccessControlProvider().processAuthorizedGroups(user)) {
        QMessageBox::information(this, tr("Access allowed"),
                                 tr("The specified user is allowed to access computers with this configuration."));
    } else {
        QMessageBox::warning(this, tr("Access denied"),
                             tr("The specified user is not allowed to access computers with this configuration."));
    }
}

void AccessControlPage::testAccessControlRules()
{
    // The dialog is created once in the constructor and shown modally on each click.
    m_rulesTestDialog->exec();
}

int AccessControlPage::currentRuleRow() const
{
    const auto index = m_form->accessControlRulesView->currentIndex();
    // An invalid index maps to -1, which every rule slot treats as nothing to do.
    return index.isValid() ? index.row() : -1;
}

QJsonArray AccessControlPage::readAccessControlRules() const
{
    return configuration().accessControlRules();
}

void AccessControlPage::writeAccessControlRules(const QJsonArray& rules)
{
    configuration().setAccessControlRules(rules);
}

void AccessControlPage::storeAccessControlRules(const QJsonArray& rules, int row)
{
    writeAccessControlRules(rules);
    m_ruleListModel->reload();
    // The current index is set after the reload, so the edited or moved rule stays selected and a
    // second click acts on it again.
    m_form->accessControlRulesView->setCurrentIndex(m_ruleListModel->index(row, 0));
}

void AccessControlPage::writeAuthorizedUserGroups()
{
    configuration().setAuthorizedUserGroups(m_authorizedUserGroups);
}

void AccessControlPage::buildForm()
{
    // Creates every widget with an object name, lays out three group boxes and wires them. The two
    // lower boxes and the two Test buttons start disabled and follow the toggled signal of their
    // mode radio button.
    auto& f = *m_form;
    setObjectName(QStringLiteral("AccessControlPage"));
    setWindowTitle(tr("Form"));

    f.verticalLayout = named(new QVBoxLayout(this), "verticalLayout");
    // Only the top and bottom margins are zeroed; the side margins keep the style's values.
    auto margins = f.verticalLayout->contentsMargins();
    margins.setTop(0);
    margins.setBottom(0);
    f.verticalLayout->setContentsMargins(margins);

    // Access mode.
    f.groupBox_19 = named(new QGroupBox(tr("Computer access control"), this), "groupBox_19");
    auto* modeGrid = named(new QGridLayout(f.groupBox_19), "gridLayout");
    f.skipAccessControl = named(new QRadioButton(tr("Grant access to every authenticated user (default)"), f.groupBox_19),
                                "skipAccessControl");
    // Checked here so the exclusive group starts with a mode selected before initWidgets reads the
    // configuration.
    f.skipAccessControl->setChecked(true);
    f.isAccessRestrictedToUserGroups = named(
        new QRadioButton(tr("Restrict access to members of specific user groups"), f.groupBox_19),
        "isAccessRestrictedToUserGroups");
    f.isAccessControlRulesProcessingEnabled =
        named(new QRadioButton(tr("Process access control rules"), f.groupBox_19), "isAccessControlRulesProcessingEnabled");
    f.testUserGroupsAccessControlButton =
        named(new QPushButton(QIcon(QStringLiteral(":/core/dialog-ok-apply.png")), tr("Test"), f.groupBox_19),
              "testUserGroupsAccessControlButton");
    f.testUserGroupsAccessControlButton->setEnabled(false);
    f.testAccessControlRulesButton =
        named(new QPushButton(QIcon(QStringLiteral(":/core/dialog-ok-apply.png")), tr("Test"), f.groupBox_19),
              "testAccessControlRulesButton");
    f.testAccessControlRulesButton->setEnabled(false);
    f.accessControlModeGroup = named(new QButtonGroup(this), "accessControlModeGroup");
    // The three radio buttons share one exclusive group. Checking one unchecks the others, which
    // emit toggled(false) and so disable their box and Test button.
    for (auto* button : {f.skipAccessControl, f.isAccessRestrictedToUserGroups, f.isAccessControlRulesProcessingEnabled}) {
        f.accessControlModeGroup->addButton(button);
    }
    modeGrid->addWidget(f.skipAccessControl, 0, 0);
    modeGrid->addWidget(f.isAccessRestrictedToUserGroups, 1, 0);
    modeGrid->addWidget(f.testUserGroupsAccessControlButton, 1, 1);
    modeGrid->addWidget(f.isAccessControlRulesProcessingEnabled, 2, 0);
    modeGrid->addWidget(f.testAccessControlRulesButton, 2, 1);
    modeGrid->setColumnStretch(0, 1);
    f.verticalLayout->addWidget(f.groupBox_19);

    // Authorized user groups.
    f.groupBox = named(new QGroupBox(tr("User groups authorized for computer access"), this), "groupBox");
    f.groupBox->setEnabled(false);
    f.groupBox->setMaximumHeight(400);
    auto* groupsGrid = named(new QGridLayout(f.groupBox), "gridLayout_18");
    auto* intro = named(new QLabel(tr("Please add the groups whose members should be authorized to access computers in "
                                      "your Labrix network."),
                                   f.groupBox),
                        "label_40");
    intro->setWordWrap(true);
    groupsGrid->addWidget(intro, 0, 0, 1, 3);
    groupsGrid->addWidget(named(new QLabel(tr("All groups"), f.groupBox), "label_42"), 1, 0);
    f.authorizedUserGroups = named(new QLabel(tr("Authorized user groups"), f.groupBox), "authorizedUserGroups");
    groupsGrid->addWidget(f.authorizedUserGroups, 1, 2);
    // Both group lists are single-selection and sorted, so they show groups alphabetically
    // whatever order they are added in.
    const auto groupList = [&f](const char* name) {
        auto* list = named(new QListWidget(f.groupBox), name);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSortingEnabled(true);
        list->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
        return list;
    };
    f.allGroupsList = groupList("allGroupsList");
    f.accessGroupsList = groupList("accessGroupsList");
    // Created without a parent and taken over by the grid when it is added below.
    auto* groupButtons = named(new QVBoxLayout, "verticalLayout_18");
    f.addAccessGroupButton = toolButton(f.groupBox, "addAccessGroupButton", QStringLiteral(":/core/go-next.png"));
    f.removeAccessGroupButton =
        toolButton(f.groupBox, "removeAccessGroupButton", QStringLiteral(":/core/go-previous.png"));
    groupButtons->addStretch();
    groupButtons->addWidget(f.addAccessGroupButton);
    groupButtons->addWidget(f.removeAccessGroupButton);
    groupButtons->addStretch();
    groupsGrid->addWidget(f.allGroupsList, 2, 0);
    groupsGrid->addLayout(groupButtons, 2, 1);
    groupsGrid->addWidget(f.accessGroupsList, 2, 2);
    f.userGroupsError = named(new QLabel(f.groupBox), "userGroupsError");
    f.userGroupsError->setWordWrap(true);
    // Stays hidden until updateAccessGroupsLists reports an incomplete group list.
    f.userGroupsError->hide();
    groupsGrid->addWidget(f.userGroupsError, 3, 0, 1, 3);
    f.verticalLayout->addWidget(f.groupBox);

    // Rules.
    f.groupBox_2 = named(new QGroupBox(tr("Access control rules"), this), "groupBox_2");
    f.groupBox_2->setEnabled(false);
    auto* rulesGrid = named(new QGridLayout(f.groupBox_2), "gridLayout_23");
    f.accessControlRulesView = named(new QListView(f.groupBox_2), "accessControlRulesView");
    f.accessControlRulesView->setSelectionMode(QAbstractItemView::SingleSelection);
    f.accessControlRulesView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    f.accessControlRulesView->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    f.accessControlRulesView->setModel(m_ruleListModel);
    f.addAccessControlRuleButton = toolButton(f.groupBox_2, "addAccessControlRuleButton",
                                              QStringLiteral(":/core/list-add.png"), tr("Add access control rule"));
    f.removeAccessControlRule = toolButton(f.groupBox_2, "removeAccessControlRule",
                                           QStringLiteral(":/core/edit-delete.png"), tr("Remove access control rule"));
    f.editAccessControlRuleButton = toolButton(f.groupBox_2, "editAccessControlRuleButton",
                                               QStringLiteral(":/core/document-edit.png"), tr("Edit selected rule"));
    f.moveAccessControlRuleUpButton = toolButton(f.groupBox_2, "moveAccessControlRuleUpButton",
                                                 QStringLiteral(":/core/go-up.png"), tr("Move selected rule up"));
    f.moveAccessControlRuleDownButton = toolButton(f.groupBox_2, "moveAccessControlRuleDownButton",
                                                   QStringLiteral(":/core/go-down.png"), tr("Move selected rule down"));
    f.accessControlRules = named(new QLabel(f.groupBox_2), "accessControlRules");
    // The view spans seven rows of column 0, so the five buttons, the label and the spacer stack
    // beside it.
    rulesGrid->addWidget(f.accessControlRulesView, 0, 0, 7, 1);
    rulesGrid->addWidget(f.addAccessControlRuleButton, 0, 1);
    rulesGrid->addWidget(f.removeAccessControlRule, 1, 1);
    rulesGrid->addWidget(f.editAccessControlRuleButton, 2, 1);
    rulesGrid->addWidget(f.moveAccessControlRuleUpButton, 3, 1);
    rulesGrid->addWidget(f.moveAccessControlRuleDownButton, 4, 1);
    rulesGrid->addWidget(f.accessControlRules, 5, 1);
    // The expanding spacer pushes the buttons and the label to the top of the column.
    rulesGrid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 6, 1);
    f.verticalLayout->addWidget(f.groupBox_2);

    ConfigurationWidgetBinding::setFocusOrder({f.skipAccessControl, f.isAccessRestrictedToUserGroups,
                                  f.isAccessControlRulesProcessingEnabled, f.testUserGroupsAccessControlButton,
                                  f.testAccessControlRulesButton, f.allGroupsList, f.addAccessGroupButton,
                                  f.removeAccessGroupButton, f.accessGroupsList, f.accessControlRulesView,
                                  f.addAccessControlRuleButton, f.removeAccessControlRule,
                                  f.editAccessControlRuleButton, f.moveAccessControlRuleUpButton,
                                  f.moveAccessControlRuleDownButton});

    // The boxes start disabled and are enabled only through these connections, so the mode checked
    // later by initWidgets enables its own box.
    connect(f.isAccessRestrictedToUserGroups, &QRadioButton::toggled, f.groupBox, &QWidget::setEnabled);
    connect(f.isAccessRestrictedToUserGroups, &QRadioButton::toggled, f.testUserGroupsAccessControlButton,
            &QWidget::setEnabled);
    connect(f.isAccessControlRulesProcessingEnabled, &QRadioButton::toggled, f.groupBox_2, &QWidget::setEnabled);
    connect(f.isAccessControlRulesProcessingEnabled, &QRadioButton::toggled, f.testAccessControlRulesButton,
            &QWidget::setEnabled);
    connect(f.addAccessGroupButton, &QToolButton::clicked, this, &AccessControlPage::addAccessGroup);
    // A double-click on a list item does the same as the arrow button, acting on the clicked and
    // thus selected item.
    connect(f.allGroupsList, &QListWidget::doubleClicked, this, &AccessControlPage::addAccessGroup);
    connect(f.removeAccessGroupButton, &QToolButton::clicked, this, &AccessControlPage::removeAccessGroup);
    connect(f.accessGroupsList, &QListWidget::doubleClicked, this, &AccessControlPage::removeAccessGroup);
    connect(f.addAccessControlRuleButton, &QToolButton::clicked, this, &AccessControlPage::addAccessControlRule);
    connect(f.removeAccessControlRule, &QToolButton::clicked, this, &AccessControlPage::removeAccessControlRule);
    connect(f.editAccessControlRuleButton, &QToolButton::clicked, this, &AccessControlPage::editAccessControlRule);
    connect(f.accessControlRulesView, &QListView::doubleClicked, this, &AccessControlPage::editAccessControlRule);
    connect(f.moveAccessControlRuleUpButton, &QToolButton::clicked, this, &AccessControlPage::moveAccessControlRuleUp);
    connect(f.moveAccessControlRuleDownButton, &QToolButton::clicked, this,
            &AccessControlPage::moveAccessControlRuleDown);
    connect(f.testUserGroupsAccessControlButton, &QPushButton::clicked, this,
            &AccessControlPage::testUserGroupsAccessControl);
    connect(f.testAccessControlRulesButton, &QPushButton::clicked, this, &AccessControlPage::testAccessControlRules);
}
