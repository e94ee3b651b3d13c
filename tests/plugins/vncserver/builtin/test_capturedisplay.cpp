#include <QProcess>
#include <QtTest>

#include <memory>

#include "RecordingServer.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "ViewerWindow.h"
#include "XvfbScreenSize.h"
#include "capture/vncDesktop.h"
#include "server/TesselSrvAppMain.h"
#include "server/vncSettings.h"
#include "standin/Clipboard.h"

// Before the helper that takes back Xlib's clashing names.
#include <X11/Xatom.h>

#include "CaptureDisplay.h"

namespace
{

constexpr int Width = 640;
constexpr int Height = 480;

QByteArray clipboardContent(const char* target)
{
    QProcess process;
    process.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                            QStringLiteral("-t"), QLatin1String(target)});
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return process.readAllStandardOutput();
}

}

// The desktop on a private X server learns from the display itself: a RandR size change, the
// clipboard's new owners through the viewer chain, and changed X resources; and it puts the
// viewers' text on the display's clipboard.
class CaptureDisplayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The duplication engine's frame, change list and events are named: this process's own.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_xvfb = std::make_unique<XvfbServer>(Width, Height, 24);
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        // This connection stays open: Xvfb would go back to its first size when its last client left.
        m_display = openCaptureDisplay(*m_xvfb, 5, 5);
        QVERIFY(m_display);
        vncSettings::Setup();
        vncSettings::current()->EnableDriver = 0;
        vncSettings::current()->PollFullScreen = 1;
        m_empty = std::make_unique<QTemporaryDir>();
        qstrncpy(ModuleDirectory, QFile::encodeName(m_empty->path()).constData(), sizeof(ModuleDirectory));
    }

    void cleanupTestCase()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_xvfb.reset();
    }

    void randrSizeChangeReachesTheSessions_data()
    {
        QTest::addColumn<bool>("engine");
        QTest::newRow("polling") << false;
        QTest::newRow("duplication engine") << true;
    }

    void randrSizeChangeReachesTheSessions()
    {
        QFETCH(bool, engine);
        vncSettings::current()->EnableDriver = engine ? 1 : 0;
        vncSettings::current()->windows8OrLater = true;
        const QString folder = engine ? QCoreApplication::applicationDirPath() : m_empty->path();
        qstrncpy(ModuleDirectory, QFile::encodeName(folder).constData(), sizeof(ModuleDirectory));
        RecordingServer server;
        auto desktop = std::make_unique<vncDesktop>();
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(0, 0, Width, Height); }, 15000));

        server.clear();
        QVERIFY(resize(400, 300));
        QVERIFY(server.waitFor([&] { return !server.m_sizes.isEmpty(); }, 15000));
        QVERIFY(server.waitFor([&] { return server.changedUnion() == rfb::Region2D(0, 0, 400, 300); }, 15000));
        // Long enough for a second rebuild, had one been asked for.
        QTest::qWait(1500);
        {
            QMutexLocker locker(&server.m_mutex);
            QCOMPARE(server.m_sizes, (QList<QList<int>>{{400, 300, 0}}));
            QCOMPARE(server.m_formatUpdates, 0);
        }
        rfbServerInitMsg info{};
        desktop->CopyScreenInfo(&info);
        QCOMPARE(int(info.framebufferWidth), 400);
        QCOMPARE(int(info.framebufferHeight), 300);
        QCOMPARE(desktop->m_videodriver != nullptr, engine);
        desktop.reset();
        QVERIFY(resize(Width, Height));
        vncSettings::current()->EnableDriver = 0;
        qstrncpy(ModuleDirectory, QFile::encodeName(m_empty->path()).constData(), sizeof(ModuleDirectory));
    }

    void clipboardThroughTheDesktop()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
            QSKIP("xclip is not installed");
        }
        // A viewer already in the chain comes after the desktop's window.
        ViewerWindow viewer;
        standin::clipboard::setClipboardViewer(viewer.id());
        RecordingServer server;
        auto desktop = std::make_unique<vncDesktop>();
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        QTRY_COMPARE_WITH_TIMEOUT(standin::testing::clipboardViewer(), standin::clipboard::Window(desktop->m_hwnd), 10000);
        QCOMPARE(desktop->m_nextClipboardViewer.load(), viewer.id());
        viewer.clear();

        QCOMPARE(desktop->SetClipText("price: 5 \x80\r\nnext line"), TRUE);
        QCOMPARE(clipboardContent("UTF8_STRING"), QByteArray("price: 5 \xE2\x82\xAC\nnext line"));
        QCOMPARE(clipboardContent("STRING"), QByteArray("price: 5 ?\nnext line"));
        // The display told the chain, and the desktop's window passed it on.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.count(standin::clipboard::WmDrawClipboard) >= 1, 10000);

        // Another client takes the clipboard: the chain hears of it too.
        viewer.clear();
        QProcess other;
        other.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-i"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard")});
        QVERIFY(other.waitForStarted());
        other.write("from another client");
        other.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.count(standin::clipboard::WmDrawClipboard) >= 1, 10000);
        QCOMPARE(clipboardContent("UTF8_STRING"), QByteArray("from another client"));
        QCOMPARE(standin::testing::clipboardText(), std::nullopt);

        // The window leaves the chain as it goes; the viewer is first again.
        desktop.reset();
        QCOMPARE(standin::testing::clipboardViewer(), viewer.id());
        standin::clipboard::changeClipboardChain(viewer.id(), 0);
        other.kill();
        other.waitForFinished();
    }

    void changedResourcesReachTheSessions()
    {
        RecordingServer server;
        auto desktop = std::make_unique<vncDesktop>();
        desktop->m_buffer.SetMultiMonitor(false);
        QCOMPARE(desktop->Init(&server), DWORD(0));
        QVERIFY(server.waitFor([&] { return !server.m_changed.isEmpty(); }, 15000));
        server.clear();
        // Colours and fonts of X programs live in the root window's resources.
        const QByteArray resources("*background: #204060\n");
        XChangeProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, "RESOURCE_MANAGER", False),
                        XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(resources.constData()),
                        int(resources.size()));
        XSync(m_display, False);
        QVERIFY(server.waitFor([&] { return server.m_paletteNotices > 0; }, 10000));
        desktop.reset();
    }

private:
    bool resize(int width, int height) { return resizeXvfbScreen(m_display, width, height); }

    std::unique_ptr<XvfbServer> m_xvfb;
    std::unique_ptr<QTemporaryDir> m_empty;
    Display* m_display{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(CaptureDisplayTest)
#include "test_capturedisplay.moc"
