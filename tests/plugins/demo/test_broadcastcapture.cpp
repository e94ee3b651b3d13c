#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QRandomGenerator>
#include <QtTest>

#include "DisplayPrograms.h"
#include "FreePort.h"
#include "LbxDemoCapture.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "VncTestServer.h"
#include "standin/Testing.h"

namespace
{

const QByteArray Password = QByteArrayLiteral("s3cret!");
const QSize ScreenSize(1280, 720);
// How long a frame that is due may take on a loaded machine.
constexpr int FrameTimeout = 60000;

qint64 monotonicNow()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

struct Frame
{
    qint64 time;
    bool keyFrame;
    int codec;
    int width;
    int height;
    int originX;
    int originY;
    int bitrateKbps;
    int maxBitrateKbps;
    QString encoder;
};

// Everything a capture emits, noted on its own thread as it happens.
class FrameLog
{
public:
    explicit FrameLog(LbxDemoCapture& capture) :
        m_capture(capture)
    {
        QObject::connect(
            &capture, &LbxDemoCapture::frameReady, &capture,
            [this](const QByteArray& data, bool keyFrame, quint8, int codec, quint16 width, quint16 height, int originX,
                   int originY, int bitrateKbps, int maxBitrateKbps, const QString& encoderName) {
                QMutexLocker locker(&m_mutex);
                if (!data.isEmpty()) {
                    m_frames.append({monotonicNow(), keyFrame, codec, width, height, originX, originY, bitrateKbps,
                                     maxBitrateKbps, encoderName});
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            &capture, &LbxDemoCapture::cursorShapeReady, &capture,
            [this](quint32 shapeId, qint16, qint16, const QImage& image) {
                QMutexLocker locker(&m_mutex);
                m_shapes.append({shapeId, image});
            },
            Qt::DirectConnection);
    }

    // The capture's thread writes here: it ends first.
    ~FrameLog() { m_capture.stop(); }

    QList<Frame> frames() const
    {
        QMutexLocker locker(&m_mutex);
        return m_frames;
    }

    int count() const { return frames().size(); }

    // Waits for a frame after the index that satisfies the check; its index, or -1 when none came
    // in time. The default bound is for a loaded machine: the capture connects, reads a whole
    // screen and encodes it before the first frame.
    template<typename Check>
    int waitFor(int after, Check check, int milliseconds = FrameTimeout) const
    {
        int found = -1;
        const bool arrived = QTest::qWaitFor(
            [&] {
                const auto all = frames();
                for (int i = after + 1; i < all.size(); ++i) {
                    if (check(all[i])) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            milliseconds);
        if (!arrived) {
            qWarning() << "no such frame after frame" << after << "within" << milliseconds << "ms;" << count()
                       << "frames in all";
            return -1;
        }
        return found;
    }

    int waitForAny(int after, int milliseconds = FrameTimeout) const
    {
        return waitFor(after, [](const Frame&) { return true; }, milliseconds);
    }

    QList<QPair<quint32, QImage>> shapes() const
    {
        QMutexLocker locker(&m_mutex);
        return m_shapes;
    }

private:
    LbxDemoCapture& m_capture;
    mutable QMutex m_mutex;
    QList<Frame> m_frames;
    QList<QPair<quint32, QImage>> m_shapes;
};

// The lines the process logs, for the rules that are told by a log line.
class LogLines
{
public:
    LogLines()
    {
        s_instance = this;
        m_previous = qInstallMessageHandler(handler);
    }
    ~LogLines()
    {
        qInstallMessageHandler(m_previous);
        s_instance = nullptr;
    }

    QList<qint64> timesOf(const QString& text) const
    {
        QMutexLocker locker(&m_mutex);
        QList<qint64> times;
        for (const auto& line : m_lines) {
            if (line.second.contains(text)) {
                times.append(line.first);
            }
        }
        return times;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (auto* self = s_instance) {
            {
                QMutexLocker locker(&self->m_mutex);
                self->m_lines.append({monotonicNow(), message});
            }
            if (self->m_previous) {
                self->m_previous(type, context, message);
            }
        }
    }

    static inline LogLines* s_instance = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<QPair<qint64, QString>> m_lines;
};

// Repaints the test server's screen as fast as a busy desktop would change.
class Animator
{
public:
    explicit Animator(VncTestServer& server) :
        m_thread([this, &server] {
            int phase = 0;
            while (!m_stop) {
                server.paintGradient(phase++);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    ~Animator()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}

class BroadcastCaptureTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        standin::testing::reset();
    }

    void idleScreenGivesOneFramePerSecond()
    {
        VncTestServer server(ScreenSize, Password);
        server.paintGradient(0);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();

        const auto first = log.waitForAny(-1);
        QVERIFY(first >= 0);
        const auto frame = log.frames().at(first);
        QVERIFY(frame.keyFrame);
        QCOMPARE(frame.width, ScreenSize.width());
        QCOMPARE(frame.height, ScreenSize.height());
        QCOMPARE(frame.codec, 0);
        QCOMPARE(frame.maxBitrateKbps, LbxDemoEncoder::autoBitrateKbps(1280, 720, 30));

        // Let the first update settle, then watch five quiet seconds. The upper bound holds in every
        // window; a busy machine may starve the capture for a whole one, so the lower bound needs
        // one window of three.
        QTest::qWait(1500);
        int best = 0;
        for (int attempt = 0; attempt < 3 && best < 4; ++attempt) {
            const auto start = monotonicNow();
            QTest::qWait(5000);
            const auto end = monotonicNow();
            int inWindow = 0;
            for (const auto& f : log.frames()) {
                inWindow += (f.time >= start && f.time < end) ? 1 : 0;
            }
            QVERIFY2(inWindow <= 6, qPrintable(QString::number(inWindow)));
            best = qMax(best, inWindow);
        }
        QVERIFY2(best >= 4, qPrintable(QString::number(best)));
        capture.stop();
        QVERIFY(capture.isFinished());
    }

    void changingScreenIsPacedAtThirtyFramesPerSecond()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();
        QVERIFY(log.waitForAny(-1) >= 0);

        // A busy machine may starve the capture for a whole window, so the lower bound needs one
        // window of three; the upper bound holds in every window.
        int best = 0;
        for (int attempt = 0; attempt < 3 && best < 4; ++attempt) {
            const auto before = log.count();
            const auto start = monotonicNow();
            {
                Animator animator(server);
                QTest::qWait(3000);
            }
            const auto end = monotonicNow();
            const auto frames = log.frames().mid(before);
            int inWindow = 0;
            for (int i = 0; i < frames.size(); ++i) {
                inWindow += (frames[i].time >= start && frames[i].time < end) ? 1 : 0;
            }
            // Never more than one per 33 ms slot (the first frame in the window may have made up
            // for 10 ms of its slot).
            QVERIFY2(inWindow <= (3000 + LbxDemoCapture::FrameCatchUpMs) / LbxDemoCapture::FrameSpacingMs + 1,
                     qPrintable(QString::number(inWindow)));
            best = qMax(best, inWindow);
        }
        // More than the idle rate.
        QVERIFY2(best >= 4, qPrintable(QString::number(best)));
    }

    void framesKeepToTheirSlots_data()
    {
        QTest::addColumn<qint64>("due");
        QTest::addColumn<qint64>("encodedAt");
        QTest::addColumn<qint64>("next");
        QTest::newRow("on time") << qint64(1000) << qint64(1000) << qint64(1033);
        QTest::newRow("5 ms late: made up") << qint64(1000) << qint64(1005) << qint64(1033);
        QTest::newRow("10 ms late: made up") << qint64(1000) << qint64(1010) << qint64(1033);
        QTest::newRow("25 ms late: 10 made up") << qint64(1000) << qint64(1025) << qint64(1048);
        QTest::newRow("a whole slot late") << qint64(1000) << qint64(1033) << qint64(1056);
        QTest::newRow("after a pause") << qint64(1000) << qint64(5000) << qint64(5033);
        QTest::newRow("first frame") << qint64(0) << qint64(123456) << qint64(123489);
    }

    void framesKeepToTheirSlots()
    {
        QFETCH(qint64, due);
        QFETCH(qint64, encodedAt);
        QFETCH(qint64, next);
        QCOMPARE(LbxDemoCapture::nextFrameTime(due, encodedAt), next);
    }

    void slotsHoldAThirtyFramePictureWithoutSkipping()
    {
        // A picture drawn every 33.3 ms whose frames reach the capture up to 8 ms late, and a capture
        // that gets round to a frame up to 3 ms after it could (a busy machine's wake-ups): each
        // frame is encoded when it has arrived and its slot has come; one still waiting when the
        // next arrives is skipped. Spaced 33 ms after the last frame instead, the wake-ups pile up
        // and about one picture in 28 is skipped.
        QRandomGenerator random(7);
        qint64 due = 0;
        qint64 waiting = -1;
        qint64 waitingSince = 0;
        int encoded = 0;
        const int pictures = 3000;
        for (int picture = 0; picture < pictures; ++picture) {
            const qint64 arrival = picture * 1000 / 30 + qint64(random.bounded(9));
            if (waiting >= 0) {
                const auto at = qMax(waitingSince, due) + qint64(random.bounded(4));
                if (at <= arrival) {
                    due = LbxDemoCapture::nextFrameTime(due, at);
                    ++encoded;
                }
            }
            waiting = picture;
            waitingSince = arrival;
        }
        QVERIFY2(encoded >= pictures - 1 - pictures / 100, qPrintable(QString::number(encoded)));
    }

    void keyFrameRequestOnIdleScreen()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();
        int last = log.waitForAny(-1);
        QVERIFY(last >= 0);
        // The server's first full picture arrives after the first frame.
        QTest::qWait(1500);

        // A key frame follows the request ahead of the idle frame a second after the last one. An
        // idle frame encoded before the request took effect may come first: what counts is the key
        // frame within that bound. Unloaded it comes within one wait of the loop plus the encoding
        // (well under 50 ms); the quickest of a few tries keeps a loaded machine's stalls out of
        // the measure.
        qint64 quickest = std::numeric_limits<qint64>::max();
        for (int attempt = 0; attempt < 10; ++attempt) {
            QTest::qWait(300);
            last = log.count() - 1;
            const auto requested = monotonicNow();
            capture.requestKeyFrame();
            const auto key = log.waitFor(last, [](const Frame& frame) { return frame.keyFrame; });
            QVERIFY(key >= 0);
            quickest = std::min(quickest, log.frames().at(key).time - requested);
        }
        QVERIFY2(quickest < LbxDemoCapture::IdleFrameIntervalMs, qPrintable(QString::number(quickest)));
    }

    void wrongPasswordRetriesAndEncodesNothing()
    {
        LogLines lines;
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), QByteArrayLiteral("wrong"), 1, 0);
        FrameLog log(capture);
        capture.start();
        QVERIFY(QTest::qWaitFor([&] { return lines.timesOf(QStringLiteral("LBXDEMO VNC capture failed - retrying")).size() >= 2; },
                                FrameTimeout));
        capture.stop();
        QCOMPARE(log.count(), 0);
        QVERIFY(!lines.timesOf(QStringLiteral("could not connect to internal VNC server on port")).isEmpty());
    }

    void rectangleRegion_data()
    {
        QTest::addColumn<QRect>("source");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("10 x 10 captures all") << QRect(0, 0, 10, 10) << QRect(0, 0, 1280, 720);
        QTest::newRow("inside") << QRect(100, 60, 640, 360) << QRect(100, 60, 640, 360);
        QTest::newRow("partly outside is clipped") << QRect(1000, 600, 600, 400) << QRect(1000, 600, 280, 120);
        QTest::newRow("outside captures all") << QRect(2000, 0, 100, 100) << QRect(0, 0, 1280, 720);
        QTest::newRow("odd size is made even") << QRect(0, 0, 101, 77) << QRect(0, 0, 100, 76);
    }

    void rectangleRegion()
    {
        QFETCH(QRect, source);
        QFETCH(QRect, expected);
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        capture.setSource(LbxDemoCapture::Rectangle, source, 0);
        FrameLog log(capture);
        capture.start();
        const auto first = log.waitForAny(-1);
        QVERIFY(first >= 0);
        const auto frame = log.frames().at(first);
        QCOMPARE(QRect(frame.originX, frame.originY, frame.width, frame.height), expected);
    }

    void movingKeepsEncoderResizingReopens()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        capture.setSource(LbxDemoCapture::Rectangle, QRect(0, 0, 640, 360), 0);
        FrameLog log(capture);
        capture.start();
        int last = log.waitForAny(-1);
        QVERIFY(last >= 0);
        QTest::qWait(200);
        const auto opens = capture.encoderOpenCount();
        QCOMPARE(opens, 1);

        last = log.count() - 1;
        capture.setSource(LbxDemoCapture::Rectangle, QRect(100, 50, 640, 360), 0);
        const auto moved = log.waitFor(last, [](const Frame& f) { return f.originX == 100; });
        QVERIFY(moved >= 0);
        QCOMPARE(log.frames().at(moved).originY, 50);
        QVERIFY(!log.frames().at(moved).keyFrame);
        QCOMPARE(log.frames().at(moved).width, 640);
        QCOMPARE(capture.encoderOpenCount(), opens);

        last = log.count() - 1;
        capture.setSource(LbxDemoCapture::Rectangle, QRect(100, 50, 320, 240), 0);
        const auto resized = log.waitFor(last, [](const Frame& f) { return f.width == 320; });
        QVERIFY(resized >= 0);
        QVERIFY(log.frames().at(resized).keyFrame);
        QCOMPARE(log.frames().at(resized).height, 240);
        QCOMPARE(capture.encoderOpenCount(), opens + 1);
    }

    void serverResizeReopensWithKeyFrame()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();
        int last = log.waitForAny(-1);
        QVERIFY(last >= 0);
        QTest::qWait(200);
        const auto opens = capture.encoderOpenCount();

        last = log.count() - 1;
        server.resize(QSize(800, 600));
        server.paintGradient(3);
        const auto resized = log.waitFor(last, [](const Frame& f) { return f.width == 800; });
        QVERIFY(resized >= 0);
        QVERIFY(log.frames().at(resized).keyFrame);
        QCOMPARE(log.frames().at(resized).height, 600);
        QCOMPARE(capture.encoderOpenCount(), opens + 1);
    }

    void windowRegionFollowsTheWindow()
    {
        standin::desktop::Window window;
        window.id = 0x4200001;
        window.processId = 4242;
        window.title = QStringLiteral("Editor");
        window.frame = QRect(200, 100, 400, 300);
        standin::testing::setWindows({window});

        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        capture.setSource(LbxDemoCapture::Window, {}, window.id);
        FrameLog log(capture);
        capture.start();
        int last = log.waitForAny(-1);
        QVERIFY(last >= 0);
        auto frame = log.frames().at(last);
        QCOMPARE(QRect(frame.originX, frame.originY, frame.width, frame.height), QRect(200, 100, 400, 300));
        const auto opens = capture.encoderOpenCount();

        // Minimised, it keeps its last good bounds.
        window.minimised = true;
        standin::testing::setWindows({window});
        QTest::qWait(1200);
        last = log.count() - 1;
        QVERIFY(log.waitForAny(last) >= 0);
        frame = log.frames().constLast();
        QCOMPARE(QRect(frame.originX, frame.originY, frame.width, frame.height), QRect(200, 100, 400, 300));

        // Moved, the encoder stays.
        window.minimised = false;
        window.frame = QRect(300, 150, 400, 300);
        standin::testing::setWindows({window});
        const auto moved = log.waitFor(last, [](const Frame& f) { return f.originX == 300; });
        QVERIFY(moved >= 0);
        QCOMPARE(log.frames().at(moved).originY, 150);
        QCOMPARE(capture.encoderOpenCount(), opens);
    }

    void bitrateChangesOnlyAboveFifteenPercentAfterTenSeconds()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 2000);
        QCOMPARE(capture.targetBitrateKbps(1280, 720), 2000);
        FrameLog log(capture);
        capture.start();
        int last = log.waitForAny(-1);
        QVERIFY(last >= 0);
        QCOMPARE(log.frames().at(last).bitrateKbps, 2000);
        QCOMPARE(log.frames().at(last).maxBitrateKbps, 2000);

        // 20 % below, but too soon after the encoder was opened.
        capture.setBitrateLimit(1600);
        QCOMPARE(capture.targetBitrateKbps(1280, 720), 1600);
        QTest::qWait(1500);
        QCOMPARE(log.frames().constLast().bitrateKbps, 2000);
        QCOMPARE(capture.encoderOpenCount(), 1);

        // Ten seconds on, it changes (VP8 re-opens, with a key frame).
        last = log.count() - 1;
        capture.advanceClock(12000);
        const auto changed = log.waitFor(last, [](const Frame& f) { return f.bitrateKbps == 1600; });
        QVERIFY(changed >= 0);
        QVERIFY(log.frames().at(changed).keyFrame);
        QCOMPARE(log.frames().at(changed).maxBitrateKbps, 2000);
        QCOMPARE(capture.encoderOpenCount(), 2);

        // 10 % below the new rate changes nothing, however long ago.
        capture.setBitrateLimit(1440);
        capture.advanceClock(12000);
        QTest::qWait(1500);
        QCOMPARE(log.frames().constLast().bitrateKbps, 1600);
        QCOMPARE(capture.encoderOpenCount(), 2);

        // A limit above the maximum is no limit.
        QCOMPARE(capture.targetBitrateKbps(1280, 720), 1440);
        capture.setBitrateLimit(3000);
        QCOMPARE(capture.targetBitrateKbps(1280, 720), 2000);
    }

    void stoppedServerIsRetriedOnceASecond()
    {
        LogLines lines;
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();
        QVERIFY(log.waitForAny(-1) >= 0);

        server.shutdown();
        const auto retry = QStringLiteral("LBXDEMO VNC capture failed - retrying");
        QVERIFY(QTest::qWaitFor([&] { return lines.timesOf(retry).size() >= 4; }, FrameTimeout));
        const auto times = lines.timesOf(retry);
        for (int i = 1; i < times.size(); ++i) {
            // One second apart (plus what a refused connection costs).
            QVERIFY2(times[i] - times[i - 1] >= LbxDemoCapture::RetryDelayMs - 5,
                     qPrintable(QString::number(times[i] - times[i - 1])));
        }

        const auto before = log.count();
        server.restart();
        server.paintGradient(7);
        const auto resumed = log.waitFor(before - 1, [](const Frame& f) { return f.keyFrame; });
        QVERIFY(resumed >= 0);
        QCOMPARE(log.frames().at(resumed).width, ScreenSize.width());
    }

    void cursorShapesArriveAsImages()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();
        QVERIFY(QTest::qWaitFor([&] { return !log.shapes().isEmpty(); }, FrameTimeout));
        const auto shape = log.shapes().first();
        QCOMPARE(shape.first, 1u);
        QCOMPARE(shape.second.format(), QImage::Format_ARGB32);
        QVERIFY(!shape.second.isNull());
    }

    // A real display served by a VNC server program, as the session's own server serves it.
    void realDisplay_data()
    {
        QTest::addColumn<bool>("builtin");
        QTest::newRow("reference server") << false;
        QTest::newRow("built-in server plug-in") << true;
    }

    void realDisplay()
    {
        QFETCH(bool, builtin);
        // The built-in server takes passwords of exactly the eight characters VNC uses.
        const QByteArray ServerPassword = QByteArrayLiteral("Bc4st9Zq");
        XvfbServer display(640, 480);
        CORLAN_REQUIRE_XVFB(display);
        DisplayPrograms::MovingPicture picture;
        QVERIFY2(picture.start(display, 20), picture.errors().constData());
        const auto port = FreePort::freePort();
        std::unique_ptr<DisplayPrograms::Program> server;
        if (builtin) {
            auto builtinServer = std::make_unique<DisplayPrograms::BuiltinVncServer>();
            QVERIFY2(builtinServer->start(display, port, ServerPassword), builtinServer->errors().constData());
            server = std::move(builtinServer);
        } else {
            auto reference = std::make_unique<DisplayPrograms::ReferenceVncServer>();
            QVERIFY2(reference->start(display, port, ServerPassword), reference->errors().constData());
            server = std::move(reference);
        }

        LbxDemoCapture capture(port, ServerPassword, 1, 0);
        FrameLog log(capture);
        capture.start();
        const auto first = log.waitForAny(-1);
        QVERIFY(first >= 0);
        QVERIFY(log.frames().at(first).keyFrame);
        QCOMPARE(log.frames().at(first).width, 640);
        QCOMPARE(log.frames().at(first).height, 480);
        // The picture moves: more frames than an idle screen gives.
        // One window of three is enough: a busy machine may starve the capture for a whole one.
        int best = 0;
        for (int attempt = 0; attempt < 3 && best <= 4; ++attempt) {
            const auto before = log.count();
            QTest::qWait(3000);
            best = qMax(best, log.count() - before);
        }
        QVERIFY2(best > 4, qPrintable(QString::number(best)));
    }

    void stopEndsThreadPromptly()
    {
        VncTestServer server(ScreenSize, Password);
        LbxDemoCapture capture(server.port(), Password, 1, 0);
        FrameLog log(capture);
        capture.start();
        QVERIFY(log.waitForAny(-1) >= 0);
        QElapsedTimer timer;
        timer.start();
        capture.stop();
        QVERIFY(capture.isFinished());
        QVERIFY(timer.elapsed() < LbxDemoCapture::StopTimeoutMs);
    }

    // A server that answers each step of the handshake slowly keeps the thread in it beyond the
    // stop time-out: the capture object still ends whole (a running QThread must never be destroyed,
    // that aborts the worker) once the thread is done.
    void slowServerDoesNotAbortTheDestructor()
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        QVERIFY(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        QVERIFY(listen(listener, 1) == 0);
        QVERIFY(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const int port = ntohs(address.sin_port);

        std::atomic<bool> accepted{false};
        std::thread server([listener, &accepted] {
            const int connection = accept(listener, nullptr, nullptr);
            accepted = true;
            if (connection >= 0) {
                // Each step of the handshake comes just within the client's read time-out.
                const QByteArray steps[] = {QByteArrayLiteral("RFB 003.008\n"), QByteArray::fromHex("0102"),
                                            QByteArray(16, 'c'), QByteArray::fromHex("00000001")};
                for (const auto& step : steps) {
                    ::send(connection, step.constData(), size_t(step.size()), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                }
                ::close(connection);
            }
        });

        auto* capture = new LbxDemoCapture(port, Password, 1, 0);
        capture->start();
        QVERIFY(QTest::qWaitFor([&accepted] { return accepted.load(); }, 60000));
        QElapsedTimer timer;
        timer.start();
        delete capture;
        qInfo() << "the capture ended" << timer.elapsed() << "ms after its deletion began";
        server.join();
        ::close(listener);
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    // Windows come from the test's script only.
    qunsetenv("DISPLAY");
    QCoreApplication app(argc, argv);
    BroadcastCaptureTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_broadcastcapture.moc"
