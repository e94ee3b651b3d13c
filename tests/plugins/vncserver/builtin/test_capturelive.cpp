#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include "RecordingServer.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "capture/ScreenCapture.h"
#include "capture/vncDesktop.h"
#include "server/TesselSrvAppMain.h"
#include "server/vncSettings.h"

#include "CaptureDisplay.h"

namespace
{

constexpr int Width = 640;
constexpr int Height = 480;

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The 32 × 32 blocks a rectangle touches.
rfb::Region2D blocksOf(int left, int top, int right, int bottom)
{
    return rfb::Region2D(left / 32 * 32, top / 32 * 32, (right + 31) / 32 * 32, (bottom + 31) / 32 * 32);
}

}

// The capture loop on a private X server, by polling and through the duplication engine library,
// handing its changes to a recording server.
class CaptureLiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The engine's and the hook channel's shared objects of this run apart from any other.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_xvfb = std::make_unique<XvfbServer>(Width, Height, 24);
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        m_display = openCaptureDisplay(*m_xvfb, 5, 5);
        QVERIFY(m_display);
        vncSettings::Setup();
        m_programFolder = QCoreApplication::applicationDirPath();
        QVERIFY(QFile::exists(m_programFolder + QLatin1String("/") + QLatin1String(DeskDupEngine::LibraryName)));
        m_empty = std::make_unique<QTemporaryDir>();
        // Process-wide helpers made once, so the thread count sees only the capture's own.
        vncDesktop warmUp;
        standin::screen::cursorPosition();
    }

    void cleanupTestCase()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_xvfb.reset();
    }

    void liveChanges_data()
    {
        QTest::addColumn<bool>("engine");
        QTest::newRow("polling, no engine library") << false;
        QTest::newRow("duplication engine") << true;
    }

    void liveChanges()
    {
        QFETCH(bool, engine);
        auto* settings = vncSettings::current();
        settings->EnableDriver = engine ? 1 : 0;
        settings->windows8OrLater = true;
        settings->PollFullScreen = 1;
        const QByteArray folder = QFile::encodeName(engine ? m_programFolder : m_empty->path());
        qstrncpy(ModuleDirectory, folder.constData(), sizeof(ModuleDirectory));

        const int before = threadCount();
        const int screen = DefaultScreen(m_display);
        const auto window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 300, 200, 200, 150, 0, 0, 0xFFFFFF);
        XMapRaised(m_display, window);
        XSync(m_display, False);
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        XSync(m_display, False);

        RecordingServer server;
        auto desktop = std::make_unique<vncDesktop>();
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        QCOMPARE(desktop->m_videodriver != nullptr, engine);
        QCOMPARE(int(desktop->m_driverActive), engine ? 1 : 0);
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(0, 0, Width, Height); }, 15000));
        settle(server);

        // A drawn rectangle: exactly the blocks it touches.
        server.clear();
        QElapsedTimer timer;
        timer.start();
        auto* gc = DefaultGC(m_display, screen);
        XSetForeground(m_display, gc, 0xC03000);
        XFillRectangle(m_display, window, gc, 20, 20, 40, 30);
        XSync(m_display, False);
        // Every pixel of the rectangle is reported, and nothing outside the 32 × 32 blocks it
        // touches (polling compares the window around it and reports whole blocks; the engine's
        // report is the drawn area itself, to which the blocks are cut).
        const rfb::Region2D drawn(320, 220, 360, 250);
        const auto blocks = blocksOf(320, 220, 360, 250);
        const bool found = server.waitFor([&] { return drawn.subtract(server.changedUnion()).is_empty(); }, 10000);
        qInfo("drawn rectangle reported after %lld ms", timer.elapsed());
        QTest::qWait(300);
        {
            QMutexLocker locker(&server.m_mutex);
            rfb::RectVector rects;
            server.changedUnion().get_rects(rects);
            for (const auto& rect : rects) {
                qInfo("changed %d %d %d %d", rect.left, rect.top, rect.right, rect.bottom);
            }
            QVERIFY(found);
            QVERIFY(server.changedUnion().subtract(blocks).is_empty());
            if (!engine) {
                QVERIFY(server.changedUnion() == blocks);
            }
        }

        // A dragged window: one copy with its displacement.
        server.clear();
        XMoveWindow(m_display, window, 317, 200);
        XSync(m_display, False);
        QVERIFY(server.waitFor([&] {
            for (const auto& copy : server.m_copies) {
                if (copy.delta == rfb::Point(17, 0) && copy.region.bounding_rect() == rfb::Rect(317, 200, 517, 350)) {
                    return true;
                }
            }
            return false;
        }, 10000));

        desktop.reset();
        XDestroyWindow(m_display, window);
        XSync(m_display, False);
        // Capture, watch and window threads (and the engine's worker) are gone.
        QCOMPARE(threadCount(), before);
        settings->EnableDriver = 0;
    }

private:
    // Waits until no change has arrived for a while.
    void settle(RecordingServer& server)
    {
        for (int round = 0; round < 50; ++round) {
            server.clear();
            QTest::qWait(300);
            QMutexLocker locker(&server.m_mutex);
            if (server.m_changed.isEmpty() && server.m_copies.isEmpty()) {
                return;
            }
        }
    }

    std::unique_ptr<XvfbServer> m_xvfb;
    std::unique_ptr<QTemporaryDir> m_empty;
    Display* m_display{nullptr};
    QString m_programFolder;
};

CORLAN_TEST_GUILESS_MAIN(CaptureLiveTest)
#include "test_capturelive.moc"
