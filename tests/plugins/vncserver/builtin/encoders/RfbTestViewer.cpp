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

int viewerTag;

void gotCursor(rfbClient* client, int xhot, int yhot, int width, int height, int bytesPerPixel)
{
    auto* cursor = static_cast<RfbTestViewer::Cursor*>(rfbClientGetClientData(client, &viewerTag));
    if (cursor == nullptr) {
        return;
    }
    ++cursor->count;
    cursor->width = width;
    cursor->height = height;
    cursor->hotX = xhot;
    cursor->hotY = yhot;
    cursor->mask.assign(client->rcMask, client->rcMask + size_t(width) * height);
    cursor->source.assign(client->rcSource, client->rcSource + size_t(width) * height * bytesPerPixel);
}

void quiet(const char*, ...)
{
}

int passwordTag;

char* givePassword(rfbClient* client)
{
    const auto* password = static_cast<const char*>(rfbClientGetClientData(client, &passwordTag));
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
    d->client = rfbGetClient(8, 3, 4);
    rfbPixelFormat& f = d->client->format;
    switch (format) {
    case Format::True32:
        f.bitsPerPixel = 32;
        f.depth = 24;
        f.bigEndian = FALSE;
        f.trueColour = TRUE;
        f.redMax = f.greenMax = f.blueMax = 255;
        f.redShift = 16;
        f.greenShift = 8;
        f.blueShift = 0;
        break;
    case Format::Big16:
        f.bitsPerPixel = 16;
        f.depth = 16;
        f.bigEndian = TRUE;
        f.trueColour = TRUE;
        f.redMax = 31;
        f.greenMax = 63;
        f.blueMax = 31;
        f.redShift = 11;
        f.greenShift = 5;
        f.blueShift = 0;
        break;
    case Format::Map8:
        f.bitsPerPixel = 8;
        f.depth = 8;
        f.bigEndian = FALSE;
        f.trueColour = FALSE;
        f.redMax = f.greenMax = f.blueMax = 0;
        f.redShift = f.greenShift = f.blueShift = 0;
        break;
    case Format::True8:
        f.bitsPerPixel = 8;
        f.depth = 8;
        f.bigEndian = FALSE;
        f.trueColour = TRUE;
        f.redMax = 7;
        f.greenMax = 7;
        f.blueMax = 3;
        f.redShift = 0;
        f.greenShift = 3;
        f.blueShift = 6;
        break;
    }
    d->client->appData.encodingsString = encodings;
    d->client->appData.useRemoteCursor = remoteCursor ? TRUE : FALSE;
    d->client->GotCursorShape = gotCursor;
    rfbClientSetClientData(d->client, &viewerTag, &m_cursor);
    d->client->appData.enableJPEG = FALSE;
}

void RfbTestViewer::setTightLevels(int compressLevel, int qualityLevel)
{
    d->client->appData.compressLevel = compressLevel;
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
    return SetFormatAndEncodings(d->client);
}

int RfbTestViewer::bytesPerPixel() const
{
    return m_format == Format::True32 ? 4 : m_format == Format::Big16 ? 2 : 1;
}

void RfbTestViewer::expectedPixel(Format format, uint32_t rgb, uint8_t* out)
{
    const uint32_t r = (rgb >> 16) & 0xFF;
    const uint32_t g = (rgb >> 8) & 0xFF;
    const uint32_t b = rgb & 0xFF;
    const auto scale = [](uint32_t v, uint32_t max) { return (v * max + 127) / 255; };
    switch (format) {
    case Format::True32: {
        const uint32_t v = (r << 16) | (g << 8) | b;
        memcpy(out, &v, 4);
        break;
    }
    case Format::Big16: {
        const uint32_t v = (scale(r, 31) << 11) | (scale(g, 63) << 5) | scale(b, 31);
        out[0] = uint8_t(v >> 8);
        out[1] = uint8_t(v);
        break;
    }
    case Format::Map8:
    case Format::True8:
        out[0] = uint8_t(scale(r, 7) | (scale(g, 7) << 3) | (scale(b, 3) << 6));
        break;
    }
}

bool RfbTestViewer::matches(const std::vector<uint32_t>& pixels) const
{
    if (d->client == nullptr || d->client->frameBuffer == nullptr) {
        return false;
    }
    const int n = bytesPerPixel();
    uint8_t expected[4];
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
        if (matches(pixels) && (!cond || cond())) {
            return true;
        }
        const int ready = WaitForMessage(d->client, 50000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(d->client))) {
            return false;
        }
    }
    return false;
}
