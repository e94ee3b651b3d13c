// LibVNCServer's encoders for the encoder benchmark, through its public API.

#include <rfb/rfb.h>

#include "bench_encoders.h"

namespace bench
{

const char* theirVersion()
{
    return LIBVNCSERVER_VERSION;
}

namespace
{
void quiet(const char*, ...)
{
}

// A quiet LibVNCServer screen showing the frame, whose pixels are 0x00RRGGBB as ours reads them.
rfbScreenInfoPtr benchScreen(uint32_t* frame, int width, int height)
{
    // The library's log and error hooks are pointed at the no-op so its messages stay out of the
    // benchmark's output.
    rfbLog = quiet;
    rfbErr = quiet;
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    // The 8, 3, 4 arguments give 8 bits per sample, 3 samples and 4 bytes per pixel; argv holds
    // only a program name, so no options are there to parse.
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, argv, width, height, 8, 3, 4);
    screen->frameBuffer = reinterpret_cast<char*>(frame);
    // With shifts 16, 8 and 0, a pixel 0x00112233 reads as red 0x11, green 0x22 and blue 0x33.
    screen->serverFormat.redShift = 16;
    screen->serverFormat.greenShift = 8;
    screen->serverFormat.blueShift = 0;
    return screen;
}

// What the new client sent, without the protocol version it greets the viewer with first.
void keepFirstFrame(Drain& drain, std::string* firstFrame)
{
    if (firstFrame != nullptr) {
        *firstFrame = drain.Finish();
        // The greeting "RFB xxx.yyy\n" is 12 bytes, so erasing 12 bytes leaves only the encoded
        // update; output that does not start with "RFB " is kept whole.
        if (firstFrame->compare(0, 4, "RFB ") == 0) {
            firstFrame->erase(0, 12);
        }
    }
}

// One rectangle through LibVNCServer's encoder of that RFB number (raw for any other).
void sendRect(rfbClientPtr client, int encoding, int x, int y, int width, int height)
{
    // Codes not listed here go to raw; theirs turns a negative code into Tight before this is
    // reached.
    switch (encoding) {
    case rfbEncodingRRE:
        rfbSendRectEncodingRRE(client, x, y, width, height);
        break;
    case rfbEncodingCoRRE:
        rfbSendRectEncodingCoRRE(client, x, y, width, height);
        break;
    case rfbEncodingHextile:
        rfbSendRectEncodingHextile(client, x, y, width, height);
        break;
    case rfbEncodingZlib:
        rfbSendRectEncodingZlib(client, x, y, width, height);
        break;
    case rfbEncodingTight:
        rfbSendRectEncodingTight(client, x, y, width, height);
        break;
    case rfbEncodingUltra:
        rfbSendRectEncodingUltra(client, x, y, width, height);
        break;
    default:
        rfbSendRectEncodingRaw(client, x, y, width, height);
        break;
    }
}
}

Result theirs(int encoding, uint32_t* frame, int Width, int Height, int compressLevel, int qualityLevel,
    int fineQuality, std::string* firstFrame)
{
    // dup gives the client a descriptor of its own, which closing the client closes, while
    // drain.near stays open.
    Drain drain(firstFrame != nullptr);
    rfbScreenInfoPtr screen = benchScreen(frame, Width, Height);
    rfbClientPtr client = rfbNewClient(screen, ::dup(drain.near));
    // Stays {0, 0} when the client cannot be created.
    Result result{0, 0};
    if (client != nullptr) {
        // The viewer's format as ours gets it: depth 24 (the screen's own says 32).
        client->format = screen->serverFormat;
        client->format.depth = 24;
        // Runs after the format is set, so the translation targets depth 24 rather than the
        // screen's own.
        rfbSetTranslateFunction(client);
        client->zlibCompressLevel = compressLevel;
        client->tightCompressLevel = compressLevel;
        client->enableLastRectEncoding = TRUE;
        // A negative encoding means Tight with quality: for example, encoding -1 with quality 5
        // runs rfbEncodingTight at tightQualityLevel 5, while any listed encoding gets -1 for both
        // levels.
        client->tightQualityLevel = encoding < 0 ? qualityLevel : -1;
        client->turboQualityLevel = encoding < 0 ? fineQuality : -1;
        client->turboSubsampLevel = 2;
        if (encoding < 0) {
            encoding = rfbEncodingTight;
        }
        // One full-screen rectangle, then rfbSendUpdateBuf writes the buffered bytes to the drain.
        const auto encodeFrame = [&] {
            sendRect(client, encoding, 0, 0, Width, Height);
            rfbSendUpdateBuf(client);
        };
        // Keeping the first frame encodes once and skips timing; otherwise measure drives the
        // repeated encodes against the drain.
        if (firstFrame != nullptr) {
            encodeFrame();
        } else {
            result = measure(encodeFrame, drain);
        }
        // The client's descriptor is closed before the drain is finished, so the kept output holds
        // everything written.
        rfbCloseClient(client);
        rfbClientConnectionGone(client);
    }
    keepFirstFrame(drain, firstFrame);
    // The frame belongs to the caller; the pointer is dropped before the screen is cleaned up.
    screen->frameBuffer = nullptr;
    rfbScreenCleanup(screen);
    return result;
}

// Like theirs, but with the client's pixel format taken from format, quality levels off, and each
// frame made of the given areas.
Result theirsAreas(int encoding, uint32_t* frame, int Width, int Height, int compressLevel, const PixelSpec& format,
    const std::vector<Area>& areas, std::string* firstFrame)
{
    Drain drain(firstFrame != nullptr);
    rfbScreenInfoPtr screen = benchScreen(frame, Width, Height);
    rfbClientPtr client = rfbNewClient(screen, ::dup(drain.near));
    Result result{0, 0};
    if (client != nullptr) {
        client->format.bitsPerPixel = uint8_t(format.bitsPerPixel);
        client->format.depth = uint8_t(format.depth);
        client->format.bigEndian = format.bigEndian ? TRUE : FALSE;
        client->format.trueColour = format.trueColour ? TRUE : FALSE;
        client->format.redMax = uint16_t(format.redMax);
        client->format.greenMax = uint16_t(format.greenMax);
        client->format.blueMax = uint16_t(format.blueMax);
        client->format.redShift = uint8_t(format.redShift);
        client->format.greenShift = uint8_t(format.greenShift);
        client->format.blueShift = uint8_t(format.blueShift);
        rfbSetTranslateFunction(client);
        client->zlibCompressLevel = compressLevel;
        client->tightCompressLevel = compressLevel;
        client->enableLastRectEncoding = TRUE;
        client->tightQualityLevel = -1;
        client->turboQualityLevel = -1;
        const auto encodeFrame = [&] {
            // All areas go into one update that is flushed once; with no areas, only the flush
            // happens.
            for (const auto& a : areas) {
                sendRect(client, encoding, a.x, a.y, a.width, a.height);
            }
            rfbSendUpdateBuf(client);
        };
        if (firstFrame != nullptr) {
            encodeFrame();
        } else {
            result = measure(encodeFrame, drain);
        }
        rfbCloseClient(client);
        rfbClientConnectionGone(client);
    }
    keepFirstFrame(drain, firstFrame);
    screen->frameBuffer = nullptr;
    rfbScreenCleanup(screen);
    return result;
}

}
