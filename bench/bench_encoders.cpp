// The same frames through our encoders and LibVNCServer's, side by side in one run: frames per
// second and bytes per frame. Both write to a socket pair whose far end a thread drains, so both
// pay for the same system calls.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <lzo/lzo1x.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFigures.h"
#include "bench_encoders.h"
#include "encoders/vncEncodeHexT.h"
#include "encoders/vncEncodeRRE.h"
#include "encoders/vncEncodeTight.h"
#include "encoders/vncEncodeUltra.h"
#include "encoders/vncEncodeZlib.h"
#include "server/VSocket.h"
#include "encoders/vncEncoder.h"

namespace
{

using bench::Drain;
using bench::Result;
using bench::measure;

constexpr int Width = 1280;
constexpr int Height = 720;
constexpr int CompressLevel = 6;
constexpr int JpegQualityLevel = 5;
constexpr int JpegFineQuality = 77;
// Our label for Tight with JPEG (not an RFB number).
constexpr int TightJpeg = 1007;

// The frame's pixel format (0x00RRGGBB) and a viewer's as an encoder takes them.
constexpr rfbPixelFormat FrameFormat = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};

rfbPixelFormat viewerFormat(const bench::PixelSpec& spec)
{
    return {uint8_t(spec.bitsPerPixel), uint8_t(spec.depth), uint8_t(spec.bigEndian), uint8_t(spec.trueColour),
        uint16_t(spec.redMax), uint16_t(spec.greenMax), uint16_t(spec.blueMax), uint8_t(spec.redShift),
        uint8_t(spec.greenShift), uint8_t(spec.blueShift), 0, 0};
}

std::vector<uint32_t> makeFrame(const char* kind)
{
    std::vector<uint32_t> pixels(size_t(Width) * Height);
    QRandomGenerator random(7);
    for (int y = 0; y < Height; ++y) {
        for (int x = 0; x < Width; ++x) {
            uint32_t& p = pixels[size_t(y) * Width + x];
            if (!strcmp(kind, "desktop")) {
                // A background gradient, windows with title bars, a few icons.
                p = 0x204060 + uint32_t((y * 64) / Height);
                const bool window = x > 100 && x < 900 && y > 80 && y < 600;
                const bool second = x > 600 && x < 1200 && y > 300 && y < 700;
                if (window || second) {
                    p = (y < (window ? 110 : 330)) ? 0x3050A0 : 0xF0F0F0;
                    if ((x / 6 + y / 14) % 5 == 0 && (y % 14) < 9 && (x % 6) < 4) {
                        p = 0x101010;
                    }
                }
                if (x < 64 && (y % 96) < 64) {
                    p = 0xC08020 + uint32_t(((x ^ y) & 15) << 2);
                }
            } else if (!strcmp(kind, "text")) {
                const int cx = x % 7;
                const int cy = y % 15;
                const bool ink = ((x / 7 + y / 15) % 4 != 0) && ((cx < 2 && cy < 10) || (cy == 4 && cx < 5));
                p = ink ? 0x000000 : 0xFFFFFF;
            } else {
                // A photo-like picture: smooth shapes with grain.
                const double v = 128 + 60 * std::sin(x / 37.0) * std::cos(y / 23.0) + 40 * std::sin((x + y) / 91.0);
                const int grain = int(random.bounded(12));
                const int r = std::clamp(int(v) + grain, 0, 255);
                const int g = std::clamp(int(v * 0.8) + grain, 0, 255);
                const int b = std::clamp(int(255 - v) + grain, 0, 255);
                p = uint32_t((r << 16) | (g << 8) | b);
            }
        }
    }
    return pixels;
}

// Our encoder for an RFB encoding number (or our Tight JPEG label); raw for any other.
std::unique_ptr<vncEncoder> makeEncoder(int encoding)
{
    switch (encoding) {
    case rfbEncoding::RRE:
        return std::make_unique<vncEncodeRRE>();
    case rfbEncoding::CoRRE:
        return std::make_unique<vncEncodeCoRRE>();
    case rfbEncoding::Hextile:
        return std::make_unique<vncEncodeHexT>();
    case rfbEncoding::Zlib:
        return std::make_unique<vncEncodeZlib>();
    case rfbEncoding::ZlibHex:
        return std::make_unique<vncEncodeZlibHex>();
    case rfbEncoding::Tight:
    case TightJpeg:
        return std::make_unique<vncEncodeTight>();
    case rfbEncoding::Ultra:
        return std::make_unique<vncEncodeUltra>();
    case rfbEncoding::Ultra2:
        return std::make_unique<vncEncodeUltra2>();
    default:
        return std::make_unique<vncEncoder>();
    }
}

// With firstFrame, encodes one frame with a new encoder and returns its bytes there instead of
// measuring. fineQuality: the JPEG quality of Tight JPEG.
Result ours(int encoding, std::vector<uint32_t>& frame, std::string* firstFrame = nullptr,
    int fineQuality = JpegFineQuality)
{
    Drain drain(firstFrame != nullptr);
    // ZlibHex queues on the session's socket itself; the others leave their output in memory.
    VSocket socket(::dup(drain.near));
    std::unique_ptr<vncEncoder> encoder = makeEncoder(encoding);
    encoder->SetLocalFormat(FrameFormat, Width, Height);
    encoder->SetRemoteFormat(FrameFormat);
    encoder->SetCompressLevel(CompressLevel);
    encoder->m_use_lastrect = 1;
    if (encoding == TightJpeg || encoding == rfbEncoding::Ultra2) {
        // Quality level 5 as the session sets it: fine quality 77, subsampling 2.
        encoder->SetQualityLevel(JpegQualityLevel);
        encoder->SetFineQualityLevel(UINT(fineQuality));
        encoder->SetSubsampling(2);
    }
    std::vector<BYTE> out(encoder->RequiredBuffSize(Width, Height));
    const rfb::Rect all(0, 0, Width, Height);
    BYTE* source = reinterpret_cast<BYTE*>(frame.data());
    const auto encodeFrame = [&] {
        UINT length = 0;
        if (encoding == rfbEncoding::Zlib) {
            length = encoder->EncodeRectZlib(source, &socket, out.data(), all, false);
        } else if (encoding == rfbEncoding::ZlibHex || encoding == rfbEncoding::Tight || encoding == TightJpeg
            || encoding == rfbEncoding::Ultra || encoding == rfbEncoding::Ultra2) {
            const bool ultra = encoding == rfbEncoding::Ultra || encoding == rfbEncoding::Ultra2;
            if (ultra) {
                encoder->NumCodedRects(all);
                length = encoder->EncodeRectUltra(source, &socket, out.data(), all);
            } else {
                encoder->NumCodedRectsTight(all);
                length = encoder->EncodeRectTight(source, &socket, out.data(), all);
            }
            socket.SendExactQueue(reinterpret_cast<const char*>(out.data()), length);
            encoder->FlushQueue(&socket);
            socket.FlushQueue();
            return;
        } else {
            encoder->NumCodedRects(all);
            length = encoder->EncodeRect(source, out.data(), all);
        }
        bench::writeAll(drain.near, out.data(), length);
    };
    if (firstFrame != nullptr) {
        encodeFrame();
        socket.Close();
        *firstFrame = drain.Finish();
        return {0, 0};
    }
    const Result result = measure(encodeFrame, drain);
    if (auto* corre = dynamic_cast<vncEncodeCoRRE*>(encoder.get()); corre && getenv("BENCH_TILES")) {
        std::printf("tiles %dx%d\n", corre->MaxWidth(), corre->MaxHeight());
    }
    return result;
}

// One update of the given areas per measured frame through our encoder, as a session sends it:
// every rectangle through the session's socket queue, the queue flushed at the end of the update.
// What a row's note reads of our side besides time and bytes.
struct OursProbe
{
    // Encode one update with a new encoder and keep its bytes instead of measuring.
    bool capture = false;
    std::string sent;
    // CoRRE's tile limits after the measured updates, and the tiles of one update with them.
    int tileWidth = 0;
    int tileHeight = 0;
    UINT tiles = 0;
};

Result oursAreas(int encoding, std::vector<uint32_t>& frame, int level, const bench::PixelSpec& spec,
    const std::vector<bench::Area>& areas, OursProbe* probe = nullptr)
{
    Drain drain(probe != nullptr && probe->capture);
    VSocket socket(::dup(drain.near));
    std::unique_ptr<vncEncoder> encoder = makeEncoder(encoding);
    encoder->SetLocalFormat(FrameFormat, Width, Height);
    if (!encoder->SetRemoteFormat(viewerFormat(spec))) {
        return {0, 0};
    }
    encoder->SetCompressLevel(UINT(level));
    encoder->m_use_lastrect = 1;
    std::vector<BYTE> out(encoder->RequiredBuffSize(Width, Height));
    BYTE* source = reinterpret_cast<BYTE*>(frame.data());
    const auto encodeFrame = [&] {
        for (const auto& a : areas) {
            const rfb::Rect rect(a.x, a.y, a.x + a.width, a.y + a.height);
            UINT length = 0;
            switch (encoding) {
            case rfbEncoding::Zlib:
                length = encoder->EncodeRectZlib(source, &socket, out.data(), rect, false);
                break;
            case rfbEncoding::Tight:
                encoder->NumCodedRectsTight(rect);
                length = encoder->EncodeRectTight(source, &socket, out.data(), rect);
                break;
            case rfbEncoding::Ultra:
                encoder->NumCodedRects(rect);
                length = encoder->EncodeRectUltra(source, &socket, out.data(), rect);
                break;
            default:
                encoder->NumCodedRects(rect);
                length = encoder->EncodeRect(source, out.data(), rect);
                break;
            }
            socket.SendExactQueue(reinterpret_cast<const char*>(out.data()), length);
        }
        encoder->FlushQueue(&socket);
        socket.FlushQueue();
    };
    if (probe != nullptr && probe->capture) {
        encodeFrame();
        socket.Close();
        probe->sent = drain.Finish();
        return {0, 0};
    }
    const Result result = measure(encodeFrame, drain);
    if (auto* corre = dynamic_cast<vncEncodeCoRRE*>(encoder.get()); corre != nullptr && probe != nullptr) {
        probe->tileWidth = corre->MaxWidth();
        probe->tileHeight = corre->MaxHeight();
        probe->tiles = 0;
        for (const auto& a : areas) {
            probe->tiles += corre->NumCodedRects(rfb::Rect(a.x, a.y, a.x + a.width, a.y + a.height));
        }
    }
    return result;
}

Result median(std::vector<Result> runs);

// Bytes per update of a continuing stream move a little with the number of updates measured (the
// dictionary grows with every one): sizes closer than this count as the same.
constexpr double SameBytes = 1.0005;

// Half the range of the runs' frame rates, relative to their median.
double spread(const std::vector<Result>& runs)
{
    if (runs.size() < 2) {
        return 0;
    }
    const auto [low, high] = std::minmax_element(runs.begin(), runs.end(),
        [](const Result& a, const Result& b) { return a.framesPerSecond < b.framesPerSecond; });
    return (high->framesPerSecond - low->framesPerSecond) / 2 / median(runs).framesPerSecond;
}

struct RowCase
{
    int encoding;
    int level;
    const bench::PixelSpec& spec;
    const std::vector<bench::Area>& areas;
    int repeats;
};

// Our Ultra's bytes for the areas if its bands were `rows` rows high: each band translated and
// compressed on its own as the encoder does (raw when small or when it does not shrink).
double ultraBytesAtBands(std::vector<uint32_t>& frame, const bench::PixelSpec& spec,
    const std::vector<bench::Area>& areas, int rows)
{
    vncEncoder translator;
    translator.SetLocalFormat(FrameFormat, Width, Height);
    translator.SetRemoteFormat(viewerFormat(spec));
    std::vector<BYTE> pixels;
    std::vector<BYTE> packed;
    std::vector<BYTE> work(LZO1X_1_MEM_COMPRESS);
    double total = 0;
    for (const auto& a : areas) {
        for (int top = a.y; top < a.y + a.height; top += rows) {
            const rfb::Rect band(a.x, top, a.x + a.width, std::min(top + rows, a.y + a.height));
            const size_t size = size_t(band.width()) * band.height() * (spec.bitsPerPixel / 8);
            if (size * 8 <= 255) {
                total += 12 + double(size);
                continue;
            }
            pixels.resize(size);
            packed.resize(size + size / 16 + 64 + 3);
            translator.Translate(reinterpret_cast<BYTE*>(frame.data()), pixels.data(), band);
            lzo_uint n = 0;
            lzo1x_1_compress(pixels.data(), lzo_uint(size), packed.data(), &n, work.data());
            total += n > size ? 12 + double(size) : 16 + double(n);
        }
    }
    return total;
}

// Both sides timed again, at the same zlib settings, with every deflate call and socket write
// timed apart: where the time goes.
struct TimeSplit
{
    bool measured = false;
    bool deflates = false;
    // Shares of our processor time per update: inside deflate, inside the socket writes, inside
    // LZO's compressor.
    double deflateShare = 0;
    double writeShare = 0;
    double lzoShare = 0;
    // Socket writes per update of each side.
    double oursWrites = 0;
    double theirWrites = 0;
    // Ours over theirs: deflate's input bytes; the time inside deflate, inside the writes, in the
    // rest (the encoder's own code), in all.
    double input = 0;
    double inside = 0;
    double writing = 0;
    double lzo = 0;
    double rest = 0;
    double total = 0;
    // The rest's share of our time; below RestNoise the rest is not told from the parts' noise.
    double restShare = 0;
};

constexpr double RestNoise = 0.02;

// Our CoRRE's bytes for one update of the areas in tiles of at most tileWidth x tileHeight, cut as
// the encoder cuts (bands from the top, each from the left), each tile coded by the encoder; the
// second update, so that the work buffer has grown as it has in a running session.
double correBytesAtTiles(std::vector<uint32_t>& frame, const bench::PixelSpec& spec,
    const std::vector<bench::Area>& areas, int tileWidth, int tileHeight)
{
    vncEncodeCoRRE encoder;
    encoder.SetLocalFormat(FrameFormat, Width, Height);
    encoder.SetRemoteFormat(viewerFormat(spec));
    // A tile takes at most its header, the count and its pixels.
    std::vector<BYTE> out(size_t(16) + size_t(tileWidth) * tileHeight * 4);
    BYTE* source = reinterpret_cast<BYTE*>(frame.data());
    double total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        total = 0;
        for (const auto& a : areas) {
            for (int top = a.y; top < a.y + a.height; top += tileHeight) {
                for (int left = a.x; left < a.x + a.width; left += tileWidth) {
                    const rfb::Rect tile(left, top, std::min(left + tileWidth, a.x + a.width),
                        std::min(top + tileHeight, a.y + a.height));
                    total += encoder.EncodeSmallRect(source, out.data(), tile);
                }
            }
        }
    }
    return total;
}

struct Verdict
{
    std::string note;
    bool timeExplained = false;
    bool bytesExplained = false;
    TimeSplit split;
};

double medianOf(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The row again, ours at their zlib level and memory level (theirLevel -1: no zlib): each side in
// turn once as measured, for the time per update, and once with every deflate call, LZO
// compression and socket write timed, for the time inside them and the rest of that run less the
// clock readings: the encoder's own code; medians over the runs.
TimeSplit timeSplit(const RowCase& row, std::vector<uint32_t>& frame, int theirLevel, int theirMemory)
{
    bench::ZlibWatch& zlib = bench::zlibWatch();
    zlib.oursLevel = theirLevel;
    zlib.oursMemLevel = theirLevel >= 0 ? theirMemory : -1;
    std::vector<double> inside[2], writing[2], lzo[2], rest[2], total[2], input[2], writes[2];
    const auto measureSide = [&](bool ours) {
        zlib.ours = ours;
        return ours ? oursAreas(row.encoding, frame, row.level, row.spec, row.areas)
                    : bench::theirsAreas(row.encoding, frame.data(), Width, Height, row.level, row.spec, row.areas);
    };
    for (int run = 0; run < row.repeats; ++run) {
        for (const bool ours : {true, false}) {
            total[ours].push_back(1 / measureSide(ours).framesPerSecond);
            zlib.StartTiming();
            const Result r = measureSide(ours);
            zlib.timing = false;
            inside[ours].push_back(r.deflateSeconds);
            writing[ours].push_back(r.writeSeconds);
            lzo[ours].push_back(r.lzoSeconds);
            // The rest from the same run as the parts: across runs it would drown in their noise.
            rest[ours].push_back(
                1 / r.framesPerSecond - r.clockSeconds - r.deflateSeconds - r.writeSeconds - r.lzoSeconds);
            input[ours].push_back(r.deflateInput);
            writes[ours].push_back(r.writes);
        }
    }
    zlib.ours = false;
    zlib.timing = false;
    zlib.oursLevel = -1;
    zlib.oursMemLevel = -1;
    TimeSplit split;
    split.measured = true;
    split.deflates = theirLevel >= 0;
    const double oursTotal = medianOf(total[1]);
    split.deflateShare = medianOf(inside[1]) / oursTotal;
    split.writeShare = medianOf(writing[1]) / oursTotal;
    split.lzoShare = medianOf(lzo[1]) / oursTotal;
    split.oursWrites = medianOf(writes[1]);
    split.theirWrites = medianOf(writes[0]);
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        const double denominator = medianOf(b);
        return denominator > 0 ? medianOf(a) / denominator : 0;
    };
    split.input = ratio(input[1], input[0]);
    split.inside = ratio(inside[1], inside[0]);
    split.writing = ratio(writing[1], writing[0]);
    split.lzo = ratio(lzo[1], lzo[0]);
    const double oursRest = medianOf(rest[1]);
    const double theirRest = medianOf(rest[0]);
    // Their rest lost in the noise of the parts: ours is only no slower where it is too.
    split.rest = theirRest > 0 ? oursRest / theirRest : oursRest > 0 ? 99 : 1;
    split.restShare = oursRest / oursTotal;
    split.total = ratio(total[1], total[0]);
    return split;
}

// Why a row is over target where the encoder's prescribed form decides it: the zlib levels of the
// two sides (and our figures with our streams at theirs), CoRRE's tiles, Ultra's bands, the
// rectangles Zlib sends raw. A cause explains the row when ours with that one thing as theirs
// would be at target.
Verdict explainRow(const RowCase& row, std::vector<uint32_t>& frame, const Result& mine, const Result& theirs,
    const OursProbe& probe)
{
    Verdict verdict;
    const auto add = [&](const char* text) { verdict.note += (verdict.note.empty() ? "" : "; ") + std::string(text); };
    char text[240];
    bench::ZlibWatch& zlib = bench::zlibWatch();
    const int theirLevel = zlib.MainLevel(false);
    const std::string ourLevels = zlib.Levels(true);
    const int ourMemory = zlib.MemLevel(true);
    const int theirMemory = zlib.MemLevel(false);
    if (theirLevel >= 0 && (ourLevels != zlib.Levels(false) || ourMemory != theirMemory)) {
        // Their side measured again in turn with ours, so that both see the same load.
        std::vector<Result> runs, again;
        zlib.oursLevel = theirLevel;
        zlib.oursMemLevel = theirMemory;
        for (int run = 0; run < row.repeats; ++run) {
            zlib.ours = true;
            runs.push_back(oursAreas(row.encoding, frame, row.level, row.spec, row.areas));
            zlib.ours = false;
            again.push_back(bench::theirsAreas(row.encoding, frame.data(), Width, Height, row.level, row.spec, row.areas));
        }
        zlib.oursLevel = -1;
        zlib.oursMemLevel = -1;
        const Result at = median(runs);
        const Result other = median(again);
        const double time = other.framesPerSecond / at.framesPerSecond;
        const double bytes = at.bytesPerFrame / other.bytesPerFrame;
        std::snprintf(text, sizeof(text),
            "zlib level %s memory %d (prescribed), theirs %s memory %d; ours at theirs: time %.2fx, bytes %.2fx",
            ourLevels.c_str(), ourMemory, zlib.Levels(false).c_str(), theirMemory, time, bytes);
        add(text);
        verdict.timeExplained = time <= 1.0;
        verdict.bytesExplained = bytes <= SameBytes;
    } else if (theirLevel >= 0) {
        std::snprintf(text, sizeof(text), "same zlib both sides (level %s, memory %d)", ourLevels.c_str(), ourMemory);
        add(text);
    }
    // BENCH_TIME_SPLIT: for every row, not only those over in time.
    const bool splitAlways = getenv("BENCH_TIME_SPLIT") != nullptr;
    if (splitAlways || (theirs.framesPerSecond > mine.framesPerSecond && !verdict.timeExplained)) {
        verdict.split = timeSplit(row, frame, theirLevel, theirMemory);
        const TimeSplit& split = verdict.split;
        if (split.deflates) {
            std::snprintf(text, sizeof(text),
                "timed at the same zlib: deflate %.0f%% of ours, its input ours/theirs %.3fx, its time %.2fx", split.deflateShare * 100,
                split.input, split.inside);
            add(text);
        }
        if (split.lzoShare > 0) {
            std::snprintf(text, sizeof(text), "timed: LZO %.0f%% of ours, its time %.2fx", split.lzoShare * 100,
                split.lzo);
            add(text);
        }
        char rest[64];
        if (split.restShare < RestNoise) {
            std::snprintf(rest, sizeof(rest), "the rest under %.0f%% of ours", RestNoise * 100);
        } else {
            std::snprintf(rest, sizeof(rest), "the rest %.2fx", split.rest);
        }
        std::snprintf(text, sizeof(text),
            "socket writes per update ours %.1f (8 KB blocks, prescribed), theirs %.1f: %.0f%% of ours, their time %.2fx; "
            "%s; in all %.2fx",
            split.oursWrites, split.theirWrites, split.writeShare * 100, split.writing, rest, split.total);
        add(text);
    }
    if (row.encoding == rfbEncoding::Tight) {
        return verdict;
    }
    const int bytesPerPixel = row.spec.bitsPerPixel / 8;
    OursProbe first;
    first.capture = true;
    oursAreas(row.encoding, frame, row.level, row.spec, row.areas, &first);
    std::string sent;
    bench::theirsAreas(row.encoding, frame.data(), Width, Height, row.level, row.spec, row.areas, &sent);
    const bench::RectCount ours = bench::countRects(first.sent, bytesPerPixel);
    const bench::RectCount other = bench::countRects(sent, bytesPerPixel);
    const double extra = mine.bytesPerFrame - theirs.bytesPerFrame;
    if (row.encoding == rfbEncoding::CoRRE) {
        // Our tiles adapt from 24 x 24 after the first update; theirs are read from their bytes.
        const int headers = (int(probe.tiles) - other.rects) * 12;
        // The tiles decide more than their headers: a tile goes raw or coded as a whole, and the
        // background and sub-rectangles depend on where its edges fall.
        const double at = correBytesAtTiles(frame, row.spec, row.areas, other.widest, other.tallest);
        std::snprintf(text, sizeof(text),
            "tiles adapt from 24x24 (prescribed), now %dx%d: %u tiles, theirs %d of up to %dx%d: %+d B of headers; "
            "ours in tiles of theirs: bytes %.4fx",
            probe.tileWidth, probe.tileHeight, probe.tiles, other.rects, other.widest, other.tallest, headers,
            at / theirs.bytesPerFrame);
        add(text);
        verdict.bytesExplained =
            verdict.bytesExplained || headers >= extra || at <= theirs.bytesPerFrame * SameBytes;
    } else if (row.encoding == rfbEncoding::Ultra && ours.rects != other.rects) {
        const double at = ultraBytesAtBands(frame, row.spec, row.areas, other.tallest);
        std::snprintf(text, sizeof(text),
            "bands of 16384 px (prescribed): ours %d (%d raw), theirs %d of %d rows; ours in bands of theirs: bytes %.2fx",
            ours.rects, ours.raw, other.rects, other.tallest, at / theirs.bytesPerFrame);
        add(text);
        verdict.bytesExplained = verdict.bytesExplained || at <= theirs.bytesPerFrame * SameBytes;
    } else if (row.encoding == rfbEncoding::Zlib && ours.raw > other.raw) {
        // A rectangle of fewer than 25 bytes of pixels goes raw: 12 bytes of header and the
        // pixels, against a zlib rectangle's 16 and a few compressed bytes.
        std::snprintf(text, sizeof(text), "raw below 25 B of pixels (prescribed): ours %d of %d raw, theirs %d",
            ours.raw, ours.rects, other.raw);
        add(text);
        verdict.bytesExplained = true;
    }
    return verdict;
}

// Per compression level, pixel format and update shape, both sides through a socket pair as a
// session writes: our queue of the session's socket, LibVNCServer's update buffer.
// onlyLabel, onlyBpp, onlyShape ("frame" or "rect"), onlyLevel: one row or a few, for profiling;
// BENCH_SIDE ("ours" or "theirs") runs one side only.
void levelTable(int repeats, const char* onlyLabel, const char* onlyBpp, const char* onlyShape, const char* onlyLevel)
{
    const char* onlySide = getenv("BENCH_SIDE") != nullptr ? getenv("BENCH_SIDE") : "";
    auto frame = makeFrame("photo");
    struct NamedSpec
    {
        const char* name;
        bench::PixelSpec spec;
    };
    const NamedSpec formats[] = {{"32", {32, 24, 0, 1, 255, 255, 255, 16, 8, 0}},
        {"16", {16, 16, 0, 1, 31, 63, 31, 11, 5, 0}}, {"8", {8, 8, 0, 1, 7, 7, 3, 0, 3, 6}}};
    std::vector<bench::Area> whole = {{0, 0, Width, Height}};
    std::vector<bench::Area> small;
    QRandomGenerator random(11);
    for (int i = 0; i < 200; ++i) {
        small.push_back({int(random.bounded(Width - 8)), int(random.bounded(Height - 8)), 1 + int(random.bounded(8)),
            1 + int(random.bounded(8))});
    }
    struct Row
    {
        const char* label;
        int encoding;
        bool levels;
    };
    const Row rows[] = {{"Zlib", rfbEncoding::Zlib, true}, {"Tight", rfbEncoding::Tight, true},
        {"CoRRE", rfbEncoding::CoRRE, false}, {"Hextile", rfbEncoding::Hextile, false},
        {"Ultra", rfbEncoding::Ultra, false}};
    std::printf("\nPer level, depth and shape (photo frame %dx%d; 200 rectangles of 1-8 px): time and bytes ours / "
                "theirs\n",
        Width, Height);
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("load average at the start: %.1f (the machine is shared; rows near 1.00x move between runs)\n", load[0]);
    std::printf("time: processor time per update, ours / theirs; bytes: ours / theirs; target <= 1.00x. A row over\n"
                "target says why, where the encoder's prescribed form decides, and the figure ours would reach\n"
                "with that one thing as theirs. A row still over in time is run again at the same zlib settings with\n"
                "every deflate call, LZO compression and socket write timed: their shares of ours, ours / theirs\n"
                "of deflate's input and of the time in each part and in the rest, the encoder's own code\n"
                "(BENCH_TIME_SPLIT=1: every row).\n");
    std::printf("%-8s %5s %4s %-7s %11s %11s %12s %12s %7s %7s  %s\n", "encoding", "level", "bpp", "shape", "ours f/s",
        "theirs f/s", "ours B/fr", "theirs B/fr", "time", "bytes", "note");
    int counted = 0;
    int prescribed = 0;
    int spreadOnly = 0;
    int outsideEncoder = 0;
    int open = 0;
    for (const auto& row : rows) {
        if (onlyLabel != nullptr && strcmp(onlyLabel, row.label) != 0) {
            continue;
        }
        for (const int level : row.levels ? std::vector<int>{1, 6, 9} : std::vector<int>{6}) {
            if (onlyLevel != nullptr && row.levels && atoi(onlyLevel) != level) {
                continue;
            }
            for (const auto& format : formats) {
                if (onlyBpp != nullptr && strcmp(onlyBpp, format.name) != 0) {
                    continue;
                }
                for (const auto* shape : {&whole, &small}) {
                    if (onlyShape != nullptr && strcmp(onlyShape, shape == &whole ? "frame" : "rect") != 0) {
                        continue;
                    }
                    bench::ZlibWatch& zlib = bench::zlibWatch();
                    zlib.Clear();
                    OursProbe probe;
                    std::vector<Result> mine, theirs;
                    for (int run = 0; run < repeats; ++run) {
                        zlib.ours = true;
                        if (strcmp(onlySide, "theirs") != 0) {
                            mine.push_back(oursAreas(row.encoding, frame, level, format.spec, *shape, &probe));
                        }
                        zlib.ours = false;
                        if (strcmp(onlySide, "ours") != 0) {
                            theirs.push_back(bench::theirsAreas(
                                row.encoding, frame.data(), Width, Height, level, format.spec, *shape));
                        }
                    }
                    const Result a = median(mine);
                    const Result b = median(theirs);
                    // Time per frame, ours over theirs: below 1 is faster.
                    const double time = b.framesPerSecond / a.framesPerSecond;
                    const double bytes = a.bytesPerFrame / b.bytesPerFrame;
                    std::string note;
                    const bool over = time > 1.0 || bytes > SameBytes;
                    const bool noteAlways = getenv("BENCH_TIME_SPLIT") != nullptr;
                    if ((noteAlways || over) && !mine.empty() && !theirs.empty()) {
                        const RowCase rowCase{row.encoding, level, format.spec, *shape, repeats};
                        const Verdict verdict = explainRow(rowCase, frame, a, b, probe);
                        note = verdict.note;
                        const bool timeOpen = time > 1.0 && !verdict.timeExplained;
                        const bool bytesOpen = bytes > SameBytes && !verdict.bytesExplained;
                        // Half the range of each side's runs around its median: a time over 1.00x by
                        // less than the two together is as likely the shared machine as the encoder.
                        const double noise = spread(mine) + spread(theirs);
                        // Timed apart, with deflate given the same bytes at the same settings: when
                        // our own code (all but deflate, LZO and the socket writes) is no slower
                        // than theirs, what is over lies in the libraries and the socket path.
                        const TimeSplit& split = verdict.split;
                        const bool sameInput = !split.deflates || std::fabs(split.input - 1.0) <= SameBytes - 1.0;
                        const bool ownFaster = split.measured && sameInput && split.rest <= 1.0;
                        char text[160];
                        if (!over) {
                            // A note asked for (BENCH_TIME_SPLIT) on a row at target.
                        } else if (timeOpen && !bytesOpen && ownFaster) {
                            std::string where;
                            if (split.deflates && split.inside > 1.0) {
                                where = "zlib's deflate of the same input";
                            }
                            if (split.lzoShare > 0 && split.lzo > 1.0) {
                                where += std::string(where.empty() ? "" : " and ") + "LZO";
                            }
                            if (split.writing > 1.0) {
                                where += std::string(where.empty() ? "" : " and ") + "the socket writes";
                            }
                            if (split.total <= 1.0 || where.empty()) {
                                std::snprintf(text, sizeof(text), "not over when timed apart (%.2fx in all)", split.total);
                            } else {
                                std::snprintf(text, sizeof(text), "the time over is in %s; ours faster in the rest",
                                    where.c_str());
                            }
                            note += std::string(note.empty() ? "" : "; ") + text;
                            ++outsideEncoder;
                        } else if (timeOpen && !bytesOpen && time - 1.0 < noise) {
                            std::snprintf(text, sizeof(text), "within the runs' spread (+-%.0f%%)", noise * 100);
                            note += std::string(note.empty() ? "" : "; ") + text;
                            ++spreadOnly;
                        } else if (timeOpen || bytesOpen) {
                            std::snprintf(text, sizeof(text), "over target without a prescribed cause (runs +-%.0f%%)",
                                noise * 100);
                            note += std::string(note.empty() ? "" : "; ") + text;
                            ++open;
                        } else {
                            ++prescribed;
                        }
                    }
                    ++counted;
                    std::printf("%-8s %5s %4s %-7s %11.1f %11.1f %12.0f %12.0f %6.2fx %6.2fx  %s\n", row.label,
                        row.levels ? std::to_string(level).c_str() : "-", format.name,
                        shape == &whole ? "frame" : "200 rect", a.framesPerSecond, b.framesPerSecond, a.bytesPerFrame,
                        b.bytesPerFrame, time, bytes, note.c_str());
                    std::fflush(stdout);
                }
            }
        }
    }
    getloadavg(load, 1);
    std::printf("load average at the end: %.1f\n", load[0]);
    std::printf("%d rows: %d at target (time and bytes <= 1.00x), %d over where the prescribed form decides (its "
                "figure in the note), %d over in time where, timed apart, ours is no slower in its own code "
                "(the rest is zlib's deflate of the same input, LZO or the socket writes), %d over in time by less than the runs' spread, %d over "
                "without a prescribed cause\n",
        counted, counted - prescribed - outsideEncoder - spreadOnly - open, prescribed, outsideEncoder, spreadOnly,
        open);
}

// Our Tight JPEG's first frame at the lowest fine quality whose PSNR reaches theirs, against their
// first frame's size.
std::string atEqualPsnr(std::vector<uint32_t>& frame, size_t theirSize, double theirDb)
{
    for (int quality = JpegFineQuality + 1; quality <= 100; ++quality) {
        std::string sent;
        ours(TightJpeg, frame, &sent, quality);
        const double db = bench::psnr(sent, frame.data(), Width, Height);
        if (db >= theirDb) {
            char text[160];
            std::snprintf(text, sizeof(text), "at equal PSNR: ours at fine quality %d: %.2f dB, first frame %.2fx theirs",
                quality, db, double(sent.size()) / double(theirSize));
            return text;
        }
    }
    return "at equal PSNR: not reached below fine quality 101";
}

Result median(std::vector<Result> runs)
{
    if (runs.empty()) {
        return {0, 0};
    }
    std::sort(runs.begin(), runs.end(),
        [](const Result& a, const Result& b) { return a.framesPerSecond < b.framesPerSecond; });
    return runs[runs.size() / 2];
}

std::string decibels(double value)
{
    char text[16];
    if (value < 0) {
        return "unread";
    }
    if (std::isinf(value)) {
        return "exact";
    }
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

}

// Arguments, all optional, for profiling one row: the frame kind ("desktop", "text", "photo"), the
// row's label ("Tight", ...) and the side ("ours" or "theirs").
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("TesselVNC=false"));
    const char* onlyKind = argc > 1 ? argv[1] : nullptr;
    const char* onlyLabel = argc > 2 ? argv[2] : nullptr;
    const char* onlySide = argc > 3 ? argv[3] : "";
    const int repeats = std::max(1, getenv("BENCH_REPEAT") != nullptr ? atoi(getenv("BENCH_REPEAT")) : 3);
    std::printf("%dx%d, 32 bpp, whole frame per update, compression level %d; ours vs LibVNCServer\n"
                "f/s: frames per second of the encoding thread's processor time, median of %d turns each;\n"
                "speed and size: ours / theirs; our ZlibHex, Tight and Ultra rows send through the session's\n"
                "socket (8 KB blocks), our other rows in one write, LibVNCServer from its 32 KB buffer;\n"
                "PSNR: the first frame as a viewer decodes it (Tight and Ultra2 rows)\n",
        Width, Height, CompressLevel, repeats);
    std::printf("peer: LibVNCServer %s (built against); load average %s\n", bench::theirVersion(), qPrintable(ProcessFigures::loadAverage()));
    std::printf("%-8s %-16s %10s %10s %12s %12s %7s %7s %9s %9s\n", "frame", "encoding", "ours f/s", "theirs f/s",
        "ours B/fr", "theirs B/fr", "speed", "size", "PSNR ours", "theirs");
    // Ours and theirs by number; ZlibHex, which LibVNCServer lacks, stands beside its Hextile.
    struct Pair
    {
        const char* label;
        int ours;
        int theirs;
    };
    const Pair encodings[] = {{"raw", rfbEncoding::Raw, rfbEncoding::Raw}, {"RRE", rfbEncoding::RRE, rfbEncoding::RRE},
        {"CoRRE", rfbEncoding::CoRRE, rfbEncoding::CoRRE}, {"Hextile", rfbEncoding::Hextile, rfbEncoding::Hextile},
        {"Zlib", rfbEncoding::Zlib, rfbEncoding::Zlib}, {"ZlibHex/Hextile", rfbEncoding::ZlibHex, rfbEncoding::Hextile},
        {"Tight", rfbEncoding::Tight, rfbEncoding::Tight}, {"Tight JPEG q5", TightJpeg, TightJpeg},
        {"Ultra", rfbEncoding::Ultra, rfbEncoding::Ultra}, {"Ultra2/TightJPEG", rfbEncoding::Ultra2, TightJpeg}};
    if (onlyKind != nullptr && strcmp(onlyKind, "levels") == 0) {
        levelTable(repeats, onlyLabel, argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr,
            argc > 5 ? argv[5] : nullptr);
        return 0;
    }
    for (const char* kind : {"desktop", "text", "photo"}) {
        if (onlyKind != nullptr && strcmp(onlyKind, kind) != 0) {
            continue;
        }
        auto frame = makeFrame(kind);
        for (const auto& [label, mine, theirs] : encodings) {
            if (onlyLabel != nullptr && strcmp(onlyLabel, label) != 0) {
                continue;
            }
            const int theirNumber = theirs == TightJpeg ? -theirs : theirs;
            const auto theirRun = [&](std::string* firstFrame) {
                return bench::theirs(theirNumber, frame.data(), Width, Height, CompressLevel, JpegQualityLevel,
                    JpegFineQuality, firstFrame);
            };
            // Both sides in turn, several times (BENCH_REPEAT, else 3); the medians count.
            std::vector<Result> mineRuns, theirRuns;
            for (int run = 0; run < repeats; ++run) {
                if (strcmp(onlySide, "theirs") != 0) {
                    mineRuns.push_back(ours(mine, frame));
                }
                if (strcmp(onlySide, "ours") != 0) {
                    theirRuns.push_back(theirRun(nullptr));
                }
            }
            const Result a = median(mineRuns);
            const Result b = median(theirRuns);
            std::string psnrOurs = "-";
            std::string psnrTheirs = "-";
            std::string equalQuality;
            if (theirs == rfbEncoding::Tight || theirs == TightJpeg) {
                std::string sent;
                ours(mine, frame, &sent);
                const double mineDb = bench::psnr(sent, frame.data(), Width, Height);
                theirRun(&sent);
                const double theirDb = bench::psnr(sent, frame.data(), Width, Height);
                psnrOurs = decibels(mineDb);
                psnrTheirs = decibels(theirDb);
                if (mine == TightJpeg && mineDb >= 0 && mineDb < theirDb) {
                    equalQuality = atEqualPsnr(frame, sent.size(), theirDb);
                }
            }
            std::printf("%-8s %-16s %10.1f %10.1f %12.0f %12.0f %6.2fx %6.2fx %9s %9s\n", kind, label,
                a.framesPerSecond, b.framesPerSecond, a.bytesPerFrame, b.bytesPerFrame,
                a.framesPerSecond / b.framesPerSecond, a.bytesPerFrame / b.bytesPerFrame, psnrOurs.c_str(),
                psnrTheirs.c_str());
            if (!equalQuality.empty()) {
                std::printf("%-8s %-16s %s\n", "", "", equalQuality.c_str());
            }
            std::fflush(stdout);
        }
    }
    if (onlyKind == nullptr) {
        levelTable(repeats, nullptr, nullptr, nullptr, nullptr);
    }
    return 0;
}
