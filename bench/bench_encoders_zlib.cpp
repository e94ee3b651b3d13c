// zlib's deflate entry points as both sides reach them: the bench's own definitions stand in front
// of the library's (our encoders are linked in, LibVNCServer resolves them through the program),
// note the compression level each stream runs at, and can run our streams at another level. So
// a row can say which zlib levels the two sides chose, and what ours would cost at theirs.

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_map>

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

DeflateTotals deflateTotals()
{
    const int side = watch.ours ? 1 : 0;
    return {watch.seconds[side], watch.timedInput[side]};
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
    if (!bench::watch.timing) {
        return next(stream, flush);
    }
    bench::watch.timedInput[side] += stream->avail_in;
    const double start = bench::threadSeconds();
    const int result = next(stream, flush);
    bench::watch.seconds[side] += bench::threadSeconds() - start;
    return result;
}

int deflateEnd(z_streamp stream)
{
    static const auto next = bench::real<int (*)(z_streamp)>("deflateEnd");
    bench::streamLevels.erase(stream);
    return next(stream);
}
}
