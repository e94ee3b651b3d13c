/*
 * Runs vncDesktop against an 8-bit PseudoColor Xvfb, where pixels are colour-map indices rather
 * than RGB values. initTestCase must run first: it starts the server, opens m_display, allocates
 * one known colour and paints a pattern of indices onto the root window, with that colour's index,
 * kept in m_allocated, at (10, 10). The first test reads the format, colour table, grab and
 * framebuffer back against that screen. The second runs a DesktopWindow with a RecordingServer and
 * swaps colormaps, expecting palette notices and a re-read colour table.
 */
#include <QtTest>

#include <memory>

#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "capture/DesktopWindow.h"
#include "capture/vncDesktop.h"

#include "XlibAfterQt.h"

// A palette display: Xvfb at depth 8 shows a PseudoColor screen.
class DesktopDepth8Test : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_xvfb = std::make_unique<XvfbServer>(Width, Height, 8);
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        // XOpenDisplay(nullptr) takes its display from the environment, so the export has to come
        // first.
        m_xvfb->exportToEnvironment();
        m_display = XOpenDisplay(nullptr);
        QVERIFY(m_display);
        const int screen = DefaultScreen(m_display);
        // Every later check assumes the palette path, so a server that ignored depth 8 stops the
        // run here.
        QCOMPARE(DefaultDepth(m_display, screen), 8);

        // Pixel values 0..255 in a pattern, and a few colours of our own in the colour map.
        const auto colormap = DefaultColormap(m_display, screen);
        XColor colour{};
        colour.red = 0x1200;
        colour.green = 0x3400;
        colour.blue = 0x5600;
        colour.flags = DoRed | DoGreen | DoBlue;
        // X colour channels are 16 bits; the tests expect the high bytes, 0x12, 0x34 and 0x56, to
        // land in the desktop's colour table as 0x123456.
        QVERIFY(XAllocColor(m_display, colormap, &colour));
        m_allocated = colour.pixel;
        // A null data pointer leaves the buffer to us; with a bitmap pad of 8, bytes_per_line is
        // Width, one byte per pixel.
        auto* image = XCreateImage(m_display, DefaultVisual(m_display, screen), 8, ZPixmap, 0, nullptr, Width, Height, 8, 0);
        image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * Height));
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                // Each value stays a valid index, e.g. (10, 2) gives 16 and (300, 20) gives 360 &
                // 0xFF = 104.
                XPutPixel(image, x, y, (x + 3 * y) & 0xFF);
            }
        }
        XPutPixel(image, 10, 10, m_allocated);
        XPutImage(m_display, RootWindow(m_display, screen), DefaultGC(m_display, screen), image, 0, 0, 0, 0, Width, Height);
        XSync(m_display, False);
        // XDestroyImage also frees the malloc'd data.
        XDestroyImage(image);
    }

    void cleanupTestCase()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_xvfb.reset();
    }

    void paletteDisplayTakesThePalettePath()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        rfbServerInitMsg info{};
        desktop.CopyScreenInfo(&info);
        QCOMPARE(int(info.framebufferWidth), Width);
        QCOMPARE(int(info.format.bitsPerPixel), 8);
        QCOMPARE(int(info.format.depth), 8);
        QCOMPARE(int(info.format.trueColour), 0);
        QCOMPARE(desktop.m_trueColour, 0);
        // One byte per pixel: 320 bytes per row, no padding.
        QCOMPARE(desktop.m_bytesPerRow, Width);
        // The colour table is the display's colour map.
        QCOMPARE(desktop.m_bitmapInfo.colours[m_allocated], quint32(0x123456));

        // A grab holds the display's pixel values.
        QVERIFY(desktop.CaptureScreen(rfb::Rect(0, 0, Width, Height)));
        auto* screenImage = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        QVERIFY(screenImage);
        int mismatches = 0;
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                // XGetPixel returns an unsigned long, so only its low byte is compared with the
                // bitmap's byte.
                mismatches += desktop.Bits()[y * Width + x] != (XGetPixel(screenImage, x, y) & 0xFF) ? 1 : 0;
            }
        }
        XDestroyImage(screenImage);
        QCOMPARE(mismatches, 0);
        QCOMPARE(int(desktop.Bits()[10 * Width + 10]), int(m_allocated));

        // The framebuffer compares 8-bit pixels.
        QVERIFY(desktop.m_buffer.SetDesktop(&desktop));
        const rfb::Region2D screen(0, 0, Width, Height);
        desktop.m_buffer.GrabRegion(screen, false, true);
        rfb::Region2D changed;
        rfb::Region2D cached;
        desktop.m_buffer.CheckRegion(changed, cached, screen, true);
        QVERIFY(changed == screen);
        // With one byte per pixel the whole frame is Width × Height = 76800 bytes.
        QCOMPARE(memcmp(desktop.m_buffer.Frame(), desktop.Bits(), size_t(Width) * Height), 0);
    }

    // Another colormap installed changes every colour on the screen: the desktop's window hears of
    // it, reads the colours again and tells the sessions.
    void installedColormapReachesTheSessions()
    {
        RecordingServer server;
        vncDesktop desktop;
        desktop.m_server = &server;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        QCOMPARE(desktop.m_bitmapInfo.colours[m_allocated], quint32(0x123456));
        DesktopWindow window(&desktop);
        // Reset before Start so the wait only sees a signal raised by this window.
        desktop.m_events[vncDesktop::RestartEvent].reset();
        window.Start();
        QCOMPARE(desktop.m_events[vncDesktop::RestartEvent].wait(10000), standin::events::WaitResult::Signaled);

        const int screen = DefaultScreen(m_display);
        // AllocAll makes every cell writable, which lets XStoreColor set the m_allocated cell.
        const auto colormap = XCreateColormap(m_display, RootWindow(m_display, screen), DefaultVisual(m_display, screen), AllocAll);
        XColor colour{};
        colour.pixel = m_allocated;
        colour.red = 0xAB00;
        colour.green = 0xCD00;
        colour.blue = 0xEF00;
        colour.flags = DoRed | DoGreen | DoBlue;
        XStoreColor(m_display, colormap, &colour);
        XInstallColormap(m_display, colormap);
        XSync(m_display, False);
        QVERIFY(server.waitFor([&] { return server.m_paletteNotices > 0; }, 10000));
        QCOMPARE(desktop.m_bitmapInfo.colours[m_allocated], quint32(0xABCDEF));

        // The default colours come back with the default colormap.
        server.clear();
        // server.clear() above reset the notice count, so this wait sees only the uninstall's
        // notice.
        XUninstallColormap(m_display, colormap);
        XFreeColormap(m_display, colormap);
        XSync(m_display, False);
        QVERIFY(server.waitFor([&] { return server.m_paletteNotices > 0; }, 10000));
        QTRY_COMPARE(desktop.m_bitmapInfo.colours[m_allocated], quint32(0x123456));
        QVERIFY(window.Stop(5000));
    }

private:
    static constexpr int Width = 320;
    static constexpr int Height = 240;
    std::unique_ptr<XvfbServer> m_xvfb;
    Display* m_display = nullptr;
    unsigned long m_allocated = 0;
};

CORLAN_TEST_GUILESS_MAIN(DesktopDepth8Test)
#include "test_desktopdepth8.moc"
