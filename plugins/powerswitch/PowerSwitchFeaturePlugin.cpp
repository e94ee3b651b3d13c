/*
 * Provides power on, reboot and several power-down features for the master, its servers and their
 * workers, plus an "on" command for the command line. On the master, startFeature asks the teacher
 * for confirmation and hands on to controlFeature. controlFeature either sends Wake-on-LAN packets
 * from a thread-pool task or sends a feature message to each computer. A server powers down or
 * reboots directly, or passes confirmed and delayed power-downs to its system worker, which asks
 * the logged-on user or shows a countdown that cannot be closed. The delay travels as a message
 * argument, named by argumentKeyName and checked by shutdownTimeout.
 */
#include <QEvent>
#include <QMessageBox>
#include <QMetaEnum>
#include <QNetworkInterface>
#include <QProgressBar>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>
#include <limits>

#include "CommandLineIO.h"
#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "PowerDownTimeInputDialog.h"
#include "PowerSwitchFeaturePlugin.h"

namespace
{

// Every feature here carries the same flags, so each can be started from the master and handled by
// both service and worker.
constexpr auto PowerFeatureFlags = Feature::Flags(Feature::Flag::Action) | Feature::Flag::Master |
                                   Feature::Flag::Service | Feature::Flag::Worker;

const Feature::Uid PowerOnUid(QStringLiteral("f483c659-b5e7-4dbc-bd91-2c9403e70ebd"));
const Feature::Uid RebootUid(QStringLiteral("4f7d98f0-395a-4fff-b968-e49b8d0f748c"));
const Feature::Uid PowerDownUid(QStringLiteral("6f5a27a0-0e2f-496e-afcc-7aae62eede10"));
const Feature::Uid PowerDownNowUid(QStringLiteral("a88039f2-6716-40d8-b4e1-9f5cd48e91ed"));
const Feature::Uid InstallUpdatesAndPowerDownUid(QStringLiteral("09bcb3a1-fc11-4d03-8cf1-efd26be8655b"));
const Feature::Uid PowerDownConfirmedUid(QStringLiteral("ea2406be-d5c7-42b8-9f04-53469d3cc34c"));
const Feature::Uid PowerDownDelayedUid(QStringLiteral("352de795-7fc4-4850-bc57-525bcb7033f5"));

// The discard port, the one commonly used for Wake-on-LAN.
constexpr quint16 WakeOnLanPort = 9;
constexpr int MacAddressSize = 6;
// A magic packet is six 0xff bytes followed by the six-byte MAC address sixteen times: 6 + 16 × 6
// = 102 bytes.
constexpr int MacAddressRepetitions = 16;
// Milliseconds between countdown steps; each step raises the progress value by one, so the
// dialog's maximum is a count of seconds.
constexpr int CountdownInterval = 1000;

const auto ModuleName = QStringLiteral("power");
const auto OnCommand = QStringLiteral("on");

PlatformCoreFunctions& coreFunctions()
{
    return CorlanCore::instance()->platformPlugin()->coreFunctions();
}

// Sub-features share the flags and have PowerDownUid as parent, so they appear under Power down;
// they have no description or icon.
Feature subFeature(const QString& name, Feature::Uid uid, const QString& displayName)
{
    return Feature(name, PowerFeatureFlags, uid, PowerDownUid, displayName, {}, {}, {});
}

bool sendDatagram(QUdpSocket& socket, const QByteArray& packet, const QHostAddress& address)
{
    // True only when the whole packet went out; writeDatagram reports -1 on error, which also
    // fails the comparison.
    return socket.writeDatagram(packet, address, WakeOnLanPort) == packet.size();
}

}

// m_features holds all seven features, the three main ones first; m_commands maps the single
// command name to its help text.
PowerSwitchFeaturePlugin::PowerSwitchFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_powerOnFeature(QStringLiteral("PowerOn"), PowerFeatureFlags, PowerOnUid, {}, tr("Power on"), {},
                     tr("Click this button to power on all computers. "
                        "This way you do not have to power on each computer by hand."),
                     QStringLiteral(":/powerswitch/preferences-system-power-management.png")),
    m_rebootFeature(QStringLiteral("Reboot"), PowerFeatureFlags, RebootUid, {}, tr("Reboot"), {},
                    tr("Click this button to reboot all computers."), QStringLiteral(":/powerswitch/system-reboot.png")),
    m_powerDownFeature(QStringLiteral("PowerDown"), PowerFeatureFlags, PowerDownUid, {}, tr("Power down"), {},
                       tr("Click this button to power down all computers. "
                          "This way you do not have to power down each computer by hand."),
                       QStringLiteral(":/powerswitch/system-shutdown.png")),
    m_powerDownNowFeature(subFeature(QStringLiteral("PowerDownNow"), PowerDownNowUid, tr("Power down now"))),
    m_installUpdatesAndPowerDownFeature(subFeature(QStringLiteral("InstallUpdatesAndPowerDown"),
                                                   InstallUpdatesAndPowerDownUid, tr("Install updates and power down"))),
    m_powerDownConfirmedFeature(subFeature(QStringLiteral("PowerDownConfirmed"), PowerDownConfirmedUid,
                                           tr("Power down after user confirmation"))),
    m_powerDownDelayedFeature(subFeature(QStringLiteral("PowerDownDelayed"), PowerDownDelayedUid,
                                         tr("Power down after timeout"))),
    m_features({m_powerOnFeature, m_rebootFeature, m_powerDownFeature, m_powerDownNowFeature,
                m_installUpdatesAndPowerDownFeature, m_powerDownConfirmedFeature, m_powerDownDelayedFeature}),
    m_commands({{OnCommand, tr("Power on a computer via Wake-on-LAN (WOL)")}})
{
}

Plugin::Uid PowerSwitchFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("4122e8ca-b617-4e36-b851-8e050ed2d82e"));
}

QVersionNumber PowerSwitchFeaturePlugin::version() const
{
    return QVersionNumber(1, 2);
}

QString PowerSwitchFeaturePlugin::name() const
{
    return QStringLiteral("PowerSwitch");
}

QString PowerSwitchFeaturePlugin::description() const
{
    return tr("Power on/down or reboot a computer");
}

QString PowerSwitchFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString PowerSwitchFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

QString PowerSwitchFeaturePlugin::commandLineModuleName() const
{
    return ModuleName;
}

QString PowerSwitchFeaturePlugin::commandLineModuleHelp() const
{
    return tr("Commands for controlling power status of computers");
}

QStringList PowerSwitchFeaturePlugin::commands() const
{
    return m_commands.keys();
}

QString PowerSwitchFeaturePlugin::commandHelp(const QString& command) const
{
    return m_commands.value(command);
}

bool PowerSwitchFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                              const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Only starting is handled, and only for this plugin's features; any other operation reports
    // false.
    if (operation != Operation::Start || !hasFeature(featureUid)) {
        return false;
    }

    if (featureUid == PowerOnUid) {
        // Null interfaces are skipped, and only the Computer values are copied into the task, so
        // the task never touches the interfaces.
        QList<Computer> computers;
        for (const auto& computerControlInterface : computerControlInterfaces) {
            if (computerControlInterface) {
                computers.append(computerControlInterface->computer());
            }
        }
        // The directory is a child of its manager: it is made here, on the manager's thread, and
        // only read from the task's.
        auto* directory = CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory();
        // Sending runs on a pool thread so that directory lookups and sends do not block the
        // caller. True means the task was started, not that any computer woke.
        QThreadPool::globalInstance()->start([computers, directory] { wakeComputers(computers, directory); });
        return true;
    }

    // Every other feature travels as a message carrying only its uid; the server side decides what
    // to do with it.
    FeatureMessage message(featureUid, 0);
    if (featureUid == PowerDownDelayedUid) {
        // For example, 90 from the time dialog passes, while 0, 1.5 or text leave delay empty; a
        // missing argument gives the default timeout.
        const auto delay = shutdownTimeout(arguments);
        if (!delay) {
            // Sent anyway, the countdown would end at once: the computer would go off unwarned.
            CommandLineIO::error(tr("Invalid shutdown timeout specified: it must be a positive whole number of "
                                    "seconds."));
            vWarning() << "refusing a delayed power-down without a valid shutdown timeout";
            return false;
        }
        message.setArgument(Argument::ShutdownTimeout, *delay);
    }
    // Sent to each non-null interface; there is no per-computer result.
    for (const auto& computerControlInterface : computerControlInterfaces) {
        if (computerControlInterface) {
            computerControlInterface->sendFeatureMessage(message);
        }
    }
    return true;
}

bool PowerSwitchFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                            const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() == PowerOnUid) {
        return controlFeature(PowerOnUid, Operation::Start, {}, computerControlInterfaces);
    }

    // When the selection holds at least as many interfaces as the filtered view, the question says
    // ALL computers; for example, 12 selected of 12 filtered gives the ALL text.
    const bool all = master.filteredComputerControlInterfaces().size() <= computerControlInterfaces.size();
    // Asked before the time dialog, so a refusal never shows that dialog.
    if (!confirmFeatureExecution(feature, all, master.mainWindow())) {
        return false;
    }

    if (feature.uid() == PowerDownDelayedUid) {
        PowerDownTimeInputDialog dialog(master.mainWindow());
        // Cancelling the time dialog sends nothing, yet startFeature still returns true.
        if (dialog.exec() == QDialog::Accepted) {
            return controlFeature(PowerDownDelayedUid, Operation::Start,
                                  {{argumentKeyName(Argument::ShutdownTimeout), dialog.seconds()}},
                                  computerControlInterfaces);
        }
        return true;
    }

    return controlFeature(feature.uid(), Operation::Start, {}, computerControlInterfaces);
}

bool PowerSwitchFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                                    const FeatureMessage& message)
{
    Q_UNUSED(messageContext)

    const auto uid = message.featureUid();
    // PowerDown and PowerDownNow both power down at once without installing updates; passing true
    // asks the platform to install updates first.
    if (uid == PowerDownUid || uid == PowerDownNowUid) {
        coreFunctions().powerDown(false);
    } else if (uid == InstallUpdatesAndPowerDownUid) {
        coreFunctions().powerDown(true);
    } else if (uid == PowerDownConfirmedUid) {
        // With nobody logged on there is no one to ask, so the computer goes down straight away.
        if (CorlanCore::instance()->platformPlugin()->userFunctions().isAnyUserLoggedOn()) {
            server.featureWorkerManager().sendMessageToManagedSystemWorker(message);
        } else {
            coreFunctions().powerDown(false);
        }
    } else if (uid == PowerDownDelayedUid) {
        // The countdown always goes to the system worker, even when nobody is logged on.
        server.featureWorkerManager().sendMessageToManagedSystemWorker(message);
    } else if (uid == RebootUid) {
        coreFunctions().reboot();
    } else {
        // PowerOn and unknown uids are not handled here: powering on happens on the master through
        // Wake-on-LAN.
        return false;
    }
    return true;
}

bool PowerSwitchFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() == PowerDownConfirmedUid) {
        confirmPowerDown();
        return true;
    }
    if (message.featureUid() == PowerDownDelayedUid) {
        // The timeout in seconds becomes the countdown's maximum.
        showPowerDownCountdown(message.argument(Argument::ShutdownTimeout).toInt());
        return true;
    }
    return false;
}

bool PowerSwitchFeaturePlugin::eventFilter(QObject* watched, QEvent* event)
{
    // This filter is installed only on countdown dialogs. Ignoring and consuming Close keeps the
    // window system's close command from shutting the countdown.
    if (event->type() == QEvent::Close && qobject_cast<QProgressDialog*>(watched)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QByteArray PowerSwitchFeaturePlugin::magicPacket(const QString& macAddress)
{
    // Twelve hexadecimal digits in one of the usual forms and nothing else: a decoder that skips
    // what it does not know, or takes a lone digit for a byte, wakes some other machine.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{2}([:-])[0-9A-Fa-f]{2}(?:\\1[0-9A-Fa-f]{2}){4}|"
                       "[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}|[0-9A-Fa-f]{12}")));
    // For example, "00:1a:2b:3c:4d:5e", "00-1a-2b-3c-4d-5e", "001a.2b3c.4d5e" and "001a2b3c4d5e"
    // pass. "00:1a-2b:3c:4d:5e" fails, because the backreference makes every separator match the
    // first one.
    if (!form.match(macAddress).hasMatch()) {
        return {};
    }
    auto digits = macAddress;
    // With the separators gone, the twelve digits decode to six bytes.
    digits.remove(QLatin1Char(':')).remove(QLatin1Char('-')).remove(QLatin1Char('.'));
    const auto address = QByteArray::fromHex(digits.toLatin1());
    // After the pattern check this always holds; it ties the packet length to MacAddressSize.
    if (address.size() != MacAddressSize) {
        return {};
    }
    return QByteArray(MacAddressSize, char(0xff)) + address.repeated(MacAddressRepetitions);
}

bool PowerSwitchFeaturePlugin::broadcastWOLPacket(const QString& macAddress)
{
    // An empty address fails without an error message; wakeComputers never passes one.
    if (macAddress.isEmpty()) {
        return false;
    }

    const auto packet = magicPacket(macAddress);
    if (packet.isEmpty()) {
        CommandLineIO::error(tr("Invalid MAC address specified!"));
        vWarning() << "invalid MAC address" << macAddress;
        return false;
    }

    vDebug() << "broadcasting WOL packet for" << macAddress;

    QUdpSocket socket;
    // One socket serves every send: the global broadcast first, then each interface's own
    // broadcast address, so every attached subnet is reached.
    bool success = sendDatagram(socket, packet, QHostAddress::Broadcast);

    for (const auto& networkInterface : QNetworkInterface::allInterfaces()) {
        for (const auto& entry : networkInterface.addressEntries()) {
            const auto broadcast = entry.broadcast();
            // Entries without a broadcast address, such as IPv6 ones, are skipped.
            if (broadcast.isNull()) {
                continue;
            }
            vDebug() << "broadcasting WOL packet for" << macAddress << "via" << broadcast.toString();
            // One failed send spoils the result but not the others.
            if (!sendDatagram(socket, packet, broadcast)) {
                success = false;
            }
        }
    }

    return success;
}

void PowerSwitchFeaturePlugin::wakeComputers(const QList<Computer>& computers, NetworkObjectDirectory* directory)
{
    for (const auto& computer : computers) {
        auto macAddress = computer.macAddress();
        // The computer's own MAC address wins; the directory is asked only when that is empty and
        // a directory exists.
        if (macAddress.isEmpty() && directory) {
            macAddress = directory->queryObjectAttribute(computer.networkObjectUid(), NetworkObject::Attribute::MacAddress)
                             .toString();
        }
        if (macAddress.isEmpty()) {
            vWarning() << "no MAC address available for host" << computer.hostAddress() << "with ID"
                       << computer.networkObjectUid();
            continue;
        }
        // The result is not used, so one failing computer does not stop the others.
        broadcastWOLPacket(macAddress);
    }
}

bool PowerSwitchFeaturePlugin::confirmFeatureExecution(const Feature& feature, bool all, QWidget* parent)
{
    // With unsafe-action confirmation turned off, every feature runs without a question.
    if (!CorlanCore::instance()->configuration()->confirmUnsafeActions()) {
        return true;
    }

    QString title;
    QString text;
    if (feature.uid() == RebootUid) {
        title = tr("Confirm reboot");
        text = all ? tr("Do you really want to reboot <b>ALL</b> computers?")
                   : tr("Do you really want to reboot the selected computers?");
    } else if (feature.uid() == PowerDownUid || feature.uid() == PowerDownNowUid ||
               feature.uid() == InstallUpdatesAndPowerDownUid || feature.uid() == PowerDownConfirmedUid ||
               feature.uid() == PowerDownDelayedUid) {
        title = tr("Confirm power down");
        text = all ? tr("Do you really want to power down <b>ALL</b> computers?")
                   : tr("Do you really want to power down the selected computers?");
    } else {
        // Any other feature, such as PowerOn, needs no confirmation.
        return true;
    }

    // Only an explicit Yes confirms; No, or closing the box, refuses.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) ==
           QMessageBox::Yes;
}

void PowerSwitchFeaturePlugin::confirmPowerDown()
{
    QMessageBox messageBox(QMessageBox::Question, tr("Confirm power down"),
                           tr("The computer was remotely requested to power down. Do you want to power down the "
                              "computer now?"),
                           QMessageBox::Yes | QMessageBox::No);
    // Shown first so raiseWindow has a visible window to bring forward; exec then waits for the
    // answer.
    messageBox.show();
    coreFunctions().raiseWindow(&messageBox, true);

    if (messageBox.exec() == QMessageBox::Yes) {
        // No, or closing the box, leaves the computer running; nothing is reported back to the
        // server.
        coreFunctions().powerDown(false);
    }
}

void PowerSwitchFeaturePlugin::showPowerDownCountdown(int seconds)
{
    auto* dialog = new QProgressDialog;
    // Keeps the dialog from resetting itself when the value reaches the maximum; updateCountdown
    // accepts the dialog at that point instead.
    dialog->setAutoReset(false);
    dialog->setMinimum(0);
    dialog->setMaximum(seconds);
    // With no cancel button and no close button in the title bar, together with the event filter,
    // the user has no way to end the countdown.
    dialog->setCancelButton(nullptr);
    dialog->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    dialog->installEventFilter(this);
    if (auto* bar = dialog->findChild<QProgressBar*>()) {
        bar->setTextVisible(false);
    }

    // Sets the starting label before the window appears; for example, 300 seconds shows "05
    // minutes, 00 seconds".
    updateCountdown(dialog, 0);
    dialog->show();
    coreFunctions().raiseWindow(dialog, true);

    // Unparented and deleted below; it ticks once a second while exec runs, and using the dialog
    // as connection context ties the connection to the dialog.
    auto* timer = new QTimer;
    // Each tick raises the value by one, so a run lasts about as many ticks as there are seconds.
    connect(timer, &QTimer::timeout, dialog, [this, dialog] { updateCountdown(dialog, dialog->value() + 1); });
    timer->start(CountdownInterval);

    // Escape and the like end a run without acceptance and hide the window: it comes back at once.
    // A run that ends with the window still shown was ended from outside (the worker is being
    // stopped, with its server or the service): no power-down then, and no new run, which would
    // end at once again for ever.
    bool countedDown = false;
    while (!(countedDown = dialog->exec() == QDialog::Accepted) && !dialog->isVisible()) {
    }

    if (countedDown) {
        coreFunctions().powerDown(false);
    } else {
        vInfo() << "power-down countdown ended from outside - not powering down";
    }

    // The timer is deleted first, so no tick can reach a deleted dialog.
    delete timer;
    delete dialog;
}

void PowerSwitchFeaturePlugin::updateCountdown(QProgressDialog* dialog, int value)
{
    dialog->setValue(value);

    // For example, maximum 90 at value 30 leaves 60, shown as "01 minutes, 00 seconds".
    const auto remaining = dialog->maximum() - value;
    dialog->setLabelText(tr("The computer will be powered down in %1 minutes, %2 seconds.\n\n"
                            "Please save your work and close all programs.")
                             .arg(remaining / 60, 2, 10, QLatin1Char('0'))
                             .arg(remaining % 60, 2, 10, QLatin1Char('0')));

    // Less-than-or-equal also covers a maximum of zero or below, ending the run at the first
    // update that sees it.
    if (remaining <= 0) {
        dialog->accept();
    }
}

CommandLinePluginInterface::RunResult PowerSwitchFeaturePlugin::handle_help(const QStringList& arguments)
{
    const auto command = arguments.value(0);
    // Help exists only for "on"; any other command, or none at all, is invalid.
    if (command != OnCommand) {
        return RunResult::InvalidCommand;
    }

    CommandLineIO::print(QStringLiteral("\n%1 %2 %3\n\n%4\n\n")
                             .arg(ModuleName, command, QStringLiteral("<%1>").arg(tr("MAC ADDRESS")),
                                  tr("This command broadcasts a Wake-on-LAN (WOL) packet to the network in order to "
                                     "power on the computer with the given MAC address.")));
    return RunResult::NoResult;
}

CommandLinePluginInterface::RunResult PowerSwitchFeaturePlugin::handle_on(const QStringList& arguments)
{
    // Only the first argument is used as the MAC address; further ones are ignored.
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }
    return broadcastWOLPacket(arguments.first()) ? RunResult::Successful : RunResult::Failed;
}

std::optional<int> PowerSwitchFeaturePlugin::shutdownTimeout(const QVariantMap& arguments)
{
    const auto key = argumentKeyName(Argument::ShutdownTimeout);
    // A missing argument is not an error: the default timeout is used.
    if (!arguments.contains(key)) {
        return DefaultShutdownTimeout;
    }

    // A number only: text such as "ten" would convert to 0, and a conversion to int would cut
    // 1.5 down and -60 or 1e12 into something else.
    const auto value = arguments.value(key);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        break;
    default:
        return std::nullopt;
    }
    // For example, 90 or 90.0 give 90, while 1.5, 0, -60, infinity and 3e9 are refused.
    const auto seconds = value.toDouble();
    if (!std::isfinite(seconds) || seconds != std::floor(seconds) || seconds < 1 ||
        seconds > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return int(seconds);
}

QString PowerSwitchFeaturePlugin::argumentKeyName(Argument argument)
{
    // Takes the Argument enumerator's name and lowers its first letter, so ShutdownTimeout becomes
    // "shutdownTimeout"; an unknown value gives an empty key.
    auto name = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(argument)));
    if (!name.isEmpty()) {
        name[0] = name[0].toLower();
    }
    return name;
}
