/*
 * Serves one computer's framebuffer to an HTTP client as encoded images. A request waits for any
 * running encoding and reuses its result if the parameters match and it is fresh. Otherwise it
 * encodes at once on the global thread pool. It then schedules a pre-encoding for just before the
 * next request is expected. m_encodingFuture is the single slot for the latest encoding.
 */
#include <QBuffer>
#include <QDateTime>
#include <QFutureInterface>
#include <QImageWriter>
#include <QThreadPool>

#include "CorlanCore.h"
#include "HttpApiConnection.h"

namespace
{

// The future is finished and canceled and has no results, so waiting on it returns at once and the
// cache check always rejects it.
template<typename T>
QFuture<T> canceledFuture()
{
    QFutureInterface<T> futureInterface;
    futureInterface.reportStarted();
    futureInterface.cancel();
    futureInterface.reportFinished();
    return futureInterface.future();
}

}

HttpApiConnection::HttpApiConnection(const QString& host) :
    m_controlInterface(ComputerControlInterface::Pointer::create(Computer({}, host, host), -1)),
    m_timerContext(std::make_unique<QObject>()),
    m_idleTimer(std::make_unique<QTimer>()),
    m_lifetimeTimer(std::make_unique<QTimer>()),
    m_encodingFuture(canceledFuture<EncodingResult>())
{
}

HttpApiConnection::~HttpApiConnection()
{
    // The encoder task writes the average encoding time of this object.
    m_encodingFuture.waitForFinished();
    // The timers live in the thread that destroys the connection, so they go at once.
    m_timerContext.reset();
    m_idleTimer.reset();
    m_lifetimeTimer.reset();
    // Stopped last, once the timers that lock the interface are gone.
    m_controlInterface->stop();
}

QByteArray HttpApiConnection::encodedFramebufferData(QSize size, const QByteArray& format, int compression,
                                                     int quality)
{
    if (m_requestIntervalTimer.isValid()) {
        // The newest gap gets half the weight: an average of 400 and a gap of 200 give 300.
        m_averageRequestInterval = (m_averageRequestInterval + m_requestIntervalTimer.restart()) / 2;
    } else {
        m_requestIntervalTimer.start();
    }

    // A pre-encoding may still be running; its result is what the cache check below examines.
    m_encodingFuture.waitForFinished();

    EncodingResult result;
    bool cached = false;
    if (format == m_lastImageFormat && compression == m_lastCompression && quality == m_lastQuality &&
        size == m_lastImageSize && !m_encodingFuture.isCanceled() && m_encodingFuture.resultCount() > 0) {
        result = m_encodingFuture.result();
        // A result 1000 ms old still counts; at 1001 ms it is encoded anew.
        cached = QDateTime::currentMSecsSinceEpoch() - result.timestamp <= MaximumCachedImageAge;
    }

    if (!cached) {
        m_lastImageFormat = format;
        m_lastCompression = compression;
        m_lastQuality = quality;
        m_lastImageSize = size;
        runFramebufferEncoder();
        m_encodingFuture.waitForFinished();
        // There is no result when the pool was missing; the empty result then gives a null array
        // with an empty error text.
        result = m_encodingFuture.resultCount() > 0 ? m_encodingFuture.result() : EncodingResult{};
    }

    m_lastEncodingError = result.errorMessage;

    schedulePreEncoding();

    return result.imageData;
}

void HttpApiConnection::runFramebufferEncoder()
{
    auto* pool = QThreadPool::globalInstance();
    if (pool == nullptr) {
        m_encodingFuture = canceledFuture<EncodingResult>();
        return;
    }

    // The task gets its own copy of the picture, taken under the interface's lock, and scales it
    // itself: the interface is not touched from the pool.
    const auto framebuffer = m_controlInterface->framebuffer();
    const auto size = m_lastImageSize;
    const auto format = m_lastImageFormat;
    const auto compression = m_lastCompression;
    const auto quality = m_lastQuality;
    // Captured by reference: the only member the task touches, and atomic because requests read
    // it.
    auto& averageEncodingTime = m_averageEncodingTime;

    QFutureInterface<EncodingResult> futureInterface;
    futureInterface.setThreadPool(pool);
    futureInterface.reportStarted();
    m_encodingFuture = futureInterface.future();

    // mutable lets the task call the non-const report functions on its own copy of
    // futureInterface.
    pool->start([=, &averageEncodingTime]() mutable {
        QElapsedTimer timer;
        timer.start();
        auto result = encode(framebuffer, size, format, compression, quality);
        const auto elapsed = timer.elapsed();
        averageEncodingTime.store((averageEncodingTime.load() + elapsed) / 2);
        vDebug() << "encoded" << format << "in" << elapsed << "ms";
        futureInterface.reportResult(result);
        futureInterface.reportFinished();
    });
}

HttpApiConnection::EncodingResult HttpApiConnection::encode(const QImage& framebuffer, QSize size,
                                                            const QByteArray& format, int compression, int quality)
{
    EncodingResult result;
    result.timestamp = QDateTime::currentMSecsSinceEpoch();

    QBuffer buffer(&result.imageData);
    buffer.open(QBuffer::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (compression > 0) {
        // A compression of 5 becomes writer compression 55.
        writer.setCompression(compression * 11);
    }
    if (quality > 0) {
        writer.setQuality(quality);
    }

    // A size with a side under 1, such as the initial -1 x -1, keeps the framebuffer's own size.
    const auto image = size.width() >= 1 && size.height() >= 1 && !framebuffer.isNull()
                           ? framebuffer.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           : framebuffer;

    if (!writer.write(image)) {
        result.imageData = QByteArray();
        result.errorMessage = writer.errorString();
    }
    buffer.close();

    return result;
}

void HttpApiConnection::schedulePreEncoding()
{
    // This is the expected idle time, with 25 % added to the encoding time: a 500 ms interval and
    // 80 ms encoding give 500 - 100 = 400 ms. On the first request the interval is still 0, so
    // nothing is scheduled.
    const auto delay = m_averageRequestInterval - (m_averageEncodingTime.load() * 125) / 100;
    if (delay < MinimumPreEncodingDelay) {
        // Replacing the future drops the cached result, so the next request encodes anew.
        m_encodingFuture = canceledFuture<EncodingResult>();
        return;
    }

    // Requests run on pool threads without an event loop: the timer is set up in the connection's
    // own thread.
    auto* context = m_timerContext.get();
    QMetaObject::invokeMethod(
        context,
        [this, context, delay]() {
            QTimer::singleShot(int(delay), delay < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer, context, [this]() {
                // Takes the same lock a request holds, so the pre-encoding copies the framebuffer
                // only between requests.
                m_controlInterface->lock();
                runFramebufferEncoder();
                m_controlInterface->unlock();
            });
        },
        Qt::QueuedConnection);
}
