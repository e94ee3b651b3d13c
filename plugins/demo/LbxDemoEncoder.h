#pragma once

#include <memory>

#include <QImage>
#include <QPair>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
class LbxDemoYuvConverter;

// Turns captured screen images into compressed video: a hardware H.264 encoder of the graphics
// vendor when one opens, VP8 in software otherwise. Used by one thread only (the capture's).
class LbxDemoEncoder
{
public:
    struct Config
    {
        int width = 0;
        int height = 0;
        int fps = 30;
        // 0 or less: automatic.
        int bitrateKbps = 0;
        // 0 automatic, 1 VP8 only, 2 H.264 wanted (the values of the configuration key).
        int codec = 0;
    };

    struct Packet
    {
        QByteArray data;
        bool keyFrame = false;
        quint8 tid = 0;
    };

    static constexpr int MinimumBitrateKbps = 300;
    static constexpr int MinimumSize = 16;
    static constexpr int FailuresBeforeFallback = 3;

    LbxDemoEncoder();
    ~LbxDemoEncoder();

    LbxDemoEncoder(const LbxDemoEncoder&) = delete;
    LbxDemoEncoder& operator=(const LbxDemoEncoder&) = delete;

    bool init(const Config& config);
    bool openHardwareH264(const QString& name);
    bool openVp8(bool temporalLayers);
    bool setBitrate(int kbps);
    QVector<Packet> encode(const QImage& image, const QRect& region, bool forceKeyFrame);
    void close();

    static int autoBitrateKbps(int width, int height, int fps);
    // The private options VP8 is opened with.
    static QVector<QPair<QByteArray, QByteArray>> vp8Options(int kbps, bool temporalLayers);
    // The threads VP8 is opened with.
    static int vp8ThreadCount();

    bool isOpen() const { return m_context != nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int bitrateKbps() const { return m_bitrateKbps; }
    bool isHardware() const { return m_hardware; }
    bool hasTemporalLayers() const { return m_temporalLayers; }
    bool hasFailed() const { return m_failed; }
    QString name() const { return m_name; }
    const Config& config() const { return m_config; }
    QStringList unusableEncoders() const { return m_unusable; }
    QString lastGoodEncoder() const { return m_lastGood; }

    // The hardware encoders init() tries, in order ("h264_nvenc", "h264_qsv", "h264_amf"). Tests
    // put a software H.264 encoder in their place to walk the hardware path.
    void setHardwareCandidates(const QStringList& names) { m_hardwareCandidates = names; }

private:
    bool allocateFrame(int pixelFormat);
    bool makeFrameWritable();

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_scaler = nullptr;

    Config m_config;
    int m_width = 0;
    int m_height = 0;
    int m_bitrateKbps = MinimumBitrateKbps;
    int m_pixelFormat = -1;
    bool m_hardware = false;
    QString m_name;
    bool m_temporalLayers = false;
    qint64 m_frameCounter = 0;
    // The temporal layer libvpx gives the next frame: it steps once per frame it accepts and
    // starts again at 0 with a key frame, whatever the frame counter says.
    int m_layerIndex = 0;
    int m_sendFailures = 0;
    bool m_failed = false;
    QStringList m_unusable;
    QString m_lastGood;
    QStringList m_hardwareCandidates;
    // Lives as long as the encoder: its helper threads serve every frame of every init().
    std::unique_ptr<LbxDemoYuvConverter> m_converter;
};
