#pragma once

// Screenshots of private X servers for tests that compare what a viewer shows with what it serves.
// Include after every Qt header (Xlib's names).

#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "XlibAfterQt.h"
#include "XvfbServer.h"

namespace DisplayShots
{

// A connection to that server (its own authority file), null when it cannot be opened.
inline Display* open(const XvfbServer& server)
{
    const auto previous = qgetenv("XAUTHORITY");
    qputenv("XAUTHORITY", server.authorityFile().toLocal8Bit());
    Display* display = XOpenDisplay(server.display().toLocal8Bit().constData());
    qputenv("XAUTHORITY", previous);
    return display;
}

struct Shot
{
    int width = 0;
    int height = 0;
    // 0x00RRGGBB, rows of width pixels.
    std::vector<uint32_t> pixels;

    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// The area of the window (root when 0) as it is on the screen now; empty when it cannot be read.
inline Shot grab(Display* display, unsigned long window = 0, int x = 0, int y = 0, int width = 0, int height = 0)
{
    Shot shot;
    const Window target = window ? window : DefaultRootWindow(display);
    if (width <= 0 || height <= 0) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, target, &attributes)) {
            return shot;
        }
        width = attributes.width - x;
        height = attributes.height - y;
    }
    XImage* image = XGetImage(display, target, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) {
        return shot;
    }
    shot.width = width;
    shot.height = height;
    shot.pixels.resize(size_t(width) * size_t(height));
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            shot.pixels[size_t(row) * size_t(width) + size_t(column)] = uint32_t(XGetPixel(image, column, row)) & 0xffffff;
        }
    }
    XDestroyImage(image);
    return shot;
}

// How many pixels of picture differ from the shot's pixels at the offset (outside counts as different).
inline int differences(const Shot& shot, int offsetX, int offsetY, const Shot& picture)
{
    int count = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const int sx = offsetX + x;
            const int sy = offsetY + y;
            if (sx >= shot.width || sy >= shot.height || shot.at(sx, sy) != picture.at(x, y)) {
                ++count;
            }
        }
    }
    return count;
}

// Where the picture appears in the shot: among the places where its top left 128 x 48 pixels
// appear, the one with the fewest differences; -1 when the corner appears nowhere. offsetX/Y get
// that place.
inline int bestMatch(const Shot& shot, const Shot& picture, int& offsetX, int& offsetY)
{
    const int patchWidth = qMin(128, picture.width);
    const int patchHeight = qMin(48, picture.height);
    int best = -1;
    for (int y = 0; y + patchHeight <= shot.height; ++y) {
        for (int x = 0; x + patchWidth <= shot.width; ++x) {
            bool same = true;
            for (int j = 0; j < patchHeight && same; ++j) {
                same = std::equal(&picture.pixels[size_t(j) * size_t(picture.width)],
                                  &picture.pixels[size_t(j) * size_t(picture.width) + size_t(patchWidth)],
                                  &shot.pixels[size_t(y + j) * size_t(shot.width) + size_t(x)]);
            }
            if (!same) {
                continue;
            }
            const int count = differences(shot, x, y, picture);
            if (best < 0 || count < best) {
                best = count;
                offsetX = x;
                offsetY = y;
                if (best == 0) {
                    return 0;
                }
            }
        }
    }
    return best;
}

}
