/*
 * Provides remote view and remote control windows and the clipboard exchange that goes with them.
 * In the master, startFeature opens one RemoteDeskWidget per selected computer or for a typed host
 * name, while controlFeature sends a start message with the host name to the given computers; the
 * server hands such messages on to the session worker, which opens the window itself. Clipboard
 * data flows both ways: each window's process sends its clipboard to that window's computer
 * whenever it changes, and the server records the session clipboard under a rising version number,
 * replying with it from sendAsyncFeatureMessages once per change per connection. Received data is
 * written only where it differs from the clipboard already there.
 */
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QInputDialog>
#include <QMetaEnum>
#include <QMimeData>

#include "CommandLineIO.h"
#include "Computer.h"
#include "ComputerControlInterfaceList.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "MessageContext.h"
#include "RemoteDeskFeaturePlugin.h"
#include "RemoteDeskWidget.h"

// Messages are routed by comparing their featureUid with these values, so master, server and
// worker must all use the same ones.
const Feature::Uid RemoteDeskFeaturePlugin::RemoteViewFeatureUid(QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8"));
const Feature::Uid RemoteDeskFeaturePlugin::RemoteControlFeatureUid(
    QStringLiteral("ca00ad68-1709-4abe-85e2-48dff6ccf8a2"));
const Feature::Uid RemoteDeskFeaturePlugin::ClipboardExchangeFeatureUid(
    QStringLiteral("8fa73e19-3d66-4d59-9783-c2a1bb07e20e"));

namespace
{

QClipboard* applicationClipboard()
{
    // Processes without a graphical application object (the service) have no clipboard.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

// Images from different sources (a PNG decoded here, the clipboard's own conversion) may differ in
// format while holding the same pixels.
bool sameImage(const QImage& a, const QImage& b)
{
    // Two null images count as equal and a null and a non-null one never do, so an empty clipboard
    // is not seen as a new change on every check.
    if (a.isNull() || b.isNull()) {
        return a.isNull() == b.isNull();
    }
    // The sizes are compared first, so images of different sizes skip both format conversions.
    return a.size() == b.size() &&
           a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

}

// m_commands reads display names from m_features, which only works because m_features is declared
// before m_commands and so is built first; the synchronization flag is read once here and later
// configuration changes do not reach it.
RemoteDeskFeaturePlugin::RemoteDeskFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_features{Feature(QStringLiteral("RemoteView"), Feature::Flag::Master | Feature::Flag::Session,
                       RemoteViewFeatureUid, {}, tr("Remote view"), {},
                       tr("Open a remote view for a computer without interaction."),
                       QStringLiteral(":/remotedesk/kmag.png")),
               Feature(QStringLiteral("RemoteControl"), Feature::Flag::Master | Feature::Flag::Session,
                       RemoteControlFeatureUid, {}, tr("Remote control"), {},
                       tr("Open a remote control window for a computer."),
                       QStringLiteral(":/remotedesk/krdc.png")),
               Feature(QStringLiteral("ClipboardExchange"), Feature::Flag::Meta, ClipboardExchangeFeatureUid, {},
                       tr("Exchange clipboard contents"), {}, {}, {})},
    m_commands{{QStringLiteral("view"), m_features[0].displayName()},
               {QStringLiteral("control"), m_features[1].displayName()},
               {QStringLiteral("help"), tr("Show help about command")}},
    m_clipboardSynchronizationDisabled(CorlanCore::instance() != nullptr &&
                                       CorlanCore::instance()->configuration()->clipboardSynchronizationDisabled())
{
    // Only the server stands in the student's session, whose clipboard it publishes.
    auto* core = CorlanCore::instance();
    if (core != nullptr && core->component() == CorlanCore::Component::Server &&
        !m_clipboardSynchronizationDisabled) {
        if (auto* clipboard = applicationClipboard()) {
            // From here on, every clipboard change in the server's process runs captureClipboard,
            // whether or not any master is connected.
            connect(clipboard, &QClipboard::dataChanged, this, &RemoteDeskFeaturePlugin::captureClipboard);
        }
    }
}

Plugin::Uid RemoteDeskFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("387a0c43-1355-4ff6-9e1f-d098e9ce5127"));
}

QVersionNumber RemoteDeskFeaturePlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString RemoteDeskFeaturePlugin::name() const
{
    return QStringLiteral("RemoteDesk");
}

QString RemoteDeskFeaturePlugin::description() const
{
    return tr("Remote view or control a computer");
}

QString RemoteDeskFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString RemoteDeskFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

bool RemoteDeskFeaturePlugin::isOwnFeature(Feature::Uid featureUid) const
{
    return featureUid == RemoteViewFeatureUid || featureUid == RemoteControlFeatureUid ||
           featureUid == ClipboardExchangeFeatureUid;
}

bool RemoteDeskFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation,
                                             const QVariantMap& arguments,
                                             const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Stop and every other operation are left to other handlers by returning false.
    if (operation != Operation::Start || !isOwnFeature(featureUid)) {
        return false;
    }

    // Request arguments are keyed by the enum name with a lower-case first letter: HostName
    // becomes hostName.
    auto key = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(Argument::HostName)));
    key[0] = key[0].toLower();

    FeatureMessage message(featureUid, 0);
    // A request without that key yields an invalid QVariant, which the worker turns into an empty
    // host name.
    message.setArgument(Argument::HostName, arguments.value(key));

    for (const auto& computerControlInterface : computerControlInterfaces) {
        computerControlInterface->sendFeatureMessage(message);
    }

    return true;
}

bool RemoteDeskFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                           const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(computerControlInterfaces)

    if (!isOwnFeature(feature.uid())) {
        return false;
    }

    // Remote control falls back to view only while it is listed as disabled in the configuration.
    const auto viewOnly = feature.uid() == RemoteViewFeatureUid || !isRemoteControlEnabled();

    // The list passed in is ignored; the master's current selection decides which windows open.
    const auto selected = master.selectedComputerControlInterfaces();
    if (!selected.isEmpty()) {
        for (const auto& computerControlInterface : selected) {
            createRemoteDeskWindow(computerControlInterface, viewOnly);
        }
        return true;
    }

    // A cancelled or empty dialog opens nothing, yet the start still counts as handled.
    const auto hostName = QInputDialog::getText(
        master.mainWindow(), tr("Remote access"),
        tr("No computer has been selected so you can enter a hostname or IP address of a computer for manual "
           "access:"),
        QLineEdit::Normal, QString());
    if (!hostName.isEmpty()) {
        createRemoteDeskWindow(computerForHost(hostName), viewOnly);
    }

    return true;
}

bool RemoteDeskFeaturePlugin::handleFeatureMessage(ComputerControlInterface::Pointer computerControlInterface,
                                                   const FeatureMessage& message)
{
    // Only clipboard messages are taken here, and none at all while synchronization is disabled.
    if (message.featureUid() != ClipboardExchangeFeatureUid || m_clipboardSynchronizationDisabled) {
        return false;
    }

    // Numbered, so that a message equal to the one before still gets a line of its own.
    vDebug() << "clipboard data" << ++m_receivedClipboardMessages << "from" << computerControlInterface;

    // Data from a computer reaches this clipboard only while a window for that computer is open.
    for (const auto& entry : std::as_const(m_windows)) {
        // Windows are matched by the identity of the interface object, so another interface object
        // for the same computer does not count.
        if (entry.window && entry.window->computerControlInterface().data() == computerControlInterface.data()) {
            applyClipboardData(message);
        }
    }

    return true;
}

bool RemoteDeskFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server,
                                                   const MessageContext& messageContext,
                                                   const FeatureMessage& message)
{
    Q_UNUSED(messageContext)

    if (message.featureUid() == RemoteViewFeatureUid || message.featureUid() == RemoteControlFeatureUid) {
        // View and control requests are passed on unchanged to the worker in the user's session,
        // which opens the window there.
        server.featureWorkerManager().sendMessageToUnmanagedSessionWorker(message);
        return true;
    }

    if (message.featureUid() == ClipboardExchangeFeatureUid) {
        if (m_clipboardSynchronizationDisabled) {
            return false;
        }
        // Writing the session clipboard here raises dataChanged, so captureClipboard bumps the
        // version and the data goes back to the master; the master then finds it equal to its own
        // clipboard and writes nothing.
        applyClipboardData(message);
        return true;
    }

    return false;
}

bool RemoteDeskFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() != RemoteViewFeatureUid && message.featureUid() != RemoteControlFeatureUid) {
        return false;
    }

    const auto viewOnly = message.featureUid() == RemoteViewFeatureUid || !isRemoteControlEnabled();
    const auto hostName = message.argument(Argument::HostName).toString();

    // When authentication cannot be set up no window opens, but the message is still reported as
    // handled.
    if (initAuthentication()) {
        openRemoteDesk(hostName, viewOnly);
    }

    return true;
}

void RemoteDeskFeaturePlugin::sendAsyncFeatureMessages(CorlanServerInterface& server,
                                                       const MessageContext& messageContext)
{
    auto* ioDevice = messageContext.ioDevice();
    if (ioDevice == nullptr) {
        return;
    }

    // Each connection keeps the last version sent to it on its I/O device; a fresh device has no
    // property, which reads as 0, the starting version, so nothing is sent before the clipboard
    // first changes.
    const auto sentVersion = ioDevice->property(ClipboardDataVersionProperty).toInt();

    if (m_clipboardSynchronizationDisabled) {
        return;
    }

    int currentVersion = 0;
    FeatureMessage message(ClipboardExchangeFeatureUid, 0);
    {
        // Version, text and image are read under one lock so the reply carries data that belongs
        // to the version recorded for it.
        QMutexLocker locker(&m_clipboardDataMutex);
        currentVersion = m_clipboardDataVersion;
        if (sentVersion == currentVersion) {
            return;
        }
        addClipboardArguments(message, m_clipboardText, m_clipboardImage);
    }

    server.sendFeatureMessageReply(messageContext, message);
    // The version stored is the one copied under the lock, not any newer one captureClipboard may
    // have recorded since, so a change made meanwhile is still sent on the next call.
    ioDevice->setProperty(ClipboardDataVersionProperty, currentVersion);
}

QString RemoteDeskFeaturePlugin::commandLineModuleName() const
{
    return QStringLiteral("remotedesk");
}

QString RemoteDeskFeaturePlugin::commandLineModuleHelp() const
{
    return description();
}

QStringList RemoteDeskFeaturePlugin::commands() const
{
    // Keys come from a QMap and so in sorted order: control, help, view.
    return m_commands.keys();
}

QString RemoteDeskFeaturePlugin::commandHelp(const QString& command) const
{
    return m_commands.value(command);
}

bool RemoteDeskFeaturePlugin::initAuthentication()
{
    if (CorlanCore::instance()->initAuthentication() == false) {
        vWarning() << "Could not initialize authentication";
        return false;
    }

    return true;
}

ComputerControlInterface::Pointer RemoteDeskFeaturePlugin::computerForHost(const QString& hostName) const
{
    // The typed host name serves as both name and address, with a null id.
    Computer computer(QUuid(), hostName, hostName);
    // The window is the only holder: the interface goes with it.
    return ComputerControlInterface::Pointer::create(computer, -1, nullptr);
}

bool RemoteDeskFeaturePlugin::openRemoteDesk(const QString& hostName, bool viewOnly)
{
    // Even a control request opens view only while remote control is disabled.
    createRemoteDeskWindow(computerForHost(hostName), viewOnly || !isRemoteControlEnabled());
    return true;
}

RemoteDeskWidget* RemoteDeskFeaturePlugin::createRemoteDeskWindow(
    const ComputerControlInterface::Pointer& computerControlInterface, bool viewOnly)
{
    // The view-only toggle button is shown only when both view and control are enabled.
    auto* window = new RemoteDeskWidget(computerControlInterface, viewOnly,
                                        isRemoteViewEnabled() && isRemoteControlEnabled());

    // The connection has the window as its context, so it ends when the window is destroyed; until
    // then each change of this process's clipboard is sent to the window's computer.
    if (auto* clipboard = applicationClipboard()) {
        connect(clipboard, &QClipboard::dataChanged, window,
                [this, computerControlInterface]() { sendClipboardData(computerControlInterface); });
    }

    // Entries leave m_windows when their window is destroyed, for example when it closes, since it
    // deletes itself on close.
    connect(window, &QObject::destroyed, this, &RemoteDeskFeaturePlugin::removeWindow);

    m_windows.append({window, window->vncView()});

    return window;
}

void RemoteDeskFeaturePlugin::removeWindow(QObject* window)
{
    // An entry goes when its pointer has already gone null or when it points at the destroyed
    // object, so either order of clearing removes it.
    m_windows.removeIf([window](const RemoteDeskWindow& entry) {
        return entry.window.isNull() || static_cast<QObject*>(entry.window.data()) == window;
    });
}

bool RemoteDeskFeaturePlugin::isRemoteViewEnabled() const
{
    // A feature counts as off when its uid, written with braces, is in the configuration's list of
    // disabled features.
    return !CorlanCore::instance()->configuration()->disabledFeatures().contains(
        RemoteViewFeatureUid.toString(QUuid::WithBraces));
}

bool RemoteDeskFeaturePlugin::isRemoteControlEnabled() const
{
    return !CorlanCore::instance()->configuration()->disabledFeatures().contains(
        RemoteControlFeatureUid.toString(QUuid::WithBraces));
}

void RemoteDeskFeaturePlugin::captureClipboard()
{
    auto* clipboard = applicationClipboard();
    if (m_clipboardSynchronizationDisabled || clipboard == nullptr) {
        return;
    }

    // The lock keeps sendAsyncFeatureMessages from reading text, image and version halfway through
    // an update.
    QMutexLocker locker(&m_clipboardDataMutex);

    const auto text = clipboard->text(QClipboard::Clipboard);
    if (text != m_clipboardText) {
        m_clipboardText = text;
        // Text and image are checked separately, so a change of both raises the version by two;
        // readers only compare versions for equality.
        ++m_clipboardDataVersion;
    }

    const auto image = clipboard->image(QClipboard::Clipboard);
    if (!sameImage(image, m_clipboardImage)) {
        m_clipboardImage = image;
        ++m_clipboardDataVersion;
    }
}

int RemoteDeskFeaturePlugin::clipboardDataVersion() const
{
    QMutexLocker locker(&m_clipboardDataMutex);
    return m_clipboardDataVersion;
}

// Sends the clipboard as it is now, not the copy captureClipboard keeps, so it works in processes
// that never capture.
void RemoteDeskFeaturePlugin::sendClipboardData(ComputerControlInterface::Pointer computerControlInterface)
{
    auto* clipboard = applicationClipboard();
    if (m_clipboardSynchronizationDisabled || clipboard == nullptr) {
        return;
    }

    FeatureMessage message(ClipboardExchangeFeatureUid, 0);
    addClipboardArguments(message, clipboard->text(QClipboard::Clipboard), clipboard->image(QClipboard::Clipboard));

    computerControlInterface->sendFeatureMessage(message);
}

void RemoteDeskFeaturePlugin::applyClipboardData(const FeatureMessage& message)
{
    auto* clipboard = applicationClipboard();
    if (clipboard == nullptr) {
        return;
    }

    const auto text = message.argument(Argument::ClipboardText).toString();
    // A message without an image carries an empty byte array, which decodes to a null image.
    const auto image = QImage::fromData(message.argument(Argument::ClipboardImage).toByteArray(), "PNG");

    // Comparing before writing ends the echo between the two sides.
    const auto textChanged = !text.isEmpty() && text != clipboard->text(QClipboard::Clipboard);
    // An empty text or a null image never counts as a change, so empty data cannot clear the
    // clipboard here.
    const auto imageChanged = !image.isNull() && !sameImage(image, clipboard->image(QClipboard::Clipboard));
    if (!textChanged && !imageChanged) {
        return;
    }

    // Every write replaces the whole clipboard: data that came as text and picture together is
    // written together, or the picture would wipe out the text.
    if (!text.isEmpty() && !image.isNull()) {
        // The clipboard takes ownership of the QMimeData passed to setMimeData.
        auto* data = new QMimeData;
        data->setText(text);
        data->setImageData(image);
        clipboard->setMimeData(data, QClipboard::Clipboard);
    } else if (textChanged) {
        clipboard->setText(text, QClipboard::Clipboard);
    } else {
        clipboard->setImage(image, QClipboard::Clipboard);
    }
}

void RemoteDeskFeaturePlugin::addClipboardArguments(FeatureMessage& message, const QString& text,
                                                    const QImage& image)
{
    // A null image leaves the buffer empty, which the receiver reads back as no image.
    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    if (!image.isNull()) {
        image.save(&buffer, "PNG", -1);
    }
    buffer.close();

    message.setArgument(Argument::ClipboardText, text);
    message.setArgument(Argument::ClipboardImage, buffer.data());
}

CommandLinePluginInterface::RunResult RemoteDeskFeaturePlugin::runCommand(const QStringList& arguments, bool enabled,
                                                                          bool viewOnly)
{
    // A missing host is reported before a disabled feature, and authentication is tried only after
    // both checks pass.
    if (arguments.isEmpty()) {
        return RunResult::NotEnoughArguments;
    }

    if (!enabled) {
        return RunResult::InvalidCommand;
    }

    if (!initAuthentication()) {
        return RunResult::Failed;
    }

    // Only the first argument is used as the host; any further ones are ignored.
    openRemoteDesk(arguments.first(), viewOnly);

    // Blocks in the event loop until the application quits, and only then reports success.
    QCoreApplication::exec();

    return RunResult::Successful;
}

CommandLinePluginInterface::RunResult RemoteDeskFeaturePlugin::handle_view(const QStringList& arguments)
{
    return runCommand(arguments, isRemoteViewEnabled(), true);
}

CommandLinePluginInterface::RunResult RemoteDeskFeaturePlugin::handle_control(const QStringList& arguments)
{
    return runCommand(arguments, isRemoteControlEnabled(), false);
}

CommandLinePluginInterface::RunResult RemoteDeskFeaturePlugin::handle_help(const QStringList& arguments)
{
    // value(0) gives an empty string when no word follows help, which falls through to an invalid
    // command.
    const auto command = arguments.value(0);

    if (command == QLatin1String("view")) {
        CommandLineIO::print(QStringLiteral("\nremotedesk view <host>\n"));
        return RunResult::NoResult;
    }

    if (command == QLatin1String("control")) {
        CommandLineIO::print(QStringLiteral("\nremotedesk control <host>\n"));
        return RunResult::NoResult;
    }

    return RunResult::InvalidCommand;
}
