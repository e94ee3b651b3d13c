/*
 * Exercises VncViewWidget against a RecordingVncConnection that logs outgoing keys and pointer
 * events, and against a real VncTestServer for painting. The tests cover size hints, view-only
 * input blocking, the top-border dwell signal, focus-driven view-only switching, the disconnected
 * busy ring and scaled viewport drawing. initTestCase creates the plugin folder and then the core
 * before any test runs, and cleanupTestCase destroys the core. The helpers send synthetic events
 * straight to the widget with sendEvent, so delivery is synchronous and no window system is
 * involved.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "RecordingVncConnection.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "VncTestServer.h"
#include "VncViewWidget.h"

using Key = RecordingVncConnection::Key;
using Keys = QList<Key>;

namespace
{
// Milliseconds allowed for the real connection to reach a valid framebuffer and for the first
// matching frame to be painted.
constexpr int ConnectTimeout = 15000;
// Longer than the pointer must rest on the top row before the widget reports it.
constexpr int BeyondBorderDelay = 1500;

// Builds a plain hover move with no buttons; the global position is derived from the widget's own
// mapping.
void sendMouseMove(QWidget* widget, QPointF pos)
{
    QMouseEvent event(QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void sendKey(QWidget* widget, QEvent::Type type, int key, const QString& text)
{
    QKeyEvent event(type, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &event);
}

void sendWheel(QWidget* widget)
{
    // An angle delta of -120 is one standard wheel notch away from the user, delivered at widget
    // position (1, 1).
    QWheelEvent event(QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)), {}, QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

bool isBlack(QRgb pixel)
{
    // Alpha is ignored, so a transparent black pixel also counts.
    return qRed(pixel) == 0 && qGreen(pixel) == 0 && qBlue(pixel) == 0;
}
}

class VncViewWidgetTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("VncViewWidgetTest"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    // Worked case: 3840 x 2160 is limited by height, 1001 / 2160, giving a width of 3840 * 1001 /
    // 2160 = 1779.55, truncated to 1779. "too wide" halves to 1904 x 500.5, truncated to 500. An
    // invalid size or a zero height falls back to the whole available area.
    void preferredSize_data()
    {
        QTest::addColumn<QSize>("framebuffer");
        QTest::addColumn<QSize>("preferred");

        // a 1920 x 1040 work area less a window frame of 16 x 39 leaves 1904 x 1001
        QTest::newRow("4K scaled into the screen") << QSize(3840, 2160) << QSize(1779, 1001);
        QTest::newRow("fits unchanged") << QSize(1280, 720) << QSize(1280, 720);
        QTest::newRow("fits exactly") << QSize(1904, 1001) << QSize(1904, 1001);
        QTest::newRow("too wide") << QSize(3808, 1001) << QSize(1904, 500);
        QTest::newRow("no framebuffer size") << QSize() << QSize(1904, 1001);
        QTest::newRow("no height") << QSize(800, 0) << QSize(1904, 1001);
    }

    void preferredSize()
    {
        QFETCH(QSize, framebuffer);
        QFETCH(QSize, preferred);

        QCOMPARE(VncViewWidget::preferredSize(framebuffer, QSize(1904, 1001)), preferred);
    }

    // With an empty viewport the hint is the screen's available virtual size minus the window
    // frame. A new viewport then emits sizeHintChanged exactly once and also resizes the widget to
    // match.
    void sizeHintUsesScreenLessFrame()
    {
        RecordingVncConnection connection;
        VncViewWidget widget(&connection, QRect(), nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(&widget));

        const auto available =
            widget.screen()->availableVirtualSize() - (widget.window()->frameSize() - widget.window()->size());
        QCOMPARE(widget.sizeHint(), available);

        QSignalSpy sizeHintSpy(&widget, &VncViewWidget::sizeHintChanged);
        widget.setViewport(QRect(0, 0, 320, 200));
        QCOMPARE(sizeHintSpy.count(), 1);
        QCOMPARE(widget.sizeHint(), QSize(320, 200));
        QCOMPARE(widget.size(), QSize(320, 200));
    }

    // The widget starts view-only, so nothing reaches the connection. Once forwarding is on, 'a'
    // maps to keysym 0x61 for both press and release, and one wheel notch produces two pointer
    // messages.
    void viewOnlySwallowsInput()
    {
        RecordingVncConnection connection;
        VncViewWidget widget(&connection, QRect(), nullptr);
        QVERIFY(widget.isViewOnly());

        sendKey(&widget, QEvent::KeyPress, Qt::Key_A, QStringLiteral("a"));
        sendWheel(&widget);
        QVERIFY(connection.keys.isEmpty());
        QVERIFY(connection.pointers.isEmpty());

        widget.setViewOnly(false);
        sendKey(&widget, QEvent::KeyPress, Qt::Key_A, QStringLiteral("a"));
        sendKey(&widget, QEvent::KeyRelease, Qt::Key_A, QStringLiteral("a"));
        sendWheel(&widget);
        QCOMPARE(connection.keys, Keys({{0x61, true}, {0x61, false}}));
        QCOMPARE(connection.pointers.size(), 2);
    }

    void mouseAtBorderWhileViewOnly()
    {
        RecordingVncConnection connection;
        QWidget container;
        VncViewWidget widget(&connection, QRect(), &container);
        widget.resize(200, 100);
        QSignalSpy borderSpy(&widget, &VncViewWidget::mouseAtBorder);

        // A fractional y of 0.4 still counts as the top row. The signal fires even though
        // view-only suppresses every pointer message.
        sendMouseMove(&widget, QPointF(50, 0.4));
        QVERIFY(borderSpy.wait(BeyondBorderDelay));
        QVERIFY(connection.pointers.isEmpty());
    }

    void leavingTopRowCancelsBorder()
    {
        RecordingVncConnection connection;
        QWidget container;
        VncViewWidget widget(&connection, QRect(), &container);
        widget.resize(200, 100);
        QSignalSpy borderSpy(&widget, &VncViewWidget::mouseAtBorder);

        // Dropping to row 1 before the dwell delay elapses must stop the pending signal.
        sendMouseMove(&widget, QPointF(50, 0));
        sendMouseMove(&widget, QPointF(50, 1));
        QVERIFY(!borderSpy.wait(BeyondBorderDelay));
    }

    // Losing focus forces view-only and releases any held key, so Shift (0xffe1) is sent as a
    // press followed by a release. Regaining focus restores forwarding only when the focus loss
    // caused view-only, not when the owner set it.
    void focusRestoresForwarding()
    {
        QWidget window;
        RecordingVncConnection connection;
        auto* widget = new VncViewWidget(&connection, QRect(), &window);
        auto* other = new QLineEdit(&window);
        other->move(0, 200);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        widget->setFocus();
        QVERIFY(widget->hasFocus());

        widget->setViewOnly(false);
        sendKey(widget, QEvent::KeyPress, Qt::Key_Shift, {});
        other->setFocus();
        QVERIFY(widget->isViewOnly());
        QCOMPARE(connection.keys, Keys({{0xffe1, true}, {0xffe1, false}}));

        widget->setFocus();
        QVERIFY(!widget->isViewOnly());

        // the owner's choice while the widget is unfocused holds when the focus returns
        other->setFocus();
        widget->setViewOnly(true);
        widget->setFocus();
        QVERIFY(widget->isViewOnly());
    }

    // With no framebuffer the background is black. Rows 55 and 145 lie 5 pixels inside the ring's
    // 50-to-150 box, within its 20-pixel pen, so scanning them across the box must hit painted
    // ring pixels.
    void disconnectedShowsBusyIndicator()
    {
        RecordingVncConnection connection;
        QWidget container;
        VncViewWidget widget(&connection, QRect(), &container);
        widget.resize(200, 200);

        const auto image = widget.grab().toImage();
        QVERIFY(isBlack(image.pixel(5, 5)));
        // the ring's box is 100 x 100 in the middle; its pen is 20 pixels wide
        bool ringPainted = false;
        for (int x = 50; x < 150 && !ringPainted; ++x) {
            ringPainted = !isBlack(image.pixel(x, 55)) || !isBlack(image.pixel(x, 145));
        }
        QVERIFY(ringPainted);
    }

    // The 80 x 60 viewport sets the initial size. Resizing to 40 x 40 keeps the 4:3 ratio at 40 x
    // 30, leaving rows 30 to 39 black. QTRY waits until a server frame has actually been drawn.
    void connectedWidgetPaintsViewportScaled()
    {
        VncTestServer server(QSize(192, 108));
        server.fill(0x3366cc);

        VncConnection connection;
        connection.setHost(QStringLiteral("127.0.0.1"));
        connection.setPort(server.port());
        connection.start();
        QTRY_COMPARE_WITH_TIMEOUT(connection.framebufferState(), VncConnection::FramebufferState::Valid,
                                  ConnectTimeout);

        QWidget container;
        VncViewWidget widget(&connection, QRect(0, 0, 80, 60), &container);
        QCOMPARE(widget.size(), QSize(80, 60));

        widget.resize(40, 40);
        QCOMPARE(widget.scaledSize(), QSize(40, 30));

        QTRY_COMPARE_WITH_TIMEOUT(QColor(widget.grab().toImage().pixel(20, 15)), QColor(0x33, 0x66, 0xcc),
                                  ConnectTimeout);
        const auto image = widget.grab().toImage();
        QCOMPARE(QColor(image.pixel(0, 29)), QColor(0x33, 0x66, 0xcc));
        QCOMPARE(QColor(image.pixel(39, 29)), QColor(0x33, 0x66, 0xcc));
        QVERIFY(isBlack(image.pixel(20, 30)));
        QVERIFY(isBlack(image.pixel(39, 39)));
    }

private:
    // Declared before m_core, so the plugin folder outlives the core, which is also reset
    // explicitly in cleanupTestCase.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(VncViewWidgetTest)
#include "test_vncviewwidget.moc"
