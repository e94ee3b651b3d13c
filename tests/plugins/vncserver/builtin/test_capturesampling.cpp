#include <QtTest>

#include <cstring>
#include <vector>

#include "TestEnvironment.h"
#include "capture/desktopSelector.h"
#include "capture/vncDesktop.h"
#include "standin/Desktop.h"
#include "standin/InputDesktop.h"
#include "standin/Screen.h"
#include "standin/Testing.h"

// The capture primitives that need no display: sampled change detection, cursor rendering and the
// input desktop, on the synthetic screen.
class CaptureSamplingTest : public QObject
{
    Q_OBJECT
private:
    static constexpr int Width = 64;
    static constexpr int Height = 97;
    QList<quint32> m_pixels;

    void paint(int x, int y, quint32 value)
    {
        m_pixels[y * Width + x] = value;
        standin::testing::setSyntheticScreen(Width, Height, m_pixels);
    }

    // One call of each of the eight phases, each reporting the whole frame (no back-off sleeps).
    static void fillGrids(vncDesktop& desktop, const rfb::Rect& frame)
    {
        for (int phase = 0; phase < 8; ++phase) {
            desktop.m_samplerBackoff = 0;
            rfb::Region2D changed;
            QCOMPARE(desktop.m_gridPhase, phase);
            QVERIFY(desktop.SampleGrid(changed, frame, 0, true));
            QVERIFY(changed == rfb::Region2D(frame));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The synthetic screen stands in only where there is no display.
        qunsetenv("DISPLAY");
        m_pixels.fill(0x336699, Width * Height);
        standin::testing::setSyntheticScreen(Width, Height, m_pixels);
    }

    void init()
    {
        m_pixels.fill(0x336699, Width * Height);
        standin::testing::setSyntheticScreen(Width, Height, m_pixels);
    }

    void samplingRowsPhasesAndChanges()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        const rfb::Rect frame(0, 0, Width, Height);

        // The first call of each phase reports the whole frame.
        fillGrids(desktop, frame);
        QCOMPARE(desktop.m_gridPhase, 0);
        // Phase 0 samples columns 0, 32 and rows 0, 32, 64; row 96 is the frame's last row and
        // is never sampled. Phase 7 starts at 28: rows 28, 60, 92 and columns 28, 60.
        QCOMPARE(desktop.m_lGridsList[0].size(), size_t(6));
        QCOMPARE(desktop.m_lGridsList[7].size(), size_t(6));
        QCOMPARE(desktop.m_lGridsList.size(), size_t(40));

        const struct
        {
            int x;
            int y;
            bool found;
        } cases[] = {{32, 64, true}, {33, 64, false}, {0, 96, false}, {0, 0, true}};
        for (const auto& change : cases) {
            paint(change.x, change.y, 0xFF00FF ^ m_pixels[change.y * Width + change.x]);
            desktop.m_gridPhase = 0;
            desktop.m_samplerBackoff = 0;
            rfb::Region2D changed;
            desktop.SampleGrid(changed, frame, 0, true);
            QCOMPARE(bool(desktop.m_samplerChanged), change.found);
            QCOMPARE(desktop.m_samplerBackoff, change.found ? 0 : 5);
            // No window lies under the sample: nothing more is reported.
            QVERIFY(changed.is_empty());
        }
        QCOMPARE(desktop.m_gridPhase, 1);

        // Another frame size fills the grids anew.
        rfb::Region2D changed;
        desktop.m_samplerBackoff = 0;
        desktop.SampleGrid(changed, rfb::Rect(0, 0, 32, 32), 0, true);
        QVERIFY(changed == rfb::Region2D(0, 0, 32, 32));
        QCOMPARE(desktop.m_lGridsList[1].size(), size_t(1));
        QVERIFY(desktop.m_lGridsList[0].empty());
    }

    void idleSamplingBacksOff()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        const rfb::Rect frame(0, 0, Width, Height);
        fillGrids(desktop, frame);
        desktop.m_samplerBackoff = 0;
        const QList<int> expected{5, 10, 15, 20, 25, 30};
        for (const int value : expected) {
            rfb::Region2D changed;
            desktop.SampleGrid(changed, frame, 0, true);
            QCOMPARE(desktop.m_samplerBackoff, value);
        }
        // Never above a second.
        desktop.m_samplerBackoff = 996;
        rfb::Region2D changed;
        desktop.SampleGrid(changed, frame, 0, true);
        QCOMPARE(desktop.m_samplerBackoff, 1000);
        // A set other than 0 and 4 keeps the phase.
        const int phase = desktop.m_gridPhase;
        desktop.m_samplerBackoff = 0;
        desktop.SampleGrid(changed, frame, 1, true);
        QCOMPARE(desktop.m_gridPhase, phase);
    }

    void richCursorData()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        // A 32 × 32 cursor in a 32-bit format: exactly 4096 bytes, black or magenta behind it.
        std::vector<uint8_t> buffer(4096 + 16, 0xAB);
        QVERIFY(desktop.GetRichCursorData(buffer.data(), standin::screen::ArrowCursor, 32, 32, 0));
        const auto pixel = [&](int x, int y) {
            quint32 value = 0;
            memcpy(&value, buffer.data() + (y * 32 + x) * 4, 4);
            return value;
        };
        QCOMPARE(pixel(0, 0), quint32(0x000000));  // the arrow's black tip
        QCOMPARE(pixel(1, 2), quint32(0xFFFFFF));  // white inside
        QCOMPARE(pixel(31, 31), quint32(0x000000)); // transparent: the background
        QCOMPARE(buffer[4096], uint8_t(0xAB));
        QVERIFY(desktop.GetRichCursorData(buffer.data(), standin::screen::ArrowCursor, 32, 32, 1));
        QCOMPARE(pixel(31, 31), quint32(0xFF00FF));
        QCOMPARE(pixel(1, 2), quint32(0xFFFFFF));
        // An unknown cursor renders nothing.
        QVERIFY(!desktop.GetRichCursorData(buffer.data(), 0x7777, 32, 32, 0));

        // A 15-pixel-wide cursor in an 8-bit palette format: rows of 16 bytes.
        vncDesktop palette;
        palette.m_bitmapInfo.header.bitCount = 8;
        palette.m_trueColour = 0;
        palette.m_serverInit.format.bitsPerPixel = 8;
        palette.m_serverInit.format.trueColour = 0;
        QVERIFY(palette.SetPalette());
        std::vector<uint8_t> small(16 * 20 + 4, 0xAB);
        QVERIFY(palette.GetRichCursorData(small.data(), standin::screen::ArrowCursor, 15, 20, 1));
        QCOMPARE(int(small[0]), 0);          // black: index 0
        QCOMPARE(int(small[2 * 16 + 1]), 7); // white inside on the third row: index 7
        QCOMPARE(int(small[14]), 5);         // magenta: red and blue bits
        QCOMPARE(int(small[15]), 0);         // row padding stays zero
        QCOMPARE(small[16 * 20], uint8_t(0xAB));
    }

    void arrowIsAMonochromeCursor()
    {
        const auto arrow = standin::screen::cursorImage(standin::screen::ArrowCursor);
        QVERIFY(arrow);
        QVERIFY(arrow->monochrome);
        QCOMPARE(arrow->andMask.size(), 4 * 32);
        // Row 2 "X.X": black, white, black; the rest shows the screen.
        QCOMPARE(quint8(arrow->andMask[2 * 4]), quint8(0x1F));
        QCOMPARE(quint8(arrow->xorMask[2 * 4]), quint8(0x40));
        // A cursor with half-transparent pixels is not monochrome.
        standin::screen::CursorImage shaded;
        shaded.handle = 0x5151;
        shaded.width = 2;
        shaded.height = 1;
        shaded.pixels = {0x80404040, 0xFF000000};
        standin::testing::setSyntheticCursor(QPoint(5, 5), shaded);
        const auto current = standin::screen::currentCursor();
        QVERIFY(current);
        QCOMPARE(current->handle, quintptr(0x5151));
        QVERIFY(!current->monochrome);
        QCOMPARE(standin::screen::cursorPosition(), std::optional<QPoint>(QPoint(5, 5)));
        standin::testing::setSyntheticCursor(QPoint(), std::nullopt);
    }

    void cursorHandles()
    {
        vncDesktop desktop;
        desktop.m_defaultCursor = standin::screen::ArrowCursor;
        desktop.m_cursor = standin::screen::ArrowCursor;
        desktop.SetCursorHandle(0x42);
        QCOMPARE(desktop.m_cursor, quintptr(0x42));
        QCOMPARE(desktop.m_previousCursor, standin::screen::ArrowCursor);
        // A null handle restores the arrow and keeps the previous one.
        desktop.SetCursorHandle(0);
        QCOMPARE(desktop.m_cursor, standin::screen::ArrowCursor);
        QCOMPARE(desktop.m_previousCursor, standin::screen::ArrowCursor);
    }

    void inputBlockingIsOnlyReleased()
    {
        vncDesktop desktop;
        // No release yet: the first one always counts as a change.
        QCOMPARE(desktop.m_appliedBlockState, 2);
        QCOMPARE(desktop.RefreshInputBlocking(true), 0);
        QCOMPARE(desktop.m_appliedBlockState, 2);
        QCOMPARE(desktop.RefreshInputBlocking(false), 0);
        QCOMPARE(desktop.m_appliedBlockState, 0);
        // Keep-awake requests end whatever is asked.
        standin::desktop::setThreadExecutionState(standin::desktop::Continuous | standin::desktop::DisplayRequired);
        QVERIFY(desktop.SetKeepAwake(true));
        QCOMPARE(standin::desktop::threadExecutionState(), quint32(standin::desktop::Continuous));
    }

    void cursorIsDrawnWhereThePointerIs()
    {
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        QVERIFY(desktop.CaptureScreen(rfb::Rect(0, 0, Width, Height)));
        desktop.m_cursor = standin::screen::ArrowCursor;
        const auto bitAt = [&](int x, int y) { return reinterpret_cast<const quint32*>(desktop.Bits())[y * Width + x]; };

        standin::testing::setSyntheticCursor(QPoint(10, 20));
        desktop.DrawCursorIntoBitmap(nullptr, 0);
        QCOMPARE(desktop.GetCursorRect(), rfb::Rect(10, 20, 42, 52));
        QCOMPARE(bitAt(10, 20), quint32(0x000000));
        QCOMPARE(bitAt(11, 22), quint32(0xFFFFFF));
        QCOMPARE(bitAt(30, 20), quint32(0x336699));

        // On the bitmap's left edge the cursor is not drawn.
        QVERIFY(desktop.CaptureScreen(rfb::Rect(0, 0, Width, Height)));
        standin::testing::setSyntheticCursor(QPoint(0, 20));
        desktop.DrawCursorIntoBitmap(nullptr, 0);
        QCOMPARE(bitAt(0, 20), quint32(0x336699));
        QCOMPARE(desktop.GetCursorRect(), rfb::Rect(10, 20, 42, 52));
        standin::testing::setSyntheticCursor(QPoint(), std::nullopt);
    }

    void inputDesktopSelection()
    {
        QCOMPARE(InputDesktopSelected(), 1);
        // The logon screen is shown: this thread is elsewhere until it moves there.
        standin::testing::setInputDesktop(QStringLiteral("Winlogon"));
        QCOMPARE(InputDesktopSelected(), 0);
        vncDesktop desktop;
        QCOMPARE(desktop.InitDesktop(), TRUE);
        QVERIFY(desktop.m_inputDesktop != 0);
        QCOMPARE(standin::desktop::threadDesktopName(), std::optional<QString>(QStringLiteral("Winlogon")));
        QCOMPARE(InputDesktopSelected(), 1);
        // Selecting the desktop the thread is on succeeds.
        QCOMPARE(desktopSelector::SelectHDESK(desktop.m_inputDesktop), TRUE);
        QCOMPARE(desktopSelector::SelectHDESK(0x9999), FALSE);

        // While the input desktop is being switched callers are told to stay.
        standin::testing::setInputDesktop(QStringLiteral("Default"), standin::desktops::ErrorBusy);
        QCOMPARE(InputDesktopSelected(), 1);
        QCOMPARE(desktopSelector::SelectDesktop(nullptr, nullptr), FALSE);
        standin::testing::setInputDesktop(QStringLiteral("Default"), standin::ErrorAccessDenied);
        QCOMPARE(InputDesktopSelected(), 0);

        // Back on the default desktop.
        standin::testing::setInputDesktop(QString());
        HDESK handle = desktop.m_inputDesktop;
        QCOMPARE(desktopSelector::SelectDesktop(nullptr, &handle), TRUE);
        QVERIFY(handle != desktop.m_inputDesktop);
        QCOMPARE(standin::desktop::threadDesktopName(), std::optional<QString>(QStringLiteral("Default")));
        QCOMPARE(InputDesktopSelected(), 1);
        QCOMPARE(MessageBoxSecure(nullptr, "text", "RUVODAVIZ", 0x10), DWORD(0));
    }
};

CORLAN_TEST_GUILESS_MAIN(CaptureSamplingTest)
#include "test_capturesampling.moc"
