/*
 * Configures the offscreen platform with two side-by-side screens before QApplication is built,
 * then checks which screen a toast is placed on. Each data row gives a parent geometry and an
 * optional static setting: always on the main screen, or a fixed second screen. The test shows a
 * toast and waits for it to reach the bottom-right corner of the expected screen. cleanup clears
 * Toast's static settings and flushes deferred deletions, so nothing carries over between rows.
 */
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QtTest>

#include "TestEnvironment.h"
#include "Toast.h"

// Which screen a toast goes to, on an offscreen platform with two screens side by side.
class ToastScreenChoiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Confirms the layout from the JSON, which the coordinates in the data rows depend on.
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
        QCOMPARE(QGuiApplication::screens().at(1)->geometry(), QRect(800, 0, 1024, 768));
    }

    void cleanup()
    {
        Toast::reset();
        // Runs pending deleteLater calls now, so objects from one row are gone before the next row
        // starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void screenChoice_data()
    {
        QTest::addColumn<QRect>("parentGeometry");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("expectedScreen");
        QTest::newRow("parent on the primary screen") << QRect(100, 100, 300, 200) << QString() << 0;
        QTest::newRow("parent on the second screen") << QRect(900, 100, 300, 200) << QString() << 1;
        // The parent spans 600–1000 with 200 pixels on each screen, and this even split is
        // expected to go to the primary screen.
        QTest::newRow("parent over both screens") << QRect(600, 100, 400, 200) << QString() << 0;
        // A parent outside every screen falls back to the primary screen.
        QTest::newRow("parent off every screen") << QRect(5000, 5000, 100, 100) << QString() << 0;
        QTest::newRow("always on the main screen") << QRect(900, 100, 300, 200) << QStringLiteral("main") << 0;
        QTest::newRow("fixed screen") << QRect(100, 100, 300, 200) << QStringLiteral("fixed") << 1;
    }

    // The whole screen geometry counts, not the area left free by panels.
    void screenChoice()
    {
        QFETCH(QRect, parentGeometry);
        QFETCH(QString, setting);
        QFETCH(int, expectedScreen);

        QWidget parent;
        parent.setGeometry(parentGeometry);
        if (setting == QLatin1String("main")) {
            Toast::setAlwaysOnMainScreen(true);
        } else if (setting == QLatin1String("fixed")) {
            Toast::setFixedScreen(QGuiApplication::screens().at(1));
        }

        QPointer<Toast> toast = new Toast(&parent);
        toast->setTitle(QStringLiteral("Title"));
        toast->show();
        const auto panel = toast->findChild<QLabel*>(QStringLiteral("toast-notification"))->size();
        const auto screen = QGuiApplication::screens().at(expectedScreen)->geometry();
        // The margins are 25 from the right and 50 from the bottom of the full screen geometry.
        // For a 300×80 panel on the second screen this gives (800+1024-300-25, 768-80-50) = (1499,
        // 638). The comparison polls because the final position may not be reached at once.
        QTRY_COMPARE(toast->pos(), QPoint(screen.x() + screen.width() - panel.width() - 20 - 5,
                                          screen.y() + screen.height() - panel.height() - 45 - 5));
        delete toast;
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    // Has to happen before QApplication, which reads the screen layout when it starts.
    TestEnvironment::useOffscreenScreens(R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "dpr": 1},
        {"name": "right", "x": 800, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1}
    ]})");
    QApplication app(argc, argv);
    ToastScreenChoiceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_toastscreenchoice.moc"
