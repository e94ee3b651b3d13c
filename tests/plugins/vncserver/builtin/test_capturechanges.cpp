/*
 * Drives the capture code on the synthetic screen and fake system of the standin layer. It covers
 * a full vncDesktop feeding a RecordingServer through size and depth changes, the fallback from
 * engine to hooks, the desktop window's messages and clipboard chain, and the parsing of engine
 * change lists and of the hook channel's block. The tests share process-wide state:
 * vncSettings::current(), ModuleDirectory, LastHookCounter and the lines gathered by collect. Each
 * test that points ModuleDirectory elsewhere or changes switches sets them back at its end, and
 * ModuleDirectory normally names an empty folder.
 */
#include <QDir>
#include <QtTest>

#include <dlfcn.h>

#include <cstring>

#include "RecordingServer.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "ViewerWindow.h"
#include "capture/DesktopWindow.h"
#include "capture/ScreenCapture.h"
#include "capture/vncDesktop.h"
#include "capture/vncDesktopThread.h"
#include "server/TesselSrvAppMain.h"
#include "server/vncSettings.h"
#include "standin/Clipboard.h"
#include "standin/Screen.h"
#include "standin/Testing.h"

namespace
{

// Counts this process's threads as the entries under /proc/self/task, so a test can check that the
// capture left none behind.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Builds one colour over width × height pixels; for example, 320 × 200 gives 64000 entries. The
// product is computed as qsizetype, not int.
QList<quint32> plainScreen(int width, int height, quint32 colour)
{
    return QList<quint32>(qsizetype(width) * height, colour);
}

// Collects the log lines of the capture code.
QStringList g_lines;
// Guards g_lines, because capture threads log while the test thread reads and clears the list.
QMutex g_linesMutex;
// Holds the handler that collect replaced; each test puts it back after the code under test has
// run.
QtMessageHandler g_previous = nullptr;

// Keeps every message whatever its level, under the mutex, and does not pass it on.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker locker(&g_linesMutex);
        g_lines.append(message);
    }
    Q_UNUSED(type)
    Q_UNUSED(context)
}

}

// The live capture on the synthetic screen: display changes, the engine fallback, the change
// lists of an engine and of the hook channel, and the threads the capture leaves behind.
class CaptureChangesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The synthetic 320×200 screen exists before vncSettings::Setup, and the driver is switched
    // off after it. Later captures therefore poll or hook unless a test turns the driver on.
    void initTestCase()
    {
        // The engine's and the hook channel's shared objects of this run apart from any other.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        qunsetenv("DISPLAY");
        standin::testing::setSyntheticScreen(320, 200, plainScreen(320, 200, 0x204060));
        vncSettings::Setup();
        vncSettings::current()->EnableDriver = 0;
        // No engine library in this folder.
        m_empty.reset(new QTemporaryDir);
        // qstrncpy copies at most sizeof(ModuleDirectory) - 1 bytes and always terminates the
        // string.
        qstrncpy(ModuleDirectory, QFile::encodeName(m_empty->path()).constData(), sizeof(ModuleDirectory));
        // Process-wide helpers made once, so the thread count below sees only the capture's own.
        vncDesktop warmUp;
        standin::screen::cursorPosition();
    }

    // Runs a whole desktop: Init on the recording server, the first full frame, a size change,
    // then a depth change. After deleting the desktop, it checks that the threads, the clipboard
    // chain and the alive flags are back where they started.
    void displayChangesReachTheServer()
    {
        const int before = threadCount();
        {
            QMutexLocker locker(&g_linesMutex);
            g_lines.clear();
        }
        g_previous = qInstallMessageHandler(collect);
        RecordingServer server;
        auto* desktop = new vncDesktop;
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        // The first frame must mark the whole 320×200 screen as changed.
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(0, 0, 320, 200); }, 10000));

        // A size change: one rebuild, the new size to the sessions.
        server.clear();
        standin::testing::setSyntheticScreen(400, 300, plainScreen(400, 300, 0x204060));
        QVERIFY(server.waitFor([&] { return !server.m_sizes.isEmpty(); }, 15000));
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(0, 0, 400, 300); }, 10000));
        {
            QMutexLocker locker(&server.m_mutex);
            // Exactly one size notice, so the rebuild ran once, and no format update came with it.
            QCOMPARE(server.m_sizes, (QList<QList<int>>{{400, 300, 0}}));
            QCOMPARE(server.m_formatUpdates, 0);
        }
        rfbServerInitMsg info{};
        desktop->CopyScreenInfo(&info);
        QCOMPARE(int(info.framebufferWidth), 400);
        QCOMPARE(int(info.format.bitsPerPixel), 32);

        // A depth change at the same size: the format update only.
        server.clear();
        standin::testing::setSyntheticScreenDepth(16);
        QVERIFY(server.waitFor([&] { return server.m_formatUpdates > 0; }, 15000));
        // The extra 300 ms gives a second format update time to arrive before the test checks that
        // there was exactly one.
        QTest::qWait(300);
        {
            QMutexLocker locker(&server.m_mutex);
            QCOMPARE(server.m_formatUpdates, 1);
            QVERIFY(server.m_sizes.isEmpty());
        }
        desktop->CopyScreenInfo(&info);
        QCOMPARE(int(info.format.bitsPerPixel), 16);
        // The 16-bit depth reaches the format the sessions get, with red shifted by 11.
        QCOMPARE(int(info.format.redShift), 11);

        // Deleting the desktop must stop its threads; the screen then goes back to 32-bit 320×200
        // for later tests.
        delete desktop;
        standin::testing::setSyntheticScreenDepth(32);
        standin::testing::setSyntheticScreen(320, 200, plainScreen(320, 200, 0x204060));
        // Capture, cursor watch and window threads are gone, and the window, last in the
        // clipboard-viewer chain, left it.
        QCOMPARE(threadCount(), before);
        QCOMPARE(standin::testing::clipboardViewer(), standin::clipboard::Window(0));
        QVERIFY(!vncServer::DesktopAlive);
        QVERIFY(!DesktopThreadRunning);
        qInstallMessageHandler(g_previous);
        QMutexLocker locker(&g_linesMutex);
        // The rebuilds were logged, and no wait ran out.
        QVERIFY(g_lines.filter(QStringLiteral("m_desktop->Startup")).size() >= 2);
        QVERIFY(g_lines.filter(QStringLiteral("wait timeout"), Qt::CaseInsensitive).isEmpty());
        // The window was made once and went once.
        QCOMPARE(g_lines.filter(QStringLiteral("DesktopWndProc(HWND, UINT, WPARAM, LPARAM): wmcreate")).size(), 1);
        QCOMPARE(g_lines.filter(QStringLiteral("DesktopWndProc(HWND, UINT, WPARAM, LPARAM): WM_DESTROY")).size(), 1);
    }

    // Driver on, hooks, polling and turbo off, Windows 8 or later, and ModuleDirectory on the
    // empty folder. Startup logs an engine try, a mirror-driver start and a failure, then falls
    // back to hooks. The test checks the order of those lines and the switches left in the
    // settings block.
    void engineFallbackRestoresTheSettings()
    {
        auto* settings = vncSettings::current();
        settings->EnableDriver = 1;
        settings->EnableHook = 0;
        settings->PollFullScreen = 0;
        settings->TurboMode = 0;
        settings->windows8OrLater = true;
        RecordingServer server;
        vncDesktop desktop;
        // Only m_server is set, because Startup is called directly without Init.
        desktop.m_server = &server;

        {
            QMutexLocker locker(&g_linesMutex);
            g_lines.clear();
        }
        g_previous = qInstallMessageHandler(collect);
        QCOMPARE(desktop.Startup(), DWORD(0));
        qInstallMessageHandler(g_previous);
        QStringList lines;
        {
            QMutexLocker locker(&g_linesMutex);
            for (const auto& line : g_lines) {
                // The mirror-driver text has a trailing newline and is matched trimmed. The extra
                // "Failed" test stops the failure line, which also contains "Start Mirror Driver",
                // from counting a second time as the start line.
                for (const char* text : {"Try DDEngine", "Start Mirror Driver\n", "Start Mirror Driver/DDengine Failed",
                                         "Using non driver mode"}) {
                    if (line.contains(QLatin1String(text).trimmed()) &&
                        (qstrcmp(text, "Start Mirror Driver\n") != 0 || !line.contains(QLatin1String("Failed")))) {
                        lines.append(QLatin1String(text).trimmed());
                    }
                }
            }
        }
        QCOMPARE(lines, (QStringList{QStringLiteral("Try DDEngine"), QStringLiteral("Start Mirror Driver"),
                                     QStringLiteral("Start Mirror Driver/DDengine Failed"), QStringLiteral("Using non driver mode")}));
        // The fallback keeps no video driver and switches the desktop to hooks.
        QVERIFY(desktop.m_videodriver == nullptr);
        QCOMPARE(int(desktop.m_useHooks), 1);
        QCOMPARE(settings->EnableDriver, 0);
        QCOMPARE(settings->EnableHook, 1);
        QCOMPARE(settings->PollFullScreen, 1);
        QCOMPARE(settings->TurboMode, 1);

        // The next start-up puts the saved switches back before it tries again (and falls back
        // once more).
        desktop.Shutdown();
        {
            QMutexLocker locker(&g_linesMutex);
            g_lines.clear();
        }
        g_previous = qInstallMessageHandler(collect);
        QCOMPARE(desktop.Startup(), DWORD(0));
        qInstallMessageHandler(g_previous);
        {
            QMutexLocker locker(&g_linesMutex);
            // A single engine attempt in the second run confirms the switches were restored before
            // the retry.
            QCOMPARE(g_lines.filter(QStringLiteral("Try DDEngine")).size(), 1);
        }
        // After the second fallback, the block again shows the driver off and hooks on.
        QCOMPARE(settings->EnableDriver, 0);
        QCOMPARE(settings->EnableHook, 1);
        // After StopInitWindowthread, the switches return to the initTestCase values of driver off
        // and hooks on for the tests after.
        desktop.StopInitWindowthread();
        settings->EnableDriver = 0;
        settings->EnableHook = 1;
    }

    // Each rect is left, top, right, bottom in screen coordinates. The added area is that rect
    // clipped to the 1920×1080 capture rect and shifted by the capture origin. For example,
    // "clipped" keeps 1900–1920 × 1000–1080, and "negative" with origin -1280 gives 0–80 × 10–20.
    void drawRectMessages_data()
    {
        QTest::addColumn<QList<int>>("rect");
        QTest::addColumn<QList<int>>("origin");
        QTest::addColumn<QList<int>>("added");
        QTest::newRow("inside") << QList<int>{100, 50, 200, 150} << QList<int>{0, 0} << QList<int>{100, 50, 200, 150};
        QTest::newRow("outside") << QList<int>{2000, 50, 2100, 150} << QList<int>{0, 0} << QList<int>{};
        QTest::newRow("clipped") << QList<int>{1900, 1000, 2000, 1200} << QList<int>{0, 0} << QList<int>{1900, 1000, 1920, 1080};
        // A monitor left of the primary one: negative coordinates stay negative.
        QTest::newRow("negative") << QList<int>{-1280, 10, -1200, 20} << QList<int>{-1280, 0} << QList<int>{0, 10, 80, 20};
    }

    void drawRectMessages()
    {
        QFETCH(QList<int>, rect);
        QFETCH(QList<int>, origin);
        QFETCH(QList<int>, added);
        vncDesktop desktop;
        desktop.m_captureRect = rfb::Rect(0, 0, 1920, 1080);
        desktop.m_captureOrigin = rfb::Point(origin[0], origin[1]);
        desktop.m_hooksActive = 1;
        DesktopWindow window(&desktop);
        // Packs two coordinates as signed 16-bit halves of one word, low in bits 0–15 and high in
        // bits 16–31. For example, (-1280, 10) gives 0x000AFB00, so negative values survive the
        // unpacking.
        const auto pack = [](int low, int high) { return uintptr_t(uint16_t(int16_t(low))) | (uintptr_t(uint16_t(int16_t(high))) << 16); };
        window.HandleDrawRect(pack(rect[0], rect[1]), intptr_t(pack(rect[2], rect[3])));
        // The screen-update event must be set exactly when some area was added.
        const bool set = desktop.m_events[vncDesktop::ScreenUpdateEvent].wait(0) == standin::events::WaitResult::Signaled;
        QCOMPARE(set, !added.isEmpty());
        QVERIFY(desktop.m_hookRegion ==
                (added.isEmpty() ? rfb::Region2D() : rfb::Region2D(added[0], added[1], added[2], added[3])));
        // Without an active desktop window the report is dropped.
        desktop.m_hookRegion.clear();
        desktop.m_hooksActive = 0;
        window.HandleDrawRect(pack(rect[0], rect[1]), intptr_t(pack(rect[2], rect[3])));
        QVERIFY(desktop.m_hookRegion.is_empty());
    }

    // Calls WndProc directly, without a running window thread, and checks the flags and events
    // that each message sets.
    void windowMessages()
    {
        vncDesktop desktop;
        DesktopWindow window(&desktop);
        // Hook requests answer 1 and change nothing when there is nothing to change.
        QCOMPARE(window.WndProc(standin::messages::WmApp + 7, 0, 0), intptr_t(1));
        QCOMPARE(int(desktop.m_filterHooksSet), 0);
        desktop.m_filterHooksSet = 1;
        QCOMPARE(window.WndProc(standin::messages::WmApp + 7, 1, 0), intptr_t(1));
        QCOMPARE(int(desktop.m_filterHooksSet), 1);
        desktop.m_filterHooksSet = 0;

        // Without an engine a display change asks for a rebuild.
        QCOMPARE(window.WndProc(standin::messages::WmDisplayChange, 32, 0), intptr_t(0));
        QCOMPARE(int(desktop.m_displayChanged), 1);
        QCOMPARE(int(desktop.m_driverActive), 0);

        // With an engine that does not expect it: the first sets both flags, the second only
        // clears the expectation.
        desktop.m_displayChanged = 0;
        VideoDriver engine;
        desktop.m_videodriver = &engine;
        window.WndProc(standin::messages::WmDisplayChange, 32, 0);
        QCOMPARE(int(desktop.m_displayChanged), 1);
        QVERIFY(engine.displayChangeExpected);
        desktop.m_displayChanged = 0;
        window.WndProc(standin::messages::WmDisplayChange, 32, 0);
        QCOMPARE(int(desktop.m_displayChanged), 0);
        QVERIFY(!engine.displayChangeExpected);
        // The engine is detached before it goes out of scope, so the desktop keeps no pointer to
        // it.
        desktop.m_videodriver = nullptr;

        // The outside requests.
        window.WndProc(standin::messages::WmApp + 12, 0, 0);
        QCOMPARE(desktop.m_events[vncDesktop::TimerEvent].wait(0), standin::events::WaitResult::Signaled);
        window.WndProc(standin::messages::WmApp + 11, 0, 0);
        QCOMPARE(desktop.m_events[vncDesktop::User1Event].wait(0), standin::events::WaitResult::Signaled);
        desktop.m_events[vncDesktop::User1Event].reset();
        window.WndProc(standin::messages::WmApp + 6, 0, 0);
        // The +6 request does not set User1, unlike +11 above.
        QCOMPARE(desktop.m_events[vncDesktop::User1Event].wait(0), standin::events::WaitResult::TimedOut);
        // The desktop's events start clear, "restart" set.
        vncDesktop fresh;
        for (int slot = 0; slot < vncDesktop::EventCount; ++slot) {
            // Of all the slots, only RestartEvent starts signalled.
            QCOMPARE(fresh.m_events[slot].wait(0) == standin::events::WaitResult::Signaled, slot == vncDesktop::RestartEvent);
        }
        // RequestFullScreenUpdate answers true and sets User2.
        QVERIFY(fresh.RequestFullScreenUpdate());
        QCOMPARE(fresh.m_events[vncDesktop::User2Event].wait(0), standin::events::WaitResult::Signaled);
    }

    // Each row gives a message, whether a display change is already in progress, how many palette
    // notices the server should get, and the lines the window itself should log.
    void displayAndPowerRows_data()
    {
        QTest::addColumn<quint32>("message");
        QTest::addColumn<quintptr>("wParam");
        QTest::addColumn<qintptr>("lParam");
        QTest::addColumn<bool>("displayChanged");
        QTest::addColumn<int>("paletteNotices");
        QTest::addColumn<QStringList>("lines");
        using standin::messages::WmPaletteChanged;
        using standin::messages::WmPowerBroadcast;
        using standin::messages::WmSysColorChange;
        QTest::newRow("palette changed") << WmPaletteChanged << quintptr(0) << qintptr(0) << false << 1 << QStringList();
        // While a display change is in progress, palette and system-colour messages send no notice
        // to the server.
        QTest::newRow("palette changed in a display change") << WmPaletteChanged << quintptr(0) << qintptr(0) << true << 0 << QStringList();
        QTest::newRow("system colours changed") << WmSysColorChange << quintptr(0) << qintptr(0) << false << 1 << QStringList();
        QTest::newRow("system colours in a display change") << WmSysColorChange << quintptr(0) << qintptr(0) << true << 0 << QStringList();
        QTest::newRow("going to sleep") << WmPowerBroadcast << quintptr(standin::messages::PbtApmSuspend) << qintptr(0) << false << 0
                                        << QStringList{QStringLiteral("Power3 4 0")};
        QTest::newRow("monitor power broadcast") << WmPowerBroadcast << quintptr(0xF170) << qintptr(2) << false << 0
                                                 << QStringList{QStringLiteral("Monitor222 2"), QStringLiteral("Power3 61808 2")};
        QTest::newRow("old power message") << quint32(DesktopWindow::WmPower) << quintptr(1) << qintptr(0) << false << 0
                                           << QStringList{QStringLiteral("Power3 1 0")};
        QTest::newRow("monitor off") << quint32(DesktopWindow::WmSysCommand) << quintptr(0xF170) << qintptr(2) << false << 0
                                     << QStringList{QStringLiteral("Monitor22 2"), QStringLiteral("Monitor3 61808 2")};
        QTest::newRow("other command") << quint32(DesktopWindow::WmSysCommand) << quintptr(0xF060) << qintptr(0) << false << 0
                                       << QStringList{QStringLiteral("Monitor3 61536 0")};
    }

    // SetupBitmap runs first so the palette path has a bitmap to work on. Only lines containing
    // DesktopWndProc are compared, and only their text after "): ". For example,
    // "DesktopWndProc(...): Power3 4 0" becomes "Power3 4 0".
    void displayAndPowerRows()
    {
        QFETCH(quint32, message);
        QFETCH(quintptr, wParam);
        QFETCH(qintptr, lParam);
        QFETCH(bool, displayChanged);
        QFETCH(int, paletteNotices);
        QFETCH(QStringList, lines);
        RecordingServer server;
        vncDesktop desktop;
        desktop.m_server = &server;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        desktop.m_displayChanged = displayChanged ? 1 : 0;
        DesktopWindow window(&desktop);
        {
            QMutexLocker locker(&g_linesMutex);
            g_lines.clear();
        }
        g_previous = qInstallMessageHandler(collect);
        // Every row must return 0 from the window procedure.
        QCOMPARE(window.WndProc(message, wParam, lParam), intptr_t(0));
        qInstallMessageHandler(g_previous);
        QCOMPARE(server.m_paletteNotices, paletteNotices);
        QCOMPARE(int(desktop.m_displayChanged), displayChanged ? 1 : 0);
        QMutexLocker locker(&g_linesMutex);
        QStringList logged;
        // The window's own lines (the palette's set-up logs its own).
        for (const auto& line : std::as_const(g_lines)) {
            if (line.contains(QLatin1String("DesktopWndProc"))) {
                logged.append(line.section(QStringLiteral("): "), 1).trimmed());
            }
        }
        QCOMPARE(logged, lines);
    }

    // Only kind 112233 with enough data raises a request: 45 bytes qualify, while 19 bytes or
    // another kind do not.
    void copyDataRequests_data()
    {
        QTest::addColumn<quintptr>("kind");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("requested");
        QTest::newRow("two records and a bit") << quintptr(112233) << 45 << true;
        QTest::newRow("less than a record") << quintptr(112233) << 19 << false;
        QTest::newRow("another kind") << quintptr(7) << 45 << false;
    }

    void copyDataRequests()
    {
        QFETCH(quintptr, kind);
        QFETCH(int, size);
        QFETCH(bool, requested);
        vncDesktop desktop;
        DesktopWindow window(&desktop);
        const QByteArray data(size, 'r');
        // lParam carries the address of the struct, which the window procedure reads.
        const DesktopWindow::CopyDataStruct copy{kind, uint32_t(size), data.constData()};
        QCOMPARE(window.WndProc(DesktopWindow::WmCopyData, 0, intptr_t(&copy)), intptr_t(0));
        QCOMPARE(desktop.m_events[vncDesktop::User2Event].wait(0) == standin::events::WaitResult::Signaled, requested);
    }

    void clipboardChain()
    {
        namespace clipboard = standin::clipboard;
        // The window procedure passes the chain's messages on.
        {
            vncDesktop desktop;
            DesktopWindow window(&desktop);
            ViewerWindow next;
            ViewerWindow further;
            // With no next viewer the draw message returns 0; once one is set, the message is
            // passed on and the result is 1.
            QCOMPARE(window.WndProc(clipboard::WmDrawClipboard, 0, 0), intptr_t(0));
            desktop.m_nextClipboardViewer = next.id();
            QCOMPARE(window.WndProc(clipboard::WmDrawClipboard, 0, 0), intptr_t(1));
            // Delivery to the other window is asynchronous, so the count is polled until it
            // arrives or the timeout ends.
            QTRY_COMPARE_WITH_TIMEOUT(next.count(clipboard::WmDrawClipboard), 1, TestEnvironment::ConditionTimeout);
            // A window further down leaves: the news goes on down the chain.
            QCOMPARE(window.WndProc(clipboard::WmChangeCbChain, further.id(), 0), intptr_t(0));
            QTRY_COMPARE_WITH_TIMEOUT(next.count(clipboard::WmChangeCbChain), 1, TestEnvironment::ConditionTimeout);
            QCOMPARE(desktop.m_nextClipboardViewer.load(), next.id());
            // Our next one leaves: the one after it follows ours.
            QCOMPARE(window.WndProc(clipboard::WmChangeCbChain, next.id(), further.id()), intptr_t(0));
            QCOMPARE(desktop.m_nextClipboardViewer.load(), further.id());
        }

        // A running window joins the chain in front, and WM_CLOSE ends it, out of the chain and with
        // "quit" for the capture.
        ViewerWindow before;
        // Makes "before" the first viewer; the chain was empty until now.
        QCOMPARE(clipboard::setClipboardViewer(before.id()), clipboard::Window(0));
        vncDesktop desktop;
        DesktopWindow window(&desktop);
        // RestartEvent starts set, so it is cleared first; its being signalled again shows that
        // the started window has run.
        desktop.m_events[vncDesktop::RestartEvent].reset();
        window.Start();
        QCOMPARE(desktop.m_events[vncDesktop::RestartEvent].wait(10000), standin::events::WaitResult::Signaled);
        QCOMPARE(standin::testing::clipboardViewer(), window.ThreadId());
        QCOMPARE(desktop.m_nextClipboardViewer.load(), before.id());
        QVERIFY(window.Post(DesktopWindow::WmClose, 0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(!window.Running(), TestEnvironment::ConditionTimeout);
        QCOMPARE(desktop.m_events[vncDesktop::QuitEvent].wait(0), standin::events::WaitResult::Signaled);
        QCOMPARE(standin::testing::clipboardViewer(), before.id());
        // Removes "before" so the chain is empty for later tests.
        clipboard::changeClipboardChain(before.id(), 0);
        QCOMPARE(standin::testing::clipboardViewer(), clipboard::Window(0));
    }

    // Points ModuleDirectory at the test hook library and turns full-screen polling off, then
    // checks the calls the library recorded. HookCalls is reached through dlopen with RTLD_NOLOAD,
    // which succeeds only if the capture already loaded the library.
    void hookLibraryReportsReachTheCapture()
    {
        qstrncpy(ModuleDirectory, TEST_HOOKS_FOLDER, sizeof(ModuleDirectory));
        vncSettings::current()->EnableHook = 1;
        vncSettings::current()->PollFullScreen = 0;
        RecordingServer server;
        auto desktop = std::make_unique<vncDesktop>();
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        QVERIFY(server.waitFor([&] { return !server.m_changed.isEmpty(); }, 10000));
        // The capture asks for hooks; the window installs them a second later and the library
        // reports a cursor change and a drawn area.
        QTRY_COMPARE_WITH_TIMEOUT(int(desktop->m_filterHooksSet), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(desktop->m_cursor, quintptr(0x4242), 10000);
        void* library = dlopen(TEST_HOOKS_FOLDER "/corlan-vnchooks.so", RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(library);
        auto* calls = reinterpret_cast<const char* (*)()>(dlsym(library, "HookCalls"));
        QVERIFY(calls);
        QCOMPARE(QString::fromLatin1(calls()), QStringLiteral("SetHooks;SetKeyboardFilterHook 0;SetMouseFilterHook 0;"));
        // dlclose drops only the reference this test's dlopen added; the capture's own load is
        // unaffected.
        dlclose(library);
        // The desktop goes first, and only then are polling and ModuleDirectory put back.
        desktop.reset();
        vncSettings::current()->PollFullScreen = 1;
        qstrncpy(ModuleDirectory, QFile::encodeName(m_empty->path()).constData(), sizeof(ModuleDirectory));
    }

    // Loads the engine library from the application folder, turns the driver on and places the
    // synthetic cursor at (50, 60). It checks that the engine draws the cursor into its frame and
    // reports a changed block.
    void engineOnTheSyntheticScreen()
    {
        qstrncpy(ModuleDirectory, QFile::encodeName(QCoreApplication::applicationDirPath()).constData(), sizeof(ModuleDirectory));
        auto* settings = vncSettings::current();
        settings->EnableDriver = 1;
        settings->windows8OrLater = true;
        standin::testing::setSyntheticCursor(QPoint(50, 60));
        RecordingServer server;
        auto desktop = std::make_unique<vncDesktop>();
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        QVERIFY(desktop->m_videodriver != nullptr);
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(0, 0, 320, 200); }, 10000));
        // Viewers do not draw the cursor: the engine draws it into its frame.
        QTRY_COMPARE_WITH_TIMEOUT(reinterpret_cast<const quint32*>(desktop->Bits())[60 * 320 + 50] & 0xFFFFFF, 0u, 5000);
        QCOMPARE(reinterpret_cast<const quint32*>(desktop->Bits())[62 * 320 + 51] & 0xFFFFFF, 0xFFFFFFu);

        server.clear();
        auto pixels = plainScreen(320, 200, 0x204060);
        // Paints a 40×30 block from (200, 100) to (240, 130) in a second colour.
        for (int y = 100; y < 130; ++y) {
            for (int x = 200; x < 240; ++x) {
                pixels[y * 320 + x] = 0xFF8000;
            }
        }
        standin::testing::setSyntheticScreen(320, 200, pixels);
        // The block is reported as (192, 96)–(256, 160), widened outward to multiples of 32; for
        // example, 200 becomes 192 and 130 becomes 160.
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(192, 96, 256, 160); }, 10000));
        desktop.reset();
        settings->EnableDriver = 0;
        // Clears the synthetic cursor, which the later tests do not expect.
        standin::testing::setSyntheticCursor(QPoint(), std::nullopt);
        standin::testing::setSyntheticScreen(320, 200, plainScreen(320, 200, 0x204060));
        qstrncpy(ModuleDirectory, QFile::encodeName(m_empty->path()).constData(), sizeof(ModuleDirectory));
    }

    void duplicationEngineStarts()
    {
        // No library: nothing runs, nothing is logged.
        {
            DeskDupEngine engine;
            QVERIFY(!engine.ready);
            engine.videoDriver_start(0, 0, 320, 200, false, 25);
            QVERIFY(engine.changeList == nullptr);
            QVERIFY(engine.framebuffer == nullptr);
            QVERIFY(engine.screenEvent() == nullptr);
            // Even without a library, a start sets consumedCounter to 1.
            QCOMPARE(engine.consumedCounter, 1u);
        }
        qstrncpy(ModuleDirectory, QFile::encodeName(QCoreApplication::applicationDirPath()).constData(), sizeof(ModuleDirectory));
        {
            DeskDupEngine engine;
            QVERIFY(engine.ready);
            // The fake system reports generation 10, the same value the osGeneration test expects.
            QCOMPARE(engine.osGeneration, 10);
            engine.videoDriver_start(0, 0, 320, 200, false, 25);
            QVERIFY(engine.changeList != nullptr);
            QVERIFY(engine.framebuffer != nullptr);
            QVERIFY(engine.screenEvent() != nullptr);
            QVERIFY(engine.pointerEvent() != nullptr);
            // The frame must hold at least 4 bytes per pixel of 320×200, which is 256000 bytes.
            QVERIFY(engine.framebufferSize >= size_t(320 * 200 * 4));
            // A second start keeps what is open and starts counting again.
            auto* list = engine.changeList;
            engine.consumedCounter = 77;
            engine.videoDriver_start(0, 0, 320, 200, false, 25);
            QCOMPARE(engine.changeList, list);
            QCOMPARE(engine.consumedCounter, 1u);
        }
        qstrncpy(ModuleDirectory, QFile::encodeName(m_empty->path()).constData(), sizeof(ModuleDirectory));
    }

    // The inputs are the two switches passed to SethookMechanism and full-screen polling
    // beforehand. The expected results are hook use, driver use, whether hooks are wanted, and the
    // polling setting left afterwards.
    void hookMechanismTable_data()
    {
        QTest::addColumn<int>("hookdll");
        QTest::addColumn<int>("hookdriver");
        QTest::addColumn<int>("pollFullScreen");
        QTest::addColumn<int>("useHooks");
        QTest::addColumn<int>("driverActive");
        QTest::addColumn<int>("wish");
        QTest::addColumn<int>("pollAfter");
        QTest::newRow("polling") << 0 << 0 << 1 << 0 << 0 << 0 << 1;
        // With neither switch and no polling, hooks are used and polling is turned on.
        QTest::newRow("nothing: hooks and polling") << 0 << 0 << 0 << 1 << 0 << 1 << 1;
        QTest::newRow("hooks") << 1 << 0 << 0 << 1 << 0 << 1 << 0;
        QTest::newRow("driver") << 0 << 1 << 0 << 0 << 1 << 0 << 0;
        // With both switches, the driver is used, hooks are neither used nor wanted, and polling
        // stays as it was.
        QTest::newRow("driver wins") << 1 << 1 << 1 << 0 << 1 << 0 << 1;
    }

    // Sets polling, calls SethookMechanism and checks its flags and the polling it leaves; polling
    // goes back to 1 afterwards.
    void hookMechanismTable()
    {
        QFETCH(int, hookdll);
        QFETCH(int, hookdriver);
        QFETCH(int, pollFullScreen);
        QFETCH(int, useHooks);
        QFETCH(int, driverActive);
        QFETCH(int, wish);
        QFETCH(int, pollAfter);
        vncSettings::current()->PollFullScreen = pollFullScreen;
        vncDesktop desktop;
        desktop.SethookMechanism(hookdll, hookdriver);
        QCOMPARE(int(desktop.m_useHooks), useHooks);
        QCOMPARE(int(desktop.m_driverActive), driverActive);
        QCOMPARE(int(desktop.m_hooksWanted), wish);
        QCOMPARE(vncSettings::current()->PollFullScreen, pollAfter);
        // Windows 10: the request is always pending; a driver without an engine asks to rebuild.
        QCOMPARE(int(desktop.m_hookRequestPending), 1);
        QCOMPARE(int(desktop.m_hookswitch), driverActive);
        vncSettings::current()->PollFullScreen = 1;
    }

    // consumed is the last record already read and counter is the engine's current record; records
    // lists the indices expected. Counters of 0 or 2000, or a counter equal to consumed, read
    // nothing. Otherwise the read runs from consumed + 1 to counter and wraps from 1999 to 1, so
    // 1990 to 3 yields 1991…1999 and then 1, 2, 3.
    void engineChangeLists_data()
    {
        QTest::addColumn<int>("consumed");
        QTest::addColumn<int>("counter");
        QTest::addColumn<QList<int>>("records");
        QTest::addColumn<bool>("read");

        QTest::newRow("counter 0") << 1 << 0 << QList<int>{} << false;
        QTest::newRow("counter 2000") << 1 << 2000 << QList<int>{} << false;
        QTest::newRow("unchanged") << 7 << 7 << QList<int>{} << false;
        QTest::newRow("first records") << 1 << 4 << QList<int>{2, 3, 4} << true;
        QTest::newRow("wrap 1990 to 3") << 1990 << 3 << QList<int>{1991, 1992, 1993, 1994, 1995, 1996, 1997, 1998, 1999, 1, 2, 3}
                                        << true;
    }

    void engineChangeLists()
    {
        QFETCH(int, consumed);
        QFETCH(int, counter);
        QFETCH(QList<int>, records);
        QFETCH(bool, read);

        FakeEngine engine;
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        desktop.m_videodriver = &engine;
        // Record i marks the 1 × 1 area (i mod 320, i / 320), type 12.
        for (int i = 0; i < ScreenCapture::ChangeListRecords; ++i) {
            // Each record covers its own 1×1 area, so the region read names exactly which indices
            // were taken.
            engine.put(i, {12, i % 320, i / 320, i % 320 + 1, i / 320 + 1, 0, 0});
        }
        engine.setCounter(uint32_t(counter));
        engine.consumedCounter = uint32_t(consumed);
        vncDesktopThread thread;
        thread.desktop = &desktop;
        rfb::Region2D check;
        rfb::SimpleUpdateTracker tracker(true);
        QCOMPARE(thread.ReadChangeList(check, tracker), read);
        rfb::Region2D expected;
        for (const int i : records) {
            expected.assign_union(rfb::Region2D(i % 320, i / 320, i % 320 + 1, i / 320 + 1));
        }
        QVERIFY(check == expected);
        // A successful read moves consumedCounter up to the counter; otherwise it stays where it
        // was.
        QCOMPARE(engine.consumedCounter, uint32_t(read ? counter : consumed));
        desktop.m_videodriver = nullptr;
    }

    void copyRecords()
    {
        FakeEngine engine;
        vncDesktop desktop;
        QCOMPARE(desktop.SetupBitmap(), DWORD(0));
        desktop.m_videodriver = &engine;
        vncDesktopThread thread;
        thread.desktop = &desktop;

        // A vertical move: source 5 rows further down.
        engine.put(2, {11, 10, 20, 60, 70, 0, 5});
        // A diagonal move is only a changed area.
        engine.put(3, {11, 100, 100, 120, 120, 3, 3});
        // Types outside the list are ignored.
        engine.put(4, {16, 200, 100, 220, 120, 0, 0});
        engine.setCounter(4);
        // Reads records 2, 3 and 4, as in the "first records" row.
        engine.consumedCounter = 1;
        rfb::Region2D check;
        rfb::SimpleUpdateTracker tracker(true);
        QVERIFY(thread.ReadChangeList(check, tracker));
        // Both moves appear as changed areas; only the vertical one becomes a copy, with delta (0,
        // -5).
        QVERIFY(check == rfb::Region2D(10, 20, 60, 70).unite(rfb::Region2D(100, 100, 120, 120)));
        QVERIFY(tracker.copied_region() == rfb::Region2D(10, 20, 60, 70));
        QCOMPARE(tracker.delta(), rfb::Point(0, -5));
        desktop.m_videodriver = nullptr;
    }

    // last is LastHookCounter beforehand, counter is the block's leading int16, and entries are
    // the indices expected. The wrap works as in the change lists, with 1 following 1999. In
    // "skipped only" nothing is added, so the result is false, but the counter still moves to 7.
    void hookChannel_data()
    {
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("counter");
        QTest::addColumn<QList<int>>("entries");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("lastAfter");

        QTest::newRow("first look") << 0 << 5 << QList<int>{1, 2, 3, 4, 5} << true << 5;
        QTest::newRow("wrapped") << 1990 << 3 << QList<int>{1991, 1992, 1993, 1994, 1995, 1996, 1997, 1998, 1999, 1, 2, 3}
                                 << true << 3;
        QTest::newRow("from 1999") << 1999 << 2 << QList<int>{1, 2} << true << 2;
        QTest::newRow("counter 0") << 4 << 0 << QList<int>{} << false << 4;
        QTest::newRow("counter 2000") << 4 << 2000 << QList<int>{} << false << 4;
        // Entry 6 is of another type, entry 7 outside the capture area.
        QTest::newRow("skipped only") << 5 << 7 << QList<int>{} << false << 7;
    }

    void hookChannel()
    {
        QFETCH(int, last);
        QFETCH(int, counter);
        QFETCH(QList<int>, entries);
        QFETCH(bool, result);
        QFETCH(int, lastAfter);

        // Builds the block as GetHookChanges reads it. An int16 counter sits at offset 0, and
        // entry i's rectangle is four int32 at 4 + 16 × i, covering (i mod 300, i / 300) with size
        // 1×1. Entry i's type is an int16 at 64004 + 2 × i, left 0 except for entry 6.
        QByteArray block(int(CIPC::BlockSize), '\0');
        for (int i = 1; i < 2000; ++i) {
            const int32_t rect[4] = {i % 300, i / 300, i % 300 + 1, i / 300 + 1};
            memcpy(block.data() + 4 + 16 * i, rect, 16);
        }
        const int16_t otherType = 1;
        memcpy(block.data() + 64004 + 2 * 6, &otherType, 2);
        const int32_t outside[4] = {5000, 5000, 5010, 5010};
        memcpy(block.data() + 4 + 16 * 7, outside, 16);
        const auto value = int16_t(counter);
        memcpy(block.data(), &value, 2);

        vncDesktop desktop;
        desktop.m_captureRect = rfb::Rect(0, 0, 320, 200);
        vncDesktopThread thread;
        thread.desktop = &desktop;
        // LastHookCounter is process-wide, and GetHookChanges both reads and updates it.
        LastHookCounter = last;
        rfb::Region2D check;
        QCOMPARE(thread.GetHookChanges(reinterpret_cast<const int16_t*>(block.constData()), check), result);
        rfb::Region2D expected;
        for (const int i : entries) {
            expected.assign_union(rfb::Region2D(i % 300, i / 300, i % 300 + 1, i / 300 + 1));
        }
        QVERIFY(check == expected);
        QCOMPARE(int(LastHookCounter), lastAfter);
    }

    void throttle()
    {
        vncDesktopThread thread;
        // A load of 80 against 50: +15 per sample up to 500.
        for (int i = 0; i < 40; ++i) {
            const auto before = thread.captureIntervalMs;
            thread.Throttle(80, 50);
            QCOMPARE(thread.captureIntervalMs, std::min<uint32_t>(before + 15, 500));
        }
        // A load of 10 afterwards: -10 per sample down to 33.
        for (int i = 0; i < 60; ++i) {
            const auto before = thread.captureIntervalMs;
            thread.Throttle(10, 50);
            QCOMPARE(thread.captureIntervalMs, before - 10 <= 33 ? 33u : before - 10);
        }
        // The first loop moves the interval up by at most 40 × 15 = 600, so it reaches the 500 cap
        // from any starting value. Coming down from 500 then takes 47 steps of 10 to reach the
        // floor of 33, well within the 60 samples.
        QCOMPARE(thread.captureIntervalMs, 33u);
        // Reset clears the sampler's stored history, so a fresh sampler reads 0 twice in a row.
        CpuLoadSampler::Reset();
        CpuLoadSampler sampler;
        QCOMPARE(sampler.ProcessLoad(), 0);
        QCOMPARE(sampler.ProcessLoad(), 0);
    }

    void osGeneration()
    {
        // Under the standin system, GetOsGeneration reports 10.
        QCOMPARE(GetOsGeneration(), 10);
    }

    // Points the mirror driver at a temporary folder and checks which of video0.dat and video1.dat
    // ChooseSharedFile picks. With no file it returns -1, and a single file is chosen whatever its
    // size. Of two files, a right-sized one wins over a wrong-sized one, and the newer wins
    // between two of the right size. When both sizes are wrong, the result is -1.
    void mirrorDriverFileChoice()
    {
        QTemporaryDir folder;
        VideoDriver::SharedFileFolder = folder.path().toStdString();
        VideoDriver driver;
        // A file of this size is mapped, while the 10-byte file below is not.
        driver.expectedFileSize = 56004 + 16;
        // The driver never starts here.
        driver.videoDriver_start(0, 0, 2, 2, false, 25);
        QVERIFY(driver.changeList == nullptr);
        QCOMPARE(driver.ChooseSharedFile(), -1);
        QVERIFY(driver.videoMemory_GetSharedMemory() == nullptr);

        // The time is set after the data is written, on a reopened file, because setFileTime needs
        // an open file and any later write would move the time again.
        const auto write = [&](const QString& name, int size, const QDateTime& time) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(size, 'x'));
            file.close();
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
        };
        const auto now = QDateTime::currentDateTime();
        write(QStringLiteral("video1.dat"), 10, now);
        // Only the second file: chosen whatever its size, but too small to be mapped.
        QCOMPARE(driver.ChooseSharedFile(), 1);
        QVERIFY(driver.videoMemory_GetSharedMemory() == nullptr);
        write(QStringLiteral("video0.dat"), 56004 + 16, now.addSecs(-10));
        QCOMPARE(driver.ChooseSharedFile(), 0);
        QVERIFY(driver.videoMemory_GetSharedMemory() != nullptr);
        write(QStringLiteral("video1.dat"), 56004 + 16, now);
        QCOMPARE(driver.ChooseSharedFile(), 1);
        // With equal sizes and equal times, video0 is chosen.
        write(QStringLiteral("video1.dat"), 56004 + 16, now.addSecs(-10));
        QCOMPARE(driver.ChooseSharedFile(), 0);
        write(QStringLiteral("video0.dat"), 99, now);
        QCOMPARE(driver.ChooseSharedFile(), 1);
        write(QStringLiteral("video1.dat"), 98, now);
        QCOMPARE(driver.ChooseSharedFile(), -1);
    }

private:
    // An engine whose change list the test writes.
    class FakeEngine : public ScreenCapture
    {
    public:
        // The list is ChangeListSize bytes, a 4-byte counter followed by records of
        // ChangeRecordSize bytes each. changeList points into it, so the capture reads what put
        // and setCounter write.
        FakeEngine() : m_list(size_t(ChangeListSize), 0) { changeList = m_list.data(); }
        void videoDriver_start(int, int, int, int, bool, int) override {}
        void videoDriver_stop() override {}
        int showCursor() override { return 1; }
        int hideCursor() override { return 1; }
        void lock() override {}
        void unlock() override {}
        standin::events::Event* screenEvent() override { return nullptr; }
        standin::events::Event* pointerEvent() override { return nullptr; }
        // Record i starts at byte 4 + i × ChangeRecordSize; the copy length is
        // sizeof(ChangeRecord).
        void put(int index, const ChangeRecord& record) { memcpy(m_list.data() + 4 + index * ChangeRecordSize, &record, sizeof record); }
        void setCounter(uint32_t counter) { memcpy(m_list.data(), &counter, 4); }

    private:
        std::vector<uint8_t> m_list;
    };

    // The empty folder that ModuleDirectory names by default, so that no engine library is found;
    // it lives for the whole run.
    std::unique_ptr<QTemporaryDir> m_empty;
};

CORLAN_TEST_GUILESS_MAIN(CaptureChangesTest)
#include "test_capturechanges.moc"
