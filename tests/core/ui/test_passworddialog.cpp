/*
 * Tests the logon password dialog against a master CorlanCore whose platform is a TestPlatform.
 * init gives the platform a current user alice and an account for her with the shared password.
 * The tests check the form's layout and labels, which fields are prefilled and focused, and when
 * OK becomes enabled. They also check that accepting asks the platform to authenticate and fills
 * the credentials, that a refused logon shows an error box and keeps the dialog open, and the
 * core's logon step. Steps that block in a modal exec() are driven by whenModal, which has to be
 * scheduled before the blocking call.
 */
#include <QtTest>

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "PasswordDialog.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{

template<typename T>
T* child(QWidget& dialog, const char* name)
{
    // Looks up a child widget or layout by object name; the result is nullptr if there is none.
    return dialog.findChild<T*>(QLatin1String(name));
}

QPushButton* okButton(QWidget& dialog)
{
    // The button box's OK button, the one the tests click to accept.
    return child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
}

// Runs the action on the first modal window of the given type as soon as the nested event loop
// of a modal exec() shows it.
template<typename Window>
void whenModal(const std::function<void(Window*)>& action)
{
    // A zero timer runs on the next pass of whichever event loop is active, including the nested
    // one inside exec(). If no matching modal window is active yet, it re-arms itself for the
    // following pass. The lambda holds its own copy of action, so the caller's temporary may go
    // away.
    QTimer::singleShot(0, [action]() {
        if (auto* window = qobject_cast<Window*>(QApplication::activeModalWidget())) {
            action(window);
        } else {
            whenModal(action);
        }
    });
}

// Contains non-ASCII characters, so its UTF-8 bytes differ from any single-byte encoding, and the
// byte comparisons below really test the encoding used.
const auto password = QStringLiteral("gehe1m-€ß");

}

class PasswordDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("PasswordDialogTest"));
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        // The core is destroyed while the plugin folder still exists.
        m_core.reset();
        m_plugins.reset();
    }

    void init()
    {
        // Each test starts from a clean platform, with alice logged on and her account known to
        // it.
        m_platform->reset();
        m_platform->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        m_platform->addAccount(QStringLiteral("alice"), password.toUtf8());
    }

    void form()
    {
        PasswordDialog dialog(nullptr);
        QCOMPARE(dialog.objectName(), QStringLiteral("PasswordDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Labrix Logon"));
        QVERIFY(!dialog.windowIcon().isNull());

        // The three items are expected in this order: the explanation label, the grid with the
        // fields, then the buttons.
        auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
        QVERIFY(layout);
        QCOMPARE(layout->objectName(), QStringLiteral("verticalLayout"));
        QCOMPARE(layout->itemAt(0)->widget(), child<QLabel>(dialog, "label"));
        QCOMPARE(layout->itemAt(1)->layout(), child<QGridLayout>(dialog, "gridLayout"));
        QCOMPARE(layout->itemAt(2)->widget(), child<QDialogButtonBox>(dialog, "buttonBox"));

        auto* label = child<QLabel>(dialog, "label");
        QVERIFY(label->wordWrap());
        QCOMPARE(label->text(), QStringLiteral("Please enter your username and password in order to access computers."));

        auto* grid = child<QGridLayout>(dialog, "gridLayout");
        QCOMPARE(grid->horizontalSpacing(), 16);
        QCOMPARE(grid->itemAtPosition(0, 0)->widget(), child<QLabel>(dialog, "label_2"));
        QCOMPARE(grid->itemAtPosition(0, 1)->widget(), child<QLineEdit>(dialog, "username"));
        QCOMPARE(grid->itemAtPosition(1, 0)->widget(), child<QLabel>(dialog, "label_3"));
        QCOMPARE(grid->itemAtPosition(1, 1)->widget(), child<QLineEdit>(dialog, "password"));
        QCOMPARE(child<QLabel>(dialog, "label_2")->text(), QStringLiteral("Username"));
        QCOMPARE(child<QLabel>(dialog, "label_3")->text(), QStringLiteral("Password"));
        QCOMPARE(child<QLineEdit>(dialog, "username")->minimumSize(), QSize(350, 0));
        QCOMPARE(child<QLineEdit>(dialog, "password")->echoMode(), QLineEdit::Password);

        const auto buttons = child<QDialogButtonBox>(dialog, "buttonBox")->standardButtons();
        QCOMPARE(buttons, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    }

    void loggedOnUserIsOffered()
    {
        PasswordDialog dialog(nullptr);
        dialog.show();
        // Focus is settled only once the window is active, so the focus check waits for that.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QCOMPARE(child<QLineEdit>(dialog, "username")->text(), QStringLiteral("alice"));
        QCOMPARE(dialog.focusWidget(), child<QLineEdit>(dialog, "password"));
        // OK stays disabled because the password is still empty.
        QVERIFY(!okButton(dialog)->isEnabled());
    }

    void noLoggedOnUser()
    {
        m_platform->setCurrentUser({}, {});
        PasswordDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QVERIFY(child<QLineEdit>(dialog, "username")->text().isEmpty());
        // Without a known user, the password field does not take focus.
        QVERIFY(dialog.focusWidget() != child<QLineEdit>(dialog, "password"));
    }

    void okNeedsBothFields_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");

        QTest::newRow("both empty") << QString() << QString() << false;
        QTest::newRow("no password") << QStringLiteral("alice") << QString() << false;
        QTest::newRow("no user name") << QString() << QStringLiteral("secret") << false;
        // Only emptiness counts: fields made of blanks still enable OK, so no trimming is
        // expected.
        QTest::newRow("spaces count") << QStringLiteral("   ") << QStringLiteral(" ") << true;
        QTest::newRow("both") << QStringLiteral("alice") << QStringLiteral("secret") << true;
    }

    void okNeedsBothFields()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, enabled);

        PasswordDialog dialog(nullptr);
        // The username comes prefilled with alice, so it is emptied before the row's value is
        // typed.
        child<QLineEdit>(dialog, "username")->clear();
        // keyClicks sends key events, so the line edits emit their edit signals as they would for
        // real typing.
        QTest::keyClicks(child<QLineEdit>(dialog, "username"), username);
        QTest::keyClicks(child<QLineEdit>(dialog, "password"), password);
        QCOMPARE(okButton(dialog)->isEnabled(), enabled);
        QCOMPARE(dialog.username(), username);
    }

    void acceptChecksWithThePlatform()
    {
        PasswordDialog dialog(nullptr);
        // The username is left at the prefilled alice.
        child<QLineEdit>(dialog, "password")->setText(password);
        dialog.show();
        okButton(dialog)->click();

        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Accepting is expected to make exactly one authenticate call, carrying the username and
        // the password bytes.
        const auto calls = m_platform->callsOf(QStringLiteral("authenticate"));
        QCOMPARE(calls.size(), 1);
        // The password reaches the platform as its UTF-8 bytes.
        QCOMPARE(calls.first().arguments, QVariantList({QStringLiteral("alice"), password.toUtf8()}));

        QCOMPARE(dialog.password(), crypto::SecureArray(password.toUtf8()));
        const auto credentials = dialog.credentials();
        QVERIFY(credentials.hasCredentials(AuthenticationCredentials::Type::Logon));
        QCOMPARE(credentials.logonUsername(), QStringLiteral("alice"));
        QCOMPARE(credentials.logonPassword(), crypto::SecureArray(password.toUtf8()));
        // Only logon credentials are set; no private key or token comes from this dialog.
        QVERIFY(credentials.privateKey().isNull());
        QVERIFY(credentials.token().isEmpty());
    }

    void failedCheckKeepsTheDialogOpen()
    {
        PasswordDialog dialog(nullptr);
        child<QLineEdit>(dialog, "password")->setText(QStringLiteral("wrong"));
        dialog.show();

        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QWidget* boxParent = nullptr;
        // Scheduled before the click, because the click blocks inside the message box's exec()
        // until action presses Ok. A failing QCOMPARE inside the lambda would only return from the
        // lambda, so most values are copied out and compared after the click returns.
        whenModal<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            boxParent = box->parentWidget();
            QCOMPARE(box->icon(), QMessageBox::Critical);
            box->button(QMessageBox::Ok)->click();
        });
        okButton(dialog)->click();

        QCOMPARE(title, QStringLiteral("Authentication error"));
        QCOMPARE(text, QStringLiteral("Logon failed with given username and password. Please try again!"));
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(boxParent, &dialog);
        // A refused logon leaves the dialog shown, with the default Rejected result and both
        // entries unchanged for another try.
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.username(), QStringLiteral("alice"));
        QCOMPARE(child<QLineEdit>(dialog, "password")->text(), QStringLiteral("wrong"));

        // A corrected entry gets through.
        child<QLineEdit>(dialog, "password")->setText(password);
        okButton(dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        // Two calls in all: the refused one and the accepted one.
        QCOMPARE(m_platform->callsOf(QStringLiteral("authenticate")).size(), 2);
    }

    void cancelChecksNothing()
    {
        PasswordDialog dialog(nullptr);
        child<QLineEdit>(dialog, "password")->setText(password);
        dialog.show();
        child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Cancel rejects without asking the platform to authenticate.
        QVERIFY(m_platform->callsOf(QStringLiteral("authenticate")).isEmpty());
    }

    // The core's logon step shows the dialog and takes its credentials only when it is accepted.
    void coreLogonStep()
    {
        // The shared core's credentials are emptied first, so the check after the cancelled run
        // cannot pass on values left over from earlier tests.
        auto* credentials = m_core->credentials();
        credentials->setLogonUsername({});
        credentials->setLogonPassword({});

        // Both runs schedule the dialog handling before initLogonAuthentication, which blocks in
        // the dialog's exec().
        whenModal<PasswordDialog>([](PasswordDialog* dialog) {
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        });
        QVERIFY(!m_core->initLogonAuthentication());
        QVERIFY(!credentials->hasCredentials(AuthenticationCredentials::Type::Logon));

        whenModal<PasswordDialog>([](PasswordDialog* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("password"))->setText(password);
            okButton(*dialog)->click();
        });
        QVERIFY(m_core->initLogonAuthentication());
        // The username comes from the prefilled alice; only the password was typed.
        QCOMPARE(credentials->logonUsername(), QStringLiteral("alice"));
        QCOMPARE(credentials->logonPassword(), crypto::SecureArray(password.toUtf8()));
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestPlatform* m_platform{nullptr};
};

CORLAN_TEST_MAIN(PasswordDialogTest)
#include "test_passworddialog.moc"
