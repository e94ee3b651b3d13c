/*
 * Drives libvncclient as a test viewer. The constructor copies a Spec into the client's pixel
 * format and stores the encodings. connect runs the handshake, and waitFor pumps server messages
 * until the frame buffer equals an expected picture. Expected bytes come from expectedPixel, which
 * converts 0x00RRGGBB into the Format's byte layout, so tests can compare the viewer's memory with
 * the server's source pixels. Cursor shapes arrive through a callback that finds m_cursor by a
 * client-data key; a password is found the same way. Private hides the rfbClient so the header
 * needs no libvncclient types.
 */
#include "RfbTestViewer.h"

#include <QElapsedTimer>

#include <rfb/rfbclient.h>

#include <cstring>

struct RfbTestViewer::Private
{
    rfbClient* client = nullptr;
};

namespace
{

// Only its address matters: it is the key for the Cursor pointer stored as client data, kept apart
// from passwordTag's entry.
int viewerTag;

void gotCursor(rfbClient* client, int xhot, int yhot, int width, int height, int bytesPerPixel)
{
    // Returns early when no Cursor was registered under this key.
    auto* cursor = static_cast<RfbTestViewer::Cursor*>(rfbClientGetClientData(client, &viewerTag));
    if (cursor == nullptr) {
        return;
    }
    ++cursor->count;
    cursor->width = width;
    cursor->height = height;
    cursor->hotX = xhot;
    cursor->hotY = yhot;
    // The mask holds one byte per pixel and the source bytesPerPixel bytes per pixel; a 16×16
    // cursor at 4 bytes copies 256 and 1024 bytes.
    cursor->mask.assign(client->rcMask, client->rcMask + size_t(width) * height);
    cursor->source.assign(client->rcSource, client->rcSource + size_t(width) * height * bytesPerPixel);
}

// Log sink that discards everything; the constructor installs it unless the logging environment
// variable is set.
void quiet(const char*, ...)
{
}

int passwordTag;

char* givePassword(rfbClient* client)
{
    const auto* password = static_cast<const char*>(rfbClientGetClientData(client, &passwordTag));
    // Hands the library a heap copy of the stored password, or of an empty string when none was
    // stored.
    return strdup(password ? password : "");
}

}

RfbTestViewer::RfbTestViewer(Format format, const char* encodings, bool remoteCursor) :
    m_format(format),
    d(new Private)
{
    if (qEnvironmentVariableIsEmpty("CORLAN_TEST_VIEWER_LOG")) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
    }
    // The format these arguments give is overwritten field by field below with the Spec.
    d->client = rfbGetClient(8, 3, 4);
    rfbPixelFormat& f = d->client->format;
    const Spec wanted = spec(format);
    f.bitsPerPixel = uint8_t(wanted.bitsPerPixel);
    f.depth = uint8_t(wanted.depth);
    f.bigEndian = wanted.bigEndian ? TRUE : FALSE;
    f.trueColour = wanted.trueColour ? TRUE : FALSE;
    f.redMax = uint16_t(wanted.redMax);
    f.greenMax = uint16_t(wanted.greenMax);
    f.blueMax = uint16_t(wanted.blueMax);
    f.redShift = uint8_t(wanted.redShift);
    f.greenShift = uint8_t(wanted.greenShift);
    f.blueShift = uint8_t(wanted.blueShift);
    d->client->appData.encodingsString = encodings;
    d->client->appData.useRemoteCursor = remoteCursor ? TRUE : FALSE;
    d->client->GotCursorShape = gotCursor;
    rfbClientSetClientData(d->client, &viewerTag, &m_cursor);
    // JPEG stays off unless setTightLevels turns it on.
    d->client->appData.enableJPEG = FALSE;
}

void RfbTestViewer::setTightLevels(int compressLevel, int qualityLevel)
{
    d->client->appData.compressLevel = compressLevel;
    // A negative quality means no JPEG; the library is still given a valid level of 0.
    d->client->appData.qualityLevel = qualityLevel < 0 ? 0 : qualityLevel;
    d->client->appData.enableJPEG = qualityLevel >= 0 ? TRUE : FALSE;
}

const uint8_t* RfbTestViewer::frame() const
{
    return d->client != nullptr ? d->client->frameBuffer : nullptr;
}

RfbTestViewer::~RfbTestViewer()
{
    if (d->client != nullptr) {
        rfbClientCleanup(d->client);
    }
    delete d;
}

bool RfbTestViewer::connect(int port, const char* password)
{
    if (password) {
        rfbClientSetClientData(d->client, &passwordTag, const_cast<char*>(password));
        d->client->GetPassword = givePassword;
    }
    d->client->serverHost = strdup("127.0.0.1");
    d->client->serverPort = port;
    if (!rfbInitClient(d->client, nullptr, nullptr)) {
        d->client = nullptr; // freed by rfbInitClient on failure
        return false;
    }
    return true;
}

bool RfbTestViewer::setEncodings(const char* encodings)
{
    d->client->appData.encodingsString = encodings;
    // Resends both the pixel format and the encodings from the client's current settings.
    return SetFormatAndEncodings(d->client);
}

RfbTestViewer::Spec RfbTestViewer::spec(Format format)
{
    // Fields in Spec order: bpp, depth, bigEndian, trueColour, three maxes, three shifts. True8
    // puts red in the low 3 bits and blue in the top 2, while Rgb332 puts red in the top 3 bits
    // and blue in the low 2.
    switch (format) {
    case Format::True32:
        return {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
    case Format::Big32:
        return {32, 24, 1, 1, 255, 255, 255, 16, 8, 0};
    case Format::True32Depth32:
        return {32, 32, 0, 1, 255, 255, 255, 16, 8, 0};
    case Format::Big32Depth32:
        return {32, 32, 1, 1, 255, 255, 255, 16, 8, 0};
    case Format::Big16:
        return {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
    case Format::Little16:
        return {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
    case Format::Little555:
        return {16, 15, 0, 1, 31, 31, 31, 10, 5, 0};
    case Format::Map8:
        return {8, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    case Format::True8:
        return {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
    case Format::Rgb332:
        return {8, 8, 0, 1, 7, 7, 3, 5, 2, 0};
    }
    // Reached only by a value outside the listed Formats, which gets an all-zero Spec.
    return {};
}

int RfbTestViewer::bytesPerPixel() const
{
    return spec(m_format).bitsPerPixel / 8;
}

void RfbTestViewer::expectedPixel(Format format, uint32_t rgb, uint8_t* out)
{
    Spec s = spec(format);
    if (!s.trueColour) {
        // The server's colour map is BGR233: an index is the BGR233 value.
        s = spec(Format::True8);
    }
    // Rounds a channel to the nearest level. 0x80 with max 7 gives (128·7+127)/255 = 4, and 0xFF
    // with max 31 gives 31.
    const auto scale = [](uint32_t v, int max) { return (v * uint32_t(max) + 127) / 255; };
    const uint32_t v = (scale((rgb >> 16) & 0xFF, s.redMax) << s.redShift)
        | (scale((rgb >> 8) & 0xFF, s.greenMax) << s.greenShift) | (scale(rgb & 0xFF, s.blueMax) << s.blueShift);
    const int n = s.bitsPerPixel / 8;
    for (int i = 0; i < n; ++i) {
        // Writes the value's n bytes in memory order. Full red in Little16 is 0xF800, stored as 00
        // F8, or as F8 00 when big-endian.
        const int shift = s.bigEndian ? 8 * (n - 1 - i) : 8 * i;
        out[i] = uint8_t(v >> shift);
    }
}

bool RfbTestViewer::matches(const std::vector<uint32_t>& pixels) const
{
    if (d->client == nullptr || d->client->frameBuffer == nullptr) {
        return false;
    }
    const int n = bytesPerPixel();
    uint8_t expected[4];
    // Pixels are compared row-major from the start of the frame buffer, so a full-frame vector
    // checks the whole picture and a shorter one checks only its prefix.
    for (size_t i = 0; i < pixels.size(); ++i) {
        expectedPixel(m_format, pixels[i], expected);
        if (memcmp(d->client->frameBuffer + i * size_t(n), expected, size_t(n)) != 0) {
            return false;
        }
    }
    return true;
}

bool RfbTestViewer::waitFor(const std::vector<uint32_t>& pixels, const std::function<bool()>& cond)
{
    if (d->client == nullptr) {
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        // Checks before reading, so a picture already shown returns at once; cond lets a test also
        // wait for something else, such as a cursor count.
        if (matches(pixels) && (!cond || cond())) {
            return true;
        }
        // A wait with no data just loops. An error, or a message the library fails to handle, ends
        // the wait with false.
        const int ready = WaitForMessage(d->client, 50000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(d->client))) {
            return false;
        }
    }
    return false;
}
