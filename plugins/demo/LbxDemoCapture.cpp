#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

#include <QElapsedTimer>

#include "CorlanCore.h"
#include "DemoWindows.h"
#include "LbxDemoCapture.h"
#include "VncAuthentication.h"
#include "VncConnection.h"

namespace
{

// The key under which the client record hangs in the library's client data.
char s_clientTag;

qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    // Never 0, so that "0" keeps meaning "not yet" for the loop's times.
    return clock.elapsed() + 1;
}

bool atLeastMinimum(const QRect& rect)
{
    return rect.width() >= LbxDemoCapture::MinimumRegionSize && rect.height() >= LbxDemoCapture::MinimumRegionSize;
}

// What one RFB connection keeps: the hooks reach it through the library's client data.
struct CaptureClient
{
    LbxDemoCapture* capture = nullptr;
    QByteArray password;
    bool dirty = true;
    QRect dirtyRect;
    bool reinitialise = false;
    quint32 cursorShapes = 0;
};

CaptureClient* clientOf(rfbClient* client)
{
    return static_cast<CaptureClient*>(rfbClientGetClientData(client, &s_clientTag));
}

char* hookGetPassword(rfbClient* client)
{
    const auto* record = clientOf(client);
    const auto& password = record ? record->password : QByteArray();
    // The library frees what it gets.
    auto* copy = static_cast<char*>(calloc(size_t(password.size()) + 1, 1));
    if (copy != nullptr && !password.isEmpty()) {
        memcpy(copy, password.constData(), size_t(password.size()));
    }
    return copy;
}

rfbBool hookInitFrameBuffer(rfbClient* client)
{
    auto* record = clientOf(client);
    if (client->si.format.bitsPerPixel != 32) {
        vCritical() << "unexpected bits per pixel" << int(client->si.format.bitsPerPixel);
        return FALSE;
    }
    const int width = client->width;
    const int height = client->height;
    if (width <= 0 || height <= 0 || width > LbxDemoCapture::MaximumFramebufferSide || height > LbxDemoCapture::MaximumFramebufferSide ||
        qint64(width) * height > LbxDemoCapture::MaximumFramebufferPixels) {
        vCritical() << "unsupported framebuffer size" << width << height;
        return FALSE;
    }
    free(client->frameBuffer);
    client->frameBuffer = static_cast<uint8_t*>(calloc(size_t(width) * size_t(height), 4));
    if (client->frameBuffer == nullptr) {
        vCritical() << "could not allocate framebuffer of" << width << height;
        return FALSE;
    }

    // The memory layout of a 32-bit RGB QImage: 0xffRRGGBB words.
    client->format.bitsPerPixel = 32;
    client->format.depth = 24;
    client->format.trueColour = TRUE;
    client->format.redMax = 255;
    client->format.greenMax = 255;
    client->format.blueMax = 255;
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->appData.encodingsString = "copyrect raw";
    client->appData.compressLevel = 0;
    client->appData.qualityLevel = 0;
    client->appData.enableJPEG = FALSE;
    client->appData.useRemoteCursor = TRUE;

    if (record) {
        record->reinitialise = true;
        record->dirty = true;
    }
    return TRUE;
}

void hookFrameBufferUpdate(rfbClient* client, int x, int y, int w, int h)
{
    auto* record = clientOf(client);
    if (record == nullptr) {
        return;
    }
    record->dirty = true;
    record->dirtyRect = record->dirtyRect.united(QRect(x, y, w, h));
}

void hookCursorShape(rfbClient* client, int xhot, int yhot, int width, int height, int bytesPerPixel)
{
    auto* record = clientOf(client);
    if (record == nullptr) {
        return;
    }
    if (bytesPerPixel != 4) {
        vWarning() << "cursor shape bytes per pixel != 4";
        return;
    }
    if (client->rcSource == nullptr || width <= 0 || height <= 0) {
        return;
    }
    auto image = QImage(client->rcSource, width, height, 4 * width, QImage::Format_RGB32)
                     .convertToFormat(QImage::Format_ARGB32);
    if (client->rcMask != nullptr) {
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            const auto* mask = client->rcMask + qsizetype(y) * width;
            for (int x = 0; x < width; ++x) {
                if (mask[x] == 0) {
                    line[x] = 0;
                }
            }
        }
    }
    ++record->cursorShapes;
    Q_EMIT record->capture->cursorShapeReady(record->cursorShapes, qint16(xhot), qint16(yhot), image);
}

rfbBool hookCursorPos(rfbClient* client, int x, int y)
{
    auto* record = clientOf(client);
    if (record != nullptr) {
        Q_EMIT record->capture->cursorPosReady(x, y, true, record->cursorShapes);
    }
    return TRUE;
}

}


LbxDemoCapture::LbxDemoCapture(int vncPort, const QByteArray& vncPassword, int codec, int maxBitrateKbps,
                               QObject* parent) :
    QThread(parent),
    m_port(vncPort),
    m_password(vncPassword),
    m_codec(codec),
    m_maxBitrateKbps(maxBitrateKbps)
{
    setObjectName(QStringLiteral("LbxDemoCapture"));
    // The RFB library's own chatter follows the process's debugging state, as for every connection.
    VncConnection::initLogging(CorlanCore::isDebugging());
}

LbxDemoCapture::~LbxDemoCapture()
{
    m_stop = 1;
    if (!wait(StopTimeoutMs)) {
        // Deleting a running QThread aborts the process. Every step of the thread that can block
        // (connecting, reading from the server) ends within the network time-out, so waiting on
        // ends too: a slow stop on a busy machine must not take the whole worker down.
        vCritical() << "LBXDEMO capture thread did not stop in time";
        wait();
    }
    // The encoder belongs to the capture thread while it runs.
    m_encoder.close();
}

void LbxDemoCapture::setSource(int mode, const QRect& rect, quint64 window)
{
    QMutexLocker locker(&m_mutex);
    m_source.mode = mode;
    m_source.rect = rect;
    m_source.window = window;
    m_cachedWindowRect = QRect();
    m_nextWindowQuery = 0;
}

LbxDemoCapture::CaptureSource LbxDemoCapture::source() const
{
    QMutexLocker locker(&m_mutex);
    return m_source;
}

void LbxDemoCapture::requestKeyFrame()
{
    m_keyFrameRequested = 1;
}

void LbxDemoCapture::setBitrateLimit(int kbps)
{
    m_bitrateLimit = std::max(kbps, 0);
}

int LbxDemoCapture::maximumBitrateKbps(int width, int height) const
{
    return m_maxBitrateKbps > 0 ? m_maxBitrateKbps : LbxDemoEncoder::autoBitrateKbps(width, height, m_frameRate);
}

int LbxDemoCapture::targetBitrateKbps(int width, int height) const
{
    const auto maximum = maximumBitrateKbps(width, height);
    const int limit = m_bitrateLimit;
    return (limit > 0 && limit < maximum) ? limit : maximum;
}

void LbxDemoCapture::stop()
{
    m_stop = 1;
    wait(StopTimeoutMs);
}

void LbxDemoCapture::advanceClock(qint64 milliseconds)
{
    m_clockOffset += milliseconds;
}

void LbxDemoCapture::setHardwareEncoderCandidates(const QStringList& names)
{
    m_encoder.setHardwareCandidates(names);
}

qint64 LbxDemoCapture::now() const
{
    return monotonicMs() + m_clockOffset;
}

void LbxDemoCapture::run()
{
    while (!m_stop) {
        if (runSource()) {
            break;
        }
        if (m_stop) {
            break;
        }
        vWarning() << "LBXDEMO VNC capture failed - retrying";
        // Sleeps in small steps so that a stop is seen at once.
        QElapsedTimer pause;
        pause.start();
        while (!m_stop && pause.elapsed() < RetryDelayMs) {
            msleep(MessageWaitMs);
        }
    }
}

// Frames keep to slots 33 ms apart rather than to 33 ms after the last one: a 30 frame/s picture
// (a frame every 33.3 ms) leaves almost no room above that spacing, so a few milliseconds of
// lateness (the picture's own, the VNC server's capture cycle) would pile up from frame to frame
// until a picture is skipped. A late frame makes up at most 10 ms; after a pause (a slot without a
// frame) the slots start afresh.
qint64 LbxDemoCapture::nextFrameTime(qint64 due, qint64 encodedAt)
{
    const auto late = encodedAt - due;
    return encodedAt + FrameSpacingMs - (late > FrameSpacingMs ? 0 : qBound(qint64(0), late, qint64(FrameCatchUpMs)));
}

bool LbxDemoCapture::runSource()
{
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr) {
        return false;
    }
    CaptureClient record;
    record.capture = this;
    record.password = m_password;
    rfbClientSetClientData(client, &s_clientTag, &record);
    client->GetPassword = hookGetPassword;
    client->MallocFrameBuffer = hookInitFrameBuffer;
    client->GotFrameBufferUpdate = hookFrameBufferUpdate;
    client->GotCursorShape = hookCursorShape;
    client->HandleCursorPos = hookCursorPos;
    client->canHandleNewFBSize = TRUE;
    client->connectTimeout = NetworkTimeoutSeconds;
    client->readTimeout = NetworkTimeoutSeconds;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = m_port;
    // The library's defaults would otherwise ask for a shared session of its own choice.
    client->appData.shareDesktop = TRUE;

    // On failure the library has already cleaned the client up, framebuffer excepted.
    uint8_t* framebuffer = nullptr;
    // The library answers the server's VNC authentication challenge on this thread.
    crypto::VncAuthentication::prepare();
    if (!rfbInitClient(client, nullptr, nullptr)) {
        vWarning() << "could not connect to internal VNC server on port" << m_port;
        return false;
    }
    vInfo() << "connected to internal VNC server" << QStringLiteral("%1x%2").arg(client->width).arg(client->height);

    bool result = false;
    qint64 nextFrame = 0;
    qint64 lastEncoded = 0;
    QRect lastRegion;
    bool haveLastRegion = false;

    for (;;) {
        if (m_stop) {
            result = true;
            break;
        }
        // Up to the next frame's time at most: waking only every 10 ms would start each frame up to
        // 10 ms late, which takes a 30 frame/s picture down to about 26.
        qint64 waitUs = MessageWaitMs * 1000;
        if (const auto untilDue = nextFrame - now(); untilDue > 0) {
            waitUs = qMin(waitUs, untilDue * 1000);
        }
        const int waited = WaitForMessage(client, unsigned(waitUs));
        if (waited < 0) {
            break;
        }
        if (waited > 0 && !HandleRFBServerMessage(client)) {
            break;
        }
        if (client->frameBuffer == nullptr) {
            continue;
        }
        const auto current = now();
        if (current < nextFrame) {
            continue;
        }

        const QRect framebufferRect(0, 0, client->width, client->height);
        const auto region = captureRect(framebufferRect);
        const auto maximum = maximumBitrateKbps(region.width(), region.height());
        const int limit = m_bitrateLimit;
        const auto target = (limit > 0 && limit < maximum) ? limit : maximum;

        bool reopen = !m_encoder.isOpen() || record.reinitialise || !haveLastRegion ||
                      region.width() != lastRegion.width() || region.height() != lastRegion.height();
        if (m_encoder.isOpen() && m_encoder.hasFailed()) {
            // A hardware encoder that keeps failing is not tried again for this object's life.
            m_forceVp8 = true;
            reopen = true;
        }
        if (!reopen) {
            const auto currentRate = m_encoder.bitrateKbps();
            if (qAbs(target - currentRate) * 100 > qint64(currentRate) * BitrateChangePercent &&
                current - m_lastConfiguration >= BitrateChangeIntervalMs) {
                if (m_encoder.setBitrate(target)) {
                    m_lastConfiguration = current;
                } else {
                    reopen = true;
                }
            }
        }
        if (reopen) {
            LbxDemoEncoder::Config config;
            config.width = region.width();
            config.height = region.height();
            config.fps = m_frameRate;
            config.bitrateKbps = target;
            config.codec = m_forceVp8 ? 1 : m_codec;
            record.reinitialise = false;
            if (!m_encoder.init(config)) {
                vCritical() << "failed to initialize encoder for" << region;
                break;
            }
            ++m_encoderOpens;
            m_lastConfiguration = current;
            lastRegion = region;
            haveLastRegion = true;
            m_keyFrameRequested = 1;
            record.dirty = true;
        }
        if (region.topLeft() != lastRegion.topLeft()) {
            record.dirty = true;
        }
        lastRegion = region;

        const bool changedInside = record.dirty && (record.dirtyRect.isNull() || record.dirtyRect.intersects(region));
        if (!changedInside && current - lastEncoded < IdleFrameIntervalMs && !m_keyFrameRequested) {
            continue;
        }

        const QImage image(client->frameBuffer, client->width, client->height, 4 * client->width,
                           QImage::Format_RGB32);
        const bool keyFrame = m_keyFrameRequested.exchange(0) != 0;
        const auto packets = m_encoder.encode(image, region, keyFrame);
        const int codec = m_encoder.isHardware() ? 1 : 0;
        for (const auto& packet : packets) {
            Q_EMIT frameReady(packet.data, packet.keyFrame, packet.tid, codec, quint16(m_encoder.width()),
                              quint16(m_encoder.height()), region.left(), region.top(), m_encoder.bitrateKbps(),
                              maximum, m_encoder.name());
        }

        record.dirty = false;
        record.dirtyRect = QRect();
        nextFrame = nextFrameTime(nextFrame, current);
        lastEncoded = current;
    }

    m_encoder.close();
    framebuffer = client->frameBuffer;
    client->frameBuffer = nullptr;
    free(framebuffer);
    rfbClientCleanup(client);
    return result;
}

QRect LbxDemoCapture::captureRect(const QRect& framebuffer)
{
    QMutexLocker locker(&m_mutex);
    switch (m_source.mode) {
    case Rectangle: {
        const auto clipped = m_source.rect.intersected(framebuffer);
        return atLeastMinimum(clipped) ? clipped : framebuffer;
    }
    case Window: {
        const auto current = now();
        if (current >= m_nextWindowQuery) {
            m_nextWindowQuery = current + WindowQueryIntervalMs;
            const auto bounds = windowCaptureRect(m_source.window).intersected(framebuffer);
            if (atLeastMinimum(bounds)) {
                m_cachedWindowRect = bounds;
            }
        }
        // A minimised window keeps its last good bounds.
        return m_cachedWindowRect.isValid() ? m_cachedWindowRect : framebuffer;
    }
    default:
        return framebuffer;
    }
}
