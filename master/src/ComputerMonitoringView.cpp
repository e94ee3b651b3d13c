/*
 * Holds the parts of the monitoring views that need no widget. It finds the master object below
 * the core and keeps views and the master's models in step. It persists the operator's view
 * settings and runs features on the chosen computers. Every method that touches the master returns
 * early when none was found, so a view without a master shows nothing and stores nothing.
 * Icon-size fitting is debounced by a single-shot timer that the concrete widget restarts on
 * changes and that ends in performIconSizeAutoAdjust.
 */
#include "ComputerMonitoringView.h"

#include <QColor>

#include "ComputerControlListModel.h"
#include "ComputerMonitoringModel.h"
#include "CorlanConfiguration.h"
#include "CorlanMaster.h"
#include "FeatureManager.h"
#include "UserConfig.h"

namespace
{

CorlanMaster* findMaster()
{
    // The master is looked up once and kept for the view's lifetime. A view created before the
    // master exists stays without one for good.
    auto* core = CorlanCore::instance();
    auto* master = core != nullptr ? core->findChild<CorlanMaster*>() : nullptr;
    if (master == nullptr) {
        qCritical() << "ComputerMonitoringView: no master object below the core";
    }
    return master;
}

}

ComputerMonitoringView::ComputerMonitoringView() :
    m_master(findMaster())
{
    const auto* configuration = CorlanCore::instance()->configuration();
    // Fitting is on when either the global configuration or the operator's own settings ask for
    // it.
    m_autoAdjust = configuration->autoAdjustMonitoringIconSize() ||
                   (m_master != nullptr && m_master->userConfig().autoAdjustMonitoringIconSize());
    m_iconSizeAutoAdjustTimer.setInterval(IconSizeAdjustDelay);
    m_iconSizeAutoAdjustTimer.setSingleShot(true);
}

// self is the receiver for the connections, so they end when the widget is destroyed. Without a
// master nothing is connected and the view keeps its defaults.
void ComputerMonitoringView::initializeView(QObject* self)
{
    if (m_master == nullptr) {
        return;
    }
    QObject::connect(&m_iconSizeAutoAdjustTimer, &QTimer::timeout, self, [this]() { performIconSizeAutoAdjust(); });
    // Each insert or removal restarts the timer, so a burst of rows leads to one fitting pass 250
    // ms after the last change.
    QObject::connect(dataModel(), &QAbstractItemModel::rowsInserted, self,
                     [this]() { m_iconSizeAutoAdjustTimer.start(); });
    QObject::connect(dataModel(), &QAbstractItemModel::rowsRemoved, self,
                     [this]() { m_iconSizeAutoAdjustTimer.start(); });
    auto* listModel = m_master->computerControlListModel();
    QObject::connect(listModel, &ComputerControlListModel::computerScreenSizeChanged, self,
                     [this, listModel]() { setIconSize(listModel->computerScreenSize()); });

    const auto* configuration = CorlanCore::instance()->configuration();
    setColors(configuration->computerMonitoringBackgroundColor(), configuration->computerMonitoringTextColor());
    // setComputerScreenSize returns early when the stored size equals the current one, so the icon
    // size is also applied directly on the next line. Otherwise nothing would size the icons in
    // that case.
    setComputerScreenSize(m_master->userConfig().monitoringScreenSize());
    setIconSize(listModel->computerScreenSize());
    // Positions are loaded before custom positions are switched on, so the layout starts from the
    // stored places.
    loadComputerPositions(m_master->userConfig().computerPositions());
    setUseCustomComputerPositions(m_master->userConfig().useCustomComputerPositions());
    m_iconSizeAutoAdjustTimer.start();
}

void ComputerMonitoringView::saveConfiguration()
{
    if (m_master == nullptr) {
        return;
    }
    auto& userConfig = m_master->userConfig();
    // Any state filter other than None is stored as "powered on", matching the Connected filter
    // that setFilterPoweredOnComputers sets.
    userConfig.setFilterPoweredOnComputers(dataModel()->stateFilter() != VncConnection::State::None);
    userConfig.setFilterComputersWithLoggedOnUsers(dataModel()->filterNonEmptyUserLoginNames());
    userConfig.setComputerPositions(saveComputerPositions());
    userConfig.setUseCustomComputerPositions(useCustomComputerPositions());
}

QString ComputerMonitoringView::searchFilter() const
{
    return dataModel() != nullptr ? dataModel()->filterRegularExpression().pattern() : QString();
}

void ComputerMonitoringView::setSearchFilter(const QString& searchFilter)
{
    if (dataModel() != nullptr) {
        // The text is used as a regular-expression pattern, matched without regard to case as set
        // in the model.
        dataModel()->setFilterRegularExpression(searchFilter);
    }
}

void ComputerMonitoringView::setFilterPoweredOnComputers(bool enabled)
{
    if (dataModel() != nullptr) {
        dataModel()->setStateFilter(enabled ? VncConnection::State::Connected : VncConnection::State::None);
    }
}

void ComputerMonitoringView::setFilterComputersWithLoggedOnUsers(bool enabled)
{
    if (dataModel() != nullptr) {
        dataModel()->setFilterNonEmptyUserLoginNames(enabled);
    }
}

void ComputerMonitoringView::setComputerScreenSize(int size)
{
    if (size == m_computerScreenSize) {
        return;
    }
    // The equality check runs before clamping. For example, 1200 becomes 1000, and the new size is
    // stored in the user settings and passed on to the list model.
    m_computerScreenSize = qBound(MinimumComputerScreenSize, size, MaximumComputerScreenSize);
    if (m_master != nullptr) {
        m_master->userConfig().setMonitoringScreenSize(m_computerScreenSize);
        m_master->computerControlListModel()->updateComputerScreenSize();
    }
}

void ComputerMonitoringView::setAutoAdjustIconSize(bool enabled)
{
    m_autoAdjust = enabled;
    if (enabled) {
        performIconSizeAutoAdjust();
    }
}

ComputerMonitoringModel* ComputerMonitoringView::dataModel() const
{
    return m_master != nullptr ? m_master->computerMonitoringModel() : nullptr;
}

// Features run on the selected computers, or on all computers the filters let through when nothing
// is selected.
void ComputerMonitoringView::runFeature(const Feature& feature)
{
    if (m_master == nullptr) {
        return;
    }
    auto computers = selectedComputerControlInterfaces();
    if (computers.isEmpty()) {
        computers = static_cast<CorlanMasterInterface*>(m_master)->filteredComputerControlInterfaces();
    }

    auto& featureManager = *CorlanCore::instance()->featureManager();
    if (!feature.flags().testFlag(Feature::Flag::Mode)) {
        featureManager.startFeature(*m_master, feature, computers);
        return;
    }

    // A mode acts as a toggle. If it or a related feature is active on any target, all modes and
    // their sub-features are stopped. Otherwise only the other modes are stopped, and then this
    // one is started, so at most one mode is started per call.
    const auto active = isFeatureOrSubFeatureActive(computers, feature.uid());
    for (const auto& mode : m_master->features()) {
        if (mode.flags().testFlag(Feature::Flag::Mode) && (active || mode.uid() != feature.uid())) {
            featureManager.stopFeature(*m_master, mode, computers);
            for (const auto& subFeature : m_master->subFeatures(mode.uid())) {
                featureManager.stopFeature(*m_master, subFeature, computers);
            }
        }
    }

    if (!active) {
        featureManager.startFeature(*m_master, feature, computers);
    }
}

// True as soon as one computer has the feature or one of its related features active. Null entries
// are skipped, and an empty list gives false.
bool ComputerMonitoringView::isFeatureOrSubFeatureActive(const ComputerControlInterfaceList& computerControlInterfaces,
                                                         Feature::Uid featureUid) const
{
    const auto relatedFeatures = CorlanCore::instance()->featureManager()->relatedFeatures(featureUid);
    for (const auto& controlInterface : computerControlInterfaces) {
        if (controlInterface.isNull()) {
            continue;
        }
        const auto& active = controlInterface->activeFeatures();
        if (active.contains(featureUid)) {
            return true;
        }
        for (const auto& related : relatedFeatures) {
            if (active.contains(related.uid())) {
                return true;
            }
        }
    }
    return false;
}

// Stops the pending timer and only answers whether fitting may go ahead: it must be switched on, a
// model must exist, and it must have at least one row. Overrides do the actual resizing after
// calling this.
bool ComputerMonitoringView::performIconSizeAutoAdjust()
{
    m_iconSizeAutoAdjustTimer.stop();
    return m_autoAdjust && dataModel() != nullptr && dataModel()->rowCount() > 0;
}
