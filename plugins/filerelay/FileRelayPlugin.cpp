/*
 * Implements the file transfer plug-in in each role it is loaded in. On the teacher's master it
 * starts distributions through FileRelayController and FileRelayDialog and collections through
 * FileCollectController, sending to computers through a replaceable FileRelayTargets. On the
 * student's server it checks distribution messages against the connection that started each
 * transfer and routes collection replies back to the connection that asked. In the student's
 * worker it hands distribution messages to FileRelayReceiver and serves each collection id with
 * its own FileCollectWorker.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaEnum>

#include "BuiltinFeatures.h"
#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureMessageListLimits.h"
#include "FeatureWorkerManager.h"
#include "FileCollectController.h"
#include "FileCollectDialog.h"
#include "FileCollectWorker.h"
#include "FileRelayConfigurationPage.h"
#include "FileRelayController.h"
#include "FileRelayDialog.h"
#include "FileRelayPlugin.h"
#include "FileRelayPresenter.h"
#include "FileRelayReceiver.h"
#include "Filesystem.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "CorlanWorkerInterface.h"
#include "SystemTrayIcon.h"

// Messages carry these ids as their feature uid, and every handler below dispatches on them.
const Feature::Uid FileRelayPlugin::DistributeFilesUid(QStringLiteral("4a70bd5a-fab2-4a4b-a92a-a1e81d2b75ed"));
const Feature::Uid FileRelayPlugin::FileCollectUid(QStringLiteral("5a14c971-e93c-457f-97a0-0b8f1058a58e"));

// Default transport: sends through the computer's own interface.
void FileRelayTargets::send(const ComputerControlInterface::Pointer& computer, const FeatureMessage& message)
{
    computer->sendFeatureMessage(message);
}

// FileRelayController's pacing reads this through allQueuesEmpty.
bool FileRelayTargets::isQueueEmpty(const ComputerControlInterface::Pointer& computer)
{
    return computer->isMessageQueueEmpty();
}

// A computer qualifies only while it is connected and has a non-empty user login name.
bool FileRelayTargets::isCollectable(const ComputerControlInterface::Pointer& computer)
{
    return computer->state() == ComputerControlInterface::State::Connected && !computer->userLoginName().isEmpty();
}

// Both features carry the Action, Master, Service and Worker flags. The receiver gets a function
// rather than the presenter itself, so a presenter set later through setPresenter is used for its
// next prompt.
FileRelayPlugin::FileRelayPlugin(QObject* parent) :
    QObject(parent),
    m_distributeFilesFeature(QStringLiteral("DistributeFiles"),
                             Feature::Flag::Action | Feature::Flag::Master | Feature::Flag::Service | Feature::Flag::Worker,
                             DistributeFilesUid, {}, tr("Distribute"), {},
                             tr("Click this button to distribute files from your computer to all computers."),
                             QStringLiteral(":/filerelay/distribute-files.png")),
    m_collectFilesFeature(QStringLiteral("FileCollect"),
                          Feature::Flag::Action | Feature::Flag::Master | Feature::Flag::Service | Feature::Flag::Worker,
                          FileCollectUid, {}, tr("Collect"), {},
                          tr("Click this button to collect files from all computers to your computer."),
                          QStringLiteral(":/filerelay/collect-files.png")),
    m_features({m_distributeFilesFeature, m_collectFilesFeature}),
    m_configuration(CorlanCore::instance()->configuration()),
    m_defaultPresenter(std::make_unique<FileRelayPresenter>()),
    m_presenter(m_defaultPresenter.get())
{
    m_receiver = std::make_unique<FileRelayReceiver>(m_configuration, [this]() -> FileRelayPresenter& { return *m_presenter; });
    if (CorlanCore::instance()->component() == CorlanCore::Component::Worker) {
        // What a worker that was killed left of its transfers goes when the next one starts.
        m_receiver->removeLeftovers();
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this]() { m_receiver->dropTransfers(); });
    }
    // A student's list of files to collect easily holds more names than a variant message takes
    // in general; the worker that sends it, the server that relays it and the master all load
    // this plug-in.
    FeatureMessageListLimits::setStringListLimit(FileCollectUid, int(FeatureCommand::InitFileCollection),
                                       FileCollectWorker::MaxListedFiles);
}

// The controllers are also children of this plug-in. Deleting them here ends them before the
// member objects, such as the receiver and presenter, are destroyed.
FileRelayPlugin::~FileRelayPlugin()
{
    delete m_distributionController;
    m_distributionController = nullptr;
    delete m_collectionController;
    m_collectionController = nullptr;
}

Plugin::Uid FileRelayPlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("d4bb9c42-9eef-4ecb-8dd5-dfd84b355481"));
}

QVersionNumber FileRelayPlugin::version() const
{
    return QVersionNumber(1, 0);
}

QString FileRelayPlugin::name() const
{
    return QStringLiteral("FileRelay");
}

QString FileRelayPlugin::description() const
{
    return tr("Transfer files between computers");
}

QString FileRelayPlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString FileRelayPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

ConfigurationPage* FileRelayPlugin::createConfigurationPage()
{
    return new FileRelayConfigurationPage(m_configuration);
}

// Turns an Argument value into its enumerator name with the first letter lowercased, so
// Argument::Files becomes "files" and Argument::DestinationDirectory becomes
// "destinationDirectory". A value without a name gives an empty string, which the isEmpty check
// keeps from being indexed.
QString FileRelayPlugin::argumentKey(Argument argument)
{
    auto key = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(argument)));
    if (!key.isEmpty()) {
        key[0] = key[0].toLower();
    }
    return key;
}

// A null pointer restores the built-in targets, so m_targets never becomes null.
void FileRelayPlugin::setTargets(FileRelayTargets* targets)
{
    m_targets = targets ? targets : &m_defaultTargets;
}

void FileRelayPlugin::setPresenter(FileRelayPresenter* presenter)
{
    m_presenter = presenter ? presenter : m_defaultPresenter.get();
}

// Distribution control. Only Initialize without files fails; Start and Stop report success even
// when there was nothing to do. Feature uids other than the two handled here return false.
bool FileRelayPlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                     const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (featureUid == FileCollectUid) {
        return controlCollectFilesFeature(operation, arguments, computerControlInterfaces);
    }
    if (featureUid != DistributeFilesUid) {
        return false;
    }

    switch (operation) {
    case Operation::Initialize: {
        auto files = arguments.value(argumentKey(Argument::Files)).toStringList();
        if (files.isEmpty()) {
            return false;
        }
        // Files in the process's current directory are passed on as bare names, so <current
        // dir>/notes.txt becomes notes.txt; files elsewhere keep their full path.
        const QDir currentDirectory(QDir::currentPath());
        for (auto& file : files) {
            const QFileInfo fileInfo(file);
            if (fileInfo.dir() == currentDirectory) {
                file = fileInfo.fileName();
            }
        }
        // The controller is created once and reused, so setFiles here resets it to the first file
        // of the new list. Its destination changes only when the arguments carry one.
        if (!m_distributionController) {
            m_distributionController = new FileRelayController(this);
        }
        m_distributionController->setFiles(files);
        m_distributionController->setInterfaces(computerControlInterfaces);
        const auto destinationKey = argumentKey(Argument::DestinationDirectory);
        if (arguments.contains(destinationKey)) {
            m_distributionController->setDestinationDirectory(arguments.value(destinationKey).toString());
        }
        return true;
    }
    case Operation::Start:
        if (m_distributionController && !m_distributionController->isRunning() &&
            !m_distributionController->files().isEmpty()) {
            m_distributionController->start();
        }
        return true;
    case Operation::Stop:
        if (m_distributionController) {
            m_distributionController->stop();
        }
        return true;
    }
    return false;
}

// For collection, this initializes and shows the collect dialog modally. For distribution, it asks
// for files starting from a source directory chosen below, then opens the transfer dialog without
// blocking. Both paths return true even when the user cancels; only other features return false.
bool FileRelayPlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                   const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() == FileCollectUid) {
        if (controlFeature(FileCollectUid, Operation::Initialize, {}, computerControlInterfaces)) {
            auto* dialog = new FileCollectDialog(m_collectionController, master.mainWindow());
            connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
            dialog->exec();
        }
        return true;
    }
    if (feature.uid() != DistributeFilesUid) {
        return false;
    }

    // Without a user configuration object there is nowhere to read or store the last directory, so
    // the home directory is the starting point.
    std::unique_ptr<FileRelayUserConfiguration> userConfiguration;
    if (auto* object = master.userConfigurationObject()) {
        userConfiguration = std::make_unique<FileRelayUserConfiguration>(object);
        m_lastSourceDirectory = userConfiguration->lastSourceDirectory();
    } else {
        m_lastSourceDirectory = QDir::homePath();
    }
    // The remembered directory is used only when remembering is on and the directory still exists.
    // Otherwise the configured default directory, after Filesystem::expandPath, takes its place.
    if (!m_configuration.rememberLastSourceDirectory() || !QDir(m_lastSourceDirectory).exists()) {
        m_lastSourceDirectory = CorlanCore::instance()->filesystem()->expandPath(m_configuration.defaultSourceDirectory());
    }

    const auto files = QFileDialog::getOpenFileNames(master.mainWindow(), tr("Select one or more files to transfer"),
                                                     m_lastSourceDirectory);
    if (files.isEmpty()) {
        return true;
    }

    // The folder of the first chosen file is stored as the next starting point, even when
    // remembering is off, since that setting only affects reading it back.
    if (userConfiguration) {
        userConfiguration->setLastSourceDirectory(QFileInfo(files.constFirst()).absolutePath());
    }

    // Going through controlFeature applies the same checks and path shortening as a remote call.
    // The dialog deletes itself once it has finished.
    if (controlFeature(DistributeFilesUid, Operation::Initialize, {{argumentKey(Argument::Files), files}},
                       computerControlInterfaces)) {
        auto* dialog = new FileRelayDialog(m_distributionController, master.mainWindow());
        connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
        dialog->open();
    }
    return true;
}

// Each message is built once by the caller and sent to every computer in turn through the current
// targets.
void FileRelayPlugin::sendToAll(const FeatureMessage& message, const ComputerControlInterfaceList& computers)
{
    for (const auto& computer : computers) {
        m_targets->send(computer, message);
    }
}

void FileRelayPlugin::sendCollectMessage(const ComputerControlInterface::Pointer& computer, const FeatureMessage& message)
{
    m_targets->send(computer, message);
}

// The destination argument is left out when empty, so no empty destination is ever sent.
void FileRelayPlugin::sendStartMessage(const QUuid& transferId, const QString& fileName, bool overwriteExistingFile,
                                       const ComputerControlInterfaceList& computers, const QString& destinationDirectory)
{
    FeatureMessage message(DistributeFilesUid, int(FeatureCommand::StartFileRelay));
    message.setArgument(Argument::TransferId, transferId);
    message.setArgument(Argument::FileName, fileName);
    message.setArgument(Argument::OverwriteExistingFile, overwriteExistingFile);
    if (!destinationDirectory.isEmpty()) {
        message.setArgument(Argument::DestinationDirectory, destinationDirectory);
    }
    sendToAll(message, computers);
}

void FileRelayPlugin::sendDataChunk(const QUuid& transferId, const QByteArray& dataChunk,
                                    const ComputerControlInterfaceList& computers)
{
    FeatureMessage message(DistributeFilesUid, int(FeatureCommand::ContinueFileRelay));
    message.setArgument(Argument::TransferId, transferId);
    message.setArgument(Argument::DataChunk, dataChunk);
    sendToAll(message, computers);
}

void FileRelayPlugin::sendCancelMessage(const QUuid& transferId, const ComputerControlInterfaceList& computers)
{
    FeatureMessage message(DistributeFilesUid, int(FeatureCommand::CancelFileRelay));
    message.setArgument(Argument::TransferId, transferId);
    sendToAll(message, computers);
}

void FileRelayPlugin::sendFinishMessage(const QUuid& transferId, const QString& fileName, bool openFileInApplication,
                                        const ComputerControlInterfaceList& computers)
{
    FeatureMessage message(DistributeFilesUid, int(FeatureCommand::FinishFileRelay));
    message.setArgument(Argument::TransferId, transferId);
    message.setArgument(Argument::FileName, fileName);
    message.setArgument(Argument::OpenFileInApplication, openFileInApplication);
    sendToAll(message, computers);
}

void FileRelayPlugin::sendOpenTransferFolderMessage(const ComputerControlInterfaceList& computers)
{
    sendToAll(FeatureMessage(DistributeFilesUid, int(FeatureCommand::OpenTransferFolder)), computers);
}

void FileRelayPlugin::sendStopWorkerMessage(const ComputerControlInterfaceList& computers)
{
    sendToAll(FeatureMessage(DistributeFilesUid, int(FeatureCommand::StopWorker)), computers);
}

// Master side of a collection: messages from a student's worker arrive with their collection id
// and are passed to the collection controller. Collect messages count as handled even when no
// controller exists or the command is unknown, so they are dropped quietly; other features are not
// handled.
bool FileRelayPlugin::handleFeatureMessage(ComputerControlInterface::Pointer computerControlInterface,
                                           const FeatureMessage& message)
{
    if (message.featureUid() != FileCollectUid) {
        return false;
    }
    auto* controller = m_collectionController;
    if (!controller) {
        return true;
    }
    const auto& computer = computerControlInterface;
    const auto collectionId = message.argument(Argument::CollectionId).toUuid();
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    switch (FeatureCommand(message.command())) {
    case FeatureCommand::StartFileRelay:
        controller->startFileRelay(computer, collectionId, transferId, message.argument(Argument::FileName).toString(),
                                   message.argument(Argument::FileSize).toLongLong());
        break;
    case FeatureCommand::ContinueFileRelay:
        controller->continueFileRelay(computer, collectionId, transferId, message.argument(Argument::DataChunk).toByteArray());
        break;
    case FeatureCommand::FinishFileRelay:
        controller->finishFileRelay(computer, collectionId, transferId);
        break;
    case FeatureCommand::InitFileCollection:
        controller->initCollection(computer, collectionId, message.argument(Argument::Files).toStringList(),
                                   message.argument(Argument::OmittedFiles).toLongLong());
        break;
    case FeatureCommand::FinishFileCollection:
        controller->finishFileCollection(computer, collectionId);
        break;
    case FeatureCommand::RetryFileRelay:
        controller->retryFileRelay(computer, collectionId);
        break;
    case FeatureCommand::SkipFileRelay:
        controller->skipToNextFileRelay(computer, collectionId);
        break;
    default:
        break;
    }
    return true;
}

// Server side. Distribution messages pass the per-transfer ownership check, go to the session's
// worker and, on StopWorker, retire it. Collection messages record the first connection that
// mentioned each collection id, so the worker's replies can be sent back to it.
bool FileRelayPlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                           const FeatureMessage& message)
{
    auto& workerManager = server.featureWorkerManager();

    if (message.featureUid() == DistributeFilesUid) {
        if (!acceptDistributionMessage(workerManager, messageContext, message)) {
            return true;
        }
        // A stop with no worker running (a second master's, after the first's ended it) must not
        // start one only to end it.
        if (message.command() == int(FeatureCommand::StopWorker) && !workerManager.isWorkerRunning(DistributeFilesUid)) {
            return true;
        }
        if (message.command() == int(FeatureCommand::FinishFileRelay)) {
            // The name the student's worker will use, not whatever path the message carried.
            CorlanCore::instance()->builtinFeatures()->systemTrayIcon().showMessage(
                tr("File transfer"),
                tr("Received file %1.").arg(FileRelayReceiver::reducedFileName(message.argument(Argument::FileName).toString())),
                workerManager);
        }
        workerManager.sendMessageToUnmanagedSessionWorker(message);
        if (message.command() == int(FeatureCommand::StopWorker)) {
            // The worker ends on it; a distribution right after must reach a new one.
            workerManager.retireWorker(DistributeFilesUid);
        }
        return true;
    }

    if (message.featureUid() == FileCollectUid) {
        const auto collectionId = message.argument(Argument::CollectionId).toUuid();
        const bool finish = message.command() == int(FeatureCommand::FinishFileCollection);
        // A finish for an unknown collection while no collect worker is running is dropped, so no
        // worker is started only to end it.
        if (!m_collectionContexts.contains(collectionId)) {
            if (finish && !workerManager.isWorkerRunning(FileCollectUid)) {
                return true;
            }
            // Only the first context is kept for an id; later messages of the same collection from
            // another connection do not redirect replies.
            m_collectionContexts.insert(collectionId, messageContext);
        }
        workerManager.sendMessageToUnmanagedSessionWorker(message);
        // After a finish the context is forgotten, so later worker replies for that id find no
        // stored context.
        if (finish) {
            m_collectionContexts.remove(collectionId);
        }
        return true;
    }

    return false;
}

// Decides whether the server forwards a distribution message. Each transfer id belongs to the
// connection that sent its StartFileRelay: a repeated start for a tracked id is refused, and later
// messages for that id from any other connection are refused too. Commands ordered after
// FinishFileRelay in FeatureCommand pass unchecked, as do messages without a transfer id and
// messages with neither a connection nor an I/O device.
bool FileRelayPlugin::acceptDistributionMessage(FeatureWorkerManager& workerManager, const MessageContext& messageContext,
                                                const FeatureMessage& message)
{
    const auto command = FeatureCommand(message.command());
    if (command > FeatureCommand::FinishFileRelay) {
        return true;
    }
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    QObject* connection = messageContext.connection() ? messageContext.connection() : messageContext.ioDevice();
    if (transferId.isNull() || !connection) {
        return true;
    }

    const auto owner = m_transferConnections.constFind(transferId);
    if (command == FeatureCommand::StartFileRelay) {
        if (owner != m_transferConnections.cend()) {
            vWarning() << "transfer" << transferId << "was already started";
            return false;
        }
        // Beyond MaxTrackedTransfers the start is still accepted but not recorded, so later
        // messages of that transfer pass without the owner check.
        if (m_transferConnections.size() < MaxTrackedTransfers) {
            m_transferConnections.insert(transferId, connection);
            // A dynamic property marks connections already watched, so the destroyed handler is
            // connected once per connection however many transfers it starts. The handler keeps a
            // pointer to the worker manager given here.
            static const char* const watched = "filerelayTransfersWatched";
            if (!connection->property(watched).toBool()) {
                connection->setProperty(watched, true);
                connect(connection, &QObject::destroyed, this,
                        [this, manager = &workerManager](QObject* gone) { connectionClosed(gone, *manager); });
            }
        }
        return true;
    }
    if (owner != m_transferConnections.cend() && owner.value() != connection) {
        vWarning() << "refusing a message of transfer" << transferId << "from another connection";
        return false;
    }
    // Any tracked command other than StartFileRelay and ContinueFileRelay removes the ownership
    // record; ContinueFileRelay keeps it for the next chunk.
    if (command != FeatureCommand::ContinueFileRelay) {
        m_transferConnections.remove(transferId);
    }
    return true;
}

// Runs when a watched connection is destroyed. Every transfer it owned is erased, and a cancel for
// each one goes to the worker if one is running. Only the pointer is compared, since the object is
// already being destroyed.
void FileRelayPlugin::connectionClosed(const QObject* connection, FeatureWorkerManager& workerManager)
{
    for (auto it = m_transferConnections.begin(); it != m_transferConnections.end();) {
        if (it.value() != connection) {
            ++it;
            continue;
        }
        // A worker that is gone took its transfers along; none is started only to drop one.
        if (workerManager.isWorkerRunning(DistributeFilesUid)) {
            FeatureMessage cancel(DistributeFilesUid, int(FeatureCommand::CancelFileRelay));
            cancel.setArgument(Argument::TransferId, it.key());
            workerManager.sendMessageToUnmanagedSessionWorker(cancel);
        }
        it = m_transferConnections.erase(it);
    }
}

// Forwards a collection reply from the worker to the connection stored for its collection id.
// Argument ids are kept as decimal strings in the arguments map, so the presence check looks up
// Argument::CollectionId by its number.
bool FileRelayPlugin::handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message)
{
    if (message.featureUid() != FileCollectUid || !message.arguments().contains(QString::number(int(Argument::CollectionId)))) {
        return false;
    }
    return server.sendFeatureMessageReply(m_collectionContexts.value(message.argument(Argument::CollectionId).toUuid()),
                                          message);
}

bool FileRelayPlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    if (message.featureUid() == DistributeFilesUid) {
        return handleDistributeFilesMessage(message);
    }
    if (message.featureUid() == FileCollectUid) {
        return handleCollectFilesMessage(worker, message);
    }
    return false;
}

bool FileRelayPlugin::handleDistributeFilesMessage(const FeatureMessage& message)
{
    return m_receiver->handleMessage(message);
}

// Worker side of a collection. Each collection id has its own FileCollectWorker, created by
// InitFileCollection and removed by FinishFileCollection, and every reply carries the collection
// id when there is one. Other commands for an unknown id, and a ContinueFileRelay whose transfer
// id does not match the current one, are logged and return false.
bool FileRelayPlugin::handleCollectFilesMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    const auto collectionId = message.argument(Argument::CollectionId).toUuid();
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    auto* collection = m_collections.value(collectionId);
    const auto command = FeatureCommand(message.command());

    const auto reply = [&](FeatureCommand replyCommand) {
        FeatureMessage answer(FileCollectUid, int(replyCommand));
        if (!collectionId.isNull()) {
            answer.setArgument(Argument::CollectionId, collectionId);
        }
        return answer;
    };

    if (command == FeatureCommand::InitFileCollection) {
        // A repeated init for the same id reuses the existing worker and its file list instead of
        // scanning again. A CollectRecursively argument overrides the configured setting; without
        // it, the configuration decides.
        if (!collection) {
            const auto recursiveKey = QString::number(int(Argument::CollectRecursively));
            const bool recursive = message.arguments().contains(recursiveKey)
                                       ? message.argument(Argument::CollectRecursively).toBool()
                                       : m_configuration.collectFilesRecursively();
            collection = new FileCollectWorker(m_configuration, message.argument(Argument::SourceDirectory).toString(),
                                               message.argument(Argument::FilePattern).toString(), recursive, this);
            m_collections.insert(collectionId, collection);
        }
        auto answer = reply(command).setArgument(Argument::Files, collection->files());
        // The omitted count is sent only when it is above zero; the master reads a missing value
        // as 0 through toLongLong.
        if (collection->omittedFiles() > 0) {
            answer.setArgument(Argument::OmittedFiles, collection->omittedFiles());
        }
        worker.sendFeatureMessageReply(answer);
        return true;
    }

    if (collection) {
        switch (command) {
        case FeatureCommand::StartFileRelay: {
            // Opens the next file in the list. On success, the reply names the file and gives its
            // size and its new transfer id. At the end of the list, a FinishFileCollection reply
            // tells the master nothing is left. If the file cannot be opened, the student is asked
            // whether to skip it or retry.
            const auto [result, path] = collection->openNextFile();
            switch (result) {
            case FileCollectWorker::OpenResult::Opened:
                worker.sendFeatureMessageReply(reply(command)
                                                   .setArgument(Argument::TransferId, collection->transferId())
                                                   .setArgument(Argument::FileName,
                                                                collection->files().value(collection->currentFileIndex()))
                                                   .setArgument(Argument::FileSize, collection->fileSize()));
                break;
            case FileCollectWorker::OpenResult::NoMoreFiles:
                worker.sendFeatureMessageReply(reply(FeatureCommand::FinishFileCollection));
                break;
            case FileCollectWorker::OpenResult::OpenFailed:
                if (askToSkipFile(QDir::toNativeSeparators(path))) {
                    // The prompt runs its own event loop: the teacher may have ended the
                    // collection meanwhile.
                    if (m_collections.value(collectionId) == collection) {
                        collection->skipFile();
                    }
                    worker.sendFeatureMessageReply(reply(FeatureCommand::SkipFileRelay));
                } else {
                    worker.sendFeatureMessageReply(reply(FeatureCommand::RetryFileRelay));
                }
                break;
            }
            return true;
        }
        case FeatureCommand::ContinueFileRelay:
            if (transferId.isNull() || transferId != collection->transferId()) {
                break;
            }
            // Each continue request returns one chunk. Once the last chunk has been read, the next
            // request gets FinishFileRelay instead.
            if (collection->atEnd()) {
                worker.sendFeatureMessageReply(reply(FeatureCommand::FinishFileRelay).setArgument(Argument::TransferId, transferId));
            } else {
                worker.sendFeatureMessageReply(reply(command)
                                                   .setArgument(Argument::TransferId, transferId)
                                                   .setArgument(Argument::DataChunk, collection->readChunk()));
            }
            return true;
        case FeatureCommand::CancelFileRelay:
            collection->cancelTransfer();
            worker.sendFeatureMessageReply(reply(command));
            return true;
        // No reply is sent. deleteLater defers the deletion to the event loop, so a call still
        // using the collection can return first.
        case FeatureCommand::FinishFileCollection:
            m_collections.remove(collectionId);
            collection->deleteLater();
            return true;
        default:
            break;
        }
    }

    vCritical() << "unhandled command" << QMetaEnum::fromType<FeatureCommand>().valueToKey(message.command())
                << "or invalid file collectionID" << collectionId;
    return false;
}

// Asks the student what to do with a file that cannot be opened, and returns true only when the
// file should be skipped. Choosing Retry in the first prompt returns false at once. Choosing
// Ignore leads to a confirmation whose default is No, so skipping takes two explicit choices. The
// text names the application holding the file when the platform finds one.
bool FileRelayPlugin::askToSkipFile(const QString& filePath)
{
    // Closing the last prompt window must not quit the worker's application, which by default ends
    // when its last window closes.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    auto& platform = *CorlanCore::instance()->platformPlugin();
    const auto processId = platform.filesystemFunctions().processesUsingFile(filePath);
    const auto processName = platform.coreFunctions().processName(processId);

    auto text = processName.isEmpty()
                    ? tr("The file %1 is to be collected, but is still open in an application.").arg(filePath)
                    : tr("The file %1 is to be collected, but is still open in the application <b>%2</b>.")
                          .arg(filePath, processName);
    text += QLatin1Char(' ') + tr("Please save your changes and close the program so that the transfer can be completed.");

    if (m_presenter->ask(QMessageBox::Warning, tr("File transfer"), text, QMessageBox::Retry | QMessageBox::Ignore,
                         QMessageBox::Retry) == QMessageBox::Retry) {
        return false;
    }
    return m_presenter->ask(QMessageBox::Question, tr("File transfer"),
                            tr("Are you sure you want to skip transferring the file %1?").arg(filePath),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// Manages the master's collection controller: it is created on first use and reused,
// re-initialized with the given computers only while it is not running, and deleted on Stop. Start
// fails with a log message when a collection is already running. The arguments are ignored.
bool FileRelayPlugin::controlCollectFilesFeature(Operation operation, const QVariantMap& arguments,
                                                 const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(arguments)

    const auto initialize = [&]() {
        if (!m_collectionController) {
            m_collectionController = new FileCollectController(this);
        }
        if (!m_collectionController->isRunning()) {
            m_collectionController->initializeCollections(computerControlInterfaces);
        }
    };

    switch (operation) {
    case Operation::Initialize:
        initialize();
        return true;
    case Operation::Start:
        initialize();
        if (m_collectionController->isRunning()) {
            vCritical() << "collection already in progress";
            return false;
        }
        m_collectionController->startCollection();
        return true;
    case Operation::Stop:
        if (m_collectionController) {
            m_collectionController->stopCollection();
            // deleteLater lets a call still using the controller return first. The pointer is
            // cleared at once so the next Initialize creates a fresh controller.
            m_collectionController->deleteLater();
            m_collectionController = nullptr;
        }
        return true;
    }
    return false;
}
