/*
 * Tests the dialog that checks access control rules against a typed-in scenario, driving it
 * in-process through its named child widgets. Each test stores rules in the configuration being
 * edited, opens the dialog, fills the line edits and presses OK. The result box is answered by a
 * handler registered just before the click, and its text is compared with one of four fixed
 * outcome sentences. A single PageTestCore lives for the whole case, and its configuration is
 * reset before every test so rules from one row never reach the next.
 */
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "AccessControlRule.h"
#include "AccessControlRulesTestDialog.h"
#include "HostAddress.h"
#include "PageTestCore.h"
#include "TestEnvironment.h"

using Action = AccessControlRule::Action;
using Condition = AccessControlRule::Condition;
using Subject = AccessControlRule::Subject;
using PageTest::child;

namespace
{

const auto allowed = QStringLiteral("The access in the given scenario is allowed.");
const auto denied = QStringLiteral("The access in the given scenario is denied.");
const auto needsPermission = QStringLiteral("The access in the given scenario needs permission of the logged on user.");
const auto noRule = QStringLiteral("There is no matching rule with a valid action. The access is therefore denied.");

// Builds a rule named "rule" as JSON; every listed condition is enabled with the accessing user as
// subject. With an empty list no condition is enabled, so the rows that pass ignoreConditions true
// expect the rule to match any scenario, as the first Deny does in "deny before allow".
QJsonObject rule(Action action, bool ignoreConditions, const QList<QPair<Condition, QString>>& conditions = {})
{
    AccessControlRule rule;
    rule.setName(QStringLiteral("rule"));
    rule.setAction(action);
    rule.setIgnoreConditions(ignoreConditions);
    for (const auto& [condition, argument] : conditions) {
        rule.setConditionEnabled(condition, true);
        rule.setConditionSubject(condition, Subject::AccessingUser);
        rule.setConditionArgument(condition, argument);
    }
    return rule.toJson();
}

// Presses OK and returns what the result box said; the box is answered with OK.
QString pressOk(AccessControlRulesTestDialog& dialog)
{
    QString message;
    QString title;
    // The handler must be in place before the click, because the click opens the box modally and
    // returns only once the box is answered.
    PageTest::onNextModal<QMessageBox>([&](QMessageBox* box) {
        message = box->text();
        title = box->windowTitle();
        box->button(QMessageBox::Ok)->click();
    });
    child<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    // An empty string on a wrong title makes the caller's QCOMPARE fail instead of matching an
    // expected message by accident.
    if (title != QStringLiteral("Test result")) {
        qWarning() << "unexpected title" << title;
        return {};
    }
    return message;
}

}

class AccessControlRulesTestDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core = std::make_unique<PageTestCore>();
        QVERIFY(m_core->directory());
        // The form test expects this name, "pupil", prefilled as the local user.
        m_core->platform()->setCurrentUser(QStringLiteral("pupil"), QStringLiteral("A Pupil"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // Without this reset, rules stored by one data row would still be in effect for the next.
        m_core->resetConfiguration();
    }

    void form()
    {
        AccessControlRulesTestDialog dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Access control rules test"));
        QCOMPARE(child<QLineEdit>(&dialog, "localUserLineEdit")->text(), QStringLiteral("pupil"));
        QCOMPARE(child<QLineEdit>(&dialog, "localComputerLineEdit")->text(), HostAddress::localFQDN());
        QVERIFY(child<QLineEdit>(&dialog, "accessingUserLineEdit")->text().isEmpty());
        QVERIFY(child<QLineEdit>(&dialog, "connectedUsersLineEdit")->text().isEmpty());
        auto* buttons = child<QDialogButtonBox>(&dialog, "buttonBox");
        QVERIFY(buttons->button(QDialogButtonBox::Ok));
        QVERIFY(buttons->button(QDialogButtonBox::Close));
    }

    void outcomes_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QString>("accessingUser");
        QTest::addColumn<QString>("message");

        // Action::None counts as no valid action, so a lone disabled rule gives the same sentence
        // as an empty list.
        QTest::newRow("no rules") << QJsonArray() << QStringLiteral("alice") << noRule;
        QTest::newRow("only a disabled rule") << QJsonArray{rule(Action::None, true)} << QStringLiteral("alice")
                                              << noRule;
        QTest::newRow("deny before allow") << QJsonArray{rule(Action::Deny, true), rule(Action::Allow, true)}
                                           << QStringLiteral("alice") << denied;
        QTest::newRow("allow by group")
            << QJsonArray{rule(Action::Allow, false, {{Condition::MemberOfUserGroup, QStringLiteral("teachers")}})}
            << QStringLiteral("alice") << allowed;
        // These rows expect alice to be in "teachers", bob not, and carol in "staff" in the test
        // directory.
        QTest::newRow("group does not match")
            << QJsonArray{rule(Action::Allow, false, {{Condition::MemberOfUserGroup, QStringLiteral("teachers")}})}
            << QStringLiteral("bob") << noRule;
        // The AskForPermission rule matches carol first, so the unconditional Allow after it is
        // never reached.
        QTest::newRow("ask")
            << QJsonArray{rule(Action::AskForPermission, false, {{Condition::MemberOfUserGroup, QStringLiteral("staff")}}),
                          rule(Action::Allow, true)}
            << QStringLiteral("carol") << needsPermission;
    }

    void outcomes()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(QString, accessingUser);
        QFETCH(QString, message);

        // Edited, never applied: the evaluation reads the configuration being edited.
        m_core->configuration().setAccessControlRules(rules);

        AccessControlRulesTestDialog dialog(nullptr);
        dialog.show();
        child<QLineEdit>(&dialog, "accessingUserLineEdit")->setText(accessingUser);
        QCOMPARE(pressOk(dialog), message);
        // Running a test leaves the dialog open; only Close ends it.
        QVERIFY(dialog.isVisible());
    }

    void connectedUsersAreSplitAsTyped_data()
    {
        QTest::addColumn<QString>("accessingUser");
        QTest::addColumn<QString>("connectedUsers");
        QTest::addColumn<QString>("message");
        // An empty field is no user at all, not one user with an empty name.
        QTest::newRow("empty gives no name") << QString() << QString() << noRule;
        // The field is split on bare commas: "bob,alice" yields "alice", so the accessing user is
        // found among the connected users.
        QTest::newRow("listed") << QStringLiteral("alice") << QStringLiteral("bob,alice") << allowed;
        // "bob, alice" yields " alice" with its leading blank, which does not equal "alice", so no
        // rule matches.
        QTest::newRow("blank kept") << QStringLiteral("alice") << QStringLiteral("bob, alice") << noRule;
        // "bob,,alice" yields an empty name, which matches the empty accessing user, unlike the
        // wholly empty field above.
        QTest::newRow("empty names kept") << QString() << QStringLiteral("bob,,alice") << allowed;
    }

    void connectedUsersAreSplitAsTyped()
    {
        QFETCH(QString, accessingUser);
        QFETCH(QString, connectedUsers);
        QFETCH(QString, message);

        m_core->configuration().setAccessControlRules(
            {rule(Action::Allow, false, {{Condition::AccessFromAlreadyConnectedUser, {}}})});
        AccessControlRulesTestDialog dialog(nullptr);
        dialog.show();
        child<QLineEdit>(&dialog, "accessingUserLineEdit")->setText(accessingUser);
        child<QLineEdit>(&dialog, "connectedUsersLineEdit")->setText(connectedUsers);
        QCOMPARE(pressOk(dialog), message);
    }

    void staysOpenAndKeepsFields()
    {
        m_core->configuration().setAccessControlRules(
            {rule(Action::Allow, false, {{Condition::MemberOfUserGroup, QStringLiteral("teachers")}})});

        AccessControlRulesTestDialog dialog(nullptr);
        auto* accessingUser = child<QLineEdit>(&dialog, "accessingUserLineEdit");
        auto* accessingComputer = child<QLineEdit>(&dialog, "accessingComputerLineEdit");
        int runs = 0;
        QStringList messages;
        // Runs inside each exec() once the dialog is shown modally; the first run fills the fields
        // and tests twice, each later run only checks what survived.
        const std::function<void(AccessControlRulesTestDialog*)> drive = [&](AccessControlRulesTestDialog* shown) {
            ++runs;
            if (runs == 1) {
                QCOMPARE(shown->focusWidget(), accessingUser);
                accessingUser->setText(QStringLiteral("alice"));
                accessingComputer->setText(QStringLiteral("pc01"));
                messages.append(pressOk(*shown));
                QVERIFY(shown->isVisible());
                accessingUser->setText(QStringLiteral("bob"));
                messages.append(pressOk(*shown));
                QVERIFY(shown->isVisible());
            } else {
                QCOMPARE(shown->focusWidget(), accessingUser);
                QCOMPARE(accessingUser->text(), QStringLiteral("bob"));
                QCOMPARE(accessingComputer->text(), QStringLiteral("pc01"));
            }
            // Close ends exec() with QDialog::Rejected, which both exec() calls expect.
            child<QDialogButtonBox>(shown, "buttonBox")->button(QDialogButtonBox::Close)->click();
        };

        PageTest::onNextModal(drive);
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // alice is in "teachers" and is allowed; bob is not and finds no rule.
        QCOMPARE(messages, (QStringList{allowed, noRule}));

        // Reopened: the fields of the last run are still there, the focus is on the accessing user.
        accessingComputer->setFocus();
        PageTest::onNextModal(drive);
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // Two runs prove that drive ran in both exec() calls and its checks were not skipped.
        QCOMPARE(runs, 2);
    }

private:
    // Created once in initTestCase and destroyed in cleanupTestCase, so every test shares the same
    // core and directory.
    std::unique_ptr<PageTestCore> m_core;
};

CORLAN_TEST_MAIN(AccessControlRulesTestDialogTest)

#include "test_accesscontrolrulestestdialog.moc"
