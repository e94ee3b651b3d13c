#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <QtTest>

#include <memory>

#include "ConfigurationPassword.h"
#include "CorlanConfiguration.h"
#include "DisplayPrograms.h"
#include "FeatureServerProcess.h"
#include "FreePort.h"
#include "MovingPicture.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace
{

constexpr int Timeout = 30000;
const QUuid DemoServerUid(QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"));
const QUuid WindowDemoUid(QStringLiteral("ae45c3db-dc2e-4204-ae8b-374cdab8c62c"));
const QUuid StandaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));
const QByteArray PicturePassword("pic-pass");
const QString ViewerTitle = QStringLiteral("Labrix Demo");

// The picture's screen is small enough for the viewer window on the test's display to show it
// unscaled, so the frame code can be read back pixel for pixel.
constexpr int PictureWidth = 640;
constexpr int PictureHeight = 480;
// A stop has to end its worker within 2 s. The bound leaves room for a loaded machine while still
// telling a stop that works from a worker left to end by the keep-alive expiry (30 s).
constexpr qint64 StopBoundMs = 5000;

XvfbServer* s_viewerDisplay = nullptr;
XvfbServer* s_pictureDisplay = nullptr;

bool isMarker(QRgb pixel)
{
    constexpr int tolerance = 40;
    const auto marker = QRgb(MovingPicture::MarkerColour);
    return qAbs(qRed(pixel) - qRed(marker)) <= tolerance && qAbs(qGreen(pixel) - qGreen(marker)) <= tolerance &&
           qAbs(qBlue(pixel) - qBlue(marker)) <= tolerance;
}

// The frame number the picture shows in a screenshot, -1 when it is not there unscaled. The code
// cells sit left of the first marker pixel of the picture's top row.
int frameNumberIn(const QImage& screenshot)
{
    const auto image = screenshot.convertToFormat(QImage::Format_RGB32);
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
            return MovingPicture::readFrameNumber(origin, int(image.bytesPerLine() / 4));
        }
    }
    return -1;
}

QString demoArguments(const QString& token, quint16 port)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("demoAccessToken"), token},
                                                       {QStringLiteral("demoServerPort"), port}})
                                 .toJson(QJsonDocument::Compact));
}

}

// The broadcast of a real screen: a server whose standalone VNC server plug-in points at a VNC
// server (with password) serving a display that shows the moving picture; its broadcast server
// worker and a viewer worker on the test's display, driven by the command line as a user would.
class DemoPictureTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_viewerDisplay);
        CORLAN_REQUIRE_XVFB(*s_pictureDisplay);

        QVERIFY2(m_picture.start(*s_pictureDisplay, 10), m_picture.errors().constData());
        const auto vncPort = FreePort::freePort();
        QVERIFY2(m_vncServer.start(*s_pictureDisplay, vncPort, PicturePassword), m_vncServer.errors().constData());

        m_server = std::make_unique<FeatureServerProcess>([vncPort](CorlanConfiguration& configuration) {
            configuration.setVncServerPlugin(StandaloneVncServerUid);
            configuration.setValue(QStringLiteral("ServerPort"), vncPort, QStringLiteral("StandaloneVncServer"));
            const auto password = Configuration::Password::fromPlainText(crypto::SecureArray(PicturePassword));
            if (password) {
                configuration.setValue(QStringLiteral("Password"), password->encrypted(),
                                       QStringLiteral("StandaloneVncServer"));
            }
        });
        QVERIFY(m_server->isPrepared());
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_vncServer.stop();
        m_picture.stop();
    }

    void viewerShowsThePictureMovingAndTheStopsEndBothWorkers()
    {
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        const auto arguments = demoArguments(QStringLiteral("0123456789abcdef"), FeatureServerProcess::freePort());

        auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).size(), 1, Timeout);
        run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("WindowDemo"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(WindowDemoUid).size(), 1, Timeout);

        FeatureServerProcess::Window viewer;
        QTRY_VERIFY_WITH_TIMEOUT(!(viewer = firstViewerWindow()).id.isEmpty(), Timeout);
        const auto window = WId(viewer.id.toULongLong(nullptr, 16));

        // Two screenshots of the viewer window: the second shows a later frame than the first.
        int first = -1;
        QTRY_VERIFY_WITH_TIMEOUT((first = frameNumberOf(window)) >= 0, Timeout);
        int later = -1;
        QTRY_VERIFY_WITH_TIMEOUT((later = frameNumberOf(window)) > first, Timeout);
        qInfo("viewer showed frame %d, then frame %d", first, later);

        // Each stop, once the command line has given it, ends its worker, which was running until then.
        QCOMPARE(m_server->workerProcesses(WindowDemoUid).size(), 1);
        QCOMPARE(m_server->workerProcesses(DemoServerUid).size(), 1);
        const auto viewerMs = stopEnds(QStringLiteral("WindowDemo"), WindowDemoUid);
        QVERIFY(viewerMs >= 0);
        QCOMPARE(m_server->workerProcesses(DemoServerUid).size(), 1);
        const auto serverMs = stopEnds(QStringLiteral("DemoServer"), DemoServerUid);
        QVERIFY(serverMs >= 0);
        qInfo("viewer worker gone %lld ms after its stop, broadcast server worker %lld ms after its stop",
              viewerMs, serverMs);
        QVERIFY2(viewerMs <= StopBoundMs, qPrintable(QStringLiteral("viewer worker ended after %1 ms").arg(viewerMs)));
        QVERIFY2(serverMs <= StopBoundMs, qPrintable(QStringLiteral("server worker ended after %1 ms").arg(serverMs)));
    }

private:
    // Milliseconds from the stop of the feature (given by the command line) until its worker is
    // gone; -1 when the stop failed or the worker stayed.
    qint64 stopEnds(const QString& feature, const QUuid& featureUid) const
    {
        const auto run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"), feature});
        if (run.output.trimmed() != QStringLiteral("[OK]")) {
            return -1;
        }
        QElapsedTimer timer;
        timer.start();
        while (!m_server->workerProcesses(featureUid).isEmpty()) {
            if (timer.elapsed() > Timeout) {
                return -1;
            }
            QTest::qWait(20);
        }
        return timer.elapsed();
    }

    static FeatureServerProcess::Window firstViewerWindow()
    {
        const auto windows = FeatureServerProcess::visibleWindows(
            [](const FeatureServerProcess::Window& window) { return window.title == ViewerTitle; });
        return windows.value(0);
    }

    static int frameNumberOf(WId window)
    {
        auto* screen = QGuiApplication::primaryScreen();
        return screen ? frameNumberIn(screen->grabWindow(window).toImage()) : -1;
    }

    DisplayPrograms::MovingPicture m_picture;
    DisplayPrograms::ReferenceVncServer m_vncServer;
    std::unique_ptr<FeatureServerProcess> m_server;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer viewerDisplay(1280, 800);
    XvfbServer pictureDisplay(PictureWidth, PictureHeight);
    s_viewerDisplay = &viewerDisplay;
    s_pictureDisplay = &pictureDisplay;
    if (viewerDisplay.isRunning()) {
        viewerDisplay.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    DemoPictureTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demopicture.moc"
