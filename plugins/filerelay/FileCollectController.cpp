/*
 * Collects files from students' computers into the teacher's destination folder.
 * initializeCollections makes one FileCollection per collectable computer, and startCollection
 * sends each an init message. The replies then drive a cycle per computer: initCollection stores
 * the file list, requestNextFile asks for a file, startFileRelay checks the name and opens an
 * IncomingFile, continueFileRelay appends chunks, and finishFileRelay commits the file before the
 * next request. Every handler first matches the collection by computer and collection id, and
 * chunk and finish handlers also by transfer id, so replies that do not match are dropped.
 * finishCollection runs once all collections are finished or on stop.
 */
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FileCollectController.h"
#include "FileRelayConfiguration.h"
#include "FileRelayPlugin.h"
#include "Filesystem.h"
#include "IncomingFile.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/stat.h>

namespace
{

using Argument = FileRelayPlugin::Argument;
using Command = FileRelayPlugin::FeatureCommand;

// Characters Windows forbids in file names, removed from grouping values wherever the files go.
QString withoutForbiddenCharacters(QString text)
{
    // Removing '/' and '\' also keeps a grouping value from adding folder levels. Example: "a/b:c"
    // becomes "abc".
    static const QRegularExpression forbidden(QStringLiteral("[\\x{0000}-\\x{001F}\\x{007F}<>:\"/\\\\|?*]"));
    return text.remove(forbidden);
}

// A value from a user name that would name the directory itself or its parent counts as empty.
QString groupingValue(const QString& value)
{
    // Only exactly "." or ".." is emptied. A value such as ".x" passes here and is refused later
    // by the hidden-name check in outputFilePath.
    return value == QLatin1String(".") || value == QLatin1String("..") ? QString() : value;
}

}

int FileCollection::progress() const
{
    // Example: 4 files, currentFileIndex 1, and 50 of 200 bytes written give fileProgress 25 and a
    // result of 100/4 + 25/4 = 25 + 6 = 31. Integer division rounds each part down. With no files,
    // only the Finished state counts as done.
    const auto count = int(files.size());
    if (count > 0) {
        if (currentFileIndex >= count) {
            return 100;
        }
        int fileProgress = 0;
        if (outputFile && fileSize > 0) {
            // continueFileRelay refuses data past fileSize, so the written size stays at or below
            // it and this share stays between 0 and 100.
            fileProgress = int(outputFile->size() * 100 / fileSize);
        }
        return currentFileIndex * 100 / count + fileProgress / count;
    }
    return state == State::Finished ? 100 : 0;
}

// Destination, collection folder, grouping mode and the three grouping attributes are copied once
// here, so the controller goes on using these values even if the configuration changes later.
FileCollectController::FileCollectController(FileRelayPlugin* plugin) :
    QObject(plugin),
    m_plugin(plugin),
    m_destinationDirectory(
        CorlanCore::instance()->filesystem()->expandPath(plugin->configuration().collectedFilesDestinationDirectory())),
    m_collectionDirectory(plugin->configuration().collectionDirectory()),
    m_groupingMode(plugin->configuration().collectedFilesGroupingMode()),
    m_groupingAttributes{plugin->configuration().collectedFilesGroupingAttribute(0),
                         plugin->configuration().collectedFilesGroupingAttribute(1),
                         plugin->configuration().collectedFilesGroupingAttribute(2)}
{
    // Every per-collection change also reports overall progress, so a view that shows only the
    // total is updated too.
    connect(this, &FileCollectController::collectionChanged, this, &FileCollectController::overallProgressChanged);
}

FileCollectController::~FileCollectController()
{
    // Partial files are discarded so nothing half-received is left behind when the controller goes
    // away.
    for (auto& collection : m_collections) {
        discardOutputFile(collection);
    }
}

FileRelayConfiguration& FileCollectController::configuration() const
{
    return m_plugin->configuration();
}

QString FileCollectController::outputDirectory() const
{
    // Example: destination "/home/t/Collected" with collection name "Quiz" gives
    // "/home/t/Collected/Quiz" in native separators. Without a name, the destination itself is
    // used.
    if (m_collectionName.isEmpty()) {
        return m_destinationDirectory;
    }
    return QDir::toNativeSeparators(m_destinationDirectory + QLatin1Char('/') + m_collectionName);
}

int FileCollectController::overallProgress() const
{
    // No collections gives 0, which also avoids dividing by zero. Otherwise this is the plain
    // average of the per-computer percentages, weighted equally whatever each computer's file
    // count.
    if (m_collections.isEmpty()) {
        return 0;
    }
    int sum = 0;
    for (const auto& collection : m_collections) {
        sum += collection.progress();
    }
    return sum / int(m_collections.size());
}

int FileCollectController::failedFileCount() const
{
    // Failures and omitted files are summed in 64 bits and capped at the largest int.
    qint64 count = 0;
    for (const auto& collection : m_collections) {
        count += collection.failures.size() + collection.omittedFiles;
    }
    return int(qMin<qint64>(count, std::numeric_limits<int>::max()));
}

void FileCollectController::initializeCollections(const ComputerControlInterfaceList& computers)
{
    // The about-to-change and changed signals bracket the rebuild for any model showing the
    // collections. Files in progress are discarded before the entries are cleared.
    Q_EMIT collectionsAboutToChange();
    for (auto& collection : m_collections) {
        discardOutputFile(collection);
    }
    m_collections.clear();
    for (const auto& computer : computers) {
        if (!m_plugin->targets().isCollectable(computer)) {
            continue;
        }
        FileCollection collection;
        collection.state = FileCollection::State::Scheduled;
        // The login name stands in when the user has no full name.
        collection.name = computer->userFullName().isEmpty() ? computer->userLoginName() : computer->userFullName();
        // Entries are keyed by computer, so a computer listed twice ends up with one entry.
        m_collections.insert(computer, collection);
    }
    Q_EMIT collectionsChanged();
}

void FileCollectController::startCollection()
{
    // A start while running, or with nothing to collect, does nothing. The cleared-folder set is
    // emptied so each run removes leftovers once per folder again.
    if (m_running || m_collections.isEmpty()) {
        return;
    }
    m_clearedFolders.clear();
    for (auto it = m_collections.cbegin(); it != m_collections.cend(); ++it) {
        FeatureMessage message(FileRelayPlugin::FileCollectUid, int(Command::InitFileCollection));
        message.setArgument(Argument::CollectionId, it->id);
        // Options are added only when set. Subfolder handling left at Default sends no
        // CollectRecursively argument.
        if (!m_sourceDirectory.isEmpty()) {
            message.setArgument(Argument::SourceDirectory, m_sourceDirectory);
        }
        if (!m_filePattern.isEmpty()) {
            message.setArgument(Argument::FilePattern, m_filePattern);
        }
        if (m_subfolderHandling != SubfolderHandling::Default) {
            message.setArgument(Argument::CollectRecursively, m_subfolderHandling == SubfolderHandling::Recursive);
        }
        m_plugin->sendCollectMessage(it.key(), message);
    }
    // Set only after every init message has gone out.
    m_running = true;
    Q_EMIT started();
}

void FileCollectController::finishCollection()
{
    // Cleared first, so a later finishFileCollection or stopCollection does not finish the run a
    // second time.
    m_running = false;
    // A file in progress is not whole: it must not look collected.
    for (auto& collection : m_collections) {
        discardOutputFile(collection);
    }
    Q_EMIT finished();
    Q_EMIT overallProgressChanged();
    // FinishFileCollection goes to every computer in the run, including those already finished,
    // and carries no transfer id.
    for (auto it = m_collections.cbegin(); it != m_collections.cend(); ++it) {
        send(it.key(), int(Command::FinishFileCollection), *it);
    }
}

void FileCollectController::stopCollection()
{
    // Together with the check in finishFileCollection, this guard makes finished() fire at most
    // once per run.
    if (m_running) {
        finishCollection();
    }
}

FileCollection* FileCollectController::lookup(const ComputerControlInterface::Pointer& computer, FileCollection::Id id)
{
    const auto it = m_collections.find(computer);
    // A reply whose id differs from the computer's current collection, such as one from an earlier
    // run, is logged and dropped.
    if (it == m_collections.end() || it->id != id) {
        vWarning() << "collection" << id << "not found";
        return nullptr;
    }
    return &*it;
}

FileCollection* FileCollectController::lookupTransfer(const ComputerControlInterface::Pointer& computer,
                                                      FileCollection::Id id, FileCollection::TransferId transferId)
{
    auto* collection = lookup(computer, id);
    // A missing collection passes through as null. A found one is refused when its transfer id
    // differs, so chunks from an abandoned transfer cannot land in the current file.
    if (collection && transferId != collection->transferId) {
        vCritical() << "file transfer ID does not match" << collection->transferId << transferId;
        return nullptr;
    }
    return collection;
}

void FileCollectController::send(const ComputerControlInterface::Pointer& computer, int command,
                                 const FileCollection& collection, bool withTransferId)
{
    FeatureMessage message(FileRelayPlugin::FileCollectUid, command);
    message.setArgument(Argument::CollectionId, collection.id);
    // Of the sends in this class, only ContinueFileRelay asks for the transfer id.
    if (withTransferId) {
        message.setArgument(Argument::TransferId, collection.transferId);
    }
    m_plugin->sendCollectMessage(computer, message);
}

void FileCollectController::requestNextFile(const ComputerControlInterface::Pointer& computer, FileCollection& collection)
{
    // The state and signal are updated before the request is sent.
    collection.state = FileCollection::State::AwaitingFile;
    Q_EMIT collectionChanged(collection.id);
    send(computer, int(Command::StartFileRelay), collection);
}

void FileCollectController::discardOutputFile(FileCollection& collection)
{
    if (collection.outputFile) {
        // Discarded and then reset, so later checks of outputFile see no file.
        collection.outputFile->discard();
        collection.outputFile.reset();
    }
}

void FileCollectController::failFile(const ComputerControlInterface::Pointer& computer, FileCollection& collection,
                                     const QString& reason)
{
    discardOutputFile(collection);
    // The reason is stored under the index of the failed file; the index then moves past that file
    // before the next request.
    collection.failures.insert(collection.currentFileIndex, reason);
    collection.transferId = {};
    collection.fileSize = 0;
    ++collection.currentFileIndex;
    requestNextFile(computer, collection);
}

void FileCollectController::initCollection(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                                            const QStringList& files, qint64 omittedFiles)
{
    auto* collection = lookup(computer, id);
    if (!collection) {
        return;
    }
    Q_EMIT collectionAboutToInitialize(id, int(files.size()));
    collection->files = files;
    // A negative omitted count is stored as 0, so it cannot lower failedFileCount.
    collection->omittedFiles = qMax<qint64>(omittedFiles, 0);
    if (collection->omittedFiles > 0) {
        vWarning() << "the list of" << computer->computerName() << "leaves out" << collection->omittedFiles << "files";
    }
    Q_EMIT collectionInitialized(id);
    requestNextFile(computer, *collection);
}

void FileCollectController::startFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                                           FileCollection::TransferId transferId, const QString& fileName,
                                           qint64 fileSize)
{
    auto* collection = lookup(computer, id);
    if (!collection) {
        return;
    }
    // A new start while a file is still open drops that partial file before the new one begins.
    if (collection->outputFile) {
        vCritical() << "previous file transfer not finished";
        discardOutputFile(*collection);
    }

    // The name is checked before the size. A refused name is shown cut to 260 characters plus an
    // ellipsis, which keeps the failure text bounded.
    const auto path = outputFilePath(computer, fileName);
    if (path.isEmpty()) {
        vCritical() << "refusing file" << fileName;
        constexpr int MaxShownName = 260;
        const auto shown = fileName.size() > MaxShownName ? fileName.left(MaxShownName) + QStringLiteral("…") : fileName;
        failFile(computer, *collection, tr("The name %1 is not allowed here.").arg(shown));
        return;
    }
    // A null transfer id is refused because later chunks are matched by it.
    if (fileSize < 0 || transferId.isNull()) {
        vCritical() << "refusing file" << fileName << "of size" << fileSize;
        failFile(computer, *collection, tr("The computer announced no valid size for the file."));
        return;
    }

    // outputFilePath returns native separators; they are turned back to '/' here so the folder
    // matches makeFolder's prefix test.
    const QFileInfo info(QDir::fromNativeSeparators(path));
    const auto directory = info.absolutePath();
    if (!makeFolder(directory)) {
        vCritical() << "failed to create directory" << directory;
        failFile(computer, *collection, tr("The folder %1 could not be created.").arg(QDir::toNativeSeparators(directory)));
        return;
    }
    // Leftovers are removed only the first time a folder is used in a run, so a later file in the
    // same folder does not trigger the removal again.
    if (!m_clearedFolders.contains(directory)) {
        m_clearedFolders.insert(directory);
        IncomingFile::removeLeftovers(directory);
    }
    auto file = std::make_shared<IncomingFile>();
    // The file is created in the target folder; its final name is given only on commit.
    if (!file->create(directory)) {
        vCritical() << "failed to open" << path << "for writing" << file->errorString();
        failFile(computer, *collection, tr("The file %1 could not be opened for writing.").arg(path));
        return;
    }

    // The collection takes the file and transfer id only after every check has passed. The
    // ContinueFileRelay reply then asks for the first chunk.
    collection->outputFile = file;
    collection->outputName = info.fileName();
    collection->state = FileCollection::State::Transferring;
    collection->transferId = transferId;
    collection->fileSize = fileSize;
    Q_EMIT collectionChanged(id);
    send(computer, int(Command::ContinueFileRelay), *collection, true);
}

void FileCollectController::continueFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                                              FileCollection::TransferId transferId, const QByteArray& dataChunk)
{
    auto* collection = lookupTransfer(computer, id, transferId);
    if (!collection) {
        return;
    }
    // Chunks that arrive after the collection has finished are ignored, and no further request is
    // sent.
    if (collection->state == FileCollection::State::Finished) {
        vDebug() << "file collection canceled or finished";
        return;
    }
    // Without an output file the chunk is logged and dropped, but the code falls through and the
    // next chunk is still requested.
    if (!collection->outputFile) {
        vCritical() << "transfer not started / output file not available" << transferId;
    } else if (collection->outputFile->size() + dataChunk.size() > collection->fileSize) {
        // A student cannot make the teacher's disk hold more than it announced.
        vCritical() << "refusing" << collection->outputName << "as it grows past its announced size";
        failFile(computer, *collection, tr("The computer sent more than the %n byte(s) it announced.", "",
                                           int(qMin<qint64>(collection->fileSize, std::numeric_limits<int>::max()))));
        return;
    } else if (!collection->outputFile->write(dataChunk)) {
        vCritical() << "failed to write" << collection->outputName << collection->outputFile->errorString();
        failFile(computer, *collection, tr("The file could not be written (%1).").arg(collection->outputFile->errorString()));
        return;
    }
    Q_EMIT collectionChanged(id);
    send(computer, int(Command::ContinueFileRelay), *collection, true);
}

void FileCollectController::finishFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                                            FileCollection::TransferId transferId)
{
    auto* collection = lookupTransfer(computer, id, transferId);
    if (!collection) {
        return;
    }
    if (!collection->outputFile) {
        vCritical() << "transfer not started / output file not available" << transferId;
    } else if (collection->outputFile->size() != collection->fileSize) {
        vCritical() << "refusing" << collection->outputName << "as it ended after" << collection->outputFile->size() << "of"
                    << collection->fileSize << "bytes";
        failFile(computer, *collection, tr("The file ended before the size the computer announced."));
        return;
    } else {
        // A name that is taken keeps its file: this one gets "name (2).ext" and so on.
        const auto placed = collection->outputFile->commit(collection->outputName, IncomingFile::Placement::NewName,
                                                          IncomingFile::modeForNewFile(0666));
        if (placed.isEmpty()) {
            vCritical() << "failed to save" << collection->outputName << collection->outputFile->errorString();
            failFile(computer, *collection,
                     tr("The file could not be saved (%1).").arg(collection->outputFile->errorString()));
            return;
        }
        // Reset rather than discarded, so the committed file stays.
        collection->outputFile.reset();
    }
    // Clearing the transfer id makes late chunks of the finished transfer fail the match in
    // lookupTransfer.
    collection->transferId = {};
    ++collection->currentFileIndex;
    collection->fileSize = 0;
    requestNextFile(computer, *collection);
}

void FileCollectController::finishFileCollection(const ComputerControlInterface::Pointer& computer, FileCollection::Id id)
{
    auto* collection = lookup(computer, id);
    if (!collection) {
        return;
    }
    collection->state = FileCollection::State::Finished;
    Q_EMIT collectionChanged(id);
    // Every collection must be Finished; only then, and only while running, does the run end.
    const bool allFinished = std::all_of(m_collections.cbegin(), m_collections.cend(), [](const FileCollection& c) {
        return c.state == FileCollection::State::Finished;
    });
    if (allFinished && m_running) {
        finishCollection();
    }
}

void FileCollectController::retryFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id)
{
    if (auto* collection = lookup(computer, id)) {
        // The request for the current file is sent again, with index and state unchanged; an open
        // output file is dropped when the next startFileRelay arrives.
        send(computer, int(Command::StartFileRelay), *collection);
    }
}

void FileCollectController::skipToNextFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id)
{
    if (auto* collection = lookup(computer, id)) {
        // A skipped file is not recorded as a failure.
        ++collection->currentFileIndex;
        requestNextFile(computer, *collection);
    }
}

QString FileCollectController::safeRelativePath(const QString& fileName)
{
    // Example: "sub\..\x.txt" becomes "sub/../x.txt", and ".." starts with a dot, so the name is
    // refused. "a//./b.txt" gives "a/b.txt". Leading '/', a drive letter, a NUL character or a
    // hidden part such as ".profile" also give an empty result.
    auto path = fileName;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Anchored to the whole text, with dot matching line breaks, so a drive letter and colon
    // followed by anything, even a line break, count.
    static const QRegularExpression drive(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z]:.*")),
                                          QRegularExpression::DotMatchesEverythingOption);
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || drive.match(path).hasMatch() || path.contains(QChar(0))) {
        return {};
    }
    QStringList parts;
    for (const auto& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) {
            continue;
        }
        if (part.startsWith(QLatin1Char('.'))) {
            return {};
        }
        parts.append(part);
    }
    return parts.join(QLatin1Char('/'));
}

QString FileCollectController::outputFilePath(const ComputerControlInterface::Pointer& computer,
                                              const QString& fileName) const
{
    const auto relative = safeRelativePath(fileName);
    if (relative.isEmpty()) {
        return {};
    }
    // Cleaned and made absolute in the same way as in makeFolder, so both prefix tests compare
    // like with like.
    const auto base = QDir::cleanPath(QDir(outputDirectory()).absolutePath());
    QString path = base + QLatin1Char('/') + relative;

    if (m_groupingMode != CollectedFilesGroupingMode::None) {
        // The full name is split at spaces. Example: "Anna Maria Berg" gives first part "Anna
        // Maria" and last part "Berg"; a one-word name gives an empty first part.
        const auto fullName = CorlanCore::stripDomain(computer->userFullName());
        const auto parts = fullName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QStringList values;
        for (const auto attribute : m_groupingAttributes) {
            switch (attribute) {
            case CollectedFilesGroupingAttribute::None:
                break;
            case CollectedFilesGroupingAttribute::UserLoginName:
                values.append(groupingValue(CorlanCore::stripDomain(computer->userLoginName())));
                break;
            case CollectedFilesGroupingAttribute::FullNameOfUser:
                values.append(groupingValue(fullName));
                break;
            case CollectedFilesGroupingAttribute::FirstPartOfUserName:
                if (!parts.isEmpty()) {
                    values.append(groupingValue(parts.mid(0, parts.size() - 1).join(QLatin1Char(' '))));
                }
                break;
            case CollectedFilesGroupingAttribute::LastPartOfUserName:
                if (!parts.isEmpty()) {
                    values.append(groupingValue(parts.constLast()));
                }
                break;
            case CollectedFilesGroupingAttribute::DeviceName:
                values.append(groupingValue(computer->computerName()));
                break;
            }
        }
        // Example: login "ab" and device "pc1" give "ab_pc1". PrefixFilenames turns "sub/x.txt"
        // into "ab_pc1_sub/x.txt", so the prefix applies to the first part of the path. An empty
        // result leaves the path ungrouped.
        const auto result = withoutForbiddenCharacters(values.join(QLatin1Char('_')));
        if (!result.isEmpty() && result != QLatin1String(".") && result != QLatin1String("..")) {
            path = m_groupingMode == CollectedFilesGroupingMode::PrefixFilenames
                       ? base + QLatin1Char('/') + result + QLatin1Char('_') + relative
                       : base + QLatin1Char('/') + result + QLatin1Char('/') + relative;
        }
    }

    // Cleaned once more, then required to lie strictly below the base folder.
    path = QDir::cleanPath(path);
    if (!path.startsWith(base + QLatin1Char('/'))) {
        return {};
    }
    // A user or computer name used as a folder or prefix must not make a hidden name either.
    const auto below = path.mid(base.size() + 1).split(QLatin1Char('/'));
    if (std::any_of(below.cbegin(), below.cend(), [](const QString& part) { return part.startsWith(QLatin1Char('.')); })) {
        return {};
    }
    // Returned in native separators; startFileRelay converts them back before using the folder.
    return QDir::toNativeSeparators(path);
}

bool FileCollectController::makeFolder(const QString& folder) const
{
    // The base is created through the filesystem helper and must be a directory. A folder outside
    // it is refused.
    const auto base = QDir::cleanPath(QDir(outputDirectory()).absolutePath());
    if (!CorlanCore::instance()->filesystem()->ensurePathExists(base) || !QFileInfo(base).isDir()) {
        return false;
    }
    if (folder == base) {
        return true;
    }
    if (!folder.startsWith(base + QLatin1Char('/'))) {
        return false;
    }
    auto current = base;
    // Each level below the base is created on its own and checked with lstat, so a symbolic link
    // at any level is seen as a non-directory.
    for (const auto& part : folder.mid(base.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        const auto encoded = QFile::encodeName(current);
        struct stat status {};
        if (::lstat(encoded.constData(), &status) != 0) {
            // EEXIST is accepted because the folder may appear between the two calls; the second
            // lstat then checks what is really there.
            if (::mkdir(encoded.constData(), 0777) != 0 && errno != EEXIST) {
                return false;
            }
            if (::lstat(encoded.constData(), &status) != 0) {
                return false;
            }
        }
        // A link in the teacher's folder leads elsewhere: it is not followed.
        if (!S_ISDIR(status.st_mode)) {
            return false;
        }
    }
    return true;
}
