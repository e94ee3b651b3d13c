/*
 * A scripted VNC viewer on libvncclient (VncTestClient) and a byte-level RFB client on a plain
 * socket (RawRfbClient) let tests check the server's output. VncTestClient sets its callbacks in
 * connect() and reaches its Private through client data keyed by tag. The callbacks count updates,
 * size changes and cursor shapes, log each update's rectangles and copies, and apply copies to the
 * frame buffer. waitUntil drives libvncclient's message loop, and waitForUpdates, waitQuiet and
 * waitForFrame are built on it. frame(), held() and difference() turn what the viewer holds into
 * 0x00RRGGBB so it compares with the server fixture's screen(). RawRfbClient writes and parses RFB
 * messages itself, so a test can send exactly the bytes it wants and read what comes back.
 */
#include "VncTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMutex>

#include <cstdarg>
#include <cstring>

#include <rfb/rfbclient.h>

#include "VncAuthentication.h"

namespace
{

// libvncclient's log callbacks take no user data, so every client records into this one shared
// text under this lock.
QMutex logLock;
QString errorLines;

void recordError(const char* format, ...)
{
    // A line longer than 1023 characters is cut off by vsnprintf.
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    QMutexLocker locker(&logLock);
    errorLines += QString::fromLocal8Bit(line);
}

// Only the address of tag matters: it is the key under which each rfbClient stores its Private.
int tag;

}

// Only the last entry of rects and copies is written to; FinishedFrameBufferUpdate closes it and
// opens a new one, so entry i holds update i and there are always m_updates + 1 entries.
struct VncTestClient::Private
{
    VncTestClient* owner = nullptr;
    rfbClient* client = nullptr;
    QByteArray encodings;
    QByteArray password;
    int bitsPerPixel = 32;
    bool remoteCursor = false;
    MallocFrameBufferProc defaultMalloc = nullptr;
    // Rectangles and copies per completed update; the last entry collects the update in progress.
    std::vector<std::vector<QRect>> rects{1};
    std::vector<std::vector<Copy>> copies{1};
    QString errorsAtStart;

    static VncTestClient::Private* of(rfbClient* client)
    {
        return static_cast<VncTestClient::Private*>(rfbClientGetClientData(client, &tag));
    }
};

// rfbClientLog and rfbClientErr are global, so the latest client's settings hold for all.
// errorsAtStart marks how much text existed before this client, and error() returns only what came
// after.
VncTestClient::VncTestClient(const char* encodings, int bitsPerPixel, bool remoteCursor) : d(new Private)
{
    d->owner = this;
    d->encodings = encodings;
    d->bitsPerPixel = bitsPerPixel;
    d->remoteCursor = remoteCursor;
    // The reason of a refusal comes as a log line, not an error line.
    rfbClientLog = recordError;
    rfbClientErr = recordError;
    QMutexLocker locker(&logLock);
    d->errorsAtStart = errorLines;
}

VncTestClient::~VncTestClient()
{
    // The frame buffer is freed here and its pointer cleared before rfbClientCleanup runs.
    if (d->client != nullptr) {
        free(d->client->frameBuffer);
        d->client->frameBuffer = nullptr;
        rfbClientCleanup(d->client);
    }
    delete d;
}

QString VncTestClient::error() const
{
    QMutexLocker locker(&logLock);
    return errorLines.mid(d->errorsAtStart.size());
}

bool VncTestClient::connect(quint16 port, const QByteArray& password)
{
    d->password = password;
    // Any depth other than 8 or 16 gets the 32-bit format.
    rfbClient* client = d->bitsPerPixel == 8    ? rfbGetClient(8, 1, 1)
                        : d->bitsPerPixel == 16 ? rfbGetClient(5, 3, 2)
                                                : rfbGetClient(8, 3, 4);
    if (d->bitsPerPixel == 32) {
        // With shifts of 16, 8 and 0 and 8-bit channels, a 32-bit pixel value reads directly as
        // 0x00RRGGBB.
        client->format.redShift = 16;
        client->format.greenShift = 8;
        client->format.blueShift = 0;
    } else if (d->bitsPerPixel == 16) {
        // The 16-bit format is 5-6-5: green gets 63 levels, red and blue keep the 31 that
        // rfbGetClient gave them.
        client->format.greenMax = 63;
        client->format.redShift = 11;
        client->format.greenShift = 5;
        client->format.blueShift = 0;
    } else {
        // BGR233.
        client->format.redMax = 7;
        client->format.greenMax = 7;
        client->format.blueMax = 3;
        client->format.redShift = 0;
        client->format.greenShift = 3;
        client->format.blueShift = 6;
    }
    rfbClientSetClientData(client, &tag, d);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    client->appData.encodingsString = d->encodings.constData();
    client->appData.useRemoteCursor = d->remoteCursor;
    // Pixel-exact checks: no lossy Tight.
    client->appData.enableJPEG = FALSE;
    client->canHandleNewFBSize = TRUE;
    // The password is handed over as a fresh strdup copy.
    client->GetPassword = [](rfbClient* self) { return strdup(Private::of(self)->password.constData()); };
    d->defaultMalloc = client->MallocFrameBuffer;
    // The first allocation happens with no frame buffer; any later call finds one already there
    // and counts as a size change before the default allocator runs.
    client->MallocFrameBuffer = [](rfbClient* self) -> rfbBool {
        auto* p = Private::of(self);
        if (self->frameBuffer != nullptr) {
            ++p->owner->m_sizeChanges;
        }
        return p->defaultMalloc(self);
    };
    client->GotFrameBufferUpdate = [](rfbClient* self, int x, int y, int w, int h) {
        Private::of(self)->rects.back().push_back(QRect(x, y, w, h));
    };
    client->FinishedFrameBufferUpdate = [](rfbClient* self) {
        auto* p = Private::of(self);
        ++p->owner->m_updates;
        p->rects.emplace_back();
        p->copies.emplace_back();
    };
    client->GotCopyRect = [](rfbClient* self, int srcX, int srcY, int w, int h, int destX, int destY) {
        auto* p = Private::of(self);
        p->copies.back().push_back(Copy{srcX, srcY, w, h, destX, destY});
        // The area goes through a temporary buffer, so overlapping source and destination
        // rectangles copy correctly. The stride uses the current frame width.
        const int bpp = self->format.bitsPerPixel / 8;
        const int stride = self->width * bpp;
        std::vector<uint8_t> area(size_t(w) * h * bpp);
        for (int row = 0; row < h; ++row) {
            memcpy(area.data() + size_t(row) * w * bpp, self->frameBuffer + size_t(srcY + row) * stride + size_t(srcX) * bpp,
                   size_t(w) * bpp);
        }
        for (int row = 0; row < h; ++row) {
            memcpy(self->frameBuffer + size_t(destY + row) * stride + size_t(destX) * bpp, area.data() + size_t(row) * w * bpp,
                   size_t(w) * bpp);
        }
    };
    client->GotCursorShape = [](rfbClient* self, int, int, int, int, int) { ++Private::of(self)->owner->m_cursorShapes; };

    // On failure d->client stays null, so every later wait returns false at once.
    if (!rfbInitClient(client, nullptr, nullptr)) {
        // libvncclient has released the client.
        return false;
    }
    d->client = client;
    m_connected = true;
    return true;
}

// The condition is tested before each wait, so a condition that already holds returns true without
// a message. The timeout is checked only between messages.
bool VncTestClient::waitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (d->client == nullptr || timer.elapsed() > timeoutMs) {
            return false;
        }
        // Messages libvncclient has already read into its own buffer are not seen by waiting on
        // the socket: a viewer that was not served for a while can hold a whole update there.
        const int ready = d->client->buffered > 0 ? 1 : WaitForMessage(d->client, 100000);
        if (ready < 0) {
            m_connected = false;
            return false;
        }
        // A failed message ends the connection, but the condition is tested one last time, so a
        // state reached by the final message still counts.
        if (ready > 0 && !HandleRFBServerMessage(d->client)) {
            m_connected = false;
            return cond();
        }
    }
    return true;
}

bool VncTestClient::waitForUpdates(int count, int timeoutMs)
{
    // The target counts from now: with 5 updates seen and count 2, the wait ends at the 7th.
    const int target = m_updates + count;
    return waitUntil([&] { return m_updates >= target; }, timeoutMs);
}

bool VncTestClient::waitQuiet(int quietMs, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const int before = m_updates;
        // A round in which no update arrives within quietMs ends the wait: the result is true
        // while still connected. Updates that keep coming until timeoutMs give false.
        if (!waitUntil([&] { return m_updates > before; }, quietMs)) {
            return m_connected;
        }
    }
    return false;
}

bool VncTestClient::waitForFrame(const std::vector<uint32_t>& pixels, int timeoutMs, const QRect& ignore)
{
    return waitUntil(
        [&] {
            // A size that does not match the expected picture, as before a new frame size has
            // arrived, counts as not yet shown, and the waiting goes on.
            if (d->client == nullptr || size_t(width()) * height() != pixels.size()) {
                return false;
            }
            const auto mine = frame();
            for (size_t i = 0; i < pixels.size(); ++i) {
                // Expected pixels first pass through held(), since the viewer's format may keep
                // fewer bits per channel.
                if (!ignore.contains(int(i) % width(), int(i) / width()) && mine[i] != held(pixels[i])) {
                    return false;
                }
            }
            return true;
        },
        timeoutMs);
}

uint32_t VncTestClient::held(uint32_t rgb) const
{
    if (d->client == nullptr) {
        return rgb;
    }
    const rfbPixelFormat& f = d->client->format;
    // Each channel is rounded to the format's levels and scaled back to 0–255. With red max 7, 200
    // gives (1400 + 127) / 255 = 5, then 5 × 255 / 7 = 182. With max 255 any value comes back
    // unchanged.
    const auto channel = [](uint32_t v, uint32_t max) { return max == 0 ? 0 : ((v * max + 127) / 255) * 255 / max; };
    return (channel((rgb >> 16) & 0xFF, f.redMax) << 16) | (channel((rgb >> 8) & 0xFF, f.greenMax) << 8) |
           channel(rgb & 0xFF, f.blueMax);
}

QString VncTestClient::difference(const std::vector<uint32_t>& pixels, const QRect& ignore) const
{
    QString text = QStringLiteral("%1 updates, %2x%3").arg(m_updates).arg(width()).arg(height());
    // Only the first 8 updates are listed, each as rectangles and then copies.
    for (size_t i = 0; i < d->rects.size() && i < 8; ++i) {
        text += QStringLiteral(" [");
        for (const auto& rect : d->rects[i]) {
            text += QStringLiteral("%1,%2 %3x%4; ").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
        }
        for (const auto& copy : d->copies[i]) {
            text += QStringLiteral("copy %1,%2 -> %3,%4 %5x%6; ")
                        .arg(copy.srcX).arg(copy.srcY).arg(copy.destX).arg(copy.destY).arg(copy.width).arg(copy.height);
        }
        text += QStringLiteral("]");
    }
    const auto mine = frame();
    for (size_t i = 0; i < std::min(mine.size(), pixels.size()); ++i) {
        const int w = std::max(width(), 1);
        // The first pixel that differs outside the ignored area is reported, both values as six
        // hex digits.
        if (mine[i] != held(pixels[i]) && !ignore.contains(int(i) % w, int(i) / w)) {
            return text + QStringLiteral(", first difference at (%1, %2): %3 instead of %4")
                              .arg(int(i) % w)
                              .arg(int(i) / w)
                              .arg(mine[i], 6, 16, QLatin1Char('0'))
                              .arg(held(pixels[i]), 6, 16, QLatin1Char('0'));
        }
    }
    return text;
}

bool VncTestClient::requestUpdate(bool incremental)
{
    // A request always covers the whole frame buffer; without a connection it returns false.
    return d->client != nullptr && SendFramebufferUpdateRequest(d->client, 0, 0, d->client->width, d->client->height, incremental);
}

int VncTestClient::width() const
{
    return d->client != nullptr ? d->client->width : 0;
}

int VncTestClient::height() const
{
    return d->client != nullptr ? d->client->height : 0;
}

uint32_t VncTestClient::pixel(int x, int y) const
{
    const rfbPixelFormat& f = d->client->format;
    const int bpp = f.bitsPerPixel / 8;
    // The pixel's bytes are put together with the first byte as the lowest. For 16 bits, the value
    // 0xF800 gives red (0xF800 >> 11) & 31 = 31, scaled to 255, with green and blue at 0.
    const uint8_t* at = d->client->frameBuffer + (size_t(y) * d->client->width + x) * bpp;
    uint32_t value = 0;
    for (int i = bpp - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    const auto channel = [&](int shift, uint32_t max) { return max == 0 ? 0 : ((value >> shift) & max) * 255 / max; };
    return (channel(f.redShift, f.redMax) << 16) | (channel(f.greenShift, f.greenMax) << 8) | channel(f.blueShift, f.blueMax);
}

std::vector<uint32_t> VncTestClient::frame() const
{
    // The frame is empty without a connection or a frame buffer.
    std::vector<uint32_t> pixels;
    if (d->client == nullptr || d->client->frameBuffer == nullptr) {
        return pixels;
    }
    pixels.reserve(size_t(width()) * height());
    for (int y = 0; y < height(); ++y) {
        for (int x = 0; x < width(); ++x) {
            pixels.push_back(pixel(x, y));
        }
    }
    return pixels;
}

std::vector<QRect> VncTestClient::rectsSince(int update) const
{
    std::vector<QRect> all;
    // Only completed updates are taken: update numbers from update up to m_updates − 1, leaving
    // out the open last entry.
    for (size_t i = size_t(update); i < size_t(m_updates); ++i) {
        all.insert(all.end(), d->rects[i].begin(), d->rects[i].end());
    }
    return all;
}

std::vector<VncTestClient::Copy> VncTestClient::copiesSince(int update) const
{
    std::vector<Copy> all;
    for (size_t i = size_t(update); i < size_t(m_updates); ++i) {
        all.insert(all.end(), d->copies[i].begin(), d->copies[i].end());
    }
    return all;
}

// The raw client.

RawRfbClient::~RawRfbClient()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool RawRfbClient::connect(quint16 port, int receiveBuffer)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is set before connect, so it holds from the start of the connection.
    if (m_fd >= 0 && receiveBuffer > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool RawRfbClient::send(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. Partial sends are continued until every byte is out.
        const ssize_t sent = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += sent;
    }
    return true;
}

QByteArray RawRfbClient::read(int n, int timeoutMs)
{
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    while (bytes.size() < n) {
        // One time budget covers the whole read. The result can be shorter than n when time runs
        // out or the peer closes, so callers compare the size.
        const int left = timeoutMs - int(timer.elapsed());
        pollfd entry{m_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, left) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t got = ::recv(m_fd, buffer, size_t(std::min<qsizetype>(n - bytes.size(), sizeof(buffer))), 0);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, got);
    }
    return bytes;
}

bool RawRfbClient::closedByPeer(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        pollfd entry{m_fd, POLLIN, 0};
        // Data that arrives is read and dropped; only end of stream or a receive error counts as
        // closed.
        if (::poll(&entry, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return true;
            }
        }
    }
    return false;
}

bool RawRfbClient::silentFor(int timeoutMs)
{
    pollfd entry{m_fd, POLLIN, 0};
    // A peer that closed counts as readable, so it is not silent.
    return ::poll(&entry, 1, timeoutMs) == 0;
}

QByteArray RawRfbClient::authenticate(const QByteArray& password)
{
    // Returns the 4-byte security result, or nothing when any step before it fails.
    const QByteArray challenge = readChallenge();
    if (challenge.isEmpty()) {
        return {};
    }
    return answerChallenge(vncResponse(challenge, password));
}

QByteArray RawRfbClient::readChallenge()
{
    // The version exchange and the server's security list must match these bytes exactly; the
    // single byte sent back chooses the security type.
    if (read(12) != "RFB 003.008\n" || !send("RFB 003.008\n") || read(2) != QByteArray("\x01\x02", 2) || !send("\x02")) {
        return {};
    }
    const QByteArray challenge = read(16);
    return challenge.size() == 16 ? challenge : QByteArray();
}

QByteArray RawRfbClient::answerChallenge(const QByteArray& response)
{
    return send(response) ? read(4) : QByteArray();
}

QByteArray RawRfbClient::vncResponse(const QByteArray& challenge, const QByteArray& password)
{
    // The challenge is encrypted in place with the password. A wrong size or a failed encryption
    // gives an empty response.
    QByteArray response = challenge;
    if (response.size() != crypto::VncAuthentication::ChallengeSize ||
        !crypto::VncAuthentication::encryptChallenge(reinterpret_cast<unsigned char*>(response.data()),
                                                     password.constData(), password.size())) {
        return {};
    }
    return response;
}

bool RawRfbClient::handshake(const QByteArray& password, const QByteArray& clientInit)
{
    // Only four zero bytes are taken as success. The 24-byte answer that follows holds width,
    // height, a 16-byte pixel format and the length of the name that comes after it.
    if (authenticate(password) != QByteArray(4, '\0') || !send(clientInit)) {
        return false;
    }
    const QByteArray init = read(24);
    if (init.size() != 24) {
        return false;
    }
    width = get16(init, 0);
    height = get16(init, 2);
    pixelFormat = init.mid(4, 16);
    name = read(int(get32(init, 20)));
    return true;
}

bool RawRfbClient::setEncodings(const std::vector<int32_t>& encodings)
{
    // A type byte and a padding byte, the count, then each encoding as 32 bits big-endian; {0, 1}
    // makes 12 bytes.
    QByteArray message("\x02\x00", 2);
    message += be16(uint32_t(encodings.size()));
    for (const auto encoding : encodings) {
        message += be32(uint32_t(encoding));
    }
    return send(message);
}

bool RawRfbClient::requestUpdate(bool incremental, int x, int y, int w, int h)
{
    // Ten bytes: type, the incremental flag, then x, y, width and height at 16 bits each.
    QByteArray message(1, '\x03');
    message += char(incremental ? 1 : 0);
    message += be16(uint32_t(x)) + be16(uint32_t(y)) + be16(uint32_t(w)) + be16(uint32_t(h));
    return send(message);
}

bool RawRfbClient::readUpdate(std::vector<Rect>& rects, int& announced, int timeoutMs)
{
    rects.clear();
    const QByteArray header = read(4, timeoutMs);
    // Only a message whose first byte is 0 is read as an update; anything else returns false with
    // the header consumed.
    if (header.size() != 4 || header[0] != 0) {
        return false;
    }
    announced = get16(header, 2);
    // A count of 0xFFFF sets no limit: rectangles are read until one with encoding -224, which
    // ends the list.
    for (int i = 0; announced == 0xFFFF || i < announced; ++i) {
        const QByteArray head = read(12);
        if (head.size() != 12) {
            return false;
        }
        Rect rect{get16(head, 0), get16(head, 2), get16(head, 4), get16(head, 6), int32_t(get32(head, 8)), {}};
        switch (rect.encoding) {
        case 0:
            // Encoding 0 carries width × height × 4 bytes, as if every pixel were 32 bits wide,
            // whatever format was set.
            rect.body = read(rect.width * rect.height * 4);
            if (rect.body.size() != rect.width * rect.height * 4) {
                return false;
            }
            break;
        case 1:
            rect.body = read(4);
            break;
        case int32_t(0xFFFF0000u):
            rect.body = read(2);
            break;
        case int32_t(0xFFFF0007u): {
            const QByteArray length = read(4);
            rect.body = read(int(get32(length, 0)));
            break;
        }
        case -308: {
            rect.body = read(4);
            // The first body byte gives the number of 16-byte entries that follow.
            rect.body += read(16 * uint8_t(rect.body[0]));
            break;
        }
        case -223:
        case -224:
        case -232:
            break;
        // Any other encoding ends the read with false, because its length cannot be known.
        default:
            return false;
        }
        rects.push_back(rect);
        if (rect.encoding == -224) {
            break;
        }
    }
    return true;
}

uint16_t RawRfbClient::get16(const QByteArray& bytes, int at)
{
    // Big-endian: the bytes 0x02 0x80 give 640.
    return uint16_t((uint8_t(bytes[at]) << 8) | uint8_t(bytes[at + 1]));
}

uint32_t RawRfbClient::get32(const QByteArray& bytes, int at)
{
    return (uint32_t(get16(bytes, at)) << 16) | get16(bytes, at + 2);
}

QByteArray RawRfbClient::be16(uint32_t value)
{
    QByteArray bytes(2, '\0');
    bytes[0] = char(value >> 8);
    bytes[1] = char(value);
    return bytes;
}

// 0x00010002 becomes the bytes 00 01 00 02.
QByteArray RawRfbClient::be32(uint32_t value)
{
    return be16(value >> 16) + be16(value & 0xFFFF);
}
