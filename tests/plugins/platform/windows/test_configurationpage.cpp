/*
 * Loads the plugins from the build folder into a configurator core and picks out the Win32
 * platform plugin's configuration page interface. Its pages are checked against the Windows
 * section of the configuration. init removes every key of that section, so each test starts from a
 * fresh installation, and createPage connects and then fills the widgets of each new page. The
 * check box table pairs each widget with its key and default, and serves the default, load and
 * save tests alike: defaults are shown without being stored, stored inverted values are shown, and
 * clicking each box stores the inverted value. The combo box and spin boxes are checked for their
 * layout, limits, loading and saving, and for a stored value that matches no item.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QtTest>

#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "ConfigurationUiMapping.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PluginManager.h"
#include "TestEnvironment.h"

namespace
{

// The configuration section that holds all of the page's keys.
const auto windows = QStringLiteral("Windows");

// Widget, key and the value a fresh installation shows.
const QList<std::tuple<const char*, const char*, bool>> checkBoxes{
    {"isSoftwareSASEnabled", "SoftwareSASEnabled", true},
    {"disableSSPIBasedUserAuthentication", "DisableSSPIBasedUserAuthentication", false},
    {"hideDesktopForScreenBlock", "HideDesktopForScreenBlock", true},
    {"hideTaskbarForScreenBlock", "HideTaskbarForScreenBlock", true},
    {"hideStartMenuForScreenBlock", "HideStartMenuForScreenBlock", true},
    {"useCustomPowerSchemeForScreenBlock", "UseCustomPowerSchemeForScreenBlock", true},
    {"useInterceptionDriver", "UseInterceptionDriver", true},
    {"disableTouchDevicesForScreenBlock", "DisableTouchDevicesForScreenBlock", true},
    {"disableKeyboardDevicesForScreenBlock", "DisableKeyboardDevicesForScreenBlock", false},
    {"disableMouseDevicesForScreenBlock", "DisableMouseDevicesForScreenBlock", false},
    {"logonConfirmLegalNotice", "LogonConfirmLegalNotice", false},
};

}

class ConfigurationPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toUtf8());
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        // Matches plugins by class name and keeps the last match; m_pagePlugin stays null if no
        // plugin has that class, which the check below reports.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (object->metaObject()->className() == QByteArrayLiteral("Win32PlatformPlugin")) {
                m_pagePlugin = qobject_cast<ConfigurationPagePluginInterface*>(object);
            }
        }
        QVERIFY(m_pagePlugin);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // The core lives for the whole run, so it is removing these keys, not making a new page,
        // that returns each test to a fresh installation.
        for (const auto& key : m_core->configuration()->data().value(windows).toMap().keys()) {
            m_core->configuration()->removeValue(key, windows);
        }
    }

    void formFollowsTheLayout()
    {
        const auto page = createPage();
        QCOMPARE(page->windowTitle(), QStringLiteral("Windows"));
        QVERIFY(!page->windowIcon().isNull());

        // The object name of each group box with the title the form gives it.
        const QList<std::pair<const char*, const char*>> groups{
            {"groupBox_2", "General"}, {"groupBox_3", "User authentication"},
            {"groupBox_4", "User login"}, {"groupBox", "Screen lock"}};
        for (const auto& [name, title] : groups) {
            const auto* group = page->findChild<QGroupBox*>(QLatin1String(name));
            QVERIFY2(group, name);
            QCOMPARE(group->title(), QLatin1String(title));
        }
        QCOMPARE(page->findChild<QCheckBox*>(QStringLiteral("hideTaskbarForScreenBlock"))->text(), QStringLiteral("Hide taskbar"));
        QCOMPARE(page->findChild<QLabel*>(QStringLiteral("label_2"))->text(), QStringLiteral("Simulated key presses interval"));

        const auto* combo = page->findChild<QComboBox*>(QStringLiteral("interferingWindowsHandling"));
        QVERIFY(combo);
        const QStringList items{QStringLiteral("None"), QStringLiteral("Fix window attributes"),
                                QStringLiteral("Terminate related process"), QStringLiteral("Close session")};
        QCOMPARE(combo->count(), items.size());
        for (int i = 0; i < items.size(); ++i) {
            QCOMPARE(combo->itemText(i), items[i]);
        }

        // The name, minimum, maximum and single step of each spin box; both show the suffix " ms".
        const QList<std::tuple<const char*, int, int, int>> spinBoxes{
            {"logonInputStartDelay", 100, 5000, 100}, {"logonKeyPressInterval", 5, 100, 5}};
        for (const auto& [name, minimum, maximum, step] : spinBoxes) {
            const auto* spinBox = page->findChild<QSpinBox*>(QLatin1String(name));
            QVERIFY2(spinBox, name);
            QCOMPARE(spinBox->minimum(), minimum);
            QCOMPARE(spinBox->maximum(), maximum);
            QCOMPARE(spinBox->singleStep(), step);
            QCOMPARE(spinBox->suffix(), QStringLiteral(" ms"));
        }
    }

    void pageAndWidgetsAreAdvanced()
    {
        const auto page = createPage();
        // The page itself and every bound widget must carry exactly the Advanced flag, nothing
        // more.
        const auto advanced = Configuration::Property::Flags(Configuration::Property::Flag::Advanced);
        QCOMPARE(Configuration::UiMapping::flags(page.get()), advanced);
        for (const auto& name : boundWidgetNames()) {
            QCOMPARE(Configuration::UiMapping::flags(page->findChild<QWidget*>(name)), advanced);
        }
        // Only the bound widgets carry marks.
        QCOMPARE(Configuration::UiMapping::flags(page->findChild<QWidget*>(QStringLiteral("groupBox_4"))),
                 Configuration::Property::Flags());
    }

    void freshInstallationShowsTheDefaults()
    {
        const auto page = createPage();
        for (const auto& [name, key, defaultValue] : checkBoxes) {
            QVERIFY2(page->findChild<QCheckBox*>(QLatin1String(name))->isChecked() == defaultValue, name);
        }
        // The defaults are the first combo item, a start delay of 1000 ms and a key press interval
        // of 10 ms.
        QCOMPARE(page->findChild<QComboBox*>(QStringLiteral("interferingWindowsHandling"))->currentIndex(), 0);
        QCOMPARE(page->findChild<QSpinBox*>(QStringLiteral("logonInputStartDelay"))->value(), 1000);
        QCOMPARE(page->findChild<QSpinBox*>(QStringLiteral("logonKeyPressInterval"))->value(), 10);
        // Showing the settings stores nothing.
        QVERIFY(m_core->configuration()->data().value(windows).toMap().isEmpty());
    }

    void widgetsLoadFromTheConfiguration()
    {
        auto* configuration = m_core->configuration();
        for (const auto& [name, key, defaultValue] : checkBoxes) {
            // Stores the opposite of each default, so a box that still shows its default means
            // that key was not read.
            configuration->setValue(QLatin1String(key), !defaultValue, windows);
        }
        // 2 is the third item, "Terminate related process", which is the text the check below
        // expects.
        configuration->setValue(QStringLiteral("InterferingWindowsHandling"), 2, windows);
        configuration->setValue(QStringLiteral("LogonInputStartDelay"), 2500, windows);
        configuration->setValue(QStringLiteral("LogonKeyPressInterval"), 35, windows);

        const auto page = createPage();
        for (const auto& [name, key, defaultValue] : checkBoxes) {
            QVERIFY2(page->findChild<QCheckBox*>(QLatin1String(name))->isChecked() != defaultValue, name);
        }
        QCOMPARE(page->findChild<QComboBox*>(QStringLiteral("interferingWindowsHandling"))->currentText(),
                 QStringLiteral("Terminate related process"));
        QCOMPARE(page->findChild<QSpinBox*>(QStringLiteral("logonInputStartDelay"))->value(), 2500);
        QCOMPARE(page->findChild<QSpinBox*>(QStringLiteral("logonKeyPressInterval"))->value(), 35);
    }

    void widgetsSaveToTheConfiguration()
    {
        const auto page = createPage();
        for (const auto& [name, key, defaultValue] : checkBoxes) {
            // Each click toggles a box once from the default it showed, so every stored value
            // should end up inverted.
            page->findChild<QCheckBox*>(QLatin1String(name))->click();
        }
        // 4200 and 55 lie within the ranges checked in formFollowsTheLayout, so the spin boxes
        // keep them as set.
        page->findChild<QSpinBox*>(QStringLiteral("logonInputStartDelay"))->setValue(4200);
        page->findChild<QSpinBox*>(QStringLiteral("logonKeyPressInterval"))->setValue(55);

        const auto* configuration = m_core->configuration();
        for (const auto& [name, key, defaultValue] : checkBoxes) {
            QVERIFY2(configuration->value(QLatin1String(key), windows).toBool() != defaultValue, key);
        }
        QCOMPARE(configuration->value(QStringLiteral("LogonInputStartDelay"), windows).toInt(), 4200);
        QCOMPARE(configuration->value(QStringLiteral("LogonKeyPressInterval"), windows).toInt(), 55);
    }

    void closeSessionIsStoredAndShownAgain()
    {
        {
            // This page is destroyed at the end of the block; the stored value is read afterwards
            // and a second page has to show it again.
            const auto page = createPage();
            page->findChild<QComboBox*>(QStringLiteral("interferingWindowsHandling"))->setCurrentText(QStringLiteral("Close session"));
        }
        // "Close session" is the fourth item, so it is stored as index 3.
        QCOMPARE(m_core->configuration()->value(QStringLiteral("InterferingWindowsHandling"), windows).toInt(), 3);

        const auto page = createPage();
        QCOMPARE(page->findChild<QComboBox*>(QStringLiteral("interferingWindowsHandling"))->currentText(),
                 QStringLiteral("Close session"));
    }

    void unlistedHandlingIsKept()
    {
        // 7 matches no item, so the combo shows no selection (index -1) and filling the page
        // leaves the stored value as it was.
        m_core->configuration()->setValue(QStringLiteral("InterferingWindowsHandling"), 7, windows);
        const auto page = createPage();
        QCOMPARE(page->findChild<QComboBox*>(QStringLiteral("interferingWindowsHandling"))->currentIndex(), -1);
        QCOMPARE(m_core->configuration()->value(QStringLiteral("InterferingWindowsHandling"), windows).toInt(), 7);
    }

private:
    // Set up the way the configuration program does: connected once, then filled.
    std::unique_ptr<ConfigurationPage> createPage() const
    {
        // A null page is handed back as it is, without being connected or filled.
        std::unique_ptr<ConfigurationPage> page(m_pagePlugin->createConfigurationPage());
        if (page) {
            page->connectWidgets();
            page->initWidgets();
        }
        return page;
    }

    // Every widget bound to a configuration key: the combo, the two spin boxes and each check box
    // in the table.
    static QStringList boundWidgetNames()
    {
        QStringList names{QStringLiteral("interferingWindowsHandling"), QStringLiteral("logonInputStartDelay"),
                          QStringLiteral("logonKeyPressInterval")};
        for (const auto& [name, key, defaultValue] : checkBoxes) {
            names.append(QLatin1String(name));
        }
        return names;
    }

    std::unique_ptr<CorlanCore> m_core;
    // Set in initTestCase; it stays null if the platform plugin was not found.
    ConfigurationPagePluginInterface* m_pagePlugin = nullptr;
};

CORLAN_TEST_MAIN(ConfigurationPageTest)

#include "test_configurationpage.moc"
