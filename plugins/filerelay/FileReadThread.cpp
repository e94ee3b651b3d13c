/*
 * Reads one file in chunks through steps posted with zero-delay timers to the object's own event
 * loop, publishing results under m_mutex. start probes the file and posts openFile; each readChunk
 * clears the ready flag and posts readStep, after which the caller polls isChunkReady and takes
 * currentChunk, atEnd, progress and hasFailed.
 */
#include <QFile>
#include <QThread>
#include <QTimer>

#include "FileReadThread.h"

FileReadThread::FileReadThread(const QString& fileName, QObject* parent) :
    QObject(parent),
    m_readerThread(new QThread),
    m_readerTimer(new QTimer),
    m_fileName(fileName)
{
    m_readerTimer->moveToThread(m_readerThread);
    connect(m_readerThread, &QThread::finished, m_readerTimer, &QObject::deleteLater);
    connect(m_readerThread, &QThread::finished, m_readerThread, &QObject::deleteLater);
    m_readerThread->start();
}

FileReadThread::~FileReadThread()
{
    m_readerThread->quit();
    m_readerThread->wait();
    delete m_file;
}

bool FileReadThread::start()
{
    QFile probe(m_fileName);
    // Opening here synchronously tells the caller at once that the file is unreadable.
    if (!probe.open(QIODevice::ReadOnly)) {
        return false;
    }
    probe.close();
    QTimer::singleShot(0, this, &FileReadThread::openFile);
    return true;
}

void FileReadThread::openFile()
{
    auto* file = new QFile(m_fileName);
    const bool opened = file->open(QIODevice::ReadOnly);
    QMutexLocker locker(&m_mutex);
    m_file = file;
    m_bytesRead = 0;
    m_fileSize = opened ? file->size() : 0;
    m_failed = !opened;
}

void FileReadThread::readChunk(qint64 size)
{
    {
        QMutexLocker locker(&m_mutex);
        m_chunkReady = false;
    }
    QTimer::singleShot(0, this, [this, size]() { readStep(size); });
}

void FileReadThread::readStep(qint64 size)
{
    QByteArray data;
    qint64 position = 0;
    bool failed = false;
    if (m_file && m_file->isOpen()) {
        data = m_file->read(size);
        position = m_file->pos();
    }
    // The read runs outside the lock. With a size of 100 and 100 bytes read, an empty chunk is the
    // normal end; an empty one at 40 bytes marks failure and leaves the count at 40.
    QMutexLocker locker(&m_mutex);
    // Nothing before the end would otherwise be sent as empty chunks for ever.
    failed = m_failed || !m_file || (data.isEmpty() && m_bytesRead < m_fileSize);
    m_chunk = data;
    m_chunkReady = true;
    m_failed = failed;
    if (!failed) {
        m_bytesRead = position;
    }
}

bool FileReadThread::isChunkReady() const
{
    QMutexLocker locker(&m_mutex);
    return m_chunkReady;
}

QByteArray FileReadThread::currentChunk() const
{
    QMutexLocker locker(&m_mutex);
    return m_chunk;
}

bool FileReadThread::atEnd() const
{
    QMutexLocker locker(&m_mutex);
    return m_bytesRead >= m_fileSize;
}

int FileReadThread::progress() const
{
    QMutexLocker locker(&m_mutex);
    // An empty or unopened file reports 0, while atEnd already holds since 0 >= 0; 262144 of
    // 1048576 bytes gives 25.
    if (m_fileSize < 1) {
        return 0;
    }
    return int(m_bytesRead * 100 / m_fileSize);
}

bool FileReadThread::hasFailed() const
{
    QMutexLocker locker(&m_mutex);
    return m_failed;
}
