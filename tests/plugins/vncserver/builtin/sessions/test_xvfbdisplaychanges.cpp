#include <QElapsedTimer>
#include <QtTest>

#include "CoreTestSupport.h"
#include "DisplayPrograms.h"
#include "TestEnvironment.h"
#include "VncServerOnXvfb.h"
#include "VncTestClient.h"

namespace
{

constexpr int LargeWidth = 1920;
constexpr int LargeHeight = 1080;
constexpr int SmallWidth = 800;
constexpr int SmallHeight = 600;

// The screen goes back and forth as a display settings tool run in a loop changes it: every size
// held about as long as one run of such a tool takes, with the viewer served meanwhile.
constexpr int ResizeCycles = 150;
constexpr int ResizeLoopMs = 60000;
constexpr int HoldMs = 25;

// A server whose display went away ends on its own: it looks every half second, and beside a full
// parallel run its shutdown may take a while.
constexpr int EndTimeoutMs = 60000;

// The picture's pace: a frame every 33 ms, as a video would show.
constexpr double PictureFps = 30;

// Starts the server, a moving picture on its display and a viewer that has had its first
// pictures; false with the reason otherwise.
bool startWatched(VncServerOnXvfb& server, DisplayPrograms::MovingPicture& picture, VncTestClient& viewer, QString& why)
{
    if (!server.start()) {
        why = server.error();
        return false;
    }
    if (!picture.start(server.xvfb(), PictureFps)) {
        why = QString::fromLocal8Bit(picture.errors());
        return false;
    }
    if (!viewer.connect(server.port()) || !viewer.waitForUpdates(2)) {
        why = viewer.error();
        return false;
    }
    return true;
}

}

#define START_WATCHED(server, picture, viewer) \
    do { \
        QString why; \
        if (!startWatched(server, picture, viewer, why)) { \
            if (why.startsWith(QStringLiteral("no X server"))) { \
                QSKIP(qPrintable(why)); \
            } \
            QFAIL(qPrintable(why)); \
        } \
    } while (false)

#define VERIFY_SHOWS_SCREEN(viewer, server, timeoutMs) \
    do { \
        QString why; \
        QVERIFY2((server).shownBy(viewer, why, timeoutMs), qPrintable(why)); \
    } while (false)

// The server on a display whose screen changes size, or that goes away, while a viewer watches a
// moving picture through the capture engine.
class XvfbDisplayChangesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Capture and engine take every new size together: the server lives through any number of
    // changes, and its viewers get each new size and whole pictures of it.
    void screenSizeChangesUnderAMovingPicture()
    {
        VncServerOnXvfb server(LargeWidth, LargeHeight);
        DisplayPrograms::MovingPicture picture;
        VncTestClient viewer("hextile copyrect");
        START_WATCHED(server, picture, viewer);
        const int sizeChanges = viewer.sizeChanges();

        const auto serve = [&viewer](int ms) { viewer.waitUntil([] { return false; }, ms); };
        QElapsedTimer loop;
        loop.start();
        int cycles = 0;
        while (cycles < ResizeCycles && loop.elapsed() < ResizeLoopMs && server.serverRunning() && viewer.connected()) {
            QVERIFY2(server.resizeScreen(SmallWidth, SmallHeight), "the X server refused the size");
            serve(HoldMs);
            QVERIFY2(server.resizeScreen(LargeWidth, LargeHeight), "the X server refused the size");
            serve(HoldMs);
            ++cycles;
        }
        if (!viewer.connected()) {
            // Cut off: a server that ended shows its end in a moment.
            server.process().waitForFinished(10000);
        }
        QVERIFY2(server.serverRunning(), qPrintable(QStringLiteral("the server %1 after %2 size changes: ")
                                                        .arg(server.process().exitStatus() == QProcess::CrashExit
                                                                 ? QStringLiteral("crashed")
                                                                 : QStringLiteral("ended"))
                                                        .arg(2 * cycles) +
                                                    QString::fromLocal8Bit(server.log().right(3000))));

        QVERIFY2(viewer.connected(), qPrintable(QStringLiteral("the viewer was cut off after %1 size changes: ").arg(2 * cycles) +
                                                 viewer.error().right(500)));

        // Settled at the large size: the viewer is told so and gets the whole screen.
        QVERIFY2(viewer.waitUntil([&] { return viewer.width() == LargeWidth && viewer.height() == LargeHeight; }, 60000),
                 qPrintable(QStringLiteral("%1x%2 / ").arg(viewer.width()).arg(viewer.height()) + viewer.error()));
        QVERIFY(viewer.sizeChanges() > sizeChanges);
        picture.stop();
        VERIFY_SHOWS_SCREEN(viewer, server, 60000);
        // Changes reach it up to the right and bottom edge.
        const QRect drawn(LargeWidth - 40, LargeHeight - 30, 40, 30);
        server.fillRect(drawn, 0x5A2D81);
        VERIFY_SHOWS_SCREEN(viewer, server, 60000);

        // A viewer that comes now gets the screen as it is.
        VncTestClient late("raw");
        QVERIFY2(late.connect(server.port()), qPrintable(late.error()));
        QCOMPARE(late.width(), LargeWidth);
        QCOMPARE(late.height(), LargeHeight);
        VERIFY_SHOWS_SCREEN(late, server, 60000);

        QVERIFY(server.serverRunning());
        server.stop();
        QVERIFY2(!server.log().contains("lock order"), server.log().right(2000).constData());
    }

    // The end of the session takes the display with it while a viewer watches: the server ends
    // with an ordinary exit, as on a stop request, and says why.
    void displayThatGoesAwayEndsTheServer()
    {
        VncServerOnXvfb server;
        DisplayPrograms::MovingPicture picture;
        VncTestClient viewer("tight copyrect");
        START_WATCHED(server, picture, viewer);

        server.endDisplay();
        auto& process = server.process();
        QVERIFY2(process.waitForFinished(EndTimeoutMs),
                 qPrintable(QStringLiteral("the server still runs: ") + QString::fromLocal8Bit(server.log().right(3000))));
        const QByteArray log = server.log();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit,
                 qPrintable(QStringLiteral("the server crashed: ") + QString::fromLocal8Bit(log.right(3000))));
        QVERIFY2(!log.contains("terminate called"), log.right(3000).constData());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(process.readAllStandardOutput().contains("runServer: true"), log.right(3000).constData());
        QVERIFY2(log.contains("The display went away"), log.right(3000).constData());
        QVERIFY2(!log.contains("lock order"), log.right(2000).constData());
    }
};

CORLAN_TEST_GUILESS_MAIN(XvfbDisplayChangesTest)
#include "test_xvfbdisplaychanges.moc"
