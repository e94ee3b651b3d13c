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
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"

namespace
{

using Argument = FileRelayPlugin::Argument;
using Command = FileRelayPlugin::FeatureCommand;

constexpr QFileDevice::Permissions ReceivedFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup |
    QFileDevice::ReadOther;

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
}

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
    m_currentFile.close();
    m_currentTransferId = {};
    m_failedTransferId = {};

    const auto transferId = message.argument(Argument::TransferId).toUuid();
    const auto directory = destinationDirectory(message.argument(Argument::DestinationDirectory).toString());
    if (!QDir(directory).exists()) {
        CorlanCore::instance()->filesystem()->ensurePathExists(directory);
    }

    const auto requestedName = message.argument(Argument::FileName).toString();
    const auto name = reducedFileName(requestedName);
    const QDir destination(QDir::cleanPath(QDir(directory).absolutePath()));
    const auto path = QDir::cleanPath(destination.absoluteFilePath(name));
    m_currentFileName = QDir::toNativeSeparators(path);
    m_currentPath = path;
    m_currentFile.setFileName(path);

    if (name.isEmpty() || QFileInfo(path).absolutePath() != destination.absolutePath()) {
        m_failedTransferId = transferId;
        m_currentFile.setFileName({});
        m_presenter().showError(title(), FileRelayPlugin::tr("Could not receive file %1 as its name is not a valid file name.")
                                             .arg(requestedName));
        return;
    }

    const bool overwrite = message.argument(Argument::OverwriteExistingFile).toBool();
    // Without overwriting, the file must be new: checked by the open itself, not before it.
    const auto mode = overwrite ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::NewOnly;
    if (CorlanCore::instance()->platformPlugin()->filesystemFunctions().openFileSafely(&m_currentFile, mode,
                                                                                        ReceivedFilePermissions)) {
        m_currentTransferId = transferId;
        return;
    }

    m_failedTransferId = transferId;
    const bool exists = QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    m_currentFile.setFileName({});
    if (exists && !overwrite) {
        m_presenter().showError(title(), FileRelayPlugin::tr("Could not receive file %1 as it already exists.")
                                             .arg(m_currentFileName));
    } else {
        m_presenter().showError(title(), FileRelayPlugin::tr("Could not receive file %1 as it could not be opened for writing!")
                                             .arg(m_currentFileName));
    }
}

void FileRelayReceiver::writeChunk(const FeatureMessage& message)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    if (!transferId.isNull() && transferId == m_failedTransferId) {
        return;
    }
    if (transferId.isNull() || transferId != m_currentTransferId || !m_currentFile.isOpen()) {
        vWarning() << "received chunk for unknown transfer ID";
        return;
    }

    const auto chunk = message.argument(Argument::DataChunk).toByteArray();
    if (m_currentFile.write(chunk) != chunk.size() || !m_currentFile.flush()) {
        vCritical() << "could not write" << m_currentFileName << m_currentFile.errorString();
        failFile(FileRelayPlugin::tr("Could not receive file %1 as it could not be opened for writing!").arg(m_currentFileName));
    }
}

// A partial file would look like a received one: it goes, and the rest of its transfer with it.
void FileRelayReceiver::failFile(const QString& text)
{
    m_failedTransferId = m_currentTransferId;
    m_currentTransferId = {};
    m_currentFile.close();
    QFile::remove(m_currentPath);
    m_currentFile.setFileName({});
    m_presenter().showError(title(), text);
}

void FileRelayReceiver::cancelFile(const FeatureMessage& message)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    if (!transferId.isNull() && transferId == m_failedTransferId) {
        m_failedTransferId = {};
        return;
    }
    if (transferId.isNull() || transferId != m_currentTransferId) {
        vWarning() << "received chunk for unknown transfer ID";
        return;
    }
    m_currentFile.close();
    QFile::remove(m_currentPath);
    m_currentFile.setFileName({});
    m_currentTransferId = {};
}

void FileRelayReceiver::finishFile(const FeatureMessage& message)
{
    const auto transferId = message.argument(Argument::TransferId).toUuid();
    const bool written = m_currentFile.isOpen() && !transferId.isNull() && transferId == m_currentTransferId;
    m_currentFile.close();
    if (written && message.argument(Argument::OpenFileInApplication).toBool()) {
        m_presenter().openUrl(QUrl::fromLocalFile(m_currentPath));
    }
    m_currentFile.setFileName({});
    m_currentTransferId = {};
    m_failedTransferId = {};
}
