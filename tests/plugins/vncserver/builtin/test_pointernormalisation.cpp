/*
 * Checks the 0..65535 coordinates InjectPointerEvent computes when there is no X display.
 * initTestCase unsets DISPLAY, and each test installs a synthetic screen for the recording
 * desktop, then reads the logged input's dx and dy and the pointer position the recording desktop
 * kept. SizedServer lets a test choose what GetScreenInfo reports, so the server and the synthetic
 * screen can agree on a size. cleanup removes the synthetic screen after each case.
 */
#include <QtTest>

#include "server/vncPointer.h"
#include "server/vncServer.h"
#include "server/vncSettings.h"
#include "standin/Input.h"
#include "standin/Screen.h"
#include "standin/Testing.h"

using namespace standin::input;

namespace
{

constexpr int Width = 1920;
constexpr int Height = 1080;

// A server whose screen has the size a test gives it.
class SizedServer : public vncServer
{
public:
    SizedServer(int width, int height) : m_width(width), m_height(height) {}

    // Reports the size given to the constructor, with a fixed depth of 32.
    void GetScreenInfo(int& width, int& height, int& depth) override
    {
        width = m_width;
        height = m_height;
        depth = 32;
    }

private:
    int m_width;
    int m_height;
};

}

// Viewers' pointer positions spread over 0..65535 of the screen, read from what the stand-in's
// recording desktop (no X display) was given.
class PointerNormalisationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // With DISPLAY gone, the recording desktop, not an X display, takes the injected input.
        qunsetenv("DISPLAY");
    }

    void init()
    {
        standin::testing::reset();
    }

    // A zero-size screen with no pixels removes the synthetic screen, so later tests start without
    // one.
    void cleanup()
    {
        standin::testing::setSyntheticScreen(0, 0, {});
    }

    // Normalisation over the virtual screen with the session's offsets.
    void virtualDeskNormalisation_data()
    {
        // Rows follow normalised = pixel * 65535 / (size - 1), rounded down, where pixel is viewer
        // plus offset plus origin. For the pointer-origin row, (10, 10) + (950, 530) = (960, 540),
        // and 960 * 65535 / 1919 = 32784.6 gives 32784 while 540 * 65535 / 1079 = 32797.9 gives
        // 32797.
        QTest::addColumn<QPoint>("viewer");
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<QPoint>("origin");
        QTest::addColumn<QPoint>("normalised");
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<int>("enableDriver");

        QTest::newRow("right edge") << QPoint(1919, 0) << QPoint() << QPoint() << QPoint(65535, 0) << QPoint(1919, 0) << 0;
        QTest::newRow("bottom edge") << QPoint(0, 1079) << QPoint() << QPoint() << QPoint(0, 65535) << QPoint(0, 1079) << 0;
        QTest::newRow("screen offset") << QPoint(0, 0) << QPoint(1919, 1079) << QPoint() << QPoint(65535, 65535)
                                       << QPoint(1919, 1079) << 0;
        QTest::newRow("pointer origin") << QPoint(10, 10) << QPoint() << QPoint(950, 530) << QPoint(32784, 32797)
                                        << QPoint(960, 540) << 0;
        // With the mirror driver the viewer's picture is the virtual screen: no pointer origin.
        QTest::newRow("driver: origin left out") << QPoint(10, 10) << QPoint() << QPoint(950, 530) << QPoint(341, 607)
                                                 << QPoint(10, 10) << 1;
    }

    void virtualDeskNormalisation()
    {
        QFETCH(QPoint, viewer);
        QFETCH(QPoint, offset);
        QFETCH(QPoint, origin);
        QFETCH(QPoint, normalised);
        QFETCH(QPoint, pixel);
        QFETCH(int, enableDriver);

        // The scope guard puts EnableDriver back to 0 even when a comparison fails. In the driver
        // row the origin is left out, so (10, 10) gives 10 * 65535 / 1919 = 341 and 10 * 65535 /
        // 1079 = 607.
        vncSettings::Setup();
        vncSettings::current()->EnableDriver = enableDriver;
        const auto restore = qScopeGuard([] { vncSettings::current()->EnableDriver = 0; });

        // A zero-filled 1920 by 1080 screen supplies the 1919 and 1079 spans the rows divide by.
        standin::testing::setSyntheticScreen(Width, Height, QList<quint32>(Width * Height, 0));
        vncServer server;
        PointerSessionContext context;
        context.screenOffsetX = offset.x();
        context.screenOffsetY = offset.y();
        context.pointerOriginX = origin.x();
        context.pointerOriginY = origin.y();
        PointerSessionState state{0, 7, 7};
        InjectPointerEvent(&server, context, state, 0, uint16_t(viewer.x()), uint16_t(viewer.y()));
        // One input is logged, and it is marked undelivered with no X display; its dx and dy carry
        // the normalised values.
        const auto sent = standin::testing::sentInputs();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(QPoint(sent[0].input.mouse.dx, sent[0].input.mouse.dy), normalised);
        QVERIFY(!sent[0].delivered);
        // The recording desktop's pointer went where an X display's would.
        QCOMPARE(standin::testing::recordedPointerPosition(), pixel);
    }

    // A screen one pixel wide or high has no span to spread 0..65535 over: nothing goes out,
    // and the session still keeps the event.
    void onePixelScreenInjectsNothing_data()
    {
        // Sizes of 1 or 0 make width - 1 or height - 1 zero or negative. Rows cover both the
        // absolute route and the virtual-screen route.
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<QSize>("size");

        QTest::newRow("screen one pixel wide") << true << QSize(1, 1080);
        QTest::newRow("screen one pixel high") << true << QSize(1920, 1);
        QTest::newRow("no screen") << true << QSize(0, 0);
        QTest::newRow("virtual screen one pixel wide") << false << QSize(1, 1080);
        QTest::newRow("virtual screen one pixel high") << false << QSize(1920, 1);
    }

    void onePixelScreenInjectsNothing()
    {
        QFETCH(bool, absolute);
        QFETCH(QSize, size);

        // The synthetic screen and SizedServer are given the same size, so both routes see it.
        standin::testing::setSyntheticScreen(size.width(), size.height(),
                                             QList<quint32>(size.width() * size.height(), 0));
        SizedServer server(size.width(), size.height());
        PointerSessionContext context;
        context.pointerAbsolute = absolute;
        PointerSessionState state;
        // A left-button press at the origin sends nothing, yet lastButtonMask records 1, so the
        // session still counts the button as down.
        InjectPointerEvent(&server, context, state, 1, 0, 0);
        QVERIFY(standin::testing::sentInputs().isEmpty());
        QCOMPARE(state.lastButtonMask, uint8_t(1));
    }

};

QTEST_GUILESS_MAIN(PointerNormalisationTest)
#include "test_pointernormalisation.moc"
