/*
 * Builds, at construction, the list of files one collection sends from a source folder, then reads
 * those files one at a time. The constructor fixes the source directory and calls buildFileList,
 * which lists the folder minus the configured exclusions, keeps the names matching the worker's
 * own patterns, makes them relative, puts files that cannot be opened last and cuts the list to
 * what one message can carry. openNextFile, readChunk, atEnd, skipFile and cancelTransfer then
 * walk that list, sharing m_file, m_currentFileIndex and m_transferId.
 */
#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "CorlanCore.h"
#include "FileCollectWorker.h"
#include "FileRelayConfiguration.h"
#include "Filesystem.h"

FileCollectWorker::FileCollectWorker(FileRelayConfiguration& configuration, const QString& sourceDirectory,
                                     const QString& filePattern, bool collectRecursively, QObject* parent) :
    QObject(parent),
    m_configuration(configuration),
    m_filePattern(filePattern),
    m_collectRecursively(collectRecursively)
{
    // A relative folder is taken from the home directory, e.g. "Work" becomes the home path plus
    // "/Work"; an empty one falls back to the configured folder with its placeholders expanded.
    if (!sourceDirectory.isEmpty()) {
        m_sourceDirectory = QDir::toNativeSeparators(
            QDir::isRelativePath(sourceDirectory) ? QDir::homePath() + QLatin1Char('/') + sourceDirectory : sourceDirectory);
    } else {
        m_sourceDirectory = CorlanCore::instance()->filesystem()->expandPath(configuration.filesToCollectSourceDirectory());
    }
    // The trailing separator lets buildFileList cut the prefix off absolute paths with mid() and
    // lets openNextFile join folder and relative name directly.
    if (!m_sourceDirectory.endsWith(QDir::separator())) {
        m_sourceDirectory += QDir::separator();
    }
    buildFileList();
}

QList<QRegularExpression> FileCollectWorker::patterns(const QString& text)
{
    // Commas and semicolons become spaces so all three separators split alike, e.g. "*.doc;*.pdf"
    // yields ".*.doc" and ".*.pdf".
    auto separated = text;
    separated.replace(QLatin1Char(';'), QLatin1Char(' ')).replace(QLatin1Char(','), QLatin1Char(' '));
    QList<QRegularExpression> expressions;
    for (auto part : separated.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QRegularExpression expression(part.replace(QLatin1Char('*'), QStringLiteral(".*")),
                                      QRegularExpression::CaseInsensitiveOption);
        if (!expression.isValid()) {
            vWarning() << "dropping invalid file pattern" << part << expression.errorString();
            continue;
        }
        expressions.append(expression);
    }
    return expressions;
}

QStringList FileCollectWorker::listFilesInDirectory(const QString& directory, const QList<QRegularExpression>& exclusions,
                                                    bool recursive)
{
    QStringList files;
    const QDir dir(directory);
    // A missing folder gives an empty list rather than an error.
    if (!dir.exists()) {
        return files;
    }
    for (const auto& info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort)) {
        if (!info.isReadable()) {
            vDebug() << "skipping non-readable file" << info.fileName();
            continue;
        }
        // Exclusions are tested against the bare file name, not the path.
        const auto excluded = std::find_if(exclusions.cbegin(), exclusions.cend(), [&info](const QRegularExpression& e) {
            return e.match(info.fileName()).hasMatch();
        });
        if (excluded != exclusions.cend()) {
            vDebug() << "excluding" << info.fileName() << "as it matches" << excluded->pattern();
            continue;
        }
        files.append(QDir::toNativeSeparators(info.absoluteFilePath()));
    }
    if (recursive) {
        for (const auto& info : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort)) {
            // A link may lead back into the tree being searched, or out of the chosen folder.
            if (info.isSymLink()) {
                continue;
            }
            files += listFilesInDirectory(info.absoluteFilePath(), exclusions, true);
        }
    }
    return files;
}

void FileCollectWorker::buildFileList()
{
    auto files = listFilesInDirectory(m_sourceDirectory, patterns(m_configuration.filesToExcludeFromCollecting()),
                                      m_collectRecursively);

    const auto wanted = patterns(m_filePattern);
    if (!wanted.isEmpty()) {
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&wanted](const QString& path) {
                                       const auto name = QFileInfo(path).fileName();
                                       return std::none_of(wanted.cbegin(), wanted.cend(), [&name](const QRegularExpression& e) {
                                           return e.match(name).hasMatch();
                                       });
                                   }),
                    files.end());
    }

    QStringList relative;
    for (const auto& path : std::as_const(files)) {
        // The comparison ignores case; only paths under the source directory get a relative name.
        if (path.startsWith(m_sourceDirectory, Qt::CaseInsensitive)) {
            relative.append(path.mid(m_sourceDirectory.size()));
        }
    }

    // Files an application holds locked go last, so everything else is collected first.
    std::stable_partition(relative.begin(), relative.end(), [this](const QString& entry) {
        // Each file is opened once here just to test it; the partition keeps the original order
        // within the openable and the locked group.
        QFile file(m_sourceDirectory + entry);
        return file.open(QIODevice::ReadOnly);
    });
    qint64 bytes = 0;
    for (qsizetype i = 0; i < relative.size(); ++i) {
        // Each name is counted as a serialised string, four bytes of length plus two per UTF-16
        // unit, so "a.txt" costs 14 bytes; at index i the list keeps its first i names and the
        // rest count as omitted.
        bytes += 4 + relative[i].size() * 2;
        if (quint32(i) >= MaxListedFiles || bytes > MaxListedBytes) {
            vWarning() << "collecting only the first" << i << "of" << relative.size() << "files of" << m_sourceDirectory;
            m_omittedFiles = relative.size() - i;
            relative.resize(i);
            break;
        }
    }
    m_files = relative;
}

std::pair<FileCollectWorker::OpenResult, QString> FileCollectWorker::openNextFile()
{
    // The index moves only when a file opens, so after OpenFailed the caller must call skipFile or
    // the next call retries the same file.
    const auto index = m_currentFileIndex + 1;
    if (index >= m_files.size()) {
        m_transferId = {};
        return {OpenResult::NoMoreFiles, {}};
    }
    // Every attempt, failed ones too, gets a new transfer id; running out of files clears it.
    m_transferId = QUuid::createUuid();
    m_file.close();
    m_file.setFileName(m_sourceDirectory + m_files[index]);
    if (m_file.open(QIODevice::ReadOnly)) {
        m_currentFileIndex = index;
        return {OpenResult::Opened, m_file.fileName()};
    }
    return {OpenResult::OpenFailed, m_file.fileName()};
}

QByteArray FileCollectWorker::readChunk()
{
    return m_file.read(ChunkSize);
}

bool FileCollectWorker::atEnd() const
{
    return m_file.atEnd();
}

void FileCollectWorker::cancelTransfer()
{
    m_file.close();
    m_transferId = {};
}

void FileCollectWorker::skipFile()
{
    // Steps past the file that failed to open, so the next openNextFile moves on.
    ++m_currentFileIndex;
}
