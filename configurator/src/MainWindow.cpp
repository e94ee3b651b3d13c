#include <algorithm>

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "AboutDialog.h"
#include "BuiltinConfigurationPages.h"
#include "ConfigurationJsonStore.h"
#include "ConfigurationManager.h"
#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "ConfigurationUiMapping.h"
#include "ConfigurationValidator.h"
#include "ConfiguratorWidgets.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUserConfig.h"
#include "MainWindow.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "SafeFile.h"
#include "ScreenFit.h"

namespace
{

using Flag = Configuration::Property::Flag;

QString jsonFilter()
{
    return MainWindow::tr("JSON files (*.json)");
}

}

MainWindow::MainWindow(QWidget* parent) :
    QMainWindow(parent)
{
    Q_INIT_RESOURCE(configurator);

    // Dialogs of the pages and plug-ins (some sized for large screens) are kept on the screen, and
    // the wheel scrolls the pages instead of changing the settings it passes.
    new ScreenFit(this);
    new ConfiguratorWidgets::WheelGuard(this);

    setupUi();
    setWindowTitle(tr("Labrix Configurator %1").arg(CorlanCore::versionString()));
    showUserContextNotice();

    loadConfigurationPagePlugins();

    reset(true);

    // A store that lacks sections the running configuration has (a first start, an upgrade that
    // added settings) is not what this program shows: offer to save it.
    {
        const CorlanConfiguration fresh;
        if (fresh.data().size() < CorlanCore::instance()->configuration()->data().size()) {
            setConfigChanged(true);
        }
    }

    for (auto* page : descendantPages()) {
        page->connectWidgets();
        connect(page, &ConfigurationPage::widgetsChanged, this, &MainWindow::updateView);
    }

    connect(m_buttonBox, &QDialogButtonBox::clicked, this, &MainWindow::resetOrApply);
    connect(m_actionLoadSettings, &QAction::triggered, this, &MainWindow::loadSettingsFromFile);
    connect(m_actionSaveSettings, &QAction::triggered, this, &MainWindow::saveSettingsToFile);

    auto* viewModes = new QActionGroup(this);
    viewModes->setExclusive(true);
    viewModes->addAction(m_viewModeStandard);
    viewModes->addAction(m_viewModeAdvanced);
    m_viewModeStandard->setChecked(true);
    connect(viewModes, &QActionGroup::triggered, this, &MainWindow::updateView);

    connect(m_actionAboutQt, &QAction::triggered, qApp, &QApplication::aboutQt);
    connect(CorlanCore::instance()->configuration(), &Configuration::Object::configurationChanged, this,
            &MainWindow::configurationChanged);
    connect(m_configPages, &QStackedWidget::currentChanged, this, &MainWindow::updateSizes);
    // One scroll area shows every page: a page opens at its top, not where the last one was left.
    connect(m_configPages, &QStackedWidget::currentChanged, this, [this]() {
        m_scrollArea->verticalScrollBar()->setValue(0);
        m_scrollArea->horizontalScrollBar()->setValue(0);
        QTimer::singleShot(0, this, &MainWindow::widenForPage);
    });

    if (m_viewModeAdvanced->isChecked()) {
        switchToAdvancedView();
    } else {
        switchToStandardView();
    }
    ConfiguratorWidgets::showRefusedKeys(this);
    updateSizes();
    resize(preferredSize());
    QTimer::singleShot(0, this, &MainWindow::updateSizes);

    if (CorlanCore::isDebugging()) {
        QStringList rows;
        for (int row = 0; row < m_pageSelector->count(); ++row) {
            rows.append(m_pageSelector->item(row)->text());
        }
        vDebug() << "pages:" << qUtf8Printable(rows.join(QStringLiteral(", ")));
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::setupUi()
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowIcon(QIcon(QStringLiteral(":/configurator/corlan-configurator.png")));

    m_actionQuit = new QAction(tr("&Quit"), this);
    m_actionQuit->setObjectName(QStringLiteral("actionQuit"));
    m_actionQuit->setShortcut(QKeySequence(tr("Ctrl+Q")));

    m_actionSaveSettings = new QAction(QIcon(QStringLiteral(":/core/document-save.png")), tr("&Save settings to file"), this);
    m_actionSaveSettings->setObjectName(QStringLiteral("actionSaveSettings"));
    m_actionSaveSettings->setToolTip(tr("Save settings to file"));
    m_actionSaveSettings->setShortcut(QKeySequence(tr("Ctrl+S")));

    m_actionLoadSettings = new QAction(QIcon(QStringLiteral(":/core/document-open.png")), tr("L&oad settings from file"), this);
    m_actionLoadSettings->setObjectName(QStringLiteral("actionLoadSettings"));
    m_actionLoadSettings->setShortcut(QKeySequence(tr("Ctrl+O")));

    m_actionAboutCorlan = new QAction(QIcon(QStringLiteral(":/core/help-about.png")), tr("About Labrix"), this);
    m_actionAboutCorlan->setObjectName(QStringLiteral("actionAboutCorlan"));

    m_actionAboutQt = new QAction(tr("About Qt"), this);
    m_actionAboutQt->setObjectName(QStringLiteral("actionAboutQt"));

    m_actionResetConfiguration = new QAction(QIcon(QStringLiteral(":/core/edit-delete.png")), tr("Reset configuration"), this);
    m_actionResetConfiguration->setObjectName(QStringLiteral("actionResetConfiguration"));

    m_viewModeStandard = new QAction(tr("&Standard"), this);
    m_viewModeStandard->setObjectName(QStringLiteral("viewModeStandard"));
    m_viewModeStandard->setCheckable(true);
    m_viewModeAdvanced = new QAction(tr("&Advanced"), this);
    m_viewModeAdvanced->setObjectName(QStringLiteral("viewModeAdvanced"));
    m_viewModeAdvanced->setCheckable(true);

    auto* bar = menuBar();
    bar->setObjectName(QStringLiteral("menubar"));
    auto* fileMenu = bar->addMenu(tr("&File"));
    fileMenu->setObjectName(QStringLiteral("menu_File"));
    fileMenu->addAction(m_actionLoadSettings);
    fileMenu->addAction(m_actionSaveSettings);
    fileMenu->addSeparator();
    fileMenu->addAction(m_actionResetConfiguration);
    fileMenu->addSeparator();
    fileMenu->addAction(m_actionQuit);
    auto* viewMenu = bar->addMenu(tr("&View"));
    viewMenu->setObjectName(QStringLiteral("menu_View"));
    viewMenu->addAction(m_viewModeStandard);
    viewMenu->addAction(m_viewModeAdvanced);
    auto* helpMenu = bar->addMenu(tr("&Help"));
    helpMenu->setObjectName(QStringLiteral("menu_Help"));
    helpMenu->addAction(m_actionAboutCorlan);
    helpMenu->addAction(m_actionAboutQt);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    auto* grid = new QGridLayout(central);
    grid->setObjectName(QStringLiteral("gridLayout"));

    m_pageSelector = new QListWidget(central);
    m_pageSelector->setObjectName(QStringLiteral("pageSelector"));
    m_pageSelector->setViewMode(QListView::ListMode);
    m_pageSelector->setIconSize(QSize(48, 48));
    m_pageSelector->setSpacing(4);
    m_pageSelector->setUniformItemSizes(true);
    m_pageSelector->setTextElideMode(Qt::ElideNone);
    m_pageSelector->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pageSelector->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pageSelector->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);

    m_scrollArea = new QScrollArea(central);
    m_scrollArea->setObjectName(QStringLiteral("scrollArea"));
    m_scrollArea->setWidgetResizable(true);
    // A page wider than the window (a small screen, a long translation) scrolls sideways instead
    // of being cut at the right.
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* contents = new QWidget;
    contents->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
    auto* contentsLayout = new QVBoxLayout(contents);
    contentsLayout->setContentsMargins(0, ScrollContentsMargin, 0, ScrollContentsMargin);
    m_configPages = new QStackedWidget(contents);
    m_configPages->setObjectName(QStringLiteral("configPages"));
    contentsLayout->addWidget(m_configPages);
    m_scrollArea->setWidget(contents);

    m_line = new QFrame(central);
    m_line->setObjectName(QStringLiteral("line"));
    m_line->setFrameShape(QFrame::HLine);
    m_line->setFrameShadow(QFrame::Sunken);

    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Apply | QDialogButtonBox::Reset, central);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    m_buttonBox->setCenterButtons(true);

    grid->addWidget(m_pageSelector, 0, 0);
    grid->addWidget(m_scrollArea, 0, 1);
    grid->addWidget(m_line, 1, 0, 1, 2);
    grid->addWidget(m_buttonBox, 2, 1);
    grid->setColumnStretch(1, 1);
    setCentralWidget(central);

    for (const auto& builtin : builtinConfigurationPages()) {
        auto* page = builtin.create ? builtin.create() : nullptr;
        if (page == nullptr) {
            continue;
        }
        page->setObjectName(builtin.objectName);
        addPage(page, QIcon(builtin.icon), builtin.text, false);
    }

    connect(m_pageSelector, &QListWidget::currentRowChanged, m_configPages, &QStackedWidget::setCurrentIndex);
    connect(m_actionAboutCorlan, &QAction::triggered, this, &MainWindow::aboutCorlan);
    connect(m_actionQuit, &QAction::triggered, this, &QWidget::close);
    connect(m_actionResetConfiguration, &QAction::triggered, this, &MainWindow::resetConfiguration);
    m_pageSelector->setCurrentRow(0);
    m_configPages->setCurrentIndex(0);
}

void MainWindow::addPage(ConfigurationPage* page, const QIcon& icon, const QString& text, bool pluginPage)
{
    m_configPages->addWidget(page);
    page->installEventFilter(this);
    auto* item = new QListWidgetItem(icon, text);
    if (pluginPage) {
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        item->setData(Qt::UserRole, QVariant::fromValue<QObject*>(page));
    } else {
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    m_pageSelector->addItem(item);
}

void MainWindow::loadConfigurationPagePlugins()
{
    for (auto* object : CorlanCore::instance()->pluginManager()->pluginObjects()) {
        if (object == nullptr) {
            continue;
        }
        auto* plugin = qobject_cast<PluginInterface*>(object);
        auto* pagePlugin = qobject_cast<ConfigurationPagePluginInterface*>(object);
        if (plugin == nullptr || pagePlugin == nullptr) {
            continue;
        }
        auto* page = pagePlugin->createConfigurationPage();
        if (page == nullptr) {
            continue;
        }
        addPage(page, page->windowIcon(), page->windowTitle(), true);
    }
    m_pageSelector->setMinimumSize(m_pageSelector->sizeHintForColumn(0) + 3 * m_pageSelector->spacing(),
                                   m_pageSelector->minimumHeight());
}

QList<ConfigurationPage*> MainWindow::pages() const
{
    QList<ConfigurationPage*> result;
    for (int i = 0; i < m_configPages->count(); ++i) {
        result.append(qobject_cast<ConfigurationPage*>(m_configPages->widget(i)));
    }
    return result;
}

QList<ConfigurationPage*> MainWindow::descendantPages() const
{
    return findChildren<ConfigurationPage*>();
}

void MainWindow::setConfigChanged(bool changed)
{
    m_configChanged = changed;
    m_buttonBox->button(QDialogButtonBox::Apply)->setEnabled(changed);
}

void MainWindow::configurationChanged()
{
    setConfigChanged(true);
}

void MainWindow::resetOrApply(QAbstractButton* button)
{
    switch (m_buttonBox->standardButton(button)) {
    case QDialogButtonBox::Apply:
        apply();
        break;
    case QDialogButtonBox::Reset:
        reset(false);
        break;
    default:
        break;
    }
}

void MainWindow::showManagerError(const char* operation, const QString& errorText)
{
    qCritical() << CorlanCore::shortenFuncinfo(operation).constData() << errorText;
    QMessageBox::critical(this, tr("Labrix Configurator"), errorText);
}

void MainWindow::apply()
{
    ConfigurationManager manager;
    if (!manager.saveConfiguration()) {
        // A list another program changed since this one read it is not stored over: the pages show
        // it as stored now, so the change can be made again on it and applied. The user's own
        // settings, which only this user writes, stay as edited.
        const auto reloaded = CorlanCore::instance()->configuration()->reloadRefusedValues(
            LbxUserConfig::isUserContext() ? LbxUserConfig::userSections() : QStringList());
        if (!reloaded.isEmpty()) {
            for (auto* page : descendantPages()) {
                page->initWidgets();
            }
        }
        showManagerError(Q_FUNC_INFO, manager.errorString());
        return;
    }
    if (!manager.applyConfiguration()) {
        showManagerError(Q_FUNC_INFO, manager.errorString());
    }
    for (auto* page : descendantPages()) {
        page->applyPageSettings();
    }
    setConfigChanged(false);
}

void MainWindow::reset(bool onlyUi)
{
    auto* configuration = CorlanCore::instance()->configuration();
    if (!onlyUi) {
        // The reload alone keeps values the store does not hold: empty the tree first.
        for (const auto& key : configuration->data().keys()) {
            configuration->removeValue(key, {});
        }
        configuration->reloadFromStore();
        // What the store holds now is what the pages show: nothing of before is to be written.
        configuration->discardChanges();
    }
    for (auto* page : descendantPages()) {
        page->initWidgets();
    }
    setConfigChanged(false);
}

void MainWindow::updateView()
{
    if (m_viewModeAdvanced->isChecked()) {
        switchToAdvancedView();
    } else {
        switchToStandardView();
    }
    // A page that replaced widgets may bring new number boxes.
    ConfiguratorWidgets::showRefusedKeys(this);
    QTimer::singleShot(0, this, &MainWindow::updateSizes);
    QTimer::singleShot(0, this, &MainWindow::widenForPage);
}

void MainWindow::switchToStandardView()
{
    const auto widgets = findChildren<QWidget*>();
    for (auto* widget : widgets) {
        const auto flags = Configuration::UiMapping::flags(widget);
        if (flags.testFlag(Flag::Advanced) || flags.testFlag(Flag::Hidden)) {
            widget->hide();
        }
    }
    for (int row = 0; row < m_pageSelector->count(); ++row) {
        auto* item = m_pageSelector->item(row);
        auto* page = qobject_cast<QWidget*>(item->data(Qt::UserRole).value<QObject*>());
        if (page == nullptr) {
            continue;
        }
        const bool advanced = Configuration::UiMapping::flags(page).testFlag(Flag::Advanced);
        item->setHidden(advanced);
        m_configPages->widget(row)->setVisible(row == m_pageSelector->currentRow());
        if (advanced && row == m_pageSelector->currentRow()) {
            m_pageSelector->setCurrentRow(0);
        }
    }
}

void MainWindow::switchToAdvancedView()
{
    const auto widgets = findChildren<QWidget*>();
    for (auto* widget : widgets) {
        if (Configuration::UiMapping::flags(widget).testFlag(Flag::Advanced)) {
            widget->show();
        }
    }
    for (int row = 0; row < m_pageSelector->count(); ++row) {
        m_pageSelector->item(row)->setHidden(false);
        m_configPages->widget(row)->setVisible(row == m_pageSelector->currentRow());
    }
}

void MainWindow::updateSizes()
{
    auto* current = m_configPages->currentWidget();
    if (current == nullptr) {
        return;
    }
    // The stack would take the largest of all its pages; only the current one counts, and all of
    // it: the scroll area gives it the view's width or, where the view is narrower than the page
    // needs, scrolls sideways.
    const auto needed = current->minimumSizeHint();
    m_configPages->setMinimumSize(std::max(needed.width(), 1), std::max(needed.height(), 1));
}

void MainWindow::widenForPage()
{
    const auto* page = m_configPages->currentWidget();
    if (page == nullptr || !isVisible() || isMaximized() || isFullScreen()) {
        return;
    }
    // The window opens as wide as the built-in pages need in the standard view; the advanced
    // view shows more of some pages, and plug-in pages may be wider. The view must be as wide as
    // the page it shows (beside a vertical scroll bar), so that no page scrolls sideways where the
    // screen has room. The window is only widened, and only when the page or the view changes: a
    // width the user chose stays otherwise.
    const int needed = page->minimumSizeHint().width();
    const int viewWidth = m_scrollArea->width() - 2 * m_scrollArea->frameWidth() -
                          m_scrollArea->verticalScrollBar()->sizeHint().width();
    if (needed <= viewWidth) {
        return;
    }
    resize(width() + needed - viewWidth, height());
    ScreenFit::fit(this);
}

QSize MainWindow::preferredSize() const
{
    // Wide enough for the widest built-in page and tall enough for the General page, as far as
    // the screen allows; what does not fit scrolls.
    int pagesWidth = 0;
    for (int i = 0; i < std::min(m_configPages->count(), BuiltinPageCount); ++i) {
        const auto* page = m_configPages->widget(i);
        pagesWidth = std::max({pagesWidth, page->sizeHint().width(), page->minimumSizeHint().width()});
    }
    const auto* general = m_configPages->widget(0);
    const int pageHeight = std::max(general->sizeHint().height(), general->minimumSizeHint().height());
    const auto* layout = centralWidget()->layout();
    const auto margins = layout->contentsMargins();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const int frame = 2 * m_scrollArea->frameWidth();
    const int selectorWidth = std::max(m_pageSelector->sizeHint().width(), m_pageSelector->minimumWidth());
    const int width = margins.left() + margins.right() + selectorWidth + layout->spacing() +
                      frame + pagesWidth + scrollBar;
    const int height = menuBar()->sizeHint().height() + margins.top() + margins.bottom() + frame + pageHeight +
                       ScrollContentsMargin * 2 + 2 * layout->spacing() + m_line->sizeHint().height() +
                       m_buttonBox->sizeHint().height() + (m_userContextNotice != nullptr ? statusBar()->sizeHint().height() : 0);
    QSize size(width, height);
    if (const auto* currentScreen = screen()) {
        const auto frameMargins = frameGeometry().size() - geometry().size();
        size = size.boundedTo(currentScreen->availableGeometry().size() - frameMargins);
    }
    return size.expandedTo(minimumSizeHint());
}

void MainWindow::showUserContextNotice()
{
    if (!LbxUserConfig::isUserContext()) {
        return;
    }
    // Apply then writes this user's own file (and asks for administrator rights only for what
    // must go to the computer's settings): the user must not take it for the computer's.
    auto* notice = new QLabel(tr("Not running as administrator: Apply saves your own settings (%1) to %2. "
                                 "Settings of this computer are saved only after an administrator has confirmed them.")
                                  .arg(LbxUserConfig::userSections().join(QStringLiteral(", ")),
                                       QDir::toNativeSeparators(LbxUserConfig::userConfigFile())),
                              this);
    notice->setObjectName(QStringLiteral("userContextNotice"));
    m_userContextNotice = notice;
    notice->setWordWrap(true);
    notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(notice, 1);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->show();
}

void MainWindow::showEvent(QShowEvent* event)
{
    // Only a polished window knows the sizes its pages need (fonts, style, filled lists): the
    // first show sizes it again from them.
    if (!m_sizedFromPolishedPages) {
        m_sizedFromPolishedPages = true;
        updateSizes();
        resize(preferredSize());
        QTimer::singleShot(0, this, &MainWindow::widenForPage);
    }
    QMainWindow::showEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A page that grows or shrinks while it is shown (a plug-in's settings swapped in, widgets
    // shown by the view) asks for a new layout: the sizes follow it once it has one.
    if (event->type() == QEvent::LayoutRequest && watched == m_configPages->currentWidget()) {
        QTimer::singleShot(0, this, &MainWindow::updateSizes);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    updateSizes();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_configChanged &&
        QMessageBox::question(this, tr("Unsaved settings"), tr("There are unsaved settings. Quit anyway?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    event->accept();
}

bool MainWindow::exportSettings(const QString& fileName, QString* writtenPath)
{
    auto path = fileName;
    if (!path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) {
        path += QLatin1String(".json");
    }
    if (writtenPath != nullptr) {
        *writtenPath = path;
    }
    // Passwords travel in the file as stored, encrypted with a key every installation may share:
    // the file is for its owner only.
    const auto document =
        QJsonDocument(Configuration::JsonStore::toJson(*CorlanCore::instance()->configuration())).toJson(QJsonDocument::Indented);
    QString error;
    if (!SafeFile::write(path, document, QFileDevice::ReadOwner | QFileDevice::WriteOwner, SafeFile::NoOptions, &error)) {
        vCritical() << "could not write to configuration file" << path << error;
        QMessageBox::critical(this, tr("Save settings to file"), error);
        return false;
    }
    return true;
}

bool MainWindow::importSettings(const QString& fileName)
{
    using Configuration::Validator;

    // Refused as a whole, before anything is loaded: a file read in part, or a value the pages
    // cannot show, would be stored by the next Apply without anyone having seen it.
    QJsonObject json;
    QString error;
    if (!Validator::readSettingsFile(QDir::toNativeSeparators(fileName), &json, &error)) {
        vCritical() << error;
        QMessageBox::critical(this, tr("Load settings from file"),
                              tr("The settings were not loaded.") + QStringLiteral("\n\n") + error);
        return false;
    }

    auto* configuration = CorlanCore::instance()->configuration();
    Configuration::Object imported(Configuration::Store::Backend::None, Configuration::Store::Scope::System);
    Configuration::JsonStore::loadJson(json, &imported);
    const auto problems = Validator::checkTree(configuration, imported);
    if (!problems.isEmpty()) {
        constexpr int MaximumListed = 15;
        QStringList lines;
        for (const auto& problem : problems.mid(0, MaximumListed)) {
            lines.append(problem.toString());
        }
        if (problems.size() > MaximumListed) {
            lines.append(tr("and %n more", nullptr, int(problems.size() - MaximumListed)));
        }
        vCritical() << "refused settings file" << fileName << "with invalid values:" << lines;
        QMessageBox::critical(this, tr("Load settings from file"),
                              tr("The settings in \"%1\" were not loaded: these values are not valid.")
                                      .arg(QDir::toNativeSeparators(fileName)) +
                                  QStringLiteral("\n\n") + lines.join(QLatin1Char('\n')));
        return false;
    }

    Configuration::JsonStore::loadJson(json, configuration);
    reset(true);
    setConfigChanged(true);
    return true;
}

void MainWindow::saveSettingsToFile()
{
    const auto fileName = QFileDialog::getSaveFileName(this, tr("Save settings to file"), QDir::homePath(), jsonFilter());
    if (fileName.isEmpty()) {
        return;
    }
    exportSettings(fileName);
}

void MainWindow::loadSettingsFromFile()
{
    const auto fileName = QFileDialog::getOpenFileName(this, tr("Load settings from file"), QDir::homePath(), jsonFilter());
    if (fileName.isEmpty()) {
        return;
    }
    importSettings(fileName);
}

void MainWindow::resetConfiguration()
{
    if (QMessageBox::warning(this, tr("Reset configuration"),
                             tr("Do you really want to reset the local configuration and revert all settings to their defaults?"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    ConfigurationManager manager;
    if (!manager.clearConfiguration()) {
        showManagerError(Q_FUNC_INFO, manager.errorString());
    }
    reset(false);
}

void MainWindow::aboutCorlan()
{
    AboutDialog(this).exec();
}
