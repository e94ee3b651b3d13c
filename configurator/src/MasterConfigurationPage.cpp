/*
 * Builds the master program's settings page in code as three tabs: basic settings, behaviour, and
 * a pair of lists for switching features off. bindAll pairs each editor with its configuration
 * property and is run twice: WidgetFiller in initWidgets loads the values and flags, and
 * WidgetConnector in connectWidgets connects the editors. Disabled features live in
 * m_disabledFeatures as brace-form UID strings. Each move between the two lists writes the whole
 * list back into the configuration and rebuilds both lists. The constructor must run buildForm
 * before anything else touches m_form, and the double-click combo gets its items there, before
 * initWidgets can select one.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "BuiltinFeatures.h"
#include "ConfigurationUiMapping.h"
#include "ConfigurationWidgetBinding.h"
#include "ConfiguratorResources.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FileSystemBrowser.h"
#include "MasterConfigurationPage.h"
#include "MonitoringMode.h"
#include "PageFormSupport.h"

using Configuration::UiMapping;
using Flag = Configuration::Property::Flag;
using PageFormSupport::configuration;
using ConfigurationWidgetBinding::named;

namespace
{

// The features an administrator chooses among on this page: master features that are not meta
// features, in the feature manager's order.
FeatureList shownFeatures()
{
    // A fresh list is built on every call, so each caller sees the feature manager's current set,
    // in its order.
    FeatureList features;
    for (const auto& feature : CorlanCore::instance()->featureManager()->features()) {
        // Masking with Master|Meta keeps only features that have Master set and Meta clear.
        // Master|Meta masks to itself, which is not Master, so it is skipped. Master alone is
        // kept. A feature without Master masks to 0 or Meta and is skipped.
        if ((feature.flags() & (Feature::Flag::Master | Feature::Flag::Meta)) == Feature::Flag::Master) {
            features.append(feature);
        }
    }
    return features;
}

// This string form is what gets stored in the disabled-features list and in the list items.
// Matching is by exact string, so the UID is always lowercased and wrapped in braces.
QString braceUid(const Feature::Uid& uid)
{
    return uid.toString(QUuid::WithBraces).toLower();
}

// Item data role under which each feature list item carries its brace-form UID string.
constexpr int UidRole = Qt::UserRole;

}

// Holds plain pointers to the widgets buildForm creates. The widgets belong to the page through Qt
// parenting, and the destructor deletes only this struct. Every pointer is null until buildForm
// has run.
struct MasterConfigurationPage::Form
{
    // Holds the three tabs, in this order: basic settings, behaviour and features.
    QTabWidget* tabWidget{nullptr};

    // Directory line edits. The tool button of the same row opens a directory browser aimed at its
    // edit.
    QLineEdit* userConfigurationDirectory{nullptr};
    QLineEdit* screenshotDirectory{nullptr};
    QLineEdit* configurationTemplatesDirectory{nullptr};
    QToolButton* openUserConfigurationDirectory{nullptr};
    QToolButton* openScreenshotDirectory{nullptr};
    QToolButton* openConfigurationTemplatesDirectory{nullptr};

    // Editors of the monitoring view group. The two push buttons are bound to colour properties
    // like any other editor.
    QSpinBox* computerMonitoringUpdateInterval{nullptr};
    QComboBox* computerMonitoringImageQuality{nullptr};
    QComboBox* computerMonitoringAspectRatio{nullptr};
    QSpinBox* computerMonitoringThumbnailSpacing{nullptr};
    QComboBox* computerMonitoringGridSizingMode{nullptr};
    QComboBox* computerMonitoringVisibilityMode{nullptr};
    QComboBox* computerDisplayRoleContent{nullptr};
    QComboBox* computerMonitoringSortOrder{nullptr};
    QPushButton* computerMonitoringBackgroundColor{nullptr};
    QPushButton* computerMonitoringTextColor{nullptr};
    QCheckBox* serverSideThumbnailScaling{nullptr};

    QComboBox* remoteDeskImageQuality{nullptr};

    // Marked with Flag::Advanced as a whole by the constructor, in addition to the flags the
    // filler gives each editor inside it.
    QGroupBox* advancedSettingsGroupBox{nullptr};
    QComboBox* computerNameSource{nullptr};
    QComboBox* computerUidRoleContent{nullptr};
    // Its index decides whether guestUserValue is enabled; index 0 disables it.
    QComboBox* guestUserProperty{nullptr};
    QLineEdit* guestUserValue{nullptr};
    // Its index decides whether guestUserIdentityExtensionValue is enabled; index 0 disables it.
    QComboBox* guestUserIdentityExtensionType{nullptr};
    QLineEdit* guestUserIdentityExtensionValue{nullptr};

    QCheckBox* accessControlForMasterEnabled{nullptr};
    QCheckBox* autoSelectCurrentLocation{nullptr};
    QCheckBox* autoAdjustMonitoringIconSize{nullptr};
    QCheckBox* autoOpenComputerSelectPanel{nullptr};
    QCheckBox* showCurrentLocationOnly{nullptr};
    QCheckBox* allowAddingHiddenLocations{nullptr};
    QCheckBox* hideLocalComputer{nullptr};
    QCheckBox* hideOwnSession{nullptr};
    QCheckBox* hideEmptyLocations{nullptr};
    QCheckBox* hideComputerFilter{nullptr};
    QCheckBox* expandLocations{nullptr};
    QCheckBox* enforceSelectedModeForClients{nullptr};
    QCheckBox* confirmUnsafeActions{nullptr};
    QCheckBox* showFeatureWindowsOnSameScreen{nullptr};
    // Filled with features rather than fixed text. Its item data are QUuid values, and the first
    // item carries a null QUuid.
    QComboBox* computerDoubleClickFeature{nullptr};

    // The left list shows enabled features and the right one shows disabled features. The two
    // buttons move the selection between them.
    QListWidget* allFeaturesListWidget{nullptr};
    QToolButton* disableFeatureButton{nullptr};
    QToolButton* enableFeatureButton{nullptr};
    QListWidget* disabledFeaturesListWidget{nullptr};
};

namespace
{

// Every editor of the page with its setting, in form order; the binder decides whether to fill the
// widgets (which flags them with their setting's flags) or to connect them. Enumerated settings go
// through binder.enumeration, the others through the matching UiMapping overload.
template<typename Binder>
void bindAll(MasterConfigurationPage::Form& f, Binder& b)
{
    // Every property below is fetched from this one configuration object, the one that
    // PageFormSupport::configuration returns.
    auto& c = configuration();
    b.plain(c.userConfigurationDirectoryProperty(), f.userConfigurationDirectory);
    b.plain(c.screenshotDirectoryProperty(), f.screenshotDirectory);
    b.plain(c.configurationTemplatesDirectoryProperty(), f.configurationTemplatesDirectory);

    b.plain(c.computerMonitoringUpdateIntervalProperty(), f.computerMonitoringUpdateInterval);
    // Combos whose entry stands for an enumerated value go through enumeration. buildForm adds
    // their entries in a fixed order.
    b.enumeration(c.computerMonitoringImageQualityProperty(), f.computerMonitoringImageQuality);
    b.enumeration(c.computerMonitoringAspectRatioProperty(), f.computerMonitoringAspectRatio);
    b.plain(c.computerMonitoringThumbnailSpacingProperty(), f.computerMonitoringThumbnailSpacing);
    b.enumeration(c.computerMonitoringGridSizingModeProperty(), f.computerMonitoringGridSizingMode);
    b.enumeration(c.computerMonitoringVisibilityModeProperty(), f.computerMonitoringVisibilityMode);
    b.enumeration(c.computerDisplayRoleContentProperty(), f.computerDisplayRoleContent);
    b.enumeration(c.computerMonitoringSortOrderProperty(), f.computerMonitoringSortOrder);
    b.plain(c.computerMonitoringBackgroundColorProperty(), f.computerMonitoringBackgroundColor);
    b.plain(c.computerMonitoringTextColorProperty(), f.computerMonitoringTextColor);
    b.plain(c.serverSideThumbnailScalingProperty(), f.serverSideThumbnailScaling);

    b.enumeration(c.remoteDeskImageQualityProperty(), f.remoteDeskImageQuality);

    b.enumeration(c.computerNameSourceProperty(), f.computerNameSource);
    b.enumeration(c.computerUidRoleContentProperty(), f.computerUidRoleContent);
    b.enumeration(c.guestUserPropertyProperty(), f.guestUserProperty);
    b.plain(c.guestUserValueProperty(), f.guestUserValue);
    b.enumeration(c.guestUserIdentityExtensionTypeProperty(), f.guestUserIdentityExtensionType);
    b.plain(c.guestUserIdentityExtensionValueProperty(), f.guestUserIdentityExtensionValue);

    b.plain(c.accessControlForMasterEnabledProperty(), f.accessControlForMasterEnabled);
    b.plain(c.autoSelectCurrentLocationProperty(), f.autoSelectCurrentLocation);
    b.plain(c.autoAdjustMonitoringIconSizeProperty(), f.autoAdjustMonitoringIconSize);
    b.plain(c.autoOpenComputerSelectPanelProperty(), f.autoOpenComputerSelectPanel);
    b.plain(c.showCurrentLocationOnlyProperty(), f.showCurrentLocationOnly);
    b.plain(c.allowAddingHiddenLocationsProperty(), f.allowAddingHiddenLocations);
    b.plain(c.hideLocalComputerProperty(), f.hideLocalComputer);
    b.plain(c.hideOwnSessionProperty(), f.hideOwnSession);
    b.plain(c.hideEmptyLocationsProperty(), f.hideEmptyLocations);
    b.plain(c.hideComputerFilterProperty(), f.hideComputerFilter);
    b.plain(c.expandLocationsProperty(), f.expandLocations);
    b.plain(c.enforceSelectedModeForClientsProperty(), f.enforceSelectedModeForClients);
    b.plain(c.confirmUnsafeActionsProperty(), f.confirmUnsafeActions);
    b.plain(c.showFeatureWindowsOnSameScreenProperty(), f.showFeatureWindowsOnSameScreen);
    // This combo is bound through plain, not enumeration, because its entries are features
    // carrying QUuid data and not members of an enum.
    b.plain(c.computerDoubleClickFeatureProperty(), f.computerDoubleClickFeature);
}

}

// Builds the form first, because every later step reaches widgets through m_form.
MasterConfigurationPage::MasterConfigurationPage() :
    ConfigurationPage(),
    m_form(new Form)
{
    // Runs before buildForm, which loads icons from ":/core/" resource paths.
    ConfiguratorResources::init();
    buildForm();

    // Marks the whole advanced group box, so the flag covers the group as well as the editors the
    // filler flags one by one.
    UiMapping::setFlags(m_form->advancedSettingsGroupBox, Flag::Advanced);

    // Opens a modal directory chooser and passes the line edit to exec, so the chosen directory
    // can go into that edit. Path expanding and shrinking are both switched on.
    const auto browse = [this](QLineEdit* lineEdit) {
        FileSystemBrowser browser(FileSystemBrowser::BrowseMode::ExistingDirectory, this);
        browser.setExpandPath(true);
        browser.setShrinkPath(true);
        browser.exec(lineEdit, {}, {});
    };
    // The lambda copies browse and captures this, so m_form is read at click time. Each button
    // always targets its own row's edit.
    connect(m_form->openUserConfigurationDirectory, &QToolButton::clicked, this,
            [=]() { browse(m_form->userConfigurationDirectory); });
    connect(m_form->openScreenshotDirectory, &QToolButton::clicked, this,
            [=]() { browse(m_form->screenshotDirectory); });
    connect(m_form->openConfigurationTemplatesDirectory, &QToolButton::clicked, this,
            [=]() { browse(m_form->configurationTemplatesDirectory); });

    // The value field makes sense only when a matching rule is chosen: index 0 "Never" disables
    // it, and 1 or 2 enable it. The signal fires only on a change, which is why buildForm also
    // starts the field disabled to match index 0.
    connect(m_form->guestUserProperty, &QComboBox::currentIndexChanged, this,
            [this]() { m_form->guestUserValue->setEnabled(m_form->guestUserProperty->currentIndex() > 0); });
    // Same rule as above: index 0 "None" disables the extension value, while "Prefix" and "Suffix"
    // enable it.
    connect(m_form->guestUserIdentityExtensionType, &QComboBox::currentIndexChanged, this, [this]() {
        m_form->guestUserIdentityExtensionValue->setEnabled(m_form->guestUserIdentityExtensionType->currentIndex() > 0);
    });

    // Runs last, after buildForm has created the combo. Its items exist before any initWidgets
    // call can select one by value.
    fillDoubleClickFeatureComboBox();
}

// Only the Form struct is deleted here. The widgets it points to are children of the page and are
// freed with it.
MasterConfigurationPage::~MasterConfigurationPage()
{
    delete m_form;
}

namespace
{

struct WidgetFiller
{
    template<typename Property, typename Widget>
    void plain(Property* property, Widget* widget)
    {
        ConfigurationWidgetBinding::initWidget(*property, widget);
    }

    template<typename T>
    void enumeration(Configuration::TypedProperty<T>* property, QComboBox* comboBox)
    {
        ConfigurationWidgetBinding::initEnumWidget(*property, comboBox);
    }
};

struct WidgetConnector
{
    template<typename Property, typename Widget>
    void plain(Property* property, Widget* widget)
    {
        ConfigurationWidgetBinding::connectWidget(*property, widget);
    }

    template<typename T>
    void enumeration(Configuration::TypedProperty<T>* property, QComboBox* comboBox)
    {
        ConfigurationWidgetBinding::connectEnumWidget(*property, comboBox);
    }
};

}

// Loads every editor from the configuration. It then copies the stored disabled list, so later
// moves start from the configuration's content.
void MasterConfigurationPage::initWidgets()
{
    WidgetFiller filler;
    // Each editor gets its property's value and flags.
    bindAll(*m_form, filler);

    m_disabledFeatures = configuration().disabledFeatures();
    // The lists are rebuilt after m_disabledFeatures is set, because that list decides which side
    // each feature goes to.
    refreshFeatureLists();
}

// Runs bindAll with the connector, over the same editors and in the same order as initWidgets.
void MasterConfigurationPage::connectWidgets()
{
    WidgetConnector connector;
    bindAll(*m_form, connector);
}

// Has nothing to do: every editor here is bound to a property, and feature moves are written at
// once through writeDisabledFeatures.
void MasterConfigurationPage::applyPageSettings()
{
}

// Acts on the selected items, not on an item passed by a signal, so a double-click works through
// the selection it causes. removeAll also drops any duplicates of a UID. With nothing selected,
// the list is written back and rebuilt unchanged.
void MasterConfigurationPage::enableFeature()
{
    for (const auto* item : m_form->disabledFeaturesListWidget->selectedItems()) {
        m_disabledFeatures.removeAll(item->data(UidRole).toString());
    }
    writeDisabledFeatures();
    refreshFeatureLists();
}

// Acts on the selected items of the left list. Both lists allow one selection at most, so each
// call moves at most one feature.
void MasterConfigurationPage::disableFeature()
{
    for (const auto* item : m_form->allFeaturesListWidget->selectedItems()) {
        const auto uid = item->data(UidRole).toString();
        // Removing before appending keeps each UID in the list once and moves it to the end. For
        // example, [A, B] with A disabled again becomes [B, A].
        m_disabledFeatures.removeAll(uid);
        m_disabledFeatures.append(uid);
    }
    writeDisabledFeatures();
    refreshFeatureLists();
}

// Index 0 is "<no feature>" with a null QUuid, index 1 is a separator, and features start at index
// 2. Unlike the feature lists, this combo includes the monitoring mode feature and stores a QUuid
// rather than a string.
void MasterConfigurationPage::fillDoubleClickFeatureComboBox()
{
    auto* combo = m_form->computerDoubleClickFeature;
    combo->addItem(QIcon(), tr("<no feature>"), QUuid());
    // Inserting at count places the separator right after the first item.
    combo->insertSeparator(combo->count());
    for (const auto& feature : shownFeatures()) {
        combo->addItem(QIcon(feature.iconUrl()), feature.displayName(), feature.uid());
    }
}

// Rebuilds both lists from scratch, so the current selection is lost on every call. Repainting is
// suspended while items are added and turned back on at the end.
void MasterConfigurationPage::refreshFeatureLists()
{
    auto* all = m_form->allFeaturesListWidget;
    auto* disabled = m_form->disabledFeaturesListWidget;
    all->setUpdatesEnabled(false);
    disabled->setUpdatesEnabled(false);
    all->clear();
    disabled->clear();

    // The monitoring mode feature is left out of both lists, so this page offers no way to disable
    // it.
    const auto monitoringModeUid = CorlanCore::instance()->builtinFeatures()->monitoringMode().monitoringModeFeature().uid();
    for (const auto& feature : shownFeatures()) {
        if (feature.uid() == monitoringModeUid) {
            continue;
        }
        // The item is created without a parent; addItem on one of the two lists takes ownership of
        // it.
        auto* item = new QListWidgetItem(QIcon(feature.iconUrl()), feature.displayName());
        const auto uid = braceUid(feature.uid());
        // The brace-form string is stored so the enable and disable methods can read it back and
        // compare it with m_disabledFeatures.
        item->setData(UidRole, uid);
        (m_disabledFeatures.contains(uid) ? disabled : all)->addItem(item);
    }

    all->setUpdatesEnabled(true);
    disabled->setUpdatesEnabled(true);
}

// Replaces the stored list as a whole with m_disabledFeatures, giving it as a variant. The
// configuration changes at once, before Apply.
void MasterConfigurationPage::writeDisabledFeatures()
{
    configuration().disabledFeaturesProperty()->setVariantValue(m_disabledFeatures);
}

namespace
{

// Installs the grid on the group box, which owns it, and sets a 10-pixel horizontal spacing for
// the group's columns.
QGridLayout* groupGrid(QGroupBox* group, const char* name)
{
    auto* grid = named(new QGridLayout(group), name);
    grid->setHorizontalSpacing(10);
    return grid;
}

// Each helper below creates a widget parented to the given widget and gives it the object name
// through named.
QLabel* label(QWidget* parent, const char* name, const QString& text)
{
    return named(new QLabel(text, parent), name);
}

QComboBox* comboBox(QWidget* parent, const char* name, const QStringList& items)
{
    auto* combo = named(new QComboBox(parent), name);
    combo->addItems(items);
    return combo;
}

QCheckBox* checkBox(QWidget* parent, const char* name, const QString& text)
{
    return named(new QCheckBox(text, parent), name);
}

// The icon comes from a resource path, such as ":/core/go-next.png" for the disable button.
QToolButton* iconButton(QWidget* parent, const char* name, const QString& icon)
{
    auto* button = named(new QToolButton(parent), name);
    button->setIcon(QIcon(icon));
    return button;
}

}

// Lays out the three tabs, sets every object name and connects the feature moves. It ends by
// fixing the keyboard focus order.
void MasterConfigurationPage::buildForm()
{
    auto& f = *m_form;
    setObjectName(QStringLiteral("MasterConfigurationPage"));
    auto* pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    f.tabWidget = named(new QTabWidget(this), "tabWidget");
    pageLayout->addWidget(f.tabWidget);

    // The same five entries, in the same order, fill both image-quality combos.
    const QStringList qualities{tr("Highest"), tr("High"), tr("Medium"), tr("Low"), tr("Lowest")};

    // Basic settings.
    auto* basic = named(new QWidget, "tab");
    auto* basicLayout = new QVBoxLayout(basic);

    auto* directories = named(new QGroupBox(tr("Directories"), basic), "groupBox");
    auto* directoriesGrid = groupGrid(directories, "gridLayout");
    // Puts a label in column 0, a line edit in column 1 and a browse button in column 2 of the
    // given row. It hands the new edit and button back through the references into Form.
    const auto directoryRow = [&](int row, const char* labelName, const QString& text, const char* editName,
                                  const char* buttonName, QLineEdit*& edit, QToolButton*& button) {
        directoriesGrid->addWidget(label(directories, labelName, text), row, 0);
        edit = named(new QLineEdit(directories), editName);
        directoriesGrid->addWidget(edit, row, 1);
        button = iconButton(directories, buttonName, QStringLiteral(":/core/document-open.png"));
        directoriesGrid->addWidget(button, row, 2);
    };
    directoryRow(0, "label_2", tr("User configuration"), "userConfigurationDirectory", "openUserConfigurationDirectory",
                 f.userConfigurationDirectory, f.openUserConfigurationDirectory);
    directoryRow(1, "label", tr("Screenshots"), "screenshotDirectory", "openScreenshotDirectory", f.screenshotDirectory,
                 f.openScreenshotDirectory);
    directoryRow(2, "label_15", tr("Configuration templates"), "configurationTemplatesDirectory",
                 "openConfigurationTemplatesDirectory", f.configurationTemplatesDirectory,
                 f.openConfigurationTemplatesDirectory);
    basicLayout->addWidget(directories);

    auto* monitoring = named(new QGroupBox(tr("Monitoring view"), basic), "groupBox_4");
    auto* monitoringGrid = groupGrid(monitoring, "gridLayout_2");
    monitoringGrid->setColumnStretch(1, 1);
    f.computerMonitoringUpdateInterval = named(new QSpinBox(monitoring), "computerMonitoringUpdateInterval");
    // The interval goes from 250 ms to 10 s in steps of 250 ms. With the arrows, 250 rises to 500,
    // then 750.
    f.computerMonitoringUpdateInterval->setRange(250, 10000);
    f.computerMonitoringUpdateInterval->setSingleStep(250);
    f.computerMonitoringUpdateInterval->setSuffix(tr(" ms"));
    f.computerMonitoringImageQuality = comboBox(monitoring, "computerMonitoringImageQuality", qualities);
    // Ratios read the same in every language.
    f.computerMonitoringAspectRatio =
        comboBox(monitoring, "computerMonitoringAspectRatio",
                 {tr("Auto"), QStringLiteral("16:9"), QStringLiteral("16:10"), QStringLiteral("3:2"), QStringLiteral("4:3")});
    f.computerMonitoringThumbnailSpacing = named(new QSpinBox(monitoring), "computerMonitoringThumbnailSpacing");
    // Spacing goes from 2 to 50 pixels.
    f.computerMonitoringThumbnailSpacing->setRange(2, 50);
    f.computerMonitoringThumbnailSpacing->setSuffix(tr(" px"));
    f.computerMonitoringGridSizingMode = comboBox(
        monitoring, "computerMonitoringGridSizingMode",
        {tr("Full-length labels (scales down all thumbnails)"), tr("Maximized thumbnails (truncated labels)")});
    f.computerMonitoringVisibilityMode =
        comboBox(monitoring, "computerMonitoringVisibilityMode", {tr("Normal"), tr("Blurred"), tr("Hidden")});
    f.computerDisplayRoleContent =
        comboBox(monitoring, "computerDisplayRoleContent",
                 {tr("User and computer name"), tr("Only user name"), tr("Only computer name")});
    f.computerMonitoringSortOrder = comboBox(
        monitoring, "computerMonitoringSortOrder",
        {tr("Computer and user name"), tr("Only user name"), tr("Only computer name"), tr("Only last part of user name")});
    f.computerMonitoringBackgroundColor = named(new QPushButton(monitoring), "computerMonitoringBackgroundColor");
    f.computerMonitoringTextColor = named(new QPushButton(monitoring), "computerMonitoringTextColor");
    f.serverSideThumbnailScaling =
        checkBox(monitoring, "serverSideThumbnailScaling",
                 tr("Scale thumbnails on the computers (reduces network and CPU load with many computers)"));
    // Each tuple gives a grid row, a label name, the label text and the editor. Rows 2, 3, 9 and
    // 11 are left without widgets.
    const QList<std::tuple<int, const char*, QString, QWidget*>> monitoringRows{
        {0, "label_7", tr("Refresh rate"), f.computerMonitoringUpdateInterval},
        {1, "label_13", tr("Image quality"), f.computerMonitoringImageQuality},
        {4, "label_12", tr("Aspect ratio"), f.computerMonitoringAspectRatio},
        {5, "label_11", tr("Grid spacing"), f.computerMonitoringThumbnailSpacing},
        {6, "label_17", tr("Grid sizing mode"), f.computerMonitoringGridSizingMode},
        {7, "label_16", tr("Visibility mode"), f.computerMonitoringVisibilityMode},
        {8, "label_8", tr("Display label"), f.computerDisplayRoleContent},
        {10, "label_10", tr("Sort order"), f.computerMonitoringSortOrder},
        {12, "label_6", tr("Background color"), f.computerMonitoringBackgroundColor},
        {13, "label_9", tr("Text color"), f.computerMonitoringTextColor}};
    for (const auto& [row, labelName, text, editor] : monitoringRows) {
        monitoringGrid->addWidget(label(monitoring, labelName, text), row, 0);
        monitoringGrid->addWidget(editor, row, 1);
    }
    // Starts at row 14, column 0, and spans one row and both columns, so the long text is not
    // squeezed into the label column.
    monitoringGrid->addWidget(f.serverSideThumbnailScaling, 14, 0, 1, 2);
    basicLayout->addWidget(monitoring);

    auto* remoteAccess = named(new QGroupBox(tr("Remote access"), basic), "groupBox_5");
    auto* remoteGrid = groupGrid(remoteAccess, "gridLayout_5");
    remoteGrid->setColumnStretch(1, 1);
    f.remoteDeskImageQuality = comboBox(remoteAccess, "remoteDeskImageQuality", qualities);
    remoteGrid->addWidget(label(remoteAccess, "label_14", tr("Image quality")), 0, 0);
    remoteGrid->addWidget(f.remoteDeskImageQuality, 0, 1);
    basicLayout->addWidget(remoteAccess);

    auto* advanced = named(new QGroupBox(tr("Advanced"), basic), "advancedSettingsGroupBox");
    f.advancedSettingsGroupBox = advanced;
    auto* advancedGrid = groupGrid(advanced, "gridLayout_6");
    advancedGrid->setColumnStretch(1, 1);
    // Eight sources, with "Default" first. The enumeration binder chooses among them by position.
    f.computerNameSource = comboBox(advanced, "computerNameSource",
                                    {tr("Default"), tr("Host address"), tr("Session client address"),
                                     tr("Session client name"), tr("Session host name"), tr("Session metadata"),
                                     tr("Full name of user"), tr("User login name")});
    f.computerUidRoleContent =
        comboBox(advanced, "computerUidRoleContent", {tr("Default"), tr("Session meta data hash")});
    f.guestUserProperty = comboBox(advanced, "guestUserProperty",
                                   {tr("Never"), tr("If login name matches"), tr("If full name matches")});
    // These combos size themselves to their longest entry, so the line edit next to them gets the
    // rest of the row.
    f.guestUserProperty->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    f.guestUserValue = named(new QLineEdit(advanced), "guestUserValue");
    // Starts disabled to match the combo's initial index 0. The constructor's connection enables
    // it later.
    f.guestUserValue->setEnabled(false);
    f.guestUserIdentityExtensionType =
        comboBox(advanced, "guestUserIdentityExtensionType", {tr("None"), tr("Prefix"), tr("Suffix")});
    f.guestUserIdentityExtensionType->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    f.guestUserIdentityExtensionValue = named(new QLineEdit(advanced), "guestUserIdentityExtensionValue");
    f.guestUserIdentityExtensionValue->setEnabled(false);
    advancedGrid->addWidget(label(advanced, "computerNameSourceLabel", tr("Computer name source")), 0, 0);
    advancedGrid->addWidget(f.computerNameSource, 0, 1);
    advancedGrid->addWidget(label(advanced, "computerUidRoleContentLabel", tr("Computer UID role")), 1, 0);
    advancedGrid->addWidget(f.computerUidRoleContent, 1, 1);
    advancedGrid->addWidget(
        label(advanced, "identifyUsersInGuestSessionsLabel", tr("Identify users in guest sessions")), 2, 0);
    auto* guestLayout = named(new QHBoxLayout, "idententifyUsersLayout");
    // Stretch factor 1 on both widgets makes the combo and the line edit share spare width
    // equally.
    guestLayout->addWidget(f.guestUserProperty, 1);
    guestLayout->addWidget(f.guestUserValue, 1);
    advancedGrid->addLayout(guestLayout, 2, 1);
    advancedGrid->addWidget(
        label(advanced, "guestUserIdentityExtensionLabel", tr("Guest user identity extension")), 3, 0);
    auto* extensionLayout = named(new QHBoxLayout, "guestUserIdentityExtensionLayout");
    extensionLayout->addWidget(f.guestUserIdentityExtensionType, 1);
    extensionLayout->addWidget(f.guestUserIdentityExtensionValue, 1);
    advancedGrid->addLayout(extensionLayout, 3, 1);
    basicLayout->addWidget(advanced);
    // The stretch at the bottom keeps the groups packed at the top of the tab.
    basicLayout->addStretch();
    f.tabWidget->addTab(basic, tr("Basic settings"));

    // Behaviour.
    auto* behaviour = named(new QWidget, "tab_3");
    auto* behaviourLayout = new QVBoxLayout(behaviour);
    auto* programStart = named(new QGroupBox(tr("Program start"), behaviour), "groupBox_2");
    auto* programStartLayout = new QVBoxLayout(programStart);
    f.accessControlForMasterEnabled = checkBox(programStart, "accessControlForMasterEnabled", tr("Perform access control"));
    f.autoSelectCurrentLocation =
        checkBox(programStart, "autoSelectCurrentLocation", tr("Automatically select current location"));
    f.autoAdjustMonitoringIconSize =
        checkBox(programStart, "autoAdjustMonitoringIconSize", tr("Automatically adjust computer icon size"));
    f.autoOpenComputerSelectPanel =
        checkBox(programStart, "autoOpenComputerSelectPanel", tr("Automatically open computer select panel"));
    for (auto* box : {f.accessControlForMasterEnabled, f.autoSelectCurrentLocation, f.autoAdjustMonitoringIconSize,
                      f.autoOpenComputerSelectPanel}) {
        programStartLayout->addWidget(box);
    }
    behaviourLayout->addWidget(programStart);

    auto* locations = named(new QGroupBox(tr("Computer locations"), behaviour), "groupBox_6");
    auto* locationsLayout = new QVBoxLayout(locations);
    f.showCurrentLocationOnly = checkBox(locations, "showCurrentLocationOnly", tr("Show current location only"));
    f.allowAddingHiddenLocations =
        checkBox(locations, "allowAddingHiddenLocations", tr("Allow adding hidden locations manually"));
    // Starts disabled to match the unchecked state of showCurrentLocationOnly. The toggled
    // connection below then follows that box, and it also fires when the filler checks it.
    f.allowAddingHiddenLocations->setEnabled(false);
    f.hideLocalComputer = checkBox(locations, "hideLocalComputer", tr("Hide local computer"));
    f.hideOwnSession = checkBox(locations, "hideOwnSession", tr("Hide local session"));
    f.hideEmptyLocations = checkBox(locations, "hideEmptyLocations", tr("Hide empty locations"));
    f.hideComputerFilter = checkBox(locations, "hideComputerFilter", tr("Hide computer filter field"));
    f.expandLocations = checkBox(locations, "expandLocations", tr("Always expand all locations"));
    for (auto* box : {f.showCurrentLocationOnly, f.allowAddingHiddenLocations, f.hideLocalComputer, f.hideOwnSession,
                      f.hideEmptyLocations, f.hideComputerFilter, f.expandLocations}) {
        locationsLayout->addWidget(box);
    }
    // Connected directly to setEnabled: the option for adding hidden locations is enabled only
    // while "show current location only" is checked.
    connect(f.showCurrentLocationOnly, &QCheckBox::toggled, f.allowAddingHiddenLocations, &QWidget::setEnabled);
    behaviourLayout->addWidget(locations);

    auto* modes = named(new QGroupBox(tr("Modes and features"), behaviour), "groupBox_3");
    auto* modesGrid = named(new QGridLayout(modes), "gridLayout_3");
    modesGrid->setColumnStretch(1, 1);
    f.enforceSelectedModeForClients =
        checkBox(modes, "enforceSelectedModeForClients", tr("Enforce selected mode for client computers"));
    f.confirmUnsafeActions =
        checkBox(modes, "confirmUnsafeActions", tr("Show confirmation dialog for potentially unsafe actions"));
    // The tooltip names the kinds of action the confirmation covers.
    f.confirmUnsafeActions->setToolTip(tr("Actions such as rebooting or powering down computers"));
    f.showFeatureWindowsOnSameScreen = checkBox(modes, "showFeatureWindowsOnSameScreen",
                                                tr("Open feature windows on the same screen as the main window"));
    // Left empty here; the constructor fills it through fillDoubleClickFeatureComboBox.
    f.computerDoubleClickFeature = named(new QComboBox(modes), "computerDoubleClickFeature");
    modesGrid->addWidget(f.enforceSelectedModeForClients, 0, 0, 1, 2);
    modesGrid->addWidget(f.confirmUnsafeActions, 1, 0, 1, 2);
    modesGrid->addWidget(f.showFeatureWindowsOnSameScreen, 2, 0, 1, 2);
    modesGrid->addWidget(label(modes, "label_3", tr("Feature on computer double click:")), 3, 0);
    modesGrid->addWidget(f.computerDoubleClickFeature, 3, 1);
    behaviourLayout->addWidget(modes);
    behaviourLayout->addStretch();
    f.tabWidget->addTab(behaviour, tr("Behaviour"));

    // Features.
    auto* features = named(new QWidget, "tab_2");
    auto* featuresGrid = named(new QGridLayout(features), "gridLayout_4");
    featuresGrid->addWidget(label(features, "label_4", tr("All features")), 0, 0);
    featuresGrid->addWidget(label(features, "label_5", tr("Disabled features")), 0, 2);
    // Single selection limits each move to one feature. With sorting off, the lists keep the order
    // of shownFeatures.
    const auto featureList = [features](const char* name) {
        auto* list = named(new QListWidget(features), name);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSortingEnabled(false);
        return list;
    };
    f.allFeaturesListWidget = featureList("allFeaturesListWidget");
    f.disabledFeaturesListWidget = featureList("disabledFeaturesListWidget");
    f.disableFeatureButton = iconButton(features, "disableFeatureButton", QStringLiteral(":/core/go-next.png"));
    f.enableFeatureButton = iconButton(features, "enableFeatureButton", QStringLiteral(":/core/go-previous.png"));
    auto* featureButtons = new QVBoxLayout;
    featureButtons->addStretch();
    featureButtons->addWidget(f.disableFeatureButton);
    featureButtons->addWidget(f.enableFeatureButton);
    featureButtons->addStretch();
    featuresGrid->addWidget(f.allFeaturesListWidget, 1, 0);
    featuresGrid->addLayout(featureButtons, 1, 1);
    featuresGrid->addWidget(f.disabledFeaturesListWidget, 1, 2);
    f.tabWidget->addTab(features, tr("Features"));
    // The page always opens on the basic settings tab.
    f.tabWidget->setCurrentIndex(0);

    // The double-click signal passes an item, but the slot takes no arguments and works on the
    // selection instead.
    connect(f.allFeaturesListWidget, &QListWidget::itemDoubleClicked, this, &MasterConfigurationPage::disableFeature);
    connect(f.disableFeatureButton, &QToolButton::clicked, this, &MasterConfigurationPage::disableFeature);
    connect(f.disabledFeaturesListWidget, &QListWidget::itemDoubleClicked, this, &MasterConfigurationPage::enableFeature);
    connect(f.enableFeatureButton, &QToolButton::clicked, this, &MasterConfigurationPage::enableFeature);

    // Sets the Tab key order. Within the directories group, all three line edits come before the
    // three browse buttons, not row by row as laid out.
    ConfigurationWidgetBinding::setFocusOrder(
        {f.tabWidget, f.userConfigurationDirectory, f.screenshotDirectory, f.configurationTemplatesDirectory,
         f.openUserConfigurationDirectory, f.openScreenshotDirectory, f.openConfigurationTemplatesDirectory,
         f.computerMonitoringUpdateInterval, f.computerMonitoringImageQuality, f.computerMonitoringAspectRatio,
         f.computerMonitoringThumbnailSpacing, f.computerMonitoringGridSizingMode, f.computerMonitoringVisibilityMode,
         f.computerDisplayRoleContent, f.computerMonitoringSortOrder, f.computerMonitoringBackgroundColor,
         f.computerMonitoringTextColor, f.remoteDeskImageQuality, f.computerNameSource, f.computerUidRoleContent,
         f.guestUserProperty, f.guestUserValue, f.guestUserIdentityExtensionType, f.guestUserIdentityExtensionValue,
         f.accessControlForMasterEnabled, f.autoSelectCurrentLocation, f.autoAdjustMonitoringIconSize,
         f.autoOpenComputerSelectPanel, f.showCurrentLocationOnly, f.allowAddingHiddenLocations, f.hideLocalComputer,
         f.hideOwnSession, f.hideEmptyLocations, f.hideComputerFilter, f.expandLocations,
         f.enforceSelectedModeForClients, f.confirmUnsafeActions, f.showFeatureWindowsOnSameScreen,
         f.computerDoubleClickFeature, f.allFeaturesListWidget, f.disableFeatureButton, f.enableFeatureButton,
         f.disabledFeaturesListWidget});
}
