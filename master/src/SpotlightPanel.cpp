/*
 * Lets the operator pick computers from the main monitoring widget into a SpotlightModel and watch
 * them in a view of their own. A stacked widget shows a help page while no row is shown and the
 * view once rows are there. Computers come in through the add button or a middle click in the main
 * widget, and leave through the remove button or a middle click in the panel's view. The realtime
 * button sets the model's update mode and stores it in the user configuration. Whenever the view
 * page comes up, and on each resize, the icon size is made to fill the view.
 */
#include "SpotlightPanel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "ComputerControlListModel.h"
#include "ComputerMonitoringModel.h"
#include "ComputerMonitoringWidget.h"
#include "CorlanCore.h"
#include "PanelIcons.h"
#include "SpotlightModel.h"
#include "UserConfig.h"

SpotlightPanel::SpotlightPanel(UserConfig& config, ComputerMonitoringWidget* computerMonitoringWidget, QWidget* parent) :
    QWidget(parent),
    m_ui(new Form),
    m_config(config),
    m_computerMonitoringWidget(computerMonitoringWidget),
    m_model(new SpotlightModel(computerMonitoringWidget->dataModel(), this))
{
    setupUi();

    auto* view = m_ui->monitoringWidget;
    view->setUpAsPanelView();
    view->setModel(m_model);

    if (CorlanCore::useDarkMode()) {
        m_ui->addButton->setIcon(QIcon(QStringLiteral(":/core/go-up-dark.png")));
        m_ui->removeButton->setIcon(QIcon(QStringLiteral(":/core/go-down-dark.png")));
        m_ui->realtimeViewButton->setIcon(PanelIcons::onOff(QStringLiteral(":/master/update-realtime-disabled-dark.png"),
                                                            QStringLiteral(":/master/update-realtime-enabled-dark.png")));
    }

    connect(m_ui->addButton, &QToolButton::clicked, this, &SpotlightPanel::addSelectedComputers);
    connect(m_ui->removeButton, &QToolButton::clicked, this, &SpotlightPanel::removeSelectedComputers);
    connect(m_ui->realtimeViewButton, &QToolButton::toggled, this, &SpotlightPanel::setRealtimeUpdates);
    // pressed fires for any mouse button; the slots act only while the middle button is held.
    connect(m_computerMonitoringWidget, &QAbstractItemView::pressed, this, &SpotlightPanel::addOnMiddleButton);
    connect(view, &QAbstractItemView::pressed, this, &SpotlightPanel::removeOnMiddleButton);
    // This only switches to help. Going back to the view is left to adding and to
    // computersRefreshed, which also refit the icon size.
    const auto showHelpWhenEmpty = [this]() {
        if (m_model->rowCount() < 1) {
            m_ui->stackedWidget->setCurrentWidget(m_ui->helpPage);
        }
    };
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, showHelpWhenEmpty);
    // A reload of the computer list removes no rows one by one; the view must not stay empty then.
    connect(m_model, &QAbstractItemModel::modelReset, this, showHelpWhenEmpty);
    // After the model followed a reload, its rows may have gone or come back, so the page is
    // chosen again. The icon size is refitted only when the view page is newly shown.
    connect(m_model, &SpotlightModel::computersRefreshed, this, [this]() {
        if (m_model->rowCount() < 1) {
            m_ui->stackedWidget->setCurrentWidget(m_ui->helpPage);
        } else if (m_ui->stackedWidget->currentWidget() != m_ui->viewPage) {
            m_ui->stackedWidget->setCurrentWidget(m_ui->viewPage);
            adjustIconSize();
        }
    });

    // setupUi left the button checked. For a stored false, setChecked emits toggled, which calls
    // this slot once more with the same value; that second setChecked emits nothing, so the calls
    // end there.
    setRealtimeUpdates(m_config.spotlightRealtime());
}

SpotlightPanel::~SpotlightPanel()
{
    delete m_ui;
}

void SpotlightPanel::addSelectedComputers()
{
    const auto computers = m_computerMonitoringWidget->selectedComputerControlInterfaces();
    // The main widget has no selected computer, so the user is told and nothing changes.
    if (computers.isEmpty()) {
        QMessageBox::information(this, tr("Spotlight"), tr("Please select at least one computer to add."),
                                 QMessageBox::Ok);
        return;
    }

    // addComputer ignores null handles and sets each added handle to the model's current update
    // mode.
    for (const auto& controlInterface : computers) {
        m_model->addComputer(controlInterface);
    }

    // A view on the hidden page may hold an outdated size, so its icon size is fitted when the
    // page comes up.
    if (m_ui->stackedWidget->currentWidget() != m_ui->viewPage) {
        m_ui->stackedWidget->setCurrentWidget(m_ui->viewPage);
        adjustIconSize();
    }
}

void SpotlightPanel::removeSelectedComputers()
{
    const auto indexes = m_ui->monitoringWidget->selectionModel()->selectedIndexes();
    if (indexes.isEmpty()) {
        QMessageBox::information(this, tr("Spotlight"), tr("Please select at least one computer to remove."),
                                 QMessageBox::Ok);
        return;
    }

    // The handles are collected first because each removal re-runs the filter, which removes rows
    // and can leave the remaining selected indexes stale.
    ComputerControlInterfaceList computers;
    for (const auto& index : indexes) {
        computers.append(
            m_model->data(index, ComputerControlListModel::ControlInterfaceRole).value<ComputerControlInterface::Pointer>());
    }
    // The help page returns through the rowsRemoved connection once the last row goes.
    for (const auto& controlInterface : std::as_const(computers)) {
        m_model->removeComputer(controlInterface);
    }
}

void SpotlightPanel::setRealtimeUpdates(bool enabled)
{
    m_model->setRealtime(enabled);
    m_config.setSpotlightRealtime(enabled);
    // Keeps the button in step when the call comes from the constructor rather than from the
    // button.
    m_ui->realtimeViewButton->setChecked(enabled);
}

void SpotlightPanel::addOnMiddleButton(const QModelIndex& index)
{
    if (QGuiApplication::mouseButtons().testFlag(Qt::MiddleButton)) {
        // The pressed computer is selected so that addSelectedComputers includes it.
        m_computerMonitoringWidget->selectionModel()->select(index, QItemSelectionModel::SelectCurrent);
        addSelectedComputers();
    }
}

void SpotlightPanel::removeOnMiddleButton(const QModelIndex& index)
{
    if (QGuiApplication::mouseButtons().testFlag(Qt::MiddleButton)) {
        m_ui->monitoringWidget->selectionModel()->select(index, QItemSelectionModel::SelectCurrent);
        removeSelectedComputers();
    }
}

void SpotlightPanel::adjustIconSize()
{
    auto* view = m_ui->monitoringWidget;
    // The monitoring widget works out an icon size that fills it, and the model then renders
    // images at that size.
    view->setIconSize(view->fillingIconSize());
    m_model->setImageSize(view->iconSize());
}

void SpotlightPanel::resizeEvent(QResizeEvent* event)
{
    adjustIconSize();
    QWidget::resizeEvent(event);
}

void SpotlightPanel::setupUi()
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("SpotlightPanel"));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 4, 0, 0);

    m_ui->stackedWidget = new QStackedWidget(this);
    m_ui->stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    // Stretch 1 gives the pages all the height the button bar does not take.
    layout->addWidget(m_ui->stackedWidget, 1);

    // Created without a parent; addWidget on the stacked widget takes it over.
    m_ui->helpPage = new QWidget;
    m_ui->helpPage->setObjectName(QStringLiteral("helpPage"));
    auto* helpLayout = new QVBoxLayout(m_ui->helpPage);
    helpLayout->setContentsMargins(0, 0, 0, 0);
    m_ui->helpLabel =
        new QLabel(tr("Add computers by clicking with the middle mouse button or clicking the first button below."),
                   m_ui->helpPage);
    m_ui->helpLabel->setObjectName(QStringLiteral("helpLabel"));
    auto font = m_ui->helpLabel->font();
    font.setPointSize(20);
    m_ui->helpLabel->setFont(font);
    auto palette = m_ui->helpLabel->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(128, 128, 128));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(128, 128, 128));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(119, 120, 120));
    m_ui->helpLabel->setPalette(palette);
    m_ui->helpLabel->setAlignment(Qt::AlignCenter);
    m_ui->helpLabel->setWordWrap(true);
    m_ui->helpLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    helpLayout->addWidget(m_ui->helpLabel);
    m_ui->stackedWidget->addWidget(m_ui->helpPage);

    m_ui->viewPage = new QWidget;
    m_ui->viewPage->setObjectName(QStringLiteral("viewPage"));
    auto* viewLayout = new QVBoxLayout(m_ui->viewPage);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    m_ui->monitoringWidget = new ComputerMonitoringWidget(m_ui->viewPage);
    m_ui->monitoringWidget->setObjectName(QStringLiteral("monitoringWidget"));
    viewLayout->addWidget(m_ui->monitoringWidget);
    m_ui->stackedWidget->addWidget(m_ui->viewPage);
    // The panel starts on the help page because the model holds no computers yet.
    m_ui->stackedWidget->setCurrentWidget(m_ui->helpPage);

    m_ui->widget = new QWidget(this);
    m_ui->widget->setObjectName(QStringLiteral("widget"));
    auto* bar = new QHBoxLayout(m_ui->widget);
    bar->setContentsMargins(4, 4, 4, 0);
    layout->addWidget(m_ui->widget);

    m_ui->addButton = PanelIcons::toolButton(m_ui->widget, QStringLiteral("addButton"), QStringLiteral(":/core/go-up.png"),
                                             tr("Add selected computers"));
    m_ui->removeButton = PanelIcons::toolButton(m_ui->widget, QStringLiteral("removeButton"),
                                                QStringLiteral(":/core/go-down.png"), tr("Remove selected computers"));
    m_ui->realtimeViewButton =
        PanelIcons::toolButton(m_ui->widget, QStringLiteral("realtimeViewButton"), QString(), tr("Update computers in realtime"));
    m_ui->realtimeViewButton->setIcon(PanelIcons::onOff(QStringLiteral(":/master/update-realtime-disabled.png"),
                                                        QStringLiteral(":/master/update-realtime-enabled.png")));
    m_ui->realtimeViewButton->setCheckable(true);
    // Checked here, then set from the stored setting by the constructor.
    m_ui->realtimeViewButton->setChecked(true);
    m_ui->durationLabel = new QLabel(m_ui->widget);
    m_ui->durationLabel->setObjectName(QStringLiteral("durationLabel"));

    bar->addWidget(m_ui->addButton);
    bar->addWidget(m_ui->removeButton);
    bar->addStretch(1);
    bar->addWidget(m_ui->realtimeViewButton);
    bar->addWidget(m_ui->durationLabel);
}
