/*
 * Drives one distribution through a timer that calls process every ProcessInterval milliseconds.
 * Each call takes one step of a three-state cycle per file: open the file and announce it to the
 * targets, send chunks while the targets keep up, then finish it and move on. Every message goes
 * out through the owning FileRelayPlugin, which also reports the per-computer queue state used for
 * pacing. Callers set files, interfaces, flags and destination before start; stop ends early and
 * cancels the current transfer on every target.
 */
#include <QFileInfo>

#include "FileReadThread.h"
#include "FileRelayController.h"
#include "FileRelayPlugin.h"

// The plugin is the QObject parent, so the controller is destroyed along with it.
FileRelayController::FileRelayController(FileRelayPlugin* plugin) :
    QObject(plugin),
    m_plugin(plugin)
{
    m_processTimer.setInterval(ProcessInterval);
    connect(&m_processTimer, &QTimer::timeout, this, &FileRelayController::process);
}

FileRelayController::~FileRelayController()
{
    deleteReader();
}

void FileRelayController::setFiles(const QStringList& files)
{
    m_files = files;
    m_currentFileIndex = 0;
    Q_EMIT filesChanged();
}

void FileRelayController::setInterfaces(const ComputerControlInterfaceList& interfaces)
{
    m_interfaces = interfaces;
}

void FileRelayController::setFlags(Flags flags)
{
    m_flags = flags;
}

void FileRelayController::setDestinationDirectory(const QString& destinationDirectory)
{
    m_destinationDirectory = destinationDirectory;
}

void FileRelayController::start()
{
    // A second start while running, or a start with no files, does nothing and emits no started
    // signal.
    if (m_processTimer.isActive() || m_files.isEmpty()) {
        return;
    }
    m_currentFileIndex = 0;
    m_state = State::OpenFile;
    m_processTimer.start();
    Q_EMIT started();
}

// finished is emitted even when nothing was running, so listeners such as the dialog treat stop
// like a normal end. When a transfer is running, the reader is dropped and a cancel goes out with
// the current transfer id, which is null while no file is open.
void FileRelayController::stop()
{
    if (m_processTimer.isActive()) {
        m_processTimer.stop();
        deleteReader();
        m_plugin->sendCancelMessage(m_currentTransferId, m_interfaces);
    }
    Q_EMIT finished();
}

void FileRelayController::deleteReader()
{
    delete m_reader;
    m_reader = nullptr;
}

// Each tick takes only one step. A failed open moves to FinishFile, which finds no reader and only
// advances the index. After the last file, the optional open-folder message goes out before the
// stop-worker message, and the timer stops before finished is emitted.
void FileRelayController::process()
{
    switch (m_state) {
    case State::OpenFile:
        m_state = openFile() ? State::TransferFile : State::FinishFile;
        break;
    case State::TransferFile:
        if (transferFile()) {
            m_state = State::FinishFile;
        }
        break;
    case State::FinishFile:
        finishFile();
        ++m_currentFileIndex;
        if (m_currentFileIndex < m_files.size()) {
            m_state = State::OpenFile;
        } else {
            if (m_flags.testFlag(Flag::OpenTransferFolder)) {
                m_plugin->sendOpenTransferFolderMessage(m_interfaces);
            }
            m_plugin->sendStopWorkerMessage(m_interfaces);
            m_processTimer.stop();
            Q_EMIT finished();
        }
        break;
    }

    updateProgress();
}

// Progress is a percentage over all files: finished files count as whole shares, and the open file
// adds its reader's progress divided by the file count. For example, with 4 files, index 1 and a
// reader reporting 60, the value is 1*100/4 + 60/4 = 25 + 15 = 40. With no reader, nothing is
// emitted until the index reaches the count, which gives 100.
void FileRelayController::updateProgress()
{
    if (m_files.isEmpty()) {
        return;
    }
    const auto count = int(m_files.size());
    if (m_reader) {
        Q_EMIT progressChanged(m_currentFileIndex * 100 / count + m_reader->progress() / count);
    } else if (m_currentFileIndex >= count) {
        Q_EMIT progressChanged(100);
    }
}

// The first chunk is requested right after the reader starts, so it may already be ready on the
// next tick. Each file gets a fresh transfer id, and the start message carries only the file name
// without its directory.
bool FileRelayController::openFile()
{
    if (m_currentFileIndex >= m_files.size()) {
        return false;
    }
    const auto& file = m_files[m_currentFileIndex];
    m_reader = new FileReadThread(file, this);
    if (!m_reader->start()) {
        deleteReader();
        Q_EMIT errorOccurred(tr("Could not open file %1 for reading. Please check your permissions. The file will be "
                                "skipped, remaining files will still be transferred.")
                                 .arg(file));
        return false;
    }

    m_reader->readChunk(ChunkSize);
    m_currentTransferId = QUuid::createUuid();
    m_plugin->sendStartMessage(m_currentTransferId, QFileInfo(file).fileName(),
                               m_flags.testFlag(Flag::OverwriteExistingFiles), m_interfaces, m_destinationDirectory);
    return true;
}

// Returning false keeps the TransferFile state and tries again on the next tick; this happens
// while any target still has queued messages or the next chunk is not read yet. Returning true
// moves on to FinishFile: when there is no reader, after a read failure cancelled the transfer, or
// when the reader reports atEnd.
bool FileRelayController::transferFile()
{
    if (!m_reader) {
        return true;
    }
    if (!allQueuesEmpty() || !m_reader->isChunkReady()) {
        return false;
    }

    // A file that stops yielding data before its end is given up like one that cannot be opened:
    // the students drop what they received of it.
    if (m_reader->hasFailed()) {
        const auto file = m_reader->fileName();
        deleteReader();
        m_plugin->sendCancelMessage(m_currentTransferId, m_interfaces);
        m_currentTransferId = {};
        Q_EMIT errorOccurred(tr("Could not read file %1. The file will be skipped, remaining files will still be "
                                "transferred.")
                                 .arg(file));
        return true;
    }

    const auto chunk = m_reader->currentChunk();
    m_plugin->sendDataChunk(m_currentTransferId, chunk, m_interfaces);
    m_reader->readChunk(ChunkSize);
    return m_reader->atEnd();
}

// Nothing is sent for a file without a reader, which covers failed opens and failed reads, so only
// transfers that were started and not cancelled get a finish message.
void FileRelayController::finishFile()
{
    if (!m_reader) {
        return;
    }
    deleteReader();
    m_plugin->sendFinishMessage(m_currentTransferId, QFileInfo(m_files.value(m_currentFileIndex)).fileName(),
                                m_flags.testFlag(Flag::OpenFilesInApplication), m_interfaces);
    m_currentTransferId = {};
}

// An empty interface list counts as all queues empty, so a distribution to no computers still
// steps through every file.
bool FileRelayController::allQueuesEmpty() const
{
    for (const auto& computer : m_interfaces) {
        if (!m_plugin->targets().isQueueEmpty(computer)) {
            return false;
        }
    }
    return true;
}
