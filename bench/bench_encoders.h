#pragma once

// What the parts of the encoder benchmark share: a socket pair drained by a thread, the timing
// loop and the read-back of one frame. The LibVNCServer half lives in its own file, since its RFB
// types share names with ours.

#include <QElapsedTimer>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench
{

struct Drain
{
    // capture: keep what arrives (for reading one frame back), else only count it.
    explicit Drain(bool capture = false) : m_capture(capture)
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
                if (m_capture) {
                    m_captured.append(chunk, size_t(n));
                }
                bytes += uint64_t(n);
            }
        });
    }
    ~Drain() { Finish(); }
    // Ends the connection and returns everything that was written (with capture).
    std::string Finish()
    {
        if (thread.joinable()) {
            ::shutdown(near, SHUT_RDWR);
            thread.join();
            ::close(near);
            ::close(far);
        }
        return m_captured;
    }
    int near;
    int far;
    std::atomic<uint64_t> bytes{0};
    std::thread thread;

private:
    bool m_capture;
    std::string m_captured;
};

struct Result
{
    double framesPerSecond;
    double bytesPerFrame;
    // With the library calls timed (ZlibWatch::timing), per frame: processor seconds inside
    // deflate and the bytes it was given; processor seconds inside the socket writes and their
    // number.
    double deflateSeconds = 0;
    double deflateInput = 0;
    double writeSeconds = 0;
    double writes = 0;
    // Processor seconds per frame inside LZO's compressor.
    double lzoSeconds = 0;
    // What timing itself cost per frame outside the calls timed: the clock readings around them.
    double clockSeconds = 0;
};

inline double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Seconds of processor time a measurement takes: BENCH_SECONDS, else half a second.
inline double measureSeconds()
{
    const char* text = getenv("BENCH_SECONDS");
    const double seconds = text != nullptr ? atof(text) : 0;
    return seconds > 0 ? seconds : 0.5;
}

// Encodes for at least measureSeconds() of the encoding thread's processor time (and at least 3
// frames). Frames per second are per second of that processor time, system calls included: the
// machine is shared, and wall time would measure the other programs as much as the encoder.
// Waits until the drain has read everything written so far (nothing new for 50 ms).
inline void settle(Drain& drain)
{
    uint64_t seen;
    do {
        seen = drain.bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (drain.bytes != seen);
}

struct CallTotals
{
    double deflateSeconds;
    uint64_t deflateInput;
    double writeSeconds;
    uint64_t writes;
    double lzoSeconds;
    double clockSeconds;
};
// What the timed calls of the side now measured took so far (ZlibWatch, in the zlib part).
CallTotals callTotals();

inline Result measure(const std::function<void()>& encodeFrame, Drain& drain)
{
    encodeFrame();
    // The first frame's bytes must not count in the frames measured.
    settle(drain);
    const uint64_t before = drain.bytes;
    QElapsedTimer wall;
    wall.start();
    const CallTotals callsBefore = callTotals();
    const double start = threadSeconds();
    const double seconds = measureSeconds();
    int frames = 0;
    while (frames < 3 || (threadSeconds() - start < seconds && wall.elapsed() < 60000)) {
        encodeFrame();
        ++frames;
    }
    const double used = threadSeconds() - start;
    const CallTotals callsAfter = callTotals();
    settle(drain);
    return {frames / used, double(drain.bytes - before) / frames,
        (callsAfter.deflateSeconds - callsBefore.deflateSeconds) / frames,
        double(callsAfter.deflateInput - callsBefore.deflateInput) / frames,
        (callsAfter.writeSeconds - callsBefore.writeSeconds) / frames, double(callsAfter.writes - callsBefore.writes) / frames,
        (callsAfter.lzoSeconds - callsBefore.lzoSeconds) / frames,
        (callsAfter.clockSeconds - callsBefore.clockSeconds) / frames};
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

// The version of the LibVNCServer the "theirs" side was built against, from the library's own macro.
const char* theirVersion();

// Encodes with LibVNCServer by RFB encoding number (0 raw, 2 RRE, 4 CoRRE, 5 Hextile, 6 Zlib,
// 7 Tight without JPEG, 9 Ultra; a negative number is Tight with JPEG at the quality given).
// With firstFrame, encodes one frame with a new client and returns its bytes there instead of
// measuring.
Result theirs(int encoding, uint32_t* frame, int width, int height, int compressLevel, int qualityLevel,
    int fineQuality, std::string* firstFrame = nullptr);

// A viewer pixel format as SetPixelFormat carries it.
struct PixelSpec
{
    int bitsPerPixel, depth, bigEndian, trueColour, redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

struct Area
{
    int x, y, width, height;
};

// One update of the given areas per measured frame through LibVNCServer's encoder (RFB number)
// at the compression level, in the viewer format. With firstFrame, encodes one update with a new
// client and returns its bytes there instead of measuring.
Result theirsAreas(int encoding, uint32_t* frame, int width, int height, int compressLevel, const PixelSpec& format,
    const std::vector<Area>& areas, std::string* firstFrame = nullptr);

// The zlib levels the deflate calls of each side ran at (bytes of input per level), seen in front
// of zlib; and, with oursLevel set, every deflate stream of our side started or switched to that
// level instead of the one its encoder asked.
struct ZlibWatch
{
    bool ours = false;
    int oursLevel = -1;
    // With oursMemLevel set, our streams start with that memory level instead.
    int oursMemLevel = -1;
    uint64_t input[2][10] = {};
    // The memory level each side's streams last started with (0: none seen).
    int memLevel[2] = {};
    // With timing set (StartTiming), the time of each deflate call, LZO compression and socket
    // write (write, sendmsg) of the measuring thread is added up per side, less the clock's own
    // cost: deflate on the thread's processor clock, the short calls on the monotonic one. Off by
    // default: even so, a side that makes more calls pays more.
    bool timing = false;
    std::thread::id timingThread;
    double emptyCall = 0;
    double emptyCpuCall = 0;
    // Times the calls of the calling thread from now on.
    void StartTiming();
    double seconds[2] = {};
    uint64_t timedInput[2] = {};
    double writeSeconds[2] = {};
    uint64_t writes[2] = {};
    double lzoSeconds[2] = {};
    double clockSeconds[2] = {};

    void Clear();
    int MemLevel(bool oursSide) const { return memLevel[oursSide ? 1 : 0]; }
    // The level that took most input on that side; -1 when it deflated nothing.
    int MainLevel(bool oursSide) const;
    // Every level that side used, as "2/3"; "-" for none.
    std::string Levels(bool oursSide) const;
};
ZlibWatch& zlibWatch();

// What an update is made of: its rectangles by encoding, read back from the bytes sent (raw, RRE,
// CoRRE, Zlib, Ultra at the given client bytes per pixel; reading stops at any other encoding).
struct RectCount
{
    int rects = 0;
    int raw = 0;
    int pixels = 0;
    int widest = 0;
    int tallest = 0;
};
RectCount countRects(const std::string& sent, int bytesPerPixel);

// The PSNR (dB) of the frame that the rectangles sent (Tight, Ultra, Ultra2, raw; 32-bit 888
// little-endian) show against the frame encoded; infinity when equal, -1 when they cannot be read
// or leave pixels uncovered.
double psnr(const std::string& sent, const uint32_t* frame, int width, int height);

}
