#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>

class QFile;
class QThread;
class QTimer;

// Reads one file for the distribution controller, one chunk ahead of the one being sent. The
// open and read steps are posted to the event loop of the reader's own thread of ownership and run
// between the controller's ticks.
class FileReadThread : public QObject
{
    Q_OBJECT
public:
    FileReadThread(const QString& fileName, QObject* parent = nullptr);
    ~FileReadThread() override;

    // Probes whether the file can be opened for reading; schedules the open step when it can.
    bool start();
    void readChunk(qint64 size);

    bool isChunkReady() const;
    QByteArray currentChunk() const;
    bool atEnd() const;
    int progress() const;
    // The file could not be opened or read, or yielded nothing before its end.
    bool hasFailed() const;

    const QString& fileName() const
    {
        return m_fileName;
    }

private:
    void openFile();
    void readStep(qint64 size);

    mutable QMutex m_mutex;
    QThread* m_readerThread;
    QFile* m_file{nullptr};
    QByteArray m_chunk;
    QTimer* m_readerTimer;
    const QString m_fileName;
    bool m_chunkReady{false};
    bool m_failed{false};
    qint64 m_bytesRead{0};
    qint64 m_fileSize{0};
};
