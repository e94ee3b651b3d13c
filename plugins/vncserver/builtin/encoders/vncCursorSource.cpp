/*
 * Supplies the cursor-shape updates with the cursor to send and its pixels in the desktop's local
 * pixel format. CurrentCursor prefers the shape the capture side recorded and falls back to the
 * cursor in use. GetRichCursorData draws a given cursor over a background colour and converts each
 * drawn RGB pixel, row by row, into the desktop's format while holding the desktop's bitmap lock.
 */
#include "vncCursorSource.h"

#include <cstring>

#include "../capture/vncDesktop.h"

namespace vncCursorSource
{

HCURSOR CurrentCursor(vncDesktop* desktop)
{
    // The capture records the display's cursor; without one (no display) the shape in use.
    if (desktop != nullptr && desktop->m_cursor != 0) {
        // A recorded value that fromScreen cannot turn into a shape falls through to the cursor in
        // use, as does a null desktop.
        if (const HCURSOR shape = standin::cursor::fromScreen(desktop->m_cursor)) {
            return shape;
        }
    }
    return standin::cursor::current();
}

BOOL GetRichCursorData(vncDesktop* desktop, BYTE* pixels, HCURSOR cursor, int width, int height, BOOL colour)
{
    if (desktop == nullptr || pixels == nullptr) {
        return FALSE;
    }
    // The lock stays held until return, covering the format read below and the whole conversion.
    RecursiveMutexLock guard(desktop->m_bitmapLock);
    const rfbPixelFormat& format = desktop->m_serverInit.format;
    const int bytesPerPixel = format.bitsPerPixel / 8;
    // Depths of 8, 16, 24 and 32 bits give 1 to 4 bytes; 0 bits or more than 32 are refused before
    // anything is drawn.
    if (bytesPerPixel < 1 || bytesPerPixel > 4) {
        return FALSE;
    }
    const auto drawn = standin::cursor::draw(cursor, width, height, colour ? 0xFF00FF : 0x000000);
    if (!drawn) {
        return FALSE;
    }
    // Example: width 5 at 3 bytes per pixel is 15 bytes, rounded up to 16.
    const int rowBytes = PaddedRowBytes(width, bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        BYTE* row = pixels + size_t(y) * rowBytes;
        // Zeroing the whole row first leaves the padding bytes after the last pixel at zero.
        memset(row, 0, rowBytes);
        for (int x = 0; x < width; ++x) {
            const quint32 rgb = drawn->at(y * width + x);
            uint32_t value = 0;
            if (format.trueColour) {
                const auto channel = [](uint32_t v, uint16_t max, uint8_t shift) {
                    // Scales an 8-bit channel to 0..max with rounding, then shifts it into place:
                    // v = 128, max = 31 gives (3968 + 127) / 255 = 16.
                    return ((v * max + 127) / 255) << shift;
                };
                value = channel((rgb >> 16) & 0xFF, format.redMax, format.redShift)
                    | channel((rgb >> 8) & 0xFF, format.greenMax, format.greenShift)
                    | channel(rgb & 0xFF, format.blueMax, format.blueShift);
            } else {
                // The colour map's first entries are black and white's index bits.
                value = rgb == 0 ? 0 : 7;
            }
            // Copies the first bytesPerPixel bytes of value as they lie in memory.
            memcpy(row + x * bytesPerPixel, &value, size_t(bytesPerPixel));
        }
    }
    return TRUE;
}

}
