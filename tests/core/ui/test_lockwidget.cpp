/*
 * Exercises LockWidget on an offscreen platform with two screens, the secondary one left of the
 * primary. A TestPlatform from a test plugin folder records the platform calls a lock makes.
 * initTestCase creates the plugin folder and a worker CorlanCore once, and init clears the
 * recorded state before each test. The tests check the call order and input grabs of locking and
 * unlocking, the override cursor stack, the geometry over the whole virtual desktop, and what the
 * painting modes draw.
 */
#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "LockWidget.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{
// The primary screen and a secondary one to its left, so the virtual desktop starts at x = -640.
const QByteArray screenLayout = R"({"screens": [
    {"name": "primary", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "secondary", "x": -640, "y": 0, "width": 640, "height": 480, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
]})";

// Solid-colour picture for the painting tests, so that a single pixel check identifies the picture
// exactly.
QPixmap filledPixmap(QSize size, const QColor& color)
{
    QPixmap pixmap(size);
    pixmap.fill(color);
    return pixmap;
}
}

class LockWidgetTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Confirms that the layout set in main took effect, since every geometry below depends on
        // it.
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QCOMPARE(QGuiApplication::primaryScreen()->name(), QStringLiteral("primary"));

        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Worker,
                                              QStringLiteral("LockWidgetTest"));
        // Raw pointer taken from the plugin folder; the test never deletes it.
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // Clears what the previous test recorded, so each comparison sees only its own lock's
        // calls.
        m_platform->reset();
    }

    void lockAndUnlockInOrder()
    {
        // Allocated on the heap so the test decides when it is destroyed; the unlock calls are
        // expected from the deletion below.
        auto* lock = new LockWidget(LockWidget::Unpainted);

        // Locking is expected to hide the system UI, then disable input, then raise the lock
        // window itself with true, in exactly this order.
        const QList<TestPlatformCall> locked{{QStringLiteral("setSystemUiState"), {false}},
                                             {QStringLiteral("disableInputDevices"), {}},
                                             {QStringLiteral("raiseWindow"), {QVariant::fromValue<QObject*>(lock), true}}};
        QCOMPARE(m_platform->calls(), locked);
        QVERIFY(lock->isVisible());
        QVERIFY(lock->windowTitle().isEmpty());
        QCOMPARE(QWidget::mouseGrabber(), lock);
        QCOMPARE(QWidget::keyboardGrabber(), lock);
        QCOMPARE(lock->cursor().shape(), Qt::BlankCursor);
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);

        // Cleared here so the comparison below holds only the calls made while unlocking.
        m_platform->clearCalls();
        delete lock;

        // Unlocking reverses the steps: input devices come back before the system UI.
        const QList<TestPlatformCall> unlocked{{QStringLiteral("enableInputDevices"), {}},
                                               {QStringLiteral("setSystemUiState"), {true}}};
        QCOMPARE(m_platform->calls(), unlocked);
        QVERIFY(!QGuiApplication::overrideCursor());
        QVERIFY(!QWidget::mouseGrabber());
        QVERIFY(!QWidget::keyboardGrabber());
    }

    void nestedLocksPopTheirOwnCursor()
    {
        // Each lock pushes its own override cursor. Destroying the inner lock leaves the outer
        // one's cursor in place, and only the last deletion empties the stack.
        auto* outer = new LockWidget(LockWidget::Unpainted);
        auto* inner = new LockWidget(LockWidget::Unpainted);
        delete inner;
        QVERIFY(QGuiApplication::overrideCursor());
        delete outer;
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void coversVirtualDesktopFromLeftmostScreen()
    {
        LockWidget lock(LockWidget::Unpainted);
        QCOMPARE(lock.screen()->name(), QStringLiteral("secondary"));
        QCOMPARE(lock.pos(), QPoint(-640, 0));
        // The desktop spans from x = -640 to 1024, which gives 1664 wide, and the taller primary
        // screen gives 768 high.
        QCOMPARE(lock.size(), QSize(1664, 768));
        QCOMPARE(lock.size(), QGuiApplication::primaryScreen()->virtualSize());
    }

    void centeredImagePaintsGreyAround()
    {
        // The 64 by 32 picture is centred in 1664 by 768: left (1664 - 64) / 2 = 800 and top (768
        // - 32) / 2 = 368. Red therefore covers 800..863 by 368..399, and the pixels just outside
        // that are grey.
        LockWidget lock(LockWidget::CenteredImage, filledPixmap(QSize(64, 32), Qt::red));
        const auto image = lock.grab().toImage();
        QCOMPARE(image.size(), QSize(1664, 768));

        const QColor grey(0x40, 0x40, 0x40);
        QCOMPARE(QColor(image.pixel(0, 0)), grey);
        QCOMPARE(QColor(image.pixel(1663, 767)), grey);
        QCOMPARE(QColor(image.pixel(800, 368)), QColor(Qt::red));
        QCOMPARE(QColor(image.pixel(863, 399)), QColor(Qt::red));
        QCOMPARE(QColor(image.pixel(799, 368)), grey);
        QCOMPARE(QColor(image.pixel(864, 400)), grey);
    }

    void centeredImageLargerThanScreenIsClipped()
    {
        // The green rectangle sits exactly where a 1664 by 768 view centred on the 2000 by 1000
        // picture falls: (2000 - 1664) / 2 = 168 and (1000 - 768) / 2 = 116. Green corners show
        // that the picture is centred and cut, not scaled.
        QPixmap picture(2000, 1000);
        picture.fill(Qt::blue);
        QPainter(&picture).fillRect(168, 116, 1664, 768, Qt::green);

        LockWidget lock(LockWidget::CenteredImage, picture);
        const auto image = lock.grab().toImage();
        QCOMPARE(QColor(image.pixel(0, 0)), QColor(Qt::green));
        QCOMPARE(QColor(image.pixel(1663, 767)), QColor(Qt::green));
    }

    void frozenDesktopIgnoresGivenPicture()
    {
        // The frozen-desktop mode draws something other than the red picture handed in.
        LockWidget lock(LockWidget::FrozenDesktop, filledPixmap(QSize(1664, 768), Qt::red));
        const auto image = lock.grab().toImage();
        QVERIFY(QColor(image.pixel(10, 10)) != QColor(Qt::red));
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestPlatform* m_platform{nullptr};
};

int main(int argc, char** argv)
{
    // The environment and screen layout are set before QApplication is constructed, so the
    // offscreen platform starts with the two screens.
    TestEnvironment::isolate();
    TestEnvironment::useOffscreenScreens(screenLayout);

    QApplication app(argc, argv);
    LockWidgetTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_lockwidget.moc"
