/*
 * Encodes microphone audio to Opus packets and decodes received Opus packets to the speakers, both
 * as mono 16-bit PCM at SampleRate, through FFmpeg and Qt Multimedia. The capture's start opens
 * the encoder and an input, then onReadyRead cuts the incoming bytes into frames of FrameSamples
 * samples and emits each packet with a timestamp counted in samples. The player's start opens the
 * decoder and an output; play decodes one packet and writes its PCM while the output's queue stays
 * under a limit. On both sides stop undoes everything and start calls it first, so either may be
 * started again.
 */
#include <algorithm>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include "CorlanCore.h"
#include "LbxDemoFfmpeg.h"
#include "LbxDemoAudio.h"

using namespace LbxDemoAudio;

namespace
{

QAudioFormat audioFormat()
{
    QAudioFormat format;
    format.setSampleRate(SampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// Captured samples wait here only until whole frames are encoded; a device that delivers faster
// than that for a whole second loses the oldest.
constexpr int MaxPendingBytes = SampleRate * 2;

// No Opus packet comes near this.
constexpr int MaxOpusPacketSize = 64 * 1024;

}


LbxDemoAudioCapture::LbxDemoAudioCapture(QObject* parent) :
    QObject(parent)
{
}

LbxDemoAudioCapture::~LbxDemoAudioCapture()
{
    stop();
}

bool LbxDemoAudioCapture::openEncoder()
{
    const auto* codec = avcodec_find_encoder_by_name("libopus");
    if (!codec) {
        vWarning() << "LBXDEMO audio: libopus encoder not available";
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) {
        // stop frees whatever was allocated so far, so a failed open leaves no context behind.
        stop();
        return false;
    }
    m_context->sample_rate = SampleRate;
    m_context->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&m_context->ch_layout, 1);
    m_context->bit_rate = BitRate;
    m_context->frame_size = FrameSamples;

    AVDictionary* options = nullptr;
    // libopus options: voice tuning, 20 ms packets, in-band forward error correction, and an
    // expected loss of 10 percent, which the encoder weighs when adding redundancy.
    av_dict_set(&options, "application", "voip", 0);
    av_dict_set(&options, "frame_duration", "20", 0);
    av_dict_set(&options, "fec", "1", 0);
    av_dict_set(&options, "packet_loss", "10", 0);
    LbxDemoFfmpeg::routeLogs();
    const auto opened = avcodec_open2(m_context, codec, &options);
    // avcodec_open2 leaves unused entries in the dictionary; it is freed whether or not the open
    // succeeded.
    av_dict_free(&options);
    if (opened < 0) {
        vWarning() << "LBXDEMO audio: failed to open Opus encoder";
        stop();
        return false;
    }

    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
        stop();
        return false;
    }
    // The frame's buffer is allocated once here, sized for exactly one encoder frame; onReadyRead
    // refills it for each frame.
    m_frame->nb_samples = FrameSamples;
    m_frame->format = AV_SAMPLE_FMT_S16;
    m_frame->sample_rate = SampleRate;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0 || av_frame_get_buffer(m_frame, 0) < 0) {
        stop();
        return false;
    }
    return true;
}

void LbxDemoAudioCapture::attach(QIODevice* device)
{
    m_device = device;
    connect(device, &QIODevice::readyRead, this, &LbxDemoAudioCapture::onReadyRead);
}

bool LbxDemoAudioCapture::start()
{
    // Calling stop first lets start run on a capture that is already started without leaking the
    // previous encoder or source.
    stop();
    if (!openEncoder()) {
        return false;
    }
    const auto device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        vWarning() << "LBXDEMO audio: no audio input device";
        stop();
        return false;
    }
    m_source = new QAudioSource(device, audioFormat(), this);
    m_source->setBufferSize(SourceBufferBytes);
    auto* input = m_source->start();
    if (!input) {
        vWarning() << "LBXDEMO audio: could not start audio input";
        stop();
        return false;
    }
    attach(input);
    vInfo() << "LBXDEMO audio capture started on" << device.description();
    return true;
}

bool LbxDemoAudioCapture::start(QIODevice* input)
{
    stop();
    if (!input || !openEncoder()) {
        stop();
        return false;
    }
    attach(input);
    return true;
}

void LbxDemoAudioCapture::stop()
{
    if (m_device) {
        // Disconnecting before the device is forgotten keeps its later readyRead signals from
        // reaching onReadyRead.
        disconnect(m_device, nullptr, this, nullptr);
    }
    m_device = nullptr;
    if (m_source) {
        m_source->stop();
        delete m_source;
        m_source = nullptr;
    }
    SwsContext* noScaler = nullptr;
    LbxDemoFfmpeg::release(m_context, m_frame, m_packet, noScaler);
    m_buffer.clear();
}

void LbxDemoAudioCapture::onReadyRead()
{
    if (!m_device || !m_context) {
        return;
    }
    m_buffer += m_device->readAll();
    if (m_buffer.size() > MaxPendingBytes) {
        // Whole frames are dropped from the front: the excess rounded down to frames, plus one.
        // What remains stays frame-aligned and within the limit. For example, an excess of 1.5
        // frames removes 2 frames, and an excess of exactly 2 removes 3.
        m_buffer.remove(0, (m_buffer.size() - MaxPendingBytes) / FrameBytes * FrameBytes + FrameBytes);
    }

    while (m_buffer.size() >= FrameBytes) {
        // The encoder may still hold a reference to the buffer from the previous send, and this
        // call yields a writable buffer. On failure, the remaining bytes wait for the next
        // readyRead.
        if (av_frame_make_writable(m_frame) < 0) {
            break;
        }
        memcpy(m_frame->data[0], m_buffer.constData(), FrameBytes);
        m_buffer.remove(0, FrameBytes);
        m_frame->pts = m_timestamp;
        if (avcodec_send_frame(m_context, m_frame) >= 0) {
            // One send may yield no packet or several; each is copied out before the packet is
            // unreferenced and reused.
            while (avcodec_receive_packet(m_context, m_packet) == 0) {
                const QByteArray opus(reinterpret_cast<const char*>(m_packet->data), m_packet->size);
                av_packet_unref(m_packet);
                Q_EMIT packetReady(opus, m_timestamp);
            }
        }
        // The timestamp advances by one frame for each frame taken from the buffer, even when the
        // encoder refused it.
        m_timestamp += FrameSamples;
    }
}


LbxDemoAudioPlayer::LbxDemoAudioPlayer(QObject* parent) :
    QObject(parent)
{
}

LbxDemoAudioPlayer::~LbxDemoAudioPlayer()
{
    stop();
}

bool LbxDemoAudioPlayer::openDecoder()
{
    const auto* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (!codec) {
        vWarning() << "LBXDEMO audio: no Opus decoder";
        return false;
    }
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) {
        stop();
        return false;
    }
    m_context->sample_rate = SampleRate;
    av_channel_layout_default(&m_context->ch_layout, 1);
    LbxDemoFfmpeg::routeLogs();
    if (avcodec_open2(m_context, codec, nullptr) < 0) {
        stop();
        return false;
    }
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) {
        stop();
        return false;
    }
    return true;
}

bool LbxDemoAudioPlayer::start()
{
    stop();
    if (!openDecoder()) {
        return false;
    }
    const auto device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        vWarning() << "LBXDEMO audio: no audio output device";
        stop();
        return false;
    }
    m_sink = new QAudioSink(device, audioFormat(), this);
    m_sink->setBufferSize(SinkBufferBytes);
    m_device = m_sink->start();
    if (!m_device) {
        stop();
        return false;
    }
    auto* sink = m_sink;
    // The queue is what the sink holds and has not yet played: its buffer size minus its free
    // bytes. The lambda keeps a plain pointer to the sink.
    m_queuedBytes = [sink]() { return qint64(sink->bufferSize()) - qint64(sink->bytesFree()); };
    return true;
}

bool LbxDemoAudioPlayer::start(QIODevice* output, const QueuedBytes& queuedBytes)
{
    stop();
    // The given output and queue function stand in for the default sink, and both are required.
    if (!output || !queuedBytes || !openDecoder()) {
        stop();
        return false;
    }
    m_device = output;
    m_queuedBytes = queuedBytes;
    return true;
}

void LbxDemoAudioPlayer::stop()
{
    m_device = nullptr;
    // The queue function is cleared before the sink is deleted, since the default one points at
    // that sink.
    m_queuedBytes = {};
    if (m_sink) {
        m_sink->stop();
        delete m_sink;
        m_sink = nullptr;
    }
    SwsContext* noScaler = nullptr;
    LbxDemoFfmpeg::release(m_context, m_frame, m_packet, noScaler);
}

QByteArray LbxDemoAudioPlayer::floatToS16(const float* samples, int count)
{
    QByteArray pcm(qsizetype(std::max(count, 0)) * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < count; ++i) {
        const auto value = std::clamp(samples[i], -1.0f, 1.0f);
        // Clamping first makes values beyond ±1 saturate at ±32767. The conversion truncates
        // toward zero, so 0.5 becomes 16383.
        out[i] = qint16(value * 32767.0f);
    }
    return pcm;
}

void LbxDemoAudioPlayer::play(const QByteArray& opus)
{
    // Empty packets, packets larger than any Opus packet and anything before start are ignored.
    if (!m_context || opus.isEmpty() || opus.size() > MaxOpusPacketSize) {
        return;
    }
    if (av_new_packet(m_packet, int(opus.size())) < 0) {
        return;
    }
    // The bytes are copied into a packet buffer of their own size, so the caller's array is not
    // kept.
    memcpy(m_packet->data, opus.constData(), size_t(opus.size()));
    const auto sent = avcodec_send_packet(m_context, m_packet);
    av_packet_unref(m_packet);
    if (sent < 0) {
        return;
    }
    while (avcodec_receive_frame(m_context, m_frame) == 0) {
        const auto channels = std::max(1, m_frame->ch_layout.nb_channels);
        const int samples = m_frame->nb_samples * channels;
        QByteArray pcm;
        switch (m_frame->format) {
        case AV_SAMPLE_FMT_S16:
            pcm = QByteArray(reinterpret_cast<const char*>(m_frame->data[0]), qsizetype(samples) * 2);
            break;
        case AV_SAMPLE_FMT_S16P:
            // For planar formats only the first plane is used, nb_samples values of one channel;
            // the interleaved formats take every channel's samples.
            pcm = QByteArray(reinterpret_cast<const char*>(m_frame->data[0]), qsizetype(m_frame->nb_samples) * 2);
            break;
        case AV_SAMPLE_FMT_FLT:
            pcm = floatToS16(reinterpret_cast<const float*>(m_frame->data[0]), samples);
            break;
        case AV_SAMPLE_FMT_FLTP:
            pcm = floatToS16(reinterpret_cast<const float*>(m_frame->data[0]), m_frame->nb_samples);
            break;
        default:
            // An unknown sample format yields a frame's length of silence in place of its audio.
            pcm = QByteArray(qsizetype(m_frame->nb_samples) * 2, 0);
            break;
        }
        av_frame_unref(m_frame);
        writePcm(pcm);
    }
}

void LbxDemoAudioPlayer::playSilence()
{
    // One encoder frame of zero samples, subject to the same queue limit as decoded audio.
    writePcm(QByteArray(FrameBytes, 0));
}

bool LbxDemoAudioPlayer::canWrite() const
{
    if (!m_device || !m_queuedBytes) {
        return false;
    }
    qint64 limit = QueueLimitBytes;
    if (m_sink) {
        if (m_sink->state() == QAudio::StoppedState) {
            return false;
        }
        // A sound server may hold playback back until its whole buffer is filled (PulseAudio's
        // pre-buffering, again after every underrun); a limit below that would keep it silent
        // for good.
        limit = std::max<qint64>(limit, qint64(m_sink->bufferSize()) - FrameBytes);
    }
    // Writing is allowed while the queue is at or under the limit, so a single write can take it
    // past the limit by up to one chunk.
    return m_queuedBytes() <= limit;
}

void LbxDemoAudioPlayer::writePcm(const QByteArray& pcm)
{
    // PCM that arrives while the queue is over its limit is dropped, not kept for later.
    if (pcm.isEmpty() || !canWrite()) {
        return;
    }
    m_device->write(pcm);
}
