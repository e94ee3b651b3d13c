#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include "LbxDemoProtocol.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Turns received access units back into images. The input comes from the network (every viewer
// holds the group key), so the picture size a stream may declare is capped before the decoder
// allocates anything for it. Used by one thread only (the media receiver's).
class LbxDemoDecoder
{
public:
    static constexpr int MaxPictureSide = 8192;
    static constexpr qint64 MaxPixels = qint64(MaxPictureSide) * MaxPictureSide;
    static constexpr int MinimumCrop = 16;

    LbxDemoDecoder();
    ~LbxDemoDecoder();

    LbxDemoDecoder(const LbxDemoDecoder&) = delete;
    LbxDemoDecoder& operator=(const LbxDemoDecoder&) = delete;

    bool init(LbxDemoProtocol::Codec codec);
    // True when at least one image came out; image is then the last one, scaled to fit inside
    // targetSize (when valid) from the crop region (when valid), and frameSize the decoded size.
    bool decode(const QByteArray& data, const QSize& targetSize, const QRect& crop, QImage& image, QSize& frameSize);
    void close();

    bool isOpen() const { return m_context != nullptr; }
    LbxDemoProtocol::Codec codec() const { return m_codec; }

private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_scaler = nullptr;
    LbxDemoProtocol::Codec m_codec = LbxDemoProtocol::Codec::Vp8;
};
