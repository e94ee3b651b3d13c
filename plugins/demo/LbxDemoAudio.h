#pragma once

#include <functional>

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QAudioSink;
class QAudioSource;
class QIODevice;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The broadcast's sound: 48 kHz mono signed 16-bit samples, one Opus packet per 20 ms frame.
namespace LbxDemoAudio
{
constexpr int SampleRate = 48000;
constexpr int FrameSamples = 960;
constexpr int FrameBytes = FrameSamples * 2;
constexpr int BitRate = 32000;
// 80 ms of device buffering on the capture side; at most 80 ms queued in the output, whose
// buffer is one frame more, so that the queue rule can always fill it to the start of playback.
constexpr int SourceBufferBytes = 7680;
constexpr int QueueLimitBytes = 7680;
constexpr int SinkBufferBytes = QueueLimitBytes + FrameBytes;
}

// Records the default audio input and encodes it with Opus. Lives in the thread that made it.
class LbxDemoAudioCapture : public QObject
{
    Q_OBJECT
public:
    explicit LbxDemoAudioCapture(QObject* parent = nullptr);
    ~LbxDemoAudioCapture() override;

    // The default input device of the sound server.
    bool start();
    // Samples pushed through a device of the caller's (its ready-read signal drives the encoding).
    bool start(QIODevice* input);
    void stop();

    bool isRunning() const { return m_context != nullptr && m_device != nullptr; }
    qint64 pendingBytes() const { return m_buffer.size(); }
    quint32 timestamp() const { return m_timestamp; }

Q_SIGNALS:
    void packetReady(const QByteArray& opus, quint32 timestamp);

public Q_SLOTS:
    void onReadyRead();

private:
    bool openEncoder();
    void attach(QIODevice* device);

    QAudioSource* m_source = nullptr;
    QPointer<QIODevice> m_device;
    QByteArray m_buffer;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    quint32 m_timestamp = 0;
};

// Decodes Opus packets and plays them on the default audio output with a short queue: what would
// wait longer than 80 ms is dropped. Lives in the thread that made it.
class LbxDemoAudioPlayer : public QObject
{
    Q_OBJECT
public:
    using QueuedBytes = std::function<qint64()>;

    explicit LbxDemoAudioPlayer(QObject* parent = nullptr);
    ~LbxDemoAudioPlayer() override;

    // The default output device of the sound server.
    bool start();
    // Samples written to a device of the caller's, which tells how many bytes wait in it.
    bool start(QIODevice* output, const QueuedBytes& queuedBytes);
    void stop();

    bool isRunning() const { return m_context != nullptr && m_device != nullptr; }

    void play(const QByteArray& opus);
    void playSilence();
    void writePcm(const QByteArray& pcm);

    // 32-bit float samples to signed 16-bit, clamped to -1..1 and scaled by 32767 (truncating).
    static QByteArray floatToS16(const float* samples, int count);

private:
    bool openDecoder();
    bool canWrite() const;

    QAudioSink* m_sink = nullptr;
    QPointer<QIODevice> m_device;
    QueuedBytes m_queuedBytes;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};
