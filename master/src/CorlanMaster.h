#pragma once

#include <QModelIndex>

#include "ComputerControlInterface.h"
#include "CorlanMasterInterface.h"
#include "Feature.h"

class ComputerControlListModel;
class ComputerManager;
class ComputerMonitoringModel;
class MainWindow;
class UserConfig;

// The master program's object: the operator's settings, the features the master offers, the
// computer models the views share and the operator's own session, and how features are run on
// the shown computers (modes replace each other; the current mode again returns to monitoring).
class CorlanMaster : public CorlanMasterInterface
{
    Q_OBJECT
public:
    // The longest time the destruction waits for the computers' outgoing messages.
    static constexpr int MessageQueueWaitTimeout = 59999;

    explicit CorlanMaster(QObject* parent = nullptr);
    ~CorlanMaster() override;

    const FeatureList& features() const
    {
        return m_features;
    }

    FeatureList subFeatures(Feature::Uid parentFeatureUid) const;
    // Every feature, each followed by its sub-features.
    FeatureList allFeatures() const;

    UserConfig& userConfig()
    {
        return *m_userConfig;
    }

    ComputerManager& computerManager()
    {
        return *m_computerManager;
    }

    ComputerControlListModel* computerControlListModel() const
    {
        return m_computerControlListModel;
    }

    ComputerMonitoringModel* computerMonitoringModel() const
    {
        return m_computerMonitoringModel;
    }

    const Feature::Uid& currentMode() const
    {
        return m_currentMode;
    }

    QWidget* mainWindow() override;
    MainWindow* window() const
    {
        return m_mainWindow;
    }
    Configuration::Object* userConfigurationObject() override;
    void rebuildSubFeatureMenus() override;
    ComputerControlInterface& localComputerControlInterface() override;
    const ComputerControlInterfaceList& allComputerControlInterfaces() const override;
    ComputerControlInterfaceList selectedComputerControlInterfaces() const override;
    ComputerControlInterfaceList filteredComputerControlInterfaces() const override;

    // Stops all features and waits, bounded, until the computers' message queues are empty.
    void shutdown();

public Q_SLOTS:
    void runFeature(const Feature& feature);
    void enforceDesignatedMode(const QModelIndex& index);
    void stopAllFeatures(const ComputerControlInterfaceList& computerControlInterfaces);

private:
    FeatureList featureList() const;
    bool isDisabled(Feature::Uid featureUid) const;

    UserConfig* m_userConfig;
    const FeatureList m_features;
    ComputerManager* m_computerManager;
    ComputerControlListModel* m_computerControlListModel;
    ComputerMonitoringModel* m_computerMonitoringModel;
    ComputerControlInterface m_localSession;
    MainWindow* m_mainWindow{nullptr};
    Feature::Uid m_currentMode;
};
