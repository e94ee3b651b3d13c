#pragma once

#include <QHash>
#include <QList>
#include <QUuid>

#include <functional>
#include <memory>

class FeatureMessage;
class FileRelayConfiguration;
class FileRelayPresenter;
class IncomingFile;

// Writes distributed files on the student computer in the worker program of the logged-on user.
// Names and chunks come from the network: a name is reduced to its last path component and must
// stay inside the destination directory, links are never followed. Every transfer has a state of
// its own, so that masters distributing at the same time do not cut into each other's files, and
// its bytes go to a temporary that takes the final name only when the master finishes the file:
// a cancelled, failed or abandoned transfer leaves the student's files as they were.
class FileRelayReceiver
{
public:
    // Files being received at the same time; further ones are refused.
    static constexpr int MaxTransfers = 16;

    FileRelayReceiver(FileRelayConfiguration& configuration, std::function<FileRelayPresenter&()> presenter);
    ~FileRelayReceiver();

    bool handleMessage(const FeatureMessage& message);

    QString defaultDestinationDirectory() const;

    // Removes what earlier workers left in the configured destination directory.
    void removeLeftovers() const;
    // Drops every transfer in progress with its temporary: the worker is ending.
    void dropTransfers()
    {
        m_transfers.clear();
    }

    // The last component of a name from the network ("/" and "\" both separate); empty when
    // nothing usable remains ("", "." or "..").
    static QString reducedFileName(const QString& fileName);

    int transferCount() const
    {
        return int(m_transfers.size());
    }

private:
    struct Transfer;

    void startFile(const FeatureMessage& message);
    void writeChunk(const FeatureMessage& message);
    void cancelFile(const FeatureMessage& message);
    void finishFile(const FeatureMessage& message);
    // The transfer of the message's id; null (and logged) when there is none.
    Transfer* transferOf(const FeatureMessage& message, const char* what);
    // Drops a transfer that could not be received and tells the student.
    void failTransfer(const QUuid& transferId, const QString& text);
    void rememberFailed(const QUuid& transferId);
    QString destinationDirectory(const QString& requested) const;

    FileRelayConfiguration& m_configuration;
    std::function<FileRelayPresenter&()> m_presenter;
    QHash<QUuid, std::shared_ptr<Transfer>> m_transfers;
    // Transfers refused at their start or failed: their remaining messages are dropped quietly.
    QList<QUuid> m_failedTransfers;
};
