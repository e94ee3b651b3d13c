#include "standin/CursorShapes.h"

#include <map>
#include <mutex>

namespace
{

struct CursorState
{
    std::mutex lock;
    std::map<standin::cursor::Handle, standin::cursor::IconInfo> shapes;
    standin::cursor::Handle next = 0x100;
    standin::cursor::Handle current = 0;
};

CursorState& state()
{
    static CursorState s;
    return s;
}

bool bit(const standin::cursor::Bitmap& bitmap, int x, int y)
{
    const int at = y * bitmap.bytesPerRow + x / 8;
    return at < bitmap.bits.size() && (uchar(bitmap.bits[at]) & (0x80 >> (x % 8))) != 0;
}

quint32 pixel(const standin::cursor::Bitmap& bitmap, int x, int y)
{
    const int at = y * bitmap.bytesPerRow + x * 4;
    if (at + 4 > bitmap.bits.size()) {
        return 0;
    }
    const auto* p = reinterpret_cast<const uchar*>(bitmap.bits.constData() + at);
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

int alignedRowBytes(int width, int bitsPerPixel)
{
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
    const int sourceHeight = colour ? info->colour->height : info->mask.height / 2;
    if (sourceWidth <= 0 || sourceHeight <= 0) {
        setLastError(ErrorInvalidHandle);
        return std::nullopt;
    }
    QList<quint32> out;
    out.reserve(width * height);
    for (int y = 0; y < height; ++y) {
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
