/*
 * Starts the VNC server plug-in on a private Xvfb, opens a recorder window on that display and
 * connects one libvncclient viewer that only sends input. Each test sends keys or pointer events
 * through the viewer. It then polls the window's recorded events with collectUntil until a
 * condition holds or WaitMs runs out, and compares what arrived. init drains the recorder before
 * every test so earlier events do not leak in. cleanupTestCase closes the viewer before the window
 * and stops the server last.
 */
#include <QElapsedTimer>
#include <QUuid>
#include <QtTest>

#include <memory>

#include "VncServerOnXvfb.h"
#include "EventNamespace.h"
#include "standin/Events.h"

// Xkb before the recorder's header, which takes back names Xlib defines.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "InputRecorderWindow.h"

#include <rfb/rfbclient.h>

using Recorder = InputRecorderWindow;

namespace
{

constexpr int Width = 1920;
constexpr int Height = 1080;
// Bounds every poll in waitFor and the wait for the service's event.
constexpr int WaitMs = 20000;

char* viewerPassword(rfbClient*)
{
    return strdup(VncServerOnXvfb::DefaultPassword);
}

// A libvncclient viewer that only sends input; it never reads the server's updates (they wait in
// the socket buffers).
class InputViewer
{
public:
    explicit InputViewer(quint16 port)
    {
        // 8 bits per sample, 3 samples, 4 bytes per pixel.
        m_client = rfbGetClient(8, 3, 4);
        m_client->GetPassword = viewerPassword;
        // Without Tight: every event with a wheel bit is a notch.
        m_client->appData.encodingsString = "raw";
        m_client->serverHost = strdup("127.0.0.1");
        m_client->serverPort = port;
        // No command-line arguments are handed to libvncclient.
        if (!rfbInitClient(m_client, nullptr, nullptr)) {
            // rfbInitClient frees the client when it fails.
            m_client = nullptr;
        }
    }

    ~InputViewer()
    {
        if (m_client) {
            rfbClientCleanup(m_client);
        }
    }

    bool connected() const { return m_client != nullptr; }

    void key(quint32 keysym, bool down) { SendKeyEvent(m_client, keysym, down ? TRUE : FALSE); }

    void tap(quint32 keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }

    void pointer(int x, int y, int mask) { SendPointerEvent(m_client, x, y, mask); }

private:
    rfbClient* m_client = nullptr;
};

}

// Viewers' KeyEvents and PointerEvents through the plug-in serving a private Xvfb, read back by a
// window on that display.
class ViewerInputTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The server process inherits it, so its Ctrl+Alt+Del request reaches this test's event.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_server = std::make_unique<VncServerOnXvfb>(Width, Height);
        if (!m_server->start()) {
            if (m_server->error().startsWith(QStringLiteral("no X server"))) {
                // A machine without an X server skips the tests rather than failing them.
                QSKIP(qPrintable(m_server->error()));
            }
            QFAIL(qPrintable(m_server->error()));
        }
        m_window = std::make_unique<Recorder>(m_server->xvfb().display(), Width, Height);
        QVERIFY(m_window->isOpen());
        m_viewer = std::make_unique<InputViewer>(m_server->port());
        QVERIFY(m_viewer->connected());
    }

    void init()
    {
        m_window->take();
    }

    void cleanupTestCase()
    {
        m_viewer.reset();
        m_window.reset();
        if (m_server) {
            m_server->stop();
        }
    }

    void typedText()
    {
        // Each code point is sent as the keysym; for Latin-1 characters the X keysym equals the
        // code point.
        for (const auto character : QStringLiteral("Hello, World!").toUcs4()) {
            m_viewer->tap(character);
        }
        // Dead acute and e; é without a key on the US layout; Cyrillic a.
        for (const quint32 keysym : {0xFE51u, quint32('e'), 0xE9u, 0x06C1u}) {
            m_viewer->tap(keysym);
        }
        // Caps_Lock from the viewer changes nothing.
        m_viewer->tap(XK_Caps_Lock);
        m_viewer->tap('x');
        // 'x' is tapped last, so once it shows, every earlier key has arrived.
        const auto events = collectUntil([](const QList<Recorder::Event>& events) {
            return Recorder::typed(events).endsWith(QLatin1Char('x'));
        });
        // Dead acute then e makes the first é and keysym 0xE9 the second, followed by Cyrillic а;
        // Caps_Lock adds nothing.
        QCOMPARE(Recorder::typed(events), QStringLiteral("Hello, World!ééаx"));
    }

    void capsLockInvertsShift()
    {
        // Caps Lock is locked on the display itself, not through the viewer.
        XkbLockModifiers(m_window->display(), XkbUseCoreKbd, LockMask, LockMask);
        XSync(m_window->display(), False);
        m_viewer->tap('a');
        m_viewer->tap('A');
        const auto events = collectUntil([](const QList<Recorder::Event>& events) { return Recorder::typed(events).size() == 2; });
        // Unlocked before comparing, so a failed compare does not leave Caps Lock on for later
        // tests.
        XkbLockModifiers(m_window->display(), XkbUseCoreKbd, LockMask, 0);
        XSync(m_window->display(), False);
        QCOMPARE(Recorder::typed(events), QStringLiteral("aA"));
        for (const auto& event : events) {
            // With Caps Lock on, a lowercase a needs Shift pressed and an uppercase A needs it
            // released.
            if (event.kind == Recorder::KeyDown && event.keysym == XK_a) {
                QVERIFY(event.state & ShiftMask);
            }
            if (event.kind == Recorder::KeyDown && event.keysym == XK_A) {
                QVERIFY(!(event.state & ShiftMask));
            }
        }
    }

    void heldShiftLiftedForDigit()
    {
        m_viewer->key(XK_Shift_L, true);
        // Shift with 1 would type another character, so the server must lift the held Shift around
        // the 1.
        m_viewer->tap('1');
        const auto events = collectUntil([](const QList<Recorder::Event>& events) {
            return !events.isEmpty() && events.last().kind == Recorder::KeyUp && events.last().baseKeysym == XK_1;
        });
        m_viewer->key(XK_Shift_L, false);
        QCOMPARE(Recorder::typed(events), QStringLiteral("1"));
        QList<QPair<int, unsigned long>> keys;
        for (const auto& event : events) {
            keys.append({event.kind, event.baseKeysym});
        }
        // Shift down, up for the 1, down again after it.
        const QList<QPair<int, unsigned long>> expected{{Recorder::KeyDown, XK_Shift_L}, {Recorder::KeyUp, XK_Shift_L},
                                                        {Recorder::KeyDown, XK_1},       {Recorder::KeyDown, XK_Shift_L},
                                                        {Recorder::KeyUp, XK_1}};
        QCOMPARE(keys, expected);
        // Waits for the Shift release to arrive so that it cannot spill into the next test's
        // events.
        collectUntil([](const QList<Recorder::Event>& events) {
            return !events.isEmpty() && events.last().kind == Recorder::KeyUp && events.last().baseKeysym == XK_Shift_L;
        });
    }

    void ctrlAltDeleteAsksTheService()
    {
        // Created before the keys are pressed, so the server's signal finds it.
        auto sas = standin::events::Event::create(QStringLiteral("Global\\CorlanServiceSasEvent"));
        QVERIFY(!sas.isNull());
        m_viewer->key(XK_Control_L, true);
        m_viewer->key(XK_Alt_L, true);
        m_viewer->key(XK_Delete, true);
        QCOMPARE(sas.wait(WaitMs), standin::events::WaitResult::Signaled);
        m_viewer->key(XK_Delete, false);
        m_viewer->key(XK_Alt_L, false);
        m_viewer->key(XK_Control_L, false);
        // Two releases, Alt and Control, show that the sequence is through; Delete must not be
        // among any recorded event.
        const auto events = collectUntil([](const QList<Recorder::Event>& events) {
            return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Recorder::KeyUp; }) >= 2;
        });
        sas.close();
        for (const auto& event : events) {
            QVERIFY(event.baseKeysym != XK_Delete);
        }
    }

    void pointer()
    {
        // Checks that the last column, x = Width - 1, is reachable before moving to the point the
        // buttons use.
        m_viewer->pointer(1919, 0, 0);
        QVERIFY(waitFor([this] { return m_window->pointer() == QPoint(1919, 0); }));
        m_viewer->pointer(300, 200, 0);
        QVERIFY(waitFor([this] { return m_window->pointer() == QPoint(300, 200); }));
        // Drops the motion events so that only the button sequence below is collected.
        m_window->take();

        // Left press, held while moving, release; right click; a wheel notch each for two events.
        for (const auto& [x, mask] : std::initializer_list<std::pair<int, int>>{
                 {300, 1}, {310, 1}, {310, 0}, {310, 4}, {310, 0}, {310, 8}, {310, 8}, {310, 0}, {310, 16}, {310, 0}}) {
            // Mask bits 1, 4, 8 and 16 are buttons 1, 3, 4 and 5. The two events in a row with bit
            // 8 each give a notch, hence D4 U4 twice.
            m_viewer->pointer(x, 200, mask);
        }
        const auto events = collectUntil([](const QList<Recorder::Event>& events) {
            // The button 5 release is the last expected event.
            return !events.isEmpty() && events.last().kind == Recorder::ButtonUp && events.last().button == 5;
        });
        QCOMPARE(Recorder::buttons(events), QStringLiteral("D1 U1 D3 U3 D4 U4 D4 U4 D5 U5"));
        QCOMPARE(m_window->pointer(), QPoint(310, 200));
    }

private:
    template<typename Condition>
    bool waitFor(Condition condition)
    {
        QElapsedTimer timer;
        timer.start();
        // Polls every 20 ms and returns false once WaitMs has passed without the condition.
        while (!condition()) {
            if (timer.hasExpired(WaitMs)) {
                return false;
            }
            QTest::qSleep(20);
        }
        return true;
    }

    // Events from now until the condition holds for all of them (or the time is up).
    template<typename Condition>
    QList<Recorder::Event> collectUntil(Condition condition)
    {
        QList<Recorder::Event> events;
        // waitFor's result is dropped, so on a timeout the partial list goes back for the caller's
        // compare to show.
        waitFor([&] {
            events += m_window->take();
            return condition(events);
        });
        return events;
    }

    std::unique_ptr<VncServerOnXvfb> m_server;
    std::unique_ptr<Recorder> m_window;
    std::unique_ptr<InputViewer> m_viewer;
};

QTEST_GUILESS_MAIN(ViewerInputTest)
#include "test_viewerinput.moc"
