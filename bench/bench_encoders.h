#pragma once

// What the two halves of the encoder benchmark share: a socket pair drained by a thread and the
// timing loop. The LibVNCServer half lives in its own file, since its RFB types share names with ours.

#include <QElapsedTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace bench
{

struct Drain
{
    Drain()
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        near = fds[0];
        far = fds[1];
        thread = std::thread([this] {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::read(far, chunk, sizeof(chunk));
                if (n <= 0) {
                    return;
                }
                bytes += uint64_t(n);
            }
        });
    }
    ~Drain()
    {
        ::shutdown(near, SHUT_RDWR);
        thread.join();
        ::close(near);
        ::close(far);
    }
    int near;
    int far;
    std::atomic<uint64_t> bytes{0};
    std::thread thread;
};

struct Result
{
    double framesPerSecond;
    double bytesPerFrame;
};

// Encodes for at least a second (and at least 3 frames).
inline Result measure(const std::function<void()>& encodeFrame, Drain& drain)
{
    encodeFrame();
    const uint64_t before = drain.bytes;
    QElapsedTimer timer;
    timer.start();
    int frames = 0;
    while (frames < 3 || timer.elapsed() < 1000) {
        encodeFrame();
        ++frames;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Let the drain catch up before the bytes are counted.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {frames / seconds, double(drain.bytes - before) / frames};
}

// Our encoders leave a rectangle in memory; it goes out in one series of writes, as a session
// sends its output buffer.
inline void writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) {
            return;
        }
        data += n;
        length -= size_t(n);
    }
}

// Encodes with LibVNCServer by RFB encoding number (0 raw, 2 RRE, 4 CoRRE, 5 Hextile, 6 Zlib,
// 7 Tight without JPEG, 9 Ultra; a negative number is Tight with JPEG at the quality given).
Result theirs(int encoding, uint32_t* frame, int width, int height, int compressLevel, int qualityLevel,
    int fineQuality);

}
