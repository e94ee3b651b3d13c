/*
 * Brings the pipeline up and down and supplies the probes the tests use on it. initTestCase starts
 * the moving picture and a password-protected VNC server on the picture display, then a feature
 * server whose standalone VNC server plug-in is set to that port and password; cleanupTestCase
 * takes them down in reverse order, and the destructor calls it again. TestMaster drives the
 * master program by commands on its standard input and by the lines it prints. The probes read
 * frame numbers from screenshots, find the viewer window, time the end of workers and test the
 * input grabs, on the displays that run() sets.
 */
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include "ConfigurationPassword.h"
#include "CorlanConfiguration.h"
#include "DemoPicturePipeline.h"
#include "FreePort.h"
#include "MovingPicture.h"
#include "TestProgram.h"

#include "XlibAfterQt.h"

namespace
{

// Set as the server's VNC server plug-in, which reads the port and password stored below under
// "StandaloneVncServer".
const QUuid StandaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));
const QByteArray PicturePassword("pic-pass");
const QString ViewerTitle = QStringLiteral("Labrix Demo");
constexpr double PictureRate = 10;

XvfbServer* s_viewerDisplay = nullptr;
XvfbServer* s_pictureDisplay = nullptr;

bool isMarker(QRgb pixel)
{
    // Each channel may differ from the marker colour by up to 40: a difference of 40 still
    // matches, one of 41 does not.
    constexpr int tolerance = 40;
    const auto marker = QRgb(MovingPicture::MarkerColour);
    return qAbs(qRed(pixel) - qRed(marker)) <= tolerance && qAbs(qGreen(pixel) - qGreen(marker)) <= tolerance &&
           qAbs(qBlue(pixel) - qBlue(marker)) <= tolerance;
}

}

namespace DemoPicture
{

PipelineTest::~PipelineTest()
{
    // Reached even when QtTest did not run cleanupTestCase; resetting an already empty m_server
    // does nothing.
    cleanupTestCase();
}

void PipelineTest::initTestCase()
{
    CORLAN_REQUIRE_NETWORK_NAMESPACE();
    CORLAN_REQUIRE_XVFB(viewerDisplay());
    CORLAN_REQUIRE_XVFB(pictureDisplay());

    QVERIFY2(m_picture.start(pictureDisplay(), PictureRate), m_picture.errors().constData());
    const auto vncPort = FreePort::freePort();
    QVERIFY2(m_vncServer.start(pictureDisplay(), vncPort, PicturePassword), m_vncServer.errors().constData());

    m_server = std::make_unique<FeatureServerProcess>([vncPort](CorlanConfiguration& configuration) {
        configuration.setVncServerPlugin(StandaloneVncServerUid);
        configuration.setValue(QStringLiteral("ServerPort"), vncPort, QStringLiteral("StandaloneVncServer"));
        const auto password = Configuration::Password::fromPlainText(crypto::SecureArray(PicturePassword));
        // If the password cannot be made, the section gets no "Password" value.
        if (password) {
            configuration.setValue(QStringLiteral("Password"), password->encrypted(),
                                   QStringLiteral("StandaloneVncServer"));
        }
    });
    QVERIFY(m_server->isPrepared());
    QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
}

void PipelineTest::init()
{
    m_functionTimer.start();
}

bool PipelineTest::waitFor(const std::function<bool()>& condition) const
{
    // The wait keeps within what is left of FunctionBoundMs: 200000 ms into the function it may
    // take 70000 ms (below Timeout); 280000 ms in, the bound becomes 1 ms and the wait fails at
    // once with the warning.
    const auto bound = int(qBound<qint64>(1, FunctionBoundMs - m_functionTimer.elapsed(), qint64(Timeout)));
    if (QTest::qWaitFor(condition, bound)) {
        return true;
    }
    qWarning("waited %d ms in vain, %lld ms into the test function", bound, m_functionTimer.elapsed());
    return false;
}

void PipelineTest::cleanup()
{
    if (QTest::currentTestFailed() && m_server) {
        // Only the last 16384 bytes, which hold the failure's end.
        qInfo("the server and its workers wrote:\n%s", m_server->errors().right(16384).constData());
    }
}

void PipelineTest::cleanupTestCase()
{
    // The server and its workers go first, before the VNC server and picture they show.
    m_server.reset();
    m_vncServer.stop();
    m_picture.stop();
}

TestMaster::~TestMaster()
{
    kill();
}

bool TestMaster::start(bool fullScreen)
{
    // Output and errors of an earlier run must not satisfy this run's waits.
    m_output.clear();
    m_errors.clear();
    QStringList arguments{QStringLiteral("127.0.0.1")};
    if (fullScreen) {
        arguments.append(QStringLiteral("fullscreen"));
    }
    TestProgram::start(m_process, QStringLiteral("corlan-demo-test-master"), arguments);
    return m_process.waitForStarted(Timeout) && waitForLine("started");
}

bool TestMaster::stop()
{
    // write() returns the bytes taken; anything but the 5 of "stop\n" counts as failure.
    if (m_process.state() != QProcess::Running || m_process.write("stop\n") != 5) {
        return false;
    }
    m_process.waitForBytesWritten(Timeout);
    if (!waitForLine("stopped")) {
        return false;
    }
    // Besides the answer, the process must end normally with exit code 0.
    return m_process.waitForFinished(Timeout) && m_process.exitStatus() == QProcess::NormalExit &&
           m_process.exitCode() == 0;
}

void TestMaster::kill()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.kill();
    m_process.waitForFinished(Timeout);
}

bool TestMaster::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QByteArray TestMaster::errors()
{
    m_errors += m_process.readAllStandardError();
    return m_errors;
}

bool TestMaster::waitForLine(const QByteArray& line)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < Timeout) {
        m_output += m_process.readAllStandardOutput();
        // Lines before a match are dropped and what follows it stays for the next wait: with
        // "connected\nstarted\npar" and "started", m_output becomes "par".
        const auto lines = m_output.split('\n');
        // The last piece is a line still being written.
        for (int i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].trimmed() == line) {
                m_output = lines.mid(i + 1).join('\n');
                return true;
            }
        }
        // A process that has ended while no complete line matched can print no more.
        if (m_process.state() == QProcess::NotRunning) {
            return false;
        }
        m_process.waitForReadyRead(100);
    }
    return false;
}

int frameNumberIn(const QImage& screenshot)
{
    // The code cells sit left of the first marker pixel of the picture's top row.
    const auto image = screenshot.convertToFormat(QImage::Format_RGB32);
    // The run of 32 marker pixels is sought from x = codeWidth on, so the code cells left of it
    // always lie inside the row, and a row is only taken while a whole cell height lies below it.
    constexpr int codeWidth = MovingPicture::CodeBits * MovingPicture::CodeCell;
    constexpr int run = 32;
    for (int y = 0; y + MovingPicture::CodeCell < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = codeWidth; x + run < image.width(); ++x) {
            bool found = true;
            for (int i = 0; i < run && found; ++i) {
                found = isMarker(line[x + i]);
            }
            if (!found) {
                continue;
            }
            const auto* origin = reinterpret_cast<const uint32_t*>(image.constScanLine(y)) + (x - codeWidth);
            // The stride is given in pixels: RGB32 has 4 bytes per pixel, so bytesPerLine / 4.
            return MovingPicture::readFrameNumber(origin, int(image.bytesPerLine() / 4));
        }
    }
    return -1;
}

int frameNumberOf(WId window)
{
    auto* screen = QGuiApplication::primaryScreen();
    return screen ? frameNumberIn(screen->grabWindow(window).toImage()) : -1;
}

WId viewerWindow()
{
    const auto windows = FeatureServerProcess::visibleWindows(
        [](const FeatureServerProcess::Window& window) { return window.title == ViewerTitle; });
    // The id is read as hex; a string that does not parse gives 0, the same as no window.
    return windows.isEmpty() ? 0 : WId(windows.first().id.toULongLong(nullptr, 16));
}

QList<qint64> msUntilWorkersGone(const std::function<bool()>& action, const FeatureServerProcess& server,
                                 const QList<QUuid>& featureUids, int timeoutMs)
{
    QElapsedTimer timer;
    // Started before the action, so the action's own time counts; the deadline is counted from its
    // end.
    timer.start();
    if (!action()) {
        return {};
    }
    QList<qint64> gone(featureUids.size(), -1);
    const auto deadline = timer.elapsed() + timeoutMs;
    while (gone.contains(-1) && timer.elapsed() <= deadline) {
        const auto now = timer.elapsed();
        for (int i = 0; i < featureUids.size(); ++i) {
            // Each feature's time is noted at the start of the pass that first finds it without
            // workers, so times are at most one pass plus the 20 ms wait late.
            if (gone[i] < 0 && server.workerProcesses(featureUids[i]).isEmpty()) {
                gone[i] = now;
            }
        }
        QTest::qWait(20);
    }
    return gone;
}

XvfbServer& viewerDisplay()
{
    return *s_viewerDisplay;
}

XvfbServer& pictureDisplay()
{
    return *s_pictureDisplay;
}

void setDisplays(XvfbServer* viewer, XvfbServer* picture)
{
    s_viewerDisplay = viewer;
    s_pictureDisplay = picture;
}

bool inputGrabbed()
{
    // An unreachable display counts as not grabbed.
    auto* display = XOpenDisplay(viewerDisplay().display().toLocal8Bit().constData());
    if (display == nullptr) {
        return false;
    }
    const auto root = DefaultRootWindow(display);
    // A grab that succeeds shows the device was free and is released at once; only AlreadyGrabbed
    // counts as held by another client, other failures do not.
    const auto keyboard = XGrabKeyboard(display, root, 0, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (keyboard == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
    }
    const auto pointer = XGrabPointer(display, root, 0, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
    if (pointer == GrabSuccess) {
        XUngrabPointer(display, CurrentTime);
    }
    XCloseDisplay(display);
    return keyboard == AlreadyGrabbed || pointer == AlreadyGrabbed;
}

}
