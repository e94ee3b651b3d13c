/*
 * Checks vncDesktop on a 24-bit 1024 × 768 Xvfb whose root window shows patternPixel, so expected
 * pixels can be computed instead of read back: the pixel format and screen info, full and partial
 * grabs, the framebuffer's grab-and-compare, cursor blending and window-move detection.
 * initTestCase starts the server, exports its display and paints the pattern; every test uses the
 * shared m_display. The format-conversion and palette tests fill vncDesktop's bitmap header by
 * hand and run its format steps without reading the screen.
 */
#include <QtTest>

#include <memory>

#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "capture/vncDesktop.h"
#include "server/vncServer.h"
#include "standin/Screen.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include "XlibAfterQt.h"

// The ARGB32 standard format is the one with an alpha channel, which the cursor picture needs for
// its half-transparent border.
XRenderPictFormat* XRenderFindStandardFormatArgb(Display* display)
{
    return XRenderFindStandardFormat(display, PictStandardARGB32);
}

namespace
{

constexpr int Width = 1024;
constexpr int Height = 768;

quint32 patternPixel(int x, int y)
{
    // Red is (7x + y) & 0xFF, green (3y) & 0xFF, blue (x ^ y) & 0xFF; for (700, 5): 4905 & 0xFF =
    // 0x29, 15 = 0x0F and 697 & 0xFF = 0xB9, so 0x290FB9.
    return (quint32((x * 7 + y) & 0xFF) << 16) | (quint32((y * 3) & 0xFF) << 8) | quint32((x ^ y) & 0xFF);
}

// A 20 × 20 cursor: an opaque red square with a half-transparent blue border, hot spot (3, 4).
Cursor XcursorImageLike(Display* display)
{
    // Depth 32 with no visual; calloc starts every pixel at zero.
    auto* image = XCreateImage(display, nullptr, 32, ZPixmap, 0, nullptr, 20, 20, 32, 0);
    image->data = static_cast<char*>(calloc(size_t(image->bytes_per_line) * 20, 1));
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            // The border is three pixels wide on each side of the 20-pixel square: columns and
            // rows 0 to 2 and 17 to 19.
            const bool border = x < 3 || y < 3 || x >= 17 || y >= 17;
            XPutPixel(image, x, y, border ? 0x80000080 : 0xFFFF0000);
        }
    }
    const auto root = DefaultRootWindow(display);
    // An ARGB32 picture needs a depth-32 drawable, so the image goes into a 32-bit pixmap first.
    const Pixmap pixmap = XCreatePixmap(display, root, 20, 20, 32);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, 20, 20);
    XFreeGC(display, gc);
    XDestroyImage(image);
    auto* format = XRenderFindStandardFormatArgb(display);
    const Picture picture = XRenderCreatePicture(display, pixmap, format, 0, nullptr);
    const Cursor cursor = XRenderCreateCursor(display, picture, 3, 4);
    // The cursor holds its own copy, so the picture and pixmap can be freed at once.
    XRenderFreePicture(display, picture);
    XFreePixmap(display, pixmap);
    return cursor;
}

}

class DesktopFormatTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_xvfb = std::make_unique<XvfbServer>(Width, Height, 24);
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        m_xvfb->exportToEnvironment();
        m_display = XOpenDisplay(nullptr);
        QVERIFY(m_display);

        // A known picture on the root window.
        const int screen = DefaultScreen(m_display);
        // Depth 24 with a 32-bit pad: four bytes per pixel, 4096 bytes per row.
        auto* image = XCreateImage(m_display, DefaultVisual(m_display, screen), 24, ZPixmap, 0, nullptr, Width, Height, 32, 0);
        QVERIFY(image);
        image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * Height));
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                XPutPixel(image, x, y, patternPixel(x, y));
            }
        }
        const auto root = RootWindow(m_display, screen);
        XPutImage(m_display, root, DefaultGC(m_display, screen), image, 0, 0, 0, 0, Width, Height);
        XSync(m_display, False);
        XDestroyImage(image);
    }

    void cleanupTestCase()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_xvfb.reset();
    }

    void twentyFourBitScreenIsServedAs32Bits()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        rfbServerInitMsg info{};
        desktop.CopyScreenInfo(&info);
        QCOMPARE(int(info.framebufferWidth), Width);
        QCOMPARE(int(info.framebufferHeight), Height);
        QCOMPARE(int(info.format.bitsPerPixel), 32);
        // The 24-bit screen is handed out as 32 bits per pixel with depth 24, red in bits 16 to
        // 23.
        QCOMPARE(int(info.format.depth), 24);
        QCOMPARE(int(info.format.trueColour), 1);
        QCOMPARE(int(info.format.bigEndian), 0);
        QCOMPARE(int(info.format.redShift), 16);
        QCOMPARE(int(info.format.greenShift), 8);
        QCOMPARE(int(info.format.blueShift), 0);
        QCOMPARE(int(info.format.redMax), 255);
        QCOMPARE(int(info.format.greenMax), 255);
        QCOMPARE(int(info.format.blueMax), 255);
        QCOMPARE(desktop.m_bytesPerRow, Width * 4);
        // 1024 × 768 × 4 = 3,145,728 bytes.
        QCOMPARE(desktop.FrameBufferBytes(), Width * Height * 4);
    }

    void grabEqualsTheScreen()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        QVERIFY(desktop.CaptureScreen(rfb::Rect(0, 0, Width, Height)));

        auto* screenImage = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        QVERIFY(screenImage);
        const auto* bits = reinterpret_cast<const quint32*>(desktop.Bits());
        int mismatches = 0;
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                // The top byte of a grabbed pixel is not checked; only the 24 colour bits are
                // compared.
                const auto expected = quint32(XGetPixel(screenImage, x, y)) & 0xFFFFFF;
                mismatches += (bits[y * Width + x] & 0xFFFFFF) != expected ? 1 : 0;
            }
        }
        XDestroyImage(screenImage);
        QCOMPARE(mismatches, 0);
        // One full 32-bit value: patternPixel(700, 5) is 0x290FB9, so the grab must leave the top
        // byte zero here.
        QCOMPARE(bits[5 * Width + 700], patternPixel(700, 5));

        // A part of the screen lands at its place in the bitmap and leaves the rest alone.
        auto* writable = const_cast<quint32*>(bits);
        // Two pixels are spoiled by hand: (200, 100) lies inside the next grab's rectangle and
        // must be restored, (10, 10) lies outside it and must keep its spoiled value.
        writable[100 * Width + 200] = 0x123456;
        writable[10 * Width + 10] = 0x654321;
        QVERIFY(desktop.CaptureScreen(rfb::Rect(190, 90, 230, 120)));
        QCOMPARE(bits[100 * Width + 200], patternPixel(200, 100));
        QCOMPARE(bits[10 * Width + 10], quint32(0x654321));
    }

    void grabAndCompareFillTheFrame()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        QVERIFY(desktop.m_buffer.SetDesktop(&desktop));
        const rfb::Region2D screen(0, 0, Width, Height);
        desktop.m_buffer.GrabRegion(screen, false, true);
        rfb::Region2D changed;
        rfb::Region2D cached;
        // The first check after a full grab reports the whole screen as changed.
        desktop.m_buffer.CheckRegion(changed, cached, screen, true);
        QVERIFY(changed == screen);

        auto* screenImage = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        QVERIFY(screenImage);
        const auto* frame = reinterpret_cast<const quint32*>(desktop.m_buffer.Frame());
        int mismatches = 0;
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                mismatches += (frame[y * Width + x] & 0xFFFFFF) != (quint32(XGetPixel(screenImage, x, y)) & 0xFFFFFF) ? 1 : 0;
            }
        }
        XDestroyImage(screenImage);
        QCOMPARE(mismatches, 0);

        // A 40 x 30 rectangle drawn on the screen is found as exactly the blocks it touches.
        const int number = DefaultScreen(m_display);
        auto* gc = DefaultGC(m_display, number);
        XSetForeground(m_display, gc, 0x00FF7F);
        XFillRectangle(m_display, DefaultRootWindow(m_display), gc, 100, 50, 40, 30);
        XSync(m_display, False);
        desktop.m_buffer.SetCompareSlices(1);
        desktop.m_buffer.GrabRegion(screen, false, true);
        changed.clear();
        desktop.m_buffer.CheckRegion(changed, cached, screen);
        rfb::Region2D blocks;
        // The rectangle spans x 100 to 140 and y 50 to 80, which touches block columns 96 and 128
        // and block rows 32 and 64: four 32 × 32 blocks, 96..160 × 32..96.
        for (int y = 32; y < 96; y += 32) {
            for (int x = 96; x < 160; x += 32) {
                blocks.assign_union(rfb::Region2D(x, y, x + 32, y + 32));
            }
        }
        QVERIFY(changed == blocks);
    }

    void grabsUseSharedMemory()
    {
        QVERIFY(standin::screen::sharedMemoryGrabs());
    }

    void cursorDrawnIntoTheBitmapIsTheDisplaysCursor()
    {
        const int number = DefaultScreen(m_display);
        // A cursor of our own with half-transparent pixels, on the root window.
        const auto made = XcursorImageLike(m_display);
        XDefineCursor(m_display, RootWindow(m_display, number), made);
        // With the pointer at (300, 200), the cursor's top-left is that point minus the hot spot
        // XFixes reports.
        XWarpPointer(m_display, 0, RootWindow(m_display, number), 0, 0, 0, 0, 300, 200);
        XSync(m_display, False);

        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        QVERIFY(desktop.CaptureScreen(rfb::Rect(0, 0, Width, Height)));
        const auto current = standin::screen::currentCursor();
        QVERIFY(current);
        // The desktop draws the cursor whose handle it was given, so it is taken from the
        // display's current cursor.
        desktop.SetCursorHandle(current->handle);
        desktop.DrawCursorIntoBitmap(desktop.m_dibBits, desktop.FrameBufferBytes());

        auto* fixes = XFixesGetCursorImage(m_display);
        QVERIFY(fixes);
        const int left = 300 - fixes->xhot;
        const int top = 200 - fixes->yhot;
        // The rectangle is at least 32 × 32: a 20 × 20 image with hot spot (3, 4) gives (297, 196,
        // 329, 228).
        QCOMPARE(desktop.GetCursorRect(), rfb::Rect(left, top, left + std::max(32, int(fixes->width)),
                                                    top + std::max(32, int(fixes->height))));
        const auto* bits = reinterpret_cast<const quint32*>(desktop.Bits());
        int mismatches = 0;
        int drawn = 0;
        for (int y = 0; y < fixes->height; ++y) {
            for (int x = 0; x < fixes->width; ++x) {
                const auto cursor = quint32(fixes->pixels[y * fixes->width + x]);
                const quint32 under = patternPixel(left + x, top + y);
                const quint32 alpha = cursor >> 24;
                quint32 expected = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    // XFixes pixels are premultiplied ARGB, so each channel is the cursor's value
                    // plus the screen's scaled by (255 − alpha) / 255, capped at 255; alpha 0
                    // leaves the pattern, alpha 255 shows the cursor.
                    expected |= std::min(255u, ((cursor >> shift) & 0xFF) + ((under >> shift) & 0xFF) * (255 - alpha) / 255)
                                << shift;
                }
                // Counting drawn pixels keeps the test from passing on a cursor that drew nothing.
                drawn += alpha != 0 ? 1 : 0;
                mismatches += (bits[(top + y) * Width + left + x] & 0xFFFFFF) != expected ? 1 : 0;
            }
        }
        XFree(fixes);
        QVERIFY(drawn > 0);
        QCOMPARE(mismatches, 0);
        XUndefineCursor(m_display, RootWindow(m_display, number));
        XFreeCursor(m_display, made);
        XSync(m_display, False);
    }

    void draggedWindowIsOneCopy()
    {
        const int number = DefaultScreen(m_display);
        const auto window = XCreateSimpleWindow(m_display, RootWindow(m_display, number), 200, 150, 120, 80, 0, 0, 0xFFFFFF);
        XMapRaised(m_display, window);
        XSync(m_display, False);
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        XSync(m_display, False);

        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        rfb::SimpleUpdateTracker tracker(true);
        // Becoming the foreground window is no move; standing still neither.
        QVERIFY(!desktop.DetectWindowMove(tracker));
        QCOMPARE(desktop.m_lastForegroundRect, rfb::Rect(200, 150, 320, 230));
        QVERIFY(!desktop.DetectWindowMove(tracker));

        XMoveWindow(m_display, window, 217, 150);
        XSync(m_display, False);
        // A move of 17 pixels to the right is reported as one copy of the window's new rectangle
        // with delta (17, 0), and nothing as changed.
        QVERIFY(desktop.DetectWindowMove(tracker));
        QVERIFY(tracker.copied_region() == rfb::Region2D(217, 150, 337, 230));
        QCOMPARE(tracker.delta(), rfb::Point(17, 0));
        QVERIFY(tracker.changed_region().is_empty());

        // Moved partly off the left edge: no copy.
        XMoveWindow(m_display, window, -10, 150);
        XSync(m_display, False);
        rfb::SimpleUpdateTracker other(true);
        QVERIFY(!desktop.DetectWindowMove(other));
        QVERIFY(other.is_empty());
        XDestroyWindow(m_display, window);
        XSync(m_display, False);
    }

    void screenInfoBeforeAnyViewer()
    {
        vncServer server;
        int width = 0;
        int height = 0;
        int depth = 0;
        server.GetScreenInfo(width, height, depth);
        QCOMPARE(width, Width);
        QCOMPARE(height, Height);
        // Before any viewer the depth given is the served 32 bits per pixel, not the screen's 24.
        QCOMPARE(depth, 32);
    }

    void formatConversions_data()
    {
        QTest::addColumn<int>("bitCount");
        QTest::addColumn<int>("compression");
        QTest::addColumn<QList<uint>>("masks");
        QTest::addColumn<int>("trueColour");
        // bits per pixel, depth, true colour, shifts, maxima
        QTest::addColumn<QList<int>>("expected");

        // Both 24 and 32 bits come out as 32 bits per pixel with 8-bit channels.
        QTest::newRow("24 bit") << 24 << 0 << QList<uint>{} << 1 << QList<int>{32, 24, 1, 16, 8, 0, 255, 255, 255};
        QTest::newRow("32 bit") << 32 << 0 << QList<uint>{} << 1 << QList<int>{32, 24, 1, 16, 8, 0, 255, 255, 255};
        // Sixteen bits without masks give five bits per channel: shifts 10, 5, 0 and maxima 31.
        QTest::newRow("16 bit RGB") << 16 << 0 << QList<uint>{} << 1 << QList<int>{16, 16, 1, 10, 5, 0, 31, 31, 31};
        // With compression 3, the masks placed in the colour table decide the layout: green's
        // 0x07E0 gives six bits, maximum 63, at shift 5.
        QTest::newRow("16 bit fields") << 16 << 3 << QList<uint>{0xF800, 0x07E0, 0x001F} << 1
                                       << QList<int>{16, 16, 1, 11, 5, 0, 31, 63, 31};
        // Depths below 8 are served as 8-bit pixels without true colour, like the palette row.
        QTest::newRow("4 bit") << 4 << 0 << QList<uint>{} << 1 << QList<int>{8, 8, 0, 0, 0, 0, 0, 0, 0};
        QTest::newRow("1 bit") << 1 << 0 << QList<uint>{} << 1 << QList<int>{8, 8, 0, 0, 0, 0, 0, 0, 0};
        QTest::newRow("8 bit palette") << 8 << 0 << QList<uint>{} << 0 << QList<int>{8, 8, 0, 0, 0, 0, 0, 0, 0};
    }

    void formatConversions()
    {
        QFETCH(int, bitCount);
        QFETCH(int, compression);
        QFETCH(QList<uint>, masks);
        QFETCH(int, trueColour);
        QFETCH(QList<int>, expected);

        vncDesktop desktop;
        // The header is filled by hand for a 64 × 48 bitmap, so no display is read.
        desktop.m_bitmapRect = rfb::Rect(0, 0, 64, 48);
        desktop.m_trueColour = trueColour;
        desktop.m_bitmapInfo.header.size = 40;
        desktop.m_bitmapInfo.header.width = 64;
        desktop.m_bitmapInfo.header.height = -48;
        desktop.m_bitmapInfo.header.bitCount = uint16_t(bitCount);
        desktop.m_bitmapInfo.header.compression = uint32_t(compression);
        // The masks go into the first colour-table entries before the thunk reads them.
        for (int i = 0; i < masks.size(); ++i) {
            desktop.m_bitmapInfo.colours[i] = masks[i];
        }
        // The three steps run in this order, each reading what the one before it filled in.
        QVERIFY(desktop.ThunkBitmapInfo());
        QCOMPARE(desktop.SetPixFormat(), DWORD(0));
        QVERIFY(desktop.SetPixShifts());
        const auto& format = desktop.m_serverInit.format;
        const QList<int> actual{format.bitsPerPixel, format.depth,      format.trueColour, format.redShift, format.greenShift,
                                format.blueShift,    format.redMax,     format.greenMax,   format.blueMax};
        QCOMPARE(actual, expected);
    }

    void paletteEntriesFromTheIndexBits()
    {
        vncDesktop desktop;
        desktop.m_trueColour = 0;
        // Only 20 entries are in use: entry 3 must be kept, while entries past them, such as 21,
        // 22 and 255, are expected to be filled in from their index.
        desktop.m_bitmapInfo.header.clrUsed = 20;
        desktop.m_bitmapInfo.colours[3] = 0xABCDEF;
        QVERIFY(desktop.SetPalette());
        QCOMPARE(desktop.m_bitmapInfo.colours[3], quint32(0xABCDEF));
        QCOMPARE(desktop.m_bitmapInfo.colours[21], quint32(0xFF00FF));
        QCOMPARE(desktop.m_bitmapInfo.colours[22], quint32(0x00FFFF));
        QCOMPARE(desktop.m_bitmapInfo.colours[255], quint32(0xFFFFFF));
    }

private:
    std::unique_ptr<XvfbServer> m_xvfb;
    Display* m_display{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(DesktopFormatTest)
#include "test_desktopformat.moc"
