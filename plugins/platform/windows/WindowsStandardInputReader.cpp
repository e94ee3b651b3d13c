/*
 * Reads standard input on a thread of its own that blocks in poll() on stdin and on a wake pipe.
 * Bytes collect in a buffer that is split at each line feed, and every line is emitted as lineRead
 * of the owning reader, from the reader thread. The constructor starts the thread at once; the
 * destructor calls stop(), which sets the interruption flag and writes a byte to the pipe so that
 * poll() returns, then waits for run() to end before the thread is deleted.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "CorlanCore.h"
#include "WindowsStandardInputReader.h"

class WindowsStandardInputReader::ReaderThread : public QThread
{
public:
    explicit ReaderThread(WindowsStandardInputReader* reader) :
        m_reader(reader)
    {
        // Both ends set to -1 mark that there is no wake pipe; run() then polls stdin alone and
        // the destructor closes nothing.
        if (pipe2(m_wakePipe, O_CLOEXEC) != 0) {
            m_wakePipe[0] = m_wakePipe[1] = -1;
        }
    }

    ~ReaderThread() override
    {
        for (const auto fd : m_wakePipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Ends a read that waits for input.
    void stop()
    {
        requestInterruption();
        if (m_wakePipe[1] >= 0) {
            [[maybe_unused]] const auto written = ::write(m_wakePipe[1], "x", 1);
        }
        // Blocks until run() has returned, so no signal is emitted after stop() returns.
        wait();
    }

protected:
    void run() override
    {
        QByteArray pending;
        char buffer[4096];
        int readError = 0;
        while (!isInterruptionRequested()) {
            pollfd descriptors[2] = {{STDIN_FILENO, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
            // Infinite timeout: the loop wakes only for input, end of input, an error or the wake
            // byte.
            if (poll(descriptors, m_wakePipe[0] >= 0 ? 2 : 1, -1) < 0) {
                // A signal that interrupted poll() is not an error; the wait is simply repeated.
                if (errno == EINTR) {
                    continue;
                }
                readError = errno;
                break;
            }
            if (descriptors[1].revents != 0) {
                // Woken by stop(): returns at once, so a partial line still pending is not emitted
                // and nothing is logged.
                return;
            }
            const auto count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                readError = errno;
                break;
            }
            if (count == 0) {
                // A read of 0 bytes is the end of input and ends the loop without error.
                break;
            }
            pending.append(buffer, count);
            // E.g. pending "ab\ncd" emits "ab" and keeps "cd" until its line feed arrives or input
            // ends.
            for (auto end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                // Emitted on the reader thread; a receiver living in another thread gets it queued
                // with an automatic connection.
                Q_EMIT m_reader->lineRead(QString::fromUtf8(pending.left(end)));
                pending.remove(0, end + 1);
            }
        }
        // A last line without line feed still counts; then nothing more can come.
        if (!pending.isEmpty()) {
            Q_EMIT m_reader->lineRead(QString::fromUtf8(pending));
        }
        // The end of the input is how its writer says that it has said everything (a worker's server
        // writes the token and closes it): only a failed read is an error.
        if (readError != 0) {
            vCritical() << "failed to read from stdin:" << strerror(readError);
        } else {
            vDebug() << "end of stdin";
        }
    }

private:
    WindowsStandardInputReader* const m_reader;
    int m_wakePipe[2] = {-1, -1};
};

WindowsStandardInputReader::WindowsStandardInputReader(QObject* parent) :
    StandardInputReader(parent),
    m_thread(new ReaderThread(this))
{
    m_thread->start();
}

WindowsStandardInputReader::~WindowsStandardInputReader()
{
    // The thread must have ended before it is deleted; stop() ensures that.
    m_thread->stop();
    delete m_thread;
}
