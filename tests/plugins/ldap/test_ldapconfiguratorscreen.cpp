/*
 * Runs the configurator's main window on a private Xvfb display and checks its LDAP page against a
 * slapd that the test starts itself. main starts Xvfb and selects the xcb platform before
 * QApplication exists, and initTestCase writes the LDAP settings into the core's configuration.
 * ldapPageInTheMainWindow then opens the window and checks that the form shows those settings. It
 * saves screenshots of every tab and switches between the standard and advanced views.
 * bindTestShowsItsMessage reuses that same window, so it depends on QtTest running the slots in
 * declaration order.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QtTest>

#include <memory>

#include "CorlanCore.h"
#include "LdapTestSupport.h"
#include "LdapWidgetTestSupport.h"
#include "MainWindow.h"
#include "Screenshots.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

using namespace LdapTestSupport;

namespace
{

// Set in main before qExec and dereferenced in initTestCase, so it must point at a live server
// object for the whole run.
XvfbServer* s_xvfb = nullptr;

// The widgets of the page that the test looks at, found by their names.
struct Form
{
    // Each lookup matches both the object name and the widget type and yields null when no such
    // child exists; the slots dereference these pointers unchecked, so renaming a widget in the
    // page means renaming it here too.
    explicit Form(QWidget* page) :
        serverHost(page->findChild<QLineEdit*>(QStringLiteral("serverHost"))),
        serverPort(page->findChild<QSpinBox*>(QStringLiteral("serverPort"))),
        userTree(page->findChild<QLineEdit*>(QStringLiteral("userTree"))),
        useBindCredentials(page->findChild<QRadioButton*>(QStringLiteral("useBindCredentials"))),
        bindPassword(page->findChild<QLineEdit*>(QStringLiteral("bindPassword"))),
        queryTimeout(page->findChild<QSpinBox*>(QStringLiteral("queryTimeout"))),
        queryTimeoutLabel(page->findChild<QLabel*>(QStringLiteral("queryTimeoutLabel"))),
        testBindInteractively(page->findChild<QPushButton*>(QStringLiteral("testBindInteractively")))
    {
    }

    QLineEdit* serverHost;
    QSpinBox* serverPort;
    QLineEdit* userTree;
    QRadioButton* useBindCredentials;
    QLineEdit* bindPassword;
    QSpinBox* queryTimeout;
    QLabel* queryTimeoutLabel;
    QPushButton* testBindInteractively;
};

}

// The LDAP page inside the configurator's main window on a private X server, filled from a
// configuration that points at a private slapd, with the real message boxes.
class LdapConfiguratorScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        // main selects xcb only when Xvfb is running; this proves the display was exported before
        // QApplication chose its platform, which the window grabs below need.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        // The LDAP settings below are written into this core's configuration, and the window
        // created later must show them in its form.
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        LdapConfiguration ldap(m_core->configuration());
        configureServer(ldap, m_server);
        configureDirectory(ldap);
        ldap.setUseBindCredentials(true);
        ldap.setBindDN(SlapdServer::adminDn());
        // The form must later show this same plain-text password back in bindPassword.
        ldap.setBindPassword(*Configuration::Password::fromPlainText(SlapdServer::adminPassword().toUtf8()));
    }

    void cleanupTestCase()
    {
        // Released in reverse order of creation: the window before the core whose configuration
        // filled it, and both before the server they point at.
        m_window.reset();
        m_core.reset();
        m_server.stop();
    }

    void ldapPageInTheMainWindow()
    {
        m_window = std::make_unique<MainWindow>();
        // 1000x900 fits inside the 1280x1024 Xvfb screen, so a window grab captures the whole
        // window.
        m_window->resize(1000, 900);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

        auto* selector = m_window->pageSelector();
        const auto items = selector->findItems(QStringLiteral("LDAP/AD"), Qt::MatchExactly);
        QCOMPARE(items.size(), 1);
        // The selector's row is used as the index into the stacked pages, which assumes both lists
        // share the same order.
        const int row = selector->row(items.first());
        // The page comes from the loaded plug-in file: its class is known by name here.
        auto* page = m_window->configPages()->widget(row);
        QCOMPARE(page->metaObject()->className(), "LdapConfigurationPage");
        QVERIFY(!items.first()->icon().isNull());

        selector->setCurrentRow(row);
        // Visibility changes only after events are processed, so the check is retried rather than
        // made once.
        QTRY_VERIFY(page->isVisible());
        const Form form(page);
        QCOMPARE(form.serverHost->text(), QStringLiteral("127.0.0.1"));
        // The server picks its own port, so the expected value comes from it rather than from a
        // constant.
        QCOMPARE(form.serverPort->value(), m_server.ldapPort());
        QCOMPARE(form.userTree->text(), QStringLiteral("ou=Users"));
        QVERIFY(form.useBindCredentials->isChecked());
        QVERIFY(form.bindPassword->isEnabled());
        QCOMPARE(form.bindPassword->text(), SlapdServer::adminPassword());

        // The standard view hides the query timeout with its caption; the advanced one shows both.
        QTRY_VERIFY(!form.queryTimeout->isVisible());
        QVERIFY(!form.queryTimeoutLabel->isVisible());
        QVERIFY(form.serverHost->isVisible());
        QVERIFY(form.testBindInteractively->isVisible());

        const auto image = grab();
        // More than four colours rules out a blank or single-colour capture before the file is
        // saved.
        QVERIFY(Screenshots::distinctColors(image) > 4);
        Screenshots::save(image, QStringLiteral("configurator-ldap-page.png"));

        m_window->switchToAdvancedView();
        QTRY_VERIFY(form.queryTimeout->isVisible());
        QVERIFY(form.queryTimeoutLabel->isVisible());

        // The other tabs, for a look after the run.
        auto* tabs = page->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
        QVERIFY(tabs);
        // Tab 0 is already in the first screenshot, so this starts at 1; with three tabs it saves
        // tab1 and tab2.
        for (int tab = 1; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            const auto tabImage = grab();
            QVERIFY(Screenshots::distinctColors(tabImage) > 4);
            Screenshots::save(tabImage, QStringLiteral("configurator-ldap-page-tab%1.png").arg(tab));
        }
        // Restores the first tab and the standard view so the next slot starts from the same state
        // as a fresh page.
        tabs->setCurrentIndex(0);
        m_window->switchToStandardView();
    }

    // The bind test with the real message box, the form's values unsaved.
    void bindTestShowsItsMessage()
    {
        // The window comes from the previous slot; run alone, this slot stops here.
        QVERIFY(m_window);
        QWidget* page = nullptr;
        // This searches by object name, whereas the previous slot checked the class name; if
        // several children match, the loop keeps the last one.
        for (auto* candidate : m_window->findChildren<QWidget*>(QStringLiteral("LdapConfigurationPage"))) {
            page = candidate;
        }
        QVERIFY(page);
        const Form form(page);

        QString title;
        QString text;
        // Starts at AutoText, so the PlainText comparison below proves the message box set it.
        Qt::TextFormat format = Qt::AutoText;
        QImage boxImage;
        // The handler fills the captured locals; the assertions right after click() rely on it
        // having run by the time click() returns.
        LdapWidgetTestSupport::onModalDialog([&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                title = box->windowTitle();
                text = box->text();
                format = box->textFormat();
                // Grabbed before accept() below closes the box.
                boxImage = box->screen()->grabWindow(box->winId()).toImage();
            }
            // Any dialog is accepted, not only message boxes, so no modal loop is left open.
            dialog->accept();
        });
        form.testBindInteractively->click();
        QCOMPARE(title, QStringLiteral("LDAP bind successful"));
        QVERIFY(text.startsWith(QStringLiteral("Successfully connected to the LDAP server")));
        QCOMPARE(format, Qt::PlainText);
        Screenshots::save(boxImage, QStringLiteral("configurator-ldap-bind-message.png"));

        // A wrong password typed into the form is used at once.
        form.bindPassword->setText(QStringLiteral("wrong"));
        // Only the title is needed here; the earlier text, format and image are left as they were.
        LdapWidgetTestSupport::onModalDialog([&](QDialog* dialog) {
            title = dialog->windowTitle();
            dialog->accept();
        });
        form.testBindInteractively->click();
        QCOMPARE(title, QStringLiteral("LDAP bind failed"));
        m_window->reset(false);
    }

private:
    QImage grab()
    {
        // The 300 ms pause gives pending paint events time to reach the X server before the grab.
        QTest::qWait(300);
        return m_window->screen()->grabWindow(m_window->winId()).toImage();
    }

    // Started in initTestCase and stopped last in cleanupTestCase.
    SlapdServer m_server;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<MainWindow> m_window;
};

// Isolation comes first and the display variables are exported before QApplication is built,
// because Qt picks the platform plugin when the application is constructed; without Xvfb the
// platform is left unset.
int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer server(1280, 1024);
    s_xvfb = &server;
    if (server.isRunning()) {
        server.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    LdapConfiguratorScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ldapconfiguratorscreen.moc"
