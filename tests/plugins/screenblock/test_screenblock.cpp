/*
 * Runs the screen lock and the input lock end to end on a private Xvfb display. A real feature
 * server is started for each case, and the command-line tool starts and stops the feature. Each
 * case then checks three things: the worker processes the server reports, the full-screen windows
 * those workers map, and what those windows paint. The helpers grab the whole root window and
 * count the pixels of one colour in a rectangle, so every check is a pixel count or a comparison
 * of images. main must set s_xvfb before qExec, and cleanup stops the server after each case, so
 * every case starts its own server with its own user.
 */
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

#include "FeatureServerProcess.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace
{

constexpr int Timeout = 30000;
// Delivery to a worker takes a tenth of a second; a change that has not come after this never comes.
constexpr int SettleTime = 3000;
// Must match the size of the Xvfb display made in main; initTestCase checks this, because every
// pixel coordinate below is derived from it.
const QSize ScreenSize(1280, 800);
const QColor LockBackground(64, 64, 64);
const QColor Padlock(200, 200, 200);
// With inclusive bounds this is x 100..299 and y 100..199, so a fully shown marker counts 200 *
// 100 = 20000 red pixels.
const QRect Marker(100, 100, 200, 100);
const QColor MarkerColor(255, 0, 0);
const QUuid ScreenBlockUid(QStringLiteral("ccb535a2-1d24-4cc1-a709-8b47d2b2ac79"));
const QUuid InputDevicesLockUid(QStringLiteral("e4a77879-e544-4fec-bc18-e534f33b934c"));

// Points at the Xvfb object on main's stack, which lives until qExec returns.
XvfbServer* s_xvfb = nullptr;

// The mapped windows of a worker that cover the whole screen.
QList<FeatureServerProcess::Window> lockWindows()
{
    // Only windows whose geometry equals the whole screen count, so the 200x100 marker widget is
    // never taken for a lock window.
    return FeatureServerProcess::visibleWindows(
        [](const FeatureServerProcess::Window& window) { return window.geometry == QRect(QPoint(0, 0), ScreenSize); });
}

QImage grabScreen()
{
    // Converting to RGB32 gives every pixel full alpha, so pixelColor compares equal to the opaque
    // colour constants above.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

int pixelsOfColor(const QImage& image, const QRect& area, const QColor& color)
{
    int count = 0;
    // QRect's bottom() and right() are the last rows and columns inside the rectangle, so both
    // loops use <= to include them.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += image.pixelColor(x, y) == color ? 1 : 0;
        }
    }
    return count;
}

}

// ScreenBlock and InputDevicesLock started and stopped with the command line through a real server,
// whose managed worker shows the lock window on a private X display.
class ScreenBlockTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        QCOMPARE(QGuiApplication::primaryScreen()->size(), ScreenSize);
        m_server = std::make_unique<FeatureServerProcess>();
        QVERIFY(m_server->isPrepared());
    }

    void cleanupTestCase()
    {
        m_server.reset();
    }

    void cleanup()
    {
        if (m_server) {
            // m_server is null when initTestCase failed before creating it; stopping after each
            // case leaves no server or worker for the next case.
            m_server->stop();
        }
    }

    void lockCoversTheScreenUntilStopped_data()
    {
        QTest::addColumn<QString>("feature");
        QTest::addColumn<QUuid>("featureUid");
        QTest::addColumn<bool>("padlock");
        QTest::newRow("screen lock: padlock on dark grey")
            << QStringLiteral("ScreenBlock") << ScreenBlockUid << true;
        QTest::newRow("input lock: the desktop as it was")
            << QStringLiteral("InputDevicesLock") << InputDevicesLockUid << false;
    }

    void lockCoversTheScreenUntilStopped()
    {
        QFETCH(QString, feature);
        QFETCH(QUuid, featureUid);
        QFETCH(bool, padlock);

        // Starts with the test's own user as the session user; nothingStartsWithoutSessionUser
        // starts with no user to show the opposite case.
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));

        // Something on the desktop that the screen lock must hide and the input lock must show.
        QWidget marker(nullptr, Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        marker.setGeometry(Marker);
        marker.setStyleSheet(QStringLiteral("background: #ff0000"));
        marker.setAutoFillBackground(true);
        marker.show();
        // The test waits until all 20000 marker pixels are red before it takes `before`, so the
        // input lock's image comparison includes the marker.
        QTRY_COMPARE_WITH_TIMEOUT(pixelsOfColor(grabScreen(), Marker, MarkerColor), Marker.width() * Marker.height(), Timeout);
        const auto before = grabScreen();

        const QStringList start{QStringLiteral("start"), QStringLiteral("127.0.0.1"), feature};
        auto run = FeatureServerProcess::feature(start);
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        // Exactly one worker must appear for this feature, and the lock window must belong to that
        // worker's pid.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(featureUid).size(), 1, Timeout);
        const auto worker = m_server->workerProcesses(featureUid).constFirst();
        QTRY_COMPARE_WITH_TIMEOUT(lockWindows().size(), 1, Timeout);
        QCOMPARE(lockWindows().constFirst().pid, worker);

        // The window paints once it is mapped.
        const QRect centre(QPoint(ScreenSize.width() / 2 - 125, ScreenSize.height() / 2 - 150), QSize(250, 300));
        // The centre rectangle is 250x300 at (515, 250), so the strip left of it spans x 0..514
        // over the full height.
        if (padlock) {
            // The corner pixel turning dark grey is taken as the sign that the lock window has
            // painted; the saved screenshot is grabbed only after that.
            QTRY_COMPARE_WITH_TIMEOUT(grabScreen().pixelColor(5, 5), LockBackground, Timeout);
            const auto screen = grabScreen();
            QVERIFY(screen.save(screenshotPath(feature)));
            QCOMPARE(screen.pixelColor(ScreenSize.width() - 5, ScreenSize.height() - 5), LockBackground);
            // Only the centre shows the padlock, the rest is the background.
            QVERIFY(pixelsOfColor(screen, centre, Padlock) > 10000);
            // No padlock colour may appear to the left of the centre, so the padlock is confined
            // to the middle.
            QCOMPARE(pixelsOfColor(screen, QRect(QPoint(0, 0), QSize(centre.left(), ScreenSize.height())), Padlock), 0);
            QCOMPARE(pixelsOfColor(screen, Marker, MarkerColor), 0);
        } else {
            // The input lock changes nothing on screen, so there is no change to wait for; the
            // test waits SettleTime and then checks that nothing arrived.
            QTest::qWait(SettleTime);
            const auto screen = grabScreen();
            QVERIFY(screen.save(screenshotPath(feature)));
            QCOMPARE(pixelsOfColor(screen, screen.rect(), LockBackground), 0);
            QCOMPARE(pixelsOfColor(screen, Marker, MarkerColor), Marker.width() * Marker.height());
            // The whole screen must equal the grab taken before the start, so the input lock's
            // window shows the desktop unchanged.
            QCOMPARE(screen, before);
        }

        // A second start keeps the one window of the one worker.
        run = FeatureServerProcess::feature(start);
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTest::qWait(SettleTime);
        // The worker list must still be exactly the first pid: the second start created no new
        // worker and replaced none.
        QCOMPARE(m_server->workerProcesses(featureUid), QList<qint64>{worker});
        QCOMPARE(lockWindows().size(), 1);

        run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"), feature});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->workerProcesses(featureUid).isEmpty(), Timeout);
        // kill with signal 0 fails once the pid no longer exists, so this waits for the worker
        // process itself to end, not just for the server to forget it.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(worker), 0) != 0, Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(lockWindows().isEmpty(), Timeout);
    }

    // At the log-on screen a start locks nothing, and a stop starts no worker either.
    void nothingStartsWithoutSessionUser()
    {
        // An empty user name stands for the log-on screen, where no one is logged in.
        QVERIFY(m_server->start({}));

        for (const auto& command : {QStringLiteral("start"), QStringLiteral("stop")}) {
            const auto run = FeatureServerProcess::feature({command, QStringLiteral("127.0.0.1"), QStringLiteral("ScreenBlock")});
            QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
            QTest::qWait(SettleTime);
            QVERIFY(m_server->workerProcesses(ScreenBlockUid).isEmpty());
            QVERIFY(lockWindows().isEmpty());
        }
    }

private:
    static QString screenshotPath(const QString& feature)
    {
        // Screenshots go to a screenshots folder beside the test binary's directory, named after
        // the feature in lower case, for example screenblock.png.
        const auto folder = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../screenshots"));
        QDir().mkpath(folder);
        return QDir(folder).filePath(feature.toLower() + QStringLiteral(".png"));
    }

    std::unique_ptr<FeatureServerProcess> m_server;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    // Same 1280x800 as ScreenSize; initTestCase compares the two.
    XvfbServer xvfb(1280, 800);
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        // This must be set before QApplication is built, so that Qt connects to the Xvfb display;
        // if Xvfb did not start, the environment is left as it is.
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    ScreenBlockTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_screenblock.moc"
