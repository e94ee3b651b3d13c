#pragma once

#include <QPointer>

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class LockWidget;

// Locks the screens and the keyboard and mouse of student computers. The master sends a start or
// a stop to each computer, the server hands it to a managed system worker of the feature (a start
// only while a user is logged on in its session), and the worker holds the full-screen lock
// window until the stop, then ends.
class ScreenBlockFeaturePlugin : public QObject, PluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.ScreenBlock")
    Q_INTERFACES(PluginInterface FeatureProviderInterface)
public:
    enum Commands {
        StartLockCommand,
        StopLockCommand
    };
    Q_ENUM(Commands)

    static const Feature::Uid ScreenBlockUid;
    static const Feature::Uid InputDevicesLockUid;

    explicit ScreenBlockFeaturePlugin(QObject* parent = nullptr);
    ~ScreenBlockFeaturePlugin() override;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;

    bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) override;

    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;

    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;

    using FeatureProviderInterface::handleFeatureMessage;

private:
    // Removes the lock window and puts the screen saver back; nothing without a lock.
    void endLock();

    const FeatureList m_features;
    QPointer<LockWidget> m_lockWidget;
};
