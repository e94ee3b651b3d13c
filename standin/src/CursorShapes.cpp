/*
 * Keeps a registry of cursor shapes under handles counted up from 0x100, plus the current cursor
 * handle, all under one mutex in a function-local singleton. fromScreen turns a screen cursor into
 * a registered shape once and caches the handle. draw renders any registered shape into RGB pixels
 * by masking over a background colour with AND and XOR bits. Monochrome shapes use a mask twice
 * the cursor height, with the AND half above the XOR half; colour shapes use a one-bit mask plus a
 * 32-bit colour bitmap.
 */
#include "standin/CursorShapes.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "standin/Screen.h"

namespace
{

struct CursorState
{
    std::mutex lock;
    std::map<standin::cursor::Handle, standin::cursor::IconInfo> shapes;
    standin::cursor::Handle next = 0x100;
    standin::cursor::Handle current = 0;
    // Screen cursor handles already turned into shapes here.
    std::map<quintptr, standin::cursor::Handle> fromScreen;
};

CursorState& state()
{
    static CursorState s;
    return s;
}

bool bit(const standin::cursor::Bitmap& bitmap, int x, int y)
{
    const int at = y * bitmap.bytesPerRow + x / 8;
    // Bits run from the most significant one: x = 10 reads byte 1 of its row with 0x80 >> 2 =
    // 0x20. Bits past the end of the data read as 0.
    return at < bitmap.bits.size() && (uchar(bitmap.bits[at]) & (0x80 >> (x % 8))) != 0;
}

quint32 pixel(const standin::cursor::Bitmap& bitmap, int x, int y)
{
    const int at = y * bitmap.bytesPerRow + x * 4;
    if (at + 4 > bitmap.bits.size()) {
        return 0;
    }
    const auto* p = reinterpret_cast<const uchar*>(bitmap.bits.constData() + at);
    // Bytes 0 to 2 of the 4-byte pixel become the low to high bytes of the result; the fourth byte
    // is ignored, and pixels past the data read as 0.
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16);
}

}

namespace standin::cursor
{

std::optional<IconInfo> iconInfo(Handle cursor)
{
    std::lock_guard<std::mutex> guard(state().lock);
    const auto found = state().shapes.find(cursor);
    if (found == state().shapes.end()) {
        setLastError(ErrorInvalidHandle);
        return std::nullopt;
    }
    return found->second;
}

Handle current()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().current;
}

Handle fromScreen(quintptr screenCursor)
{
    {
        std::lock_guard<std::mutex> guard(state().lock);
        const auto found = state().fromScreen.find(screenCursor);
        if (found != state().fromScreen.end()) {
            return found->second;
        }
    }
    // The image is fetched and converted without the lock, which is taken again only to store the
    // handle.
    const auto image = standin::screen::cursorImage(screenCursor);
    if (!image || image->width <= 0 || image->height <= 0) {
        return 0;
    }
    IconInfo info;
    info.hotX = image->hotX;
    info.hotY = image->hotY;
    const int maskRow = alignedRowBytes(image->width, 1);
    if (image->monochrome) {
        // The AND and XOR masks are stacked in one bitmap of twice the height, the layout draw
        // reads for monochrome shapes.
        info.mask = Bitmap{image->width, image->height * 2, 1, 1, maskRow, image->andMask + image->xorMask};
    } else {
        info.mask = Bitmap{image->width, image->height, 1, 1, maskRow, QByteArray(maskRow * image->height, '\0')};
        Bitmap colour{image->width, image->height, 1, 32, image->width * 4, QByteArray(image->width * 4 * image->height, '\0')};
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const quint32 argb = image->pixels.value(y * image->width + x);
                const quint32 alpha = argb >> 24;
                // Pixels below half opacity get their AND bit set and colour 0, so draw shows the
                // background there.
                if (alpha < 128) {
                    info.mask.bits[y * maskRow + x / 8] = char(uchar(info.mask.bits[y * maskRow + x / 8]) | (0x80 >> (x % 8)));
                    continue;
                }
                // Premultiplied colours back to plain ones.
                auto* p = reinterpret_cast<uchar*>(colour.bits.data() + y * colour.bytesPerRow + x * 4);
                for (int channel = 0; channel < 3; ++channel) {
                    // Alpha is at least 128 here, so the division is defined; a premultiplied 0x80
                    // at alpha 0x80 gives 0x80 * 255 / 0x80 = 255, and min caps anything that
                    // would go past 255.
                    p[channel] = uchar(std::min<quint32>(255, ((argb >> (8 * channel)) & 0xFF) * 255 / alpha));
                }
            }
        }
        info.colour = colour;
    }
    const Handle handle = testing::addCursor(info);
    std::lock_guard<std::mutex> guard(state().lock);
    // Shapes come and go; a long session keeps only the recent ones known.
    if (state().fromScreen.size() > 64) {
        for (const auto& entry : state().fromScreen) {
            state().shapes.erase(entry.second);
        }
        state().fromScreen.clear();
    }
    state().fromScreen[screenCursor] = handle;
    return handle;
}

int alignedRowBytes(int width, int bitsPerPixel)
{
    // Rows are padded to whole 16-bit words: width 17 at 1 bit gives (17 + 15) / 16 * 2 = 4 bytes.
    return (width * bitsPerPixel + 15) / 16 * 2;
}

std::optional<QList<quint32>> draw(Handle cursor, int width, int height, quint32 background)
{
    const auto info = iconInfo(cursor);
    if (!info || width <= 0 || height <= 0) {
        setLastError(ErrorInvalidHandle);
        return std::nullopt;
    }
    const bool colour = info->colour.has_value() && info->colour->width > 0 && info->colour->height > 0;
    const int sourceWidth = colour ? info->colour->width : info->mask.width;
    // A monochrome mask holds the AND and XOR halves, so the image is half the mask height.
    const int sourceHeight = colour ? info->colour->height : info->mask.height / 2;
    if (sourceWidth <= 0 || sourceHeight <= 0) {
        setLastError(ErrorInvalidHandle);
        return std::nullopt;
    }
    QList<quint32> out;
    out.reserve(width * height);
    for (int y = 0; y < height; ++y) {
        // Nearest-neighbour scaling: with a source height of 32 and a target height of 64, y = 10
        // samples row 5.
        const int sy = y * sourceHeight / height;
        for (int x = 0; x < width; ++x) {
            const int sx = x * sourceWidth / width;
            const bool andBit = sy < info->mask.height && sx < info->mask.width && bit(info->mask, sx, sy);
            quint32 image = 0;
            if (colour) {
                image = pixel(*info->colour, sx, sy);
            } else if (bit(info->mask, sx, sy + sourceHeight)) {
                image = 0xFFFFFF;
            }
            // A set AND bit keeps the background and a clear one gives black, then the image is
            // XORed in; a set AND bit with a white XOR pixel inverts the background.
            out.append(((andBit ? background : 0) ^ image) & 0xFFFFFF);
        }
    }
    return out;
}

}

namespace standin::testing
{

cursor::Handle addCursor(const cursor::IconInfo& info)
{
    std::lock_guard<std::mutex> guard(state().lock);
    const cursor::Handle handle = state().next++;
    state().shapes[handle] = info;
    return handle;
}

void setCurrentCursor(cursor::Handle cursor)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().current = cursor;
}

}
