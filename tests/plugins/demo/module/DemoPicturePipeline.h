#pragma once

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QProcess>
#include <QTest>
#include <QUuid>
#include <QtGlobal>

#include <functional>
#include <memory>

#include "DisplayPrograms.h"
#include "FeatureServerProcess.h"
#include "NetworkNamespace.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

// The broadcast of a real screen for the end-to-end tests: a display that shows the moving
// picture, a VNC server with password serving it, and a real server whose standalone VNC server
// plug-in points at that VNC server; its workers open their windows on the test's own display.
namespace DemoPicture
{

const QUuid DemoServerUid(QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"));
const QUuid WindowDemoUid(QStringLiteral("ae45c3db-dc2e-4204-ae8b-374cdab8c62c"));
const QUuid FullScreenDemoUid(QStringLiteral("7b6231bd-eb89-45d3-af32-f70663b2f878"));

// The picture's screen is small enough for the viewer window on the test's display to show it
// unscaled, so the frame code can be read back pixel for pixel.
constexpr int PictureWidth = 640;
constexpr int PictureHeight = 480;
constexpr int ViewerDisplayWidth = 1280;
constexpr int ViewerDisplayHeight = 800;

// Every wait with it is for a condition (a line, a window, a frame, a worker); the first frame of
// the pipeline took more than 30 s beside a full parallel run with a CPU hog.
constexpr int Timeout = 120000;
// A stop ends its worker within 2 s on a quiet machine. The bound tells a stop that works from a
// worker left to end by the keep-alive expiry (30 s at least), with room for a loaded machine: beside
// a CPU hog on every core the viewer took 7.6 s (its receiver's own 3 s stop wait among it).
constexpr qint64 StopBoundMs = 15000;
// What a test function's waits may take in all: QtTest ends a function after 300 s.
constexpr qint64 FunctionBoundMs = 270000;

// The base of the tests of the pipeline: brings it up before the first test function (in a
// network namespace of the test's own and with X servers, else the test is skipped) and takes it
// down after the last.
class PipelineTest : public QObject
{
    Q_OBJECT
public:
    ~PipelineTest() override;

protected:
    FeatureServerProcess& server() const
    {
        return *m_server;
    }

    // Waits by the clock until the condition holds, at most Timeout and never past a bound of the
    // test function's own below QtTest's limit for a function, so that a wait that fails says so
    // and cleanup() prints the server's output. (QTRY_*_WITH_TIMEOUT counts nominal 50 ms steps,
    // each far longer on a loaded machine, and runs a failing wait twice over again: such a wait
    // outlasted the limit, and the test program was ended without a word of why.)
    bool waitFor(const std::function<bool()>& condition) const;

private Q_SLOTS:
    void initTestCase();
    void init();
    // After a failed test function: what the server and its workers wrote, which tells why.
    void cleanup();
    void cleanupTestCase();

private:
    DisplayPrograms::MovingPicture m_picture;
    DisplayPrograms::ReferenceVncServer m_vncServer;
    std::unique_ptr<FeatureServerProcess> m_server;
    QElapsedTimer m_functionTimer;
};

#define PIPELINE_WAIT(condition) QVERIFY2(waitFor([&]() { return bool(condition); }), "not in time: " #condition)

// A master without window (corlan-demo-test-master) that shares the screen of the computer at
// 127.0.0.1 to a viewer window there through the demo plug-in, and keeps the broadcast alive.
class TestMaster
{
public:
    TestMaster() = default;
    ~TestMaster();

    TestMaster(const TestMaster&) = delete;
    TestMaster& operator=(const TestMaster&) = delete;

    // Starts it and waits until both starts are sent; false (errors() says why) otherwise. Full
    // screen: the viewer is the full-screen one, which locks the input devices.
    bool start(bool fullScreen = false);
    // Tells it to stop both features and waits until it has sent the stops and ended.
    bool stop();
    // Kills it (SIGKILL, by its pid) and waits for its end.
    void kill();
    bool isRunning() const;
    QByteArray errors();

private:
    bool waitForLine(const QByteArray& line);

    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

// The frame number the picture shows in a screenshot, -1 when it is not there unscaled.
int frameNumberIn(const QImage& screenshot);
// The same for a screenshot of a window of the test's display.
int frameNumberOf(WId window);

// The first mapped viewer window on the test's display; 0 when there is none.
WId viewerWindow();

// Whether another client holds the keyboard or the pointer of the test's display grabbed (as a
// full-screen viewer's lock does).
bool inputGrabbed();

// Does what ends the workers (a stop, a kill), then for each feature the milliseconds from the
// beginning of that until the server had no worker of it left; -1 for one whose worker is still
// running after the timeout. Empty when the action failed.
QList<qint64> msUntilWorkersGone(const std::function<bool()>& action, const FeatureServerProcess& server,
                                 const QList<QUuid>& featureUids, int timeoutMs);

// The displays of the test program (set up by run()).
XvfbServer& viewerDisplay();
XvfbServer& pictureDisplay();
void setDisplays(XvfbServer* viewer, XvfbServer* picture);

// The main function of a test of the pipeline: in a network namespace of the test's own, with the
// viewer display as the test's own and a display for the picture.
template<class Test>
int run(int argc, char** argv)
{
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    XvfbServer viewer(ViewerDisplayWidth, ViewerDisplayHeight);
    XvfbServer picture(PictureWidth, PictureHeight);
    setDisplays(&viewer, &picture);
    if (viewer.isRunning()) {
        viewer.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    int result = 0;
    {
        Test test;
        result = QTest::qExec(&test, argc, argv);
    }
    setDisplays(nullptr, nullptr);
    return result;
}

}
