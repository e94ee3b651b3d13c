/*
 * Carries tray-icon commands from a master, through the server, to a worker in the user's session
 * that owns the actual QSystemTrayIcon. On the master side, showMessage and setOverlay wrap their
 * arguments in a FeatureMessage and send it to each chosen computer. The server's
 * handleFeatureMessage relays matching messages unchanged to the unmanaged session worker, and the
 * overloads taking a FeatureWorkerManager send to that worker directly. In the worker, the first
 * matching message creates the icon if allowed, then the command is applied, with a self-closing
 * message box standing in for messages when no icon exists. m_hidden, read from configuration once
 * at construction, suppresses tooltip and overlay commands at the sender and icon creation in the
 * worker.
 */
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "SystemTrayIcon.h"

// The feature is flagged for session, service and worker use, and m_features holds just this one
// feature; m_hidden is read only here, so a later configuration change needs a new instance.
SystemTrayIcon::SystemTrayIcon(QObject* parent) :
    QObject(parent),
    m_systemTrayIconFeature(QLatin1String(staticMetaObject.className()),
                            Feature::Flag::Session | Feature::Flag::Service | Feature::Flag::Worker |
                                Feature::Flag::Builtin,
                            Feature::Uid(QStringLiteral("8e997d84-ebb9-430f-8f72-d45d9821963d")), {},
                            tr("System tray icon"), {}, {}, {}),
    m_features({m_systemTrayIconFeature}),
    m_hidden(CorlanCore::instance()->configuration()->hideTrayIcon())
{
}

void SystemTrayIcon::setToolTip(const QString& toolTipText, FeatureWorkerManager& featureWorkerManager)
{
    // With the icon hidden the worker never creates a tray icon, so a tooltip would have nothing
    // to attach to.
    if (m_hidden) {
        return;
    }

    featureWorkerManager.sendMessageToUnmanagedSessionWorker(
        FeatureMessage(m_systemTrayIconFeature.uid(), static_cast<int>(Command::SetToolTip))
            .setArgument(Argument::ToolTipText, toolTipText));
}

void SystemTrayIcon::showMessage(const QString& messageTitle, const QString& messageText,
                                 FeatureWorkerManager& featureWorkerManager)
{
    // Sent even with the icon hidden: the worker shows a message box instead.
    featureWorkerManager.sendMessageToUnmanagedSessionWorker(
        FeatureMessage(m_systemTrayIconFeature.uid(), static_cast<int>(Command::ShowMessage))
            .setArgument(Argument::MessageTitle, messageTitle)
            .setArgument(Argument::MessageText, messageText));
}

void SystemTrayIcon::showMessage(const ComputerControlInterfaceList& computerControlInterfaces,
                                 const QString& messageTitle, const QString& messageText)
{
    // The same message goes to every interface in the list; an empty list sends nothing.
    sendToComputers(FeatureMessage(m_systemTrayIconFeature.uid(), static_cast<int>(Command::ShowMessage))
                        .setArgument(Argument::MessageTitle, messageTitle)
                        .setArgument(Argument::MessageText, messageText),
                    computerControlInterfaces);
}

void SystemTrayIcon::setOverlay(const ComputerControlInterfaceList& computerControlInterfaces, const QString& iconUrl)
{
    // Overlays are dropped for the same reason as tooltips: a hidden icon has no image to paint
    // on.
    if (m_hidden) {
        return;
    }

    sendToComputers(FeatureMessage(m_systemTrayIconFeature.uid(), static_cast<int>(Command::SetOverlayIcon))
                        .setArgument(Argument::OverlayIconUrl, iconUrl),
                    computerControlInterfaces);
}

void SystemTrayIcon::updateIcon(const QString& overlayIconUrl)
{
    // Without an icon the URL is discarded, not stored, so an icon created later starts without
    // the overlay.
    if (m_systemTrayIcon == nullptr) {
        return;
    }

    // The path comes from a master: only a plain file or a resource is read, so that a device or a
    // pipe cannot hold up the worker.
    QImage overlayIcon;
    if (!overlayIconUrl.isEmpty() && QFileInfo(overlayIconUrl).isFile()) {
        overlayIcon.load(overlayIconUrl);
    }

    QIcon icon;
    // One QIcon gets four resource sizes so the tray can pick the best fit; the overlay is scaled
    // to each full pixmap, e.g. a 64x64 overlay is shrunk to 16x16 on the smallest. An empty or
    // unloadable URL leaves overlayIcon null, which is how updateIcon({}) yields the plain icon.
    for (const auto size : {16, 22, 32, 64}) {
        QPixmap pixmap(QStringLiteral(":/core/icon%1.png").arg(size));
        if (!overlayIcon.isNull()) {
            QPainter painter(&pixmap);
            painter.drawImage(QRect(QPoint(0, 0), pixmap.size()), overlayIcon);
        }
        icon.addPixmap(pixmap);
    }

    m_systemTrayIcon->setIcon(icon);
}

Plugin::Uid SystemTrayIcon::uid() const
{
    return Plugin::Uid(QStringLiteral("3cb1adb1-6b4d-4934-a641-db767df83eea"));
}

QVersionNumber SystemTrayIcon::version() const
{
    return QVersionNumber(1, 1);
}

QString SystemTrayIcon::name() const
{
    return QStringLiteral("SystemTrayIcon");
}

QString SystemTrayIcon::description() const
{
    return tr("System tray icon");
}

QString SystemTrayIcon::vendor() const
{
    return Plugin::ownVendor();
}

QString SystemTrayIcon::copyright() const
{
    return Plugin::ownCopyright();
}

// No operation is started through this interface, so every request is reported as not handled.
bool SystemTrayIcon::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                    const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(featureUid)
    Q_UNUSED(operation)
    Q_UNUSED(arguments)
    Q_UNUSED(computerControlInterfaces)

    return false;
}

// Server side: messages of this feature are passed on untouched, and false for any other lets
// other features take them.
bool SystemTrayIcon::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                          const FeatureMessage& message)
{
    Q_UNUSED(messageContext)

    if (message.featureUid() != m_systemTrayIconFeature.uid()) {
        return false;
    }

    server.featureWorkerManager().sendMessageToUnmanagedSessionWorker(message);

    return true;
}

bool SystemTrayIcon::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() != m_systemTrayIconFeature.uid()) {
        return false;
    }

    // Only where a tray can be: X (whose tray may also come later) or a platform that offers one.
    // Elsewhere (a session without a display) the icon would wait for a tray in vain, and the
    // message shows in a box of its own instead.
    if (m_systemTrayIcon == nullptr && !m_hidden &&
        (QGuiApplication::platformName() == QLatin1String("xcb") || QSystemTrayIcon::isSystemTrayAvailable())) {
        // Parented to this object, the icon is destroyed with it; it starts without an overlay.
        m_systemTrayIcon = new QSystemTrayIcon(this);
        updateIcon({});
        m_systemTrayIcon->show();
    }

    // A command number outside the enum falls past the switch and is reported as not handled.
    switch (static_cast<Command>(message.command())) {
    case Command::SetToolTip:
        // Without an icon the tooltip is dropped, yet the message still counts as handled.
        if (m_systemTrayIcon) {
            m_systemTrayIcon->setToolTip(message.argument(Argument::ToolTipText).toString());
        }
        return true;
    case Command::ShowMessage:
        if (m_systemTrayIcon) {
            m_systemTrayIcon->showMessage(message.argument(Argument::MessageTitle).toString(),
                                          message.argument(Argument::MessageText).toString(),
                                          QSystemTrayIcon::Information, MessageDisplayTime);
        } else {
            showMessageBox(message.argument(Argument::MessageTitle).toString(),
                           message.argument(Argument::MessageText).toString());
        }
        return true;
    case Command::SetOverlayIcon:
        updateIcon(message.argument(Argument::OverlayIconUrl).toString());
        return true;
    }

    return false;
}

void SystemTrayIcon::sendToComputers(const FeatureMessage& message,
                                     const ComputerControlInterfaceList& computerControlInterfaces)
{
    for (const auto& computerControlInterface : computerControlInterfaces) {
        computerControlInterface->sendFeatureMessage(message);
    }
}

void SystemTrayIcon::showMessageBox(const QString& messageTitle, const QString& messageText)
{
    // No parent and no buttons; the box closes only by the user or the timer below, and
    // WA_DeleteOnClose turns either close into deletion.
    auto* messageBox = new QMessageBox(QMessageBox::Information, messageTitle, messageText, QMessageBox::NoButton,
                                       nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    // The texts carry names from the network (users, computers): shown as written, never as markup.
    messageBox->setTextFormat(Qt::PlainText);

    // Without a tray icon the worker has nothing left to do once the box is gone.
    connect(messageBox, &QObject::destroyed, QCoreApplication::instance(), &QCoreApplication::quit);
    // The box is the timer's context object, so the timer is cancelled if the box is already gone;
    // the box stays as long as a tray balloon would.
    QTimer::singleShot(MessageDisplayTime, Qt::CoarseTimer, messageBox, &QMessageBox::close);

    messageBox->show();
    // Raised so the box appears above windows the user already has open.
    CorlanCore::instance()->platformPlugin()->coreFunctions().raiseWindow(messageBox, true);
}
