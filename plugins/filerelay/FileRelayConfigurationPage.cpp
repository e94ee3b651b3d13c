/*
 * Builds the configuration page for file transfer settings and binds each of its widgets to a
 * property of FileRelayConfiguration. The constructor lays out one group box for distributing and
 * one for collecting files, then hides the collecting mode row. initWidgets copies stored values
 * and property flags into the widgets, and connectWidgets makes later edits write back. Combo
 * boxes go through local helpers that store the selected position as an int property, while check
 * boxes and line edits go through Configuration::UiMapping. Both binding methods only touch the
 * widget pointers kept as members, which buildForm fills from the constructor.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "ConfigurationUiMapping.h"
#include "FileRelayConfiguration.h"
#include "FileRelayConfigurationPage.h"
#include "FileSystemBrowser.h"

namespace
{

// Creates a combo box filled with the given entries in order, so an entry's position is the
// integer kept in the bound property. Index 0 stays selected until initComboBox loads a stored
// value.
QComboBox* comboBox(QWidget* parent, const char* name, const QStringList& items)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->addItems(items);
    box->setCurrentIndex(0);
    return box;
}

// Selects the entry whose position equals the stored int, so a stored 2 picks the third entry. The
// value is passed to setCurrentIndex unchanged, so a number outside the list follows QComboBox's
// own handling. The property's flags reach the widget through UiMapping, as for the other widget
// types in initWidgets.
void initComboBox(Configuration::TypedProperty<int>* property, QComboBox* box)
{
    box->setCurrentIndex(property->value());
    Configuration::UiMapping::setFlags(box, property->flags());
}

// Writes every index change straight into the property. Because the property's lambdaContext()
// object is the connection's context, the connection ends when either the combo box or that object
// is destroyed.
void connectComboBox(Configuration::TypedProperty<int>* property, QComboBox* box)
{
    QObject::connect(box, &QComboBox::currentIndexChanged, property->lambdaContext(),
                     [property](int index) { property->setValue(index); });
}

}

// Only a reference to the configuration is kept, so the configuration object must outlive the
// page.
FileRelayConfigurationPage::FileRelayConfigurationPage(FileRelayConfiguration& configuration, QWidget* parent) :
    ConfigurationPage(parent),
    m_configuration(configuration)
{
    buildForm();

    // Index 0 of the grouping mode is the "No" entry; any other choice enables the first two
    // grouping attribute boxes, and going back to "No" disables them. The handler reacts only to
    // changes, so the boxes keep their initial enabled state until the index first changes.
    connect(m_collectedFilesGroupingMode, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_groupingAttributes[0]->setEnabled(index > 0);
        m_groupingAttributes[1]->setEnabled(index > 0);
    });

    // Hiding only affects display: the collecting mode box is still filled by initWidgets and
    // bound by connectWidgets. Hidden widgets are also skipped when focus moves along the tab
    // order.
    m_collectingMode->hide();
    m_collectingModeLabel->hide();
}

// Creates a tool button that opens a directory chooser for the given line edit. On each click a
// new chooser is built on the stack with path expanding and shrinking turned on, and it runs
// modally through exec with that line edit. The lambda keeps the raw line edit pointer, which
// stays valid because the button and the line edit both live in this page's widget tree.
QToolButton* FileRelayConfigurationPage::browseButton(const char* name, QLineEdit* lineEdit)
{
    auto* button = new QToolButton(this);
    button->setObjectName(QLatin1String(name));
    button->setIcon(QIcon(QStringLiteral(":/core/document-open.png")));
    connect(button, &QToolButton::clicked, this, [this, lineEdit]() {
        FileSystemBrowser browser(FileSystemBrowser::BrowseMode::ExistingDirectory, this);
        browser.setExpandPath(true);
        browser.setShrinkPath(true);
        browser.exec(lineEdit, QString(), QString());
    });
    return button;
}

// Lays the page out top to bottom: the distributing group box, the collecting group box, and a
// stretch that keeps both at the top. The order of the entries in each combo box defines the
// integers stored in the configuration, so reordering or inserting entries changes the meaning of
// values already saved.
void FileRelayConfigurationPage::buildForm()
{
    setWindowTitle(tr("File transfer"));
    setWindowIcon(QIcon(QStringLiteral(":/filerelay/distribute-files-dark.png")));

    auto* layout = new QVBoxLayout(this);

    auto* distributing = new QGroupBox(tr("Settings for distributing files"), this);
    distributing->setObjectName(QStringLiteral("groupBox"));
    auto* grid = new QGridLayout(distributing);
    m_rememberLastSourceDirectory = new QCheckBox(tr("Remember last source directory"), distributing);
    m_rememberLastSourceDirectory->setObjectName(QStringLiteral("rememberLastFileRelaySourceDirectory"));
    m_defaultSourceDirectory = new QLineEdit(distributing);
    m_defaultSourceDirectory->setObjectName(QStringLiteral("fileRelayDefaultSourceDirectory"));
    m_destinationDirectory = new QLineEdit(distributing);
    m_destinationDirectory->setObjectName(QStringLiteral("fileRelayDestinationDirectory"));
    m_createDestinationDirectory = new QCheckBox(tr("Create destination directory if it does not exist"), distributing);
    m_createDestinationDirectory->setObjectName(QStringLiteral("fileRelayCreateDestinationDirectory"));
    // Browse buttons 0 and 1 serve the two directory fields of the distributing group; buttons 2
    // and 3 are created further down for the collecting group.
    m_browseButtons[0] = browseButton("browseDefaultSourceDirectory", m_defaultSourceDirectory);
    m_browseButtons[1] = browseButton("browseDestinationDirectory", m_destinationDirectory);
    // Check boxes span all three columns. Each directory row has its label in column 0, the line
    // edit in column 1 and its browse button in column 2.
    grid->addWidget(m_rememberLastSourceDirectory, 0, 0, 1, 3);
    grid->addWidget(new QLabel(tr("Default source directory:"), distributing), 1, 0);
    grid->addWidget(m_defaultSourceDirectory, 1, 1);
    grid->addWidget(m_browseButtons[0], 1, 2);
    grid->addWidget(new QLabel(tr("Destination directory (remote):"), distributing), 2, 0);
    grid->addWidget(m_destinationDirectory, 2, 1);
    grid->addWidget(m_browseButtons[1], 2, 2);
    grid->addWidget(m_createDestinationDirectory, 3, 0, 1, 3);

    auto* collecting = new QGroupBox(tr("Settings for collecting files"), this);
    collecting->setObjectName(QStringLiteral("groupBox_2"));
    auto* collectGrid = new QGridLayout(collecting);
    m_filesToCollectSourceDirectory = new QLineEdit(collecting);
    m_filesToCollectSourceDirectory->setObjectName(QStringLiteral("filesToCollectSourceDirectory"));
    m_browseButtons[2] = browseButton("browseFilesToCollectSourceDirectory", m_filesToCollectSourceDirectory);
    m_collectingModeLabel = new QLabel(tr("Files to collect:"), collecting);
    m_collectingModeLabel->setObjectName(QStringLiteral("collectingModeLabel"));
    m_collectingMode = comboBox(collecting, "collectingMode",
                                {tr("Collect all files from configured source directory"),
                                 tr("Prompt user for folder to collect"), tr("Prompt user for files to collect")});
    m_collectingMode->setMinimumWidth(300);
    auto* excludeLabel = new QLabel(tr("Files to exclude:"), collecting);
    excludeLabel->setObjectName(QStringLiteral("filesToExcludeFromCollectingLabel"));
    m_filesToExcludeFromCollecting = new QLineEdit(collecting);
    m_filesToExcludeFromCollecting->setObjectName(QStringLiteral("filesToExcludeFromCollecting"));
    m_filesToExcludeFromCollecting->setPlaceholderText(tr("e.g. *.lnk or *.desktop"));
    m_collectFilesRecursively = new QCheckBox(tr("Collect files recursively"), collecting);
    m_collectFilesRecursively->setObjectName(QStringLiteral("collectFilesRecursively"));
    m_collectedFilesDestinationDirectory = new QLineEdit(collecting);
    m_collectedFilesDestinationDirectory->setObjectName(QStringLiteral("collectedFilesDestinationDirectory"));
    m_browseButtons[3] = browseButton("browseCollectedFilesDestinationDirectory", m_collectedFilesDestinationDirectory);
    m_collectionDirectory = comboBox(collecting, "collectionDirectory",
                                     {tr("Directly in the destination directory"), tr("Subdirectory based on date & time"),
                                      tr("Subdirectory with name entered by the collecting user")});
    m_collectedFilesGroupingMode = comboBox(collecting, "collectedFilesGroupingMode",
                                            {tr("No"), tr("Prefix filenames with grouping attribute"),
                                             tr("Store files in subdirectories based on the grouping attribute")});
    // The same six attribute entries fill all three grouping attribute boxes, so a given index
    // means the same attribute in each of them.
    const QStringList attributes{tr("None"),
                                 tr("User login name"),
                                 tr("Full name of user"),
                                 tr("First part of user name"),
                                 tr("Last part of user name"),
                                 tr("Device name")};
    m_groupingAttributes[0] = comboBox(collecting, "collectedFilesGroupingAttribute1", attributes);
    m_groupingAttributes[1] = comboBox(collecting, "collectedFilesGroupingAttribute2", attributes);
    m_groupingAttributes[2] = comboBox(collecting, "collectedFilesGroupingAttribute3", attributes);

    // row is post-incremented on the last widget placed in each line, so every addWidget call with
    // row++ closes a line. The source directory lands on row 0, grouping mode on row 6, and the
    // three grouping attributes on rows 7, 8 and 9.
    int row = 0;
    collectGrid->addWidget(new QLabel(tr("Source directory (remote):"), collecting), row, 0);
    collectGrid->addWidget(m_filesToCollectSourceDirectory, row, 1);
    collectGrid->addWidget(m_browseButtons[2], row++, 2);
    collectGrid->addWidget(m_collectingModeLabel, row, 0);
    collectGrid->addWidget(m_collectingMode, row++, 1, 1, 2);
    collectGrid->addWidget(excludeLabel, row, 0);
    collectGrid->addWidget(m_filesToExcludeFromCollecting, row++, 1, 1, 2);
    collectGrid->addWidget(m_collectFilesRecursively, row++, 0, 1, 3);
    collectGrid->addWidget(new QLabel(tr("Destination directory:"), collecting), row, 0);
    collectGrid->addWidget(m_collectedFilesDestinationDirectory, row, 1);
    collectGrid->addWidget(m_browseButtons[3], row++, 2);
    collectGrid->addWidget(new QLabel(tr("Store collected files in:"), collecting), row, 0);
    collectGrid->addWidget(m_collectionDirectory, row++, 1, 1, 2);
    collectGrid->addWidget(new QLabel(tr("Group collected files:"), collecting), row, 0);
    collectGrid->addWidget(m_collectedFilesGroupingMode, row++, 1, 1, 2);
    // Labels are numbered from 1 for display while the array index runs from 0, so
    // m_groupingAttributes[2] is labelled "Grouping attribute 3".
    for (int i = 0; i < 3; ++i) {
        collectGrid->addWidget(new QLabel(tr("Grouping attribute %1:").arg(i + 1), collecting), row, 0);
        collectGrid->addWidget(m_groupingAttributes[i], row++, 1, 1, 2);
    }

    layout->addWidget(distributing);
    layout->addWidget(collecting);
    layout->addStretch();

    // Tab order follows this array rather than the grid: in the distributing group, both line
    // edits and their buttons come before the two check boxes. Each neighbouring pair is linked
    // once, so the 18 widgets take 17 setTabOrder calls. A new widget left out of the array keeps
    // Qt's default focus position.
    QWidget* order[] = {m_defaultSourceDirectory, m_browseButtons[0], m_destinationDirectory, m_browseButtons[1],
                        m_rememberLastSourceDirectory, m_createDestinationDirectory, m_filesToCollectSourceDirectory,
                        m_browseButtons[2], m_collectingMode, m_filesToExcludeFromCollecting, m_collectFilesRecursively,
                        m_collectedFilesDestinationDirectory, m_browseButtons[3], m_collectionDirectory,
                        m_collectedFilesGroupingMode, m_groupingAttributes[0], m_groupingAttributes[1],
                        m_groupingAttributes[2]};
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
}

// Loads the stored values into the widgets and applies each property's flags to its widget. Check
// boxes and line edits use UiMapping::initWidgetFromProperty through two small lambdas that differ
// only in the property type. Combo boxes use initComboBox because their value is an index.
void FileRelayConfigurationPage::initWidgets()
{
    using Configuration::UiMapping;
    auto& c = m_configuration;
    const auto initCheck = [](Configuration::TypedProperty<bool>* property, QCheckBox* box) {
        UiMapping::initWidgetFromProperty(*property, box);
        UiMapping::setFlags(box, property->flags());
    };
    const auto initLine = [](Configuration::TypedProperty<QString>* property, QLineEdit* edit) {
        UiMapping::initWidgetFromProperty(*property, edit);
        UiMapping::setFlags(edit, property->flags());
    };
    initCheck(c.m_rememberLastSourceDirectory, m_rememberLastSourceDirectory);
    initLine(c.m_defaultSourceDirectory, m_defaultSourceDirectory);
    initLine(c.m_destinationDirectory, m_destinationDirectory);
    initCheck(c.m_createDestinationDirectory, m_createDestinationDirectory);
    initLine(c.m_filesToCollectSourceDirectory, m_filesToCollectSourceDirectory);
    initComboBox(c.m_collectingMode, m_collectingMode);
    initLine(c.m_filesToExcludeFromCollecting, m_filesToExcludeFromCollecting);
    initCheck(c.m_collectFilesRecursively, m_collectFilesRecursively);
    initLine(c.m_collectedFilesDestinationDirectory, m_collectedFilesDestinationDirectory);
    initComboBox(c.m_collectionDirectory, m_collectionDirectory);
    initComboBox(c.m_collectedFilesGroupingMode, m_collectedFilesGroupingMode);
    // Each grouping attribute box is paired with the configuration property at the same array
    // index.
    for (int i = 0; i < 3; ++i) {
        initComboBox(c.m_groupingAttributes[i], m_groupingAttributes[i]);
    }
}

// Binds each widget to its property so that edits reach the configuration, with the same pairing
// as initWidgets. Combo boxes go through connectComboBox and the other widgets through
// UiMapping::connectWidgetToProperty. A widget added to one of the two methods needs the matching
// line in the other.
void FileRelayConfigurationPage::connectWidgets()
{
    using Configuration::UiMapping;
    auto& c = m_configuration;
    UiMapping::connectWidgetToProperty(*c.m_rememberLastSourceDirectory, m_rememberLastSourceDirectory);
    UiMapping::connectWidgetToProperty(*c.m_defaultSourceDirectory, m_defaultSourceDirectory);
    UiMapping::connectWidgetToProperty(*c.m_destinationDirectory, m_destinationDirectory);
    UiMapping::connectWidgetToProperty(*c.m_createDestinationDirectory, m_createDestinationDirectory);
    UiMapping::connectWidgetToProperty(*c.m_filesToCollectSourceDirectory, m_filesToCollectSourceDirectory);
    connectComboBox(c.m_collectingMode, m_collectingMode);
    UiMapping::connectWidgetToProperty(*c.m_filesToExcludeFromCollecting, m_filesToExcludeFromCollecting);
    UiMapping::connectWidgetToProperty(*c.m_collectFilesRecursively, m_collectFilesRecursively);
    UiMapping::connectWidgetToProperty(*c.m_collectedFilesDestinationDirectory, m_collectedFilesDestinationDirectory);
    connectComboBox(c.m_collectionDirectory, m_collectionDirectory);
    connectComboBox(c.m_collectedFilesGroupingMode, m_collectedFilesGroupingMode);
    for (int i = 0; i < 3; ++i) {
        connectComboBox(c.m_groupingAttributes[i], m_groupingAttributes[i]);
    }
}

// Left empty: the page holds no values of its own beyond those bound to properties in
// connectWidgets.
void FileRelayConfigurationPage::applyPageSettings()
{
}
