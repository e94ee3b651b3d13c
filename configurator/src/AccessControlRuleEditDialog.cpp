/*
 * Shows one access control rule in a dialog and writes the edits back into the rule it was given
 * by reference, but only when OK is pressed; Cancel leaves the rule as it was. The constructor
 * fills the subject and argument choices from an AccessControlProvider and then loads every field
 * from the rule. Subjects are shown by translated name and turned back into enum values through
 * m_subjectNames. Conditions without a control here survive an edit, because accept replaces only
 * those in editedConditions.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "AccessControlProvider.h"
#include "AccessControlRuleEditDialog.h"
#include "ConfigurationWidgetBinding.h"

using ConfigurationWidgetBinding::named;

using Condition = AccessControlRule::Condition;
using Subject = AccessControlRule::Subject;
using Action = AccessControlRule::Action;

struct AccessControlRuleEditDialog::Form
{
    QVBoxLayout* verticalLayout{nullptr};
    QGroupBox* groupBox_3{nullptr};
    QLabel* label_3{nullptr};
    QLineEdit* ruleNameLineEdit{nullptr};
    QLabel* label_4{nullptr};
    QLineEdit* ruleDescriptionLineEdit{nullptr};
    QCheckBox* ignoreConditionsCheckBox{nullptr};
    QCheckBox* invertConditionsCheckBox{nullptr};
    QGroupBox* conditionsGroupBox{nullptr};
    QCheckBox* isMemberOfGroupCheckBox{nullptr};
    QComboBox* isMemberOfGroupSubjectComboBox{nullptr};
    QLabel* label_2{nullptr};
    QComboBox* groupsComboBox{nullptr};
    QCheckBox* isAtLocationCheckBox{nullptr};
    QComboBox* isAtLocationSubjectComboBox{nullptr};
    QLabel* label_6{nullptr};
    QComboBox* locationsComboBox{nullptr};
    QCheckBox* hasCommonLocationsCheckBox{nullptr};
    QCheckBox* isLocalHostAccessCheckBox{nullptr};
    QCheckBox* hasCommonGroupsCheckBox{nullptr};
    QCheckBox* isLocalUserAccessCheckBox{nullptr};
    QCheckBox* isSameUserAccessCheckBox{nullptr};
    QCheckBox* noUserLoggedOnCheckBox{nullptr};
    QCheckBox* computerAlreadyBeingAccessed{nullptr};
    QLabel* label{nullptr};
    QGroupBox* groupBox_2{nullptr};
    QButtonGroup* actionButtonGroup{nullptr};
    QRadioButton* actionAllowRadioButton{nullptr};
    QRadioButton* actionDenyRadioButton{nullptr};
    QRadioButton* actionAskForPermissionRadioButton{nullptr};
    QRadioButton* actionNoneRadioButton{nullptr};
    QDialogButtonBox* buttonBox{nullptr};

    // The plain check boxes, each with the condition it stands for.
    QList<QPair<QCheckBox*, Condition>> plainConditions() const
    {
        // Both the loading loop and accept walk this list, so a new plain check box needs an entry
        // here, one in editedConditions and one in the layout loop of buildForm.
        return {{hasCommonGroupsCheckBox, Condition::GroupsInCommon},
                {hasCommonLocationsCheckBox, Condition::SameLocation},
                {isLocalHostAccessCheckBox, Condition::AccessFromLocalHost},
                {isLocalUserAccessCheckBox, Condition::AccessFromLocalUser},
                {isSameUserAccessCheckBox, Condition::AccessFromAlreadyConnectedUser},
                {noUserLoggedOnCheckBox, Condition::NoUserLoggedOn},
                {computerAlreadyBeingAccessed, Condition::ComputerAlreadyBeingAccessed}};
    }
};

namespace
{

// Creates a named condition check box with the given text as a child of the group box.
QCheckBox* conditionCheckBox(QWidget* parent, const char* name, const QString& text)
{
    return named(new QCheckBox(text, parent), name);
}

// The combo boxes start disabled and are enabled only by their condition's check box. The editable
// ones accept a group or location that is not in the list.
QComboBox* disabledComboBox(QWidget* parent, const char* name, bool editable)
{
    auto* combo = named(new QComboBox(parent), name);
    combo->setEnabled(false);
    combo->setEditable(editable);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return combo;
}

}

// m_rule refers to the caller's rule, so the caller must keep it alive while the dialog runs.
// m_subjectNames maps each of the four subjects to the text shown for it.
AccessControlRuleEditDialog::AccessControlRuleEditDialog(AccessControlRule& rule, QWidget* parent) :
    QDialog(parent),
    m_rule(rule),
    m_subjectNames({{Subject::AccessingUser, tr("Accessing user")},
                    {Subject::AccessingComputer, tr("Accessing computer")},
                    {Subject::LocalUser, tr("Local (logged on) user")},
                    {Subject::LocalComputer, tr("Local computer")}}),
    m_form(new Form)
{
    // The widgets must exist before anything below fills or sets them.
    buildForm();

    // Reads the configuration as it is being edited, saved or not.
    AccessControlProvider provider;

    // The group condition offers only user subjects and the location condition only computer
    // subjects. Each item stores the enum as int data, but the subject is set and read back by its
    // text.
    for (const auto subject : {Subject::AccessingUser, Subject::LocalUser}) {
        m_form->isMemberOfGroupSubjectComboBox->addItem(m_subjectNames[subject], static_cast<int>(subject));
    }
    for (const auto subject : {Subject::AccessingComputer, Subject::LocalComputer}) {
        m_form->isAtLocationSubjectComboBox->addItem(m_subjectNames[subject], static_cast<int>(subject));
    }

    // The combos are editable, so a stored argument missing from these lists still appears in the
    // edit field through setCurrentText below.
    m_form->groupsComboBox->addItems(provider.userGroups());
    m_form->locationsComboBox->addItems(provider.locations());

    m_form->ruleNameLineEdit->setText(rule.name());
    m_form->ruleDescriptionLineEdit->setText(rule.description());
    m_form->ignoreConditionsCheckBox->setChecked(rule.ignoreConditions());
    m_form->invertConditionsCheckBox->setChecked(rule.invertConditions());

    // Checking these emits toggled, which enables the matching combos through the connections made
    // in buildForm.
    m_form->isMemberOfGroupCheckBox->setChecked(rule.conditionEnabled(Condition::MemberOfUserGroup));
    m_form->isAtLocationCheckBox->setChecked(rule.conditionEnabled(Condition::LocatedAt));
    for (const auto& [checkBox, condition] : m_form->plainConditions()) {
        checkBox->setChecked(rule.conditionEnabled(condition));
    }

    // On a non-editable combo, setCurrentText only selects an existing item. A subject outside the
    // two offered, including None with its empty name, leaves the first item selected.
    m_form->isMemberOfGroupSubjectComboBox->setCurrentText(
        m_subjectNames.value(rule.conditionSubject(Condition::MemberOfUserGroup)));
    m_form->isAtLocationSubjectComboBox->setCurrentText(m_subjectNames.value(rule.conditionSubject(Condition::LocatedAt)));

    m_form->groupsComboBox->setCurrentText(rule.conditionArgument(Condition::MemberOfUserGroup));
    m_form->locationsComboBox->setCurrentText(rule.conditionArgument(Condition::LocatedAt));

    // Allow was checked in buildForm. An exclusive group does not let setChecked(false) clear it,
    // so it is replaced only when another action's button is set to true. An action outside the
    // four leaves Allow checked.
    m_form->actionNoneRadioButton->setChecked(rule.action() == Action::None);
    m_form->actionAllowRadioButton->setChecked(rule.action() == Action::Allow);
    m_form->actionDenyRadioButton->setChecked(rule.action() == Action::Deny);
    m_form->actionAskForPermissionRadioButton->setChecked(rule.action() == Action::AskForPermission);
    if (m_form->actionButtonGroup->checkedButton() == nullptr) {
        m_form->actionAllowRadioButton->setChecked(true);
    }
}

AccessControlRuleEditDialog::~AccessControlRuleEditDialog()
{
    delete m_form;
}

// Copies every field back into the caller's rule before QDialog::accept closes the dialog with
// Accepted.
void AccessControlRuleEditDialog::accept()
{
    m_rule.setName(m_form->ruleNameLineEdit->text());
    m_rule.setDescription(m_form->ruleDescriptionLineEdit->text());
    m_rule.setIgnoreConditions(m_form->ignoreConditionsCheckBox->isChecked());
    m_rule.setInvertConditions(m_form->invertConditionsCheckBox->isChecked());

    // Conditions without a control on this form (set by another tool or a newer version) stay as
    // they are: dropping them would silently widen an Allow rule.
    AccessControlRule::ConditionParameters kept;
    // For a rule holding MemberOfUserGroup plus a condition missing from editedConditions, kept
    // ends with only the latter. All nine edited conditions are then written fresh below.
    const auto& parameters = m_rule.parameters();
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        if (!editedConditions().contains(it.key())) {
            kept.insert(it.key(), it.value());
        }
    }
    m_rule.setParameters(kept);

    // The subject and the argument are stored even when the condition is off, so they are still
    // there when it is turned back on.
    m_rule.setConditionEnabled(Condition::MemberOfUserGroup, m_form->isMemberOfGroupCheckBox->isChecked());
    m_rule.setConditionSubject(Condition::MemberOfUserGroup,
                               subjectByName(m_form->isMemberOfGroupSubjectComboBox->currentText()));
    m_rule.setConditionArgument(Condition::MemberOfUserGroup, m_form->groupsComboBox->currentText());

    m_rule.setConditionEnabled(Condition::GroupsInCommon, m_form->hasCommonGroupsCheckBox->isChecked());

    m_rule.setConditionEnabled(Condition::LocatedAt, m_form->isAtLocationCheckBox->isChecked());
    m_rule.setConditionSubject(Condition::LocatedAt, subjectByName(m_form->isAtLocationSubjectComboBox->currentText()));
    m_rule.setConditionArgument(Condition::LocatedAt, m_form->locationsComboBox->currentText());

    for (const auto& [checkBox, condition] : m_form->plainConditions()) {
        // GroupsInCommon was already set above, so the loop skips it.
        if (condition != Condition::GroupsInCommon) {
            m_rule.setConditionEnabled(condition, checkBox->isChecked());
        }
    }

    // The group is exclusive, so at most one button is checked; None is the fall-through.
    if (m_form->actionAllowRadioButton->isChecked()) {
        m_rule.setAction(Action::Allow);
    } else if (m_form->actionDenyRadioButton->isChecked()) {
        m_rule.setAction(Action::Deny);
    } else if (m_form->actionAskForPermissionRadioButton->isChecked()) {
        m_rule.setAction(Action::AskForPermission);
    } else {
        m_rule.setAction(Action::None);
    }

    QDialog::accept();
}

// Inverse of m_subjectNames by a linear search on the shown text. Text that matches no name, such
// as that of an empty combo, gives Subject::None.
AccessControlRule::Subject AccessControlRuleEditDialog::subjectByName(const QString& name) const
{
    // The map iterates in ascending order, so equal names resolve to the lower subject.
    for (auto it = m_subjectNames.constBegin(); it != m_subjectNames.constEnd(); ++it) {
        if (it.value() == name) {
            return it.key();
        }
    }
    return Subject::None;
}

const QList<AccessControlRule::Condition>& AccessControlRuleEditDialog::editedConditions()
{
    // Built once on the first call. It holds the nine conditions this form writes, and accept
    // keeps every other condition untouched.
    static const QList<Condition> conditions{Condition::MemberOfUserGroup,
                                             Condition::GroupsInCommon,
                                             Condition::LocatedAt,
                                             Condition::SameLocation,
                                             Condition::AccessFromLocalHost,
                                             Condition::AccessFromLocalUser,
                                             Condition::AccessFromAlreadyConnectedUser,
                                             Condition::NoUserLoggedOn,
                                             Condition::ComputerAlreadyBeingAccessed};
    return conditions;
}

// Creates the general, conditions and action boxes with named widgets, then connects the buttons
// and the enabling of dependent controls.
void AccessControlRuleEditDialog::buildForm()
{
    auto& f = *m_form;
    setObjectName(QStringLiteral("AccessControlRuleEditDialog"));
    setWindowTitle(tr("Edit access control rule"));

    f.verticalLayout = named(new QVBoxLayout(this), "verticalLayout");

    f.groupBox_3 = named(new QGroupBox(tr("General"), this), "groupBox_3");
    auto* generalLayout = named(new QGridLayout(f.groupBox_3), "gridLayout_3");
    f.label_3 = named(new QLabel(tr("Rule name:"), f.groupBox_3), "label_3");
    f.ruleNameLineEdit = named(new QLineEdit(f.groupBox_3), "ruleNameLineEdit");
    f.ruleNameLineEdit->setPlaceholderText(tr("enter a short name for the rule here"));
    f.label_4 = named(new QLabel(tr("Rule description:"), f.groupBox_3), "label_4");
    f.ruleDescriptionLineEdit = named(new QLineEdit(f.groupBox_3), "ruleDescriptionLineEdit");
    f.ruleDescriptionLineEdit->setPlaceholderText(tr("enter a description for the rule here"));
    f.ignoreConditionsCheckBox = conditionCheckBox(f.groupBox_3, "ignoreConditionsCheckBox",
                                                   tr("Always process rule and ignore conditions"));
    f.invertConditionsCheckBox = conditionCheckBox(f.groupBox_3, "invertConditionsCheckBox",
                                                   tr("Invert all conditions (\"is/has\" interpreted as \"is/has not\")"));
    generalLayout->addWidget(f.label_3, 0, 0);
    generalLayout->addWidget(f.ruleNameLineEdit, 0, 1);
    generalLayout->addWidget(f.label_4, 1, 0);
    generalLayout->addWidget(f.ruleDescriptionLineEdit, 1, 1);
    generalLayout->addWidget(f.ignoreConditionsCheckBox, 2, 0, 1, 2);
    generalLayout->addWidget(f.invertConditionsCheckBox, 3, 0, 1, 2);
    f.verticalLayout->addWidget(f.groupBox_3);

    f.conditionsGroupBox = named(new QGroupBox(tr("Conditions"), this), "conditionsGroupBox");
    auto* conditions = named(new QGridLayout(f.conditionsGroupBox), "gridLayout");
    auto* box = f.conditionsGroupBox;
    // No text of its own, because the subject combo, the label and the argument combo beside it
    // make up the sentence.
    f.isMemberOfGroupCheckBox = conditionCheckBox(box, "isMemberOfGroupCheckBox", {});
    f.isMemberOfGroupSubjectComboBox = disabledComboBox(box, "isMemberOfGroupSubjectComboBox", false);
    f.label_2 = named(new QLabel(tr("is member of group"), box), "label_2");
    f.groupsComboBox = disabledComboBox(box, "groupsComboBox", true);
    f.isAtLocationCheckBox = conditionCheckBox(box, "isAtLocationCheckBox", {});
    f.isAtLocationSubjectComboBox = disabledComboBox(box, "isAtLocationSubjectComboBox", false);
    f.label_6 = named(new QLabel(tr("is located at"), box), "label_6");
    f.locationsComboBox = disabledComboBox(box, "locationsComboBox", true);
    f.hasCommonLocationsCheckBox = conditionCheckBox(
        box, "hasCommonLocationsCheckBox", tr("Accessing computer and local computer are at the same location"));
    f.hasCommonLocationsCheckBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    f.isLocalHostAccessCheckBox = conditionCheckBox(box, "isLocalHostAccessCheckBox", tr("Accessing computer is localhost"));
    f.hasCommonGroupsCheckBox = conditionCheckBox(
        box, "hasCommonGroupsCheckBox", tr("Accessing user has one or more groups in common with local (logged on) user"));
    f.isLocalUserAccessCheckBox = conditionCheckBox(box, "isLocalUserAccessCheckBox", tr("Accessing user is logged on user"));
    f.isSameUserAccessCheckBox = conditionCheckBox(box, "isSameUserAccessCheckBox", tr("Accessing user is already connected"));
    f.noUserLoggedOnCheckBox = conditionCheckBox(box, "noUserLoggedOnCheckBox", tr("No user logged on"));
    f.computerAlreadyBeingAccessed =
        conditionCheckBox(box, "computerAlreadyBeingAccessed", tr("Local computer is already being accessed"));
    f.label = named(new QLabel(tr("If more than one condition is activated each condition has to meet in order to make "
                                  "the rule apply (logical AND). If only one of multiple conditions has to meet "
                                  "(logical OR) please create multiple access control rules."),
                               box),
                    "label");
    auto labelFont = f.label->font();
    labelFont.setItalic(true);
    f.label->setFont(labelFont);
    f.label->setWordWrap(true);

    conditions->addWidget(f.isMemberOfGroupCheckBox, 0, 0);
    conditions->addWidget(f.isMemberOfGroupSubjectComboBox, 0, 1);
    conditions->addWidget(f.label_2, 0, 2);
    conditions->addWidget(f.groupsComboBox, 0, 3);
    // Grid row 1 is left empty between the two sentence-style conditions.
    conditions->addWidget(f.isAtLocationCheckBox, 2, 0);
    conditions->addWidget(f.isAtLocationSubjectComboBox, 2, 1);
    conditions->addWidget(f.label_6, 2, 2);
    conditions->addWidget(f.locationsComboBox, 2, 3);
    // The seven check boxes take rows 3 to 9, which is why the note goes to row 10; another check
    // box here would need the note moved down.
    int row = 3;
    for (auto* checkBox : {f.hasCommonLocationsCheckBox, f.isLocalHostAccessCheckBox, f.hasCommonGroupsCheckBox,
                           f.isLocalUserAccessCheckBox, f.isSameUserAccessCheckBox, f.noUserLoggedOnCheckBox,
                           f.computerAlreadyBeingAccessed}) {
        conditions->addWidget(checkBox, row++, 0, 1, 4);
    }
    conditions->addWidget(f.label, 10, 0, 1, 4);
    conditions->setColumnStretch(1, 1);
    conditions->setColumnStretch(3, 1);
    f.verticalLayout->addWidget(f.conditionsGroupBox);

    f.groupBox_2 = named(new QGroupBox(tr("Action"), this), "groupBox_2");
    auto* actions = named(new QHBoxLayout(f.groupBox_2), "horizontalLayout_2");
    actions->setSpacing(20);
    f.actionButtonGroup = named(new QButtonGroup(this), "actionButtonGroup");
    f.actionAllowRadioButton = named(new QRadioButton(tr("Allow access"), f.groupBox_2), "actionAllowRadioButton");
    f.actionDenyRadioButton = named(new QRadioButton(tr("Deny access"), f.groupBox_2), "actionDenyRadioButton");
    f.actionAskForPermissionRadioButton = named(
        new QRadioButton(tr("Ask logged on user for permission"), f.groupBox_2), "actionAskForPermissionRadioButton");
    f.actionNoneRadioButton = named(new QRadioButton(tr("None (rule disabled)"), f.groupBox_2), "actionNoneRadioButton");
    for (auto* button : {f.actionAllowRadioButton, f.actionDenyRadioButton, f.actionAskForPermissionRadioButton,
                         f.actionNoneRadioButton}) {
        f.actionButtonGroup->addButton(button);
        actions->addWidget(button);
    }
    // Allow is the default that the constructor replaces only when the rule holds another of the
    // four actions.
    f.actionAllowRadioButton->setChecked(true);
    f.verticalLayout->addWidget(f.groupBox_2);

    f.buttonBox = named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this),
                        "buttonBox");
    f.verticalLayout->addWidget(f.buttonBox);

    // accepted runs the overridden accept, which writes the rule before closing.
    connect(f.buttonBox, &QDialogButtonBox::accepted, this, &AccessControlRuleEditDialog::accept);
    connect(f.buttonBox, &QDialogButtonBox::rejected, this, &AccessControlRuleEditDialog::reject);
    connect(f.isMemberOfGroupCheckBox, &QCheckBox::toggled, f.isMemberOfGroupSubjectComboBox, &QWidget::setEnabled);
    connect(f.isMemberOfGroupCheckBox, &QCheckBox::toggled, f.groupsComboBox, &QWidget::setEnabled);
    connect(f.isAtLocationCheckBox, &QCheckBox::toggled, f.isAtLocationSubjectComboBox, &QWidget::setEnabled);
    connect(f.isAtLocationCheckBox, &QCheckBox::toggled, f.locationsComboBox, &QWidget::setEnabled);
    // While conditions are ignored, the whole conditions box and the invert box are greyed out,
    // but their values stay and accept still saves them.
    connect(f.ignoreConditionsCheckBox, &QCheckBox::toggled, f.conditionsGroupBox, &QWidget::setDisabled);
    connect(f.ignoreConditionsCheckBox, &QCheckBox::toggled, f.invertConditionsCheckBox, &QWidget::setDisabled);

    ConfigurationWidgetBinding::setFocusOrder({f.ruleNameLineEdit, f.ruleDescriptionLineEdit, f.ignoreConditionsCheckBox,
                          f.invertConditionsCheckBox, f.isMemberOfGroupCheckBox, f.isMemberOfGroupSubjectComboBox,
                          f.groupsComboBox, f.isAtLocationCheckBox, f.isAtLocationSubjectComboBox, f.locationsComboBox,
                          f.hasCommonLocationsCheckBox, f.isLocalHostAccessCheckBox, f.hasCommonGroupsCheckBox,
                          f.isLocalUserAccessCheckBox, f.isSameUserAccessCheckBox, f.noUserLoggedOnCheckBox,
                          f.actionAllowRadioButton, f.actionDenyRadioButton, f.actionAskForPermissionRadioButton,
                          f.actionNoneRadioButton});
}
