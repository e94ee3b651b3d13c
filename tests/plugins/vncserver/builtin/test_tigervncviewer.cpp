/*
 * Runs TigerVNC's vncviewer on a second Xvfb against a VNC server that serves the first Xvfb,
 * where a moving picture draws. After each disturbance it checks that the viewer's screen holds
 * the served screen pixel for pixel. Each data row starts both X servers, the picture, the server
 * of the row's kind and the viewer with the row's preferred encoding. The disturbances are a new
 * frame, a resized source window, a resized viewer window, a clipboard change and two resizes of
 * the served screen. cleanup tears all of this down in reverse order of dependency, so a test that
 * stops early still leaves nothing running.
 */
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "DisplayPrograms.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "XvfbScreenSize.h"
#include "XvfbServer.h"

#include "DisplayShots.h"
#include "FreePort.h"

// TigerVNC's viewer on a second private X server shows the served one: the picture, its changes,
// a resized window, a clipboard change and a live resize of the served screen, without the viewer
// giving up.

namespace
{

// Milliseconds for each wait on a process and for each pixel-matching poll.
constexpr int WaitMs = 30000;
// Given to the server directly and to the viewer through the file vncpasswd writes from it.
const QByteArray Password("Rq7m2Kx9");

using FreePort::freePort;

}

class TigerVncViewerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Both programs come from the system; without them every row is skipped rather than
        // failed.
        if (QStandardPaths::findExecutable(QStringLiteral("vncviewer")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("vncpasswd")).isEmpty()) {
            QSKIP("TigerVNC's vncviewer and vncpasswd are not installed (scripts/deps.sh)");
        }
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
    }

    void cleanup()
    {
        // Each helper process is killed and awaited for up to 5 s before its QProcess is
        // destroyed.
        if (m_clipboard) {
            m_clipboard->kill();
            m_clipboard->waitForFinished(5000);
            m_clipboard.reset();
        }
        if (m_viewer) {
            m_viewer->kill();
            m_viewer->waitForFinished(5000);
            m_viewer.reset();
        }
        // Server and picture go first, then the display connections, and the X servers they use
        // last.
        m_server.reset();
        m_picture.reset();
        // Either display may still be null when the test stopped before opening it.
        for (auto* display : {m_sourceDisplay, m_viewerDisplay}) {
            if (display) {
                XCloseDisplay(display);
            }
        }
        m_sourceDisplay = m_viewerDisplay = nullptr;
        m_viewerX.reset();
        m_sourceX.reset();
    }

    void viewerFollowsTheServedScreen_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("encoding");
        // Only built-in rows; the test also takes "reference" as the server kind.
        QTest::newRow("built-in, Tight") << "built-in" << "Tight";
        QTest::newRow("built-in, Hextile") << "built-in" << "Hextile";
    }

    void viewerFollowsTheServedScreen()
    {
        QFETCH(QString, server);
        QFETCH(QString, encoding);

        // The viewer's screen is larger than the served one; viewerShowsTheSource looks for the
        // source shot within it.
        m_sourceX = std::make_unique<XvfbServer>(800, 600);
        CORLAN_REQUIRE_XVFB(*m_sourceX);
        m_viewerX = std::make_unique<XvfbServer>(1024, 768);
        CORLAN_REQUIRE_XVFB(*m_viewerX);
        m_sourceDisplay = DisplayShots::open(*m_sourceX);
        m_viewerDisplay = DisplayShots::open(*m_viewerX);
        QVERIFY(m_sourceDisplay && m_viewerDisplay);

        m_picture = std::make_unique<DisplayPrograms::MovingPicture>();
        QVERIFY2(m_picture->start(*m_sourceX), m_picture->errors().constData());

        // The known-good LibVNCServer server ("reference") checks the test itself when in doubt.
        const auto port = freePort();
        if (server == QLatin1String("reference")) {
            auto reference = std::make_unique<DisplayPrograms::ReferenceVncServer>();
            QVERIFY2(reference->start(*m_sourceX, port, Password), reference->errors().constData());
            // Either kind is held through the shared Program base, so cleanup and isRunning treat
            // both alike.
            m_server = std::move(reference);
        } else {
            auto builtin = std::make_unique<DisplayPrograms::BuiltinVncServer>();
            QVERIFY2(builtin->start(*m_sourceX, port, Password), builtin->errors().constData());
            m_server = std::move(builtin);
        }

        // The viewers' password file, as vncpasswd writes it.
        QTemporaryDir folder;
        // The folder and the file are removed when folder goes out of scope at the end of the
        // test.
        const auto passwordFile = folder.filePath(QStringLiteral("passwd"));
        QProcess vncpasswd;
        vncpasswd.setStandardOutputFile(passwordFile);
        // With -f, vncpasswd reads the password on standard input and writes the encoded form to
        // standard output, redirected here to the file.
        vncpasswd.start(QStringLiteral("vncpasswd"), {QStringLiteral("-f")});
        vncpasswd.write(Password + '\n');
        vncpasswd.closeWriteChannel();
        QVERIFY(vncpasswd.waitForFinished(WaitMs));
        QCOMPARE(vncpasswd.exitCode(), 0);
        // The encoded password is 8 bytes; any other size means the file is not usable by the
        // viewer.
        QCOMPARE(QFileInfo(passwordFile).size(), qint64(8));

        m_viewer = std::make_unique<QProcess>();
        m_viewer->setProcessEnvironment(DisplayPrograms::environment(*m_viewerX));
        // Merged channels let readAll put the viewer's own messages into a failed assertion's
        // text.
        m_viewer->setProcessChannelMode(QProcess::MergedChannels);
        // AutoSelect=0 keeps the chosen encoding. NoJPEG and FullColor keep the picture lossless,
        // so an exact match can succeed. RemoteResize=0 keeps the viewer from asking for a
        // different server size. The double colon gives a port rather than a display number.
        m_viewer->start(QStringLiteral("vncviewer"),
                        {QStringLiteral("-PasswordFile=") + passwordFile, QStringLiteral("-AutoSelect=0"),
                         QStringLiteral("-PreferredEncoding=") + encoding, QStringLiteral("-NoJPEG=1"),
                         QStringLiteral("-FullColor=1"), QStringLiteral("-Shared=1"), QStringLiteral("-RemoteResize=0"),
                         QStringLiteral("127.0.0.1::%1").arg(port)});
        QVERIFY(m_viewer->waitForStarted(WaitMs));

        // The picture as served, then its next frame.
        QVERIFY2(viewerShowsTheSource(), m_viewer->readAll().constData());
        // Each step draws a new frame, and the match after it proves the viewer received the
        // change.
        QVERIFY(m_picture->step());
        QVERIFY2(viewerShowsTheSource(), m_viewer->readAll().constData());

        // A window of the served screen changes size: the viewer shows the new picture.
        XResizeWindow(m_sourceDisplay, m_picture->window(), 560, 420);
        // Flushes the resize to the source X server before the next frame is drawn.
        XSync(m_sourceDisplay, False);
        QVERIFY(m_picture->step());
        QVERIFY2(viewerShowsTheSource(), m_viewer->readAll().constData());

        // The viewer's own window changes size and back.
        const auto viewerWindow = largestWindow(m_viewerDisplay);
        // The viewer's window is taken as the largest viewable top-level window on its X server; 0
        // means none was found.
        QVERIFY(viewerWindow != 0);
        XWindowAttributes before{};
        XGetWindowAttributes(m_viewerDisplay, viewerWindow, &before);
        XResizeWindow(m_viewerDisplay, viewerWindow, 400, 300);
        XSync(m_viewerDisplay, False);
        // Half a second for the viewer to handle the smaller size; it must still be running
        // afterwards.
        QTest::qWait(500);
        QCOMPARE(m_viewer->state(), QProcess::Running);
        // Restored to the earlier size so the whole served screen is visible again for matching.
        XResizeWindow(m_viewerDisplay, viewerWindow, unsigned(before.width), unsigned(before.height));
        XSync(m_viewerDisplay, False);
        QVERIFY(m_picture->step());
        QVERIFY2(viewerShowsTheSource(), m_viewer->readAll().constData());

        // The served screen's clipboard changes: the viewer stays and follows the picture.
        m_clipboard = std::make_unique<QProcess>();
        m_clipboard->setProcessEnvironment(DisplayPrograms::environment(*m_sourceX));
        // xclip -i reads the text from standard input; with -quiet it stays in the foreground
        // holding the selection until cleanup kills it.
        m_clipboard->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                                     QStringLiteral("clipboard"), QStringLiteral("-i")});
        QVERIFY(m_clipboard->waitForStarted(WaitMs));
        m_clipboard->write("clipboard text from the served screen");
        m_clipboard->closeWriteChannel();
        // Gives the server a second to see the selection change before the next frame.
        QTest::qWait(1000);
        QVERIFY(m_picture->step());
        QVERIFY2(viewerShowsTheSource(), m_viewer->readAll().constData());

        // The served screen itself changes size while the viewer is connected, and back.
        for (const QSize size : {QSize(640, 480), QSize(800, 600)}) {
            // Resizes the served screen through the source display, to 640×480 and then back to
            // 800×600; the viewer must follow each time.
            QVERIFY(resizeXvfbScreen(m_sourceDisplay, size.width(), size.height()));
            QVERIFY(m_picture->step());
            QVERIFY2(viewerShowsTheSource(), m_viewer->readAll().constData());
        }
        // Neither the viewer nor the server may have ended over any of these steps.
        QCOMPARE(m_viewer->state(), QProcess::Running);
        QVERIFY(m_server->isRunning());
    }

private:
    // Waits until the viewer's screen holds the served screen pixel for pixel.
    bool viewerShowsTheSource()
    {
        QElapsedTimer timer;
        timer.start();
        int lastDifferences = -1;
        while (timer.elapsed() < WaitMs) {
            // A viewer that quit fails at once instead of waiting out WaitMs.
            if (m_viewer->state() != QProcess::Running) {
                qWarning("the viewer ended");
                return false;
            }
            // Both screens are grabbed afresh each round. bestMatch returns the difference count
            // of its best placement; the x and y it fills are not used here.
            const auto source = DisplayShots::grab(m_sourceDisplay);
            const auto shown = DisplayShots::grab(m_viewerDisplay);
            int x = 0;
            int y = 0;
            lastDifferences = DisplayShots::bestMatch(shown, source, x, y);
            if (lastDifferences == 0) {
                return true;
            }
            // Polls every 200 ms.
            QTest::qWait(200);
        }
        qWarning("the viewer does not show the served screen (%d pixels differ)", lastDifferences);
        return false;
    }

    // Returns 0 when the tree query fails or no top-level window is viewable; on equal areas the
    // earlier child is kept.
    static unsigned long largestWindow(Display* display)
    {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        unsigned long best = 0;
        long bestArea = 0;
        // The root's children are the top-level windows; their list is freed with XFree, as Xlib
        // requires.
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                // Unmapped windows are ignored, and the area is computed in long so large sizes
                // cannot overflow int.
                if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                    long(attributes.width) * attributes.height > bestArea) {
                    bestArea = long(attributes.width) * attributes.height;
                    best = children[i];
                }
            }
            XFree(children);
        }
        return best;
    }

    std::unique_ptr<XvfbServer> m_sourceX;
    std::unique_ptr<XvfbServer> m_viewerX;
    // Client connections used for grabs and resizes; closed in cleanup.
    Display* m_sourceDisplay = nullptr;
    Display* m_viewerDisplay = nullptr;
    std::unique_ptr<DisplayPrograms::MovingPicture> m_picture;
    std::unique_ptr<DisplayPrograms::Program> m_server;
    std::unique_ptr<QProcess> m_viewer;
    std::unique_ptr<QProcess> m_clipboard;
};

CORLAN_TEST_GUILESS_MAIN(TigerVncViewerTest)
#include "test_tigervncviewer.moc"
