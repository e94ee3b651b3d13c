/*
 * Declares the distribution controller: its option flags and step states, the signals that the
 * dialog and list model observe, and the timing constants that limit how fast chunks leave.
 */
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include "ComputerControlInterfaceList.h"

class FileReadThread;
class FileRelayPlugin;

// Sends a list of files, one after the other, to every target computer in chunks, paced by the
// slowest target: at most one chunk leaves per tick, and only while every target's outgoing queue
// is empty.
class FileRelayController : public QObject
{
    Q_OBJECT
public:
    // The values are bits that FileRelayDialog ORs together. Transfer is zero and adds no action
    // after the transfer.
    enum class Flag {
        Transfer = 0x00,
        OpenFilesInApplication = 0x01,
        OpenTransferFolder = 0x02,
        OverwriteExistingFiles = 0x04
    };
    Q_DECLARE_FLAGS(Flags, Flag)
    Q_FLAG(Flags)

    enum class State {
        OpenFile,
        TransferFile,
        FinishFile
    };
    Q_ENUM(State)

    static constexpr int ProcessInterval = 25;
    // One chunk of 262144 bytes (256 KiB) per 25 ms tick gives at most 40 chunks, or 10 MiB, per
    // second; the queue check can only lower that.
    static constexpr qint64 ChunkSize = 262144;

    explicit FileRelayController(FileRelayPlugin* plugin);
    ~FileRelayController() override;

    void setFiles(const QStringList& files);
    void setInterfaces(const ComputerControlInterfaceList& interfaces);
    void setFlags(Flags flags);
    void setDestinationDirectory(const QString& destinationDirectory);

    void start();
    void stop();

    const QStringList& files() const
    {
        return m_files;
    }

    int currentFileIndex() const
    {
        return m_currentFileIndex;
    }

    Flags flags() const
    {
        return m_flags;
    }

    const QString& destinationDirectory() const
    {
        return m_destinationDirectory;
    }

    bool isRunning() const
    {
        return m_processTimer.isActive();
    }

Q_SIGNALS:
    void errorOccurred(const QString& message);
    void filesChanged();
    void progressChanged(int progress);
    void started();
    void finished();

private:
    void process();
    void updateProgress();
    bool openFile();
    bool transferFile();
    void finishFile();
    bool allQueuesEmpty() const;
    void deleteReader();

    FileRelayPlugin* const m_plugin;
    // Stays -1 until setFiles or start sets it to 0. The list model compares rows against it, so
    // before that no row counts as finished.
    int m_currentFileIndex{-1};
    QUuid m_currentTransferId;
    QStringList m_files;
    Flags m_flags{Flag::Transfer};
    ComputerControlInterfaceList m_interfaces;
    // Owned by the controller and created per file; deleteReader frees it and resets the pointer.
    FileReadThread* m_reader{nullptr};
    // Starts at FinishFile, but start sets OpenFile before the timer runs.
    State m_state{State::FinishFile};
    QTimer m_processTimer;
    QString m_destinationDirectory;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(FileRelayController::Flags)
