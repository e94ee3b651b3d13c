#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include "ComputerControlInterface.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class LbxChatClient;
class LbxChatServer;

// The chat: in the master the hub and the teacher window, in the student's server the relay of the
// start and stop messages with the teacher's address, in the worker the student's chat client.
class LbxChatFeaturePlugin : public QObject, PluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.LbxChat")
    Q_INTERFACES(PluginInterface FeatureProviderInterface)
public:
    enum class Argument {
        ChatAccessToken,
        ChatServerHost,
        ChatServerPort,
        SenderName
    };
    Q_ENUM(Argument)

    enum Command {
        StartClient = 0,
        StopClient = 1
    };

    // The port when the configuration names none (the setting "ChatServerPort" of "LbxChat").
    static constexpr int HubPort = 21600;
    static constexpr int ResendInterval = 2000;
    static const Feature::Uid ChatUid;
    static const Feature::Uid ClientUid;

    explicit LbxChatFeaturePlugin(QObject* parent = nullptr);
    ~LbxChatFeaturePlugin() override;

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
    bool stopFeature(CorlanMasterInterface& master, const Feature& feature,
                     const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;
    bool isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const override;

    using FeatureProviderInterface::handleFeatureMessage;

    LbxChatServer* hub() const { return m_hub; }
    QWidget* teacherWindow() const { return m_teacherWindow; }
    LbxChatClient* client() const { return m_client; }
    // The port the start messages announce: the hub's, once it listens.
    int hubPort() const { return m_hubPort; }

public Q_SLOTS:
    void controlChatClients();

private:
    void startChatClients(const ComputerControlInterfaceList& computers);
    // Gives the hub the name each stored computer announces with the addresses it may come from;
    // a host name is resolved first, and until then (or when it does not resolve) that name is
    // admitted from nowhere.
    void updateExpectedPeers();
    void lookUpHost(const QString& host);
    static QString hostPart(const QString& hostAddress);

    const Feature m_chatFeature;
    const Feature m_clientFeature;
    const FeatureList m_features;
    const QByteArray m_accessToken;
    LbxChatServer* m_hub{nullptr};
    int m_hubPort{HubPort};
    QMap<QString, QList<QHostAddress>> m_resolvedHosts;
    QSet<QString> m_pendingLookups;
    // The master's main window owns and deletes it.
    QPointer<QWidget> m_teacherWindow;
    ComputerControlInterfaceList m_computers;
    QTimer m_resendTimer;
    LbxChatClient* m_client{nullptr};
    QByteArray m_clientToken;
};
