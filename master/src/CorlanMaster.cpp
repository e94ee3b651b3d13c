/*
 * Implements the master side's central object. It owns the user configuration, the computer
 * manager, the list of computer control interfaces with a sorted monitoring model on top, a
 * control interface for the local session, and the main window. It builds the feature list from
 * the plugins, starts features on the computers the monitoring model shows, tracks the active mode
 * and, when configured, restarts a computer's designated mode. Members are created in declaration
 * order with the main window last, and destruction first stops all features and briefly waits for
 * message queues to empty.
 */
#include "CorlanMaster.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include <algorithm>

#include "BuiltinFeatures.h"
#include "ComputerControlListModel.h"
#include "ComputerManager.h"
#include "ComputerMonitoringModel.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "LbxPairing.h"
#include "MainWindow.h"
#include "MonitoringMode.h"
#include "PluginManager.h"
#include "UserConfig.h"

namespace
{

Computer localSessionComputer()
{
    // Each run gets a fresh random uid for the local session, with host name "localhost" and the
    // IPv4 loopback address as text.
    return Computer(QUuid::createUuid(), QStringLiteral("localhost"), QHostAddress(QHostAddress::LocalHost).toString(),
                    QString(), QString());
}

int localSessionPort()
{
    const auto* core = CorlanCore::instance();
    // Example: a server port of 11100 and session id 2 give port 11102.
    return core->configuration()->corlanServerPort() + core->sessionId();
}

const Feature& monitoringModeFeature()
{
    return CorlanCore::instance()->builtinFeatures()->monitoringMode().monitoringModeFeature();
}

FeatureManager& featureManager()
{
    return *CorlanCore::instance()->featureManager();
}

bool isLocalComputer(const Computer& computer)
{
    // The stored text is tried as is first. If that fails, QHostAddress parses and rewrites it so
    // that other spellings of a local address are recognized. Text that does not parse is passed
    // as an empty string.
    if (LbxPairing::isLocalHost(computer.hostAddress())) {
        return true;
    }
    QHostAddress address;
    return LbxPairing::isLocalHost(address.setAddress(computer.hostAddress()) ? address.toString() : QString());
}

}

CorlanMaster::CorlanMaster(QObject* parent) :
    CorlanMasterInterface(parent),
    m_userConfig(new UserConfig(QStringLiteral("CorlanMaster"))),
    m_features(featureList()),
    m_computerManager(new ComputerManager(*m_userConfig, this)),
    m_computerControlListModel(new ComputerControlListModel(this, this)),
    m_computerMonitoringModel(new ComputerMonitoringModel(this)),
    m_localSession(localSessionComputer(), localSessionPort(), this),
    m_currentMode(monitoringModeFeature().uid())
{
    // Without a writable store, personal settings cannot be saved, and the user is told once at
    // start.
    if (m_userConfig->store() == nullptr || !m_userConfig->store()->isWritable()) {
        QMessageBox::information(nullptr, tr("No write access"),
                                 tr("Could not save your personal settings! Please check the user configuration "
                                    "file path using Labrix Configurator."));
    }

    connect(m_computerControlListModel, &QAbstractItemModel::modelAboutToBeReset, this,
            &CorlanMasterInterface::computerControlListModelAboutToReset);

    // Enforcement is connected only when configured. It is rechecked whenever a computer's active
    // features or state change.
    if (CorlanCore::instance()->configuration()->enforceSelectedModeForClients()) {
        connect(m_computerControlListModel, &ComputerControlListModel::activeFeaturesChanged, this,
                &CorlanMaster::enforceDesignatedMode);
        connect(m_computerControlListModel, &ComputerControlListModel::stateChanged, this,
                &CorlanMaster::enforceDesignatedMode);
    }

    // The local session is started with a size of -1 by -1 and the minimal update mode.
    m_localSession.start(QSize(-1, -1), ComputerControlInterface::UpdateMode::Minimal, nullptr);

    m_computerMonitoringModel->setSourceModel(m_computerControlListModel);
    m_computerMonitoringModel->setSortRole(Qt::InitialSortOrderRole);
    m_computerMonitoringModel->setStateRole(ComputerControlListModel::StateRole);
    m_computerMonitoringModel->sort(0, Qt::AscendingOrder);

    // Created last, so every other member is in place before the window receives this object.
    m_mainWindow = new MainWindow(*this);
}

CorlanMaster::~CorlanMaster()
{
    // Features are stopped while the models and window still exist; the manager and configuration
    // are deleted after that.
    shutdown();

    delete m_mainWindow;
    m_mainWindow = nullptr;

    delete m_computerManager;
    m_computerManager = nullptr;

    if (m_userConfig->store() != nullptr) {
        // Pending settings are flushed to the store before the configuration object is deleted.
        m_userConfig->store()->flush(m_userConfig);
    }
    delete m_userConfig;
    m_userConfig = nullptr;
}

FeatureList CorlanMaster::featureList() const
{
    auto pluginUids = CorlanCore::instance()->pluginManager()->pluginUids();
    // Plugins are sorted by uid text, so the feature order stays the same from run to run.
    std::sort(pluginUids.begin(), pluginUids.end(),
              [](const Plugin::Uid& a, const Plugin::Uid& b) { return a.toString() < b.toString(); });

    FeatureList features;
    // A feature is kept when it is a master feature, not a meta feature, has no parent and is not
    // disabled. The first call takes modes and the second takes the rest, so modes come first.
    const auto addFeatures = [&](bool modes) {
        for (const auto& pluginUid : std::as_const(pluginUids)) {
            for (const auto& feature : featureManager().features(pluginUid)) {
                const auto flags = feature.flags();
                if (flags.testFlag(Feature::Flag::Master) && !flags.testFlag(Feature::Flag::Meta) &&
                    feature.parentUid().isNull() && !isDisabled(feature.uid()) &&
                    flags.testFlag(Feature::Flag::Mode) == modes) {
                    features.append(feature);
                }
            }
        }
    };
    addFeatures(true);
    addFeatures(false);
    return features;
}

bool CorlanMaster::isDisabled(Feature::Uid featureUid) const
{
    return CorlanCore::instance()->configuration()->disabledFeatures().contains(featureUid.toString());
}

FeatureList CorlanMaster::subFeatures(Feature::Uid parentFeatureUid) const
{
    // Disabling a parent feature hides all of its sub-features.
    if (isDisabled(parentFeatureUid)) {
        return {};
    }

    FeatureList features;
    for (const auto& feature : featureManager().relatedFeatures(parentFeatureUid)) {
        if (feature.flags().testFlag(Feature::Flag::Master) && feature.parentUid() == parentFeatureUid &&
            !isDisabled(feature.uid())) {
            features.append(feature);
        }
    }
    return features;
}

FeatureList CorlanMaster::allFeatures() const
{
    FeatureList features;
    // Each top-level feature is followed directly by its sub-features.
    for (const auto& feature : m_features) {
        features.append(feature);
        features.append(subFeatures(feature.uid()));
    }
    return features;
}

QWidget* CorlanMaster::mainWindow()
{
    return m_mainWindow;
}

Configuration::Object* CorlanMaster::userConfigurationObject()
{
    return m_userConfig;
}

void CorlanMaster::rebuildSubFeatureMenus()
{
    if (m_mainWindow != nullptr) {
        m_mainWindow->rebuildSubFeatureMenus();
    }
}

ComputerControlInterface& CorlanMaster::localComputerControlInterface()
{
    return m_localSession;
}

const ComputerControlInterfaceList& CorlanMaster::allComputerControlInterfaces() const
{
    return m_computerControlListModel->computerControlInterfaces();
}

ComputerControlInterfaceList CorlanMaster::selectedComputerControlInterfaces() const
{
    return m_mainWindow != nullptr ? m_mainWindow->selectedComputerControlInterfaces() : ComputerControlInterfaceList();
}

ComputerControlInterfaceList CorlanMaster::filteredComputerControlInterfaces() const
{
    const auto rows = m_computerMonitoringModel->rowCount();
    ComputerControlInterfaceList interfaces;
    interfaces.reserve(rows);
    for (int row = 0; row < rows; ++row) {
        const auto index = m_computerMonitoringModel->index(row, 0);
        interfaces.append(m_computerControlListModel->computerControlInterface(m_computerMonitoringModel->mapToSource(index)));
    }
    return interfaces;
}

void CorlanMaster::runFeature(const Feature& feature)
{
    const auto filtered = static_cast<CorlanMasterInterface*>(this)->filteredComputerControlInterfaces();

    ComputerControlInterfaceList targets;
    for (const auto& controlInterface : filtered) {
        // The local computer and null entries are never started on; the stop below still covers
        // the whole filtered list.
        if (controlInterface && !isLocalComputer(controlInterface->computer())) {
            targets.append(controlInterface);
        }
    }

    if (feature.flags().testFlag(Feature::Flag::Mode)) {
        stopAllFeatures(filtered);

        const auto currentModeUid = featureManager().feature(m_currentMode).uid();
        const auto subs = subFeatures(feature.uid());
        const auto parentOfCurrent = std::any_of(subs.cbegin(), subs.cend(), [&](const Feature& subFeature) {
            return subFeature.uid() == currentModeUid;
        });

        // Choosing the active mode again, or the parent of the active sub-mode, returns to
        // monitoring mode. Example: with sub-mode A1 of mode A active, choosing A starts
        // monitoring.
        if (m_currentMode == feature.uid() || parentOfCurrent) {
            const auto& monitoring = monitoringModeFeature();
            featureManager().startFeature(*this, monitoring, targets);
            m_currentMode = monitoring.uid();
        } else {
            featureManager().startFeature(*this, feature, targets);
            m_currentMode = feature.uid();
        }
    } else {
        featureManager().startFeature(*this, feature, targets);
    }
}

void CorlanMaster::stopAllFeatures(const ComputerControlInterfaceList& computerControlInterfaces)
{
    for (const auto& feature : allFeatures()) {
        featureManager().stopFeature(*this, feature, computerControlInterfaces);
    }
}

void CorlanMaster::enforceDesignatedMode(const QModelIndex& index)
{
    const auto controlInterface = m_computerControlListModel->computerControlInterface(index);
    // Only connected computers are considered; a null or unconnected one is left alone.
    if (controlInterface.isNull() || controlInterface->state() != ComputerControlInterface::State::Connected) {
        return;
    }

    const auto designatedMode = controlInterface->designatedModeFeature();
    // Nothing happens without a designated mode or when it is the monitoring mode.
    if (designatedMode.isNull() || designatedMode == monitoringModeFeature().uid()) {
        return;
    }

    const auto& activeFeatures = controlInterface->activeFeatures();
    // A mode that is already running, directly or through its meta feature, is not started again.
    if (activeFeatures.contains(designatedMode) || activeFeatures.contains(featureManager().metaFeatureUid(designatedMode))) {
        return;
    }

    featureManager().startFeature(*this, featureManager().feature(designatedMode), {controlInterface});
}

void CorlanMaster::shutdown()
{
    const auto& interfaces = m_computerControlListModel->computerControlInterfaces();
    stopAllFeatures(interfaces);

    QElapsedTimer timer;
    timer.start();

    // This polls every 10 ms, blocking the thread, until every queue is empty or
    // MessageQueueWaitTimeout ms have passed. An empty list ends the wait at once.
    while (!std::all_of(interfaces.cbegin(), interfaces.cend(),
                        [](const ComputerControlInterface::Pointer& controlInterface) {
                            return controlInterface->isMessageQueueEmpty();
                        })) {
        if (timer.elapsed() > MessageQueueWaitTimeout) {
            break;
        }
        QThread::msleep(10);
    }

    if (CorlanCore::isDebugging()) {
        qDebug() << CorlanCore::shortenFuncinfo(Q_FUNC_INFO) << "finished in" << timer.elapsed() << "ms";
    }
}
