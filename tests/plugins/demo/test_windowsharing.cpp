/*
 * Starts a 1024x768 virtual X server, has a helper process open three titled windows on it (the
 * third one iconic), and raises a window of the test's own process above them. It then checks the
 * window enumeration, the capture rectangles and bring-to-front against the stacking order.
 * OwnWindow keeps its own display connection for as long as it exists, so its window stays mapped
 * until the destructor closes that connection. stack() reads the stacking order through the
 * standin desktop layer, and the test treats its first id as the topmost window.
 */
#include <QtTest>

#include <unistd.h>

#include "DemoWindows.h"
#include "DisplayPrograms.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "standin/Desktop.h"
#include "standin/Screen.h"

#include "XlibAfterQt.h"

#include <X11/Xatom.h>

namespace
{

// A window of the test's own process, on top of everything: never offered for sharing.
class OwnWindow
{
public:
    OwnWindow()
    {
        // A null name opens the display given by DISPLAY, which the test exports from the server
        // before building this object; on failure window() stays 0, and the test checks for that.
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            return;
        }
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 400, 300, 100, 100, 0, 0, 0);
        XStoreName(m_display, m_window, "Test's own");
        const long pid = long(getpid());
        // Format 32 data is passed as an array of long, so the pid is widened first; this property
        // ties the window to this process, and the enumeration is expected to leave it out.
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(m_display, m_window);
        // Waits until the server has handled the map and raise, so the stack the test reads next
        // already shows this window.
        XSync(m_display, False);
    }
    ~OwnWindow()
    {
        // Closing the connection also takes away the window created on it.
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }

    unsigned long window() const { return m_window; }

private:
    Display* m_display = nullptr;
    unsigned long m_window = 0;
};

// Collects the ids in the order the desktop layer reports them; the test compares its first
// element with the window it expects on top.
QList<standin::desktop::WindowId> stack()
{
    QList<standin::desktop::WindowId> ids;
    for (const auto& window : standin::desktop::windows()) {
        ids.append(window.id);
    }
    return ids;
}

}

class WindowSharingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void realWindowsOfAnotherProcess()
    {
        XvfbServer server(1024, 768);
        CORLAN_REQUIRE_XVFB(server);
        server.exportToEnvironment();

        // The third window's flag makes it start minimised, as windowMinimised(mail) confirms
        // below.
        DisplayPrograms::TestWindows helper;
        QVERIFY2(helper.start(server, {{QStringLiteral("Notes"), QRect(20, 30, 300, 200)},
                                       {QStringLiteral("Browser"), QRect(150, 100, 500, 400)},
                                       {QStringLiteral("Minimised mail"), QRect(60, 500, 320, 120), true}}),
                 helper.errors().constData());
        const auto notes = helper.windows()[0];
        const auto browser = helper.windows()[1];
        const auto mail = helper.windows()[2];
        OwnWindow own;
        QVERIFY(own.window() != 0);
        // The test's own window must be topmost here, so its absence from the enumeration shows
        // exclusion and not a position beyond the list.
        QCOMPARE(stack().first(), standin::desktop::WindowId(own.window()));

        // Topmost first, with their titles; neither the test's own window nor the iconic one.
        const auto windows = enumerateWindows();
        QCOMPARE(windows.size(), 2);
        QCOMPARE(windows[0].handle, DemoWindowHandle(browser));
        QCOMPARE(windows[0].title, QStringLiteral("Browser"));
        QCOMPARE(windows[1].handle, DemoWindowHandle(notes));
        QCOMPARE(windows[1].title, QStringLiteral("Notes"));

        // Their root geometry, as inclusive rectangles.
        QCOMPARE(windowCaptureRect(browser), QRect(150, 100, 500, 400));
        QCOMPARE(windowCaptureRect(notes), QRect(20, 30, 300, 200));
        // Rectangles are inclusive: 20 + 300 - 1 gives 319 as the right edge.
        QCOMPARE(windowCaptureRect(notes).right(), 319);

        // The unmapped, iconic one is minimised: no rectangle.
        QVERIFY(standin::screen::windowMinimised(mail));
        QCOMPARE(windowCaptureRect(mail), QRect());
        // A handle that belongs to none of the created windows is refused.
        QVERIFY(!bringWindowToFront(0x7ffffff0));

        // Brought to the front: mapped, the foreground window, on top of the stack.
        QVERIFY(bringWindowToFront(mail));
        // Mapping happens asynchronously in the X server, so the test polls for up to 10 s before
        // it checks the stack.
        QVERIFY(QTest::qWaitFor([&] { return standin::screen::windowVisible(mail); }, 10000));
        QCOMPARE(standin::screen::foregroundWindow(), standin::screen::WindowHandle(mail));
        QCOMPARE(stack().first(), standin::desktop::WindowId(mail));
        QCOMPARE(windowCaptureRect(mail), QRect(60, 500, 320, 120));
        QCOMPARE(enumerateWindows().first().title, QStringLiteral("Minimised mail"));
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    WindowSharingTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_windowsharing.moc"
