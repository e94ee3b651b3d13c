// The framebuffer side of VncConnection: allocation, presentation, scaling and quality.

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

#include <QDateTime>

#include "CorlanCore.h"
#include "VncConnection.h"
#include "VncEvents.h"

namespace
{

struct QualitySettings
{
    const char* encodings;
    int compressLevel;
    int qualityLevel;
    bool enableJpeg;
};

// Highest is the only preset with JPEG off and compress level 1, using the lossless encoding list.
// Every lower level shares the lossy list, compress level 9 and JPEG, and differs only in the JPEG
// quality level, from 7 down to 0. A value outside the enum falls through the switch and gets
// Medium's settings.
QualitySettings qualitySettings(VncConnectionConfiguration::Quality quality)
{
    static constexpr auto lossyEncodings = "tight zywrle zrle ultra";

    switch (quality) {
    case VncConnectionConfiguration::Quality::Highest:
        return {"zrle ultra copyrect hextile zlib corre rre raw", 1, 9, false};
    case VncConnectionConfiguration::Quality::High:
        return {lossyEncodings, 9, 7, true};
    case VncConnectionConfiguration::Quality::Medium:
        return {lossyEncodings, 9, 5, true};
    case VncConnectionConfiguration::Quality::Low:
        return {lossyEncodings, 9, 3, true};
    case VncConnectionConfiguration::Quality::Lowest:
        return {lossyEncodings, 9, 0, true};
    }

    return {lossyEncodings, 9, 5, true};
}

}

QImage VncConnection::image() const
{
    // The read lock keeps this from overlapping initFrameBuffer, presentFramebufferUpdate and
    // updatePresentationMode, which replace or write m_presentedImage under the write lock.
    QReadLocker locker(&m_imageLock);
    return m_presentedImage;
}

// Nothing is scaled here. An actual change only sets ScaledImageOutdated, and the next
// rescaleScaledImage does the work.
void VncConnection::setScaledSize(QSize size)
{
    QMutexLocker locker(&m_globalMutex);
    if (m_scaledSize != size) {
        m_scaledSize = size;
        setControlFlag(ControlFlag::ScaledImageOutdated, true);
    }
}

// Taking m_scaledImageMutex serialises this with rescaleFramebuffer, so two threads never scale
// into m_scaledImage at once.
QImage VncConnection::scaledFramebuffer()
{
    QMutexLocker locker(&m_scaledImageMutex);
    rescaleScaledImage();
    return m_scaledImage;
}

void VncConnection::rescaleFramebuffer()
{
    QMutexLocker locker(&m_scaledImageMutex);
    rescaleScaledImage();
}

// The caller must hold m_scaledImageMutex. The target size is copied under m_globalMutex, and that
// lock is dropped before the slow scaling. A framebuffer that is not Valid, or a 0x0 target,
// empties the scaled image. Otherwise the image is rescaled only while ScaledImageOutdated is set.
// If the presented image is still null, the flag stays set and the next call tries again.
void VncConnection::rescaleScaledImage()
{
    const auto scaledSize = [this]() {
        QMutexLocker locker(&m_globalMutex);
        return m_scaledSize;
    }();

    if (framebufferState() != FramebufferState::Valid || (scaledSize.width() == 0 && scaledSize.height() == 0)) {
        m_scaledImage = {};
        return;
    }

    if (isControlFlagSet(ControlFlag::ScaledImageOutdated)) {
        QReadLocker locker(&m_imageLock);
        if (!m_presentedImage.isNull()) {
            m_scaledImage = m_presentedImage.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            setControlFlag(ControlFlag::ScaledImageOutdated, false);
        }
    }
}

// A negative width or height resets both to 0. serverScaleDivisor treats that as having no target
// and answers divisor 1.
void VncConnection::setServerScaleTarget(QSize size)
{
    const auto valid = size.width() >= 0 && size.height() >= 0;
    m_serverScaleTargetWidth = valid ? size.width() : 0;
    m_serverScaleTargetHeight = valid ? size.height() : 0;
}

void VncConnection::setQuality(VncConnectionConfiguration::Quality quality)
{
    // fetchAndStoreOrdered returns the level that was active, so the comparison below is against
    // the old setting and not one set concurrently.
    const auto previousQuality = m_quality.fetchAndStoreOrdered(int(quality));

    // The client's settings are changed in the connection thread only, where the event applies them.
    enqueueEvent(new VncUpdateFormatAndEncodingsEvent);

    // A full update is requested only when the new value is numerically lower than the previous
    // one, and not while updates are being skipped. The whole picture is then resent under the new
    // settings instead of only changed regions.
    if (int(quality) < previousQuality && !isControlFlagSet(ControlFlag::SkipFramebufferUpdates)) {
        enqueueEvent(new VncFullFramebufferUpdateRequestEvent);
    }
}

void VncConnection::setUseRemoteCursor(bool enabled)
{
    m_useRemoteCursor = enabled;
    enqueueEvent(new VncUpdateFormatAndEncodingsEvent);
}

// This runs in the connection thread, from VncUpdateFormatAndEncodingsEvent::fire and
// initFrameBuffer. Without a client it does nothing.
void VncConnection::updateEncodingSettingsFromQuality()
{
    if (!m_client) {
        return;
    }

    const auto settings = qualitySettings(quality());
    m_client->appData.encodingsString = settings.encodings;
    m_client->appData.compressLevel = settings.compressLevel;
    m_client->appData.qualityLevel = settings.qualityLevel;
    m_client->appData.enableJPEG = settings.enableJpeg;
    m_client->appData.useRemoteCursor = m_useRemoteCursor.loadAcquire() != 0;
}

// The client's size is already divided by the current divisor, so multiplying by it recovers the
// full size. Taking the minimum of both axes keeps the result no smaller than the target in either
// dimension. Example: divisor 1, size 1920x1080, target 480x270 gives min(1080/270, 1920/480) = 4.
// On the next round, size 480x270 with divisor 4 gives 4 again, so nothing is sent. The result is
// clamped to 1..MaxServerScaleDivisor.
int VncConnection::serverScaleDivisor(int currentDivisor, QSize framebufferSize, QSize target)
{
    if (target.width() <= 0 || target.height() <= 0) {
        return 1;
    }

    const auto divisor = qMin(currentDivisor * framebufferSize.height() / target.height(),
                              currentDivisor * framebufferSize.width() / target.width());
    return qBound(1, divisor, MaxServerScaleDivisor);
}

QByteArray VncConnection::serverScaleMessage(int divisor)
{
    // The message is four bytes: the message type, the divisor truncated to one byte, and two zero
    // bytes.
    const char message[] = {char(ServerScaleMessageType), char(quint8(divisor)), 0, 0};
    return QByteArray(message, sizeof(message));
}

// libvncclient calls this when the framebuffer size is set. A client that is not the one this
// connection currently owns is refused with false.
rfbBool VncConnection::hookInitFrameBuffer(rfbClient* client)
{
    auto connection = fromClient(client);
    if (!connection || connection->m_client != client) {
        return false;
    }

    return connection->initFrameBuffer(client);
}

bool VncConnection::initFrameBuffer(rfbClient* client)
{
    // Only 32 bits per pixel fits the 4-byte rows and RGB32 image used below.
    if (client->format.bitsPerPixel != 32) {
        vCritical() << "Bits per pixel does not match" << client->format.bitsPerPixel;
        return false;
    }

    const auto width = client->width;
    const auto height = client->height;
    // Both dimensions are bounded before they are multiplied, which keeps bytesPerLine * height
    // within a size_t.
    if (width <= 0 || height <= 0 || width > MaxFramebufferDimension || height > MaxFramebufferDimension) {
        vCritical() << "invalid framebuffer size" << width << height;
        return false;
    }

    const auto bytesPerLine = qsizetype(width) * 4;
    // calloc zeroes the buffer, so the picture is black until pixels arrive.
    auto framebuffer = static_cast<uchar*>(calloc(size_t(bytesPerLine) * size_t(height), 1));
    if (!framebuffer) {
        vCritical() << "could not allocate framebuffer of" << width << "x" << height;
        return false;
    }

    // The image owns the memory: an image handed out earlier keeps the previous buffer alive.
    m_receiveImage = QImage(framebuffer, width, height, bytesPerLine, QImage::Format_RGB32, framebufferCleanup,
                            framebuffer);
    // libvncclient decodes straight into this buffer. m_receiveImage frees it through
    // framebufferCleanup.
    client->frameBuffer = framebuffer;

    // Rectangles queued for the old size no longer apply. A new size counts as the server's answer
    // to a pending scale message, which lets applyServerScale compute again.
    m_pendingRects.clear();
    m_serverScaleAnswerPending = false;

    // When detached, the presented image is a separate copy that changes only at frame ends.
    // Otherwise it shares the receive buffer and shows pixels as they are decoded.
    m_presentationDetached = isControlFlagSet(ControlFlag::PresentCompleteFrames);
    {
        QWriteLocker locker(&m_imageLock);
        m_presentedImage = m_presentationDetached ? m_receiveImage.copy() : m_receiveImage;
    }

    // 8 bits per channel at shifts 16, 8 and 0 match the 0xffRRGGBB pixels of
    // QImage::Format_RGB32.
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->format.redMax = 255;
    client->format.greenMax = 255;
    client->format.blueMax = 255;
    client->appData.useBGR233 = false;
    updateEncodingSettingsFromQuality();

    // The state stays Allocated here. finishFrameBufferUpdate raises it to Valid only after an
    // update that carried pixels.
    m_framebufferState = int(FramebufferState::Allocated);
    m_pixelsReceived = false;

    Q_EMIT framebufferSizeChanged(width, height);

    return true;
}

void VncConnection::framebufferCleanup(void* framebuffer)
{
    free(framebuffer);
}

// This is called for each decoded rectangle. Detached mode queues the rectangle for copying at the
// frame end. Shared mode signals it at once, because the presented image already holds the pixels.
void VncConnection::hookUpdateFB(rfbClient* client, int x, int y, int w, int h)
{
    auto connection = fromClient(client);
    if (!connection) {
        return;
    }

    connection->m_pixelsReceived = true;

    if (connection->m_presentationDetached) {
        connection->m_pendingRects.append(QRect(x, y, w, h));
    } else {
        Q_EMIT connection->imageUpdated(x, y, w, h);
    }
}

void VncConnection::hookFinishFrameBufferUpdate(rfbClient* client)
{
    if (auto connection = fromClient(client)) {
        connection->finishFrameBufferUpdate();
    }
}

// Pending rectangles are copied before the mode is re-evaluated. A switch to detached mode
// therefore copies a finished frame, and a switch to shared mode leaves no rectangle behind. The
// scaled image is marked outdated after every update.
void VncConnection::finishFrameBufferUpdate()
{
    if (!m_pendingRects.isEmpty()) {
        presentFramebufferUpdate();
    }
    updatePresentationMode();

    m_incrementalFramebufferUpdateTimer.restart();
    m_fullFramebufferUpdateTimer.restart();

    // An update of pseudo-encodings only (cursor, server messages) leaves the picture as
    // allocated: black, not yet the remote screen.
    if (m_pixelsReceived) {
        m_framebufferState = int(FramebufferState::Valid);
    }
    setControlFlag(ControlFlag::ScaledImageOutdated, true);

    Q_EMIT framebufferUpdateComplete();
}

// Each rectangle is clipped to the image and copied row by row. Example: rect (10,5,20,2) copies
// rows 5 and 6, 80 bytes each, from byte offset 40. The signals follow only after the write lock
// is released, so a slot that calls image() does not wait on it.
void VncConnection::presentFramebufferUpdate()
{
    {
        QWriteLocker locker(&m_imageLock);
        const auto bounds = m_receiveImage.rect();
        for (const auto& rect : std::as_const(m_pendingRects)) {
            const auto clipped = rect.intersected(bounds);
            const auto rowBytes = size_t(clipped.width()) * 4;
            for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
                memcpy(m_presentedImage.scanLine(y) + qsizetype(clipped.left()) * 4,
                       m_receiveImage.constScanLine(y) + qsizetype(clipped.left()) * 4, rowBytes);
            }
        }
    }

    for (const auto& rect : std::as_const(m_pendingRects)) {
        Q_EMIT imageUpdated(rect.x(), rect.y(), rect.width(), rect.height());
    }

    m_pendingRects.clear();
}

// The mode switches only at frame ends and only once a receive image exists. Going detached takes
// a full copy; going shared makes the presented image point at the receive buffer again.
void VncConnection::updatePresentationMode()
{
    const auto detach = isControlFlagSet(ControlFlag::PresentCompleteFrames);
    if (detach == m_presentationDetached || m_receiveImage.isNull()) {
        return;
    }

    m_presentationDetached = detach;

    QWriteLocker locker(&m_imageLock);
    m_presentedImage = detach ? m_receiveImage.copy() : m_receiveImage;
}

void VncConnection::applyServerScale()
{
    // Until the server has answered the last scale message with its new size, the client's size
    // does not reflect the current divisor, and a divisor computed from it would overshoot.
    if (!m_client || m_client->width <= 0 || m_client->height <= 0 || m_serverScalingDisabled ||
        m_serverScaleAnswerPending) {
        return;
    }

    // Any call without a Valid framebuffer restarts the waiting period.
    if (framebufferState() != FramebufferState::Valid) {
        m_scalingEligibleSince = 0;
        return;
    }

    // The divisor is computed only after the framebuffer has stayed Valid for more than 2999 ms.
    // Example: the first Valid call at t=10000 records the time, calls up to 12999 return, and the
    // call at 13000 proceeds.
    const auto now = QDateTime::currentMSecsSinceEpoch();
    if (m_scalingEligibleSince == 0) {
        m_scalingEligibleSince = now;
        return;
    }
    if (now - m_scalingEligibleSince <= 2999) {
        return;
    }

    const auto divisor =
        serverScaleDivisor(m_serverScaleDivisor, QSize(m_client->width, m_client->height),
                           QSize(m_serverScaleTargetWidth.loadAcquire(), m_serverScaleTargetHeight.loadAcquire()));
    if (divisor == m_serverScaleDivisor) {
        return;
    }

    const auto message = serverScaleMessage(divisor);
    // If the write fails, no state changes and a later call tries again.
    if (!WriteToRFBServer(m_client, message.constData(), uint(message.size()))) {
        return;
    }

    m_serverScaleDivisor = divisor;
    m_serverScale.storeRelease(divisor);
    m_serverScaleAnswerPending = true;
    // checkServerScaleSupport measures from this moment.
    m_lastScaleChange = now;
    vDebug() << "server-side scale" << divisor << "for" << host();

    requestFrameufferUpdate(FramebufferUpdateType::Full);
}

// A call within 4999 ms of a scale message, while no stop was requested, turns server-side scaling
// off for the rest of this connection. With m_lastScaleChange at 0 the difference is huge, so
// nothing is disabled. Resetting it afterwards means each message is judged only once.
void VncConnection::checkServerScaleSupport()
{
    if (QDateTime::currentMSecsSinceEpoch() - m_lastScaleChange <= 4999 &&
        !isControlFlagSet(ControlFlag::StopRequested)) {
        m_serverScalingDisabled = 1;
        vWarning() << "server-side scaling not supported by" << host() << "- disabled for this connection";
    }
    m_lastScaleChange = 0;
}
