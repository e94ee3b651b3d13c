// LibVNCServer's encoders for the encoder benchmark, through its public API.

#include <rfb/rfb.h>

#include "bench_encoders.h"

namespace bench
{

namespace
{
void quiet(const char*, ...)
{
}
}

Result theirs(int encoding, uint32_t* frame, int Width, int Height, int compressLevel, int qualityLevel,
    int fineQuality)
{
    rfbLog = quiet;
    rfbErr = quiet;
    Drain drain;
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, argv, Width, Height, 8, 3, 4);
    screen->frameBuffer = reinterpret_cast<char*>(frame);
    rfbClientPtr client = rfbNewClient(screen, ::dup(drain.near));
    Result result{0, 0};
    if (client != nullptr) {
        client->format = screen->serverFormat;
        rfbSetTranslateFunction(client);
        client->zlibCompressLevel = compressLevel;
        client->tightCompressLevel = compressLevel;
        client->enableLastRectEncoding = TRUE;
        client->tightQualityLevel = encoding < 0 ? qualityLevel : -1;
        client->turboQualityLevel = encoding < 0 ? fineQuality : -1;
        client->turboSubsampLevel = 2;
        if (encoding < 0) {
            encoding = rfbEncodingTight;
        }
        result = measure(
            [&] {
                switch (encoding) {
                case rfbEncodingRRE:
                    rfbSendRectEncodingRRE(client, 0, 0, Width, Height);
                    break;
                case rfbEncodingCoRRE:
                    rfbSendRectEncodingCoRRE(client, 0, 0, Width, Height);
                    break;
                case rfbEncodingHextile:
                    rfbSendRectEncodingHextile(client, 0, 0, Width, Height);
                    break;
                case rfbEncodingZlib:
                    rfbSendRectEncodingZlib(client, 0, 0, Width, Height);
                    break;
                case rfbEncodingTight:
                    rfbSendRectEncodingTight(client, 0, 0, Width, Height);
                    break;
                case rfbEncodingUltra:
                    rfbSendRectEncodingUltra(client, 0, 0, Width, Height);
                    break;
                default:
                    rfbSendRectEncodingRaw(client, 0, 0, Width, Height);
                    break;
                }
                rfbSendUpdateBuf(client);
            },
            drain);
        rfbCloseClient(client);
        rfbClientConnectionGone(client);
    }
    screen->frameBuffer = nullptr;
    rfbScreenCleanup(screen);
    return result;
}

}
