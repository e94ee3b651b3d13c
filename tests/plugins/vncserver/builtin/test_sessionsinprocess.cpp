#include <QRegion>
#include <QTcpServer>
#include <QtTest>

#include <cstring>
#include <functional>
#include <execinfo.h>
#include <thread>

#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "VncTestClient.h"
#include "capture/vncDesktop.h"
#include "capture/vncDesktopThread.h"
#include "server/LockOrder.h"
#include "server/RecursiveLock.h"
#include "server/vncClient.h"
#include "server/vncServer.h"
#include "server/vncSettings.h"
#include "standin/Screen.h"
#include "standin/Testing.h"
#include "FreePort.h"

namespace
{

QList<quint32> pattern(int width, int height)
{
    QList<quint32> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels << ((quint32(x * 5) & 0xFF) << 16 | (quint32(y * 3) & 0xFF) << 8 | (quint32(x ^ y) & 0xFF));
        }
    }
    return pixels;
}

using FreePort::freePort;

// Reads updates (asking incrementally after each) until one carries a rectangle of the encoding.
bool readUntilEncoding(RawRfbClient& raw, int32_t encoding, RawRfbClient::Rect& found, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        if (!raw.readUpdate(rects, announced, timeoutMs)) {
            return false;
        }
        for (const auto& rect : rects) {
            if (rect.encoding == encoding) {
                found = rect;
                return true;
            }
        }
        raw.requestUpdate(true);
    }
    return false;
}

}

// Sessions of an in-process server on the synthetic screen: size reports, the desktop a report is
// made on, clipping, the fan-out and the lock order.
class SessionsInProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("DISPLAY");
        // Named events and mappings of this process only.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        standin::testing::setSyntheticScreen(320, 200, pattern(320, 200));
        vncSettings::Setup();
        vncSettings::current()->EnableDriver = 0;
        memcpy(vncSettings::current()->passwd, "k3Y9pA2z", 8);
        LockOrder::setChecking(true);
        LockOrder::setViolationHandler([this](const char* text) {
            void* frames[40];
            backtrace_symbols_fd(frames, backtrace(frames, 40), 2);
            m_violations << QString::fromLatin1(text);
        });
    }

    void init()
    {
        standin::testing::setSyntheticScreen(320, 200, pattern(320, 200));
        m_server = std::make_unique<vncServer>();
        m_port = freePort();
        m_server->SetPorts(m_port, m_port - 100);
        QVERIFY(m_server->EnableConnections(TRUE));
    }

    void cleanup()
    {
        m_server.reset();
        QVERIFY2(m_violations.isEmpty(), qPrintable(m_violations.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        LockOrder::setViolationHandler({});
    }

    void extendedDesktopSizeFirstThenDesktopSize()
    {
        RawRfbClient raw;
        QVERIFY(raw.connect(m_port));
        QVERIFY(raw.handshake());
        QCOMPARE(raw.width, 320);
        QVERIFY(raw.setEncodings({0, -308, -223}));
        QVERIFY(raw.requestUpdate(false));
        RawRfbClient::Rect report{};
        QVERIFY(readUntilEncoding(raw, -308, report));
        QCOMPARE(report.x, 0);
        QCOMPARE(report.y, 0);
        QCOMPARE(report.width, 320);
        QCOMPARE(report.height, 200);
        // One screen: id 1 at (0, 0), 320 × 200, flags 0.
        QCOMPARE(report.body, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x01\x40\x00\xc8\x00\x00\x00\x00", 20));

        QVERIFY(raw.requestUpdate(true));
        standin::testing::setSyntheticScreen(400, 300, pattern(400, 300));
        RawRfbClient::Rect size{};
        QVERIFY(readUntilEncoding(raw, -223, size));
        QCOMPARE(size.width, 400);
        QCOMPARE(size.height, 300);
        // The new picture follows at the viewer's next request.
        QVERIFY(raw.requestUpdate(false));
        RawRfbClient::Rect pixels{};
        QVERIFY(readUntilEncoding(raw, 0, pixels));
        QVERIFY(pixels.x + pixels.width <= 400 && pixels.y + pixels.height <= 300);
    }

    void newSizeBringsTheWholePictureToIncrementalRequests()
    {
        // After DesktopSize a viewer may go on asking incrementally; its picture at the new size
        // is new, so all of it is due, also where the new screen is black like a cleared frame.
        RawRfbClient raw;
        QVERIFY(raw.connect(m_port));
        QVERIFY(raw.handshake());
        QVERIFY(raw.setEncodings({0, -223}));
        QVERIFY(raw.requestUpdate(false));
        RawRfbClient::Rect first{};
        QVERIFY(readUntilEncoding(raw, 0, first));

        QVERIFY(raw.requestUpdate(true));
        standin::testing::setSyntheticScreen(400, 300, QList<quint32>(400 * 300, 0));
        RawRfbClient::Rect size{};
        QVERIFY(readUntilEncoding(raw, -223, size));
        QCOMPARE(size.width, 400);
        QCOMPARE(size.height, 300);
        QRegion painted;
        QElapsedTimer timer;
        timer.start();
        while (painted != QRegion(QRect(0, 0, 400, 300)) && timer.elapsed() < 30000) {
            QVERIFY(raw.requestUpdate(true));
            std::vector<RawRfbClient::Rect> rects;
            int announced = 0;
            QVERIFY(raw.readUpdate(rects, announced));
            for (const auto& rect : rects) {
                if (rect.encoding == 0) {
                    painted += QRect(rect.x, rect.y, rect.width, rect.height);
                }
            }
        }
        QCOMPARE(painted, QRegion(QRect(0, 0, 400, 300)));
    }

    void sizeReportKinds_data()
    {
        QTest::addColumn<bool>("extendedEnabled");
        QTest::addColumn<bool>("extendedDue");
        QTest::addColumn<bool>("plainEnabled");
        QTest::addColumn<bool>("onDefault");
        QTest::addColumn<int>("report");
        using R = vncClient::SizeReport;
        QTest::newRow("extended due on Default") << true << true << true << true << int(R::Extended);
        QTest::newRow("extended only, due on Default") << true << true << false << true << int(R::Extended);
        QTest::newRow("extended sent before") << true << false << true << true << int(R::Plain);
        QTest::newRow("other desktop: plain, extended stays due") << true << true << true << false << int(R::Plain);
        QTest::newRow("other desktop, no plain") << true << true << false << false << int(R::None);
        QTest::newRow("plain only") << false << true << true << true << int(R::Plain);
        QTest::newRow("neither") << false << true << false << true << int(R::None);
    }

    void sizeReportKinds()
    {
        QFETCH(bool, extendedEnabled);
        QFETCH(bool, extendedDue);
        QFETCH(bool, plainEnabled);
        QFETCH(bool, onDefault);
        QFETCH(int, report);
        QCOMPARE(int(vncClient::SizeReportFor(extendedEnabled, extendedDue, plainEnabled, onDefault)), report);
    }

    void rectanglesBeyondTheFrameAreClippedBeforeTheyAreCounted()
    {
        RawRfbClient raw;
        connectWithFirstPicture(raw);
        if (QTest::currentTestFailed()) {
            return;
        }
        // Added while the viewer has asked for nothing, so they wait in its tracker and go out
        // with its next request (the capture loop adds under the update lock, so does this).
        QVERIFY(addChangesWhenSettled(rfb::Region2D(300, 180, 360, 260).unite(rfb::Region2D(500, 0, 600, 50))));
        QVERIFY(raw.requestUpdate(true));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw.readUpdate(rects, announced));
        QCOMPARE(announced, int(rects.size()));
        QRegion painted;
        for (const auto& rect : rects) {
            QCOMPARE(rect.encoding, 0);
            painted += QRect(rect.x, rect.y, rect.width, rect.height);
        }
        QVERIFY(painted.contains(QRect(300, 180, 20, 20)));
        QVERIFY(QRegion(QRect(0, 0, 320, 200)).united(painted) == QRegion(QRect(0, 0, 320, 200)));
    }

    void changesDroppedByADisplayCheckAreSentAgain()
    {
        // A display check that rebuilds nothing (here: the multi-monitor switch turned on with one
        // monitor; after the first capture cycle the monitor is applied again the same way) still
        // drops what the sessions had not sent. On a still screen nothing would find those changes
        // again; the whole picture goes instead.
        RawRfbClient raw;
        connectWithFirstPicture(raw);
        if (QTest::currentTestFailed()) {
            return;
        }
        vncDesktop* desktop = m_server->GetDesktop();
        QVERIFY(addChangesWhenSettled(rfb::Region2D(10, 10, 30, 30), [&] { desktop->m_buffer.SetMultiMonitor(true); }));
        QVERIFY(QTest::qWaitFor(
            [&] {
                RecursiveMutexLock locker(desktop->m_bitmapLock);
                return desktop->m_multiMonitorSeen;
            },
            15000));
        QVERIFY(raw.requestUpdate(true));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw.readUpdate(rects, announced));
        QRegion painted;
        for (const auto& rect : rects) {
            painted += QRect(rect.x, rect.y, rect.width, rect.height);
        }
        QVERIFY(painted.contains(QRect(10, 10, 20, 20)));
    }

    void changesReachEverySession()
    {
        RawRfbClient first;
        RawRfbClient second;
        for (auto* raw : {&first, &second}) {
            QVERIFY(raw->connect(m_port));
            QVERIFY(raw->handshake());
            QVERIFY(raw->setEncodings({0}));
            QVERIFY(raw->requestUpdate(true));
            std::vector<RawRfbClient::Rect> rects;
            int announced = 0;
            QVERIFY(raw->readUpdate(rects, announced));
            QVERIFY(raw->requestUpdate(true));
        }
        QCOMPARE(m_server->AuthClientCount(), 2);
        {
            RecursiveMutexLock locker(m_server->GetDesktop()->m_bitmapLock);
            m_server->GetUpdateTracker()->add_changed(rfb::Region2D(10, 10, 20, 20));
        }
        for (auto* raw : {&first, &second}) {
            RawRfbClient::Rect rect{};
            QVERIFY(readUntilEncoding(*raw, 0, rect));
        }
    }

    void lockOrderIsChecked()
    {
        QStringList seen;
        LockOrder::setViolationHandler([&](const char* text) { seen << QString::fromLatin1(text); });
        RecursiveMutex update(LockOrder::Role::Update);
        RecursiveMutex clients(LockOrder::Role::Clients);
        std::thread([&] {
            // Allowed: update, clients, update again (held already).
            RecursiveMutexLock a(update);
            RecursiveMutexLock b(clients);
            RecursiveMutexLock c(update);
        }).join();
        QVERIFY(seen.isEmpty());
        std::thread([&] {
            RecursiveMutexLock b(clients);
            RecursiveMutexLock a(update);
        }).join();
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen.first().contains(QStringLiteral("lock order")));
        LockOrder::setViolationHandler([this](const char* text) { m_violations << QString::fromLatin1(text); });
    }

private:
    // A viewer with its first picture, asking for nothing more yet.
    void connectWithFirstPicture(RawRfbClient& raw)
    {
        QVERIFY(raw.connect(m_port));
        QVERIFY(raw.handshake());
        QVERIFY(raw.setEncodings({0}));
        QVERIFY(raw.requestUpdate(true));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw.readUpdate(rects, announced));
    }

    // Adds changes for the sessions once the capture cycle after the first one has applied the
    // monitor again (which drops what the sessions had not sent yet), under the update lock as
    // the capture loop does; `also` runs under the same lock.
    bool addChangesWhenSettled(const rfb::Region2D& changes, const std::function<void()>& also = {})
    {
        return QTest::qWaitFor(
            [&] {
                vncDesktop* desktop = m_server->GetDesktop();
                if (desktop == nullptr) {
                    return false;
                }
                RecursiveMutexLock locker(desktop->m_bitmapLock);
                if (desktop->m_thread == nullptr || !desktop->m_thread->initialUpdateDone ||
                    desktop->m_appliedMonitor != desktop->m_selectedMonitor) {
                    return false;
                }
                m_server->GetUpdateTracker()->add_changed(changes);
                if (also) {
                    also();
                }
                return true;
            },
            15000);
    }

    std::unique_ptr<vncServer> m_server;
    quint16 m_port{0};
    QStringList m_violations;
};

CORLAN_TEST_GUILESS_MAIN(SessionsInProcessTest)
#include "test_sessionsinprocess.moc"
