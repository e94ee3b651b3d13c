/*
 * Checks the feature plugin that starts the student-side chat client when it gets feature
 * messages. It checks the features the plugin declares and which control operations it accepts. It
 * also checks how StartClient and StopClient messages create, keep, replace and drop the plugin's
 * single client against a real hub. A worker whose replies always succeed stands in, so only the
 * plugin's own return values are tested.
 */
#include <QApplication>
#include <QTest>

#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FreePort.h"
#include "LbxChatClient.h"
#include "LbxChatFeaturePlugin.h"
#include "LbxChatServer.h"
#include "TestEnvironment.h"

namespace
{

// Worker that accepts every reply and does nothing with it.
class NullWorker : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage&) override
    {
        return true;
    }
};

// Builds a StartClient message carrying the token, the loopback host, the port and the student's
// name, which are the arguments the plugin reads to connect.
FeatureMessage startMessage(const QByteArray& token, quint16 port, const QString& name)
{
    FeatureMessage message(LbxChatFeaturePlugin::ClientUid, LbxChatFeaturePlugin::StartClient);
    message.setArgument(LbxChatFeaturePlugin::Argument::ChatAccessToken, token);
    message.setArgument(LbxChatFeaturePlugin::Argument::ChatServerHost, QStringLiteral("127.0.0.1"));
    message.setArgument(LbxChatFeaturePlugin::Argument::ChatServerPort, int(port));
    message.setArgument(LbxChatFeaturePlugin::Argument::SenderName, name);
    return message;
}

}

class LbxChatPluginTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void features()
    {
        LbxChatFeaturePlugin plugin;
        QCOMPARE(plugin.featureList().size(), 2);
        QCOMPARE(plugin.featureList().at(0).name(), QStringLiteral("LbxChat"));
        // The flag values are compared as fixed integers, so any change to a feature's flags shows
        // up here.
        QCOMPARE(int(plugin.featureList().at(0).flags()), 1794);
        QCOMPARE(plugin.featureList().at(1).name(), QStringLiteral("LbxChatClient"));
        QCOMPARE(int(plugin.featureList().at(1).flags()), 1800);
        QCOMPARE(plugin.name(), QStringLiteral("LbxChat"));
        // Start on the chat feature and Initialize on the client feature are refused; only Stop on
        // the client feature is accepted.
        QVERIFY(!plugin.controlFeature(LbxChatFeaturePlugin::ChatUid, FeatureProviderInterface::Operation::Start, {}, {}));
        QVERIFY(plugin.controlFeature(LbxChatFeaturePlugin::ClientUid, FeatureProviderInterface::Operation::Stop, {}, {}));
        QVERIFY(!plugin.controlFeature(LbxChatFeaturePlugin::ClientUid, FeatureProviderInterface::Operation::Initialize, {}, {}));
    }

    void workerKeepsClientForSameToken()
    {
        const QByteArray token(128, 'w');
        LbxChatServer hub(token, FreePort::freePort());
        QVERIFY(hub.isListening());
        LbxChatFeaturePlugin plugin;
        NullWorker worker;
        QVERIFY(plugin.handleFeatureMessage(worker, startMessage(token, hub.serverPort(), QStringLiteral("pc-1"))));
        auto* first = plugin.client();
        QVERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(first->isJoined(), 10000);
        // A second start with the same token keeps the same client object, and the hub still lists
        // one student, not two.
        QVERIFY(plugin.handleFeatureMessage(worker, startMessage(token, hub.serverPort(), QStringLiteral("pc-1"))));
        QCOMPARE(plugin.client(), first);
        QCOMPARE(hub.roster().size(), 1);

        // Another token: another master; the client is replaced.
        QVERIFY(plugin.handleFeatureMessage(worker, startMessage(QByteArray(128, 'x'), hub.serverPort(), QStringLiteral("pc-1"))));
        QVERIFY(plugin.client());
        QCOMPARE(plugin.client()->token(), QByteArray(128, 'x'));
        // Replacing the client disconnects the old one, and the new one, holding a token the hub
        // does not accept, never joins, so the roster empties.
        QTRY_VERIFY_WITH_TIMEOUT(hub.roster().isEmpty(), TestEnvironment::ConditionTimeout);

        // StopClient drops the client, leaving client() null.
        QVERIFY(plugin.handleFeatureMessage(worker, FeatureMessage(LbxChatFeaturePlugin::ClientUid, LbxChatFeaturePlugin::StopClient)));
        QVERIFY(!plugin.client());
        // An unknown command id, and any message addressed to the chat feature, are refused.
        QVERIFY(!plugin.handleFeatureMessage(worker, FeatureMessage(LbxChatFeaturePlugin::ClientUid, 7)));
        QVERIFY(!plugin.handleFeatureMessage(worker, FeatureMessage(LbxChatFeaturePlugin::ChatUid, 0)));
    }
};

CORLAN_TEST_MAIN(LbxChatPluginTest)
#include "test_lbxchatplugin.moc"
