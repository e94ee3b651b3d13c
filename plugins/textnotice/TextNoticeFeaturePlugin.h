#pragma once

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

// Shows a text message from the teacher in a message box on the desktops of student computers.
// The server hands each message to a worker in the logged-on user's session, which opens one
// non-modal box per message and keeps running.
class TextNoticeFeaturePlugin : public QObject, PluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.TextNotice")
    Q_INTERFACES(PluginInterface FeatureProviderInterface)
public:
    enum class Argument {
        Text,
        Icon,
        Title
    };
    Q_ENUM(Argument)

    static const Feature::Uid TextNoticeUid;

    explicit TextNoticeFeaturePlugin(QObject* parent = nullptr);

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

    // The key of an argument in the argument map of controlFeature(): its name with a lower-case
    // first letter.
    static QString argumentKey(Argument argument);

private:
    const FeatureList m_features;
};
