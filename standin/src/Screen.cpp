#include <QMutex>

#include <cstring>
#include <optional>

#include "State.h"
#include "standin/Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "X11Errors.h"

namespace standin::screen
{

namespace
{

using namespace detail::x11;

// One connection for the process's captures, opened on first use.
struct Screen
{
    QMutex mutex;
    Display* display = nullptr;
    bool tried = false;
    int syntheticWidth = 0;
    int syntheticHeight = 0;
    QList<quint32> synthetic;

    Display* connection()
    {
        if (!tried) {
            tried = true;
            if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
                display = XOpenDisplay(nullptr);
                if (display) {
                    XSetIOErrorExitHandler(display, survive, nullptr);
                }
            }
        }
        return display;
    }
};

Screen& screenState()
{
    static Screen instance;
    return instance;
}

int maskShift(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}

std::optional<Format> format()
{
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    Format result;
    if (auto* display = s.connection()) {
        const int number = DefaultScreen(display);
        auto* visual = DefaultVisual(display, number);
        result.width = DisplayWidth(display, number);
        result.height = DisplayHeight(display, number);
        result.depth = DefaultDepth(display, number);
        int formatCount = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(display, &formatCount);
        result.bitsPerPixel = result.depth;
        for (int i = 0; i < formatCount; ++i) {
            if (formats[i].depth == result.depth) {
                result.bitsPerPixel = formats[i].bits_per_pixel;
            }
        }
        if (formats) {
            XFree(formats);
        }
        // A 24-bit screen kept in 32-bit pixels reports itself as the 24 bits it shows.
        if (result.depth == 24 && result.bitsPerPixel == 32) {
            result.bitsPerPixel = 24;
        }
        result.trueColour = visual->c_class == TrueColor || visual->c_class == DirectColor;
        result.redMask = quint32(visual->red_mask);
        result.greenMask = quint32(visual->green_mask);
        result.blueMask = quint32(visual->blue_mask);
        if (!result.trueColour) {
            const int entries = qMin(visual->map_entries, 256);
            QList<XColor> colours(entries);
            for (int i = 0; i < entries; ++i) {
                colours[i].pixel = ulong(i);
            }
            XQueryColors(display, DefaultColormap(display, number), colours.data(), entries);
            for (const auto& colour : colours) {
                result.palette.append((quint32(colour.red >> 8) << 16) | (quint32(colour.green >> 8) << 8) |
                                      quint32(colour.blue >> 8));
            }
        }
        return result;
    }
    if (!s.synthetic.isEmpty()) {
        result.width = s.syntheticWidth;
        result.height = s.syntheticHeight;
        result.bitsPerPixel = 32;
        result.depth = 24;
        result.redMask = 0xFF0000;
        result.greenMask = 0x00FF00;
        result.blueMask = 0x0000FF;
        return result;
    }
    return detail::fail(ErrorInvalidHandle, std::optional<Format>());
}

bool grab(const QRect& area, uchar* destination, int stride)
{
    auto& s = screenState();
    QMutexLocker locker(&s.mutex);
    if (area.isEmpty() || destination == nullptr) {
        return false;
    }
    if (auto* display = s.connection()) {
        const int number = DefaultScreen(display);
        const QRect screenRect(0, 0, DisplayWidth(display, number), DisplayHeight(display, number));
        const QRect part = area.intersected(screenRect);
        if (part.isEmpty()) {
            return false;
        }
        t_failed = false;
        const auto previous = XSetErrorHandler(noteError);
        XImage* image = XGetImage(display, RootWindow(display, number), part.x(), part.y(), uint(part.width()),
                                  uint(part.height()), AllPlanes, ZPixmap);
        XSync(display, False);
        XSetErrorHandler(previous);
        if (image == nullptr || t_failed) {
            if (image) {
                XDestroyImage(image);
            }
            return detail::fail(ErrorInvalidHandle, false);
        }
        const int redShift = maskShift(image->red_mask);
        const int greenShift = maskShift(image->green_mask);
        const int blueShift = maskShift(image->blue_mask);
        const auto scale = [](unsigned long value, unsigned long mask, int shift) {
            const unsigned long maximum = mask >> shift;
            return maximum == 0 ? 0u : quint32((value & mask) >> shift) * 255u / quint32(maximum);
        };
        for (int y = 0; y < part.height(); ++y) {
            auto* row = reinterpret_cast<quint32*>(destination + qsizetype(part.y() - area.y() + y) * stride) +
                        (part.x() - area.x());
            if (image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                image->blue_mask == 0xFF && image->byte_order == LSBFirst) {
                const auto* source = reinterpret_cast<const quint32*>(image->data + qsizetype(y) * image->bytes_per_line);
                for (int x = 0; x < part.width(); ++x) {
                    row[x] = source[x] & 0xFFFFFF;
                }
                continue;
            }
            for (int x = 0; x < part.width(); ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                row[x] = (scale(pixel, image->red_mask, redShift) << 16) |
                         (scale(pixel, image->green_mask, greenShift) << 8) | scale(pixel, image->blue_mask, blueShift);
            }
        }
        XDestroyImage(image);
        return true;
    }
    if (!s.synthetic.isEmpty()) {
        const QRect part = area.intersected(QRect(0, 0, s.syntheticWidth, s.syntheticHeight));
        if (part.isEmpty()) {
            return false;
        }
        for (int y = 0; y < part.height(); ++y) {
            const auto* source = s.synthetic.constData() + qsizetype(part.y() + y) * s.syntheticWidth + part.x();
            auto* row = reinterpret_cast<quint32*>(destination + qsizetype(part.y() - area.y() + y) * stride) +
                        (part.x() - area.x());
            for (int x = 0; x < part.width(); ++x) {
                row[x] = source[x] & 0xFFFFFF;
            }
        }
        return true;
    }
    return detail::fail(ErrorInvalidHandle, false);
}

}

namespace standin::testing
{

void setSyntheticScreen(int width, int height, const QList<quint32>& pixels)
{
    auto& s = screen::screenState();
    QMutexLocker locker(&s.mutex);
    const bool valid = width > 0 && height > 0 && pixels.size() == qsizetype(width) * height;
    s.syntheticWidth = valid ? width : 0;
    s.syntheticHeight = valid ? height : 0;
    s.synthetic = valid ? pixels : QList<quint32>();
}

}
