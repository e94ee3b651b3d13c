/*
 * Feeds viewer pointer events through InjectPointerEvent on a private X display whose
 * InputRecorderWindow records motions and button presses. Each case builds its own vncServer,
 * PointerSessionContext and PointerSessionState. Each test checks both what the window received
 * and the inputs logged by standin::testing::sentInputs, including their flags and whether they
 * were delivered. PointerSessionState carries the last position and button mask from one call to
 * the next, so tests that expect a single move or rising-edge wheel events reuse one state across
 * calls. init drains the window and clears the log so each case sees only its own input.
 */
#include <QtTest>

#include <memory>

#include "server/vncPointer.h"
#include "server/vncServer.h"
#include "standin/Input.h"
#include "standin/Testing.h"

#include "InputRecorderWindow.h"

using namespace standin::input;
using Recorder = InputRecorderWindow;

namespace
{

// Size of the private display; positions rows aim at its last pixel, 1919 by 1079.
constexpr int Width = 1920;
constexpr int Height = 1080;

// Keeps only motion events, in order; the last one is where the pointer came to rest.
QList<Recorder::Event> motions(const QList<Recorder::Event>& events)
{
    QList<Recorder::Event> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found), [](const auto& e) { return e.kind == Recorder::Motion; });
    return found;
}

}

// Viewers' pointer events injected on a private X server, read back by a window that covers it.
class PointerInjectionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const bool started = m_display.start(Width, Height);
        CORLAN_REQUIRE_XVFB(*m_display.xvfb);
        QVERIFY(started);
        m_window = m_display.window.get();
    }

    void init()
    {
        QVERIFY(m_display.running());
        standin::testing::reset();
        m_window->take();
    }

    void cleanupTestCase()
    {
        m_display.stop();
    }

    // Viewer coordinates are multiplied by scale before use, so (959, 539) at scale 2 lands on
    // (1918, 1078), one pixel inside the edge. The absolute rows send the same kind of points
    // through the other injection route.
    void positions_data()
    {
        QTest::addColumn<int>("scale");
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<QPoint>("viewer");
        QTest::addColumn<QPoint>("expected");

        QTest::newRow("right edge") << 1 << false << QPoint(1919, 0) << QPoint(1919, 0);
        QTest::newRow("bottom right") << 1 << false << QPoint(1919, 1079) << QPoint(1919, 1079);
        QTest::newRow("one pixel in") << 1 << false << QPoint(1, 1) << QPoint(1, 1);
        QTest::newRow("middle") << 1 << false << QPoint(960, 540) << QPoint(960, 540);
        QTest::newRow("scale 2") << 2 << false << QPoint(100, 50) << QPoint(200, 100);
        QTest::newRow("scale 2 near the edge") << 2 << false << QPoint(959, 539) << QPoint(1918, 1078);
        QTest::newRow("one monitor, absolute") << 1 << true << QPoint(1919, 0) << QPoint(1919, 0);
        QTest::newRow("one monitor, absolute, scale 2") << 2 << true << QPoint(100, 50) << QPoint(200, 100);
    }

    void positions()
    {
        QFETCH(int, scale);
        QFETCH(bool, absolute);
        QFETCH(QPoint, viewer);
        QFETCH(QPoint, expected);

        vncServer server;
        PointerSessionContext context;
        context.scale = scale;
        context.pointerAbsolute = absolute;
        // Somewhere else before, so the event moves.
        PointerSessionState state{0, 7, 7};
        InjectPointerEvent(&server, context, state, 0, uint16_t(viewer.x()), uint16_t(viewer.y()));

        // The pointer and the last motion must be at the scaled point, and the state stores the
        // scaled coordinates; for example, viewer (100, 50) at scale 2 stores 200 and 100.
        QCOMPARE(m_window->pointer(), expected);
        const auto moved = motions(m_window->take());
        QVERIFY(!moved.isEmpty());
        QCOMPARE(QPoint(moved.last().x, moved.last().y), expected);
        QCOMPARE(state.lastPointerX, uint16_t(viewer.x() * scale));
        QCOMPARE(state.lastPointerY, uint16_t(viewer.y() * scale));

        // Exactly one input goes out. With pointerAbsolute it goes through the MouseEvent route
        // without MouseVirtualDesk; otherwise it goes through SendInput with MouseVirtualDesk.
        // Both carry MouseAbsolute, MouseMove and InjectedPointerMarker in extraInfo.
        const auto sent = standin::testing::sentInputs();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].source, absolute ? standin::testing::SentInput::MouseEvent : standin::testing::SentInput::SendInput);
        QCOMPARE(sent[0].input.mouse.flags, quint32(MouseAbsolute | MouseMove | (absolute ? 0u : quint32(MouseVirtualDesk))));
        QCOMPARE(sent[0].input.mouse.extraInfo, quintptr(InjectedPointerMarker));
        QVERIFY(sent[0].delivered);
    }

    // Masks are sent one after another at one fixed point. Bits 1, 2 and 4 are left, middle and
    // right, and 8 and 16 are the wheel. The expected text lists the window's presses and releases
    // as D or U with the button number, and firstButtonFlags is what the first sent input must
    // carry.
    void buttons_data()
    {
        QTest::addColumn<QList<int>>("masks");
        QTest::addColumn<bool>("tight");
        QTest::addColumn<bool>("swapped");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<quint32>("firstButtonFlags");

        QTest::newRow("left, held, released") << QList<int>{1, 1, 0} << false << false << QStringLiteral("D1 U1") << quint32(MouseLeftDown);
        QTest::newRow("middle") << QList<int>{2, 0} << false << false << QStringLiteral("D2 U2") << quint32(MouseMiddleDown);
        QTest::newRow("right") << QList<int>{4, 0} << false << false << QStringLiteral("D3 U3") << quint32(MouseRightDown);
        QTest::newRow("left and right together") << QList<int>{5, 4, 0} << false << false << QStringLiteral("D1 D3 U1 U3")
                                                 << quint32(MouseLeftDown | MouseRightDown);
        // With the system's buttons swapped, mask bit 1 is sent as a right-button flag, yet the
        // window reports button 1; bit 4 likewise is sent as left.
        QTest::newRow("swapped: left bit is the right button") << QList<int>{1, 0} << false << true << QStringLiteral("D1 U1")
                                                               << quint32(MouseRightDown);
        QTest::newRow("swapped: right bit is the left button") << QList<int>{4, 0} << false << true << QStringLiteral("D3 U3")
                                                               << quint32(MouseLeftDown);
        // Without tight, a wheel bit fires on every event that has it, so 8, 8 gives two clicks
        // and the final 0 gives none.
        QTest::newRow("wheel up on every event") << QList<int>{8, 8, 0} << false << false << QStringLiteral("D4 U4 D4 U4")
                                                 << quint32(MouseWheel);
        QTest::newRow("wheel down") << QList<int>{16} << false << false << QStringLiteral("D5 U5") << quint32(MouseWheel);
        QTest::newRow("both wheel bits: down") << QList<int>{24} << false << false << QStringLiteral("D5 U5") << quint32(MouseWheel);
        // With tight, a wheel bit fires only when it was clear in the previous mask: 8, 8, 0, 8
        // fires on the first and last events, and in 16, 24 the held 16 stays quiet while the new
        // 8 fires.
        QTest::newRow("Tight: only on a rising bit") << QList<int>{8, 8, 0, 8} << true << false << QStringLiteral("D4 U4 D4 U4")
                                                     << quint32(MouseWheel);
        QTest::newRow("Tight: down") << QList<int>{16, 16, 0} << true << false << QStringLiteral("D5 U5") << quint32(MouseWheel);
        QTest::newRow("Tight: up while down is held") << QList<int>{16, 24} << true << false << QStringLiteral("D5 U5 D4 U4")
                                                      << quint32(MouseWheel);
        QTest::newRow("bits 5 to 7 ignored") << QList<int>{0xE0, 0} << false << false << QString() << quint32(0);
    }

    // The swap is set for the row, checked through systemMetric, and switched off right after take
    // so the next row starts unswapped. Each mask yields one sent input, and the state's button
    // mask ends as the last mask sent.
    void buttons()
    {
        QFETCH(QList<int>, masks);
        QFETCH(bool, tight);
        QFETCH(bool, swapped);
        QFETCH(QString, expected);
        QFETCH(quint32, firstButtonFlags);

        m_window->swapButtons(swapped);
        QCOMPARE(systemMetric(MetricSwapButton) != 0, swapped);

        vncServer server;
        PointerSessionContext context;
        context.tightRequested = tight;
        PointerSessionState state;
        for (const auto mask : masks) {
            InjectPointerEvent(&server, context, state, uint8_t(mask), 300, 200);
        }
        const auto events = m_window->take();
        m_window->swapButtons(false);
        QCOMPARE(Recorder::buttons(events), expected);
        // Holding still: one move, to the first position.
        QCOMPARE(motions(events).size(), 1);
        QCOMPARE(state.lastButtonMask, uint8_t(masks.last()));

        const auto sent = standin::testing::sentInputs();
        QCOMPARE(sent.size(), masks.size());
        constexpr quint32 ButtonFlags = MouseLeftDown | MouseLeftUp | MouseRightDown | MouseRightUp | MouseMiddleDown |
                                        MouseMiddleUp | MouseWheel;
        QCOMPARE(sent[0].input.mouse.flags & ButtonFlags, firstButtonFlags);
    }

    // The first event of a session at (0, 0) moves nothing; a button then goes down where the
    // pointer is.
    void firstEventAtTheOrigin()
    {
        // The one logged input has the left-button flag with MouseAbsolute and MouseVirtualDesk
        // but no MouseMove; the release at the same point then completes a click that the window
        // records as D1 U1.
        vncServer server;
        PointerSessionState state;
        InjectPointerEvent(&server, {}, state, 1, 0, 0);
        const auto sent = standin::testing::sentInputs();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].input.mouse.flags, quint32(MouseAbsolute | MouseVirtualDesk | MouseLeftDown));
        InjectPointerEvent(&server, {}, state, 0, 0, 0);
        QCOMPARE(Recorder::buttons(m_window->take()), QStringLiteral("D1 U1"));
    }

private:
    // Taken from m_display in initTestCase and valid while m_display holds its window.
    RecordedDisplay m_display;
    Recorder* m_window = nullptr;
};

QTEST_GUILESS_MAIN(PointerInjectionTest)
#include "test_pointerinjection.moc"
