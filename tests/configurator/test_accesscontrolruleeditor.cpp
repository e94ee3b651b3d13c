/*
 * Tests AccessControlRuleListModel and AccessControlRuleEditDialog on their own, with no page
 * around them. The model takes its rows from the configuration's rule array when built and on
 * reload. The dialog takes an AccessControlRule, fills its widgets from it and writes the rule
 * back on accept, while Cancel leaves it as it was. Its groups come from the directory that
 * PageTestCore sets up. The checks cover the stored JSON form, conditions without a widget
 * surviving an edit, and each action reloading as it was saved.
 */
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QIcon>
#include <QJsonDocument>
#include <QLineEdit>
#include <QRadioButton>

#include "AccessControlRuleEditDialog.h"
#include "AccessControlRuleListModel.h"
#include "PageTestCore.h"
#include "TestEnvironment.h"

using Action = AccessControlRule::Action;
using Condition = AccessControlRule::Condition;
using Subject = AccessControlRule::Subject;
using PageTest::child;

namespace
{

// Compact output with keys sorted by QJsonObject gives one exact byte form to compare against.
QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}

class AccessControlRuleEditorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core = std::make_unique<PageTestCore>();
        // Without the test directory, the group combos would be empty.
        QVERIFY(m_core->directory());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // Resets the configuration before each test, since listModelRows writes rules into it.
        m_core->resetConfiguration();
    }

    void listModelRows()
    {
        AccessControlRule allow;
        allow.setName(QStringLiteral("Teachers"));
        allow.setDescription(QStringLiteral("Members of teachers"));
        allow.setAction(Action::Allow);
        AccessControlRule ask;
        ask.setName(QStringLiteral("Ask"));
        ask.setAction(Action::AskForPermission);
        AccessControlRule deny;
        deny.setName(QStringLiteral("Deny"));
        deny.setAction(Action::Deny);
        QJsonObject strangeAction = allow.toJson();
        strangeAction[QStringLiteral("Action")] = 7;
        // A plain string and an unknown action 7 are included to see how the model treats entries
        // that are not proper rules.
        QJsonArray rules{allow.toJson(), ask.toJson(), deny.toJson(), QStringLiteral("not a rule"), strangeAction};
        m_core->configuration().setAccessControlRules(rules);

        QObject parent;
        AccessControlRuleListModel model(&parent);
        // Every array element makes a row, including the string that is not a rule.
        QCOMPARE(model.rowCount(), 5);
        // The model is a flat list: rows have no children, and column 1 is invalid.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
        QVERIFY(!model.index(0, 1).isValid());

        QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("Teachers"));
        QCOMPARE(model.data(model.index(0, 0), Qt::ToolTipRole).toString(), QStringLiteral("Members of teachers"));
        QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
        // Only display, tooltip and decoration data are given; the edit role is empty, and the
        // flags deny editing.
        QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
        // A row that is not an object shows empty text.
        QCOMPARE(model.data(model.index(3, 0)).toString(), QString());
        // Row 5 lies past the last of the 5 rows, so it yields no data.
        QVERIFY(!model.data(model.index(5, 0)).isValid());
        QVERIFY(!model.data(QModelIndex()).isValid());
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));

        // Every action icon is among the resources.
        const QList<QPair<Action, QString>> icons{
            {Action::Allow, QStringLiteral(":/configurator/vcs-normal.png")},
            {Action::Deny, QStringLiteral(":/configurator/vcs-conflicting.png")},
            {Action::AskForPermission, QStringLiteral(":/configurator/access-rule-ask.png")},
            {Action::None, QStringLiteral(":/configurator/vcs-removed.png")},
            {static_cast<Action>(7), QStringLiteral(":/configurator/vcs-removed.png")}};
        for (const auto& [action, path] : icons) {
            // The unknown action 7 falls back to the same icon as None, and QFile::exists on a
            // ":/" path confirms the icon is among the compiled resources.
            QCOMPARE(AccessControlRuleListModel::actionIconPath(action), path);
            QVERIFY2(QFile::exists(path), qPrintable(path));
        }

        // The model reads the configuration only when asked.
        m_core->configuration().setAccessControlRules({});
        QCOMPARE(model.rowCount(), 5);
        // Only reload re-reads the now empty array.
        model.reload();
        QCOMPARE(model.rowCount(), 0);
    }

    void newRuleDefaults()
    {
        AccessControlRule rule;
        rule.setAction(Action::Allow);
        // A fresh rule with only Allow set: both text fields empty, no condition checked, and the
        // dependent combos disabled.
        AccessControlRuleEditDialog dialog(rule, nullptr);

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Edit access control rule"));
        QVERIFY(child<QLineEdit>(&dialog, "ruleNameLineEdit")->text().isEmpty());
        QVERIFY(child<QLineEdit>(&dialog, "ruleDescriptionLineEdit")->text().isEmpty());
        for (const auto* name : {"isMemberOfGroupSubjectComboBox", "groupsComboBox", "isAtLocationSubjectComboBox",
                                 "locationsComboBox"}) {
            QVERIFY2(!child<QComboBox>(&dialog, name)->isEnabled(), name);
        }
        for (auto* checkBox : dialog.findChild<QGroupBox*>(QStringLiteral("conditionsGroupBox"))->findChildren<QCheckBox*>()) {
            QVERIFY2(!checkBox->isChecked(), qPrintable(checkBox->objectName()));
        }
        QVERIFY(child<QRadioButton>(&dialog, "actionAllowRadioButton")->isChecked());

        // The groups and locations come from the configured back-end and directory.
        auto* groups = child<QComboBox>(&dialog, "groupsComboBox");
        // The three default groups, sorted.
        QCOMPARE(groups->count(), 3);
        QCOMPARE(groups->itemText(0), QStringLiteral("staff"));
        QCOMPARE(groups->itemText(2), QStringLiteral("teachers"));
        // Editable, so a group the back-end no longer reports can still be shown and kept, as
        // subjectsAndLocations does.
        QVERIFY(groups->isEditable());
        auto* subjects = child<QComboBox>(&dialog, "isMemberOfGroupSubjectComboBox");
        QCOMPARE(subjects->count(), 2);
        QCOMPARE(subjects->itemText(1), QStringLiteral("Local (logged on) user"));
        // Item 1 carries data 3, and choosing it stores Subject::LocalUser, as the later tests
        // show.
        QCOMPARE(subjects->itemData(1).toInt(), 3);

        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // With no condition checked, accept stores an empty Parameters array.
        QCOMPARE(rule.toJson().value(QStringLiteral("Parameters")).toArray(), QJsonArray());
        QCOMPARE(rule.action(), Action::Allow);
    }

    void teachersRule()
    {
        AccessControlRule rule;
        rule.setAction(Action::Allow);
        AccessControlRuleEditDialog dialog(rule, nullptr);
        child<QLineEdit>(&dialog, "ruleNameLineEdit")->setText(QStringLiteral("Teachers"));
        auto* memberOf = child<QCheckBox>(&dialog, "isMemberOfGroupCheckBox");
        memberOf->setChecked(true);
        QVERIFY(child<QComboBox>(&dialog, "isMemberOfGroupSubjectComboBox")->isEnabled());
        QVERIFY(child<QComboBox>(&dialog, "groupsComboBox")->isEnabled());
        child<QComboBox>(&dialog, "groupsComboBox")->setCurrentText(QStringLiteral("teachers"));
        // The OK button has the same effect as accept().
        child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();

        // Subject 1 comes from the subject combo's untouched first item, and Condition 1 from the
        // one checked box.
        QCOMPARE(compactJson(rule.toJson()),
                 QByteArray(R"({"Action":1,"Description":"","IgnoreConditions":false,"InvertConditions":false,)"
                            R"("Name":"Teachers","Parameters":[{"Argument":"teachers","Condition":1,"Enabled":true,)"
                            R"("Subject":1}]})"));
    }

    // The rule carries two conditions the dialog has no widget for, plus one group condition it
    // does show.
    void editedRuleKeepsConditionsWithoutControls()
    {
        AccessControlRule rule;
        rule.setName(QStringLiteral("Remote teachers"));
        rule.setAction(Action::Allow);
        rule.setConditionEnabled(Condition::MemberOfUserGroup, true);
        rule.setConditionSubject(Condition::MemberOfUserGroup, Subject::AccessingUser);
        rule.setConditionArgument(Condition::MemberOfUserGroup, QStringLiteral("teachers"));
        rule.setConditionEnabled(Condition::AuthenticationMethod, true);
        rule.setConditionArgument(Condition::AuthenticationMethod, QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314"));
        rule.setConditionEnabled(Condition::NoUserLoggedInRemotely, true);
        // A round trip through JSON makes the rule look as if it were loaded from the
        // configuration.
        const auto stored = AccessControlRule(rule.toJson());

        auto edited = stored;
        AccessControlRuleEditDialog dialog(edited, nullptr);
        QVERIFY(child<QCheckBox>(&dialog, "isMemberOfGroupCheckBox")->isChecked());
        QCOMPARE(child<QComboBox>(&dialog, "groupsComboBox")->currentText(), QStringLiteral("teachers"));
        child<QLineEdit>(&dialog, "ruleDescriptionLineEdit")->setText(QStringLiteral("edited"));
        // Adds the local host condition through its widget, on top of the stored ones.
        child<QCheckBox>(&dialog, "isLocalHostAccessCheckBox")->setChecked(true);
        dialog.accept();

        QVERIFY(edited.conditionEnabled(Condition::AuthenticationMethod));
        QCOMPARE(edited.conditionArgument(Condition::AuthenticationMethod),
                 QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314"));
        QVERIFY(edited.conditionEnabled(Condition::NoUserLoggedInRemotely));
        QVERIFY(edited.conditionEnabled(Condition::MemberOfUserGroup));
        QVERIFY(edited.conditionEnabled(Condition::AccessFromLocalHost));
        QCOMPARE(edited.description(), QStringLiteral("edited"));

        const auto parameters = edited.toJson().value(QStringLiteral("Parameters")).toArray();
        QList<int> conditions;
        for (const auto& parameter : parameters) {
            conditions.append(parameter.toObject().value(QStringLiteral("Condition")).toInt());
        }
        // Four enabled conditions are stored, in ascending condition numbers.
        QCOMPARE(conditions, (QList<int>{1, 5, 9, 12}));
    }

    void cancelLeavesRuleUntouched()
    {
        AccessControlRule rule;
        rule.setName(QStringLiteral("Unchanged"));
        rule.setAction(Action::Deny);
        const auto before = rule.toJson();
        AccessControlRuleEditDialog dialog(rule, nullptr);
        QVERIFY(child<QRadioButton>(&dialog, "actionDenyRadioButton")->isChecked());
        child<QLineEdit>(&dialog, "ruleNameLineEdit")->setText(QStringLiteral("Changed"));
        // Cancel rejects, so the changed name never reaches the rule.
        child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(rule.toJson(), before);
    }

    void disabledConditionIsNotStored()
    {
        AccessControlRule rule;
        rule.setAction(Action::Allow);
        AccessControlRuleEditDialog dialog(rule, nullptr);
        auto* memberOf = child<QCheckBox>(&dialog, "isMemberOfGroupCheckBox");
        memberOf->setChecked(true);
        // Index 1 stands for Subject::LocalUser.
        child<QComboBox>(&dialog, "isMemberOfGroupSubjectComboBox")->setCurrentIndex(1);
        child<QComboBox>(&dialog, "groupsComboBox")->setCurrentText(QStringLiteral("staff"));
        // Unchecking disables the group combo, but its chosen subject and group stay in the form.
        memberOf->setChecked(false);
        QVERIFY(!child<QComboBox>(&dialog, "groupsComboBox")->isEnabled());
        dialog.accept();

        QCOMPARE(rule.toJson().value(QStringLiteral("Parameters")).toArray(), QJsonArray());
        // Kept in memory, though only enabled conditions reach the stored form.
        QCOMPARE(rule.conditionSubject(Condition::MemberOfUserGroup), Subject::LocalUser);
        QCOMPARE(rule.conditionArgument(Condition::MemberOfUserGroup), QStringLiteral("staff"));
    }

    void subjectsAndLocations()
    {
        AccessControlRule rule;
        rule.setAction(Action::Allow);
        rule.setConditionEnabled(Condition::MemberOfUserGroup, true);
        // Not a subject of the group condition: the combo shows its first item.
        rule.setConditionSubject(Condition::MemberOfUserGroup, Subject::AccessingComputer);
        // A group not in the combo; since the combo is editable, it shows this text anyway.
        rule.setConditionArgument(Condition::MemberOfUserGroup, QStringLiteral("no-longer-reported"));
        rule.setConditionEnabled(Condition::LocatedAt, true);
        rule.setConditionSubject(Condition::LocatedAt, Subject::LocalComputer);
        rule.setConditionArgument(Condition::LocatedAt, QStringLiteral("Room 101"));
        AccessControlRuleEditDialog dialog(rule, nullptr);

        QCOMPARE(child<QComboBox>(&dialog, "isMemberOfGroupSubjectComboBox")->currentIndex(), 0);
        QCOMPARE(child<QComboBox>(&dialog, "groupsComboBox")->currentText(), QStringLiteral("no-longer-reported"));
        QCOMPARE(child<QComboBox>(&dialog, "isAtLocationSubjectComboBox")->currentText(), QStringLiteral("Local computer"));
        // Only the subject changes; the typed group name is written back as it was.
        child<QComboBox>(&dialog, "isMemberOfGroupSubjectComboBox")->setCurrentIndex(1);
        dialog.accept();

        QCOMPARE(rule.conditionSubject(Condition::MemberOfUserGroup), Subject::LocalUser);
        QCOMPARE(rule.conditionArgument(Condition::MemberOfUserGroup), QStringLiteral("no-longer-reported"));
        QCOMPARE(rule.conditionSubject(Condition::LocatedAt), Subject::LocalComputer);
        QCOMPARE(rule.conditionArgument(Condition::LocatedAt), QStringLiteral("Room 101"));
    }

    void ignoreConditionsAndActions_data()
    {
        QTest::addColumn<QString>("radioButton");
        QTest::addColumn<int>("action");
        // Each radio button and the Action number it stores: Allow 1, Deny 2, Ask 3, None 0.
        QTest::newRow("allow") << QStringLiteral("actionAllowRadioButton") << 1;
        QTest::newRow("deny") << QStringLiteral("actionDenyRadioButton") << 2;
        QTest::newRow("ask") << QStringLiteral("actionAskForPermissionRadioButton") << 3;
        QTest::newRow("none") << QStringLiteral("actionNoneRadioButton") << 0;
    }

    void ignoreConditionsAndActions()
    {
        QFETCH(QString, radioButton);
        QFETCH(int, action);

        AccessControlRule rule;
        rule.setAction(Action::Allow);
        AccessControlRuleEditDialog dialog(rule, nullptr);
        child<QCheckBox>(&dialog, "hasCommonGroupsCheckBox")->setChecked(true);
        child<QCheckBox>(&dialog, "invertConditionsCheckBox")->setChecked(true);
        // Ignoring conditions disables the conditions box and the invert box, yet the values set
        // before are still stored on accept.
        child<QCheckBox>(&dialog, "ignoreConditionsCheckBox")->setChecked(true);
        QVERIFY(!child<QGroupBox>(&dialog, "conditionsGroupBox")->isEnabled());
        QVERIFY(!child<QCheckBox>(&dialog, "invertConditionsCheckBox")->isEnabled());
        dialog.findChild<QRadioButton*>(radioButton)->setChecked(true);
        dialog.accept();

        QCOMPARE(int(rule.action()), action);
        QVERIFY(rule.ignoreConditions());
        QVERIFY(rule.invertConditions());
        QVERIFY(rule.conditionEnabled(Condition::GroupsInCommon));

        // The stored form comes back into the form as it was.
        AccessControlRule reloaded(rule.toJson());
        AccessControlRuleEditDialog again(reloaded, nullptr);
        // The reloaded rule checks the same radio button and boxes again.
        QVERIFY(again.findChild<QRadioButton*>(radioButton)->isChecked());
        QVERIFY(child<QCheckBox>(&again, "ignoreConditionsCheckBox")->isChecked());
        QVERIFY(child<QCheckBox>(&again, "hasCommonGroupsCheckBox")->isChecked());
    }

private:
    std::unique_ptr<PageTestCore> m_core;
};

CORLAN_TEST_MAIN(AccessControlRuleEditorTest)

#include "test_accesscontrolruleeditor.moc"
