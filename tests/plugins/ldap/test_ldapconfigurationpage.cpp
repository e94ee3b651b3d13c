/*
 * Qt Test checks for the LDAP configuration page, run against a slapd server that the shared
 * Environment starts once per run and stops at the end. Before each test, init points the shared
 * configuration at that server. Most tests use connectedPage, which builds a page on the shared
 * configuration, installs a RecordingPresenter, calls initWidgets and then connectWidgets. The
 * checks cover the form's state before filling, the browse and test buttons, the flags property on
 * bound widgets, loading settings into widgets and writing edits back, the data-driven enabling
 * rules, and the CA file and browse dialogs, which run through the presenter or a modal-dialog
 * hook.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include "ConfigurationUiMapping.h"
#include "LdapBrowseDialog.h"
#include "LdapBrowseModel.h"
#include "LdapConfigurationPage.h"
#include "LdapConfigurationPageForm.h"
#include "LdapTestSupport.h"
#include "LdapWidgetTestSupport.h"

using namespace LdapTestSupport;
using LdapWidgetTestSupport::RecordingPresenter;

namespace
{

// Reads the dynamic property named by FlagsProperty and returns -1 when the widget lacks it, so a
// missing property can be compared against Standard and Advanced like any other int.
int flagsOf(const QObject* widget)
{
    const auto value = widget->property(Configuration::UiMapping::FlagsProperty);
    return value.isValid() ? value.toInt() : -1;
}

// Cast to int so that QCOMPARE compares them with the int that flagsOf returns.
constexpr int Standard = int(Configuration::Property::Flag::Standard);
constexpr int Advanced = int(Configuration::Property::Flag::Advanced);

}

// The LDAP page under the offscreen platform: its form, the binding of every widget, the rules
// between widgets and the page's browse slots against a private slapd.
class LdapConfigurationPageTest : public QObject
{
    Q_OBJECT
private:
    // Shared by every test function: started once in initTestCase, reconfigured in init and
    // stopped in cleanupTestCase, so its configuration carries over between tests unless a test
    // overwrites it.
    Environment m_environment;

    // Every page built here holds this same configuration object, so a value written by a page
    // widget can be read back through this accessor straight away.
    LdapConfiguration& configuration()
    {
        return *m_environment.configuration;
    }

    // A page as the configuration program sets it up: filled, then connected.
    std::unique_ptr<LdapConfigurationPage> connectedPage(RecordingPresenter** presenter = nullptr)
    {
        // Built on the shared configuration, so what initWidgets shows is whatever earlier setters
        // in the calling test left there.
        auto page = std::make_unique<LdapConfigurationPage>(configuration());
        // The page takes ownership through the unique_ptr, so the raw pointer passed back to the
        // caller is valid only while the returned page lives.
        auto* recorder = new RecordingPresenter;
        page->setDialogPresenter(std::unique_ptr<LdapDialogPresenter>(recorder));
        if (presenter) {
            *presenter = recorder;
        }
        // Filling comes before connecting, so the values loaded from the configuration are in the
        // widgets before connectWidgets sets up any connections.
        page->initWidgets();
        page->connectWidgets();
        return page;
    }

    // Checks "name" on the page, on the bound widget the given setting reads from.
    static QWidget* widget(const LdapConfigurationPage& page, const char* name)
    {
        // findChild searches recursively by object name and returns nullptr when no widget
        // matches, so callers must allow for a missing widget.
        return page.findChild<QWidget*>(QLatin1String(name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // If slapd does not start, the whole run fails with the server's error text instead of
        // each test failing alone.
        QVERIFY2(m_environment.start(QStringLiteral("LdapConfigurationPageTest")),
                 qPrintable(m_environment.server.errorString()));
    }

    void init()
    {
        // Runs before every test function and every data row, so each starts from the server
        // settings that configureServer writes.
        configureServer(configuration(), m_environment.server);
    }

    void cleanupTestCase()
    {
        m_environment.stop();
    }

    void formBeforeFilling()
    {
        // Set before building a page that is never filled, to show that the form ignores it:
        // anonymousBind stays checked and bindDn stays disabled below.
        configuration().setUseBindCredentials(true);
        LdapConfigurationPage page(configuration());
        const auto& form = page.form();

        QCOMPARE(page.objectName(), QStringLiteral("LdapConfigurationPage"));
        QCOMPARE(page.windowTitle(), QStringLiteral("LDAP/AD"));
        QVERIFY(!page.windowIcon().isNull());
        QCOMPARE(form.tabWidget->count(), 4);
        QCOMPARE(form.tabWidget->currentIndex(), 0);
        QCOMPARE((QStringList{form.tabWidget->tabText(0), form.tabWidget->tabText(1), form.tabWidget->tabText(2),
                              form.tabWidget->tabText(3)}),
                 (QStringList{QStringLiteral("Basic settings"), QStringLiteral("Environment settings"),
                              QStringLiteral("Advanced settings"), QStringLiteral("Integration tests")}));

        // The form's own state: nothing is read from the configuration before filling.
        for (auto* checked : {form.anonymousBind, form.isFixedBaseDn, form.identifyGroupMembersByDN,
                              form.computerLocationsByGroups}) {
            // These four radio buttons have no setting of their own and start checked from the
            // form alone.
            QVERIFY2(checked->isChecked(), qPrintable(checked->objectName()));
        }
        for (auto* disabled : std::initializer_list<QWidget*>{
                 form.bindDn, form.bindPassword, form.namingContextAttribute, form.testNamingContext,
                 form.tlsCACertificateFile, form.computerLocationAttribute, form.browseComputerLocationAttribute,
                 form.testComputerLocationAttribute, form.computerContainersFilter, form.testComputerContainersFilter,
                 form.userGroupsAttribute}) {
            QVERIFY2(!disabled->isEnabled(), qPrintable(disabled->objectName()));
        }
        for (auto* enabled : std::initializer_list<QWidget*>{form.browseBaseDn, form.browseUserGroupsAttribute,
                                                              form.testUserGroupsAttribute, form.baseDn,
                                                              form.locationNameAttribute, form.computerGroupTree}) {
            QVERIFY2(enabled->isEnabled(), qPrintable(enabled->objectName()));
        }
        // 389 is the standard LDAP port; the spin box accepts the full 16-bit port range.
        QCOMPARE(form.serverPort->value(), 389);
        QCOMPARE(form.serverPort->minimum(), 0);
        QCOMPARE(form.serverPort->maximum(), 65535);
        QCOMPARE(form.queryTimeout->minimum(), 500);
        QCOMPARE(form.queryTimeout->maximum(), 60000);
        QCOMPARE(form.queryTimeout->suffix(), QStringLiteral(" ms"));
        QCOMPARE(form.bindPassword->echoMode(), QLineEdit::Password);
        QCOMPARE(form.connectionSecurity->count(), 3);
        // Index 2 of tlsVerifyMode is the custom CA file choice, the only index that enables
        // tlsCACertificateFile in caCertificateFile.
        QCOMPARE(form.tlsVerifyMode->itemText(2), QStringLiteral("Custom CA certificate file"));
        QCOMPARE(form.bindConfigurationGroup->buttons().size(), 2);
        QCOMPARE(form.computerGroupingGroup->buttons().size(), 3);
        QVERIFY(form.computerGroupingGroup->exclusive());
        QCOMPARE(form.userTree->placeholderText(), QStringLiteral("e.g. OU=Users"));
        QCOMPARE(form.testUserGroups->text(), QStringLiteral("List all user groups"));
        // The label carries the Advanced flag before initWidgets or connectWidgets has run on this
        // page.
        QCOMPARE(flagsOf(form.queryTimeoutLabel), Advanced);
    }

    void toolTipsAndIcons()
    {
        LdapConfigurationPage page(configuration());
        int browse = 0;
        int test = 0;
        // Every push button is checked for an icon, including any whose name starts with neither
        // prefix; the prefix only decides which counter is raised and which tooltip is expected.
        for (auto* button : page.findChildren<QPushButton*>()) {
            const auto name = button->objectName();
            if (name.startsWith(QLatin1String("browse"))) {
                ++browse;
                QCOMPARE(button->toolTip(), QStringLiteral("Browse"));
                QVERIFY(button->text().isEmpty());
            } else if (name.startsWith(QLatin1String("test"))) {
                ++test;
                QCOMPARE(button->toolTip(), QStringLiteral("Test"));
            }
            QVERIFY2(!button->icon().isNull(), qPrintable(name));
        }
        // Exact counts, so adding or renaming a browse or test button means updating these
        // numbers.
        QCOMPARE(browse, 14);
        QCOMPARE(test, 26);
    }

    // Every bound widget carries its setting's flags; the unbound radio buttons carry none.
    void flagsOnBoundWidgets()
    {
        const auto page = connectedPage();
        const QStringList bound{
            QStringLiteral("serverHost"), QStringLiteral("serverPort"), QStringLiteral("connectionSecurity"),
            QStringLiteral("tlsVerifyMode"), QStringLiteral("tlsCACertificateFile"),
            QStringLiteral("useBindCredentials"), QStringLiteral("bindDn"), QStringLiteral("bindPassword"),
            QStringLiteral("queryNamingContext"), QStringLiteral("queryTimeout"), QStringLiteral("baseDn"),
            QStringLiteral("namingContextAttribute"), QStringLiteral("userTree"), QStringLiteral("groupTree"),
            QStringLiteral("computerTree"), QStringLiteral("computerGroupTree"),
            QStringLiteral("recursiveSearchOperations"), QStringLiteral("userLoginNameAttribute"),
            QStringLiteral("groupMemberAttribute"), QStringLiteral("computerDisplayNameAttribute"),
            QStringLiteral("computerHostNameAttribute"), QStringLiteral("computerHostNameAsFQDN"),
            QStringLiteral("computerMacAddressAttribute"), QStringLiteral("locationNameAttribute"),
            QStringLiteral("usersFilter"), QStringLiteral("userGroupsFilter"), QStringLiteral("computersFilter"),
            QStringLiteral("queryNestedUserGroups"), QStringLiteral("queryUserGroupsFromUserAttribute"),
            QStringLiteral("userGroupsAttribute"), QStringLiteral("mapContainerStructureToLocations"),
            QStringLiteral("identifyGroupMembersByNameAttribute"), QStringLiteral("computerGroupsFilter"),
            QStringLiteral("computerContainersFilter"), QStringLiteral("computerLocationsByContainer"),
            QStringLiteral("computerLocationsByAttribute"), QStringLiteral("computerLocationAttribute")};
        // Guards the list: the 37 names must match the bound settings one for one.
        QCOMPARE(bound.size(), 37);
        for (const auto& name : bound) {
            auto* boundWidget = page->findChild<QWidget*>(name);
            QVERIFY2(boundWidget, qPrintable(name));
            // queryTimeout is the only bound widget flagged Advanced; every other one must carry
            // Standard.
            QCOMPARE(flagsOf(boundWidget), name == QLatin1String("queryTimeout") ? Advanced : Standard);
        }
        // These are the four unbound radio buttons plus a label; the check passes if the widget is
        // absent or has no flags property at all.
        for (const char* unbound : {"anonymousBind", "isFixedBaseDn", "identifyGroupMembersByDN",
                                    "computerLocationsByGroups", "serverHostLabel"}) {
            auto* other = widget(*page, unbound);
            QVERIFY(!other || flagsOf(other) == -1);
        }
        QCOMPARE(flagsOf(page->form().queryTimeoutLabel), Advanced);
    }

    void widgetsShowTheSettings()
    {
        // All settings are written before the page exists, so the first initWidgets call in
        // connectedPage has to show them.
        configuration().setServerHost(QStringLiteral("ldap.example.org"));
        configuration().setConnectionSecurity(2);
        configuration().setTLSVerifyMode(2);
        configuration().setUseBindCredentials(true);
        configuration().setBindDN(QStringLiteral("cn=admin,o=lab"));
        configuration().setBindPassword(*Configuration::Password::fromPlainText(crypto::SecureArray("s3cret")));
        configuration().setQueryTimeout(4500);
        configuration().setComputerLocationsByAttribute(true);
        configuration().setComputerLocationAttribute(QStringLiteral("l"));

        const auto page = connectedPage();
        const auto& form = page->form();
        QCOMPARE(form.serverHost->text(), QStringLiteral("ldap.example.org"));
        // The port is never set in this test; it comes from the server settings written in init.
        QCOMPARE(form.serverPort->value(), m_environment.server.ldapPort());
        QCOMPARE(form.connectionSecurity->currentIndex(), 2);
        QCOMPARE(form.tlsVerifyMode->currentIndex(), 2);
        QVERIFY(form.tlsCACertificateFile->isEnabled());
        QVERIFY(form.useBindCredentials->isChecked());
        QVERIFY(form.bindDn->isEnabled());
        // The password is stored encrypted, so this shows that initWidgets decrypts it back into
        // the field.
        QCOMPARE(form.bindPassword->text(), QStringLiteral("s3cret"));
        QCOMPARE(form.queryTimeout->value(), 4500);
        QVERIFY(form.computerLocationsByAttribute->isChecked());
        QVERIFY(form.computerLocationAttribute->isEnabled());
        QVERIFY(!form.locationNameAttribute->isEnabled());
        // baseDn is not set in this test either; the value is whatever the configuration already
        // held after init.
        QCOMPARE(form.baseDn->text(), QStringLiteral("o=lab"));

        // A reload to "off" shows the unbound choice again, and the rules follow.
        configuration().setUseBindCredentials(false);
        configuration().setComputerLocationsByAttribute(false);
        // Reloading a page that is already connected: the unbound radio buttons must be checked
        // from the false values of their bound partners, and the enabling rules must follow.
        page->initWidgets();
        QVERIFY(form.anonymousBind->isChecked());
        QVERIFY(!form.bindDn->isEnabled());
        QVERIFY(form.computerLocationsByGroups->isChecked());
        QVERIFY(form.locationNameAttribute->isEnabled());
        // The reload must not write a stale widget state back, which would turn the setting on
        // again.
        QVERIFY(!configuration().useBindCredentials());
    }

    void editsReachTheConfigurationAtOnce()
    {
        const auto page = connectedPage();
        const auto& form = page->form();

        form.serverHost->setText(QStringLiteral("directory.example.org"));
        QCOMPARE(configuration().serverHost(), QStringLiteral("directory.example.org"));
        // Simulated typing sends one change per key, so the configuration matches only after the
        // last key; it shows that per-keystroke updates arrive as a whole.
        QTest::keyClicks(form.userTree, QStringLiteral("ou=People"));
        QCOMPARE(configuration().userTree(), QStringLiteral("ou=People"));
        // Setting values from code also emits the change signals, so these writes need no user
        // input.
        form.queryTimeout->setValue(7000);
        QCOMPARE(configuration().queryTimeout(), 7000);
        form.connectionSecurity->setCurrentIndex(1);
        QCOMPARE(configuration().connectionSecurity(), 1);
        form.recursiveSearchOperations->setChecked(true);
        QVERIFY(configuration().recursiveSearchOperations());

        form.useBindCredentials->setChecked(true);
        QVERIFY(configuration().useBindCredentials());
        form.bindPassword->setText(QStringLiteral("pa55"));
        // Stored encrypted, never as typed.
        QVERIFY(configuration().bindPasswordProperty()->variantValue().toString() != QStringLiteral("pa55"));
        QCOMPARE(configuration().bindPassword().plainText()->toByteArray(), QByteArray("pa55"));
    }

    void enablingRules_data()
    {
        // sender is the object name of the button to click; enabled and disabled name the widgets
        // whose state that choice must set.
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");

        QTest::newRow("bind credentials")
            << QStringLiteral("useBindCredentials") << QStringList{QStringLiteral("bindDn"), QStringLiteral("bindPassword")}
            << QStringList{};
        QTest::newRow("anonymous bind")
            << QStringLiteral("anonymousBind") << QStringList{}
            << QStringList{QStringLiteral("bindDn"), QStringLiteral("bindPassword")};
        // Naming context and fixed base DN are alternatives: each row enables its own widgets and
        // disables the other's.
        QTest::newRow("naming context")
            << QStringLiteral("queryNamingContext")
            << QStringList{QStringLiteral("namingContextAttribute"), QStringLiteral("testNamingContext")}
            << QStringList{QStringLiteral("baseDn"), QStringLiteral("testBaseDn")};
        QTest::newRow("fixed base DN")
            << QStringLiteral("isFixedBaseDn") << QStringList{QStringLiteral("baseDn"), QStringLiteral("testBaseDn")}
            << QStringList{QStringLiteral("namingContextAttribute"), QStringLiteral("testNamingContext")};
        QTest::newRow("locations by attribute")
            << QStringLiteral("computerLocationsByAttribute")
            << QStringList{QStringLiteral("computerLocationAttribute"), QStringLiteral("browseComputerLocationAttribute"),
                           QStringLiteral("testComputerLocationAttribute")}
            << QStringList{QStringLiteral("locationNameAttribute"), QStringLiteral("browseLocationNameAttribute"),
                           QStringLiteral("testLocationNameAttribute"), QStringLiteral("computerGroupTree"),
                           QStringLiteral("browseComputerGroupTree"), QStringLiteral("testComputerGroupTree")};
        // Locating by container enables locationNameAttribute, which locating by attribute
        // disables, while both disable the group tree widgets.
        QTest::newRow("locations by container")
            << QStringLiteral("computerLocationsByContainer")
            << QStringList{QStringLiteral("computerContainersFilter"), QStringLiteral("testComputerContainersFilter"),
                           QStringLiteral("mapContainerStructureToLocations"), QStringLiteral("locationNameAttribute")}
            << QStringList{QStringLiteral("computerGroupTree"), QStringLiteral("testComputerGroupTree")};
        QTest::newRow("user groups from attribute")
            << QStringLiteral("queryUserGroupsFromUserAttribute")
            << QStringList{QStringLiteral("userGroupsAttribute"), QStringLiteral("browseUserGroupsAttribute"),
                           QStringLiteral("testUserGroupsAttribute")}
            << QStringList{};
    }

    void enablingRules()
    {
        QFETCH(QString, sender);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);

        const auto page = connectedPage();
        // Start from the other choice, so that every rule sees a change.
        page->form().useBindCredentials->click();
        page->form().queryNamingContext->click();
        page->form().computerLocationsByContainer->click();
        page->form().computerLocationsByAttribute->click();

        auto* button = page->findChild<QAbstractButton*>(sender);
        QVERIFY(button);
        // A checked checkbox is cleared first so the next click checks it again and fires its
        // rule; a checked radio button is left alone because clicking it again in its group
        // changes nothing.
        if (button->isChecked() && qobject_cast<QCheckBox*>(button)) {
            button->click();
        }
        // Radio buttons already checked by the clicks above, such as computerLocationsByAttribute
        // after the last of them, are not clicked again.
        if (!button->isChecked()) {
            button->click();
        }
        QVERIFY(button->isChecked());
        for (const auto& name : enabled) {
            QVERIFY2(page->findChild<QWidget*>(name)->isEnabled(), qPrintable(name));
        }
        for (const auto& name : disabled) {
            QVERIFY2(!page->findChild<QWidget*>(name)->isEnabled(), qPrintable(name));
        }
    }

    void unboundChoicesStoreFalse()
    {
        // Each unbound radio button must clear the boolean of the bound choice it replaces.
        const auto page = connectedPage();
        const auto& form = page->form();

        form.useBindCredentials->click();
        QVERIFY(configuration().useBindCredentials());
        form.anonymousBind->click();
        QVERIFY(!configuration().useBindCredentials());

        form.computerLocationsByAttribute->click();
        QVERIFY(configuration().computerLocationsByAttribute());
        form.computerLocationsByContainer->click();
        QVERIFY(configuration().computerLocationsByContainer());
        QVERIFY(!configuration().computerLocationsByAttribute());
        // Attribute mode is chosen again so that picking groups has both booleans to clear:
        // container was already false, and attribute goes from true to false.
        form.computerLocationsByAttribute->click();
        form.computerLocationsByGroups->click();
        QVERIFY(!configuration().computerLocationsByContainer());
        QVERIFY(!configuration().computerLocationsByAttribute());
        // With neither bound choice set, the rules give the groups layout: location name on,
        // location attribute off.
        QVERIFY(form.locationNameAttribute->isEnabled());
        QVERIFY(!form.computerLocationAttribute->isEnabled());

        form.identifyGroupMembersByNameAttribute->click();
        QVERIFY(configuration().identifyGroupMembersByNameAttribute());
        form.identifyGroupMembersByDN->click();
        QVERIFY(!configuration().identifyGroupMembersByNameAttribute());
    }

    void caCertificateFile()
    {
        RecordingPresenter* presenter = nullptr;
        const auto page = connectedPage(&presenter);
        const auto& form = page->form();

        // Index 2 is the custom CA file choice; the sequence turns the field on, off, on, off, so
        // each direction of the rule runs at least once.
        for (const int index : {2, 0, 2, 1}) {
            form.tlsVerifyMode->setCurrentIndex(index);
            QCOMPARE(form.tlsCACertificateFile->isEnabled(), index == 2);
        }
        // The browse button stays enabled while the field is disabled, since index 1 was the last
        // one chosen.
        QVERIFY(form.browseCACertificateFile->isEnabled());

        // Chosen while the field is disabled: still taken.
        presenter->fileAnswer = QStringLiteral("/etc/ssl/lab-ca.pem");
        form.browseCACertificateFile->click();
        // Each recorded question holds the dialog title and the file filter joined by a bar;
        // exactly one question was asked.
        QCOMPARE(presenter->questions,
                 QStringList{QStringLiteral("Custom CA certificate file|Certificate files (*.pem)")});
        // The file dialog is parented to the page itself.
        QCOMPARE(presenter->parents.value(0), page.get());
        QCOMPARE(form.tlsCACertificateFile->text(), QStringLiteral("/etc/ssl/lab-ca.pem"));
        QCOMPARE(configuration().tlsCACertificateFile(), QStringLiteral("/etc/ssl/lab-ca.pem"));

        // An empty answer acts as a cancel: the stored path from the earlier choice is kept.
        presenter->fileAnswer.clear();
        form.browseCACertificateFile->click();
        QCOMPARE(configuration().tlsCACertificateFile(), QStringLiteral("/etc/ssl/lab-ca.pem"));
    }

    // The browse buttons fill their fields with what the dialog returns.
    void browseSlots_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("choose");
        QTest::addColumn<QString>("expected");

        // A base DN browse puts the chosen DN into the field exactly as it was picked.
        QTest::newRow("base DN") << QStringLiteral("browseBaseDn") << QStringLiteral("baseDn") << QStringLiteral("o=lab")
                                 << QStringLiteral("o=lab");
        // A tree browse stores the DN relative to the base DN: "ou=Users,o=lab" minus ",o=lab"
        // gives "ou=Users".
        QTest::newRow("tree below the base DN")
            << QStringLiteral("browseUserTree") << QStringLiteral("userTree") << QStringLiteral("ou=Users,o=lab")
            << QStringLiteral("ou=Users");
        // Picking the base DN itself leaves nothing relative, so the field becomes an empty
        // string.
        QTest::newRow("tree at the base DN")
            << QStringLiteral("browseGroupTree") << QStringLiteral("groupTree") << QStringLiteral("o=lab") << QString();
        QTest::newRow("attribute") << QStringLiteral("browseUserLoginNameAttribute")
                                   << QStringLiteral("userLoginNameAttribute") << QStringLiteral("uid=alice,ou=Users,o=lab")
                                   << QStringLiteral("uid=alice,ou=Users,o=lab");
        // An empty choice makes the dialog hook reject, so the marker text set below must remain.
        QTest::newRow("cancelled") << QStringLiteral("browseComputerTree") << QStringLiteral("computerTree") << QString()
                                   << QStringLiteral("unchanged");
    }

    void browseSlots()
    {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(QString, choose);
        QFETCH(QString, expected);

        // Applied before the page is built, so the page is filled from these settings.
        configureDirectory(configuration());
        const auto page = connectedPage();
        auto* edit = page->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        // Every field except baseDn gets a marker text, so that a cancelled browse can be told
        // apart from a write; baseDn keeps its configured value.
        if (field != QLatin1String("baseDn")) {
            edit->setText(QStringLiteral("unchanged"));
        }

        QString title;
        // The hook must be in place before the click, since the modal dialog opens and has to be
        // closed within the click call.
        LdapWidgetTestSupport::onModalDialog([&](QDialog* dialog) {
            title = dialog->windowTitle();
            auto* browse = qobject_cast<LdapBrowseDialog*>(dialog);
            // Any dialog that is not a browse dialog, and any cancelled row, is rejected so the
            // click returns.
            if (!browse || choose.isEmpty()) {
                dialog->reject();
                return;
            }
            auto* model = qobject_cast<LdapBrowseModel*>(browse->treeView()->model());
            // dnToIndex finds the model index of the wanted entry; making it current decides what
            // the accepted dialog hands back.
            browse->treeView()->setCurrentIndex(model->dnToIndex(choose));
            dialog->accept();
        });
        page->findChild<QPushButton*>(button)->click();

        // Checked for every row, including the cancelled one, to show that a browse dialog really
        // opened.
        QCOMPARE(title, QStringLiteral("Browse LDAP"));
        QCOMPARE(edit->text(), expected);
        // Only the tree row checks the stored value, showing that the relative DN reaches the
        // configuration as well as the field.
        if (field == QLatin1String("userTree")) {
            QCOMPARE(configuration().userTree(), expected);
        }
    }
};

// Creates the application and runs the private slots in order; the moc include is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(LdapConfigurationPageTest)
#include "test_ldapconfigurationpage.moc"
