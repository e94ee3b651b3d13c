/*
 * Drives the start-application and open-website dialogs through child widgets found by object
 * name, checking when the OK button is enabled and what the accessors report afterwards. Each test
 * builds its own dialog, then fills the input, toggles the remember check box and the preset name,
 * and checks OK after each step. Data rows check which addresses the website dialog accepts.
 */
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "OpenWebsiteDialog.h"
#include "StartAppDialog.h"
#include "TestEnvironment.h"

// The two input dialogs: when OK may be pressed, and what they hand on when it is.
class DialogsTest : public QObject
{
    Q_OBJECT
private:
    // Looks up the button box named "buttonBox" and returns its OK button. The template keyword is
    // required because Dialog is a dependent type.
    template<class Dialog>
    static QPushButton* okButton(Dialog& dialog)
    {
        return dialog.template findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
    }

private Q_SLOTS:
    void startAppSequence()
    {
        StartAppDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("StartAppDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Start application"));
        auto* input = dialog.findChild<QPlainTextEdit*>(QStringLiteral("appInputTextEdit"));
        auto* remember = dialog.findChild<QCheckBox*>(QStringLiteral("rememberCheckBox"));
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("presetNameEdit"));
        auto* ok = okButton(dialog);
        QCOMPARE(remember->text(), QStringLiteral("Remember and add to application menu"));

        QVERIFY(!ok->isEnabled());
        QVERIFY(!name->isEnabled());
        input->setPlainText(QStringLiteral("x"));
        QVERIFY(ok->isEnabled());
        remember->setChecked(true);
        QVERIFY(name->isEnabled());
        QVERIFY(!ok->isEnabled());
        name->setText(QStringLiteral(" "));
        QVERIFY(ok->isEnabled());
        // Unchecking remember disables the name field but keeps its text, so OK depends on the
        // input alone again.
        remember->setChecked(false);
        QVERIFY(ok->isEnabled());
        QVERIFY(!name->isEnabled());
        QCOMPARE(name->text(), QStringLiteral(" "));
        // With remember off, clearing the input is enough to disable OK.
        input->clear();
        QVERIFY(!ok->isEnabled());

        // Results only come with OK, the text as typed with its line feeds.
        QVERIFY(dialog.apps().isEmpty());
        input->setPlainText(QStringLiteral("first -a\nsecond\n"));
        remember->setChecked(true);
        name->setText(QStringLiteral("Both"));
        // Clicking OK accepts the dialog, as the Accepted result shows. Only then do apps,
        // remember and presetName report what was entered.
        ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.apps(), QStringLiteral("first -a\nsecond\n"));
        QVERIFY(dialog.remember());
        QCOMPARE(dialog.presetName(), QStringLiteral("Both"));
    }

    void startAppCancel()
    {
        StartAppDialog dialog;
        dialog.findChild<QPlainTextEdit*>(QStringLiteral("appInputTextEdit"))->setPlainText(QStringLiteral("x"));
        // Rejecting leaves apps empty and remember false even though text was typed.
        dialog.reject();
        QVERIFY(dialog.apps().isEmpty());
        QVERIFY(!dialog.remember());
    }

    // Each row pairs an input with the expected OK state. A bare host or a path with a space after
    // a scheme is accepted. A space in the host or an unclosed bracket in the host is refused.
    void websiteValidation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("host without scheme") << QStringLiteral("example.org") << true;
        QTest::newRow("with scheme") << QStringLiteral("https://example.org/a b") << true;
        QTest::newRow("invalid host") << QStringLiteral("exa mple.org") << false;
        QTest::newRow("invalid with scheme") << QStringLiteral("http://[::1") << false;
    }

    void websiteValidation()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        OpenWebsiteDialog dialog;
        dialog.findChild<QLineEdit*>(QStringLiteral("websiteLineEdit"))->setText(text);
        QCOMPARE(okButton(dialog)->isEnabled(), enabled);
    }

    void websiteSequence()
    {
        OpenWebsiteDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("OpenWebsiteDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Open website"));
        auto* input = dialog.findChild<QLineEdit*>(QStringLiteral("websiteLineEdit"));
        auto* remember = dialog.findChild<QCheckBox*>(QStringLiteral("rememberCheckBox"));
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("presetNameEdit"));
        auto* ok = okButton(dialog);
        QCOMPARE(remember->text(), QStringLiteral("Remember and add to website menu"));
        QVERIFY(!ok->isEnabled());
        QVERIFY(!name->isEnabled());

        input->setText(QStringLiteral("example.org"));
        QVERIFY(ok->isEnabled());
        // A valid address is not enough while remember is checked and the name is still empty.
        remember->setChecked(true);
        QVERIFY(!ok->isEnabled());
        name->setText(QStringLiteral("Example"));
        QVERIFY(ok->isEnabled());
        ok->click();
        // As typed: the scheme is added only when the address is opened.
        QCOMPARE(dialog.website(), QStringLiteral("example.org"));
        QVERIFY(dialog.remember());
        QCOMPARE(dialog.presetName(), QStringLiteral("Example"));
    }
};

CORLAN_TEST_MAIN(DialogsTest)

#include "test_dialogs.moc"
