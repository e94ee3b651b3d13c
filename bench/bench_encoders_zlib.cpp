// zlib's deflate entry points as both sides reach them: the bench's own definitions stand in front
// of the library's (our encoders are linked in, LibVNCServer resolves them through the program),
// note the compression level each stream runs at, and can run our streams at another level. So
// a row can say which zlib levels the two sides chose, and what ours would cost at theirs. The
// socket writes of both sides (our sessions' sendmsg, LibVNCServer's write) and LZO's compressor
// stand here too, so that their time can be told apart from the encoders'. The drain thread only
// reads.

#include <dlfcn.h>
#include <lzo/lzo1x.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "bench_encoders.h"

namespace bench
{

namespace
{
ZlibWatch watch;
// The level each started stream runs at; the measuring thread alone deflates.
std::unordered_map<const void*, int> streamLevels;

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int chosenLevel(int level)
{
    if (level == Z_DEFAULT_COMPRESSION) {
        level = 6;
    }
    if (watch.ours && watch.oursLevel >= 0) {
        level = watch.oursLevel;
    }
    return level;
}
}

ZlibWatch& zlibWatch()
{
    return watch;
}

CallTotals callTotals()
{
    const int side = watch.ours ? 1 : 0;
    return {watch.seconds[side], watch.timedInput[side], watch.writeSeconds[side], watch.writes[side],
        watch.lzoSeconds[side], watch.clockSeconds[side]};
}

namespace
{
// Seconds on the monotonic clock, read through the vDSO: a timed call must cost little more than
// itself, or a side that makes more calls would look slower.
double callClock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A call's seconds less what two clock readings around nothing take; the readings are counted
// as timing's own cost.
double timedSince(double start)
{
    watch.clockSeconds[watch.ours ? 1 : 0] += watch.emptyCall;
    return std::max(0.0, callClock() - start - watch.emptyCall);
}

// The same on the thread's processor clock, a system call: for deflate, whose calls are few and
// long, where a wait for the processor would count on the monotonic clock.
double cpuTimedSince(double start)
{
    watch.clockSeconds[watch.ours ? 1 : 0] += watch.emptyCpuCall;
    return std::max(0.0, threadSeconds() - start - watch.emptyCpuCall);
}

template <typename Clock>
double emptyPair(Clock clock)
{
    std::vector<double> empty;
    for (int i = 0; i < 1001; ++i) {
        const double start = clock();
        empty.push_back(clock() - start);
    }
    std::nth_element(empty.begin(), empty.begin() + 500, empty.end());
    return empty[500];
}

bool timingThisThread()
{
    return watch.timing && std::this_thread::get_id() == watch.timingThread;
}

// A socket write of the side measured, timed when timing is on.
template <typename Call>
ssize_t timedWrite(Call call)
{
    if (!timingThisThread()) {
        return call();
    }
    const int side = watch.ours ? 1 : 0;
    const double start = callClock();
    const ssize_t result = call();
    watch.writeSeconds[side] += timedSince(start);
    ++watch.writes[side];
    return result;
}
}

void ZlibWatch::Clear()
{
    for (auto& side : input) {
        std::fill(std::begin(side), std::end(side), uint64_t(0));
    }
    memLevel[0] = memLevel[1] = 0;
}

int ZlibWatch::MainLevel(bool oursSide) const
{
    const auto& side = input[oursSide ? 1 : 0];
    const auto most = std::max_element(std::begin(side), std::end(side));
    return *most == 0 ? -1 : int(most - std::begin(side));
}

std::string ZlibWatch::Levels(bool oursSide) const
{
    std::string text;
    for (int level = 0; level < 10; ++level) {
        if (input[oursSide ? 1 : 0][level] != 0) {
            text += (text.empty() ? "" : "/") + std::to_string(level);
        }
    }
    return text.empty() ? "-" : text;
}

void ZlibWatch::StartTiming()
{
    timingThread = std::this_thread::get_id();
    emptyCall = emptyPair(callClock);
    emptyCpuCall = emptyPair(threadSeconds);
    timing = true;
}
}

extern "C" {

int deflateInit_(z_streamp stream, int level, const char* version, int size)
{
    static const auto next = bench::real<int (*)(z_streamp, int, const char*, int)>("deflateInit_");
    level = bench::chosenLevel(level);
    bench::watch.memLevel[bench::watch.ours ? 1 : 0] = MAX_MEM_LEVEL >= 8 ? 8 : MAX_MEM_LEVEL;
    if (bench::watch.ours && bench::watch.oursMemLevel > 0) {
        // The memory level is only reachable through the second form.
        return deflateInit2_(stream, level, Z_DEFLATED, MAX_WBITS, bench::watch.oursMemLevel, Z_DEFAULT_STRATEGY,
            version, size);
    }
    const int result = next(stream, level, version, size);
    bench::streamLevels[stream] = level;
    return result;
}

int deflateInit2_(z_streamp stream, int level, int method, int windowBits, int memLevel, int strategy,
    const char* version, int size)
{
    static const auto next =
        bench::real<int (*)(z_streamp, int, int, int, int, int, const char*, int)>("deflateInit2_");
    level = bench::chosenLevel(level);
    if (bench::watch.ours && bench::watch.oursMemLevel > 0) {
        memLevel = bench::watch.oursMemLevel;
    }
    bench::watch.memLevel[bench::watch.ours ? 1 : 0] = memLevel;
    const int result = next(stream, level, method, windowBits, memLevel, strategy, version, size);
    bench::streamLevels[stream] = level;
    return result;
}

int deflateParams(z_streamp stream, int level, int strategy)
{
    static const auto next = bench::real<int (*)(z_streamp, int, int)>("deflateParams");
    level = bench::chosenLevel(level);
    bench::streamLevels[stream] = level;
    return next(stream, level, strategy);
}

int deflate(z_streamp stream, int flush)
{
    static const auto next = bench::real<int (*)(z_streamp, int)>("deflate");
    const int side = bench::watch.ours ? 1 : 0;
    const auto known = bench::streamLevels.find(stream);
    if (known != bench::streamLevels.end() && known->second >= 0 && known->second < 10) {
        bench::watch.input[side][known->second] += stream->avail_in;
    }
    if (!bench::timingThisThread()) {
        return next(stream, flush);
    }
    bench::watch.timedInput[side] += stream->avail_in;
    const double start = bench::threadSeconds();
    const int result = next(stream, flush);
    bench::watch.seconds[side] += bench::cpuTimedSince(start);
    return result;
}

int deflateEnd(z_streamp stream)
{
    static const auto next = bench::real<int (*)(z_streamp)>("deflateEnd");
    bench::streamLevels.erase(stream);
    return next(stream);
}

ssize_t write(int fd, const void* data, size_t length)
{
    static const auto next = bench::real<ssize_t (*)(int, const void*, size_t)>("write");
    return bench::timedWrite([&] { return next(fd, data, length); });
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    static const auto next = bench::real<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    return bench::timedWrite([&] { return next(fd, message, flags); });
}

int lzo1x_1_compress(const lzo_bytep input, lzo_uint length, lzo_bytep output, lzo_uintp outputLength, lzo_voidp work)
{
    static const auto next =
        bench::real<int (*)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp)>("lzo1x_1_compress");
    if (!bench::timingThisThread()) {
        return next(input, length, output, outputLength, work);
    }
    const double start = bench::callClock();
    const int result = next(input, length, output, outputLength, work);
    bench::watch.lzoSeconds[bench::watch.ours ? 1 : 0] += bench::timedSince(start);
    return result;
}
}
