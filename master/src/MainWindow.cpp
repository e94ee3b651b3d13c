/*
 * Builds the master's main window around the computer monitoring widget. Status bar controls
 * filter and size the thumbnails, and four side panels sit in three nested splitters, each shown
 * through its own checkable button. The feature tool bar gets one button per feature; mode
 * features share a button group, and sub-features become drop-down menus that are rebuilt whenever
 * a mode changes. Window state, geometry and splitter sizes are stored in the user configuration
 * on close and restored by the constructor, which must build all widgets first. Closing is refused
 * while a mode other than monitoring runs, unless closeForTermination asks for it.
 */
#include "MainWindow.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDataStream>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QSlider>
#include <QSplitter>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include "AboutDialog.h"
#include "AccessControlProvider.h"
#include "AuthenticationCredentials.h"
#include "BuiltinFeatures.h"
#include "ComputerControlListModel.h"
#include "ComputerMonitoringWidget.h"
#include "ComputerSelectPanel.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "FeatureManager.h"
#include "LbxUpdate.h"
#include "LbxUserConfig.h"
#include "MainToolBar.h"
#include "MonitoringMode.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "ScreenshotManagementPanel.h"
#include "SlideshowPanel.h"
#include "SpotlightPanel.h"
#include "ToolButton.h"
#include "UserConfig.h"

namespace
{

// This dynamic property holds a widget's last non-empty size. eventFilter sets it on every resize
// and restoreSplitterState sets it from stored values; splitterStates reads it to store a hidden
// panel with the size it had while visible.
const char* const OriginalSizeProperty = "originalSize";

const Feature& monitoringModeFeature()
{
    return CorlanCore::instance()->builtinFeatures()->monitoringMode().monitoringModeFeature();
}

// Turns a feature uid into a button-group id. With the fixed seed 0, the same uid always gives the
// same int, which is how checkMonitoringModeButton finds the monitoring button later.
int buttonId(const Feature::Uid& uid)
{
    return int(qHash(uid, 0));
}

QToolButton* makeToolButton(const QString& objectName, const QString& icon, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(QIcon(icon));
    return button;
}

QToolButton* makePanelButton(const QString& objectName, const QString& icon, const QString& text, QWidget* parent)
{
    auto* button = makeToolButton(objectName, icon, parent);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setText(text);
    return button;
}

QSplitter* makeSplitter(const QString& objectName, Qt::Orientation orientation, QWidget* parent)
{
    auto* splitter = new QSplitter(orientation, parent);
    splitter->setObjectName(objectName);
    // Children cannot be dragged down to nothing, so a panel only disappears when its button hides
    // it.
    splitter->setChildrenCollapsible(false);
    return splitter;
}

// A size counts as known only when both sides are positive. An unset property converts to an
// invalid QSize with sides of -1, so it counts as missing.
bool hasOriginalSize(const QWidget* widget)
{
    const auto size = widget->property(OriginalSizeProperty).toSize();
    return size.width() > 0 && size.height() > 0;
}

QString darkSuffix()
{
    return CorlanCore::useDarkMode() ? QStringLiteral("-dark") : QString();
}

}

MainWindow::MainWindow(CorlanMaster& master, QWidget* parent) :
    QMainWindow(parent),
    m_master(master),
    m_modeButtonGroup(new QButtonGroup(this))
{
    // Read before the monitoring widget exists: it writes back the size it starts with, already
    // bounded, and a stored size below the minimum would then no longer count as missing.
    const auto storedScreenSize = m_master.userConfig().monitoringScreenSize();

    // Every widget has to exist before restoreState, which matches the tool bar by its object
    // name.
    setUpForm();

    auto& userConfig = m_master.userConfig();
    const auto windowState = userConfig.windowState();
    if (!windowState.isEmpty()) {
        restoreState(QByteArray::fromBase64(windowState.toUtf8()));
    }
    const auto windowGeometry = userConfig.windowGeometry();
    if (!windowGeometry.isEmpty()) {
        const auto savedGeometry = QByteArray::fromBase64(windowGeometry.toUtf8());
        restoreGeometry(savedGeometry);
        // restoreGeometry runs first, so a window saved off every screen still gets Qt's
        // correction; restoreClientGeometry then overrides it when the saved rectangle fits a
        // screen.
        restoreClientGeometry(savedGeometry);
    }

    // The list order is the left-to-right order in the status bar. With stretch 2 for the search
    // field and the slider and 1 for the second spacer, these share the spare width while the rest
    // keep their size hints.
    const std::initializer_list<std::pair<QWidget*, int>> statusBarWidgets{
        {m_panelButtons, 0},
        {findChild<QLabel*>(QStringLiteral("spacerLabel1")), 0},
        {m_filterLineEdit, 2},
        {m_filterPoweredOnButton, 0},
        {m_filterLoggedOnButton, 0},
        {findChild<QLabel*>(QStringLiteral("spacerLabel2")), 1},
        {m_gridSizeSlider, 2},
        {m_autoAdjustButton, 0},
        {findChild<QLabel*>(QStringLiteral("spacerLabel3")), 0},
        {m_useCustomComputerPositionsButton, 0},
        {m_alignComputersButton, 0},
        {findChild<QLabel*>(QStringLiteral("spacerLabel4")), 0},
        {m_aboutButton, 0}};
    for (const auto& [widget, stretch] : statusBarWidgets) {
        statusBar()->addWidget(widget, stretch);
    }

    auto* mainSplitter = makeSplitter(QStringLiteral("MainSplitter"), Qt::Horizontal, m_centralWidget);
    auto* monitoringSplitter = makeSplitter(QStringLiteral("MonitoringSplitter"), Qt::Vertical, mainSplitter);
    auto* slideshowSpotlightSplitter =
        makeSplitter(QStringLiteral("SlideshowSpotlightSplitter"), Qt::Horizontal, monitoringSplitter);

    // The panel is created without a parent; the main splitter adopts it in addWidget below.
    m_computerSelectPanel = new ComputerSelectPanel(m_master.computerManager());
    // Linear search of the current control interfaces by directory uid. A null result means the
    // master does not monitor that computer.
    m_computerSelectPanel->setComputerLookup([this](const QUuid& computerUid) {
        for (const auto& controlInterface : m_master.computerControlListModel()->computerControlInterfaces()) {
            if (controlInterface && controlInterface->computer().networkObjectUid() == computerUid) {
                return controlInterface;
            }
        }
        return ComputerControlInterface::Pointer();
    });
    connect(m_computerSelectPanel, &ComputerSelectPanel::computersChanged, this, &MainWindow::reloadComputers);

    m_screenshotManagementPanel = new ScreenshotManagementPanel();
    // Both panels receive the monitoring widget, which setUpForm has already created.
    m_slideshowPanel = new SlideshowPanel(userConfig, m_computerMonitoringWidget);
    m_spotlightPanel = new SpotlightPanel(userConfig, m_computerMonitoringWidget);

    mainSplitter->addWidget(m_computerSelectPanel);
    mainSplitter->addWidget(m_screenshotManagementPanel);
    mainSplitter->addWidget(monitoringSplitter);
    // Index 2 is the monitoring splitter and is the only one with a stretch factor, so only it
    // grows when the window widens.
    mainSplitter->setStretchFactor(2, 1);

    monitoringSplitter->addWidget(slideshowSpotlightSplitter);
    monitoringSplitter->addWidget(m_computerMonitoringWidget);
    monitoringSplitter->setStretchFactor(0, 1);
    monitoringSplitter->setStretchFactor(1, 1);

    slideshowSpotlightSplitter->addWidget(m_slideshowPanel);
    slideshowSpotlightSplitter->addWidget(m_spotlightPanel);
    slideshowSpotlightSplitter->setStretchFactor(0, 1);
    slideshowSpotlightSplitter->setStretchFactor(1, 1);

    // Pairs each panel with its toggle button; restoreSplitterState uses these pairs to show a
    // panel and check its button when the stored size is positive.
    m_panels = {{m_computerSelectPanel, m_computerSelectPanelButton},
                {m_screenshotManagementPanel, m_screenshotManagementPanelButton},
                {m_slideshowPanel, m_slideshowPanelButton},
                {m_spotlightPanel, m_spotlightPanelButton}};
    // Panels are hidden before the splitter states are restored, and the restore re-shows only
    // those stored as visible. The event filter records every later size of each panel.
    for (const auto& entry : std::as_const(m_panels)) {
        entry.panel->hide();
        entry.panel->installEventFilter(this);
        connect(entry.button, &QToolButton::toggled, entry.panel, &QWidget::setVisible);
    }

    // The event filter on each splitter records the splitter's own size too, and the checks on
    // original sizes below rely on that.
    for (auto* splitter : {slideshowSpotlightSplitter, monitoringSplitter, mainSplitter}) {
        splitter->setHandleWidth(SplitterHandleWidth);
        splitter->setStyleSheet(QStringLiteral("QSplitter::handle:hover{background-color:#66a0b3;}"));
        splitter->installEventFilter(this);
        restoreSplitterState(splitter);
    }

    // When the size of either panel is unknown, as on a first start, both halves get the same
    // default size instead of the splitter's own guess. The same applies to the pair below.
    if (!hasOriginalSize(m_slideshowPanel) || !hasOriginalSize(m_spotlightPanel)) {
        slideshowSpotlightSplitter->setSizes({DefaultSplitterSize, DefaultSplitterSize});
    }
    if (!hasOriginalSize(slideshowSpotlightSplitter) || !hasOriginalSize(m_computerMonitoringWidget)) {
        monitoringSplitter->setSizes({DefaultSplitterSize, DefaultSplitterSize});
    }

    m_centralWidget->layout()->addWidget(mainSplitter);

    // Without a stored width the splitter would give the computer panel a sliver with a scroll bar.
    m_fitComputerSelectPanel = m_master.userConfig().splitterStates().value(mainSplitter->objectName()).toArray().isEmpty();
    // Deferred with a zero timer so the splitter has laid out the newly shown panel before its
    // sizes are read. This only happens while the window is visible; showEvent covers a panel
    // checked before the window is shown.
    connect(m_computerSelectPanelButton, &QToolButton::toggled, this, [this](bool checked) {
        if (checked && m_fitComputerSelectPanel && isVisible()) {
            QTimer::singleShot(0, this, &MainWindow::fitComputerSelectPanel);
        }
    });

    if (CorlanCore::instance()->configuration()->autoOpenComputerSelectPanel()) {
        m_computerSelectPanelButton->setChecked(true);
    }

    auto* view = m_computerMonitoringWidget;
    connect(m_filterLineEdit, &QLineEdit::textChanged, this, [view](const QString& text) { view->setSearchFilter(text); });
    connect(m_filterPoweredOnButton, &QToolButton::toggled, this,
            [view](bool enabled) { view->setFilterPoweredOnComputers(enabled); });
    connect(m_filterLoggedOnButton, &QToolButton::toggled, this,
            [view](bool enabled) { view->setFilterComputersWithLoggedOnUsers(enabled); });
    // Checking after the connections are made sends the stored filters to the view through the
    // same handlers; an unchanged false state emits nothing and leaves the view as it is.
    m_filterPoweredOnButton->setChecked(userConfig.filterPoweredOnComputers());
    m_filterLoggedOnButton->setChecked(userConfig.filterComputersWithLoggedOnUsers());

    // Set before the connection below, so restoring it does not write the same value back to the
    // configuration.
    m_autoAdjustButton->setChecked(view->autoAdjustIconSize());
    connect(m_gridSizeSlider, &QSlider::valueChanged, this, [view](int size) { view->setComputerScreenSize(size); });
    // The slider follows sizes the view adjusts by itself. setValue then emits valueChanged, which
    // hands the same size back to the view.
    connect(view, &ComputerMonitoringWidget::computerScreenSizeAdjusted, m_gridSizeSlider, &QSlider::setValue);
    connect(m_autoAdjustButton, &QToolButton::toggled, this, [this, view](bool enabled) {
        view->setAutoAdjustIconSize(enabled);
        m_master.userConfig().setAutoAdjustMonitoringIconSize(enabled);
    });

    auto screenSize = storedScreenSize;
    // A missing stored size reads below the minimum, so it falls back to the default rather than
    // to the minimum.
    if (screenSize < ComputerMonitoringView::MinimumComputerScreenSize) {
        screenSize = ComputerMonitoringView::DefaultComputerScreenSize;
    }
    // Slider and view are set separately because setValue only emits valueChanged when the value
    // differs from the slider's current one. The default set in setUpForm would otherwise never
    // reach the view.
    m_gridSizeSlider->setValue(screenSize);
    view->setComputerScreenSize(screenSize);

    auto* positionsMenu = new QMenu(this);
    positionsMenu->addAction(QIcon(QStringLiteral(":/core/document-open%1.png").arg(darkSuffix())),
                             tr("Load computer positions"), this, &MainWindow::chooseComputerPositionsToLoad);
    positionsMenu->addAction(QIcon(QStringLiteral(":/core/document-save%1.png").arg(darkSuffix())),
                             tr("Save computer positions"), this, &MainWindow::chooseComputerPositionsToSave);
    // With a menu and the default delayed popup mode, pressing and holding opens the load/save
    // menu, while a plain click toggles the button.
    m_useCustomComputerPositionsButton->setMenu(positionsMenu);
    // Checked before the connection to the view exists, so this only enables the align button
    // through the connection from setUpForm; the view itself is not told here.
    m_useCustomComputerPositionsButton->setChecked(userConfig.useCustomComputerPositions());
    connect(m_useCustomComputerPositionsButton, &QToolButton::toggled, this,
            [view](bool enabled) { view->setUseCustomComputerPositions(enabled); });
    connect(m_alignComputersButton, &QToolButton::clicked, this, [view]() { view->alignComputers(); });

    // Covers the tool buttons created so far, which does not include the feature buttons added
    // below.
    for (auto* button : findChildren<QToolButton*>()) {
        button->setIconSize(QSize(ToolButtonIconSize, ToolButtonIconSize));
    }

    if (CorlanCore::useDarkMode()) {
        m_aboutButton->setIcon(QIcon(QStringLiteral(":/core/help-about-dark.png")));
        m_filterLoggedOnButton->setIcon(QIcon(QStringLiteral(":/core/user-group-new-dark.png")));
        m_autoAdjustButton->setIcon(QIcon(QStringLiteral(":/master/zoom-fit-best-dark.png")));
        m_alignComputersButton->setIcon(QIcon(QStringLiteral(":/master/align-grid-dark.png")));
        m_useCustomComputerPositionsButton->setIcon(QIcon(QStringLiteral(":/master/exchange-positions-zorder-dark.png")));
        m_filterPoweredOnButton->setIcon(QIcon(QStringLiteral(":/master/powered-on-dark.png")));
    }

    if (auto* toolBarLayout = m_toolBar->layout()) {
        toolBarLayout->setSpacing(2);
    }
    // The tool bar cannot be hidden from the main window's context menu.
    m_toolBar->toggleViewAction()->setEnabled(false);
    // Adding a tool bar the window already manages only moves it, so this puts it back in the top
    // area even if restoreState placed it elsewhere.
    addToolBar(Qt::TopToolBarArea, m_toolBar);

    // Buttons come before menus because rebuildSubFeatureMenus finds each button by its feature's
    // name.
    addFeaturesToToolBar();
    rebuildSubFeatureMenus();
    // The tool bar applied the stored icons-only switch before these buttons existed, and a tool
    // button starts with its label; without this the switch would not hold after a restart.
    ToolButton::setIconOnlyMode(this, userConfig.toolButtonIconOnlyMode());

    // The exclusive mode group starts with the monitoring button checked.
    checkMonitoringModeButton();
}

MainWindow::~MainWindow()
{
    // Runs before the base destructor deletes the child widgets, so the view can still store its
    // settings.
    m_computerMonitoringWidget->saveConfiguration();
}

void MainWindow::setUpForm()
{
    setObjectName(QStringLiteral("MainWindow"));
    resize(1377, 692);
    setWindowTitle(tr("Labrix Master"));
    setWindowIcon(QIcon(QStringLiteral(":/core/icon64.png")));

    m_centralWidget = new QWidget(this);
    m_centralWidget->setObjectName(QStringLiteral("centralWidget"));
    auto* centralLayout = new QHBoxLayout(m_centralWidget);
    centralLayout->setObjectName(QStringLiteral("centralLayout"));
    centralLayout->setSpacing(0);
    centralLayout->setContentsMargins(0, 0, 0, 0);

    m_computerMonitoringWidget = new ComputerMonitoringWidget(m_centralWidget);
    m_computerMonitoringWidget->setObjectName(QStringLiteral("computerMonitoringWidget"));
    centralLayout->addWidget(m_computerMonitoringWidget);

    m_autoAdjustButton = makeToolButton(QStringLiteral("autoAdjustComputerIconSizeButton"),
                                        QStringLiteral(":/master/zoom-fit-best.png"), m_centralWidget);
    m_autoAdjustButton->setCheckable(true);
    m_autoAdjustButton->setText(tr("Auto"));
    m_autoAdjustButton->setToolTip(tr("Adjust size of computer icons automatically"));

    m_gridSizeSlider = new QSlider(Qt::Horizontal, m_centralWidget);
    m_gridSizeSlider->setObjectName(QStringLiteral("gridSizeSlider"));
    m_gridSizeSlider->setRange(ComputerMonitoringView::MinimumComputerScreenSize,
                               ComputerMonitoringView::MaximumComputerScreenSize);
    m_gridSizeSlider->setSingleStep(10);
    m_gridSizeSlider->setPageStep(50);
    m_gridSizeSlider->setValue(ComputerMonitoringView::DefaultComputerScreenSize);

    // Four empty labels act as status bar spacers; the constructor finds them by these names.
    for (int i = 1; i <= 4; ++i) {
        auto* spacer = new QLabel(m_centralWidget);
        spacer->setObjectName(QStringLiteral("spacerLabel%1").arg(i));
    }

    m_aboutButton = makeToolButton(QStringLiteral("aboutButton"), QStringLiteral(":/core/help-about.png"), m_centralWidget);
    m_aboutButton->setText(tr("About"));
    m_aboutButton->setToolTip(tr("About Labrix"));
    connect(m_aboutButton, &QToolButton::clicked, this, &MainWindow::showAboutDialog);

    m_filterLineEdit = new QLineEdit(m_centralWidget);
    m_filterLineEdit->setObjectName(QStringLiteral("filterLineEdit"));
    m_filterLineEdit->setPlaceholderText(tr("Search users and computers"));

    m_alignComputersButton = makeToolButton(QStringLiteral("alignComputersButton"),
                                            QStringLiteral(":/master/align-grid.png"), m_centralWidget);
    // Stays disabled until custom positions are on; the connection below keeps it in step with
    // that button.
    m_alignComputersButton->setEnabled(false);
    m_alignComputersButton->setToolTip(tr("Align computers to grid"));

    m_useCustomComputerPositionsButton =
        makeToolButton(QStringLiteral("useCustomComputerPositionsButton"),
                       QStringLiteral(":/master/exchange-positions-zorder.png"), m_centralWidget);
    m_useCustomComputerPositionsButton->setCheckable(true);
    m_useCustomComputerPositionsButton->setToolTip(
        tr("Use custom computer arrangement.\n\nPress and hold to load arrangement from a file or save current "
           "arrangement to a file."));
    connect(m_useCustomComputerPositionsButton, &QToolButton::toggled, m_alignComputersButton, &QWidget::setEnabled);

    m_filterPoweredOnButton = makeToolButton(QStringLiteral("filterPoweredOnComputersButton"),
                                             QStringLiteral(":/master/powered-on.png"), m_centralWidget);
    m_filterPoweredOnButton->setCheckable(true);
    m_filterPoweredOnButton->setToolTip(tr("Only show powered on computers"));

    m_filterLoggedOnButton = makeToolButton(QStringLiteral("filterComputersWithLoggedOnUsersButton"),
                                            QStringLiteral(":/core/user-group-new.png"), m_centralWidget);
    m_filterLoggedOnButton->setCheckable(true);
    m_filterLoggedOnButton->setToolTip(tr("Only show computers with logged on users"));

    m_panelButtons = new QWidget(m_centralWidget);
    m_panelButtons->setObjectName(QStringLiteral("panelButtons"));
    auto* panelButtonsLayout = new QHBoxLayout(m_panelButtons);
    panelButtonsLayout->setObjectName(QStringLiteral("horizontalLayout"));
    panelButtonsLayout->setSpacing(0);
    panelButtonsLayout->setContentsMargins(0, 0, 0, 0);
    // Keeps the strip of panel buttons at least as wide as the buttons with their texts need.
    panelButtonsLayout->setSizeConstraint(QLayout::SetMinimumSize);
    m_computerSelectPanelButton = makePanelButton(QStringLiteral("computerSelectPanelButton"),
                                                  QStringLiteral(":/master/computers.png"),
                                                  tr("Locations && computers"), m_panelButtons);
    m_screenshotManagementPanelButton =
        makePanelButton(QStringLiteral("screenshotManagementPanelButton"), QStringLiteral(":/master/camera-photo.png"),
                        tr("Screenshots"), m_panelButtons);
    m_slideshowPanelButton = makePanelButton(QStringLiteral("slideshowPanelButton"),
                                             QStringLiteral(":/master/computer-slideshow.png"), tr("Slideshow"),
                                             m_panelButtons);
    m_spotlightPanelButton = makePanelButton(QStringLiteral("spotlightPanelButton"),
                                             QStringLiteral(":/master/spotlight.png"), tr("Spotlight"), m_panelButtons);
    for (auto* button : {m_computerSelectPanelButton, m_screenshotManagementPanelButton, m_slideshowPanelButton,
                         m_spotlightPanelButton}) {
        panelButtonsLayout->addWidget(button);
    }

    setCentralWidget(m_centralWidget);

    // Only created here; the constructor fills the tool bar once the features are known.
    m_toolBar = new MainToolBar(this);
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    addToolBar(Qt::TopToolBarArea, m_toolBar);

    auto* bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("statusBar"));
    setStatusBar(bar);
}

bool MainWindow::initAuthentication()
{
    auto* core = CorlanCore::instance();
    // Only key-file authentication gets a box that explains the failure; any other failing method
    // just returns false.
    if (core->initAuthentication()) {
        return true;
    }

    if (core->configuration()->authenticationMethod() == CorlanCore::AuthenticationMethod::KeyFileAuthentication) {
        QMessageBox::information(nullptr, tr("Authentication impossible"), LbxUserConfig::describeKeyProblem());
    }
    return false;
}

bool MainWindow::initAccessControl()
{
    auto* core = CorlanCore::instance();
    // With access control for the master switched off, nobody is checked.
    if (!core->configuration()->accessControlForMasterEnabled()) {
        return true;
    }

    const auto* credentials = core->credentials();
    // Entered logon credentials name the user; otherwise the login name of the current desktop
    // user is checked.
    const auto user = credentials->hasCredentials(AuthenticationCredentials::Type::Logon)
                          ? credentials->logonUsername()
                          : core->platformPlugin()->userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName);

    // Checked against the local host address; only an explicit Deny stops the start, and any other
    // result lets it go on.
    const auto result = core->builtinFeatures()->accessControlProvider().checkAccess(
        user, QHostAddress(QHostAddress::LocalHost).toString(), {});
    if (result.access != AccessControlProvider::Access::Deny) {
        return true;
    }

    qWarning() << CorlanCore::shortenFuncinfo("static bool MainWindow::initAccessControl()").constData() << "user"
               << user << "is not allowed to access computers";
    QMessageBox::critical(nullptr, tr("Access denied"),
                          tr("According to the local configuration you're not allowed to access computers in the "
                             "network. Please log in with a different account or let your system administrator check "
                             "the local configuration."));
    return false;
}

ComputerControlInterfaceList MainWindow::selectedComputerControlInterfaces() const
{
    return m_computerMonitoringWidget->selectedComputerControlInterfaces();
}

// Stored values are splitter sizes whose sign marks visibility. For example, [-250, 400, 900]
// hides the first widget and unchecks its button, yet still gives it 250 so it reopens at that
// size; a value of 0 hides as well. Each widget is resized to the value and records it as its
// original size, so a later save knows the size even if the widget is never laid out.
void MainWindow::restoreSplitterState(QSplitter* splitter)
{
    const auto states = m_master.userConfig().splitterStates().value(splitter->objectName()).toArray();
    QList<int> sizes;
    for (int i = 0; i < states.size(); ++i) {
        const auto value = states[i].toInt();
        auto* widget = splitter->widget(i);
        for (const auto& entry : std::as_const(m_panels)) {
            if (entry.panel == widget) {
                entry.panel->setVisible(value > 0);
                entry.button->setChecked(value > 0);
            }
        }
        // When there are more stored values than widgets, the extras still go into sizes, and
        // setSizes ignores the extra entries.
        if (widget != nullptr) {
            if (splitter->orientation() == Qt::Horizontal) {
                widget->resize(std::abs(value), widget->height());
            } else {
                widget->resize(widget->width(), std::abs(value));
            }
            widget->setProperty(OriginalSizeProperty, widget->size());
        }
        sizes.append(std::abs(value));
    }
    splitter->setSizes(sizes);
}

// The inverse of restoreSplitterState, keyed by each splitter's object name, so those names must
// stay distinct. A widget that is hidden or has no area is written as minus its last known extent,
// and that extent is subtracted from every later size. For example, with the first panel hidden at
// an original width of 250 and sizes [0, 300, 1000], the stored array is [-250, 50, 750].
QJsonObject MainWindow::splitterStates() const
{
    QJsonObject states;
    for (const auto* splitter : findChildren<QSplitter*>()) {
        const auto horizontal = splitter->orientation() == Qt::Horizontal;
        const auto sizes = splitter->sizes();
        QJsonArray values;
        int hidden = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            const auto* widget = splitter->widget(i);
            const auto geometry = widget->geometry();
            const auto originalSize = widget->property(OriginalSizeProperty).toSize();
            // A hidden panel keeps its last geometry in the splitter, so it counts as empty too:
            // otherwise it would be stored with a positive size and shown at the next start.
            if ((geometry.width() <= 0 || geometry.height() <= 0 || widget->isHidden()) &&
                originalSize.width() > 0 && originalSize.height() > 0) {
                const auto extent = horizontal ? originalSize.width() : originalSize.height();
                values.append(-extent);
                hidden += extent;
            } else {
                values.append(sizes[i] - hidden);
            }
        }
        states[splitter->objectName()] = values;
    }
    return states;
}

void MainWindow::reloadComputers()
{
    // The directory is updated first so the list model reloads from its new contents; without a
    // configured directory, only the list reloads.
    if (auto* directory = CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()) {
        directory->update();
    }
    m_master.computerControlListModel()->reload();
}

void MainWindow::addFeaturesToToolBar()
{
    // Meta features get no button.
    for (const auto& feature : m_master.features()) {
        if (feature.flags().testFlag(Feature::Flag::Meta)) {
            continue;
        }

        auto* button = new ToolButton(QIcon(feature.iconUrl()), feature.displayName(), feature.displayNameActive(),
                                      feature.description(), feature.shortcut());
        button->setObjectName(feature.name());
        button->addTo(m_toolBar);

        // The feature is captured by value. After it runs, the monitoring button is checked again
        // whenever the master is back in monitoring mode. A mode feature also rebuilds the menus,
        // since a checked mode button gets none.
        connect(button, &QToolButton::clicked, this, [this, feature]() {
            m_master.runFeature(feature);
            if (m_master.currentMode() == monitoringModeFeature().uid()) {
                checkMonitoringModeButton();
            }
            if (feature.flags().testFlag(Feature::Flag::Mode)) {
                rebuildSubFeatureMenus();
            }
        });

        // Mode buttons are checkable and share the exclusive group, so checking one unchecks the
        // button of the previous mode.
        if (feature.flags().testFlag(Feature::Flag::Mode)) {
            button->setCheckable(true);
            m_modeButtonGroup->addButton(button, buttonId(feature.uid()));
        }
    }
}

void MainWindow::rebuildSubFeatureMenus()
{
    for (const auto& feature : m_master.features()) {
        // Features without a button are skipped because no child of the tool bar carries their
        // name.
        if (auto* button = m_toolBar->findChild<QToolButton*>(feature.name())) {
            addSubFeaturesToToolButton(button, feature);
        }
    }
}

void MainWindow::addSubFeaturesToToolButton(QToolButton* button, const Feature& parentFeature)
{
    // The old menu is deleted later rather than at once, because this can run from one of that
    // menu's own actions.
    if (auto* oldMenu = button->menu()) {
        oldMenu->close();
        oldMenu->deleteLater();
        button->setMenu(nullptr);
    }

    const auto subFeatures = m_master.subFeatures(parentFeature.uid());
    const auto parentIsMode = parentFeature.flags().testFlag(Feature::Flag::Mode);
    // No menu is built when there are no sub-features, or when the parent is a mode whose button
    // is checked; a click on that button then runs the feature instead of opening a menu.
    if (subFeatures.isEmpty() || (parentIsMode && button->isChecked())) {
        return;
    }

    auto* menu = new QMenu(button);
    menu->setObjectName(parentFeature.name());
    menu->setToolTipsVisible(true);

    for (const auto& subFeature : subFeatures) {
        auto* action = menu->addAction(QIcon(subFeature.iconUrl()), subFeature.displayName());
        action->setShortcut(subFeature.shortcut());
        action->setToolTip(subFeature.description());
        action->setObjectName(subFeature.uid().toString());
        if (subFeature.flags().testFlag(Feature::Flag::Option)) {
            action->setCheckable(true);
            action->setChecked(subFeature.flags().testFlag(Feature::Flag::Checked));
        }
        // A sub-feature of a mode that is not an option checks the parent's button. Menus are then
        // rebuilt from the master's current sub-features, which drops this menu once the button is
        // checked.
        connect(action, &QAction::triggered, this, [this, subFeature, parentIsMode, button]() {
            m_master.runFeature(subFeature);
            if (parentIsMode) {
                if (!subFeature.flags().testFlag(Feature::Flag::Option)) {
                    button->setChecked(true);
                }
                rebuildSubFeatureMenus();
            }
        });
    }

    button->setMenu(menu);
    // InstantPopup opens the menu on a click and does not trigger the button's own action.
    button->setPopupMode(QToolButton::InstantPopup);
}

void MainWindow::checkMonitoringModeButton()
{
    // Looks the button up by the same hash id it was grouped with; nothing happens if the
    // monitoring feature has no mode button.
    if (auto* button = m_modeButtonGroup->button(buttonId(monitoringModeFeature().uid()))) {
        button->setChecked(true);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Records the last non-empty size of each watched panel or splitter; a resize to an empty size
    // keeps the previous value. The event is passed on and never consumed.
    if (event->type() == QEvent::Resize && watched->isWidgetType()) {
        const auto size = static_cast<QResizeEvent*>(event)->size();
        if (size.width() > 0 && size.height() > 0) {
            watched->setProperty(OriginalSizeProperty, size);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_F5:
        reloadComputers();
        event->accept();
        break;
    case Qt::Key_F11:
        // XOR flips only the full-screen bit and keeps the other state bits as they are.
        setWindowState(windowState() ^ Qt::WindowFullScreen);
        event->accept();
        break;
    default:
        QMainWindow::keyPressEvent(event);
        break;
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    const auto& currentMode = m_master.currentMode();
    // Refused while any mode other than monitoring is running, unless closeForTermination has set
    // m_terminating.
    if (!m_terminating && currentMode != monitoringModeFeature().uid()) {
        const auto& feature = CorlanCore::instance()->featureManager()->feature(currentMode);
        QMessageBox::information(this, tr("Feature active"),
                                 tr("The feature \"%1\" is still active. Please stop it before closing Labrix.")
                                     .arg(feature.displayName()));
        event->ignore();
        return;
    }

    // Settings are only saved for a close that actually goes ahead.
    saveWindowSettings();

    QMainWindow::closeEvent(event);
}

void MainWindow::restoreClientGeometry(const QByteArray& savedGeometry)
{
    // Qt's restore takes a window whose guessed title bar would lie above the screen for lost and
    // moves it down by that guess (20 px), and shrinks one as large as the screen: without a window
    // manager, which adds no frame, the window then comes back lower and smaller than it was. The
    // window's own geometry, which the saved data holds as well, is put back as it was whenever it
    // lies on a screen; Qt's correction stays for one that would be off every screen.
    QDataStream stream(savedGeometry);
    // Qt writes saved geometry with the Qt 4.0 stream version, so it has to be read back with the
    // same version.
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 majorVersion = 0;
    quint16 minorVersion = 0;
    stream >> magic >> majorVersion >> minorVersion;
    // Only data of major version 3 or later carries the client rectangle read last below; anything
    // else is left to Qt's restore.
    if (magic != GeometryMagic || majorVersion < 3) {
        return;
    }
    QRect frameGeometry;
    QRect normalGeometry;
    qint32 screenNumber = 0;
    quint8 maximized = 0;
    quint8 fullScreen = 0;
    qint32 screenWidth = 0;
    QRect geometry;
    stream >> frameGeometry >> normalGeometry >> screenNumber >> maximized >> fullScreen >> screenWidth >> geometry;
    // Truncated data leaves the stream in an error state, and the restore stops there.
    if (stream.status() != QDataStream::Ok) {
        return;
    }

    const auto enlarged = maximized != 0 || fullScreen != 0;
    // A maximized or full-screen window is put back to its normal geometry, the one it returns to
    // when unmaximized; any other window gets its client rectangle.
    const auto wanted = enlarged ? normalGeometry : geometry;
    const auto screens = QGuiApplication::screens();
    // The rectangle must lie entirely within the available area of one screen. For example,
    // 100,100 1200x700 on a sole 1920x1040 area passes, while a rectangle reaching x = 2000 is
    // left to Qt.
    if (!wanted.isValid() || std::none_of(screens.begin(), screens.end(), [&wanted](const QScreen* screen) {
            return screen->availableGeometry().contains(wanted);
        })) {
        return;
    }

    const auto state = windowState();
    // The enlarged state is lifted while the geometry is set, so the rectangle becomes the normal
    // geometry, and then restored.
    if (enlarged) {
        setWindowState(state & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
    }
    setGeometry(wanted);
    if (enlarged) {
        setWindowState(state);
    }
}

void MainWindow::saveWindowSettings()
{
    auto& userConfig = m_master.userConfig();
    userConfig.setSplitterStates(splitterStates());
    // Base64 turns the binary state and geometry into strings for the configuration.
    userConfig.setWindowState(QString::fromLatin1(saveState().toBase64()));
    userConfig.setWindowGeometry(QString::fromLatin1(saveGeometry().toBase64()));
}

namespace
{

// Moves the message boxes of a window that show while it exists into the window's bottom right
// corner, above the status bar, where they hide the fewest thumbnails.
class CornerPlacement : public QObject
{
public:
    // Watches the events of every object in the application while it exists; the destructor
    // removes the filter, so the placement only lasts for the scope that creates it.
    explicit CornerPlacement(QMainWindow* window) :
        m_window(window)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    ~CornerPlacement() override
    {
        QCoreApplication::instance()->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only reacts to the Show of a QMessageBox whose parent is this window, and only while the
        // window is visible; the filter never consumes an event.
        auto* box = event->type() == QEvent::Show ? qobject_cast<QMessageBox*>(watched) : nullptr;
        if (box && box->parentWidget() == m_window && m_window->isVisible()) {
            // The box takes its final size in its own show handling, after this filter.
            QMetaObject::invokeMethod(
                box,
                [box, window = m_window]() {
                    // For example, a 1400x800 window with a 30 px status bar gives a corner at
                    // window point (1400, 770); a 400x150 box then moves to (984, 604), 16 px in
                    // from both edges.
                    constexpr int Margin = 16;
                    const auto corner = window->mapToGlobal(
                        QPoint(window->width(), window->height() - window->statusBar()->height()));
                    const auto size = box->frameGeometry().size();
                    box->move(corner.x() - size.width() - Margin, corner.y() - size.height() - Margin);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QMainWindow* const m_window;
};

}

void MainWindow::showTermsNotice()
{
    // In the middle of the window it would hide the thumbnails the teacher just came to see.
    const CornerPlacement placement(this);
    // The placement object lives only for this call, so only boxes shown while the notice runs are
    // moved.
    LbxUpdate::showTermsNoticeOnce(this);
}

void MainWindow::showAsSaved()
{
    // A saved geometry means the constructor has already placed the window, so a plain show keeps
    // it.
    if (!m_master.userConfig().windowGeometry().isEmpty()) {
        show();
        return;
    }
    // First start: the whole screen, also where no window manager maximises windows.
    if (const auto* screen = this->screen()) {
        setGeometry(screen->availableGeometry());
    }
    showMaximized();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // isVisibleTo only asks about the panel's own visibility relative to the window, which is
    // already set when its button was checked before the window showed.
    if (m_fitComputerSelectPanel && m_computerSelectPanel->isVisibleTo(this)) {
        QTimer::singleShot(0, this, &MainWindow::fitComputerSelectPanel);
    }
}

// Runs at most once, as the flag is cleared before resizing, so later toggles keep the width the
// user chooses. The width comes from the last splitter entry. For example, a panel hint of 320, a
// 1400 px window, a panel at 120 and a last entry of 1000 give missing = min(200, 1000) = 200,
// which leaves 320 and 800.
void MainWindow::fitComputerSelectPanel()
{
    auto* splitter = findChild<QSplitter*>(QStringLiteral("MainSplitter"));
    const auto index = splitter ? splitter->indexOf(m_computerSelectPanel) : -1;
    if (!m_fitComputerSelectPanel || index < 0 || !m_computerSelectPanel->isVisible()) {
        return;
    }
    m_fitComputerSelectPanel = false;

    // Its contents' width, but never more than half of the window: the thumbnails come first.
    const auto wanted = qMin(m_computerSelectPanel->sizeHint().width(), width() / 2);
    auto sizes = splitter->sizes();
    const auto monitoringIndex = int(sizes.size()) - 1;
    const auto missing = qMin(wanted - sizes[index], sizes[monitoringIndex]);
    // Nothing changes when the panel is already wide enough, or when the panel is itself the last
    // entry.
    if (missing <= 0 || monitoringIndex == index) {
        return;
    }
    sizes[index] += missing;
    sizes[monitoringIndex] -= missing;
    splitter->setSizes(sizes);
}

void MainWindow::closeForTermination()
{
    // Set first so that closeEvent skips the check for an active feature.
    m_terminating = true;
    if (isVisible()) {
        close();
    } else {
        // A window that is not visible is not closed here; its settings are saved directly
        // instead.
        saveWindowSettings();
    }
    // Also ends a modal box's loop, and a start whose window was never shown.
    QCoreApplication::quit();
}

void MainWindow::showAboutDialog()
{
    // A modal dialog on the stack, destroyed when exec returns.
    AboutDialog(this).exec();
}

bool MainWindow::loadComputerPositions(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }

    // Path UI, ComputerPositions, JsonStoreArray. A missing key or an unparsable file yields an
    // empty array, which is still loaded and still turns custom positions on.
    const auto positions = QJsonDocument::fromJson(file.readAll())
                               .object()
                               .value(QStringLiteral("UI"))
                               .toObject()
                               .value(QStringLiteral("ComputerPositions"))
                               .toObject()
                               .value(QStringLiteral("JsonStoreArray"))
                               .toArray();

    m_computerMonitoringWidget->loadPositions(positions);
    m_computerMonitoringWidget->setUseCustomComputerPositions(true);
    m_computerMonitoringWidget->doItemsLayout();
    return true;
}

bool MainWindow::saveComputerPositions(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }

    const QJsonObject document{
        {QStringLiteral("UI"),
         QJsonObject{{QStringLiteral("ComputerPositions"),
                      QJsonObject{{QStringLiteral("JsonStoreArray"), m_computerMonitoringWidget->savePositions()}}}}}};
    const auto data = QJsonDocument(document).toJson(QJsonDocument::Indented);
    // Counts as success only if every byte was written.
    return file.write(data) == data.size();
}

void MainWindow::chooseComputerPositionsToLoad()
{
    const auto fileName = QFileDialog::getOpenFileName(this, tr("Load computer positions"), QDir::homePath(),
                                                       tr("JSON files (*.json)"));
    // An empty name means the dialog was cancelled.
    if (!fileName.isEmpty()) {
        loadComputerPositions(fileName);
    }
}

void MainWindow::chooseComputerPositionsToSave()
{
    const auto fileName = QFileDialog::getSaveFileName(this, tr("Save computer positions"), QDir::homePath(),
                                                       tr("JSON files (*.json)"));
    if (!fileName.isEmpty()) {
        saveComputerPositions(fileName);
    }
}
