#pragma once

#include <QByteArray>
#include <QList>
#include <QPoint>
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

// As grab for several areas of a buffer that holds the whole screen (destination is its top-left
// pixel, display coordinates as grab's): they are read from the display together, in one round
// trip where the display allows. False when one of them could not be read.
STANDIN_EXPORT bool grabAreas(const QList<QRect>& areas, uchar* destination, int stride);

// Copies an area of a palette screen as its 8-bit pixel values (colour indices), rows top-down,
// stride bytes apart. False for a screen whose pixels are not 8 bits wide.
STANDIN_EXPORT bool grabIndexed(const QRect& area, uchar* destination, int stride);

// Whether the grabs read the display through shared memory (MIT-SHM) rather than XGetImage.
STANDIN_EXPORT bool sharedMemoryGrabs();

// Whether the display the screen is read from went away (its X server ended, or it dropped this
// process's connection); true from then on. False while it answers, without a display, and before
// the screen was first read (the question makes no connection).
STANDIN_EXPORT bool displayLost();

// Screen coordinates put the primary monitor's top-left corner at (0, 0); a monitor left of it
// has negative x. The display's own (root window) coordinates start at the virtual screen's
// corner, which is this point in screen coordinates.
STANDIN_EXPORT QPoint virtualScreenOrigin();

// A cursor shape. Handles are the display's cursor serial numbers; ArrowCursor is the standard
// arrow, which every process has and nobody deletes.
using CursorHandle = quintptr;
constexpr CursorHandle ArrowCursor = 0x10011;

struct CursorImage
{
    CursorHandle handle = 0;
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    // Premultiplied 0xAARRGGBB per pixel, rows top-down.
    QList<quint32> pixels;
    // Only opaque black, opaque white and transparent pixels: the shape is also given as the two
    // masks of a monochrome cursor (a bit per pixel, most significant bit first, rows padded to
    // 16 bits): AND set where the screen shows through, XOR set where the cursor is white.
    bool monochrome = false;
    QByteArray andMask;
    QByteArray xorMask;
};

// The pointer's position in screen coordinates; nothing when it cannot be read.
STANDIN_EXPORT std::optional<QPoint> cursorPosition();
// The shape the display shows now (XFixes); without a display the scripted one or the arrow.
STANDIN_EXPORT std::optional<CursorImage> currentCursor();
// A shape seen before (the last few are kept) or the arrow; nothing (ErrorInvalidHandle) for an
// unknown handle.
STANDIN_EXPORT std::optional<CursorImage> cursorImage(CursorHandle handle);

// Windows of the display: top-level windows (children of the root window), by X window id.
using WindowHandle = quintptr;
// The root window; 0 without a display.
STANDIN_EXPORT WindowHandle desktopWindow();
// The window the user works in: _NET_ACTIVE_WINDOW, else the top-level window holding the input
// focus; 0 when there is none.
STANDIN_EXPORT WindowHandle foregroundWindow();
// The topmost mapped top-level window at a point (screen coordinates), else the root window.
STANDIN_EXPORT WindowHandle windowFromPoint(const QPoint& point);
// The window's rectangle in screen coordinates; nothing (ErrorInvalidWindowHandle) for an
// unknown window.
STANDIN_EXPORT std::optional<QRect> windowRect(WindowHandle window);
STANDIN_EXPORT bool windowVisible(WindowHandle window);

// The window calls of window sharing. They answer from the scripted windows when a test scripted
// some (testing::setWindows), else from the X display; without a display there are no windows.
// Whether the handle names a window.
STANDIN_EXPORT bool isWindow(WindowHandle window);
// Minimised (iconic), apart from merely invisible: the window manager's hidden state, or the
// iconic state a client asked for or its window manager gave.
STANDIN_EXPORT bool windowMinimised(WindowHandle window);
// Hidden by the compositor while shown (another virtual desktop); never so on X11.
STANDIN_EXPORT bool windowCloaked(WindowHandle window);
// The window's bounds with its frame, in screen coordinates: the rectangle grown by the frame the
// window manager announces (_NET_FRAME_EXTENTS), the plain rectangle without one; nothing
// (ErrorInvalidWindowHandle) for an unknown window.
STANDIN_EXPORT std::optional<QRect> windowFrameBounds(WindowHandle window);
// Shows a minimised window again (maps it).
STANDIN_EXPORT bool restoreWindow(WindowHandle window);
// Makes the window the one the user works in: asks the window manager (_NET_ACTIVE_WINDOW), or,
// when none runs, gives the window the input focus.
STANDIN_EXPORT bool setForegroundWindow(WindowHandle window);
// Puts the window on top of the stack.
STANDIN_EXPORT bool bringWindowToTop(WindowHandle window);

}

namespace standin::testing
{
// The screen used when there is no X display: width × height pixels (0x00RRGGBB, rows top-down);
// an empty list removes it.
STANDIN_EXPORT void setSyntheticScreen(int width, int height, const QList<quint32>& pixels);
// The bits per pixel the synthetic screen reports: 32 (the start) or 16 (5-6-5 bit fields); its
// pixels stay 0x00RRGGBB.
STANDIN_EXPORT void setSyntheticScreenDepth(int bitsPerPixel);
// The pointer position and shape used when there is no X display; a null image means the arrow.
STANDIN_EXPORT void setSyntheticCursor(const QPoint& position, const std::optional<screen::CursorImage>& image = {});
}
