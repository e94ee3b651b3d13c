#pragma once

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class QWidget;

// Logs one user account on at the selected student computers and logs their users off. The
// password crosses the network only encrypted; the server decrypts it and hands the credentials
// to the platform, which takes them over for the log-on screen.
class LogonControlPlugin : public QObject, PluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.LogonControl")
    Q_INTERFACES(PluginInterface FeatureProviderInterface)
public:
    enum class Argument {
        Username,
        Password
    };
    Q_ENUM(Argument)

    static const Feature::Uid UserLoginUid;
    static const Feature::Uid UserLogoffUid;

    explicit LogonControlPlugin(QObject* parent = nullptr);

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

    using FeatureProviderInterface::handleFeatureMessage;

    // The key of an argument in the argument map of controlFeature(): its name with a lower-case
    // first letter.
    static QString argumentKey(Argument argument);

private:
    bool confirmFeatureExecution(const Feature& feature, bool all, QWidget* parent);

    const FeatureList m_features;
};
