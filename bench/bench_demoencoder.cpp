// The broadcast's VP8 encoder against a bare libavcodec "libvpx" context with the same options:
// 300 changing 1920x1080 frames through LbxDemoEncoder::encode (BGRA in, scaling included) and the
// same frames, already in YUV 4:2:0, straight through avcodec_send_frame. Prints both frame rates,
// their ratio (target at least 0.9) and the encoder's multiple of real time at 30 frame/s (target
// at least 1.5). The frames change everywhere a little, which is harder for the encoder than a
// mostly still desktop.

#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QImage>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "LbxDemoEncoder.h"

namespace
{

constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int Fps = 30;
constexpr int Frames = 300;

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

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The options LbxDemoEncoder gives libvpx for VP8 with two temporal layers.
AVCodecContext* openBareVp8(int kbps)
{
    const auto* codec = avcodec_find_encoder_by_name("libvpx");
    auto* context = avcodec_alloc_context3(codec);
    context->time_base = AVRational{1, Fps};
    context->framerate = AVRational{Fps, 1};
    context->width = Width;
    context->height = Height;
    context->gop_size = Fps * 600;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->max_b_frames = 0;
    const int threads = int(std::thread::hardware_concurrency());
    context->thread_count = threads < 2 ? 1 : std::min(threads / 2, 4);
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
    QImage image(Width, Height, QImage::Format_RGB32);

    LbxDemoEncoder encoder;
    if (!encoder.init({Width, Height, Fps, 0, 1})) {
        fprintf(stderr, "LbxDemoEncoder did not open\n");
        return 1;
    }
    const auto kbps = encoder.bitrateKbps();
    Clock::duration encoderTime{};
    qint64 encoderBytes = 0;
    for (int frame = 0; frame < Frames; ++frame) {
        drawFrame(image, frame);
        const auto start = Clock::now();
        const auto packets = encoder.encode(image, {}, frame == 0);
        encoderTime += Clock::now() - start;
        for (const auto& packet : packets) {
            encoderBytes += packet.data.size();
        }
    }

    auto* context = openBareVp8(kbps);
    if (!context) {
        fprintf(stderr, "the bare libvpx context did not open\n");
        return 1;
    }
    auto* yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = Width;
    yuv->height = Height;
    av_frame_get_buffer(yuv, 0);
    auto* packet = av_packet_alloc();
    auto* scaler = sws_getContext(Width, Height, AV_PIX_FMT_BGRA, Width, Height, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                  nullptr, nullptr, nullptr);
    Clock::duration bareTime{};
    qint64 bareBytes = 0;
    for (int frame = 0; frame < Frames; ++frame) {
        drawFrame(image, frame);
        av_frame_make_writable(yuv);
        const uint8_t* planes[1] = {image.constBits()};
        const int strides[1] = {int(image.bytesPerLine())};
        sws_scale(scaler, planes, strides, 0, Height, yuv->data, yuv->linesize);
        yuv->pts = frame;
        yuv->pict_type = frame == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const auto start = Clock::now();
        avcodec_send_frame(context, yuv);
        while (avcodec_receive_packet(context, packet) == 0) {
            bareBytes += packet->size;
            av_packet_unref(packet);
        }
        bareTime += Clock::now() - start;
    }
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&yuv);
    avcodec_free_context(&context);

    const auto encoderFps = Frames / seconds(encoderTime);
    const auto bareFps = Frames / seconds(bareTime);
    printf("frames: %d of %dx%d, %d kbit/s, encoder %s%s\n", Frames, Width, Height, kbps,
           qPrintable(encoder.name()), encoder.hasTemporalLayers() ? " with 2 temporal layers" : "");
    printf("LbxDemoEncoder::encode (BGRA in): %.1f frames/s, %lld bytes\n", encoderFps, encoderBytes);
    printf("bare libvpx (YUV 4:2:0 in):       %.1f frames/s, %lld bytes\n", bareFps, bareBytes);
    printf("ratio: %.2f (target >= 0.9)\n", encoderFps / bareFps);
    printf("real time at %d frames/s: %.2fx (target >= 1.5)\n", Fps, encoderFps / Fps);
    return 0;
}
