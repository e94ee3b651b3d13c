#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "capture/ScreenCapture.h"
#include "server/TesselSrvAppMain.h"
#include "standin/Screen.h"

// After every Qt header, and before the names Xlib defines are taken back.
#include <X11/extensions/Xfixes.h>

#include "CaptureDisplay.h"

namespace
{

constexpr int Width = 640;
constexpr int Height = 480;

}

// The duplication engine library on a private X server, driven as the capture drives it: its
// frame, read under its lock, is the screen with the cursor drawn on top, however drawing and
// pointer moves interleave with the locks.
class DuplicationEngineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_xvfb = std::make_unique<XvfbServer>(Width, Height, 24);
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        m_display = openCaptureDisplay(*m_xvfb, 100, 100);
        QVERIFY(m_display);
        m_root = DefaultRootWindow(m_display);
        m_cursor = XFixesGetCursorImage(m_display);
        QVERIFY(m_cursor);
        QVERIFY(m_cursor->width > 0 && m_cursor->height > 0);
        // The engine library beside this program.
        qstrncpy(ModuleDirectory, QFile::encodeName(QCoreApplication::applicationDirPath()).constData(),
                 sizeof(ModuleDirectory));
    }

    void cleanupTestCase()
    {
        if (m_cursor) {
            XFree(m_cursor);
        }
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_xvfb.reset();
    }

    void frameIsTheScreenWithTheCursorOnTop()
    {
        DeskDupEngine engine;
        QVERIFY(engine.ready);
        engine.videoDriver_start(0, 0, Width, Height, false, 25);
        QVERIFY(engine.framebuffer != nullptr && engine.changeList != nullptr);
        QVERIFY(engine.framebufferSize >= size_t(Width) * Height * 4);
        engine.showCursor();

        // Drawn under the cursor, twice between two locks: the frame shows the last, under the cursor
        // too, and the cursor stays drawn over it.
        fill(80, 80, 60, 60, 0x2080c0);
        QTRY_VERIFY_WITH_TIMEOUT(frameMatches(engine, QPoint(100, 100)), TestEnvironment::ConditionTimeout);
        fill(80, 80, 60, 60, 0xc08020);
        fill(90, 90, 30, 30, 0x40c040);
        QTRY_VERIFY_WITH_TIMEOUT(frameMatches(engine, QPoint(100, 100)), TestEnvironment::ConditionTimeout);

        // The cursor leaves: what it covered is the screen's latest, not what lay there when it came.
        XWarpPointer(m_display, 0, m_root, 0, 0, 0, 0, 300, 200);
        XSync(m_display, False);
        QTRY_VERIFY_WITH_TIMEOUT(frameMatches(engine, QPoint(300, 200)), TestEnvironment::ConditionTimeout);

        // Drawn where the cursor arrives in the same breath as it moves, and elsewhere.
        fill(290, 190, 40, 40, 0xe0e0e0);
        XWarpPointer(m_display, 0, m_root, 0, 0, 0, 0, 310, 210);
        fill(500, 20, 100, 50, 0x101080);
        XSync(m_display, False);
        QTRY_VERIFY_WITH_TIMEOUT(frameMatches(engine, QPoint(310, 210)), TestEnvironment::ConditionTimeout);

        // Each drawing is in the change list.
        QVERIFY(engine.Counter() > 0);
        engine.videoDriver_stop();
    }

    // The X server does not report every change (it puts back a window with backing store that
    // another one uncovered without a word): a frame that missed one comes back to the screen by
    // itself, the area in the change list, while a still screen adds nothing to the list.
    void frameMissingAChangeComesBackToTheScreen()
    {
        DeskDupEngine engine;
        QVERIFY(engine.ready);
        engine.videoDriver_start(0, 0, Width, Height, false, 25);
        QVERIFY(engine.framebuffer != nullptr && engine.changeList != nullptr);
        engine.showCursor();
        XWarpPointer(m_display, 0, m_root, 0, 0, 0, 0, 320, 240);
        fill(0, 0, Width, Height, 0x204060);
        fill(40, 300, 200, 100, 0xf0f0f0);
        QTRY_VERIFY_WITH_TIMEOUT(frameMatches(engine, QPoint(320, 240)), TestEnvironment::ConditionTimeout);

        // Still, with the cursor drawn into the frame: nothing is reported for a whole round of
        // the screen's poll and more.
        const uint32_t still = engine.Counter();
        QTest::qWait(2500);
        QCOMPARE(engine.Counter(), still);

        // What the frame holds differs from the screen where nothing was drawn: over a window-like
        // area, beside the cursor in its rows, at the bottom edge, and one pixel.
        for (const QRect& area : {QRect(30, 290, 220, 120), QRect(100, 230, 190, 30), QRect(0, Height - 3, Width, 3),
                                  QRect(600, 17, 1, 1)}) {
            engine.lock();
            for (int y = area.top(); y <= area.bottom(); ++y) {
                auto* row = reinterpret_cast<quint32*>(engine.framebuffer) + size_t(y) * Width;
                std::fill(row + area.left(), row + area.right() + 1, 0x404040u);
            }
            engine.unlock();
            const uint32_t before = engine.Counter();
            QTRY_VERIFY_WITH_TIMEOUT(frameMatches(engine, QPoint(320, 240)), TestEnvironment::ConditionTimeout);
            QVERIFY(engine.Counter() != before);
        }
        engine.videoDriver_stop();
    }

    // Several areas read in one go land each at its place in a buffer of the whole screen, and
    // nothing else of the buffer changes; more than the shared segment holds at once is read in
    // turns; an area off the screen is reported.
    void severalAreasReadTogether_data()
    {
        QTest::addColumn<QList<QRect>>("areas");
        QTest::addColumn<bool>("readable");
        QTest::newRow("scattered") << QList<QRect>{{10, 12, 50, 40}, {300, 5, 1, 1}, {200, 300, 90, 30}} << true;
        QTest::newRow("overlapping") << QList<QRect>{{100, 100, 80, 80}, {150, 150, 80, 80}} << true;
        QTest::newRow("partly off the screen") << QList<QRect>{{600, 440, 100, 100}, {0, 0, 8, 8}} << true;
        QTest::newRow("more than the segment holds")
            << QList<QRect>{{0, 0, Width, Height}, {5, 5, 20, 20}, {0, 0, Width, Height}} << true;
        QTest::newRow("one off the screen") << QList<QRect>{{700, 10, 20, 20}, {30, 30, 20, 20}} << false;
    }

    void severalAreasReadTogether()
    {
        QFETCH(QList<QRect>, areas);
        QFETCH(bool, readable);
        fill(0, 0, Width, Height, 0x303030);
        fill(20, 20, 40, 200, 0xc02040);
        fill(120, 140, 300, 30, 0x20a060);
        fill(610, 450, 30, 30, 0x8080f0);
        fill(301, 6, 1, 1, 0xffffff);

        constexpr quint32 Untouched = 0xAB123456;
        std::vector<quint32> buffer(size_t(Width) * Height, Untouched);
        QCOMPARE(standin::screen::grabAreas(areas, reinterpret_cast<uchar*>(buffer.data()), Width * 4), readable);

        XImage* screen = XGetImage(m_display, m_root, 0, 0, Width, Height, AllPlanes, ZPixmap);
        QVERIFY(screen);
        int wrong = 0;
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                const bool read = std::any_of(areas.begin(), areas.end(), [&](const QRect& area) { return area.contains(x, y); });
                const quint32 expected = read ? quint32(XGetPixel(screen, x, y)) & 0xFFFFFF : Untouched;
                wrong += buffer[size_t(y) * Width + x] != expected;
            }
        }
        XDestroyImage(screen);
        QCOMPARE(wrong, 0);
    }

private:
    void fill(int x, int y, int width, int height, unsigned long colour)
    {
        GC gc = XCreateGC(m_display, m_root, 0, nullptr);
        XSetSubwindowMode(m_display, gc, IncludeInferiors);
        XSetForeground(m_display, gc, colour);
        XFillRectangle(m_display, m_root, gc, x, y, uint(width), uint(height));
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }

    // The frame under the engine's lock against the screen: equal everywhere, but where the cursor
    // (its hot spot at the pointer) covers it, the shape blended over the screen.
    bool frameMatches(DeskDupEngine& engine, const QPoint& pointer)
    {
        XImage* screen = XGetImage(m_display, m_root, 0, 0, Width, Height, AllPlanes, ZPixmap);
        if (screen == nullptr) {
            return false;
        }
        const QRect cursor(pointer - QPoint(m_cursor->xhot, m_cursor->yhot), QSize(m_cursor->width, m_cursor->height));
        engine.lock();
        int wrong = 0;
        for (int y = 0; y < Height; ++y) {
            const auto* row = reinterpret_cast<const quint32*>(engine.framebuffer) + size_t(y) * Width;
            for (int x = 0; x < Width; ++x) {
                const auto below = quint32(XGetPixel(screen, x, y)) & 0xFFFFFF;
                auto expected = below;
                if (cursor.contains(x, y)) {
                    const auto shape = quint32(m_cursor->pixels[(y - cursor.y()) * m_cursor->width + (x - cursor.x())]);
                    const auto alpha = shape >> 24;
                    expected = 0;
                    for (int shift = 0; shift < 24; shift += 8) {
                        const auto channel = ((shape >> shift) & 0xFF) + ((below >> shift) & 0xFF) * (255 - alpha) / 255;
                        expected |= std::min(255u, channel) << shift;
                    }
                }
                wrong += (row[x] & 0xFFFFFF) != expected;
            }
        }
        engine.unlock();
        XDestroyImage(screen);
        return wrong == 0;
    }

    std::unique_ptr<XvfbServer> m_xvfb;
    Display* m_display = nullptr;
    Window m_root = 0;
    XFixesCursorImage* m_cursor = nullptr;
};

QTEST_GUILESS_MAIN(DuplicationEngineTest)
#include "test_duplicationengine.moc"
