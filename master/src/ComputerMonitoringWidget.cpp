/*
 * Implements the thumbnail grid on top of a list view in icon mode. It connects the widget to the
 * shared view base and the master's monitoring model. The context menu is rebuilt from the
 * master's features on each request, and choosing an entry runs the feature through the base.
 * Holding the left button on a connected computer opens an enlarged view after a short delay, and
 * releasing or moving the mouse closes it again. A few mouse moves are ignored right after it
 * opens. Resizes, show events and row changes restart the base's timer, which ends in
 * performIconSizeAutoAdjust growing and shrinking the thumbnails until the scroll bars just
 * disappear.
 */
#include "ComputerMonitoringWidget.h"

#include <QCoreApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include "ComputerControlListModel.h"
#include "ComputerItemDelegate.h"
#include "ComputerMonitoringModel.h"
#include "ComputerZoomWidget.h"
#include "CorlanConfiguration.h"
#include "CorlanMaster.h"
#include "FeatureManager.h"

ComputerMonitoringWidget::ComputerMonitoringWidget(QWidget* parent) :
    FlexibleListView(parent),
    ComputerMonitoringView(),
    m_featureMenu(new QMenu(this)),
    m_layoutTimer(new QTimer(this))
{
    m_layoutTimer->setSingleShot(true);
    m_layoutTimer->setInterval(LayoutDelay);

    const auto* configuration = CorlanCore::instance()->configuration();

    setContextMenuPolicy(Qt::CustomContextMenu);
    setAcceptDrops(true);
    setDragEnabled(true);
    // Only drops are accepted from outside. Dragging stays enabled so thumbnails can be moved
    // inside the view when custom positions are on.
    setDragDropMode(QAbstractItemView::DropOnly);
    setDefaultDropAction(Qt::MoveAction);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setSpacing(configuration->computerMonitoringThumbnailSpacing());
    setViewMode(QListView::IconMode);
    setUniformItemSizes(true);
    setSelectionRectVisible(true);

    const auto fullLengthLabels =
        configuration->computerMonitoringGridSizingMode() == ComputerListModel::GridSizingMode::FullLengthLabels;
    setTextElideMode(fullLengthLabels ? Qt::ElideNone : Qt::ElideRight);
    // With full-length labels nothing is cut off, and the delegate is told so. Otherwise long
    // names end in an ellipsis.
    setItemDelegate(new ComputerItemDelegate(fullLengthLabels, this));

    setUidRole(ComputerControlListModel::UidRole);

    connect(this, &QAbstractItemView::doubleClicked, this, &ComputerMonitoringWidget::runDoubleClickFeature);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](QPoint pos) { showContextMenu(mapToGlobal(pos)); });
    if (dataModel() != nullptr) {
        // Size hint changes restart a 250 ms timer, so many thumbnails changing size at once cause
        // one relayout.
        connect(dataModel(), &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                    if (roles.contains(Qt::SizeHintRole)) {
                        m_layoutTimer->start();
                    }
                });
    }
    connect(m_layoutTimer, &QTimer::timeout, this, &ComputerMonitoringWidget::doItemsLayout);

    // The base connections and stored settings are applied before the model is attached. Without a
    // master the model stays null.
    initializeView(this);

    setModel(dataModel());
}

ComputerMonitoringWidget::~ComputerMonitoringWidget()
{
    // Closes an open enlarged view so it does not outlive the grid.
    hideComputerZoomWidget();
}

ComputerControlInterfaceList ComputerMonitoringWidget::selectedComputerControlInterfaces() const
{
    ComputerControlInterfaceList computers;
    // No model or selection yet gives an empty list, and the base then falls back to all filtered
    // computers.
    if (model() == nullptr || selectionModel() == nullptr) {
        return computers;
    }
    const auto indexes = selectionModel()->selectedIndexes();
    computers.reserve(indexes.size());
    for (const auto& index : indexes) {
        // One entry per selected index. An index without a control interface gives a null pointer,
        // which consumers skip.
        computers.append(
            model()->data(index, ComputerControlListModel::ControlInterfaceRole).value<ComputerControlInterface::Pointer>());
    }
    return computers;
}

void ComputerMonitoringWidget::alignComputers()
{
    alignToGrid();
}

void ComputerMonitoringWidget::setColors(const QColor& backgroundColor, const QColor& textColor)
{
    auto pal = palette();
    // In dark mode the configured colors swap roles, so the background uses the text color and the
    // text uses the background color.
    const auto dark = CorlanCore::useDarkMode();
    pal.setBrush(QPalette::All, QPalette::Base, QBrush(dark ? textColor : backgroundColor));
    pal.setBrush(QPalette::All, QPalette::Text, QBrush(dark ? backgroundColor : textColor));
    setPalette(pal);
}

QJsonArray ComputerMonitoringWidget::saveComputerPositions()
{
    return savePositions();
}

bool ComputerMonitoringWidget::useCustomComputerPositions()
{
    return flexible();
}

void ComputerMonitoringWidget::loadComputerPositions(const QJsonArray& positions)
{
    loadPositions(positions);
}

void ComputerMonitoringWidget::setUseCustomComputerPositions(bool enabled)
{
    setFlexible(enabled);
    // Switching layouts changes how much room the thumbnails take, so a fitting pass is scheduled.
    iconSizeAutoAdjustTimer().start();
}

void ComputerMonitoringWidget::setIconSize(const QSize& size)
{
    QAbstractItemView::setIconSize(size);
}

bool ComputerMonitoringWidget::performIconSizeAutoAdjust()
{
    // A hidden widget has no meaningful scroll bars, so the pass is retried after the next timer
    // interval until the widget is shown.
    if (!isVisible()) {
        iconSizeAutoAdjustTimer().start();
        return false;
    }
    if (!ComputerMonitoringView::performIconSizeAutoAdjust()) {
        return false;
    }

    // Keeps resizeEvent from scheduling new passes while this pass changes the layout itself.
    m_iconSizeAutoAdjustRunning = true;

    auto size = iconSize().width();
    setComputerScreenSize(size);
    // Processing events lets the layout and the scroll bars update before they are checked again.
    QCoreApplication::processEvents();

    // Grows in steps of 20 until a scroll bar appears or the width passes 999. For example, 150
    // becomes 170, then 190, and so on.
    while (!verticalScrollBar()->isVisible() && !horizontalScrollBar()->isVisible() && size <= 999) {
        size += 20;
        setComputerScreenSize(size);
        QCoreApplication::processEvents();
    }

    while ((verticalScrollBar()->isVisible() || horizontalScrollBar()->isVisible()) && size > MinimumComputerScreenSize) {
        // The shrink step follows how far the content overflows, capped at a tenth of the size and
        // at least 5. For example, size 300 with a scroll maximum of 400 gives 80, capped to 30,
        // so the next size is 270.
        auto step = qMax(horizontalScrollBar()->maximum(), verticalScrollBar()->maximum()) / 5;
        step = qMin(step, size / 10);
        step = qMax(step, 5);
        size -= step;
        setComputerScreenSize(size);
        QCoreApplication::processEvents();
    }

    // Reports the size this pass ended at, for example to update a size control.
    Q_EMIT computerScreenSizeAdjusted(size);
    m_iconSizeAutoAdjustRunning = false;
    return true;
}

ComputerZoomWidget* ComputerMonitoringWidget::computerZoomWidget() const
{
    return m_computerZoomWidget.data();
}

void ComputerMonitoringWidget::setIgnoreWheelEvent(bool enabled)
{
    m_ignoreWheelEvent = enabled;
}

void ComputerMonitoringWidget::setUpAsPanelView()
{
    setAutoAdjustIconSize(false);
    setUseCustomComputerPositions(false);
    setAcceptDrops(false);
    setDragEnabled(false);
    setIgnoreWheelEvent(true);
}

QSize ComputerMonitoringWidget::fillingIconSize() const
{
    // For example, spacing 5 gives a margin of 20. An 800 by 600 view with a 16-pixel font then
    // gives 780 by 564.
    const auto margin = 2 * spacing() + 10;
    return {width() - margin, height() - fontMetrics().height() - margin};
}

void ComputerMonitoringWidget::showContextMenu(QPoint globalPos)
{
    populateFeatureMenu(selectedComputerControlInterfaces());
    m_featureMenu->exec(globalPos);
}

void ComputerMonitoringWidget::populateFeatureMenu(const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Rebuilt on every request, so the entries always match the current features and their active
    // state.
    m_featureMenu->clear();
    if (master() == nullptr) {
        return;
    }

    const auto& featureManager = *CorlanCore::instance()->featureManager();
    Plugin::Uid previousPluginUid;

    for (const auto& feature : master()->features()) {
        if (feature.flags().testFlag(Feature::Flag::Meta)) {
            continue;
        }

        const auto pluginUid = featureManager.pluginUid(feature.uid());
        // A separator goes between features of different plug-ins. It is never placed before the
        // first entry or before a mode feature, so modes stay together.
        if (!previousPluginUid.isNull() && pluginUid != previousPluginUid &&
            !feature.flags().testFlag(Feature::Flag::Mode)) {
            m_featureMenu->addSeparator();
        }
        previousPluginUid = pluginUid;

        // An active feature with its own active label gets a single entry with that label, even if
        // it has sub-features, so choosing it runs the feature itself.
        if (!feature.displayNameActive().isEmpty() &&
            isFeatureOrSubFeatureActive(computerControlInterfaces, feature.uid())) {
            addFeatureToMenu(feature, feature.displayNameActive());
            continue;
        }

        const auto subFeatures = master()->subFeatures(feature.uid());
        if (subFeatures.isEmpty()) {
            addFeatureToMenu(feature, feature.displayName());
        } else {
            addSubFeaturesToMenu(feature, subFeatures, feature.displayName());
        }
    }
}

void ComputerMonitoringWidget::addFeatureToMenu(const Feature& feature, const QString& label)
{
    auto* action = m_featureMenu->addAction(QIcon(feature.iconUrl()), label);
    // The feature is captured by value, so the action still works after the loop. Clearing the
    // menu on the next build removes these actions.
    connect(action, &QAction::triggered, this, [this, feature]() { runFeature(feature); });
}

void ComputerMonitoringWidget::addSubFeaturesToMenu(const Feature& parentFeature, const FeatureList& subFeatures,
                                                    const QString& label)
{
    auto* menu = m_featureMenu->addMenu(QIcon(parentFeature.iconUrl()), label);
    for (const auto& subFeature : subFeatures) {
        auto* action = menu->addAction(QIcon(subFeature.iconUrl()), subFeature.displayName());
        // Sub-feature shortcuts are shown on their menu entries.
        action->setShortcut(subFeature.shortcut());
        connect(action, &QAction::triggered, this, [this, subFeature]() { runFeature(subFeature); });
    }
}

void ComputerMonitoringWidget::runDoubleClickFeature(const QModelIndex& index)
{
    const auto& feature =
        CorlanCore::instance()->featureManager()->feature(CorlanCore::instance()->configuration()->computerDoubleClickFeature());
    // A feature without any flags is not run. Otherwise the clicked computer is added to the
    // selection that runFeature reads.
    if (index.isValid() && index.model() != nullptr && feature.flags() != Feature::Flags()) {
        selectionModel()->select(index, QItemSelectionModel::SelectCurrent);
        runFeature(feature);
    }
}

void ComputerMonitoringWidget::showComputerZoomWidget()
{
    m_mousePressAndHoldTimer.stop();
    const auto computers = selectedComputerControlInterfaces();
    // Opens only for exactly one selected computer that is connected and has a valid framebuffer,
    // and only when no enlarged view is open yet.
    if (m_computerZoomWidgetShown || computers.size() != 1 || computers.first().isNull() ||
        computers.first()->state() != ComputerControlInterface::State::Connected ||
        !computers.first()->hasValidFramebuffer()) {
        return;
    }

    m_computerZoomWidgetShown = true;
    // The next three mouse moves are ignored, so moves caused by the new window appearing do not
    // close it at once.
    m_ignoreMouseMoveEvents = SuppressedMouseMoves;
    delete m_computerZoomWidget;
    m_computerZoomWidget = new ComputerZoomWidget(computers.first());
    connect(m_computerZoomWidget, &ComputerZoomWidget::keypressInComputerZoomWidget, this,
            &ComputerMonitoringWidget::suppressMouseMoves);
}

void ComputerMonitoringWidget::hideComputerZoomWidget()
{
    // Safe to call when nothing is open, which the destructor relies on.
    m_computerZoomWidgetShown = false;
    m_ignoreMouseMoveEvents = 0;
    if (m_computerZoomWidget) {
        disconnect(m_computerZoomWidget, &ComputerZoomWidget::keypressInComputerZoomWidget, this,
                   &ComputerMonitoringWidget::suppressMouseMoves);
        // The window is closed and deleted here, and the guarded pointer becomes null.
        m_computerZoomWidget->close();
        delete m_computerZoomWidget;
        m_computerZoomWidget = nullptr;
    }
}

void ComputerMonitoringWidget::suppressMouseMoves()
{
    m_ignoreMouseMoveEvents = SuppressedMouseMoves;
}

void ComputerMonitoringWidget::mousePressEvent(QMouseEvent* event)
{
    // A left press on a thumbnail starts the press-and-hold timer. Releasing or moving before 500
    // ms stops it, so no enlarged view opens.
    if (event->button() == Qt::LeftButton) {
        const auto index = indexAt(event->position().toPoint());
        if (index.isValid() && !m_computerZoomWidgetShown) {
            m_mousePressAndHoldTimer.setInterval(PressAndHoldDelay);
            m_mousePressAndHoldTimer.start();
            // The connection removes itself after firing once.
            connect(&m_mousePressAndHoldTimer, &QTimer::timeout, this, &ComputerMonitoringWidget::showComputerZoomWidget,
                    Qt::SingleShotConnection);
        }
    }
    QAbstractItemView::mousePressEvent(event);
}

void ComputerMonitoringWidget::mouseReleaseEvent(QMouseEvent* event)
{
    m_mousePressAndHoldTimer.stop();
    if (m_computerZoomWidgetShown) {
        hideComputerZoomWidget();
    }
    QListView::mouseReleaseEvent(event);
}

void ComputerMonitoringWidget::mouseMoveEvent(QMouseEvent* event)
{
    m_mousePressAndHoldTimer.stop();
    // While the counter is above zero, moves are used up here and neither close the enlarged view
    // nor reach the list view.
    if (m_ignoreMouseMoveEvents > 0) {
        --m_ignoreMouseMoveEvents;
        event->accept();
        return;
    }
    if (m_computerZoomWidgetShown) {
        hideComputerZoomWidget();
    }
    QListView::mouseMoveEvent(event);
}

void ComputerMonitoringWidget::wheelEvent(QWheelEvent* event)
{
    if (!m_ignoreWheelEvent && event->modifiers().testFlag(Qt::ControlModifier)) {
        // One wheel notch reports 120, which becomes 15 pixels. For example, a 150-pixel icon
        // grows to 165, and the base then clamps the result.
        setComputerScreenSize(iconSize().width() + event->angleDelta().y() / 8);
        Q_EMIT computerScreenSizeAdjusted(computerScreenSize());
        event->accept();
        return;
    }
    QListView::wheelEvent(event);
}

void ComputerMonitoringWidget::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    // Resizes caused by the fitting pass itself do not schedule another pass.
    if (!m_iconSizeAutoAdjustRunning) {
        iconSizeAutoAdjustTimer().start();
    }
}

void ComputerMonitoringWidget::showEvent(QShowEvent* event)
{
    // Only shows triggered by the application schedule fitting, not ones coming from the window
    // system such as restoring a minimized window.
    if (!event->spontaneous()) {
        iconSizeAutoAdjustTimer().start();
    }
    QListView::showEvent(event);
}
