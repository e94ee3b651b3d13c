#pragma once

#include <QMap>
#include <QProgressDialog>

#include <optional>

#include "CommandLinePluginInterface.h"
#include "Computer.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class NetworkObjectDirectory;


// Powers student computers on by Wake-on-LAN, reboots them and powers them down: at once, with
// updates, after the user agreed or after a countdown the user cannot stop. Also the command-line
// module "power".
class PowerSwitchFeaturePlugin : public QObject, PluginInterface, CommandLinePluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.PowerSwitch")
    // "help" without a word, or with one it has no help for, is an invalid command.
    Q_CLASSINFO("CommandLineHelp", "module")
    Q_INTERFACES(PluginInterface CommandLinePluginInterface FeatureProviderInterface)
public:
    enum class Argument {
        ShutdownTimeout
    };
    Q_ENUM(Argument)

    static constexpr int DefaultShutdownTimeout = 60;

    explicit PowerSwitchFeaturePlugin(QObject* parent = nullptr);
    ~PowerSwitchFeaturePlugin() override = default;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    QString commandLineModuleName() const override;
    QString commandLineModuleHelp() const override;
    QStringList commands() const override;
    QString commandHelp(const QString& command) const override;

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

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The 102 bytes of the magic packet for a MAC address of twelve hexadecimal digits, written in
    // pairs joined by ":" or by "-", in groups of four joined by ".", or without separators; empty for
    // anything else.
    Q_INVOKABLE static QByteArray magicPacket(const QString& macAddress);
    // Sends the magic packet to 255.255.255.255 and every interface's broadcast address, port 9;
    // false when the address is invalid or any of the datagrams was not sent in full.
    Q_INVOKABLE static bool broadcastWOLPacket(const QString& macAddress);

    // Wakes each computer with its own MAC address or, when it has none, the one the directory
    // keeps for it.
    static void wakeComputers(const QList<Computer>& computers, NetworkObjectDirectory* directory);

    Q_INVOKABLE bool confirmFeatureExecution(const Feature& feature, bool all, QWidget* parent);
    Q_INVOKABLE void confirmPowerDown();
    Q_INVOKABLE void showPowerDownCountdown(int seconds);
    Q_INVOKABLE void updateCountdown(QProgressDialog* dialog, int value);

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_help(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_on(const QStringList& arguments);

private:
    using RunResult = CommandLinePluginInterface::RunResult;

    static QString argumentKeyName(Argument argument);
    // The delay of a delayed power-down from a control request's arguments: the default when they
    // name none, nothing when the value is not a positive whole number of seconds.
    static std::optional<int> shutdownTimeout(const QVariantMap& arguments);

    const Feature m_powerOnFeature;
    const Feature m_rebootFeature;
    const Feature m_powerDownFeature;
    const Feature m_powerDownNowFeature;
    const Feature m_installUpdatesAndPowerDownFeature;
    const Feature m_powerDownConfirmedFeature;
    const Feature m_powerDownDelayedFeature;
    const FeatureList m_features;
    const QMap<QString, QString> m_commands;
};
