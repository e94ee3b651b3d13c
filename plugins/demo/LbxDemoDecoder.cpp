/*
 * Decodes H.264 or VP8 access units with FFmpeg and turns each picture into a 32-bit QImage with
 * swscale. init must succeed before decode. init and the destructor both call close first, so
 * re-initialising discards the old context, frame, packet and scaler. decode sends one access unit
 * and drains every frame the decoder returns. It can crop to an even-aligned rectangle by moving
 * the plane pointers, then scales to fit the target size, keeping only the last frame's image.
 */
#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "CorlanCore.h"
#include "LbxDemoFfmpeg.h"
#include "LbxDemoDecoder.h"
#include "LbxDemoRtp.h"

LbxDemoDecoder::LbxDemoDecoder() = default;

LbxDemoDecoder::~LbxDemoDecoder()
{
    close();
}

bool LbxDemoDecoder::init(LbxDemoProtocol::Codec codec)
{
    // Releases any earlier decoder, so init can be called again with another codec.
    close();
    m_codec = codec;
    // Any codec value other than H264 opens the VP8 decoder.
    const auto* decoder =
        avcodec_find_decoder(codec == LbxDemoProtocol::Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
    if (!decoder) {
        vCritical() << "no decoder available for codec" << int(codec);
        return false;
    }
    m_context = avcodec_alloc_context3(decoder);
    if (!m_context) {
        return false;
    }
    m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_context->thread_count = 2;
    m_context->thread_type = FF_THREAD_SLICE;
    // A stream may declare any picture size; the decoder refuses anything above this before it
    // allocates the picture.
    m_context->max_pixels = MaxPixels;
    LbxDemoFfmpeg::routeLogs();
    if (avcodec_open2(m_context, decoder, nullptr) < 0) {
        close();
        return false;
    }
    // Frame and packet are allocated once here and reused by every decode call.
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
        close();
        return false;
    }
    return true;
}

bool LbxDemoDecoder::decode(const QByteArray& data, const QSize& targetSize, const QRect& crop, QImage& image,
                            QSize& frameSize)
{
    // Input larger than a reassembled frame may be is refused before anything is allocated.
    if (!m_context || data.isEmpty() || data.size() > LbxDemoRtp::MaxFrameSize) {
        return false;
    }
    if (av_new_packet(m_packet, int(data.size())) < 0) {
        return false;
    }
    // The decoder gets its own copy in the packet's buffer, so data is not referenced after this
    // call.
    memcpy(m_packet->data, data.constData(), size_t(data.size()));
    const auto sent = avcodec_send_packet(m_context, m_packet);
    // The packet is released right after sending; the decoder keeps whatever reference it needs.
    av_packet_unref(m_packet);
    if (sent < 0) {
        return false;
    }

    bool produced = false;
    // One access unit can give zero or several frames; the loop drains until the decoder has none
    // left.
    while (avcodec_receive_frame(m_context, m_frame) == 0) {
        const auto* descriptor = av_pix_fmt_desc_get(AVPixelFormat(m_frame->format));
        // Frames with an unknown pixel format or an empty size are dropped, and the next one is
        // tried.
        if (!descriptor || m_frame->width < 1 || m_frame->height < 1) {
            av_frame_unref(m_frame);
            continue;
        }
        frameSize = QSize(m_frame->width, m_frame->height);

        QRect area(0, 0, m_frame->width, m_frame->height);
        // Cropping is only done for planar formats with at least three components (YUV-like),
        // where the per-plane offsets below are meaningful.
        if (crop.isValid() && (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) && descriptor->nb_components > 2) {
            const auto wanted = crop.intersected(area);
            if (wanted.width() >= MinimumCrop && wanted.height() >= MinimumCrop) {
                // Position and size are rounded down to even values so chroma offsets land on
                // whole samples. For example, a crop of (101, 51, 301, 201) becomes (100, 50, 300,
                // 200). A crop smaller than 16 on either side is ignored, and the whole frame is
                // used.
                area = QRect(wanted.left() & ~1, wanted.top() & ~1, wanted.width() & ~1, wanted.height() & ~1);
            }
        }

        auto outputSize = area.size();
        if (targetSize.width() >= 1 && targetSize.height() >= 1) {
            // Fits while keeping the aspect ratio: a 1920x1080 area with a 800x600 target gives
            // 800x450.
            outputSize = area.size().scaled(targetSize, Qt::KeepAspectRatio);
        }
        outputSize = outputSize.expandedTo(QSize(2, 2));

        // Without resizing, point sampling is enough and cheaper than bilinear.
        const auto sameSize = outputSize == area.size();
        // The cached context is reused as long as sizes, formats and flags stay the same between
        // frames.
        m_scaler = sws_getCachedContext(m_scaler, area.width(), area.height(), AVPixelFormat(m_frame->format),
                                        outputSize.width(), outputSize.height(), AV_PIX_FMT_BGRA,
                                        sameSize ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr, nullptr);
        // Stops draining; produced still reports any image from earlier frames.
        if (!m_scaler) {
            av_frame_unref(m_frame);
            break;
        }

        // Each plane starts at the crop's top-left, chroma planes at the subsampled position.
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        for (int plane = 0; plane < 4 && m_frame->data[plane]; ++plane) {
            int step = 1;
            bool chroma = false;
            // The first component on this plane supplies the plane's byte step; components 1 and 2
            // of a non-RGB format are chroma.
            for (int component = 0; component < descriptor->nb_components; ++component) {
                if (descriptor->comp[component].plane == plane) {
                    step = std::max(1, descriptor->comp[component].step);
                    chroma = !(descriptor->flags & AV_PIX_FMT_FLAG_RGB) && (component == 1 || component == 2);
                    break;
                }
            }
            // Chroma offsets are shifted by the subsampling: with 4:2:0, a crop left of 100
            // becomes 50 in the U and V planes.
            const int x = chroma ? (area.left() >> descriptor->log2_chroma_w) : area.left();
            const int y = chroma ? (area.top() >> descriptor->log2_chroma_h) : area.top();
            planes[plane] = m_frame->data[plane] + qsizetype(y) * m_frame->linesize[plane] + qsizetype(x) * step;
            strides[plane] = m_frame->linesize[plane];
        }

        // swscale's vector code writes whole blocks of pixels, past the end of a row whose width
        // is no multiple of the block: rows and buffer get room for that.
        const auto stride = (qsizetype(outputSize.width()) * 4 + 63) & ~qsizetype(63);
        // The extra 64 bytes at the end give the last row the same overrun room.
        auto* pixels = static_cast<uchar*>(av_malloc(size_t(stride * outputSize.height() + 64)));
        if (!pixels) {
            av_frame_unref(m_frame);
            break;
        }
        // The QImage frees the buffer with av_free once its last copy is gone. RGB32 matches
        // swscale's BGRA byte order on little-endian machines.
        QImage output(pixels, outputSize.width(), outputSize.height(), stride, QImage::Format_RGB32, av_free, pixels);
        uint8_t* destination[4] = {output.bits(), nullptr, nullptr, nullptr};
        const int destinationStrides[4] = {int(output.bytesPerLine()), 0, 0, 0};
        sws_scale(m_scaler, planes, strides, 0, area.height(), destination, destinationStrides);
        // Each frame overwrites image, so the caller sees the last one decoded.
        image = output;
        produced = true;
        av_frame_unref(m_frame);
    }
    return produced;
}

void LbxDemoDecoder::close()
{
    // Hands the context, frame, packet and scaler to the shared FFmpeg release helper.
    LbxDemoFfmpeg::release(m_context, m_frame, m_packet, m_scaler);
}
