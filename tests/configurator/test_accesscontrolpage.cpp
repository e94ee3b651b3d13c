/*
 * Tests AccessControlPage against the shared PageTestCore: the three access modes, authorized
 * groups, the user-group test, rule add, edit, move and remove, a rules value that is not an
 * array, and the rules test dialog. Each test builds its own page. initWidgets fills the widgets
 * from the configuration, and connectWidgets makes widget changes write straight back to it. init
 * resets every touched setting and the default groups (staff, students, teachers), so no test sees
 * another's changes. Modal dialogs are answered by onNextModal callbacks that are armed before the
 * click that opens them.
 */
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>
#include <QToolButton>

#include "AccessControlPage.h"
#include "AccessControlRule.h"
#include "AccessControlRuleEditDialog.h"
#include "AccessControlRulesTestDialog.h"
#include "ConfigurationUiMapping.h"
#include "PageTestCore.h"
#include "TestEnvironment.h"

using Action = AccessControlRule::Action;
using Condition = AccessControlRule::Condition;
using PageTest::child;

namespace
{

// Returns the texts in displayed order, which is how the sorted-list checks compare them.
QStringList itemTexts(QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        texts.append(list->item(i)->text());
    }
    return texts;
}

// A rule with only a name and an action, and no conditions; the action defaults to Allow.
QJsonObject namedRule(const QString& name, Action action = Action::Allow)
{
    AccessControlRule rule;
    rule.setName(name);
    rule.setAction(action);
    return rule.toJson();
}

// Reads the "Name" key of each element; an element that is not an object gives an empty string.
QStringList ruleNames(const QJsonArray& rules)
{
    QStringList names;
    for (const auto& rule : rules) {
        names.append(rule.toObject().value(QStringLiteral("Name")).toString());
    }
    return names;
}

}

class AccessControlPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Built once for all tests; the directory must be present because every group list comes
        // from it.
        m_core = std::make_unique<PageTestCore>();
        QVERIFY(m_core->directory());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // Runs before every test, so each one starts from the default configuration and groups.
        m_core->resetConfiguration();
    }

    void freshConfiguration()
    {
        AccessControlPage page;
        // Nothing is set, so skip mode is expected, with both group boxes and both test buttons
        // disabled.
        page.initWidgets();
        page.connectWidgets();

        QVERIFY(child<QRadioButton>(&page, "skipAccessControl")->isChecked());
        for (const auto* name : {"groupBox", "groupBox_2"}) {
            QVERIFY2(!child<QGroupBox>(&page, name)->isEnabled(), name);
        }
        QVERIFY(!child<QPushButton>(&page, "testUserGroupsAccessControlButton")->isEnabled());
        QVERIFY(!child<QPushButton>(&page, "testAccessControlRulesButton")->isEnabled());
        // The directory's groups, shown sorted, with none authorized yet.
        QCOMPARE(itemTexts(child<QListWidget>(&page, "allGroupsList")),
                 (QStringList{QStringLiteral("staff"), QStringLiteral("students"), QStringLiteral("teachers")}));
        QCOMPARE(child<QListWidget>(&page, "accessGroupsList")->count(), 0);
        QCOMPARE(child<QListView>(&page, "accessControlRulesView")->model()->rowCount(), 0);

        using Configuration::UiMapping;
        using Flag = Configuration::Property::Flag;
        for (const auto* name : {"isAccessRestrictedToUserGroups", "isAccessControlRulesProcessingEnabled",
                                 "authorizedUserGroups", "accessControlRules"}) {
            // Each of these four widgets must be mapped with exactly the Standard flag; the
            // failing name is printed.
            QVERIFY2(UiMapping::flags(page.findChild<QObject*>(QLatin1String(name))) == Flag::Standard, name);
        }
    }

    void modes()
    {
        auto& config = m_core->configuration();
        AccessControlPage page;
        page.initWidgets();
        page.connectWidgets();

        // The page is connected, so a click writes the configuration at once, and the other mode's
        // flag is cleared.
        child<QRadioButton>(&page, "isAccessRestrictedToUserGroups")->click();
        QVERIFY(config.accessRestrictedToUserGroups());
        QVERIFY(!config.accessControlRulesProcessingEnabled());
        QVERIFY(child<QGroupBox>(&page, "groupBox")->isEnabled());
        QVERIFY(child<QPushButton>(&page, "testUserGroupsAccessControlButton")->isEnabled());
        QVERIFY(!child<QGroupBox>(&page, "groupBox_2")->isEnabled());

        child<QRadioButton>(&page, "isAccessControlRulesProcessingEnabled")->click();
        QVERIFY(!config.accessRestrictedToUserGroups());
        QVERIFY(config.accessControlRulesProcessingEnabled());
        QVERIFY(child<QGroupBox>(&page, "groupBox_2")->isEnabled());
        QVERIFY(!child<QGroupBox>(&page, "groupBox")->isEnabled());

        // Skip mode clears both flags.
        child<QRadioButton>(&page, "skipAccessControl")->click();
        QVERIFY(!config.accessRestrictedToUserGroups());
        QVERIFY(!config.accessControlRulesProcessingEnabled());

        // Both stored: the rules win, and once connected the fill writes the other flag false.
        config.setAccessRestrictedToUserGroups(true);
        config.setAccessControlRulesProcessingEnabled(true);
        // initWidgets is called again on the already connected page, so the fill itself writes the
        // configuration.
        page.initWidgets();
        QVERIFY(child<QRadioButton>(&page, "isAccessControlRulesProcessingEnabled")->isChecked());
        QVERIFY(!config.accessRestrictedToUserGroups());
    }

    void authorizedGroups()
    {
        auto& config = m_core->configuration();
        config.setAccessRestrictedToUserGroups(true);
        // "gone" is not among the directory's groups.
        config.setAuthorizedUserGroups({QStringLiteral("teachers"), QStringLiteral("gone")});
        AccessControlPage page;
        page.initWidgets();
        page.connectWidgets();

        // A name the back-end no longer reports is pruned from the edited configuration.
        QCOMPARE(config.authorizedUserGroups(), QStringList{QStringLiteral("teachers")});
        auto* all = child<QListWidget>(&page, "allGroupsList");
        auto* authorized = child<QListWidget>(&page, "accessGroupsList");
        QCOMPARE(itemTexts(authorized), QStringList{QStringLiteral("teachers")});

        // Added in this order, shown sorted, stored in order of addition.
        all->setCurrentItem(all->findItems(QStringLiteral("students"), Qt::MatchExactly).value(0));
        child<QToolButton>(&page, "addAccessGroupButton")->click();
        all->setCurrentItem(all->findItems(QStringLiteral("staff"), Qt::MatchExactly).value(0));
        child<QToolButton>(&page, "addAccessGroupButton")->click();
        QCOMPARE(config.authorizedUserGroups(),
                 (QStringList{QStringLiteral("teachers"), QStringLiteral("students"), QStringLiteral("staff")}));
        QCOMPARE(itemTexts(authorized),
                 (QStringList{QStringLiteral("staff"), QStringLiteral("students"), QStringLiteral("teachers")}));
        // All three groups are now authorized, so the list of groups left to add is empty.
        QCOMPARE(all->count(), 0);

        // Nothing selected: the list is written back unchanged.
        child<QToolButton>(&page, "addAccessGroupButton")->click();
        QCOMPARE(config.authorizedUserGroups().size(), 3);

        authorized->setCurrentItem(authorized->findItems(QStringLiteral("students"), Qt::MatchExactly).value(0));
        // Removing a group moves it back to the list of all groups.
        child<QToolButton>(&page, "removeAccessGroupButton")->click();
        QCOMPARE(config.authorizedUserGroups(), (QStringList{QStringLiteral("teachers"), QStringLiteral("staff")}));
        QCOMPARE(itemTexts(all), QStringList{QStringLiteral("students")});
    }

    // Unlike authorizedGroups, a back-end that reports no groups prunes nothing, even after
    // applyPageSettings.
    void unreachableBackendKeepsAuthorizedGroups()
    {
        auto& config = m_core->configuration();
        config.setAuthorizedUserGroups({QStringLiteral("teachers"), QStringLiteral("staff")});
        // The back-end now reports no users and no groups.
        m_core->directory()->setGroupsOfUsers({});

        AccessControlPage page;
        page.initWidgets();
        page.connectWidgets();
        page.applyPageSettings();

        QCOMPARE(config.authorizedUserGroups(), (QStringList{QStringLiteral("teachers"), QStringLiteral("staff")}));
        QCOMPARE(child<QListWidget>(&page, "allGroupsList")->count(), 0);
        QCOMPARE(child<QListWidget>(&page, "accessGroupsList")->count(), 0);
    }

    void userTestUsesUnsavedGroups_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("box");
        // alice is in teachers, the only authorized group, so access is allowed; bob is not, so it
        // is denied.
        QTest::newRow("member") << QStringLiteral("alice")
                                << QStringLiteral("Access allowed: The specified user is allowed to access computers "
                                                  "with this configuration.");
        QTest::newRow("not a member") << QStringLiteral("bob")
                                      << QStringLiteral("Access denied: The specified user is not allowed to access "
                                                        "computers with this configuration.");
        // An empty name is expected to show no message box, so shown stays empty and the inner
        // watcher is never armed.
        QTest::newRow("empty name") << QString() << QString();
    }

    void userTestUsesUnsavedGroups()
    {
        QFETCH(QString, user);
        QFETCH(QString, box);

        auto& config = m_core->configuration();
        config.setAccessRestrictedToUserGroups(true);
        AccessControlPage page;
        page.initWidgets();
        page.connectWidgets();
        auto* all = child<QListWidget>(&page, "allGroupsList");
        all->setCurrentItem(all->findItems(QStringLiteral("teachers"), Qt::MatchExactly).value(0));
        // Teachers is now the only authorized group.
        child<QToolButton>(&page, "addAccessGroupButton")->click();

        QString shown;
        QString inputLabel;
        PageTest::onNextModal<QInputDialog>([&](QInputDialog* input) {
            inputLabel = input->windowTitle() + QStringLiteral(": ") + input->labelText();
            if (!box.isEmpty()) {
                // Armed inside the input callback before accept, so it is already polling when the
                // result box opens.
                PageTest::onNextModal<QMessageBox>([&](QMessageBox* message) {
                    shown = message->windowTitle() + QStringLiteral(": ") + message->text();
                    message->button(QMessageBox::Ok)->click();
                });
            }
            input->setTextValue(user);
            input->accept();
        });
        child<QPushButton>(&page, "testUserGroupsAccessControlButton")->click();

        // The title and label of the input dialog, joined by ": ".
        QCOMPARE(inputLabel,
                 QStringLiteral("Enter username: Please enter a user login name whose access permissions to test:"));
        QCOMPARE(shown, box);
    }

    void rules()
    {
        auto& config = m_core->configuration();
        config.setAccessControlRulesProcessingEnabled(true);
        AccessControlPage page;
        page.initWidgets();
        page.connectWidgets();
        auto* view = child<QListView>(&page, "accessControlRulesView");
        auto* model = view->model();

        // Add: the editor opens with Allow; OK appends the rule; no row becomes current.
        PageTest::onNextModal<AccessControlRuleEditDialog>([](AccessControlRuleEditDialog* dialog) {
            QVERIFY(child<QRadioButton>(dialog, "actionAllowRadioButton")->isChecked());
            child<QLineEdit>(dialog, "ruleNameLineEdit")->setText(QStringLiteral("Teachers"));
            child<QCheckBox>(dialog, "isMemberOfGroupCheckBox")->setChecked(true);
            child<QComboBox>(dialog, "groupsComboBox")->setCurrentText(QStringLiteral("teachers"));
            dialog->accept();
        });
        child<QToolButton>(&page, "addAccessControlRuleButton")->click();
        // Keys come out sorted because QJsonObject orders them. Action 1 is Allow, as the editor
        // test's data rows map it.
        QCOMPARE(QJsonDocument(config.accessControlRules()).toJson(QJsonDocument::Compact),
                 QByteArray(R"([{"Action":1,"Description":"","IgnoreConditions":false,"InvertConditions":false,)"
                            R"("Name":"Teachers","Parameters":[{"Argument":"teachers","Condition":1,"Enabled":true,)"
                            R"("Subject":1}]}])"));
        QCOMPARE(model->rowCount(), 1);
        QVERIFY(!view->currentIndex().isValid());

        // Cancelled: nothing added.
        PageTest::onNextModal<AccessControlRuleEditDialog>([](AccessControlRuleEditDialog* dialog) { dialog->reject(); });
        child<QToolButton>(&page, "addAccessControlRuleButton")->click();
        QCOMPARE(config.accessControlRules().size(), 1);

        config.setAccessControlRules({namedRule(QStringLiteral("A")), namedRule(QStringLiteral("B")),
                                      namedRule(QStringLiteral("C"), Action::Deny)});
        // The model re-reads the configuration only when the page is filled again, so this refill
        // is what brings it to 3 rows.
        page.initWidgets();
        QCOMPARE(model->rowCount(), 3);

        // Nothing current: edit, remove and moves do nothing.
        const auto before = config.accessControlRules();
        // With no current row, each of these four buttons must leave the rules as they were.
        for (const auto* name : {"removeAccessControlRule", "editAccessControlRuleButton",
                                 "moveAccessControlRuleUpButton", "moveAccessControlRuleDownButton"}) {
            child<QToolButton>(&page, name)->click();
        }
        QCOMPARE(config.accessControlRules(), before);

        // Moves keep the moved rule current; bounds do nothing.
        view->setCurrentIndex(model->index(0, 0));
        // Up on the first row does nothing.
        child<QToolButton>(&page, "moveAccessControlRuleUpButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"A", "B", "C"}));
        // Down swaps A and B, and the current row follows A to row 1.
        child<QToolButton>(&page, "moveAccessControlRuleDownButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"B", "A", "C"}));
        QCOMPARE(view->currentIndex().row(), 1);
        child<QToolButton>(&page, "moveAccessControlRuleDownButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"B", "C", "A"}));
        QCOMPARE(view->currentIndex().row(), 2);
        // Down on the last row does nothing.
        child<QToolButton>(&page, "moveAccessControlRuleDownButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"B", "C", "A"}));
        child<QToolButton>(&page, "moveAccessControlRuleUpButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"B", "A", "C"}));
        QCOMPARE(view->currentIndex().row(), 1);
        QCOMPARE(model->data(view->currentIndex()).toString(), QStringLiteral("A"));

        // Edit keeps the row current and rewrites only that element, keeping a condition the editor
        // has no control for.
        auto withAuthenticationMethod = config.accessControlRules();
        AccessControlRule stored(withAuthenticationMethod.at(1));
        stored.setConditionEnabled(Condition::AuthenticationMethod, true);
        stored.setConditionArgument(Condition::AuthenticationMethod, QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314"));
        withAuthenticationMethod.replace(1, stored.toJson());
        config.setAccessControlRules(withAuthenticationMethod);
        PageTest::onNextModal<AccessControlRuleEditDialog>([](AccessControlRuleEditDialog* dialog) {
            QCOMPARE(child<QLineEdit>(dialog, "ruleNameLineEdit")->text(), QStringLiteral("A"));
            child<QLineEdit>(dialog, "ruleNameLineEdit")->setText(QStringLiteral("A2"));
            // The None action is stored as Action 0.
            child<QRadioButton>(dialog, "actionNoneRadioButton")->setChecked(true);
            dialog->accept();
        });
        child<QToolButton>(&page, "editAccessControlRuleButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"B", "A2", "C"}));
        QCOMPARE(config.accessControlRules().at(1).toObject().value(QStringLiteral("Action")).toInt(), 0);
        const AccessControlRule edited(config.accessControlRules().at(1));
        QVERIFY(edited.conditionEnabled(Condition::AuthenticationMethod));
        QCOMPARE(edited.conditionArgument(Condition::AuthenticationMethod),
                 QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314"));
        QCOMPARE(view->currentIndex().row(), 1);

        // Remove: no row current afterwards, no question asked.
        child<QToolButton>(&page, "removeAccessControlRule")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), (QStringList{"B", "C"}));
        QVERIFY(!view->currentIndex().isValid());
    }

    // A rules value that is not an array is shown as an empty list, and adding a rule turns it
    // into a one-element array.
    void notAnArrayCountsAsEmpty()
    {
        auto& config = m_core->configuration();
        config.setAccessControlRulesProcessingEnabled(true);
        // Going through the raw property stores a plain string where an array belongs.
        config.accessControlRulesProperty()->setVariantValue(QStringLiteral("garbage"));
        AccessControlPage page;
        page.initWidgets();
        // connectWidgets is not called here, yet the add button below still writes the rule, as
        // the final check requires.
        QCOMPARE(child<QListView>(&page, "accessControlRulesView")->model()->rowCount(), 0);

        PageTest::onNextModal<AccessControlRuleEditDialog>([](AccessControlRuleEditDialog* dialog) {
            child<QLineEdit>(dialog, "ruleNameLineEdit")->setText(QStringLiteral("First"));
            dialog->accept();
        });
        child<QToolButton>(&page, "addAccessControlRuleButton")->click();
        QCOMPARE(ruleNames(config.accessControlRules()), QStringList{QStringLiteral("First")});
    }

    void rulesTestUsesUnsavedRules()
    {
        auto& config = m_core->configuration();
        config.setAccessControlRulesProcessingEnabled(true);
        AccessControlPage page;
        page.initWidgets();
        page.connectWidgets();

        AccessControlRule denyAll;
        denyAll.setName(QStringLiteral("Deny all"));
        denyAll.setAction(Action::Deny);
        denyAll.setIgnoreConditions(true);
        // These rules are set after the page was filled, so the page never showed them, yet the
        // test dialog is expected to use them. Deny all ignores conditions and comes first, so the
        // expected answer is denied even though a later rule allows.
        config.setAccessControlRules({denyAll.toJson(), namedRule(QStringLiteral("Allow"))});

        QString shown;
        PageTest::onNextModal<AccessControlRulesTestDialog>([&](AccessControlRulesTestDialog* dialog) {
            // The test dialog opens with focus on the user field.
            QCOMPARE(dialog->focusWidget(), child<QLineEdit>(dialog, "accessingUserLineEdit"));
            PageTest::onNextModal<QMessageBox>(
                [&](QMessageBox* box) {
                    shown = box->text();
                    box->button(QMessageBox::Ok)->click();
                    // The test dialog is closed once the result is read, so the click that opened
                    // it can return.
                    dialog->reject();
                },
                dialog);
            // OK in the test dialog is expected to bring up the result box caught above.
            child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
        });
        child<QPushButton>(&page, "testAccessControlRulesButton")->click();
        // The result box must give the denied text.
        QCOMPARE(shown, QStringLiteral("The access in the given scenario is denied."));
    }

private:
    std::unique_ptr<PageTestCore> m_core;
};

CORLAN_TEST_MAIN(AccessControlPageTest)

#include "test_accesscontrolpage.moc"
