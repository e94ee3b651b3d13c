/*
 * Starts the plug-in on a private Xvfb with either the capture engine or polling, shows either a
 * still label or a moving picture, then twice covers the whole screen with a window and removes
 * it. After every step the viewer must show the screen exactly, and each round a viewer that
 * connects late must too. The label draws once and relies on the X server's backing store, so its
 * uncovered picture can only come back from that store. The run fails if the server log reports a
 * lock-order violation.
 */
#include <QtTest>

#include "CoreTestSupport.h"
#include "DisplayPrograms.h"
#include "TestEnvironment.h"
#include "VncServerOnXvfb.h"
#include "VncTestClient.h"

#include "../XlibAfterQt.h"

namespace
{

// A label that keeps its picture itself: the X server restores it from the window's backing store
// when what covered it goes, without asking the program to draw it again.
class BackingStoreLabel
{
public:
    // Opens its own connection to the given display; false only when that fails, and nothing is
    // drawn then.
    bool show(const QString& displayName, const QRect& area)
    {
        m_display = XOpenDisplay(displayName.toLocal8Bit().constData());
        if (m_display == nullptr) {
            return false;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.backing_store = Always;
        attributes.background_pixel = 0xFFFFFF;
        // override_redirect keeps any window manager from placing or decorating the window, and
        // backing_store Always asks the X server to keep its contents while covered.
        const Window window = XCreateWindow(m_display, DefaultRootWindow(m_display), area.x(), area.y(), unsigned(area.width()),
                                            unsigned(area.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                                            CWOverrideRedirect | CWBackingStore | CWBackPixel, &attributes);
        XMapRaised(m_display, window);
        // The map is sent and processed before the drawing, so the fill lands on a window that is
        // already shown.
        XSync(m_display, False);
        // Something on the white, drawn once.
        GC gc = XCreateGC(m_display, window, 0, nullptr);
        XSetForeground(m_display, gc, 0x1F6F3A);
        // For the 200x100 area used below this is a 100x33 rectangle at 10,10 inside the window.
        XFillRectangle(m_display, window, gc, 10, 10, unsigned(area.width() / 2), unsigned(area.height() / 3));
        XFreeGC(m_display, gc);
        // Returns only after the X server has drawn it, so the comparison that follows sees the
        // finished label.
        XSync(m_display, False);
        return true;
    }

    // Also closes when a failed check leaves the test early.
    ~BackingStoreLabel() { close(); }

    // Before the X server goes.
    void close()
    {
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
    }

private:
    // Null until show opens a display; close checks it, so a second close does nothing.
    Display* m_display = nullptr;
};

}

#define VERIFY_SHOWS_SCREEN(viewer, server) \
    do { \
        QString why; \
        QVERIFY2((server).shownBy(viewer, why), qPrintable(why)); \
    } while (false)

// What a window over the whole screen covers comes back to the viewers when it goes, whatever the
// X server reports of it.
class XvfbUncoverTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Four rows: each capture mode with each kind of picture.
    void uncoveredPictureReachesTheViewers_data()
    {
        QTest::addColumn<bool>("polling");
        QTest::addColumn<bool>("moving");
        QTest::newRow("capture engine, still label") << false << false;
        QTest::newRow("capture engine, moving picture") << false << true;
        QTest::newRow("polling, still label") << true << false;
        QTest::newRow("polling, moving picture") << true << true;
    }

    void uncoveredPictureReachesTheViewers()
    {
        QFETCH(bool, polling);
        QFETCH(bool, moving);
        VncServerOnXvfb server;
        // Only a missing X server skips the case; any other start failure fails it.
        if (!server.start(VncServerOnXvfb::DefaultPassword, {},
                          polling ? VncServerOnXvfb::Capture::Polling : VncServerOnXvfb::Capture::Engine)) {
            if (server.error().startsWith(QStringLiteral("no X server"))) {
                QSKIP(qPrintable(server.error()));
            }
            QFAIL(qPrintable(server.error()));
        }
        VncTestClient viewer("tight copyrect");
        QVERIFY2(viewer.connect(server.port()), qPrintable(viewer.error()));

        BackingStoreLabel label;
        DisplayPrograms::MovingPicture picture;
        if (moving) {
            QVERIFY2(picture.start(server.xvfb()), picture.errors().constData());
        } else {
            QVERIFY(label.show(server.xvfb().display(), QRect(50, 50, 200, 100)));
        }
        VERIFY_SHOWS_SCREEN(viewer, server);

        for (int round = 0; round < 2; ++round) {
            DisplayPrograms::CoverWindow cover;
            QVERIFY2(cover.start(server.xvfb()), cover.errors().constData());
            // The covered screen must reach the viewer first, so the removal is a change from a
            // known picture.
            VERIFY_SHOWS_SCREEN(viewer, server);
            if (moving) {
                // It goes on under the cover.
                QVERIFY(picture.step());
            }
            QVERIFY2(cover.remove(), cover.errors().constData());
            // The uncovered area must arrive however the X server reports the restore.
            VERIFY_SHOWS_SCREEN(viewer, server);
            if (moving) {
                QVERIFY(picture.step());
                VERIFY_SHOWS_SCREEN(viewer, server);
            }
            // A viewer that comes now gets the screen as it is.
            VncTestClient late("raw");
            QVERIFY2(late.connect(server.port()), qPrintable(late.error()));
            VERIFY_SHOWS_SCREEN(late, server);
        }
        QVERIFY(server.serverRunning());
        // The label's connection goes before the server and its X server stop.
        label.close();
        picture.stop();
        server.stop();
        QVERIFY2(!server.log().contains("lock order"), server.log().right(2000).constData());
    }
};

CORLAN_TEST_GUILESS_MAIN(XvfbUncoverTest)
#include "test_xvfbuncover.moc"
