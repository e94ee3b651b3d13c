#pragma once

#include <QElapsedTimer>
#include <QFuture>
#include <QImage>
#include <QSize>
#include <QTimer>

#include <atomic>
#include <memory>

#include "ComputerControlInterface.h"

// One client's connection to one computer: the computer control interface, the two timers that
// end the connection, and the cache and schedule of its encoded framebuffer images.
class HttpApiConnection
{
public:
    struct EncodingResult
    {
        QByteArray imageData;
        QString errorMessage;
        qint64 timestamp{0};
    };

    // Cached images older than this are encoded anew.
    static constexpr qint64 MaximumCachedImageAge = 1000;
    // A pre-encoding this close to the next request is not worth scheduling.
    static constexpr qint64 MinimumPreEncodingDelay = 10;

    explicit HttpApiConnection(const QString& host);
    ~HttpApiConnection();

    HttpApiConnection(const HttpApiConnection&) = delete;
    HttpApiConnection& operator=(const HttpApiConnection&) = delete;

    const ComputerControlInterface::Pointer& controlInterface() const
    {
        return m_controlInterface;
    }

    QTimer* idleTimer() const
    {
        return m_idleTimer.get();
    }

    QTimer* lifetimeTimer() const
    {
        return m_lifetimeTimer.get();
    }

    // The image of the computer's screen in this size and format, from the cache when it is fresh,
    // else encoded now; a null array on failure, with the writer's text in lastEncodingError().
    // The caller holds the interface's lock.
    QByteArray encodedFramebufferData(QSize size, const QByteArray& format, int compression, int quality);

    const QString& lastEncodingError() const
    {
        return m_lastEncodingError;
    }

    // Starts one encoding with the last parameters; called with the interface locked.
    void runFramebufferEncoder();

    qint64 averageRequestInterval() const
    {
        return m_averageRequestInterval;
    }

    qint64 averageEncodingTime() const
    {
        return m_averageEncodingTime.load();
    }

private:
    static EncodingResult encode(const QImage& framebuffer, QSize size, const QByteArray& format, int compression,
                                 int quality);
    void schedulePreEncoding();

    ComputerControlInterface::Pointer m_controlInterface;
    // Context of the pre-encoding timers in the connection's thread: they end with the connection.
    std::unique_ptr<QObject> m_timerContext;
    std::unique_ptr<QTimer> m_idleTimer;
    std::unique_ptr<QTimer> m_lifetimeTimer;

    QByteArray m_lastImageFormat;
    int m_lastQuality{0};
    int m_lastCompression{0};
    QSize m_lastImageSize{-1, -1};
    QFuture<EncodingResult> m_encodingFuture;
    QString m_lastEncodingError;
    QElapsedTimer m_requestIntervalTimer;
    qint64 m_averageRequestInterval{0};
    std::atomic<qint64> m_averageEncodingTime{0};
};
