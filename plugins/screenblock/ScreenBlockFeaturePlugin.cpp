#include <QCoreApplication>
#include <QPixmap>

#include "ComputerControlInterface.h"
#include "CorlanCore.h"
#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "LockWidget.h"
#include "PlatformCoreFunctions.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "ScreenBlockFeaturePlugin.h"

const Feature::Uid ScreenBlockFeaturePlugin::ScreenBlockUid(QStringLiteral("ccb535a2-1d24-4cc1-a709-8b47d2b2ac79"));
const Feature::Uid ScreenBlockFeaturePlugin::InputDevicesLockUid(QStringLiteral("e4a77879-e544-4fec-bc18-e534f33b934c"));

ScreenBlockFeaturePlugin::ScreenBlockFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_features({Feature(QStringLiteral("ScreenBlock"),
                        Feature::Flag::Mode | Feature::Flag::Master | Feature::Flag::Service | Feature::Flag::Worker,
                        ScreenBlockUid, {}, tr("Lock"), tr("Unlock"),
                        tr("To reclaim all user's full attention you can lock their computers using this button. "
                           "In this mode all input devices are locked and the screens are blacked."),
                        QStringLiteral(":/screenblock/system-lock-screen.png")),
                Feature(QStringLiteral("InputDevicesLock"),
                        Feature::Flag::Mode | Feature::Flag::Meta | Feature::Flag::Master | Feature::Flag::Service |
                            Feature::Flag::Worker,
                        InputDevicesLockUid, {}, tr("Lock input devices"), tr("Unlock input devices"),
                        tr("To reclaim all user's full attention you can lock their computers using this button. "
                           "In this mode all input devices are locked while the desktop is still visible."),
                        QStringLiteral(":/screenblock/system-lock-screen.png"))})
{
    auto* core = CorlanCore::instance();
    if (core && core->component() == CorlanCore::Component::Service) {
        // A server or worker that ended while holding a lock must not leave the devices off.
        connect(core, &CorlanCore::initialized, this,
                []() { CorlanCore::instance()->platformPlugin()->inputDeviceFunctions().enableInputDevices(); });
    }
    if (core && core->component() == CorlanCore::Component::Worker) {
        // However the worker's event loop ends (a stop, its server gone, a termination signal), the
        // lock ends with it while the platform is still there to give the devices back.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ScreenBlockFeaturePlugin::endLock);
    }
}

ScreenBlockFeaturePlugin::~ScreenBlockFeaturePlugin()
{
    endLock();
}

Plugin::Uid ScreenBlockFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("2ad98ccb-e9a5-43ef-8c4c-876ac5efbcb1"));
}

QVersionNumber ScreenBlockFeaturePlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString ScreenBlockFeaturePlugin::name() const
{
    return QStringLiteral("ScreenBlock");
}

QString ScreenBlockFeaturePlugin::description() const
{
    return tr("Lock screen and input devices of a computer");
}

QString ScreenBlockFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString ScreenBlockFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

bool ScreenBlockFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                              const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(arguments)

    if (!hasFeature(featureUid)) {
        return false;
    }

    // Callers that name the computers themselves (the command line, the HTTP API) get what they
    // name; only the master's selection may hold the operator's own computer by accident.
    if (operation == Operation::Start) {
        for (const auto& computer : computerControlInterfaces) {
            computer->sendFeatureMessage(FeatureMessage(featureUid, StartLockCommand));
        }
        return true;
    }

    if (operation == Operation::Stop) {
        for (const auto& computer : computerControlInterfaces) {
            computer->sendFeatureMessage(FeatureMessage(featureUid, StopLockCommand));
        }
        return true;
    }

    return false;
}

bool ScreenBlockFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                            const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(master)

    if (!hasFeature(feature.uid())) {
        return false;
    }

    // The operator's own screen is never locked; an unlock (stopFeature) still reaches it, in case
    // it was.
    auto computers = computerControlInterfaces;
    computers.removeLocalHostInterfaces();
    return controlFeature(feature.uid(), Operation::Start, {}, computers);
}

bool ScreenBlockFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                                    const FeatureMessage& message)
{
    Q_UNUSED(messageContext)

    if (message.featureUid() != ScreenBlockUid && message.featureUid() != InputDevicesLockUid) {
        return false;
    }

    auto& workerManager = server.featureWorkerManager();

    if (message.command() == StopLockCommand) {
        // Only a running lock can be stopped: a stop must never start a worker.
        if (workerManager.isWorkerRunning(message.featureUid())) {
            workerManager.sendMessageToManagedSystemWorker(message);
            // The worker ends on it; a lock right after must reach a new one.
            workerManager.retireWorker(message.featureUid());
        } else {
            // A lock whose worker is gone (killed, or ended with an earlier server) may have left
            // the devices off: what it wrote down is undone here.
            CorlanCore::instance()->platformPlugin()->inputDeviceFunctions().undoLocksOfEndedProcesses();
        }
        return true;
    }

    if (CorlanCore::instance()->platformPlugin()->sessionFunctions().currentSessionHasUser()) {
        workerManager.sendMessageToManagedSystemWorker(message);
    } else {
        vDebug() << "not locking screen since not running in a user session";
    }

    return true;
}

bool ScreenBlockFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() != ScreenBlockUid && message.featureUid() != InputDevicesLockUid) {
        return false;
    }

    auto& coreFunctions = CorlanCore::instance()->platformPlugin()->coreFunctions();

    switch (message.command()) {
    case StartLockCommand:
        if (m_lockWidget) {
            return true;
        }
        coreFunctions.disableScreenSaver();
        m_lockWidget = new LockWidget(message.featureUid() == InputDevicesLockUid ? LockWidget::FrozenDesktop
                                                                                   : LockWidget::CenteredImage,
                                      QPixmap(QStringLiteral(":/screenblock/locked-screen-background.png")));
        return true;

    case StopLockCommand:
        endLock();
        QCoreApplication::quit();
        return true;

    default:
        break;
    }

    return false;
}

void ScreenBlockFeaturePlugin::endLock()
{
    if (!m_lockWidget) {
        return;
    }
    delete m_lockWidget;
    CorlanCore::instance()->platformPlugin()->coreFunctions().restoreScreenSaverSettings();
}
