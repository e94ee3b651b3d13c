// The broadcast's VP8 encoder against a bare libavcodec "libvpx" context with the same options and
// the same threads: 300 changing 1920x1080 frames through LbxDemoEncoder::encode (BGRA in, its
// conversion to YUV 4:2:0 included) and the very same pictures, already in YUV 4:2:0, straight
// through avcodec_send_frame. Prints both frame rates, their ratio (target at least 0.9) and the
// encoder's multiple of real time at 30 frame/s (target at least 1.5).
//
// The two run side by side, frame by frame, so a machine whose load changes during the run slows
// both alike; the bare context gets the encoder's own conversion of each picture (made outside its
// timing), so both compress the same bits. The ratio of the median frame times is printed too: a
// frame the scheduler held up on a busy machine moves the means, not the medians. The frames change
// everywhere a little, which is harder for the encoder than a mostly still desktop.
//
// Heap allocations inside each timed call are counted too: the encoder's extra ones beside the bare
// context's are its returned packet list and packet data.
//
// Usage: corlan-bench-demoencoder [frames]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QImage>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "LbxDemoEncoder.h"
#include "LbxDemoYuv.h"
#include "ProcessFigures.h"

// Heap allocations are counted by standing in front of glibc's allocator (sanitizers bring their
// own, so they go uncounted there).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_ALLOCATIONS 1
namespace
{
std::atomic<long> allocations{0};
}
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void** result, size_t alignment, size_t size)
{
    auto* pointer = memalign(alignment, size);
    if (!pointer && size > 0) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}
}
#else
#define BENCH_COUNTS_ALLOCATIONS 0
namespace
{
std::atomic<long> allocations{0};
}
#endif

namespace
{

constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int Fps = 30;
constexpr int DefaultFrames = 300;

// A desktop-like picture that changes everywhere a little and in one block a lot.
void drawFrame(QImage& image, int frame)
{
    const int blockX = (frame * 17) % (Width - 400);
    const int blockY = (frame * 11) % (Height - 300);
    for (int y = 0; y < Height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < Width; ++x) {
            if (x >= blockX && x < blockX + 400 && y >= blockY && y < blockY + 300) {
                line[x] = ((x + frame) / 12 + y / 12) % 2 ? qRgb(240, 230, 40) : qRgb(30, 60, 170);
            } else {
                line[x] = qRgb((x / 7 + frame) & 0xFF, (y / 5 + frame / 2) & 0xFF, ((x ^ y) / 16) & 0xFF);
            }
        }
    }
}

using Clock = std::chrono::steady_clock;

// The machine's load over the last minute: figures from a busy machine are read beside it.
QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArrayLiteral("?");
    }
    return file.read(64).split(' ').value(0);
}

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const auto value : values) {
        sum += value;
    }
    return sum / double(values.size());
}

// The context LbxDemoEncoder opens for VP8 with two temporal layers, options and threads alike.
AVCodecContext* openBareVp8(int kbps, QStringList* leftOver)
{
    const auto* codec = avcodec_find_encoder_by_name("libvpx");
    if (!codec) {
        return nullptr;
    }
    auto* context = avcodec_alloc_context3(codec);
    context->time_base = AVRational{1, Fps};
    context->framerate = AVRational{Fps, 1};
    context->width = Width;
    context->height = Height;
    context->gop_size = Fps * 600;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->max_b_frames = 0;
    context->thread_count = LbxDemoEncoder::vp8ThreadCount();
    context->bit_rate = context->rc_min_rate = context->rc_max_rate = qint64(kbps) * 1000;
    context->rc_buffer_size = kbps * 600;
    context->rc_initial_buffer_occupancy = kbps * 400;
    context->qmin = 4;
    context->qmax = 52;
    AVDictionary* options = nullptr;
    for (const auto& option : LbxDemoEncoder::vp8Options(kbps, true)) {
        av_dict_set(&options, option.first.constData(), option.second.constData(), 0);
    }
    const auto result = avcodec_open2(context, codec, &options);
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        leftOver->append(QString::fromUtf8(entry->key));
    }
    av_dict_free(&options);
    if (result < 0) {
        avcodec_free_context(&context);
    }
    return context;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    const int frames = argc > 1 ? std::max(1, atoi(argv[1])) : DefaultFrames;
    const auto loadBefore = loadAverage();

    LbxDemoEncoder encoder;
    if (!encoder.init({Width, Height, Fps, 0, 1})) {
        fprintf(stderr, "LbxDemoEncoder did not open\n");
        return 1;
    }
    const auto kbps = encoder.bitrateKbps();
    QStringList bareLeftOver;
    auto* context = openBareVp8(kbps, &bareLeftOver);
    if (!context) {
        fprintf(stderr, "the bare libvpx context did not open\n");
        return 1;
    }
    // Without the layer pattern the bare context would do less than the encoder.
    if (encoder.hasTemporalLayers() == bareLeftOver.contains(QStringLiteral("ts-parameters"))) {
        fprintf(stderr, "the encoder and the bare context differ in temporal layers: the comparison is not fair\n");
        return 1;
    }

    QImage image(Width, Height, QImage::Format_RGB32);
    auto* yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = Width;
    yuv->height = Height;
    av_frame_get_buffer(yuv, 0);
    auto* packet = av_packet_alloc();

    std::vector<double> encoderTimes;
    std::vector<double> bareTimes;
    std::vector<double> conversionTimes;
    std::vector<double> sharedConversionTimes;
    // The conversion alone, on one thread and shared as in the encoder, is the bulk of what the
    // encoder adds to the bare context.
    LbxDemoYuvConverter converter;
    encoderTimes.reserve(size_t(frames));
    bareTimes.reserve(size_t(frames));
    conversionTimes.reserve(size_t(frames));
    sharedConversionTimes.reserve(size_t(frames));
    qint64 encoderBytes = 0;
    qint64 bareBytes = 0;
    long encoderAllocations = 0;
    long bareAllocations = 0;
    const auto encode = [&](bool key) {
        const auto allocationsBefore = allocations.load();
        const auto start = Clock::now();
        const auto packets = encoder.encode(image, {}, key);
        encoderTimes.push_back(milliseconds(Clock::now() - start));
        encoderAllocations += allocations.load() - allocationsBefore;
        for (const auto& encoded : packets) {
            encoderBytes += encoded.data.size();
        }
    };
    const auto encodeBare = [&](int frame, bool key) {
        yuv->pts = frame;
        yuv->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const auto allocationsBefore = allocations.load();
        const auto start = Clock::now();
        avcodec_send_frame(context, yuv);
        while (avcodec_receive_packet(context, packet) == 0) {
            bareBytes += packet->size;
            av_packet_unref(packet);
        }
        bareTimes.push_back(milliseconds(Clock::now() - start));
        bareAllocations += allocations.load() - allocationsBefore;
    };
    for (int frame = 0; frame < frames; ++frame) {
        drawFrame(image, frame);
        const bool key = frame == 0;
        av_frame_make_writable(yuv);
        auto start = Clock::now();
        LbxDemoYuv::convertBgraToYuv420(image.constBits(), image.bytesPerLine(), Width, Height, yuv->data,
                                        yuv->linesize);
        conversionTimes.push_back(milliseconds(Clock::now() - start));
        start = Clock::now();
        converter.convert(image.constBits(), image.bytesPerLine(), Width, Height, yuv->data, yuv->linesize);
        sharedConversionTimes.push_back(milliseconds(Clock::now() - start));
        // Each goes first every second frame: the one that follows the drawing of the picture
        // finds other caches and another share of the scheduler's favour than the one after it.
        if (frame % 2 == 0) {
            encode(key);
            encodeBare(frame, key);
        } else {
            encodeBare(frame, key);
            encode(key);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&yuv);
    avcodec_free_context(&context);

    const auto encoderFps = 1000.0 / mean(encoderTimes);
    const auto bareFps = 1000.0 / mean(bareTimes);
    printf("load average: %s at the start, %s at the end\n", loadBefore.constData(), loadAverage().constData());
    printf("peer: bare libavcodec %s (built against %s); %s\n", av_version_info(), LIBAVCODEC_IDENT,
           qPrintable(ProcessFigures::packageVersions({QStringLiteral("libvpx7")})));
    printf("frames: %d of %dx%d, %d kbit/s, encoder %s%s, libvpx threads %d on both sides\n", frames, Width, Height,
           kbps, qPrintable(encoder.name()), encoder.hasTemporalLayers() ? " with 2 temporal layers" : "",
           LbxDemoEncoder::vp8ThreadCount());
    printf("LbxDemoEncoder::encode (BGRA in): %.1f frames/s (median %.2f ms), %lld bytes\n", encoderFps,
           median(encoderTimes), encoderBytes);
    printf("bare libvpx (YUV 4:2:0 in):       %.1f frames/s (median %.2f ms), %lld bytes\n", bareFps,
           median(bareTimes), bareBytes);
    printf("conversion to YUV 4:2:0 alone: median %.2f ms on one thread, %.2f ms with %d helpers\n",
           median(conversionTimes), median(sharedConversionTimes), converter.runningHelpers());
    if (BENCH_COUNTS_ALLOCATIONS) {
        printf("heap allocations per frame: encoder %.1f, bare %.1f\n", double(encoderAllocations) / frames,
               double(bareAllocations) / frames);
    }
    printf("ratio of median frame times: %.2f\n", median(bareTimes) / median(encoderTimes));
    printf("ratio: %.2f (target >= 0.9)\n", encoderFps / bareFps);
    printf("real time at %d frames/s: %.2fx (target >= 1.5)\n", Fps, encoderFps / Fps);
    return 0;
}
