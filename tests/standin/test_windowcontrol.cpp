/*
 * Tests window queries and window control first against a scripted window list and then against a
 * real Xvfb display with helper windows and no window manager. On the display, the foreground is
 * the root's `_NET_ACTIVE_WINDOW` while that property is set, and otherwise the input focus,
 * reported as its top-level window. Changes are picked up asynchronously, so display checks wait
 * with `qWaitFor`. `main` isolates the environment before the application object exists.
 */
#include <QtTest>

#include <memory>

#include "DisplayPrograms.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "standin/Desktop.h"
#include "standin/Screen.h"
#include "standin/Testing.h"

#include "XlibAfterQt.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace standin;

namespace
{

// A window without a frame rectangle has no frame bounds, as window 2 in `scriptedWindows` shows.
desktop::Window scripted(desktop::WindowId id, const QRect& frame = {}, bool minimised = false, bool cloaked = false)
{
    desktop::Window window;
    window.id = id;
    window.title = QStringLiteral("Window %1").arg(id);
    window.frame = frame;
    window.minimised = minimised;
    window.cloaked = cloaked;
    return window;
}

// The ids in the order that `desktop::windows()` lists them, topmost first.
QList<desktop::WindowId> stack()
{
    QList<desktop::WindowId> ids;
    for (const auto& window : desktop::windows()) {
        ids.append(window.id);
    }
    return ids;
}

}

class WindowControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
    }

    // Before any display exists in this process.
    void withoutDisplayThereAreNoWindows()
    {
        // Null, unlike empty, means the variable was unset; only then is it left unset at the end.
        const auto previous = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        QVERIFY(!screen::isWindow(0x200001));
        QVERIFY(!screen::windowMinimised(0x200001));
        QVERIFY(!screen::windowCloaked(0x200001));
        QVERIFY(!screen::windowFrameBounds(0x200001).has_value());
        QCOMPARE(lastError(), ErrorInvalidWindowHandle);
        QVERIFY(!screen::restoreWindow(0x200001));
        QVERIFY(!screen::setForegroundWindow(0x200001));
        QVERIFY(!screen::bringWindowToTop(0x200001));
        if (!previous.isNull()) {
            qputenv("DISPLAY", previous);
        }
    }

    void scriptedWindows()
    {
        // Listed in the order 1, 2, 3, which is the initial stack.
        testing::setWindows({scripted(1, QRect(10, 20, 300, 200)), scripted(2, {}, true), scripted(3, {}, false, true)});
        QVERIFY(screen::isWindow(1));
        QVERIFY(!screen::isWindow(9));
        QVERIFY(!screen::windowMinimised(1));
        QVERIFY(screen::windowMinimised(2));
        QVERIFY(screen::windowCloaked(3));
        QVERIFY(!screen::windowCloaked(1));
        QCOMPARE(screen::windowFrameBounds(1), std::optional<QRect>(QRect(10, 20, 300, 200)));
        QVERIFY(!screen::windowFrameBounds(2).has_value());

        QVERIFY(screen::restoreWindow(2));
        QVERIFY(!screen::windowMinimised(2));
        QVERIFY(screen::setForegroundWindow(2));
        QCOMPARE(screen::foregroundWindow(), screen::WindowHandle(2));
        QVERIFY(screen::bringWindowToTop(3));
        // Bringing 3 to the top turns 1, 2, 3 into 3, 1, 2. Making 2 the foreground earlier did
        // not move it in the stack.
        QCOMPARE(stack(), (QList<desktop::WindowId>{3, 1, 2}));

        QVERIFY(!screen::restoreWindow(9));
        QCOMPARE(lastError(), ErrorInvalidWindowHandle);
        QVERIFY(!screen::setForegroundWindow(9));
        QVERIFY(!screen::bringWindowToTop(9));
        QCOMPARE(screen::foregroundWindow(), screen::WindowHandle(2));

        const auto calls = testing::calls(testing::Facility::Desktop);
        // Six entries: the three successful calls and the three refused calls on window 9, so
        // failures are logged too.
        QCOMPARE(calls.size(), 6);
        QCOMPARE(calls[0].operation, QStringLiteral("restoreWindow"));
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("2")});
        QCOMPARE(calls[1].operation, QStringLiteral("setForegroundWindow"));
        QCOMPARE(calls[2].operation, QStringLiteral("bringWindowToTop"));
        QCOMPARE(calls[2].arguments, QStringList{QStringLiteral("3")});
    }

    void displayWindows()
    {
        XvfbServer server(640, 480);
        CORLAN_REQUIRE_XVFB(server);
        server.exportToEnvironment();
        DisplayPrograms::TestWindows helper;
        QVERIFY2(helper.start(server, {{QStringLiteral("Lower"), QRect(10, 20, 100, 80)},
                                       {QStringLiteral("Upper"), QRect(200, 30, 120, 90)},
                                       {QStringLiteral("Iconic"), QRect(50, 300, 150, 60), true}}),
                 helper.errors().constData());
        // The helper's windows come back in the order given: lower, upper, iconic.
        const auto lower = screen::WindowHandle(helper.windows()[0]);
        const auto upper = screen::WindowHandle(helper.windows()[1]);
        const auto iconic = screen::WindowHandle(helper.windows()[2]);

        QVERIFY(screen::isWindow(lower) && screen::isWindow(upper) && screen::isWindow(iconic));
        QVERIFY(!screen::isWindow(0x7ffffff0));
        QVERIFY(!screen::windowMinimised(upper));
        QVERIFY(screen::windowMinimised(iconic));
        QVERIFY(!screen::windowVisible(iconic));
        QVERIFY(!screen::windowCloaked(upper));

        // Without a frame the plain rectangle; with one announced, the rectangle grown by it.
        const auto origin = screen::virtualScreenOrigin();
        QCOMPARE(screen::windowFrameBounds(upper), std::optional<QRect>(QRect(200, 30, 120, 90).translated(origin)));
        {
            Display* display = XOpenDisplay(nullptr);
            QVERIFY(display);
            const long extents[4] = {5, 6, 20, 7};
            // The `_NET_FRAME_EXTENTS` values are left, right, top and bottom. Format-32 property
            // data is passed to Xlib as an array of long.
            XChangeProperty(display, Window(upper), XInternAtom(display, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
            XSync(display, False);
            XCloseDisplay(display);
        }
        // Grown by the extents {5, 6, 20, 7}: x becomes 200−5=195 and y becomes 30−20=10. The
        // width becomes 120+5+6=131 and the height 90+20+7=117.
        QCOMPARE(screen::windowFrameBounds(upper),
                 std::optional<QRect>(QRect(195, 10, 131, 117).translated(origin)));

        // No window manager runs: restoring maps, the foreground is the input focus.
        QCOMPARE(stack().first(), desktop::WindowId(upper));
        QVERIFY(screen::restoreWindow(iconic));
        // Restoring maps the window; the server applies this asynchronously, so the test waits.
        QVERIFY(QTest::qWaitFor([&] { return screen::windowVisible(iconic); }, 10000));
        QVERIFY(!screen::windowMinimised(iconic));
        QVERIFY(screen::setForegroundWindow(iconic));
        QVERIFY(QTest::qWaitFor([&] { return screen::foregroundWindow() == iconic; }, 10000));
        QVERIFY(screen::bringWindowToTop(lower));
        QCOMPARE(stack().first(), desktop::WindowId(lower));

        // A window manager's active window on the root is the foreground, followed as it changes;
        // once the root has none again, the input focus is.
        const auto focused = screen::foregroundWindow();
        Display* display = XOpenDisplay(nullptr);
        QVERIFY(display);
        // Closes this connection on every exit from the test, including a failed check.
        const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        // upper appears twice, so the last step proves that a change back to an earlier value is
        // still followed.
        for (const auto window : {lower, upper, iconic, upper}) {
            const unsigned long value = window;
            XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
            XSync(display, False);
            QVERIFY2(QTest::qWaitFor([&] { return screen::foregroundWindow() == window; }, 10000),
                     qPrintable(QString::number(window)));
        }
        XDeleteProperty(display, DefaultRootWindow(display), active);
        XSync(display, False);
        // `focused` was read before any active window was set, so removing the property must bring
        // back that same input-focus answer.
        QVERIFY(QTest::qWaitFor([&] { return screen::foregroundWindow() == focused; }, 10000));

        // The focus moving between top-level windows (which the root hears nothing of), into a
        // window inside one, back to the pointer, and to a window made after the first look.
        const auto focus = [display](Window window) {
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
        };
        const Window inner = XCreateSimpleWindow(display, Window(upper), 5, 5, 20, 20, 0, 0, 0);
        XMapWindow(display, inner);
        XSync(display, False);
        const auto late = [display] {
            const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 400, 300, 60, 40, 0, 0, 0);
            XMapWindow(display, window);
            XSync(display, False);
            return window;
        };
        // Focus on `inner` reports its top-level window upper. PointerRoot gives 0, meaning there
        // is no foreground window.
        const QList<std::pair<Window, screen::WindowHandle>> moves = {
            {Window(lower), lower}, {Window(upper), upper}, {Window(lower), lower},
            {inner, upper},         {PointerRoot, 0},       {Window(iconic), iconic}};
        for (const auto& [target, expected] : moves) {
            focus(target);
            QVERIFY2(QTest::qWaitFor([&] { return screen::foregroundWindow() == expected; }, 10000),
                     qPrintable(QStringLiteral("%1: %2").arg(target).arg(screen::foregroundWindow())));
        }
        const Window made = late();
        QVERIFY(QTest::qWaitFor([&] { return screen::windowVisible(made); }, 10000));
        focus(made);
        QVERIFY(QTest::qWaitFor([&] { return screen::foregroundWindow() == made; }, 10000));
        // Gone with the focus: it falls back to the root, which is no foreground window.
        XDestroyWindow(display, made);
        XSync(display, False);
        QVERIFY(QTest::qWaitFor([&] { return screen::foregroundWindow() == 0; }, 10000));
    }
};

int main(int argc, char** argv)
{
    // Isolation is done before QCoreApplication exists, so the application object starts in the
    // isolated environment.
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    WindowControlTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_windowcontrol.moc"
