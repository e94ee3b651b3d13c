#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

#include "Standin.h"

// Cursor shapes as the system hands them out: a handle per shape, the icon information with its
// mask and colour bitmaps, and drawing a shape at a size over a background. The shape in use is
// the one tests set (testing::setCurrentCursor); none is in use otherwise.
namespace standin::cursor
{

// 0 is no cursor.
using Handle = quintptr;

// A device-dependent bitmap: rows top-down, bytesPerRow apart (a multiple of 2, as the system
// aligns them); 1-bit rows are most significant bit leftmost, 32-bit pixels are 0x00RRGGBB.
struct Bitmap
{
    int width = 0;
    int height = 0;
    int planes = 1;
    int bitsPerPixel = 1;
    int bytesPerRow = 0;
    QByteArray bits;
};

// A monochrome cursor has no colour bitmap and a mask twice its height: the AND rows above the XOR
// rows. A colour cursor has an AND mask of its own size and a colour bitmap.
struct IconInfo
{
    int hotX = 0;
    int hotY = 0;
    Bitmap mask;
    std::optional<Bitmap> colour;
};

// Nothing (ErrorInvalidHandle) for an unknown handle.
STANDIN_EXPORT std::optional<IconInfo> iconInfo(Handle cursor);

STANDIN_EXPORT Handle current();

// The cursor drawn at width × height (stretched by nearest pixel when its size differs) over a
// background of one colour (0xRRGGBB): per pixel (background AND mask) XOR image. Rows top-down,
// 0x00RRGGBB; nothing (ErrorInvalidHandle) for an unknown handle or an empty size.
STANDIN_EXPORT std::optional<QList<quint32>> draw(Handle cursor, int width, int height, quint32 background);

// The shape the display hands out for a screen cursor handle (standin::screen::cursorImage) as a
// cursor of this facility: monochrome shapes keep their two masks, others become a colour cursor
// whose mask is set where the shape is less than half opaque. The same screen handle gives the
// same cursor; 0 when the display does not know the handle.
STANDIN_EXPORT Handle fromScreen(quintptr screenCursor);

// Bytes per row of a bitmap as the system aligns them.
STANDIN_EXPORT int alignedRowBytes(int width, int bitsPerPixel);

}

namespace standin::testing
{
// Registers a cursor shape and returns its handle.
STANDIN_EXPORT cursor::Handle addCursor(const cursor::IconInfo& info);
// The cursor in use (0 for none).
STANDIN_EXPORT void setCurrentCursor(cursor::Handle cursor);
}
