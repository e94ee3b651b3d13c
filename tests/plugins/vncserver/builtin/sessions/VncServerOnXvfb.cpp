/*
 * Starts a private Xvfb, paints a known picture into its root window's background, and runs
 * corlan-vncserver-run with the plug-in against that display, then lets tests draw on it, read it
 * back, reshape it and compare it with a viewer. start() must succeed first, because every drawing
 * and reading method goes through the fixture's own Xlib connection m_display, which start() opens
 * and closeDisplay() releases. The server's stderr goes to server.log in m_logDir, which log(),
 * start()'s error texts and stop()'s optional copy all read back. stop(), also run by the
 * destructor, ends the server process before it closes the connection, drops the X server and
 * drops the plug-in folder.
 */
#include "VncServerOnXvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include "CoreTestSupport.h"
#include "EventNamespace.h"
#include "TestProgram.h"
#include "VncTestClient.h"
#include "XvfbScreenSize.h"

#include <sys/resource.h>

#include "../XlibAfterQt.h"
#include "FreePort.h"

namespace
{

// The server listens once its plug-in loaded and the display answered: beside a full parallel
// run on two cores that can take well over 30 s.
constexpr int StartTimeoutMs = 120000;

// m_display is kept as void*; each use casts it back to Display* here.
Display* xdisplay(void* display)
{
    return static_cast<Display*>(display);
}

using FreePort::freePort;

// The plug-in is looked for one folder above the test binary's folder, in plugins.
QString pluginFile()
{
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../plugins/builtin-tesselvnc-server.so"));
}

// A pixmap of the screen's depth holding width × height pixels given by colour(x, y).
template <typename Colour>
Pixmap makePixmap(Display* display, int width, int height, Colour colour)
{
    // The pixmap and the image both take the screen's default depth and visual, so colour(x, y) is
    // stored as a raw pixel value with no conversion.
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    Pixmap pixmap = XCreatePixmap(display, root, unsigned(width), unsigned(height), unsigned(DefaultDepth(display, screen)));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)), ZPixmap,
                                 0, nullptr, unsigned(width), unsigned(height), 32, 0);
    // bytes_per_line was worked out by XCreateImage from the 32-bit row padding; the buffer comes
    // from malloc because XDestroyImage frees it together with the image.
    image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            XPutPixel(image, x, y, colour(x, y));
        }
    }
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XFreeGC(display, gc);
    XDestroyImage(image);
    return pixmap;
}

}

VncServerOnXvfb::VncServerOnXvfb(int width, int height) : m_width(width), m_height(height)
{
}

VncServerOnXvfb::~VncServerOnXvfb()
{
    stop();
}

uint32_t VncServerOnXvfb::knownPixel(int x, int y)
{
    // Every 32 × 32 block gets one colour hashed from its block coordinates. For example pixel
    // (40, 10) lies in block (1, 0), and (40 + 20) % 11 = 5 puts it off the lines, so it keeps
    // that block's colour. Pixel (0, 0) lies in block (0, 0), whose hash is 0, and 0 % 11 = 0
    // inverts it to 0xFFFFFF.
    const uint32_t bx = uint32_t(x / 32);
    const uint32_t by = uint32_t(y / 32);
    uint32_t colour = ((bx * 73856093u) ^ (by * 19349663u)) * 2654435761u;
    colour = (colour >> 8) & 0xFFFFFF;
    // Sharp diagonal lines inside each block.
    if ((x + 2 * y) % 11 == 0) {
        colour ^= 0xFFFFFF;
    }
    return colour;
}

bool VncServerOnXvfb::start(const QByteArray& password, const QStringList& extraEnvironment, Capture capture,
                            const QStringList& besideProgram)
{
    // Depth 24 matches the 0x00RRGGBB values that knownPixel, fillRect and screen() treat as pixel
    // values.
    m_xvfb = std::make_unique<XvfbServer>(m_width, m_height, 24);
    if (!m_xvfb->isRunning()) {
        m_error = QStringLiteral("no X server: ") + m_xvfb->error();
        return false;
    }
    const QByteArray name = m_xvfb->display().toLocal8Bit();
    m_xvfb->exportToEnvironment();
    // If this fails, m_xvfb keeps running until stop() resets it.
    m_display = XOpenDisplay(name.constData());
    if (m_display == nullptr) {
        m_error = QStringLiteral("cannot open display ") + m_xvfb->display();
        return false;
    }
    Display* display = xdisplay(m_display);
    const Window root = DefaultRootWindow(display);
    // The picture is the root's background rather than a drawing, so restoreArea's XClearArea and
    // a destroyed window's uncovered area are repainted from it by the X server.
    m_background = makePixmap(display, m_width, m_height, [](int x, int y) { return knownPixel(x, y); });
    XSetWindowBackgroundPixmap(display, root, m_background);
    XClearWindow(display, root);
    showPointer(false);
    XSync(display, False);

    // A temporary plug-in folder is made only when the environment names none; it lives in
    // m_plugins until stop().
    if (qEnvironmentVariableIsEmpty("CORLAN_PLUGIN_DIR")) {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
    }
    m_port = freePort();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_xvfb->display());
    environment.insert(QStringLiteral("XAUTHORITY"), m_xvfb->authorityFile());
    environment.insert(QStringLiteral("CORLAN_VNC_LOCK_ORDER_CHECK"), QStringLiteral("1"));
    // Named events and mappings of its own: the capture engine's frame and change list, and the
    // stop event, would otherwise be shared with every other server on the machine. A test that
    // set a namespace shares it with its server (to wait for the server's events).
    if (!environment.contains(QStringLiteral("CORLAN_STANDIN_EVENT_NAMESPACE"))) {
        environment.insert(QStringLiteral("CORLAN_STANDIN_EVENT_NAMESPACE"),
                           QString::fromLatin1(TestEnvironment::derivedEventNamespace()));
    }
    // Each entry is split at its first '=', so "A=b=c" sets A to "b=c". Later entries replace
    // earlier ones and the system environment.
    for (const auto& entry : extraEnvironment) {
        const int equals = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    m_process.setProcessEnvironment(environment);
    // The log goes to a file: reading it needs no event loop, and a full pipe never blocks the server.
    m_process.setStandardErrorFile(m_logDir.filePath(QStringLiteral("server.log")));
    QString program = TestProgram::path(QStringLiteral("corlan-vncserver-run"));
    // The program is run from a copy in m_logDir, a folder holding only the copy and the
    // besideProgram files. An existing copy is reused, and a failed copy of a besideProgram file
    // is ignored.
    if (capture == Capture::Polling) {
        const QString copy = m_logDir.filePath(QStringLiteral("corlan-vncserver-run"));
        if (!QFile::exists(copy) && !QFile::copy(program, copy)) {
            m_error = QStringLiteral("cannot copy corlan-vncserver-run");
            return false;
        }
        program = copy;
        for (const auto& file : besideProgram) {
            QFile::copy(file, m_logDir.filePath(QFileInfo(file).fileName()));
        }
    }
    m_process.setProgram(program);
    m_process.setArguments({pluginFile(), QString::number(m_port)});
    // A crash is a failed test, not hundreds of megabytes in the test's folder.
    m_process.setChildProcessModifier([] {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    });
    m_process.start();
    if (!m_process.waitForStarted()) {
        m_error = QStringLiteral("corlan-vncserver-run did not start: ") + m_process.errorString();
        return false;
    }
    // The runner reads standard input to its end, so closing the write channel is what lets it go
    // on to prepareServer.
    m_process.write(password);
    m_process.waitForBytesWritten(StartTimeoutMs);
    m_process.closeWriteChannel();

    QElapsedTimer timer;
    timer.start();
    // Each round costs at most about 250 ms: a 200 ms connect attempt and a 50 ms pause. A server
    // that exits is caught at the start of the next round, with its log, instead of after the full
    // 120 s.
    while (timer.elapsed() < StartTimeoutMs) {
        if (m_process.state() != QProcess::Running) {
            m_error = QStringLiteral("the server ended: ") + QString::fromLocal8Bit(log());
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200)) {
            // The probe counts as a viewer that leaves at once.
            probe.abort();
            return true;
        }
        QThread::msleep(50);
    }
    // Only the last 3000 bytes of the log go into the error text.
    m_error = QStringLiteral("the server does not listen on ") + QString::number(m_port) + QStringLiteral(": ") +
              QString::fromLocal8Bit(log().right(3000));
    return false;
}

// With no event loop, QProcess learns of the child's exit only when asked; a zero wait makes it
// check now, so state() can change to NotRunning.
bool VncServerOnXvfb::serverRunning()
{
    if (m_process.state() == QProcess::Running) {
        m_process.waitForFinished(0);
    }
    return m_process.state() == QProcess::Running;
}

// The file is read afresh on each call, so the result holds everything written so far, or is empty
// when the file does not exist.
QByteArray VncServerOnXvfb::log()
{
    QFile file(m_logDir.filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// XSync first, so every request sent on this connection has been carried out before the read. The
// size comes from the root window, so it follows resizeScreen. The result is empty if XGetImage
// fails.
std::vector<uint32_t> VncServerOnXvfb::screen()
{
    Display* display = xdisplay(m_display);
    XSync(display, False);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
    std::vector<uint32_t> pixels(size_t(attributes.width) * attributes.height);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            pixels[size_t(y) * attributes.width + x] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
        }
    }
    XDestroyImage(image);
    return pixels;
}

// IncludeInferiors makes the rectangle paint over mapped child windows too, not only the bare
// root. rgb is used as the pixel value as it stands, the same way makePixmap uses knownPixel.
void VncServerOnXvfb::fillRect(const QRect& rect, uint32_t rgb)
{
    Display* display = xdisplay(m_display);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, root, gc, rect.x(), rect.y(), unsigned(rect.width()), unsigned(rect.height()));
    XFreeGC(display, gc);
    XSync(display, False);
}

void VncServerOnXvfb::showPointer(bool visible)
{
    // An invisible pointer by default: the server paints the cursor into the picture for viewers
    // without cursor shapes, and XGetImage never shows it.
    Display* display = xdisplay(m_display);
    const Window root = DefaultRootWindow(display);
    // Freeing the cursor right after XDefineCursor still leaves it shown, since the root window
    // keeps its own reference to it.
    Cursor cursor = 0;
    if (visible) {
        cursor = XCreateFontCursor(display, 68);
    } else {
        const Pixmap empty = XCreatePixmap(display, root, 1, 1, 1);
        XColor black{};
        cursor = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
        XFreePixmap(display, empty);
    }
    XDefineCursor(display, root, cursor);
    XFreeCursor(display, cursor);
    XSync(display, False);
}

// Only the pointer's root coordinates are used; the rectangle always runs 32 × 32 from there.
QRect VncServerOnXvfb::pointerArea()
{
    Display* display = xdisplay(m_display);
    Window rootReturn = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &child, &x, &y, &wx, &wy, &mask);
    return QRect(x, y, 32, 32);
}

// XClearArea repaints the area from the background pixmap set in start(); False means no Expose
// events are sent.
void VncServerOnXvfb::restoreArea(const QRect& rect)
{
    Display* display = xdisplay(m_display);
    XClearArea(display, DefaultRootWindow(display), rect.x(), rect.y(), unsigned(rect.width()), unsigned(rect.height()),
               False);
    XSync(display, False);
}

// The window is placed and stacked exactly as asked, because override_redirect keeps any window
// manager out.
unsigned long VncServerOnXvfb::createWindow(const QRect& rect, uint32_t rgb)
{
    Display* display = xdisplay(m_display);
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display, root, rect.x(), rect.y(), unsigned(rect.width()), unsigned(rect.height()),
                                        0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    // Stripes of its own colour and its inverse, so a moved copy is told from a repaint.
    const Pixmap pattern = makePixmap(display, rect.width(), rect.height(), [rgb](int x, int y) {
        // Worked through for row 0: x 0–7 gives 0 % 3 = 0 (inverse), x 8–23 gives 1 and 2 (rgb),
        // and x 24–31 gives 3 % 3 = 0 again. Every 4 rows the bands shift by one step.
        return ((x / 8 + y / 4) % 3 == 0) ? (rgb ^ 0xFFFFFF) : rgb;
    });
    XSetWindowBackgroundPixmap(display, window, pattern);
    // The window's background keeps its own copy, so the pixmap can be freed now.
    XFreePixmap(display, pattern);
    XMapRaised(display, window);
    XSync(display, False);
    // The window must be viewable before it can take the focus, hence the XSync after XMapRaised.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    return window;
}

void VncServerOnXvfb::moveWindow(unsigned long window, int x, int y)
{
    Display* display = xdisplay(m_display);
    // Each window call ends with XSync, so the change is on the screen before the test looks at
    // the server.
    XMoveWindow(display, Window(window), x, y);
    XSync(display, False);
}

void VncServerOnXvfb::destroyWindow(unsigned long window)
{
    Display* display = xdisplay(m_display);
    XDestroyWindow(display, Window(window));
    XSync(display, False);
}

// width() and height() change only when the X server took the new size.
bool VncServerOnXvfb::resizeScreen(int width, int height)
{
    // The fixture's own connection stays open for the life of the server, so the size holds.
    if (m_display == nullptr || !resizeXvfbScreen(xdisplay(m_display), width, height)) {
        return false;
    }
    m_width = width;
    m_height = height;
    return true;
}

// m_background of 0 means no pixmap was made. Both the pixmap and the connection are cleared, so a
// second call does nothing.
void VncServerOnXvfb::closeDisplay()
{
    if (m_display != nullptr) {
        if (m_background != 0) {
            XFreePixmap(xdisplay(m_display), m_background);
            m_background = 0;
        }
        XCloseDisplay(xdisplay(m_display));
        m_display = nullptr;
    }
}

void VncServerOnXvfb::endDisplay()
{
    // The Xlib connection is closed before the X server ends, so this process never holds a broken
    // connection.
    closeDisplay();
    if (m_xvfb) {
        m_xvfb->stop();
    }
}

// The expected picture and the pointer's area are taken once, now, so drawing done later is not
// part of the comparison. why is written only on failure.
bool VncServerOnXvfb::shownBy(VncTestClient& viewer, QString& why, int timeoutMs)
{
    const auto expected = screen();
    const QRect pointer = pointerArea();
    if (viewer.waitForFrame(expected, timeoutMs, pointer)) {
        return true;
    }
    why = viewer.difference(expected, pointer) + QStringLiteral(" / ") + viewer.error();
    return false;
}

void VncServerOnXvfb::stop()
{
    // The server gets 15 s to end on SIGTERM, which the runner turns into an interruption of
    // runServer; only after that is it killed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // For a look at the server's log after a failed run: CORLAN_VNC_TEST_KEEP_LOG names a folder.
    const QString keep = qEnvironmentVariable("CORLAN_VNC_TEST_KEEP_LOG");
    // The copy is named by the port, for example server-5901.log, so several fixtures can keep
    // logs in one folder. QFile::copy does not overwrite, so the first copy under a name stays.
    if (!keep.isEmpty() && m_port != 0) {
        QFile::copy(m_logDir.filePath(QStringLiteral("server.log")), QDir(keep).filePath(QStringLiteral("server-%1.log").arg(m_port)));
    }
    closeDisplay();
    m_xvfb.reset();
    m_plugins.reset();
}
