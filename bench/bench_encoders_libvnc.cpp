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

Result theirs(int encoding, uint32_t* frame, int Width, int Height)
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
        result = measure(
            [&] {
                if (encoding == rfbEncodingRRE) {
                    rfbSendRectEncodingRRE(client, 0, 0, Width, Height);
                } else if (encoding == rfbEncodingCoRRE) {
                    rfbSendRectEncodingCoRRE(client, 0, 0, Width, Height);
                } else {
                    rfbSendRectEncodingRaw(client, 0, 0, Width, Height);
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
