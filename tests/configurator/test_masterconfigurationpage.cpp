/*
 * Tests the master configuration page against one shared test core: each test starts from a reset
 * configuration and a new page whose widgets are filled from it and then wired, so later widget
 * edits write straight into the core's configuration. Tests that change the configuration directly
 * call initWidgets again to see it read back. Feature lists and the double-click choice identify
 * features through uid values kept in item data, which the helpers below read and match. The last
 * test builds a whole MainWindow to check which widgets the standard and advanced views hide.
 */
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>

#include "BuiltinFeatures.h"
#include "ConfigurationUiMapping.h"
#include "FeatureManager.h"
#include "MainWindow.h"
#include "MasterConfigurationPage.h"
#include "MonitoringMode.h"
#include "PageTestCore.h"
#include "TestEnvironment.h"
#include "featureplugin/RecordingFeatureProvider.h"
#include "masterfeatures/MasterTestFeatures.h"

using PageTest::child;
using Flag = Configuration::Property::Flag;

namespace
{

// Gives the uid in the braced form the list items store, for example 38 characters with lowercase
// hex, so plain string comparison against item data works.
QString braced(const QUuid& uid)
{
    return uid.toString(QUuid::WithBraces);
}

// Collects each item's UserRole string in row order, so comparisons check order as well as
// content; an empty list gives an empty result.
QStringList itemUids(QListWidget* list)
{
    QStringList uids;
    for (int i = 0; i < list->count(); ++i) {
        uids.append(list->item(i)->data(Qt::UserRole).toString());
    }
    return uids;
}

// Returns the first item whose stored string equals the braced uid, or nullptr, so tests use it
// both to reach an item and to assert that a feature is absent from a list.
QListWidgetItem* itemOf(QListWidget* list, const QUuid& uid)
{
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->data(Qt::UserRole).toString() == braced(uid)) {
            return list->item(i);
        }
    }
    return nullptr;
}

// A well-formed braced uid that matches no loaded feature, used to check that entries without a
// feature survive every write of the disabled list.
const QString unknownEntry = QStringLiteral("{0f0f0f0f-1111-4222-8333-444455556666}");

}

class MasterConfigurationPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once: the core, its configuration and its loaded features are shared by all tests,
    // while pages are rebuilt per test.
    void initTestCase()
    {
        m_core = std::make_unique<PageTestCore>(QStringList{QStringLiteral("test-master-features-letter")});
        m_monitoringUid = m_core->core()->builtinFeatures()->monitoringMode().monitoringModeFeature().uid();
        // The monitoring mode uid is compared with a fixed value, so the later checks that it
        // never shows in the lists test a known feature.
        QCOMPARE(m_monitoringUid, QUuid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694")));
        // Confirms the meta feature is loaded, so its absence from the lists comes from filtering
        // and not from a missing feature.
        QVERIFY(!m_core->core()->featureManager()->feature(MasterTestFeatures::LetterMetaUid).uid().isNull());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // Resetting first makes every test see the default settings, with no disabled features
        // left by an earlier test.
        m_core->resetConfiguration();
        m_page = std::make_unique<MasterConfigurationPage>();
        // initWidgets fills the widgets from the configuration; connectWidgets then hooks them up
        // so user edits are written back.
        m_page->initWidgets();
        m_page->connectWidgets();
    }

    void cleanup()
    {
        m_page.reset();
    }

    void shownFeatures()
    {
        auto* all = child<QListWidget>(m_page.get(), "allFeaturesListWidget");
        auto* disabled = child<QListWidget>(m_page.get(), "disabledFeaturesListWidget");
        // A reset configuration holds no disabled features, so every shown feature lands in the
        // list of all features.
        QCOMPARE(disabled->count(), 0);

        const auto listed = itemUids(all);
        // Master features that are no meta features, and never the monitoring mode.
        QVERIFY(listed.contains(braced(TestFeatures::ActionFeatureUid)));
        QVERIFY(listed.contains(braced(TestFeatures::ModeFeatureUid)));
        QVERIFY(listed.contains(braced(MasterTestFeatures::LetterActionUid)));
        QVERIFY(!listed.contains(braced(TestFeatures::WorkerFeatureUid)));
        QVERIFY(!listed.contains(braced(MasterTestFeatures::LetterMetaUid)));
        QVERIFY(!listed.contains(braced(MasterTestFeatures::LetterServiceModeUid)));
        QVERIFY(!listed.contains(braced(m_monitoringUid)));
        for (const auto& uid : listed) {
            // 32 hex digits, 4 hyphens and 2 braces make 38 characters; lowercase is required
            // because itemOf compares strings exactly.
            QCOMPARE(uid.size(), 38);
            QCOMPARE(uid, uid.toLower());
        }
        // In the feature manager's order.
        QVERIFY(listed.indexOf(braced(MasterTestFeatures::LetterActionUid)) <
                listed.indexOf(braced(MasterTestFeatures::LetterModeUid)));
        QCOMPARE(itemOf(all, MasterTestFeatures::LetterActionUid)->text(), QStringLiteral("LetterAction"));

        // The double-click choice offers the same features and the monitoring mode.
        auto* combo = child<QComboBox>(m_page.get(), "computerDoubleClickFeature");
        // Entry 0 stands for no feature and carries a null uid; entry 1 carries no data at all, so
        // the features start at index 2.
        QCOMPARE(combo->itemText(0), QStringLiteral("<no feature>"));
        QVERIFY(combo->itemData(0).toUuid().isNull());
        QVERIFY(!combo->itemData(1).isValid());
        // Two leading entries, one per listed feature, plus the monitoring mode: with 5 listed
        // features the combo holds 8 entries.
        QCOMPARE(combo->count(), 2 + listed.size() + 1);
        QVERIFY(combo->findData(m_monitoringUid) > 1);
        QVERIFY(combo->findData(MasterTestFeatures::LetterMetaUid) < 0);
        // Data is stored as QUuid rather than as a string, which is why findData with a QUuid
        // finds the entries.
        QCOMPARE(combo->itemData(combo->findData(MasterTestFeatures::LetterActionUid)).metaType(),
                 QMetaType::fromType<QUuid>());
    }

    void disablingAndEnabling()
    {
        auto& config = m_core->configuration();
        const auto action = braced(MasterTestFeatures::LetterActionUid);
        // Upper-case and unknown entries are kept as they are; the monitoring mode stays hidden.
        config.setDisabledFeatures({action, unknownEntry, braced(m_monitoringUid), action,
                                    braced(TestFeatures::ActionFeatureUid).toUpper()});
        // Refills the page from the configuration just written, since the page read the defaults
        // in init.
        m_page->initWidgets();

        auto* all = child<QListWidget>(m_page.get(), "allFeaturesListWidget");
        auto* disabled = child<QListWidget>(m_page.get(), "disabledFeaturesListWidget");
        // The duplicated action yields one item; the unknown entry and the monitoring mode yield
        // none.
        QCOMPARE(itemUids(disabled), QStringList{action});
        // The upper-cased entry does not match the lowercase braced uid, so that feature still
        // counts as enabled.
        QVERIFY(itemOf(all, TestFeatures::ActionFeatureUid));
        QVERIFY(!itemOf(all, m_monitoringUid) && !itemOf(disabled, m_monitoringUid));

        // Disabling a feature stored twice leaves it once, at the end.
        const auto mode = braced(MasterTestFeatures::LetterModeUid);
        config.setDisabledFeatures({mode, unknownEntry, mode});
        m_page->initWidgets();
        all->setCurrentItem(itemOf(disabled, MasterTestFeatures::LetterModeUid));
        disabled->setCurrentItem(itemOf(disabled, MasterTestFeatures::LetterModeUid));
        child<QToolButton>(m_page.get(), "enableFeatureButton")->click();
        // Enabling drops every stored copy of the feature and keeps the rest: {mode, unknown,
        // mode} becomes {unknown}.
        QCOMPARE(config.disabledFeatures(), QStringList{unknownEntry});

        all->setCurrentItem(itemOf(all, MasterTestFeatures::LetterActionUid));
        child<QToolButton>(m_page.get(), "disableFeatureButton")->click();
        // Disabling appends the braced uid at the end of the stored list, leaving earlier entries
        // untouched.
        QCOMPARE(config.disabledFeatures(), (QStringList{unknownEntry, action}));
        QCOMPARE(itemUids(disabled), QStringList{action});
        QVERIFY(!itemOf(all, MasterTestFeatures::LetterActionUid));

        config.setDisabledFeatures({action, unknownEntry, action});
        m_page->initWidgets();
        // An item of the other list is still selected by nobody: no selection writes unchanged.
        child<QToolButton>(m_page.get(), "disableFeatureButton")->click();
        // With no current item after the refill, both buttons leave the stored list exactly as it
        // was, duplicates included.
        QCOMPARE(config.disabledFeatures(), (QStringList{action, unknownEntry, action}));
        child<QToolButton>(m_page.get(), "enableFeatureButton")->click();
        QCOMPARE(config.disabledFeatures(), (QStringList{action, unknownEntry, action}));

        // A double click moves an item like the arrow buttons.
        auto* testAction = itemOf(all, TestFeatures::ActionFeatureUid);
        all->setCurrentItem(testAction);
        // Emitting the signal directly stands in for a real double click without synthesising
        // mouse events.
        emit all->itemDoubleClicked(testAction);
        QCOMPARE(config.disabledFeatures(),
                 (QStringList{action, unknownEntry, action, braced(TestFeatures::ActionFeatureUid)}));
        auto* disabledAction = itemOf(disabled, MasterTestFeatures::LetterActionUid);
        disabled->setCurrentItem(disabledAction);
        emit disabled->itemDoubleClicked(disabledAction);
        // Enabling the duplicated action again removes both copies: {action, unknown, action,
        // testAction} becomes {unknown, testAction}.
        QCOMPARE(config.disabledFeatures(), (QStringList{unknownEntry, braced(TestFeatures::ActionFeatureUid)}));
    }

    void doubleClickFeature()
    {
        auto& config = m_core->configuration();
        auto* combo = child<QComboBox>(m_page.get(), "computerDoubleClickFeature");
        // The default names the remote-view feature, whose plug-in is not loaded here.
        QCOMPARE(config.computerDoubleClickFeature(), QUuid(QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8")));
        // The default uid matches no combo entry, so nothing is selected.
        QCOMPARE(combo->currentIndex(), -1);

        combo->setCurrentIndex(combo->findData(m_monitoringUid));
        QCOMPARE(config.computerDoubleClickFeature(), m_monitoringUid);
        combo->setCurrentIndex(0);
        QVERIFY(config.computerDoubleClickFeature().isNull());
        // Choosing the no-feature entry stores a null uid as a value rather than leaving the
        // property empty.
        QVERIFY(config.computerDoubleClickFeatureProperty()->variantValue().isValid());

        config.setComputerDoubleClickFeature(MasterTestFeatures::LetterActionUid);
        m_page->initWidgets();
        // The refill selects the entry whose data equals the stored uid.
        QCOMPARE(combo->currentText(), QStringLiteral("LetterAction"));
    }

    void enumeratedSettings_data()
    {
        // Each row gives the combo box's object name, its expected number of entries and the key
        // of its property in the Master section.
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("key");
        const QList<std::tuple<const char*, int, const char*>> rows{
            {"computerMonitoringImageQuality", 5, "ComputerMonitoringImageQuality"},
            {"computerMonitoringAspectRatio", 5, "ComputerMonitoringAspectRatio"},
            {"computerMonitoringGridSizingMode", 2, "ComputerMonitoringGridSizingMode"},
            {"computerMonitoringVisibilityMode", 3, "ComputerMonitoringVisibilityMode"},
            {"computerDisplayRoleContent", 3, "ComputerDisplayRoleContent"},
            {"computerMonitoringSortOrder", 4, "ComputerMonitoringSortOrder"},
            {"remoteDeskImageQuality", 5, "RemoteDeskImageQuality"},
            {"computerNameSource", 8, "ComputerNameSource"},
            {"computerUidRoleContent", 2, "ComputerUidRoleContent"},
            {"guestUserProperty", 3, "GuestUserProperty"},
            {"guestUserIdentityExtensionType", 3, "GuestUserIdentityExtensionType"}};
        for (const auto& [widget, count, key] : rows) {
            QTest::newRow(widget) << QString::fromLatin1(widget) << count << QString::fromLatin1(key);
        }
    }

    void enumeratedSettings()
    {
        QFETCH(QString, widget);
        QFETCH(int, count);
        QFETCH(QString, key);

        auto* property = Configuration::Property::find(&m_core->configuration(), key, QStringLiteral("Master"));
        QVERIFY(property);
        auto* combo = m_page->findChild<QComboBox*>(widget);
        QVERIFY(combo);
        QCOMPARE(combo->count(), count);
        // The combo index equals the enum's integer value, so index and stored value map one to
        // one.
        QCOMPARE(combo->currentIndex(), property->variantValue().toInt());
        QCOMPARE(Configuration::UiMapping::flags(combo), property->flags());

        // Each index is set in turn, from the last one down to 0, and read back from the property.
        for (int index = count - 1; index >= 0; --index) {
            combo->setCurrentIndex(index);
            const auto value = property->variantValue();
            // Written as the enumerator, not as a bare number.
            QCOMPARE(value.metaType(), property->defaultValue().metaType());
            QCOMPARE(value.toInt(), index);
        }

        // Read back by the next fill.
        property->setVariantValue(property->defaultValue());
        m_page->initWidgets();
        QCOMPARE(combo->currentIndex(), property->defaultValue().toInt());
    }

    void editorsWriteAtOnce()
    {
        auto& config = m_core->configuration();
        // Text edits are stored as they happen, with placeholders such as %HOME% kept literally.
        child<QLineEdit>(m_page.get(), "screenshotDirectory")->setText(QStringLiteral("%HOME%/shots"));
        QCOMPARE(config.screenshotDirectory(), QStringLiteral("%HOME%/shots"));

        auto* interval = child<QSpinBox>(m_page.get(), "computerMonitoringUpdateInterval");
        QCOMPARE(interval->value(), 1000);
        QCOMPARE(interval->minimum(), 250);
        QCOMPARE(interval->maximum(), 10000);
        QCOMPARE(interval->singleStep(), 250);
        // One step of 250 from the default of 1000 stores 1250 at once.
        interval->stepUp();
        QCOMPARE(config.computerMonitoringUpdateInterval(), 1250);
        auto* spacing = child<QSpinBox>(m_page.get(), "computerMonitoringThumbnailSpacing");
        QCOMPARE(spacing->minimum(), 2);
        QCOMPARE(spacing->maximum(), 50);

        auto* hideLocal = child<QCheckBox>(m_page.get(), "hideLocalComputer");
        const auto stored = config.hideLocalComputer();
        QCOMPARE(hideLocal->isChecked(), stored);
        hideLocal->setChecked(!stored);
        QCOMPARE(config.hideLocalComputer(), !stored);
        // Puts the stored value back after the toggle.
        config.setHideLocalComputer(stored);
    }

    void enablers()
    {
        auto* guestProperty = child<QComboBox>(m_page.get(), "guestUserProperty");
        auto* guestValue = child<QLineEdit>(m_page.get(), "guestUserValue");
        auto* extensionType = child<QComboBox>(m_page.get(), "guestUserIdentityExtensionType");
        auto* extensionValue = child<QLineEdit>(m_page.get(), "guestUserIdentityExtensionValue");
        QVERIFY(!guestValue->isEnabled());
        QVERIFY(!extensionValue->isEnabled());
        // Ending on index 0 checks that the value editors are disabled again after being enabled;
        // any nonzero index enables them.
        for (int index : {1, 2, 0}) {
            guestProperty->setCurrentIndex(index);
            extensionType->setCurrentIndex(index);
            QCOMPARE(guestValue->isEnabled(), index > 0);
            QCOMPARE(extensionValue->isEnabled(), index > 0);
        }

        auto* currentOnly = child<QCheckBox>(m_page.get(), "showCurrentLocationOnly");
        auto* hidden = child<QCheckBox>(m_page.get(), "allowAddingHiddenLocations");
        // The hidden-locations option can be changed only while the current-location-only box is
        // checked.
        QVERIFY(!hidden->isEnabled());
        currentOnly->setChecked(true);
        QVERIFY(hidden->isEnabled());
        currentOnly->setChecked(false);
        QVERIFY(!hidden->isEnabled());
    }

    void form()
    {
        auto* tabs = child<QTabWidget>(m_page.get(), "tabWidget");
        QCOMPARE(tabs->count(), 3);
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Basic settings"));
        QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("tab_3"));
        QCOMPARE(tabs->tabText(2), QStringLiteral("Features"));
        auto* ratios = child<QComboBox>(m_page.get(), "computerMonitoringAspectRatio");
        QCOMPARE(ratios->itemText(1), QStringLiteral("16:9"));
        QCOMPARE(ratios->itemText(4), QStringLiteral("4:3"));
        for (const auto* name : {"openUserConfigurationDirectory", "disableFeatureButton", "enableFeatureButton"}) {
            QVERIFY2(!child<QToolButton>(m_page.get(), name)->icon().isNull(), name);
        }
    }

    void standardViewHidesAdvancedSettings()
    {
        // This test uses the page built inside a MainWindow, so the page from init is dropped.
        m_page.reset();
        MainWindow window;
        window.show();
        auto* page = window.findChild<MasterConfigurationPage*>(QStringLiteral("masterConfigurationPage"));
        QVERIFY(page);
        // Row 2 of the page selector must show this page.
        window.pageSelector()->setCurrentRow(2);
        QCOMPARE(window.configPages()->currentWidget(), page);

        window.switchToStandardView();
        QVERIFY(child<QGroupBox>(page, "advancedSettingsGroupBox")->isHidden());
        QVERIFY(child<QCheckBox>(page, "serverSideThumbnailScaling")->isHidden());
        // Any named form widget hidden in the standard view fails the test, apart from the two
        // advanced settings and their contents.
        for (auto* widget : page->findChildren<QWidget*>()) {
            // Widgets of the form only, not the inner parts of Qt's own widgets.
            if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_"))) {
                continue;
            }
            // Widgets whose grandparent is a QTabWidget are tab pages, hidden while another tab is
            // current, so they are skipped along with menus, combo popups and widgets of other
            // windows.
            if (widget->isHidden() && widget->objectName() != QLatin1String("advancedSettingsGroupBox") &&
                widget->objectName() != QLatin1String("serverSideThumbnailScaling") &&
                !child<QGroupBox>(page, "advancedSettingsGroupBox")->isAncestorOf(widget) &&
                qobject_cast<QTabWidget*>(widget->parentWidget()->parentWidget()) == nullptr &&
                !widget->inherits("QMenu") && !widget->inherits("QComboBoxPrivateContainer") &&
                widget->window() == &window) {
                QFAIL(qPrintable(QStringLiteral("hidden in the standard view: ") + widget->objectName()));
            }
        }

        window.switchToAdvancedView();
        QVERIFY(!child<QGroupBox>(page, "advancedSettingsGroupBox")->isHidden());
        // The advanced view shows both advanced settings again.
        QVERIFY(!child<QCheckBox>(page, "serverSideThumbnailScaling")->isHidden());
    }

private:
    // Created once in initTestCase and kept for all tests; it owns the configuration the pages
    // write into.
    std::unique_ptr<PageTestCore> m_core;
    // Rebuilt by each init and destroyed by each cleanup.
    std::unique_ptr<MasterConfigurationPage> m_page;
    // Read once from the built-in monitoring mode and compared in several tests.
    QUuid m_monitoringUid;
};

CORLAN_TEST_MAIN(MasterConfigurationPageTest)

#include "test_masterconfigurationpage.moc"
