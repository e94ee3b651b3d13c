/*
 * Shows an information toast in the light palette and an error toast in a dark palette on an
 * 800×600 Xvfb display, then grabs the whole screen. It saves the grab as a PNG and checks pixel
 * colours at the panel, icon, close button and duration bar. Each part is found by its object name
 * and placed in screen coordinates with mapToGlobal. Hiding both toasts must end with their
 * deletion, which the QPointers report as null. main must start Xvfb and select xcb before
 * QApplication exists, because the platform plugin is chosen when QApplication is constructed.
 */
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "TestEnvironment.h"
#include "Toast.h"
#include "XvfbServer.h"

// Toasts on a real X display: what a person would see, taken as a screenshot of the whole screen.
namespace
{

// Set in main before qExec runs; the test slot dereferences it unconditionally.
XvfbServer* s_xvfb = nullptr;

QString screenshotPath()
{
    // The folder comes from the environment and falls back to the system temp folder when unset or
    // empty. mkpath creates the screenshots subfolder, so saving the grab does not fail on a
    // missing directory.
    auto folder = qEnvironmentVariable("CORLAN_BUILD_DIR");
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    QDir(folder).mkpath(QStringLiteral("screenshots"));
    return QDir(folder).filePath(QStringLiteral("screenshots/toast-presets.png"));
}

// Compares each RGB channel separately and ignores alpha; for example (0x05,0x80,0xFA) against
// #007FFF differs by 5, 1 and 5, all within 8, so it counts as near.
bool near(QRgb pixel, const QColor& color, int tolerance = 8)
{
    return qAbs(qRed(pixel) - color.red()) <= tolerance && qAbs(qGreen(pixel) - color.green()) <= tolerance &&
           qAbs(qBlue(pixel) - color.blue()) <= tolerance;
}

// How many pixels of the screen area have about that colour.
int pixelsOfColor(const QImage& image, const QRect& area, const QColor& color)
{
    // QRect bottom and right are inclusive, so a w×h area visits exactly w·h pixels, and a bar one
    // pixel high visits width pixels.
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += near(image.pixel(x, y), color) ? 1 : 0;
        }
    }
    return count;
}

QRect onScreen(const QWidget* widget)
{
    // Global coordinates index the screenshot directly because the grab covers the whole primary
    // screen from its origin.
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

Toast* makeToast(Toast::Preset preset, bool dark, const QString& title, const QString& text)
{
    // The dark palette is installed application-wide only around construction and applyPreset,
    // then the saved palette is restored. The toast must therefore take its colours during those
    // calls, and the next toast starts from the original palette.
    const auto palette = QGuiApplication::palette();
    if (dark) {
        auto darkPalette = palette;
        darkPalette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        darkPalette.setColor(QPalette::WindowText, Qt::white);
        QGuiApplication::setPalette(darkPalette);
    }
    auto toast = new Toast(nullptr);
    toast->setTitle(title);
    toast->setText(text);
    toast->applyPreset(preset);
    // Duration 0 keeps the toast until it is hidden, which the full duration bar check relies on.
    toast->setDuration(0);
    toast->setBorderRadius(6);
    QGuiApplication::setPalette(palette);
    return toast;
}

}

class ToastScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void informationAndErrorToasts()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        // Confirms the grab comes from the X display and not from an offscreen platform.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));

        QPointer<Toast> information = makeToast(Toast::Information, false, QStringLiteral("Service control"),
                                                QStringLiteral("Starting Labrix Service"));
        QPointer<Toast> error = makeToast(Toast::Error, true, QStringLiteral("Connection failed"),
                                          QStringLiteral("The computer could not be reached."));
        information->show();
        error->show();
        QVERIFY(QTest::qWaitForWindowExposed(information));
        QVERIFY(QTest::qWaitForWindowExposed(error));
        // Faded in and slid into place.
        QTest::qWait(600);

        // grabWindow(0) grabs the entire screen. The RGB32 conversion gives pixel() plain QRgb
        // values, and saving happens before any check so the image exists even when one fails.
        const auto screenshot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
            QImage::Format_RGB32);
        const auto path = screenshotPath();
        QVERIFY(screenshot.save(path));
        qInfo("screenshot: %s", qPrintable(path));

        struct Expected
        {
            Toast* toast;
            QColor preset;
            QColor background;
            QColor closeIcon;
        };
        // The error toast was built with the dark palette, so its background and close-cross
        // colours differ from the information toast's.
        const Expected expectations[] = {
            {information, QColor(QStringLiteral("#007FFF")), QColor(QStringLiteral("#E7F4F9")), Qt::black},
            {error, QColor(QStringLiteral("#BA2626")), QColor(QStringLiteral("#292929")),
             QColor(QStringLiteral("#C9C9C9"))},
        };
        for (const auto& expected : expectations) {
            const auto panel = onScreen(expected.toast->findChild<QLabel*>(QStringLiteral("toast-notification")));
            const auto icon = onScreen(expected.toast->findChild<QPushButton*>(QStringLiteral("toast-icon-widget")));
            const auto close = onScreen(expected.toast->findChild<QPushButton*>(QStringLiteral("toast-close-button")));
            // Keeps every later pixel read inside the image bounds.
            QVERIFY(screenshot.rect().contains(panel));

            // The panel in its scheme's colour, just inside its left margin.
            QVERIFY(near(screenshot.pixel(panel.left() + 8, panel.top() + panel.height() / 2), expected.background));
            // The icon is drawn in the preset colour, and the close button's cross in the scheme's.
            QVERIFY2(pixelsOfColor(screenshot, icon, expected.preset) > icon.width() * icon.height() / 4,
                     qPrintable(QStringLiteral("icon at %1,%2").arg(icon.x()).arg(icon.y())));
            // The icon check needs more than a quarter of its area in the preset colour; a 24×24
            // icon, for example, needs over 144 matching pixels. The close cross only needs 10.
            QVERIFY(pixelsOfColor(screenshot, close, expected.closeIcon) >= 10);
            QVERIFY(close.right() < panel.right() && close.top() > panel.top());
            // The duration bar along the whole lower edge, full as the toast stays until hidden.
            const QRect bar(panel.left() + 8, panel.bottom() - 2, panel.width() - 16, 1);
            // The row two pixels above the panel bottom, inset 8 pixels at each end, must match in
            // every pixel; for a 300-pixel panel that means 284 of 284.
            QCOMPARE(pixelsOfColor(screenshot, bar, expected.preset), bar.width());
        }

        information->hide();
        error->hide();
        // Polls until both QPointers turn null, so hiding must lead to the toasts being deleted.
        QTRY_VERIFY(information.isNull() && error.isNull());
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer xvfb(800, 600);
    s_xvfb = &xvfb;
    // When Xvfb is not running the environment is left alone, and the test slot's requirement
    // macro decides what happens.
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    ToastScreenTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_toastscreen.moc"
