/*
 * Runs the full-screen DemoClient on a private Xvfb display against a ScriptedDemoServer. Its
 * platform calls are recorded by the TestPlatform of the one ViewerCore that initTestCase creates.
 * The test checks that building the client opens a LockWidget, disables input devices and the
 * screen saver, and raises the window. It then checks that a broadcast key frame shows on the
 * screen fitted and centred. Deleting the client must re-enable input and restore the screen
 * saver, leaving no keyboard or mouse grab.
 */
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoClient.h"
#include "DemoView.h"
#include "DemoViewerTestSupport.h"
#include "LockWidget.h"
#include "ScriptedDemoServer.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "XvfbServer.h"

namespace
{

// Milliseconds allowed for each polled wait.
constexpr int Wait = 20000;
// Set in main before qExec and checked by initTestCase through CORLAN_REQUIRE_XVFB.
XvfbServer* s_xvfb = nullptr;

// Four quadrants that survive lossy coding.
QImage quadrants(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    const QRgb colours[] = {qRgb(230, 30, 30), qRgb(30, 230, 30), qRgb(30, 30, 230), qRgb(240, 240, 240)};
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // The index is 0 for top-left (red), 1 for top-right (green), 2 for bottom-left (blue)
            // and 3 for bottom-right (near white); with side 64, the split is at 32.
            image.setPixel(x, y, colours[(y >= side / 2 ? 2 : 0) + (x >= side / 2 ? 1 : 0)]);
        }
    }
    return image;
}

bool near(QRgb actual, QRgb expected)
{
    // Each channel may differ by up to 47, enough for coding loss, while the quadrant colours
    // differ from each other by about 200.
    return qAbs(qRed(actual) - qRed(expected)) < 48 && qAbs(qGreen(actual) - qGreen(expected)) < 48 &&
           qAbs(qBlue(actual) - qBlue(expected)) < 48;
}

}

// The full-screen viewer on a private X server: it covers the screen with the broadcast picture,
// takes the input devices while it exists and gives them back when it goes.
class DemoViewerScreenTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<ViewerCore> m_viewer;
    // Owned by m_viewer, and null until initTestCase has run.
    TestPlatform* m_platform = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        m_viewer = std::make_unique<ViewerCore>(QStringLiteral("DemoViewerScreenTest"), QByteArray(128, 'S'));
        m_platform = m_viewer->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase() { m_viewer.reset(); }

    void fullScreenShowsTheBroadcast()
    {
        constexpr int Side = 64;
        const auto frame = ScriptedBroadcast::keyFrame(quadrants(Side));
        QVERIFY(!frame.isEmpty());
        ScriptedDemoServer server;
        server.stream().session().width = Side;
        server.stream().session().height = Side;
        QVERIFY(server.listen());
        // Clearing here leaves only the calls that the client's construction makes.
        m_platform->clearCalls();

        // The client is created with new because deleting it at the end is what triggers the
        // restore calls being checked.
        auto* client = new DemoClient(QStringLiteral("127.0.0.1"), server.port(), true, QRect());
        QSignalSpy active(client, &DemoClient::streamActiveChanged);
        auto* lock = qobject_cast<LockWidget*>(client->hostWindow());
        QVERIFY(lock);
        QCOMPARE(lock->windowTitle(), QStringLiteral("Labrix Demo"));
        QCOMPARE(m_platform->callsOf(QStringLiteral("disableInputDevices")).size(), 1);
        QCOMPARE(m_platform->callsOf(QStringLiteral("disableScreenSaver")).size(), 1);
        const auto raised = m_platform->callsOf(QStringLiteral("raiseWindow"));
        QVERIFY(raised.contains(TestPlatformCall{QStringLiteral("raiseWindow"), {QVariant::fromValue<QObject*>(lock), true}}));

        // The frame goes to the server's last connection, so the test waits until the client has
        // said hello and has a receiver.
        QTRY_VERIFY_WITH_TIMEOUT(server.helloCount() == 1 && client->receiver(), Wait);
        server.sendFrame(server.last().socket, frame);
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 1, Wait);

        auto* screen = QGuiApplication::primaryScreen();
        const auto size = screen->size();
        QCOMPARE(client->view()->size(), size);
        // The square picture fitted into the screen's height, centred, black bars on both sides.
        const int side = qMin(size.width(), size.height());
        // On the 1280 x 800 Xvfb screen, side is 800 and origin is (240, 0), so the first centre
        // is (440, 200).
        const QPoint origin((size.width() - side) / 2, (size.height() - side) / 2);
        const QPoint centres[] = {origin + QPoint(side / 4, side / 4), origin + QPoint(side * 3 / 4, side / 4),
                                  origin + QPoint(side / 4, side * 3 / 4), origin + QPoint(side * 3 / 4, side * 3 / 4)};
        const QRgb expected[] = {qRgb(230, 30, 30), qRgb(30, 230, 30), qRgb(30, 30, 230), qRgb(240, 240, 240)};
        QImage shot;
        const auto matches = [&] {
            shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
            if (shot.size() != size) {
                return false;
            }
            for (int i = 0; i < 4; ++i) {
                if (!near(shot.pixel(centres[i]), expected[i])) {
                    return false;
                }
            }
            // The bar test looks at half the bar's width on the middle row, (120, 400) here, and
            // is skipped when the bars are under 10 pixels wide.
            return origin.x() < 10 || shot.pixel(origin.x() / 2, size.height() / 2) == qRgb(0, 0, 0);
        };
        QVERIFY2(QTest::qWaitFor(matches, Wait), "the screen does not show the broadcast picture");

        // Clearing again means only the calls made during deletion are counted.
        m_platform->clearCalls();
        delete client;
        QCOMPARE(m_platform->callsOf(QStringLiteral("enableInputDevices")).size(), 1);
        QCOMPARE(m_platform->callsOf(QStringLiteral("restoreScreenSaverSettings")).size(), 1);
        // Once the client is gone, neither the keyboard nor the mouse may still be grabbed.
        QVERIFY(!QWidget::keyboardGrabber());
        QVERIFY(!QWidget::mouseGrabber());
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer xvfb(1280, 800);
    s_xvfb = &xvfb;
    // The xcb platform is only selected when Xvfb started; otherwise the default platform loads
    // and initTestCase's check applies.
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    DemoViewerScreenTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demoviewerscreen.moc"
