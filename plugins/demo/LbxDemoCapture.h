#pragma once

#include <atomic>

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QRect>
#include <QThread>

#include "LbxDemoEncoder.h"

// The thread that produces the broadcast's video. It grabs nothing itself: it is an RFB client of
// the session's own VNC server on 127.0.0.1, which keeps the whole virtual screen up to date, and
// cuts the region to broadcast out of that framebuffer, paces frames and drives the encoder.
// Cursor shapes and positions come from the same connection.
//
// Everything but run() is called from the owner's thread; the signals are emitted from the
// capture thread and so reach receivers of other threads queued, in emission order.
class LbxDemoCapture : public QThread
{
    Q_OBJECT
public:
    enum Mode {
        WholeFramebuffer = 0,
        Rectangle = 1,
        Window = 2
    };

    static constexpr int FrameRate = 30;
    static constexpr int FrameSpacingMs = 33;
    // How much of a late frame's lateness the next slot makes up for.
    static constexpr int FrameCatchUpMs = 10;

    // When the frame after one encoded at the given time (ms) may be encoded, the one encoded being
    // due at the given time.
    static qint64 nextFrameTime(qint64 due, qint64 encodedAt);
    static constexpr int IdleFrameIntervalMs = 1000;
    static constexpr int MessageWaitMs = 10;
    static constexpr int RetryDelayMs = 1000;
    static constexpr int StopTimeoutMs = 5000;
    static constexpr int NetworkTimeoutSeconds = 5;
    static constexpr int BitrateChangeIntervalMs = 10000;
    static constexpr int BitrateChangePercent = 15;
    static constexpr int WindowQueryIntervalMs = 500;
    static constexpr int MinimumRegionSize = 16;
    // A framebuffer larger than this is refused before anything is allocated for it.
    static constexpr int MaximumFramebufferSide = 16384;
    static constexpr qint64 MaximumFramebufferPixels = qint64(8192) * 8192;

    // What to broadcast. The window is a native window handle of this desktop.
    struct CaptureSource
    {
        int mode = WholeFramebuffer;
        QRect rect;
        quint64 window = 0;
    };

    // codec: as LbxDemoEncoder::Config::codec; maxBitrateKbps 0 or less: automatic.
    LbxDemoCapture(int vncPort, const QByteArray& vncPassword, int codec, int maxBitrateKbps,
                   QObject* parent = nullptr);
    ~LbxDemoCapture() override;

    void setSource(int mode, const QRect& rect, quint64 window);
    CaptureSource source() const;
    void requestKeyFrame();
    // The rate controller's ceiling in kbps; 0 removes it.
    void setBitrateLimit(int kbps);
    int bitrateLimit() const { return m_bitrateLimit; }
    // The bitrate the encoder should run at for a region of that size.
    int targetBitrateKbps(int width, int height) const;
    // Sets the stop flag and waits (at most StopTimeoutMs) for the thread to end.
    void stop();

    int vncPort() const { return m_port; }
    int frameRate() const { return m_frameRate; }
    // How often an encoder was opened, and whether hardware encoders are given up for good.
    int encoderOpenCount() const { return m_encoderOpens; }
    bool isVp8Forced() const { return m_forceVp8; }

    // The capture's clock is monotonic milliseconds; tests of its timing rules move it forward.
    void advanceClock(qint64 milliseconds);

    // The hardware H.264 encoders tried before VP8 (tests put a software encoder in their place).
    // Call before start().
    void setHardwareEncoderCandidates(const QStringList& names);

Q_SIGNALS:
    // codec: 1 H.264 (a hardware encoder), 0 VP8; width and height: the encoder's even size;
    // originX/Y: the captured region's top-left corner in framebuffer coordinates.
    void frameReady(const QByteArray& data, bool keyFrame, quint8 tid, int codec, quint16 width, quint16 height,
                    int originX, int originY, int bitrateKbps, int maxBitrateKbps, const QString& encoderName);
    // image: 32-bit ARGB; shapeId counts the shapes of one connection from 1.
    void cursorShapeReady(quint32 shapeId, qint16 hotspotX, qint16 hotspotY, const QImage& image);
    void cursorPosReady(int x, int y, bool visible, quint32 shapeId);

protected:
    void run() override;

private:
    bool runSource();
    QRect captureRect(const QRect& framebuffer);
    int maximumBitrateKbps(int width, int height) const;
    qint64 now() const;


    const int m_port;
    const QByteArray m_password;
    const int m_codec;
    const int m_maxBitrateKbps;
    const int m_frameRate = FrameRate;

    mutable QMutex m_mutex;
    CaptureSource m_source;
    QRect m_cachedWindowRect;
    qint64 m_nextWindowQuery = 0;

    std::atomic<int> m_stop{0};
    std::atomic<int> m_keyFrameRequested{0};
    std::atomic<int> m_bitrateLimit{0};
    std::atomic<qint64> m_clockOffset{0};
    std::atomic<int> m_encoderOpens{0};
    std::atomic<bool> m_forceVp8{false};

    // Used by the capture thread only.
    LbxDemoEncoder m_encoder;
    qint64 m_lastConfiguration = 0;
};
