#pragma once

#include <QByteArray>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

#include "XvfbServer.h"

namespace CoreTestSupport
{
class PluginFolder;
}

// The built-in VNC server plug-in serving a private Xvfb that shows a known picture.
//
//   VncServerOnXvfb server;                 // 640 × 480 × 24 by default
//   QVERIFY2(server.start(), qPrintable(server.error()));
//   VncTestClient viewer("raw copyrect");   // see VncTestClient.h
//   QVERIFY(viewer.connect(server.port()));
//   QVERIFY(viewer.waitForFrame(server.screen()));
//   server.fillRect(QRect(100, 100, 40, 30), 0xFF0000);   // draws on the display
//
// start() starts Xvfb (through XvfbServer), sets the root window's background to the known picture
// (knownPixel) and the pointer to an invisible one (so frames compare with XGetImage exactly),
// and runs the plug-in in the test program corlan-vncserver-run on a free loopback
// port with the password, with DISPLAY pointing at the Xvfb and a plug-in folder holding the test
// platform. The lock-order check of the server runs in it, and it writes no core file. Its named events and mappings are its
// own (CORLAN_STANDIN_EVENT_NAMESPACE), unless the test process set a namespace to share. Drawing goes straight to the display
// and is synchronised (XSync) before the call returns. Everything is stopped by the destructor.
class VncTestClient;

class VncServerOnXvfb
{
public:
    static constexpr char DefaultPassword[] = "k3Y9pA2z";

    explicit VncServerOnXvfb(int width = 640, int height = 480);
    ~VncServerOnXvfb();

    VncServerOnXvfb(const VncServerOnXvfb&) = delete;
    VncServerOnXvfb& operator=(const VncServerOnXvfb&) = delete;

    // How the server learns of changes: the duplication engine beside the program (XDamage), or
    // polling the screen (the program runs from a folder without the engine; window moves are
    // found only this way).
    enum class Capture { Engine, Polling };

    // extraEnvironment: "NAME=value" entries for the server process (e.g. time-outs);
    // besideProgram: files copied into the program's folder (polling only), such as the viewer-name
    // logging library CORLAN_TEST_VIEWER_LOG_LIBRARY.
    bool start(const QByteArray& password = DefaultPassword, const QStringList& extraEnvironment = {},
               Capture capture = Capture::Engine, const QStringList& besideProgram = {});
    // The folder the server program runs from in polling mode.
    QString programFolder() const { return m_logDir.path(); }
    QString error() const { return m_error; }

    quint16 port() const { return m_port; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    XvfbServer& xvfb() { return *m_xvfb; }
    QProcess& process() { return m_process; }
    // Whether the server process still runs, as of now: its end is looked for here (the test's
    // thread runs no event loop that would tell the process object).
    bool serverRunning();
    // What the server process wrote to stderr so far (its log).
    QByteArray log();

    // The known picture: a colour pattern with sharp edges and no two neighbouring 32 × 32 blocks
    // alike; 0x00RRGGBB.
    static uint32_t knownPixel(int x, int y);

    // The screen as the X server holds it (XGetImage of the root window), 0x00RRGGBB row by row.
    std::vector<uint32_t> screen();

    // A filled rectangle drawn on the root window.
    void fillRect(const QRect& rect, uint32_t rgb);
    // Shows the known picture in the area again.
    void restoreArea(const QRect& rect);
    // A mapped window (no window manager: override-redirect) filled with a pattern of its own,
    // given the input focus, so the capture treats it as the foreground window. Returns its id.
    unsigned long createWindow(const QRect& rect, uint32_t rgb);
    void moveWindow(unsigned long window, int x, int y);
    void destroyWindow(unsigned long window);
    // The pointer shows an arrow (true) or nothing (false, the default).
    void showPointer(bool visible);
    // The 32 × 32 area from the pointer's position: the polling capture paints the pointer's area
    // there from its own bitmap, which need not match the screen; comparisons leave it out.
    QRect pointerArea();
    // Gives the running screen a new size (RandR, see XvfbScreenSize.h); width() and height()
    // follow. False when the X server cannot (Xvfb does not grow beyond its start size).
    bool resizeScreen(int width, int height);
    // Ends the X server (by its pid) while the server runs, as the end of a session does. The
    // fixture's own connection goes first: Xlib would end this program on finding it broken.
    void endDisplay();

    // Serves the viewer until it shows the screen as it is now (timeoutMs at most); otherwise
    // false with the difference in why. The pointer's area is left out: the capture paints it
    // from its own bitmap (see pointerArea).
    bool shownBy(VncTestClient& viewer, QString& why, int timeoutMs = 30000);

    void stop();

private:
    // The fixture's own connection to the X server, with the background it made.
    void closeDisplay();

    void* m_display{nullptr};
    int m_width;
    int m_height;
    std::unique_ptr<XvfbServer> m_xvfb;
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    QProcess m_process;
    QTemporaryDir m_logDir;
    quint16 m_port{0};
    QString m_error;
    unsigned long m_background{0};
};
