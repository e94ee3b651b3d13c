/*
 * Encodes captured QImages into H.264 or VP8 packets with FFmpeg. init tries hardware H.264
 * encoders first, starting with the one that last worked. Names that failed are remembered across
 * init calls and skipped. Otherwise it falls back to libvpx VP8, first with two temporal layers
 * and then without. encode converts the chosen region to the encoder's pixel format, stamps the
 * frame with a running pts and a layer index, and collects every packet returned. Repeated send
 * failures on a hardware encoder set m_failed, after which encode and setBitrate do nothing until
 * the next init.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <QElapsedTimer>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "CorlanCore.h"
#include "LbxDemoFfmpeg.h"
#include "LbxDemoEncoder.h"
#include "LbxDemoYuv.h"

namespace
{

// Order tried while no hardware encoder has worked yet.
const QStringList DefaultHardwareCandidates{QStringLiteral("h264_nvenc"), QStringLiteral("h264_qsv"),
                                            QStringLiteral("h264_amf")};

struct Option
{
    const char* name;
    const char* value;
};

// Private low-latency options per hardware encoder; any other name gets none.
QVector<Option> hardwareOptions(const QString& name)
{
    if (name == QLatin1String("h264_nvenc")) {
        return {{"preset", "p3"}, {"tune", "ull"},      {"rc", "cbr"},        {"zerolatency", "1"},
                {"delay", "0"},   {"forced-idr", "1"}, {"profile", "high"}};
    }
    if (name == QLatin1String("h264_qsv")) {
        return {{"preset", "veryfast"}, {"async_depth", "1"}, {"look_ahead", "0"}, {"forced_idr", "1"}};
    }
    if (name == QLatin1String("h264_amf")) {
        return {{"usage", "ultralowlatency"}, {"rc", "cbr"},     {"quality", "speed"},    {"forced_idr", "1"},
                {"async_depth", "1"},         {"latency", "1"}, {"filler_data", "0"}};
    }
    return {};
}

// The option names an encoder left unapplied in the dictionary avcodec_open2 handed back.
QStringList leftOverOptions(AVDictionary* options)
{
    QStringList names;
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // continues from it.
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        names.append(QString::fromUtf8(entry->key));
    }
    return names;
}

int evenDown(int value)
{
    // Clears the lowest bit: 1921 becomes 1920, so chroma subsampling gets whole samples.
    return value & ~1;
}

}


LbxDemoEncoder::LbxDemoEncoder() :
    m_hardwareCandidates(DefaultHardwareCandidates),
    m_converter(std::make_unique<LbxDemoYuvConverter>())
{
}

LbxDemoEncoder::~LbxDemoEncoder()
{
    close();
}

int LbxDemoEncoder::autoBitrateKbps(int width, int height, int fps)
{
    // The estimate is 0.04 bits per pixel per frame. At 1920x1080 and 30 fps that is 2488 kbps;
    // 640x480 at 15 fps gives 184, which the clamp raises to 800.
    const auto kbps = qint64(double(width) * double(height) * double(fps) * 0.04 / 1000.0);
    return int(std::clamp<qint64>(kbps, 800, 6000));
}

bool LbxDemoEncoder::init(const Config& config)
{
    close();
    m_config = config;
    // fps is at least 1 because it is the time base denominator and scales the GOP length.
    m_config.fps = std::max(config.fps, 1);
    m_width = evenDown(config.width);
    m_height = evenDown(config.height);

    // An explicit bitrate wins over the estimate, and either is raised to MinimumBitrateKbps.
    m_bitrateKbps = config.bitrateKbps > 0 ? config.bitrateKbps : autoBitrateKbps(m_width, m_height, m_config.fps);
    m_bitrateKbps = std::max(m_bitrateKbps, MinimumBitrateKbps);
    m_failed = false;
    m_sendFailures = 0;

    if (m_width < MinimumSize || m_height < MinimumSize) {
        vWarning() << "LBXDEMO encoder: size" << m_width << "x" << m_height << "too small";
        return false;
    }

    const auto evenWidth = m_width;
    const auto evenHeight = m_height;

    // Any codec value but 1 tries hardware H.264 first; 1 goes straight to VP8.
    if (config.codec != 1) {
        auto candidates = m_hardwareCandidates;
        // The encoder that worked last moves to the front, so re-initialising does not probe
        // failing ones again first.
        if (!m_lastGood.isEmpty()) {
            candidates.removeAll(m_lastGood);
            candidates.prepend(m_lastGood);
        }
        for (const auto& name : std::as_const(candidates)) {
            // m_unusable is never cleared in this file, so a failed name is skipped by every later
            // init of this object.
            if (m_unusable.contains(name)) {
                continue;
            }
            QElapsedTimer timer;
            timer.start();
            if (openHardwareH264(name)) {
                m_lastGood = name;
                vInfo() << "LBXDEMO encoder init took" << timer.elapsed() << "ms";
                return true;
            }
            m_unusable.append(name);
            vDebug() << "LBXDEMO encoder" << name << "unusable (" << timer.elapsed() << "ms) - skipped from now on";
            // Releases the half-opened context before the next candidate allocates its own.
            close();
            m_width = evenWidth;
            m_height = evenHeight;
        }
        m_lastGood.clear();
        if (config.codec == 2) {
            vWarning() << "no hardware H.264 encoder available - falling back to VP8";
        }
    }

    // The layered VP8 mode is tried first; openVp8 refuses it when the encoder ignores the layer
    // options, and the plain mode follows.
    if (openVp8(true)) {
        return true;
    }
    close();
    m_width = evenWidth;
    m_height = evenHeight;
    return openVp8(false);
}

bool LbxDemoEncoder::allocateFrame(int pixelFormat)
{
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
        return false;
    }
    m_frame->format = pixelFormat;
    m_frame->width = m_width;
    m_frame->height = m_height;
    return av_frame_get_buffer(m_frame, 0) >= 0;
}

bool LbxDemoEncoder::openHardwareH264(const QString& name)
{
    const auto* codec = avcodec_find_encoder_by_name(name.toUtf8().constData());
    if (!codec) {
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) {
        return false;
    }
    const auto fps = m_config.fps;
    // A time base of 1/fps makes the frame counter a valid pts.
    m_context->time_base = AVRational{1, fps};
    m_context->framerate = AVRational{fps, 1};
    m_context->width = m_width;
    m_context->height = m_height;
    m_context->pix_fmt = AV_PIX_FMT_NV12;
    // The GOP covers 600 seconds, for example 18000 frames at 30 fps, so keyframes come almost
    // only from forceKeyFrame.
    m_context->gop_size = fps * 600;
    m_context->max_b_frames = 0;
    m_context->bit_rate = qint64(m_bitrateKbps) * 1000;
    m_context->rc_max_rate = qint64(m_bitrateKbps) * 1000;
    // The buffer holds half a second at the target rate (kbps * 1000 bits * 0.5).
    m_context->rc_buffer_size = m_bitrateKbps * 500;
    m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;

    AVDictionary* options = nullptr;
    for (const auto& option : hardwareOptions(name)) {
        av_dict_set(&options, option.name, option.value, 0);
    }
    // The quiet probe lives only while avcodec_open2 runs.
    const auto opened = [&] {
        const LbxDemoFfmpeg::QuietProbe quiet;
        return avcodec_open2(m_context, codec, &options);
    }();
    // Left-over entries have to be read before the dictionary is freed.
    const auto leftOver = leftOverOptions(options);
    av_dict_free(&options);
    if (opened < 0) {
        vDebug() << "hardware encoder" << name << "not usable";
        return false;
    }
    if (!leftOver.isEmpty()) {
        vDebug() << "LBXDEMO encoder" << name << "ignored options" << leftOver;
    }

    if (!allocateFrame(AV_PIX_FMT_NV12)) {
        return false;
    }

    m_pixelFormat = AV_PIX_FMT_NV12;
    m_hardware = true;
    // Hardware output is not layered, so every packet gets layer 0.
    m_temporalLayers = false;
    m_frameCounter = 0;
    m_layerIndex = 0;
    m_name = name;
    vInfo() << "LBXDEMO encoder" << name << "(hardware)" << m_width << "x" << m_height << m_config.fps << "fps"
            << m_bitrateKbps << "kbps";
    return true;
}

int LbxDemoEncoder::vp8ThreadCount()
{
    const auto hardwareThreads = int(std::thread::hardware_concurrency());
    // Half the hardware threads, limited to 1 to 4: 8 threads give 4, 6 give 3, 1 gives 1.
    return hardwareThreads < 2 ? 1 : std::min(hardwareThreads / 2, 4);
}

QVector<QPair<QByteArray, QByteArray>> LbxDemoEncoder::vp8Options(int kbps, bool temporalLayers)
{
    QVector<QPair<QByteArray, QByteArray>> options{{"deadline", "realtime"},
                                                   {"cpu-used", "8"},
                                                   {"lag-in-frames", "0"},
                                                   {"auto-alt-ref", "0"},
                                                   {"error-resilient", "1"},
                                                   {"screen-content-mode", "1"},
                                                   {"static-thresh", "100"},
                                                   {"max-intra-rate", "300"},
                                                   {"undershoot-pct", "95"},
                                                   {"overshoot-pct", "15"},
                                                   {"noise-sensitivity", "0"}};
    // For 2000 kbps the targets read 1200,2000: layer 0 alone and both layers together.
    if (temporalLayers) {
        // Layer 0 at 60 % of the rate on every second frame, layer 1 on the frames between.
        options.append({"ts-parameters", QStringLiteral("ts_number_layers=2:ts_target_bitrate=%1,%2:"
                                                        "ts_rate_decimator=2,1:ts_periodicity=2:ts_layer_id=0,1:"
                                                        "ts_layering_mode=2")
                                             .arg(kbps * 6 / 10)
                                             .arg(kbps)
                                             .toUtf8()});
    }
    return options;
}

bool LbxDemoEncoder::openVp8(bool temporalLayers)
{
    // The libvpx encoder is preferred by name; any other VP8 encoder is the fallback.
    const AVCodec* codec = avcodec_find_encoder_by_name("libvpx");
    if (!codec) {
        codec = avcodec_find_encoder(AV_CODEC_ID_VP8);
    }
    if (!codec) {
        vCritical() << "no VP8 (libvpx) encoder available";
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) {
        return false;
    }
    const auto fps = m_config.fps;
    const auto kbps = m_bitrateKbps;
    m_context->time_base = AVRational{1, fps};
    m_context->framerate = AVRational{fps, 1};
    m_context->width = m_width;
    m_context->height = m_height;
    m_context->gop_size = fps * 600;
    m_context->pix_fmt = AV_PIX_FMT_YUV420P;
    m_context->max_b_frames = 0;
    m_context->thread_count = vp8ThreadCount();
    m_context->bit_rate = qint64(kbps) * 1000;
    // Minimum, average and maximum rate are equal, and the buffer holds 0.6 s, starting 0.4 s
    // full.
    m_context->rc_min_rate = qint64(kbps) * 1000;
    m_context->rc_max_rate = qint64(kbps) * 1000;
    m_context->rc_buffer_size = kbps * 600;
    m_context->rc_initial_buffer_occupancy = kbps * 400;
    m_context->qmin = 4;
    m_context->qmax = 52;

    AVDictionary* options = nullptr;
    for (const auto& option : vp8Options(kbps, temporalLayers)) {
        av_dict_set(&options, option.first.constData(), option.second.constData(), 0);
    }
    // Must match the key vp8Options uses, or the left-over check below cannot find it.
    static const char* const TemporalLayersOption = "ts-parameters";
    LbxDemoFfmpeg::routeLogs();
    const auto opened = avcodec_open2(m_context, codec, &options);
    const auto leftOver = leftOverOptions(options);
    av_dict_free(&options);
    if (opened < 0) {
        if (temporalLayers) {
            vWarning() << "failed to open VP8 encoder" << "(temporal layers)";
        } else {
            vWarning() << "failed to open VP8 encoder";
        }
        return false;
    }
    if (!leftOver.isEmpty()) {
        // Options an encoder build does not know are left over; they change nothing but the
        // picture quality, except the layer pattern: without it the frames marked layer 1 would
        // still be references, and viewers that skip them would decode garbage.
        static std::atomic<bool> logged{false};
        // exchange logs this only once per process, however many encoders are opened.
        if (!logged.exchange(true)) {
            vInfo() << "LBXDEMO encoder" << codec->name << "ignored options" << leftOver;
        }
        // Returning false makes init retry VP8 without layers.
        if (temporalLayers && leftOver.contains(QLatin1String(TemporalLayersOption))) {
            vWarning() << "LBXDEMO encoder" << codec->name << "does not apply temporal layers";
            return false;
        }
    }

    if (!allocateFrame(AV_PIX_FMT_YUV420P)) {
        return false;
    }

    m_pixelFormat = AV_PIX_FMT_YUV420P;
    m_hardware = false;
    m_temporalLayers = temporalLayers;
    m_frameCounter = 0;
    m_layerIndex = 0;
    m_name = QString::fromUtf8(codec->name);
    if (temporalLayers) {
        vInfo() << "LBXDEMO encoder" << m_name << m_width << "x" << m_height << m_config.fps << "fps" << kbps << "kbps"
                << "2 temporal layers";
    } else {
        vInfo() << "LBXDEMO encoder" << m_name << m_width << "x" << m_height << m_config.fps << "fps" << kbps << "kbps";
    }
    return true;
}

bool LbxDemoEncoder::setBitrate(int kbps)
{
    // Only h264_nvenc has its rate changed in place; any other encoder, or a failed or closed one,
    // returns false.
    if (!m_context || m_failed || m_name != QLatin1String("h264_nvenc")) {
        return false;
    }
    m_bitrateKbps = std::max(kbps, MinimumBitrateKbps);
    m_context->bit_rate = qint64(m_bitrateKbps) * 1000;
    m_context->rc_max_rate = qint64(m_bitrateKbps) * 1000;
    m_context->rc_buffer_size = m_bitrateKbps * 500;
    vInfo() << "LBXDEMO encoder" << m_name << "bitrate ->" << m_bitrateKbps << "kbps (no reinit)";
    return true;
}

QVector<LbxDemoEncoder::Packet> LbxDemoEncoder::encode(const QImage& image, const QRect& region, bool forceKeyFrame)
{
    QVector<Packet> packets;
    if (!m_context || m_failed || image.isNull()) {
        return packets;
    }

    // The scaler reads BGRA, the memory order of QImage's 32-bit formats on little-endian machines.
    QImage converted;
    const QImage* source = &image;
    // Other depths are converted; 32-bit images are read as they are.
    if (image.depth() != 32) {
        converted = image.convertToFormat(QImage::Format_RGB32);
        source = &converted;
    }

    // An invalid region means the whole image; a valid one is clipped to it.
    const auto area = region.isValid() ? region.intersected(source->rect()) : source->rect();
    // A larger area is read only up to the encoder size from its top-left; a smaller one is scaled
    // up by swscale.
    const auto sourceWidth = std::min(m_width, area.width());
    const auto sourceHeight = std::min(m_height, area.height());
    if (sourceWidth <= 1 || sourceHeight <= 1) {
        return packets;
    }

    // Points at the area's top-left pixel, 4 bytes per pixel.
    const uint8_t* planes[1] = {source->constBits() + qsizetype(area.top()) * source->bytesPerLine() + area.left() * 4};
    const int strides[1] = {int(source->bytesPerLine())};
    const bool sameSize = sourceWidth == m_width && sourceHeight == m_height && m_width % 2 == 0 && m_height % 2 == 0;
    // Same-size YUV420P goes through the dedicated converter; NV12 or any resize goes through
    // swscale.
    if (sameSize && m_pixelFormat == AV_PIX_FMT_YUV420P) {
        if (!makeFrameWritable()) {
            return packets;
        }
        m_converter->convert(planes[0], source->bytesPerLine(), m_width, m_height, m_frame->data, m_frame->linesize);
    } else {
        m_scaler = sws_getCachedContext(m_scaler, sourceWidth, sourceHeight, AV_PIX_FMT_BGRA, m_width, m_height,
                                        AVPixelFormat(m_pixelFormat), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_scaler || !makeFrameWritable()) {
            return packets;
        }
        sws_scale(m_scaler, planes, strides, 0, sourceHeight, m_frame->data, m_frame->linesize);
    }

    m_frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    m_frame->pts = m_frameCounter++;
    // A keyframe restarts the layer pattern at 0, so the layers stay aligned with the reference
    // picture.
    if (forceKeyFrame) {
        m_layerIndex = 0;
    }
    const auto layer = m_temporalLayers ? m_layerIndex : 0;

    // Failures are counted; once a hardware encoder reaches FailuresBeforeFallback in a row, it is
    // marked failed. Software encoders only count.
    if (avcodec_send_frame(m_context, m_frame) < 0) {
        ++m_sendFailures;
        if (m_hardware && m_sendFailures >= FailuresBeforeFallback) {
            vWarning() << "hardware encoder" << m_name << "failed - falling back";
            m_failed = true;
        }
        return packets;
    }
    // Reset on success, so only consecutive failures lead to the fallback.
    m_sendFailures = 0;
    if (m_temporalLayers) {
        // Alternates 0, 1, 0, 1 for the frames that follow.
        m_layerIndex = (layer + 1) % 2;
    }

    while (avcodec_receive_packet(m_context, m_packet) == 0) {
        Packet packet;
        // The bytes are copied before the packet is unreferenced.
        packet.data = QByteArray(reinterpret_cast<const char*>(m_packet->data), m_packet->size);
        packet.keyFrame = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
        // Keyframes are always layer 0; other packets get the layer of the frame just sent.
        packet.tid = packet.keyFrame ? 0 : quint8(layer);
        packets.append(std::move(packet));
        av_packet_unref(m_packet);
    }
    return packets;
}

bool LbxDemoEncoder::makeFrameWritable()
{
    // The picture is overwritten whole: when the encoder still holds the buffer, a fresh one does,
    // without the copy of the old picture av_frame_make_writable would make.
    if (av_frame_is_writable(m_frame)) {
        return true;
    }
    // Unreferencing also resets format and size, so they are set again before a fresh buffer is
    // allocated.
    av_frame_unref(m_frame);
    m_frame->format = m_pixelFormat;
    m_frame->width = m_width;
    m_frame->height = m_height;
    return av_frame_get_buffer(m_frame, 0) >= 0;
}

void LbxDemoEncoder::close()
{
    // m_lastGood and m_unusable survive close, so a later init keeps its encoder order and its
    // skipped names.
    LbxDemoFfmpeg::release(m_context, m_frame, m_packet, m_scaler);
    m_hardware = false;
    m_temporalLayers = false;
    // With the name cleared, setBitrate's h264_nvenc check fails until another encoder is opened.
    m_name.clear();
}
