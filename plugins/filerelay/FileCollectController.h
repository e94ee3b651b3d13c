#pragma once

#include <QHash>
#include <QMap>
#include <QSet>
#include <QObject>
#include <QStringList>
#include <QUuid>

#include <memory>

#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"

class FileRelayConfiguration;
class FileRelayPlugin;
class IncomingFile;

// The collection of one computer's files.
struct FileCollection
{
    using Id = QUuid;
    using TransferId = QUuid;

    enum class State : qint32 {
        None,
        Scheduled,
        AwaitingFile,
        Transferring,
        Finished
    };

    Id id{QUuid::createUuid()};
    State state{State::None};
    QString name;
    QStringList files;
    qint32 currentFileIndex{0};
    TransferId transferId;
    // Shared so that the map of collections stays a value the views can read in place. The file
    // takes its name in the output directory only when it is whole.
    std::shared_ptr<IncomingFile> outputFile;
    // The name the file in progress is to take in its folder.
    QString outputName;
    qint64 fileSize{0};
    // Why a file of the list was not collected, by its index.
    QHash<int, QString> failures;
    // Files the computer has but could not list: its list would not have fit one message.
    qint64 omittedFiles{0};

    // Percent of this computer's collection, as the tree and the overall progress show it.
    int progress() const;
};

// The teacher's side of collecting files from the student computers: one collection per
// connected computer with a logged-on user, files pulled one after the other and chunk by chunk
// into an output directory. Names and sizes come from the students and are not trusted: a file
// never leaves the output directory, never lands in a hidden folder, never replaces a file that is
// there (it takes "name (2).ext" instead) and never grows past the size its student announced. A
// file that fails is noted for its computer and the collection goes on with the next one.
class FileCollectController : public QObject
{
    Q_OBJECT
public:
    enum class CollectingMode {
        CollectFilesFromSourceDirectory,
        PromptUserForFolder,
        PromptUserForFiles
    };
    Q_ENUM(CollectingMode)

    enum class CollectionDirectory {
        DestinationDirectory,
        DateTimeSubdirectory,
        PromptUserForName
    };
    Q_ENUM(CollectionDirectory)

    enum class CollectedFilesGroupingMode {
        None,
        PrefixFilenames,
        CreateSubdirectories
    };
    Q_ENUM(CollectedFilesGroupingMode)

    enum class CollectedFilesGroupingAttribute {
        None,
        UserLoginName,
        FullNameOfUser,
        FirstPartOfUserName,
        LastPartOfUserName,
        DeviceName
    };
    Q_ENUM(CollectedFilesGroupingAttribute)

    enum class SubfolderHandling {
        Default,
        NonRecursive,
        Recursive
    };
    Q_ENUM(SubfolderHandling)

    using Collections = QMap<ComputerControlInterface::Pointer, FileCollection>;

    explicit FileCollectController(FileRelayPlugin* plugin);
    ~FileCollectController() override;

    const Collections& collections() const
    {
        return m_collections;
    }

    bool isRunning() const
    {
        return m_running;
    }

    const QString& sourceDirectory() const { return m_sourceDirectory; }
    void setSourceDirectory(const QString& sourceDirectory) { m_sourceDirectory = sourceDirectory; }
    const QString& filePattern() const { return m_filePattern; }
    void setFilePattern(const QString& filePattern) { m_filePattern = filePattern; }
    SubfolderHandling subfolderHandling() const { return m_subfolderHandling; }
    void setSubfolderHandling(SubfolderHandling subfolderHandling) { m_subfolderHandling = subfolderHandling; }
    const QString& destinationDirectory() const { return m_destinationDirectory; }
    void setDestinationDirectory(const QString& destinationDirectory) { m_destinationDirectory = destinationDirectory; }
    CollectionDirectory collectionDirectory() const { return m_collectionDirectory; }
    const QString& collectionName() const { return m_collectionName; }
    void setCollectionName(const QString& collectionName) { m_collectionName = collectionName; }

    FileRelayConfiguration& configuration() const;

    QString outputDirectory() const;
    int overallProgress() const;
    // Files of all computers that were not collected because of a failure.
    int failedFileCount() const;

    void initializeCollections(const ComputerControlInterfaceList& computers);
    void startCollection();
    void finishCollection();
    void stopCollection();

    // omittedFiles: files of the computer that its list leaves out; they count as failed.
    void initCollection(const ComputerControlInterface::Pointer& computer, FileCollection::Id id, const QStringList& files,
                        qint64 omittedFiles = 0);
    void startFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                        FileCollection::TransferId transferId, const QString& fileName, qint64 fileSize);
    void continueFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                           FileCollection::TransferId transferId, const QByteArray& dataChunk);
    void finishFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                         FileCollection::TransferId transferId);
    void finishFileCollection(const ComputerControlInterface::Pointer& computer, FileCollection::Id id);
    void retryFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id);
    void skipToNextFileRelay(const ComputerControlInterface::Pointer& computer, FileCollection::Id id);

    // Where a file the computer reported goes; empty when the name would leave the output
    // directory or a part of it below the output directory begins with ".".
    QString outputFilePath(const ComputerControlInterface::Pointer& computer, const QString& fileName) const;

    // The relative path a student reported, with "/" separators; empty when it is absolute,
    // names a drive, climbs with ".." or has a part that begins with "." (hidden folders such as
    // ".config" are where programs take their settings from).
    static QString safeRelativePath(const QString& fileName);

Q_SIGNALS:
    void collectionsAboutToChange();
    void collectionsChanged();
    void collectionAboutToInitialize(FileCollection::Id fileCollection, int fileCount);
    void collectionInitialized(FileCollection::Id fileCollection);
    void collectionChanged(FileCollection::Id fileCollection);
    void overallProgressChanged();
    void started();
    void finished();

private:
    FileCollection* lookup(const ComputerControlInterface::Pointer& computer, FileCollection::Id id);
    // The collection when the transfer is its current one.
    FileCollection* lookupTransfer(const ComputerControlInterface::Pointer& computer, FileCollection::Id id,
                                   FileCollection::TransferId transferId);
    void requestNextFile(const ComputerControlInterface::Pointer& computer, FileCollection& collection);
    void send(const ComputerControlInterface::Pointer& computer, int command, const FileCollection& collection,
              bool withTransferId = false);
    // Drops the file being received, notes why, and moves on to the next one.
    void failFile(const ComputerControlInterface::Pointer& computer, FileCollection& collection, const QString& reason);
    static void discardOutputFile(FileCollection& collection);
    // Creates the folders below the output directory one by one, never through a link.
    bool makeFolder(const QString& folder) const;

    FileRelayPlugin* const m_plugin;
    Collections m_collections;
    QString m_destinationDirectory;
    QString m_collectionName;
    CollectionDirectory m_collectionDirectory;
    CollectedFilesGroupingMode m_groupingMode;
    CollectedFilesGroupingAttribute m_groupingAttributes[3];
    QString m_sourceDirectory;
    QString m_filePattern;
    SubfolderHandling m_subfolderHandling{SubfolderHandling::Default};
    bool m_running{false};
    // Folders of this collection already cleared of what an earlier master left there.
    QSet<QString> m_clearedFolders;
};
