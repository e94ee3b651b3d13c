/*
 * Runs Qt tests against a private Xvfb screen two monitors wide, where xrandr defines a primary
 * monitor "R" on the right half and "L" on the left. initTestCase builds the server, the monitors
 * and two marked pixels once, and every test reads that same display. monitorTable and captureArea
 * check vncDesktop's monitor table and capture area against the layout. pointerInScreenCoordinates
 * and originFollowsTheOutput change the monitors through xrandr and RandR and wait for
 * standin::screen to follow. QtTest runs them in declaration order, and the last one starts from
 * the pointer position the one before it left.
 */
#include <QProcess>
#include <QtTest>

#include <memory>
#include <optional>

#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "RfbTestPrinting.h"
#include "capture/vncDesktop.h"
#include "standin/Screen.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "XlibAfterQt.h"

namespace
{

// One monitor's size; the right monitor therefore starts at root x = 1280.
constexpr int MonitorWidth = 1280;
constexpr int MonitorHeight = 1024;

// Runs the xrandr tool, which inherits this process's environment and so reaches the display
// exported in initTestCase; true only if it finishes within 20 seconds with exit code 0, so a
// failed start or a timeout is also false.
bool xrandr(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xrandr"), arguments);
    return process.waitForFinished(20000) && process.exitCode() == 0;
}

}

// Two monitors side by side: "L" on the left, the primary "R" right of it.
class DesktopMonitorsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // 2 × 1280 by 1024 at depth 24, exactly room for both monitors.
        m_xvfb = std::make_unique<XvfbServer>(2 * MonitorWidth, MonitorHeight, 24);
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        m_xvfb->exportToEnvironment();
        // Xvfb forgets its monitors when its last client leaves: this one stays.
        m_display = XOpenDisplay(nullptr);
        QVERIFY(m_display);
        // The geometry reads width/mm x height/mm +x+y; the leading asterisk makes R primary,
        // placed at x = 1280, while L below sits at the origin.
        QVERIFY(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("*R"), QStringLiteral("1280/338x1024/270+1280+0"),
                        QStringLiteral("screen")}));
        QVERIFY(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("L"), QStringLiteral("1280/338x1024/270+0+0"),
                        QStringLiteral("none")}));

        // Left half dark grey, right half light grey, one marked pixel in each.
        const int screen = DefaultScreen(m_display);
        const auto root = RootWindow(m_display, screen);
        auto* gc = DefaultGC(m_display, screen);
        XSetForeground(m_display, gc, 0x202020);
        XFillRectangle(m_display, root, gc, 0, 0, MonitorWidth, MonitorHeight);
        XSetForeground(m_display, gc, 0xC0C0C0);
        XFillRectangle(m_display, root, gc, MonitorWidth, 0, MonitorWidth, MonitorHeight);
        // Red marks L's first pixel at (0, 0) and blue marks R's at (1280, 0); captureArea tells
        // its two capture areas apart by which of them comes first.
        XSetForeground(m_display, gc, 0xFF0000);
        XDrawPoint(m_display, root, gc, 0, 0);
        XSetForeground(m_display, gc, 0x0000FF);
        XDrawPoint(m_display, root, gc, MonitorWidth, 0);
        // Drawing must reach the server before any test reads the screen.
        XSync(m_display, False);
    }

    void cleanupTestCase()
    {
        // The connection is closed before the server it belongs to goes away.
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_xvfb.reset();
    }

    void monitorTable()
    {
        vncDesktop desktop;
        desktop.EnumerateMonitors();
        // Offsets are relative to the primary: L at root x 0 gets 0 − 1280 = −1280, and the
        // all-monitors entry spans 2560 from that leftmost corner.
        QCOMPARE(desktop.m_monitorCount, 2);
        const auto& primary = desktop.m_monitors[0];
        QCOMPARE(QList<int>({primary.width, primary.height, primary.depth, primary.offsetx, primary.offsety}),
                 QList<int>({MonitorWidth, MonitorHeight, 32, 0, 0}));
        const auto& left = desktop.m_monitors[1];
        QCOMPARE(QList<int>({left.width, left.height, left.offsetx, left.offsety}),
                 QList<int>({MonitorWidth, MonitorHeight, -MonitorWidth, 0}));
        const auto& all = desktop.m_monitors[vncDesktop::AllMonitors];
        QCOMPARE(QList<int>({all.width, all.height, all.offsetx, all.offsety}),
                 QList<int>({2 * MonitorWidth, MonitorHeight, -MonitorWidth, 0}));
        // R, L and the all-monitors entry make three names.
        QCOMPARE(desktop.m_monitorsByName.size(), size_t(3));
        QVERIFY(desktop.m_monitorsByName.count("R"));
        QVERIFY(desktop.m_monitorsByName.count("L"));
        QCOMPARE(desktop.m_monitorsByName.at(vncDesktop::AllMonitorsName).offsetx, -MonitorWidth);
    }

    void captureArea_data()
    {
        QTest::addColumn<bool>("multiMonitor");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("originX");
        QTest::addColumn<quint32>("firstPixel");
        QTest::addColumn<int>("selected");

        // All monitors: 2560 wide from −1280, so the first pixel is L's red mark; primary only:
        // 1280 wide from 0, so it is R's blue mark.
        QTest::newRow("all monitors") << true << 2 * MonitorWidth << -MonitorWidth << quint32(0xFF0000) << 99;
        QTest::newRow("primary monitor only") << false << MonitorWidth << 0 << quint32(0x0000FF) << 0;
    }

    void captureArea()
    {
        QFETCH(bool, multiMonitor);
        QFETCH(int, width);
        QFETCH(int, originX);
        QFETCH(quint32, firstPixel);
        QFETCH(int, selected);

        vncDesktop desktop;
        // Set before SetupBitmap, which picks the capture area from it.
        desktop.m_buffer.SetMultiMonitor(multiMonitor);
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        QCOMPARE(desktop.m_captureAllMonitors, multiMonitor);
        QCOMPARE(desktop.m_selectedMonitor, selected);
        QCOMPARE(desktop.m_captureOrigin, rfb::Point(originX, 0));
        QCOMPARE(desktop.m_captureRect, rfb::Rect(0, 0, width, MonitorHeight));
        QCOMPARE(int(desktop.m_serverInit.framebufferWidth), width);
        QCOMPARE(int(desktop.m_serverInit.framebufferHeight), MonitorHeight);
        QCOMPARE(desktop.GetCaptureSize(), rfb::Rect(0, 0, width, MonitorHeight));

        QVERIFY(desktop.CaptureScreen(desktop.m_captureRect));
        const auto* bits = reinterpret_cast<const quint32*>(desktop.Bits());
        QCOMPARE(bits[0] & 0xFFFFFF, firstPixel);
        // In both rows the last pixel of the first line is root x 2559, inside the light grey
        // right half.
        QCOMPARE(bits[width - 1] & 0xFFFFFF, quint32(0xC0C0C0));
    }

    // Screen coordinates put the primary monitor's corner at 0, 0, followed as monitors change.
    void pointerInScreenCoordinates()
    {
        QCOMPARE(standin::screen::virtualScreenOrigin(), QPoint(-MonitorWidth, 0));
        // Root (1300, 10) minus the primary corner (1280, 0) gives (20, 10).
        XWarpPointer(m_display, 0, DefaultRootWindow(m_display), 0, 0, 0, 0, MonitorWidth + 20, 10);
        XSync(m_display, False);
        QCOMPARE(standin::screen::cursorPosition(), std::optional<QPoint>(QPoint(20, 10)));

        // Without the primary monitor the left one, at 0, 0, counts.
        QVERIFY(xrandr({QStringLiteral("--delmonitor"), QStringLiteral("R")}));
        // standin::screen follows monitor changes on its own, so this polls for up to 10 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(standin::screen::virtualScreenOrigin(), QPoint(0, 0), 10000);
        // With the corner at 0, 0, screen and root coordinates are the same.
        QCOMPARE(standin::screen::cursorPosition(), std::optional<QPoint>(QPoint(MonitorWidth + 20, 10)));

        QVERIFY(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("*R"), QStringLiteral("1280/338x1024/270+1280+0"),
                        QStringLiteral("screen")}));
        QTRY_COMPARE_WITH_TIMEOUT(standin::screen::virtualScreenOrigin(), QPoint(-MonitorWidth, 0), 10000);
    }

    // The output's own monitor moved and the screen made smaller, as a display switch does.
    void originFollowsTheOutput()
    {
        // With no monitors left, the origin is 0, 0.
        QVERIFY(xrandr({QStringLiteral("--delmonitor"), QStringLiteral("R")}));
        QVERIFY(xrandr({QStringLiteral("--delmonitor"), QStringLiteral("L")}));
        QTRY_COMPARE_WITH_TIMEOUT(standin::screen::virtualScreenOrigin(), QPoint(0, 0), 10000);

        const Window root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResources(m_display, root);
        QVERIFY(resources && resources->ncrtc > 0 && resources->noutput > 0);
        const auto freeResources = qScopeGuard([resources] { XRRFreeScreenResources(resources); });
        QByteArray name("monitor-test");
        XRRModeInfo info{};
        info.width = MonitorWidth;
        info.height = MonitorHeight;
        // With hTotal and vTotal equal to the visible size, 1280·1024·60 / (1280·1024) gives 60
        // frames per second.
        info.dotClock = static_cast<unsigned long>(MonitorWidth) * MonitorHeight * 60;
        info.hTotal = MonitorWidth;
        info.vTotal = MonitorHeight;
        info.name = name.data();
        info.nameLength = unsigned(name.size());
        const RRMode mode = XRRCreateMode(m_display, root, &info);
        XRRAddOutputMode(m_display, resources->outputs[0], mode);
        // Puts the first CRTC, driving the first output in the new mode, at x on row 0; true only
        // when the server answers Success.
        const auto place = [&](int x) {
            return XRRSetCrtcConfig(m_display, resources, resources->crtcs[0], CurrentTime, x, 0, mode, RR_Rotate_0,
                                    &resources->outputs[0], 1) == Success;
        };
        QVERIFY(place(MonitorWidth));
        XSync(m_display, False);
        QTRY_COMPARE_WITH_TIMEOUT(standin::screen::virtualScreenOrigin(), QPoint(-MonitorWidth, 0), 10000);
        // The pointer is still at root (1300, 10) from the test before, so it reads (20, 10).
        QCOMPARE(standin::screen::cursorPosition(), std::optional<QPoint>(QPoint(20, 10)));

        QVERIFY(place(0));
        XRRSetScreenSize(m_display, root, MonitorWidth, MonitorHeight, 338, 270);
        XSync(m_display, False);
        // value_or gives a default Format while no format is known, so the wait goes on instead of
        // failing; the origin is checked only after the width has shrunk.
        QTRY_COMPARE_WITH_TIMEOUT(standin::screen::format().value_or(standin::screen::Format()).width, MonitorWidth, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(standin::screen::virtualScreenOrigin(), QPoint(0, 0), 10000);
    }

private:
    std::unique_ptr<XvfbServer> m_xvfb;
    Display* m_display{nullptr};
};


CORLAN_TEST_GUILESS_MAIN(DesktopMonitorsTest)
#include "test_desktopmonitors.moc"
