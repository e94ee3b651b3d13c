#pragma once

#include <QList>
#include <QRect>

#include <optional>

#include "Standin.h"

// The screen as the capture code reads it: its format and its pixels. With an X display (DISPLAY
// set and reachable) it is that display's root window (the virtual screen of every monitor);
// without one, a synthetic screen that tests paint (testing::setSyntheticScreen).
namespace standin::screen
{

struct Format
{
    int width = 0;
    int height = 0;
    // Bits per pixel of the screen's pixels as the device reports them (24 for a 24-bit
    // true-colour X screen) and the colour depth.
    int bitsPerPixel = 0;
    int depth = 0;
    bool trueColour = true;
    quint32 redMask = 0;
    quint32 greenMask = 0;
    quint32 blueMask = 0;
    // The colours of a palette screen, 0xRRGGBB each.
    QList<quint32> palette;
};

// Nothing (ErrorInvalidHandle) when there is no screen at all.
STANDIN_EXPORT std::optional<Format> format();

// Copies an area of the screen into a 32-bit buffer (0x00RRGGBB per pixel, rows top-down,
// stride bytes apart); parts outside the screen stay as they were. False when nothing could be read.
STANDIN_EXPORT bool grab(const QRect& area, uchar* destination, int stride);

}

namespace standin::testing
{
// The screen used when there is no X display: width × height pixels (0x00RRGGBB, rows top-down);
// an empty list removes it.
STANDIN_EXPORT void setSyntheticScreen(int width, int height, const QList<quint32>& pixels);
}
