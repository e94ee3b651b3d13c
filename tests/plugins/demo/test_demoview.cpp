/*
 * Exercises DemoView on the offscreen screen set up in main: the size hint it asks for a given
 * broadcast area, when it emits sizeHintChanged and viewResized, and how grabbed paintings place
 * the frame, its black bars and the scaled cursor. Paint checks work by taking the widget's grab,
 * converting it to RGB32, and comparing the bounding box of every non-black pixel with the
 * rectangle the picture or cursor should cover.
 */
#include <QSignalSpy>
#include <QtTest>

#include "DemoView.h"
#include "TestEnvironment.h"

namespace
{

// Red grows with x and green with y, while blue stays at 90, so no pixel of the pattern is black
// and nonBlack marks exactly where it was painted; std::max(1, …) keeps a one-pixel-wide or
// one-pixel-high image from dividing by zero.
QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb((x * 255) / std::max(1, width - 1), (y * 255) / std::max(1, height - 1), 90));
        }
    }
    return image;
}

QImage grab(DemoView& view)
{
    // The conversion gives every grab one pixel format, so its pixels compare directly with qRgb
    // values.
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QRect nonBlack(const QImage& image)
{
    // This starts null and stays null when every pixel is black; uniting a null rect with a 1 x 1
    // rect gives that rect.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != qRgb(0, 0, 0)) {
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return bounds;
}

}

// The broadcast view on the offscreen platform, whose one screen is 1600 x 860 (no window
// decoration there, so the whole screen is the largest client size).
class DemoViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sizeHint_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("hint");
        QTest::newRow("no frame yet") << QRect() << QSize(1600, 860);
        // 1080 is scaled to the screen's 860, so the width becomes 1920 * 860 / 1080 = 1528.9,
        // which truncates to 1528.
        QTest::newRow("1920 x 1080 scaled") << QRect(0, 0, 1920, 1080) << QSize(1528, 860);
        QTest::newRow("1280 x 720 unscaled") << QRect(0, 0, 1280, 720) << QSize(1280, 720);
        QTest::newRow("exactly the screen") << QRect(0, 0, 1600, 860) << QSize(1600, 860);
        // Only the area's size counts, not its offset: halving 3200 x 400 to fit 1600 wide gives
        // 1600 x 200.
        QTest::newRow("too wide") << QRect(100, 0, 3200, 400) << QSize(1600, 200);
    }

    void sizeHint()
    {
        QFETCH(QRect, area);
        QFETCH(QSize, hint);
        DemoView view;
        // A null area means no frame at all, so the hint falls back to the whole screen.
        if (!area.isNull()) {
            view.setFrame(pattern(16, 16), area);
        }
        QCOMPARE(view.sizeHint(), hint);
    }

    void sizeHintChangesOnlyWithTheAreaSize()
    {
        DemoView view;
        QSignalSpy changed(&view, &DemoView::sizeHintChanged);
        view.setFrame(pattern(8, 8), QRect(0, 0, 640, 480));
        QCOMPARE(changed.size(), 1);
        view.setFrame(pattern(8, 8), QRect(0, 0, 640, 480));
        // Neither the same area again nor the same size at a new origin emits the signal, although
        // the stored area does take the new origin.
        view.setFrame(pattern(8, 8), QRect(10, 10, 640, 480));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(view.area(), QRect(10, 10, 640, 480));
        view.setFrame(pattern(8, 8), QRect(0, 0, 800, 480));
        QCOMPARE(changed.size(), 2);
    }

    void resizeIsReported()
    {
        DemoView view;
        QSignalSpy resized(&view, &DemoView::viewResized);
        // The size is set before show, and QTRY_VERIFY keeps the event loop turning until the
        // resize is reported.
        view.resize(300, 200);
        view.show();
        QTRY_VERIFY(resized.size() >= 1);
    }

    void blackBeforeTheFirstFrame()
    {
        DemoView view;
        view.resize(120, 80);
        QVERIFY(nonBlack(grab(view)).isNull());
    }

    // The image is drawn 1:1 when it is as wide as the target or one pixel off, scaled from two.
    void unscaledWithinTwoPixels_data()
    {
        QTest::addColumn<int>("imageWidth");
        QTest::addColumn<bool>("unscaled");
        QTest::newRow("exact") << 200 << true;
        QTest::newRow("one narrower") << 199 << true;
        QTest::newRow("one wider") << 201 << true;
        QTest::newRow("two narrower") << 198 << false;
        QTest::newRow("two wider") << 202 << false;
    }

    void unscaledWithinTwoPixels()
    {
        QFETCH(int, imageWidth);
        QFETCH(bool, unscaled);
        DemoView view;
        view.resize(200, 100);
        const auto image = pattern(imageWidth, 100);
        view.setFrame(image, QRect(0, 0, 200, 100));
        const auto shot = grab(view);
        const auto painted = nonBlack(shot);
        if (unscaled) {
            QCOMPARE(painted.width(), std::min(200, imageWidth));
            // Column imageWidth - 2 lies inside both the image and the 200-pixel target for every
            // unscaled row, so it must match the image 1:1.
            QCOMPARE(shot.pixel(imageWidth - 2, 50), image.pixel(imageWidth - 2, 50));
        } else {
            QCOMPARE(painted, QRect(0, 0, 200, 100));
            // Scaled: the last column holds the image's last column, not a 1:1 copy.
            QCOMPARE(qRed(shot.pixel(199, 50)), qRed(image.pixel(imageWidth - 1, 50)));
        }
    }

    void barsOfEqualWidth_data()
    {
        QTest::addColumn<QSize>("widget");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("picture");
        // 1000 x 1000 in 301 x 100 gives a 100 x 100 picture with 201 spare columns, 100 on the
        // left and the odd one on the right.
        QTest::newRow("pillar box") << QSize(301, 100) << QSize(1000, 1000) << QRect(100, 0, 100, 100);
        // 1000 x 500 in 200 x 151 gives 200 x 100 with 51 spare rows: 25 above and 26 below.
        QTest::newRow("letter box") << QSize(200, 151) << QSize(1000, 500) << QRect(0, 25, 200, 100);
    }

    void barsOfEqualWidth()
    {
        QFETCH(QSize, widget);
        QFETCH(QSize, area);
        QFETCH(QRect, picture);
        DemoView view;
        view.resize(widget);
        view.setFrame(pattern(area.width(), area.height()), QRect(QPoint(0, 0), area));
        QCOMPARE(nonBlack(grab(view)), picture);
    }

    void cursorScalesWithTheFrame()
    {
        DemoView view;
        view.resize(200, 100);
        QImage frame(400, 200, QImage::Format_RGB32);
        frame.fill(Qt::black);
        // The frame is all black, so only the cursor shows up in nonBlack; the area is 400 x 200
        // at (100, 50) in a 200 x 100 widget, which scales by one half after the area's origin is
        // taken off.
        view.setFrame(frame.scaled(200, 100), QRect(100, 50, 400, 200));
        QImage cursor(32, 32, QImage::Format_ARGB32);
        cursor.fill(Qt::white);
        // Pointer at frame (300, 150), hot spot in the middle of the shape: at half size the shape
        // covers 16 x 16 pixels centred on widget point (100, 50).
        view.setCursorImage(cursor, QPoint(16, 16), QPoint(300, 150), true);
        // The widget point is ((300 - 100) / 2, (150 - 50) / 2) = (100, 50), and the hot spot
        // halves to (8, 8), which puts the 16 x 16 shape at (92, 42).
        QCOMPARE(nonBlack(grab(view)), QRect(92, 42, 16, 16));
        // With an empty image and visibility off, the cursor disappears entirely.
        view.setCursorImage(QImage(), {}, {}, false);
        QVERIFY(nonBlack(grab(view)).isNull());
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    // The single 1600 x 860 screen at device pixel ratio 1 fixes the sizes that sizeHint_data
    // expects, and it is set up before the QApplication is constructed.
    TestEnvironment::useOffscreenScreens(
        R"({"screens": [{"name": "main", "x": 0, "y": 0, "width": 1600, "height": 860, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    QApplication app(argc, argv);
    DemoViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_demoview.moc"
