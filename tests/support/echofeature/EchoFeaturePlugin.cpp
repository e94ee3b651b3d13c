/*
 * Provides a test feature that sends messages out through computer control interfaces and, on the
 * worker side, bounces each one back as a reply, so a test can follow a round trip. Both features
 * live in the constant m_features. controlFeature and handleFeatureMessage act only on its first
 * entry, TestEcho, so the meta feature is listed but never handled here. Argument keys arrive as
 * number text, are turned into integers and cast to the empty Argument enum, so the values pass
 * through unchanged.
 */
#include <QObject>

#include "ComputerControlInterface.h"
#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

// One worker feature "TestEcho" (uid below) and a meta feature "TestEchoMeta". The worker side
// answers each message of TestEcho with the same arguments and the command increased by one.
class EchoFeaturePlugin : public QObject, PluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.EchoFeature")
    Q_INTERFACES(PluginInterface FeatureProviderInterface)
public:
    // Public, so tests can address TestEcho by the same uid the feature list uses.
    static constexpr auto EchoFeatureUid = "0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10";

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("a3e5b7c9-2d4f-4a6b-8c1e-3f5a7b9d1e20"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return QStringLiteral("EchoFeature");
    }

    QString description() const override
    {
        return QStringLiteral("Feature that echoes worker messages, for tests");
    }

    QString vendor() const override
    {
        return QStringLiteral("Corlan tests");
    }

    QString copyright() const override
    {
        return QStringLiteral("Corlan tests");
    }

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    // Starting and stopping TestEcho sends one message of the operation's number with the given
    // arguments to each computer; everything else is refused.
    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override
    {
        // The first list entry is TestEcho. Any other uid, TestEchoMeta included, or any operation
        // other than Start or Stop returns false.
        if (featureUid != m_features.first().uid() || (operation != Operation::Start && operation != Operation::Stop)) {
            return false;
        }
        // The command is the operation's integer value, so Start and Stop produce different
        // commands.
        FeatureMessage message(featureUid, int(operation));
        for (auto it = arguments.cbegin(); it != arguments.cend(); ++it) {
            // Keys that are not numbers become 0 through toInt, so all such keys map to the same
            // argument.
            message.setArgument(static_cast<Argument>(it.key().toInt()), it.value());
        }
        for (const auto& computer : computerControlInterfaces) {
            computer->sendFeatureMessage(message);
        }
        return true;
    }

    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override
    {
        if (message.featureUid() != m_features.first().uid()) {
            return false;
        }

        // For example, a message with command 3 gets a reply with command 4 that carries the same
        // argument keys and values.
        FeatureMessage reply(message.featureUid(), message.command() + 1);
        for (auto it = message.arguments().cbegin(); it != message.arguments().cend(); ++it) {
            reply.setArgument(static_cast<Argument>(it.key().toInt()), it.value());
        }
        // The result is whatever the worker reports about sending the reply, so a failed send also
        // makes this return false.
        return worker.sendFeatureMessageReply(reply);
    }

private:
    // Has no enumerators; it only supplies the key type that setArgument takes.
    enum class Argument {};

    const FeatureList m_features{
        Feature(QStringLiteral("TestEcho"), Feature::Flag::Action | Feature::Flag::Worker,
                Feature::Uid(QString::fromLatin1(EchoFeatureUid)), {}, QStringLiteral("Echo for tests"), {},
                QStringLiteral("Answers every message"), {}),
        Feature(QStringLiteral("TestEchoMeta"), Feature::Flag::Meta,
                Feature::Uid(QStringLiteral("7b2e4d6f-1a3c-4e5b-9d7f-2c4e6a8b0d31")), {}, QStringLiteral("Echo meta"), {},
                {}, {})};
};

#include "EchoFeaturePlugin.moc"
