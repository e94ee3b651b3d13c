/*
 * Finds the login dialog's widgets by object name and types into them. The checks show that only
 * the user name field decides whether OK is enabled, and that username() and password() return
 * exactly what was typed.
 */
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "TestEnvironment.h"
#include "UserLoginDialog.h"

// The log-on dialog: OK only with a user name, and the name and password as typed.
class UserLoginDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void okNeedsAUserNameOnly()
    {
        UserLoginDialog dialog;
        auto* ok = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        auto* username = dialog.findChild<QLineEdit*>(QStringLiteral("username"));
        auto* password = dialog.findChild<QLineEdit*>(QStringLiteral("password"));

        QCOMPARE(dialog.windowTitle(), QStringLiteral("User login"));
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QVERIFY(!ok->isEnabled());

        // A password alone leaves OK disabled.
        QTest::keyClicks(password, QStringLiteral("s3cret"));
        QVERIFY(!ok->isEnabled());

        // The spaces around the name are kept; the dialog does not trim them.
        QTest::keyClicks(username, QStringLiteral(" alice "));
        QVERIFY(ok->isEnabled());
        QCOMPARE(dialog.username(), QStringLiteral(" alice "));
        QCOMPARE(dialog.password().toByteArray(), QByteArray("s3cret"));

        // Clearing the password keeps OK enabled, while clearing the user name disables it again.
        password->clear();
        QVERIFY(ok->isEnabled());
        username->clear();
        QVERIFY(!ok->isEnabled());
    }
};

CORLAN_TEST_MAIN(UserLoginDialogTest)

#include "test_userlogindialog.moc"
