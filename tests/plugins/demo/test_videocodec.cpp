/*
 * Tests the demo video encoder, decoder and VP8 packetizer on the FFmpeg libraries of this
 * machine. A generated screen picture with moving parts feeds the encoder, its packets go through
 * the decoder (for temporal layers also through the packetizer and back), and the decoded pictures
 * are compared with the source by psnr. H.264 decoding is fed by a local helper that runs libx264
 * directly, and those tests skip when that encoder is absent. One test routes libav's error log
 * into a list through a file-level pointer and restores the default logger right after its decode.
 */
#include <cmath>

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "LbxDemoDecoder.h"
#include "LbxDemoEncoder.h"
#include "LbxDemoRtp.h"
#include "TestEnvironment.h"
#include "VideoQuality.h"

namespace
{

// A screen with motion: a still desktop of smooth gradients, a checkered window that moves across
// it and a band of stripes that scrolls. Sharp edges are light against dark, as text on a screen
// is: sharp edges between saturated colours would measure the 4:2:0 chroma sampling, not the codec.
QImage movingPattern(int width, int height, int frame)
{
    // Format_RGB32 stores each pixel as one QRgb, so each scanline can be written as an array of
    // them.
    QImage image(width, height, QImage::Format_RGB32);
    // The 200x150 window steps 12 px right and 6 px down per frame and wraps within the free
    // space; std::max(1, ...) keeps the modulus nonzero for pictures of 200 px or less, so at
    // 64x64 the window stays at 0,0 and is clipped.
    const int blockX = (frame * 12) % std::max(1, width - 200);
    const int blockY = (frame * 6) % std::max(1, height - 150);
    // The striped band is 32 rows tall and starts three quarters of the way down.
    const int bandTop = height * 3 / 4;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (x >= blockX && x < blockX + 200 && y >= blockY && y < blockY + 150) {
                // 16 px checker squares: an offset of 20,5 gives 1 + 0, odd, so near-white.
                line[x] = ((x - blockX) / 16 + (y - blockY) / 16) % 2 ? qRgb(245, 245, 245) : qRgb(30, 30, 30);
            } else if (y >= bandTop && y < bandTop + 32) {
                // Stripes are 24 px wide and move 4 px per frame.
                line[x] = ((x + frame * 4) / 24) % 2 ? qRgb(60, 60, 60) : qRgb(240, 240, 240);
            } else {
                // The still desktop: red ramps across, green ramps down, blue rises from 128 by up
                // to 64 along the diagonal.
                line[x] = qRgb(x * 255 / width, y * 255 / height, 128 + (x + y) * 64 / (width + height));
            }
        }
    }
    return image;
}

// An H.264 access unit made by libavcodec's x264 encoder (Annex B, IDR first).
QByteArray encodeH264(const QImage& image)
{
    // An empty result tells the callers that libx264 is not built in; they check for it before
    // calling.
    const auto* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        return {};
    }
    auto* context = avcodec_alloc_context3(codec);
    context->width = image.width();
    context->height = image.height();
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    // ultrafast with zerolatency disables lookahead and frame delay, and crf 8 keeps losses small,
    // so the decoded picture stays close to the source.
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "crf", "8", 0);
    QByteArray accessUnit;
    // If the encoder fails to open, the access unit stays empty but the context is still freed
    // below.
    if (avcodec_open2(context, codec, nullptr) >= 0) {
        auto* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = image.width();
        frame->height = image.height();
        av_frame_get_buffer(frame, 0);
        // On a little-endian machine a Format_RGB32 pixel lies in memory as B, G, R, A, hence
        // AV_PIX_FMT_BGRA with only one plane and its stride.
        auto* scaler = sws_getContext(image.width(), image.height(), AV_PIX_FMT_BGRA, image.width(), image.height(),
                                      AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
        const uint8_t* planes[1] = {image.constBits()};
        const int strides[1] = {int(image.bytesPerLine())};
        sws_scale(scaler, planes, strides, 0, image.height(), frame->data, frame->linesize);
        frame->pts = 0;
        // Sending nullptr after the single frame drains the encoder, so the receive loop ends at
        // end of stream after the last packet instead of waiting for more input.
        avcodec_send_frame(context, frame);
        avcodec_send_frame(context, nullptr);
        auto* packet = av_packet_alloc();
        while (avcodec_receive_packet(context, packet) == 0) {
            // Every packet is appended, giving one Annex B byte stream.
            accessUnit += QByteArray(reinterpret_cast<const char*>(packet->data), packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        sws_freeContext(scaler);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    return accessUnit;
}

// Points at a test's list only while that test has installed the callback; at null, messages are
// dropped.
QStringList* capturedLibavLog = nullptr;

void captureLibavLog(void*, int level, const char* format, va_list arguments)
{
    // Only error and fatal messages are kept, since lower levels are more severe; vsnprintf cuts
    // anything past 1023 characters.
    if (capturedLibavLog && level <= AV_LOG_ERROR) {
        char line[1024];
        vsnprintf(line, sizeof(line), format, arguments);
        capturedLibavLog->append(QString::fromUtf8(line));
    }
}

}

// The broadcast's video encoder and decoder on this machine's FFmpeg: VP8 in software, since
// the hardware H.264 encoders cannot open without their GPU.
class VideoCodecTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void autoBitrate_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("kbps");
        // The row names give the bounds: a computed rate is raised to at least 800 and cut to at
        // most 6000 kbit/s.
        QTest::newRow("1920x1080@30") << 1920 << 1080 << 30 << 2488;
        QTest::newRow("640x480@30 raised to 800") << 640 << 480 << 30 << 800;
        QTest::newRow("3840x2160@30 cut to 6000") << 3840 << 2160 << 30 << 6000;
    }

    void autoBitrate()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, fps);
        QFETCH(int, kbps);
        QCOMPARE(LbxDemoEncoder::autoBitrateKbps(width, height, fps), kbps);
    }

    // A stream that declares a picture beyond 8192 x 8192 is refused before the decoder sizes
    // anything for it.
    void hugePictureRefused()
    {
        LbxDemoEncoder encoder;
        // The fields are width, height, fps, kbit/s (0 for automatic) and codec preference, where
        // 1 is VP8 only in these tests.
        QVERIFY(encoder.init({64, 64, 30, 0, 1}));
        const auto packets = encoder.encode(movingPattern(64, 64, 0), {}, true);
        QVERIFY(!packets.isEmpty());
        auto keyFrame = packets.first().data;
        QVERIFY(packets.first().keyFrame);
        // The VP8 key frame start code follows the 3-byte frame tag, so the width and height
        // fields are bytes 6 to 9.
        QCOMPARE(keyFrame.mid(3, 3), QByteArray("\x9D\x01\x2A", 3));

        LbxDemoDecoder decoder;
        QVERIFY(decoder.init(LbxDemoProtocol::Codec::Vp8));
        QImage image;
        QSize frameSize;
        QVERIFY(decoder.decode(keyFrame, {}, {}, image, frameSize));
        QCOMPARE(frameSize, QSize(64, 64));

        // 14-bit width and height, little-endian, no scaling.
        keyFrame[6] = char(0xFF);
        keyFrame[7] = char(0x3F);
        keyFrame[8] = char(0xFF);
        keyFrame[9] = char(0x3F);
        // 0x3FFF is 16383 in each dimension, which the captured libav error must name.
        QStringList log;
        capturedLibavLog = &log;
        // The default logger is restored straight after the decode, so later tests log as usual.
        av_log_set_callback(captureLibavLog);
        LbxDemoDecoder hostile;
        QVERIFY(hostile.init(LbxDemoProtocol::Codec::Vp8));
        // Preset to 1x1 so the check below shows that a refused decode leaves the size argument
        // untouched.
        QSize hostileSize(1, 1);
        QImage hostileImage;
        QVERIFY(!hostile.decode(keyFrame, {}, {}, hostileImage, hostileSize));
        av_log_set_callback(av_log_default_callback);
        capturedLibavLog = nullptr;
        QVERIFY(hostileImage.isNull());
        QCOMPARE(hostileSize, QSize(1, 1));
        QVERIFY2(log.join(QString()).contains(QLatin1String("16383x16383")), qPrintable(log.join(QString())));
    }

    void sizes_data()
    {
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("encoded");
        QTest::newRow("1366x768") << QSize(1366, 768) << QSize(1366, 768);
        // Odd sizes lose one pixel, as 4:2:0 chroma covers two by two pixels.
        QTest::newRow("1365x767 rounds down to even") << QSize(1365, 767) << QSize(1364, 766);
        QTest::newRow("15x500 too narrow") << QSize(15, 500) << QSize();
        // Together with the row above, this puts the smallest accepted width at 16: 15 is refused
        // and 17 rounds down to 16.
        QTest::newRow("17x16 is 16x16") << QSize(17, 16) << QSize(16, 16);
    }

    void sizes()
    {
        QFETCH(QSize, requested);
        QFETCH(QSize, encoded);
        LbxDemoEncoder encoder;
        // ignoreMessage also fails the test if the warning never comes, so the refused size must
        // log it.
        if (!encoded.isValid()) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("too small")));
        }
        QCOMPARE(encoder.init({requested.width(), requested.height(), 30, 0, 1}), encoded.isValid());
        if (!encoded.isValid()) {
            QVERIFY(!encoder.isOpen());
            return;
        }
        QCOMPARE(QSize(encoder.width(), encoder.height()), encoded);
        QCOMPARE(encoder.name(), QStringLiteral("libvpx"));
        QVERIFY(!encoder.isHardware());
        QVERIFY(encoder.unusableEncoders().isEmpty());

        const auto packets = encoder.encode(movingPattern(requested.width(), requested.height(), 0), {}, true);
        // One frame gives exactly one packet.
        QCOMPARE(packets.size(), 1);
        LbxDemoDecoder decoder;
        QVERIFY(decoder.init(LbxDemoProtocol::Codec::Vp8));
        QImage image;
        QSize frameSize;
        QVERIFY(decoder.decode(packets.first().data, {}, {}, image, frameSize));
        QCOMPARE(frameSize, encoded);
        QCOMPARE(image.size(), encoded);
    }

    void bitrates()
    {
        LbxDemoEncoder encoder;
        QVERIFY(encoder.init({320, 240, 30, 200, 1}));
        // An explicit 200 comes back as 300 at 320x240, while 0 at 1920x1080 gives the automatic
        // 2488 of autoBitrate.
        QCOMPARE(encoder.bitrateKbps(), 300);
        QVERIFY(encoder.init({1920, 1080, 30, 0, 1}));
        QCOMPARE(encoder.bitrateKbps(), 2488);
        // A bitrate change on the open encoder is refused and the rate stays as it was.
        QVERIFY(!encoder.setBitrate(5000));
        QCOMPARE(encoder.bitrateKbps(), 2488);
        // Nothing comes of a region too thin to scale.
        const auto image = movingPattern(1920, 1080, 0);
        // A 1-pixel-wide region and a null picture give no packets, while an ordinary region
        // inside the picture does.
        QVERIFY(encoder.encode(image, QRect(10, 10, 1, 500), false).isEmpty());
        QVERIFY(encoder.encode(QImage(), {}, false).isEmpty());
        QVERIFY(!encoder.encode(image, QRect(100, 100, 400, 300), false).isEmpty());
    }

    // The normal path here: VP8 with two temporal layers. Viewers may skip every layer-1 frame.
    void vp8TemporalLayers()
    {
        constexpr int Width = 1366;
        constexpr int Height = 768;
        constexpr int Frames = 60;
        // Frame 31 is odd, so the forced key frame lands where layer 1 would otherwise come.
        constexpr int ForcedKeyFrame = 31;

        LbxDemoEncoder encoder;
        QVERIFY(encoder.init({Width, Height, 30, 0, 1}));
        QCOMPARE(encoder.name(), QStringLiteral("libvpx"));
        QVERIFY2(encoder.hasTemporalLayers(), "libvpx did not take the layer pattern");

        LbxDemoDecoder all;
        LbxDemoDecoder baseLayer;
        QVERIFY(all.init(LbxDemoProtocol::Codec::Vp8));
        QVERIFY(baseLayer.init(LbxDemoProtocol::Codec::Vp8));

        // Tracks the alternation: a key frame resets it to layer 0, so the next frame must be 1,
        // then 0, 1 and so on; key frames the encoder adds on its own are handled the same way.
        int lastNonKeyTid = -1;
        int baseLayerFrames = 0;
        for (int frame = 0; frame < Frames; ++frame) {
            const auto source = movingPattern(Width, Height, frame);
            const bool force = frame == 0 || frame == ForcedKeyFrame;
            const auto packets = encoder.encode(source, {}, force);
            QCOMPARE(packets.size(), 1);
            const auto& packet = packets.first();
            if (force) {
                QVERIFY(packet.keyFrame);
            }
            if (packet.keyFrame) {
                QCOMPARE(packet.tid, quint8(0));
                lastNonKeyTid = 0;
            } else {
                QCOMPARE(int(packet.tid), lastNonKeyTid == 0 ? 1 : 0);
                lastNonKeyTid = packet.tid;
            }

            // Through the packetizer as on the wire.
            QByteArray data;
            // Each payload begins with a descriptor of Vp8DescriptorSize bytes; stripping them and
            // joining the rest must give back the frame byte for byte.
            for (const auto& payload : LbxDemoRtp::packetizeVp8(packet.data, frame, packet.tid, packet.tid != 0)) {
                data += payload.mid(LbxDemoRtp::Vp8DescriptorSize);
            }
            QCOMPARE(data, packet.data);

            QImage image;
            QSize frameSize;
            QVERIFY2(all.decode(data, {}, {}, image, frameSize), qPrintable(QString::number(frame)));
            const auto quality = psnr(image, source);
            QVERIFY2(quality > 30, qPrintable(QStringLiteral("frame %1: %2 dB").arg(frame).arg(quality)));

            // The base-layer decoder never sees a layer-1 frame; its PSNR above 30 dB shows
            // layer-0 frames never reference one.
            if (packet.tid == 1) {
                continue;
            }
            ++baseLayerFrames;
            QImage baseImage;
            QVERIFY(baseLayer.decode(data, {}, {}, baseImage, frameSize));
            const auto baseQuality = psnr(baseImage, source);
            QVERIFY2(baseQuality > 30,
                     qPrintable(QStringLiteral("frame %1 without layer 1: %2 dB").arg(frame).arg(baseQuality)));
        }
        // Key frames are layer 0, so at least half of the 60 frames are base layer, yet some must
        // have been layer 1.
        QVERIFY(baseLayerFrames >= Frames / 2);
        QVERIFY(baseLayerFrames < Frames);
    }

    // No hardware encoder opens here: each goes on the unusable list once and VP8 runs.
    void hardwareFallback_data()
    {
        // Preference 0 is automatic and 2 asks for H.264.
        QTest::addColumn<int>("preference");
        QTest::newRow("automatic") << 0;
        QTest::newRow("H.264 wanted") << 2;
    }

    void hardwareFallback()
    {
        QFETCH(int, preference);
        LbxDemoEncoder encoder;
        if (preference == 2) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no hardware H.264 encoder available - falling back to VP8$")));
        }
        QVERIFY(encoder.init({640, 480, 30, 0, preference}));
        QCOMPARE(encoder.name(), QStringLiteral("libvpx"));
        QVERIFY(!encoder.isHardware());
        // The three hardware names are tried in this order, all fail here, and none is recorded as
        // last good.
        QCOMPARE(encoder.unusableEncoders(),
                 QStringList({QStringLiteral("h264_nvenc"), QStringLiteral("h264_qsv"), QStringLiteral("h264_amf")}));
        QVERIFY(encoder.lastGoodEncoder().isEmpty());
        QVERIFY(!encoder.encode(movingPattern(640, 480, 0), {}, true).isEmpty());

        // A later init does not try them again.
        if (preference == 2) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no hardware H.264 encoder available - falling back to VP8$")));
        }
        QVERIFY(encoder.init({800, 600, 30, 0, preference}));
        // Still three, not six: the second init tried none of them again.
        QCOMPARE(encoder.unusableEncoders().size(), 3);
        QCOMPARE(encoder.name(), QStringLiteral("libvpx"));
    }

    // The hardware path, walked with the software H.264 encoder in a hardware encoder's place: a
    // name that opened is tried first next time, one that failed never again.
    void hardwarePathOrder()
    {
        if (!avcodec_find_encoder_by_name("libx264")) {
            QSKIP("no libx264 encoder");
        }
        LbxDemoEncoder encoder;
        // h264_missing is not found, and libx264 then opens and counts as the hardware encoder.
        encoder.setHardwareCandidates({QStringLiteral("h264_missing"), QStringLiteral("libx264")});
        QVERIFY(encoder.init({640, 480, 30, 0, 0}));
        QCOMPARE(encoder.name(), QStringLiteral("libx264"));
        QVERIFY(encoder.isHardware());
        QCOMPARE(encoder.lastGoodEncoder(), QStringLiteral("libx264"));
        QCOMPARE(encoder.unusableEncoders(), QStringList({QStringLiteral("h264_missing")}));
        // The bitrate change is refused on this path too.
        QVERIFY(!encoder.setBitrate(1000));

        // The second init picks libx264 again and leaves the failed name alone.
        QVERIFY(encoder.init({640, 480, 30, 0, 0}));
        QCOMPARE(encoder.name(), QStringLiteral("libx264"));
        QCOMPARE(encoder.unusableEncoders(), QStringList({QStringLiteral("h264_missing")}));

        // VP8 only: no hardware candidate is touched.
        QVERIFY(encoder.init({640, 480, 30, 0, 1}));
        QCOMPARE(encoder.name(), QStringLiteral("libvpx"));
        // A VP8-only init keeps the remembered encoder name.
        QCOMPARE(encoder.lastGoodEncoder(), QStringLiteral("libx264"));
    }

    void h264Decode_data()
    {
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QRect>("crop");
        QTest::addColumn<QSize>("output");
        QTest::addColumn<QRect>("used");
        // Fitting keeps the aspect ratio: 1920/800 = 2.4 and 1080/2.4 = 450.
        QTest::newRow("fit into 800x600") << QSize(800, 600) << QRect() << QSize(800, 450) << QRect(0, 0, 1920, 1080);
        QTest::newRow("no target") << QSize() << QRect() << QSize(1920, 1080) << QRect(0, 0, 1920, 1080);
        // y 101 becomes 100, and 301x201 becomes 300x200.
        QTest::newRow("crop rounded to even") << QSize() << QRect(100, 101, 301, 201) << QSize(300, 200)
                                              << QRect(100, 100, 300, 200);
        QTest::newRow("crop below 16x16 ignored") << QSize() << QRect(100, 100, 15, 200) << QSize(1920, 1080)
                                                  << QRect(0, 0, 1920, 1080);
        // The crop is clipped at the frame edge: 1920 - 1800 = 120 and 1080 - 1000 = 80.
        QTest::newRow("crop cut to the frame") << QSize() << QRect(1800, 1000, 500, 500) << QSize(120, 80)
                                               << QRect(1800, 1000, 120, 80);
    }

    void h264Decode()
    {
        QFETCH(QSize, target);
        QFETCH(QRect, crop);
        QFETCH(QSize, output);
        QFETCH(QRect, used);
        if (!avcodec_find_encoder_by_name("libx264")) {
            QSKIP("no libx264 encoder");
        }
        // Two-pixel stripes: a crop one row off is plainly worse than the right one.
        QImage source(1920, 1080, QImage::Format_RGB32);
        for (int y = 0; y < source.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(source.scanLine(y));
            for (int x = 0; x < source.width(); ++x) {
                // Green flips between 230 and 20 every two rows, while red and blue ramp slowly.
                line[x] = qRgb(x / 8 % 256, (y / 2) % 2 ? 230 : 20, (x + y) / 12 % 256);
            }
        }
        const auto accessUnit = encodeH264(source);
        // The access unit must hold an IDR so that a fresh decoder can decode it alone.
        QVERIFY(LbxDemoRtp::containsIdr(accessUnit));

        LbxDemoDecoder decoder;
        QVERIFY(decoder.init(LbxDemoProtocol::Codec::H264));
        QImage image;
        QSize frameSize;
        QVERIFY(decoder.decode(accessUnit, target, crop, image, frameSize));
        QCOMPARE(frameSize, QSize(1920, 1080));
        QCOMPARE(image.size(), output);
        // Only unscaled outputs are compared pixel for pixel; a crop one row lower must lose more
        // than 10 dB against the two-row stripes.
        if (output == used.size()) {
            const auto right = psnr(image, source.copy(used));
            QVERIFY2(right > 30, qPrintable(QString::number(right)));
            const auto shifted = psnr(image, source.copy(used.translated(0, 1)));
            QVERIFY2(shifted < right - 10, qPrintable(QStringLiteral("%1 vs %2").arg(shifted).arg(right)));
        }
    }

    void decoderRefusals()
    {
        LbxDemoDecoder decoder;
        QImage image;
        QSize frameSize;
        // Decoding before init fails, as do empty and garbage input after it, and the picture
        // stays null.
        QVERIFY(!decoder.decode(QByteArray("data"), {}, {}, image, frameSize));
        QVERIFY(decoder.init(LbxDemoProtocol::Codec::Vp8));
        QVERIFY(!decoder.decode(QByteArray(), {}, {}, image, frameSize));
        QVERIFY(!decoder.decode(QByteArray(100, 'x'), {}, {}, image, frameSize));
        QVERIFY(image.isNull());
        decoder.close();
        QVERIFY(!decoder.isOpen());
    }
};

CORLAN_TEST_GUILESS_MAIN(VideoCodecTest)
#include "test_videocodec.moc"
