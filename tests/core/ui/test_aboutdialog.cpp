/*
 * Checks the about dialog as it is built. Its title and version label follow
 * CorlanCore::versionString, and its tab widget holds four named tabs with icons, the first one
 * selected. The authors and license panes are read-only and filled, the donate button requests the
 * donation address, and OK accepts and hides the dialog. Widgets are found by object name with
 * findChild, so renaming one in the dialog breaks these tests.
 */
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include "AboutDialog.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"

// Receives the addresses the dialog asks the desktop to open, so no browser starts.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every address handed over, in the order requested; the donation test expects exactly one.
    QList<QUrl> urls;

public Q_SLOTS:
    // QDesktopServices calls this by method name, so it has to stay a slot named open that takes a
    // QUrl.
    void open(const QUrl& url)
    {
        urls.append(url);
    }
};

class AboutDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void showsVersionContributorsAndLicense()
    {
        AboutDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("AboutDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Labrix %1").arg(CorlanCore::versionString()));
        // Both sides of the title comparison use versionString, so with an empty version it would
        // pass on the fixed text alone; this check is what shows a version is present.
        QVERIFY(!CorlanCore::versionString().isEmpty());

        const auto versionLabel = dialog.findChild<QLabel*>(QStringLiteral("versionLabel"));
        QVERIFY(versionLabel);
        QCOMPARE(versionLabel->text(), CorlanCore::versionString());

        const auto tabs = dialog.findChild<QTabWidget*>(QStringLiteral("tabWidget"));
        QVERIFY(tabs);
        QCOMPARE(tabs->count(), 4);
        QCOMPARE(tabs->currentIndex(), 0);
        const QStringList names{QStringLiteral("About"), QStringLiteral("Contributors"), QStringLiteral("Translation"),
                                QStringLiteral("License")};
        // Names are compared by index, so the tab order matters as well as the labels.
        for (int i = 0; i < tabs->count(); ++i) {
            QCOMPARE(tabs->tabText(i), names.at(i));
            QVERIFY(!tabs->tabIcon(i).isNull());
        }

        const auto authors = dialog.findChild<QPlainTextEdit*>(QStringLiteral("authors"));
        const auto license = dialog.findChild<QPlainTextEdit*>(QStringLiteral("license"));
        QVERIFY(authors && authors->isReadOnly() && !authors->toPlainText().isEmpty());
        QVERIFY(license && license->isReadOnly());
        QVERIFY(license->toPlainText().contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE")));
        QVERIFY(license->toPlainText().contains(QStringLiteral("Version 2, June 1991")));
    }

    void donateButtonOpensTheDonationPage()
    {
        UrlCatcher catcher;
        // Routes https requests to the local catcher for the click. The handler is removed again
        // before the comparison, so it does not outlive this test's catcher.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");

        AboutDialog dialog;
        const auto button = dialog.findChild<QPushButton*>(QStringLiteral("donateButton"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Support Corlan project with a donation"));
        button->click();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

        QCOMPARE(catcher.urls, QList<QUrl>{QUrl(AboutDialog::donationUrl())});
    }

    void okClosesTheDialog()
    {
        AboutDialog dialog;
        // The dialog is shown first, so being hidden afterwards shows that the OK click closed it.
        dialog.show();
        const auto buttons = dialog.findChild<QDialogButtonBox*>();
        QVERIFY(buttons);
        buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }
};

CORLAN_TEST_MAIN(AboutDialogTest)

#include "test_aboutdialog.moc"
