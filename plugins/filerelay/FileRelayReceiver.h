#pragma once

#include <QFile>
#include <QUuid>

#include <functional>

class FeatureMessage;
class FileRelayConfiguration;
class FileRelayPresenter;

// Writes distributed files on the student computer, one at a time, in the worker program of the
// logged-on user. Names and chunks come from the network: a name is reduced to its last path
// component and must stay inside the destination directory, links are never followed, and a file
// that cannot be written completely is removed again.
class FileRelayReceiver
{
public:
    FileRelayReceiver(FileRelayConfiguration& configuration, std::function<FileRelayPresenter&()> presenter);

    bool handleMessage(const FeatureMessage& message);

    QString defaultDestinationDirectory() const;

    // The last component of a name from the network ("/" and "\" both separate); empty when
    // nothing usable remains ("", "." or "..").
    static QString reducedFileName(const QString& fileName);

private:
    void startFile(const FeatureMessage& message);
    void writeChunk(const FeatureMessage& message);
    void cancelFile(const FeatureMessage& message);
    void finishFile(const FeatureMessage& message);
    void failFile(const QString& text);
    QString destinationDirectory(const QString& requested) const;

    FileRelayConfiguration& m_configuration;
    std::function<FileRelayPresenter&()> m_presenter;
    QFile m_currentFile;
    QString m_currentFileName;
    // The file's path as opened: the file object forgets it once opened by descriptor.
    QString m_currentPath;
    // Set only while the file of this transfer is open for writing.
    QUuid m_currentTransferId;
    // A transfer whose file could not be written: its remaining messages are dropped quietly.
    QUuid m_failedTransferId;
};
