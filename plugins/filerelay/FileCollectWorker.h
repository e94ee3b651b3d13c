#pragma once

#include <QFile>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

#include "VariantStream.h"

class FileRelayConfiguration;

// The student's side of one collection: the list of files to send from a source directory and
// the file being sent.
class FileCollectWorker : public QObject
{
    Q_OBJECT
public:
    enum class OpenResult {
        Opened,
        OpenFailed,
        NoMoreFiles
    };

    static constexpr qint64 ChunkSize = 0x40000;
    // The most names one list sends the teacher, and the most bytes they take on the wire: a
    // longer list would not reach the teacher at all, so the rest is left out, with a warning.
    static constexpr quint32 MaxListedFiles = VariantStream::MaxStringListElements;
    static constexpr qint64 MaxListedBytes = 16 * 1024 * 1024;

    FileCollectWorker(FileRelayConfiguration& configuration, const QString& sourceDirectory, const QString& filePattern,
                      bool collectRecursively, QObject* parent = nullptr);

    const QStringList& files() const
    {
        return m_files;
    }

    // Files of the folder that the list leaves out because it would not fit one message.
    qint64 omittedFiles() const
    {
        return m_omittedFiles;
    }

    int currentFileIndex() const
    {
        return m_currentFileIndex;
    }

    const QString& sourceDirectory() const
    {
        return m_sourceDirectory;
    }

    // The status and the full path of the file concerned.
    std::pair<OpenResult, QString> openNextFile();
    const QUuid& transferId() const
    {
        return m_transferId;
    }
    QByteArray readChunk();
    bool atEnd() const;
    qint64 fileSize() const
    {
        return m_file.size();
    }
    void cancelTransfer();
    void skipFile();

    // Files of the directory (before those of its subdirectories when recursive), as absolute
    // native paths; directory links are not followed.
    static QStringList listFilesInDirectory(const QString& directory, const QList<QRegularExpression>& exclusions,
                                            bool recursive);
    // Wildcard patterns separated by ";", "," or spaces; only "*" is translated, the expressions
    // are case-insensitive and match anywhere in a file name. Invalid ones are dropped.
    static QList<QRegularExpression> patterns(const QString& text);

private:
    void buildFileList();

    FileRelayConfiguration& m_configuration;
    QString m_sourceDirectory;
    const QString m_filePattern;
    const bool m_collectRecursively;
    QStringList m_files;
    qint64 m_omittedFiles{0};
    int m_currentFileIndex{-1};
    QUuid m_transferId;
    QFile m_file;
};
