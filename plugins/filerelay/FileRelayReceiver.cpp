/*
 * Receives files on the student computer by sending each relay message to a handler that works on
 * one Transfer per transfer id. startFile checks the id, resolves the destination directory and
 * the name, and opens a temporary through IncomingFile. writeChunk appends bytes to that
 * temporary, and finishFile commits it under the final name. A transfer that is refused or fails
 * has its id remembered, so its later messages are dropped without a log entry. Every error
 * reaches the student through the presenter, which the stored callback returns fresh at each use.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FileRelayConfiguration.h"
#include "FileRelayPlugin.h"
#include "FileRelayPresenter.h"
#include "FileRelayReceiver.h"
#include "Filesystem.h"
#include "IncomingFile.h"

#include <csignal>

// State of one file being received, stored in m_transfers under its transfer id.
struct FileRelayReceiver::Transfer
{
    // Owns the temporary: destroying the Transfer (by removing it from m_transfers) runs
    // IncomingFile's destructor, which discards the temporary.
    IncomingFile file;
    // The name inside the destination directory and the full path shown to the student.
    QString name;
    QString path;
    // Taken from the start message and used at commit to choose Replace over NewOnly.
    bool overwrite{false};
};

namespace
{

using Argument = FileRelayPlugin::Argument;
using Command = FileRelayPlugin::FeatureCommand;

// A received file that replaces nothing is readable by all and writable by owner and group.
constexpr mode_t ReceivedFileMode = 0664;
// Ids of failed transfers kept to drop their remaining messages quietly.
constexpr int MaxFailedTransfers = 64;

// One title shared by every error box the receiver shows.
QString title()
{
    return FileRelayPlugin::tr("File transfer");
}

}

FileRelayReceiver::FileRelayReceiver(FileRelayConfiguration& configuration,
                                     std::function<FileRelayPresenter&()> presenter) :
    m_configuration(configuration),
    m_presenter(std::move(presenter))
{
    if (CorlanCore::instance()->component() == CorlanCore::Component::Worker) {
        // A limit on the size of files must fail the write of the file concerned, which is then
        // reported and removed, rather than end the worker with the student's transfers.
        std::signal(SIGXFSZ, SIG_IGN);
    }
}

FileRelayReceiver::~FileRelayReceiver() = default;

// Returns true for the six commands handled here and false for any other, leaving that message
// unhandled.
bool FileRelayReceiver::handleMessage(const FeatureMessage& message)
{
    switch (Command(message.command())) {
    case Command::StartFileRelay:
        startFile(message);
        return true;
    case Command::ContinueFileRelay:
        writeChunk(message);
        return true;
    case Command::CancelFileRelay:
        cancelFile(message);
        return true;
    case Command::FinishFileRelay:
        finishFile(message);
        return true;
    case Command::OpenTransferFolder:
        // Opening the folder can create it or fall back to the home directory, as
        // defaultDestinationDirectory decides.
        m_presenter().openUrl(QUrl::fromLocalFile(defaultDestinationDirectory()));
        return true;
    case Command::StopWorker:
        QCoreApplication::quit();
        return true;
    default:
        break;
    }
    return false;
}

// Expands the configured path. Home is returned only when the directory is missing, creation is
// enabled and creation fails. A missing directory with creation disabled is returned as it is.
QString FileRelayReceiver::defaultDestinationDirectory() const
{
    const auto* filesystem = CorlanCore::instance()->filesystem();
    const auto directory = filesystem->expandPath(m_configuration.destinationDirectory());
    if (!QDir(directory).exists() && m_configuration.createDestinationDirectory() &&
        !filesystem->ensurePathExists(directory)) {
        return QDir::homePath();
    }
    return directory;
}

// Both folders are swept because defaultDestinationDirectory can fall back to the home directory,
// so temporaries may sit in either.
void FileRelayReceiver::removeLeftovers() const
{
    const auto directory =
        CorlanCore::instance()->filesystem()->expandPath(m_configuration.destinationDirectory());
    for (const auto& folder : {directory, QDir::homePath()}) {
        if (QFileInfo(folder).isDir()) {
            IncomingFile::removeLeftovers(folder);
        }
    }
}

// Example: "a\b/../c.txt" becomes "a/b/../c.txt" and then "c.txt". "dir/" leaves an empty last
// section, and "..\.." leaves "..", so both give an empty name.
QString FileRelayReceiver::reducedFileName(const QString& fileName)
{
    auto name = fileName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    if (name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0))) {
        return {};
    }
    return name;
}

// An empty request uses the default. A relative one goes under home, so "Documents/x" becomes home
// plus "/Documents/x" in native separators. An absolute one is taken as it is.
QString FileRelayReceiver::destinationDirectory(const QString& requested) const
{
    if (requested.isEmpty()) {
        return defaultDestinationDirectory();
    }
    if (QDir::isRelativePath(requested)) {
        return QDir::toNativeSeparators(QDir::homePath() + QLatin1Char('/') + requested);
    }
    return requested;
}

void FileRelayReceiver::startFile(const FeatureMessage& message)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    // A null id, an id already in progress and an id that failed earlier are all refused, and the
    // student is not told.
    if (transferId.isNull() || m_transfers.contains(transferId) || m_failedTransfers.contains(transferId)) {
        vWarning() << "refusing to start transfer" << transferId << "again";
        return;
    }

    const auto directory = destinationDirectory(message.argument(Argument::DestinationDirectory).toString());
    // The result is not checked here: a directory that still does not exist makes the later create
    // fail, and that is reported.
    if (!QDir(directory).exists()) {
        CorlanCore::instance()->filesystem()->ensurePathExists(directory);
    }

    const auto requestedName = message.argument(Argument::FileName).toString();
    const auto name = reducedFileName(requestedName);
    const QDir destination(QDir::cleanPath(QDir(directory).absolutePath()));
    // The name is joined to the cleaned absolute directory and cleaned again, so the parent check
    // below compares normalised paths.
    const auto path = QDir::cleanPath(destination.absoluteFilePath(name));
    const auto shownPath = QDir::toNativeSeparators(path);

    // The parent check keeps the file directly inside the destination. Temporary-style names are
    // refused, so a received file can never take a temporary's name or be swept away by
    // removeLeftovers.
    if (name.isEmpty() || QFileInfo(path).absolutePath() != destination.absolutePath() ||
        IncomingFile::isTemporaryName(name)) {
        rememberFailed(transferId);
        m_presenter().showError(title(), FileRelayPlugin::tr("Could not receive file %1 as its name is not a valid file name.")
                                             .arg(requestedName));
        return;
    }

    const bool overwrite = message.argument(Argument::OverwriteExistingFile).toBool();
    const QFileInfo existing(path);
    // exists() follows links, so a link whose target is missing reports false; isSymLink still
    // counts it as a taken name.
    const bool exists = existing.exists() || existing.isSymLink();
    if (exists && !overwrite) {
        rememberFailed(transferId);
        m_presenter().showError(title(), FileRelayPlugin::tr("Could not receive file %1 as it already exists.").arg(shownPath));
        return;
    }

    // Temporaries of finished processes are cleared before this one adds its own.
    IncomingFile::removeLeftovers(destination.path());

    auto transfer = std::make_shared<Transfer>();
    transfer->name = name;
    transfer->path = shownPath;
    transfer->overwrite = overwrite;
    // Only a regular file is replaced: a link of that name is left alone, and so is its target.
    const bool replaceable = !exists || (existing.isFile() && !existing.isSymLink());
    // Refused when the name belongs to something other than a plain regular file, when
    // MaxTransfers are already active, or when the temporary cannot be created.
    if (!replaceable || m_transfers.size() >= MaxTransfers || !transfer->file.create(destination.path())) {
        vCritical() << "cannot receive" << shownPath << transfer->file.errorString() << m_transfers.size() << "transfers";
        rememberFailed(transferId);
        m_presenter().showError(title(), FileRelayPlugin::tr("Could not receive file %1 as it could not be opened for writing!")
                                             .arg(shownPath));
        return;
    }
    // Stored only after the temporary exists, so every entry in m_transfers has an open file.
    m_transfers.insert(transferId, transfer);
}

// Ids on the failed list give null without a log entry. Unknown ids, the null id among them, give
// null and are logged.
FileRelayReceiver::Transfer* FileRelayReceiver::transferOf(const FeatureMessage& message, const char* what)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    if (!transferId.isNull() && m_failedTransfers.contains(transferId)) {
        return nullptr;
    }
    // A raw pointer, valid only while the entry stays in m_transfers.
    auto* transfer = m_transfers.value(transferId).get();
    if (!transfer) {
        vWarning() << "received" << what << "for unknown transfer ID" << transferId;
    }
    return transfer;
}

void FileRelayReceiver::writeChunk(const FeatureMessage& message)
{
    auto* transfer = transferOf(message, "chunk");
    if (!transfer) {
        return;
    }
    if (!transfer->file.write(message.argument(Argument::DataChunk).toByteArray())) {
        vCritical() << "could not write" << transfer->path << transfer->file.errorString();
        // The message text is built before failTransfer removes the Transfer, so transfer->path is
        // still valid when it is read.
        failTransfer(message.argument(Argument::TransferId).toUuid(),
                     FileRelayPlugin::tr("Could not receive file %1 as it could not be opened for writing!").arg(transfer->path));
    }
}

void FileRelayReceiver::failTransfer(const QUuid& transferId, const QString& text)
{
    // The temporary goes with the transfer; the student's file of that name stays as it was.
    m_transfers.remove(transferId);
    rememberFailed(transferId);
    m_presenter().showError(title(), text);
}

// Keeps at most MaxFailedTransfers ids and drops the oldest first: a 65th failure forgets the
// first, and that id's late messages are then logged as unknown.
void FileRelayReceiver::rememberFailed(const QUuid& transferId)
{
    m_failedTransfers.append(transferId);
    while (m_failedTransfers.size() > MaxFailedTransfers) {
        m_failedTransfers.removeFirst();
    }
}

void FileRelayReceiver::cancelFile(const FeatureMessage& message)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    if (transferOf(message, "cancel")) {
        m_transfers.remove(transferId);
    }
    // Cancel is the last message expected for an id, so it is also taken off the failed list.
    m_failedTransfers.removeAll(transferId);
}

void FileRelayReceiver::finishFile(const FeatureMessage& message)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    auto* transfer = transferOf(message, "finish");
    if (!transfer) {
        // A finish for a failed or unknown id also ends its entry on the failed list.
        m_failedTransfers.removeAll(transferId);
        return;
    }
    // This shared copy keeps the Transfer alive after the remove below, so transfer stays valid
    // for the error report.
    const auto transferHeld = m_transfers.value(transferId);
    // ReceivedFileMode applies only to a new file; Replace keeps the mode of the regular file it
    // replaces.
    const auto placed = transfer->file.commit(
        transfer->name, transfer->overwrite ? IncomingFile::Placement::Replace : IncomingFile::Placement::NewOnly,
        ReceivedFileMode);
    m_transfers.remove(transferId);
    if (placed.isEmpty()) {
        vCritical() << "could not put" << transfer->path << "in place:" << transfer->file.errorString();
        // alreadyExists separates a name that got taken after the start, under NewOnly, from any
        // other failure to place the file.
        m_presenter().showError(title(), transfer->file.alreadyExists()
                                             ? FileRelayPlugin::tr("Could not receive file %1 as it already exists.").arg(transfer->path)
                                             : FileRelayPlugin::tr("Could not receive file %1 as it could not be opened for writing!")
                                                   .arg(transfer->path));
        return;
    }
    if (message.argument(Argument::OpenFileInApplication).toBool()) {
        // The path opened is the one commit returns, which lies in the folder given to create.
        m_presenter().openUrl(QUrl::fromLocalFile(placed));
    }
}
