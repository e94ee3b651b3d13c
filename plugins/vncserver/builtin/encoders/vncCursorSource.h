#pragma once

#include <standin/CursorShapes.h>

#include "EncoderTypes.h"

class vncDesktop;

using HCURSOR = standin::cursor::Handle;

// What the cursor shape updates read from the desktop: the cursor the capture side last recorded
// and the cursor drawn in the desktop's pixel format.
namespace vncCursorSource
{

HCURSOR CurrentCursor(vncDesktop* desktop);

// Draws the cursor at width × height over magenta (colour set) or black into pixels, top row
// first, in the desktop's local format, rows of width × bytes per pixel rounded up to 4 bytes;
// under the desktop's lock. False when the cursor cannot be drawn.
BOOL GetRichCursorData(vncDesktop* desktop, BYTE* pixels, HCURSOR cursor, int width, int height, BOOL colour);

inline int PaddedRowBytes(int width, int bytesPerPixel)
{
    return (width * bytesPerPixel + 3) & ~3;
}

}
