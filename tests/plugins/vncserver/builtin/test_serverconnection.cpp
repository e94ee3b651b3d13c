/*
 * Starts a private X server with a moving picture, runs the corlan-server program on it as a child
 * process, and connects to that program as a master on the stored server port. initTestCase must
 * run first. It sets the event namespace, writes and loads the teacher key pair, and stores the
 * program configuration with fresh ports before the CorlanCore is made. The test then polls the
 * connection's image against fresh grabs of the X display until they match, steps the picture and
 * matches again. It then ends the connection, the server process and the display connection, in
 * that order.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "DisplayPrograms.h"
#include "LbxPairing.h"
#include "ServerProgramConfiguration.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "VncConnection.h"
#include "XvfbServer.h"

#include "DisplayShots.h"
#include "FreePort.h"

// corlan-server with no VNC server configured runs its default, the built-in server, on the X
// display of its session; a master connection authenticates through the server's proxy and gets
// that display's picture and its changes.

namespace
{

// Milliseconds, shared by the process start, the connection, the pixel matching and the shutdown
// waits.
constexpr int Timeout = 30000;

using FreePort::freePort;

// Pixels of the image that differ from the shot; the whole count when the sizes differ.
int differences(const QImage& image, const DisplayShots::Shot& shot)
{
    // A size mismatch counts as every pixel of the shot, so the caller keeps waiting. For example,
    // an empty image before the first update against a 640×480 shot gives 307200.
    if (image.width() != shot.width || image.height() != shot.height) {
        return shot.width * shot.height;
    }
    int count = 0;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            // Alpha is masked off so only the 24-bit colour is compared; each comparison adds 1 or
            // 0.
            count += (image.pixel(x, y) & 0xffffff) != shot.at(x, y);
        }
    }
    return count;
}

}

class ServerConnectionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Set before the core and the server process exist, so both are created under the derived
        // namespace.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        // Only this port is kept for the master connection; the other two free ports just go into
        // the stored configuration.
        m_serverPort = freePort();
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, freePort(), freePort(), [](CorlanConfiguration& configuration) {
            // No VNC server chosen: the server program takes its default.
            configuration.setVncServerPlugin(QUuid());
        });
        // Made only after the key pair and configuration are stored; it lives until
        // cleanupTestCase.
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ServerConnectionTest"));
        // The master needs the teacher key written above to authenticate through the server's
        // proxy.
        QVERIFY(LbxPairing::loadTeacherKey());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void masterGetsTheDisplayThroughTheProxy()
    {
        XvfbServer xvfb(640, 480);
        CORLAN_REQUIRE_XVFB(xvfb);
        // A separate X connection used only to grab reference shots; it is closed at the end of
        // the test.
        Display* display = DisplayShots::open(xvfb);
        QVERIFY(display);
        DisplayPrograms::MovingPicture picture;
        QVERIFY2(picture.start(xvfb), picture.errors().constData());

        QProcess server;
        auto environment = DisplayPrograms::environment(xvfb);
        // Points the server program at the plugins built next to the test binary.
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        server.setProcessEnvironment(environment);
        // The server's error output goes to the test's own, so its messages appear in the test
        // log.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-server"), {});
        QVERIFY(server.waitForStarted(Timeout));

        // Not owned here: the object deletes itself through stopAndDeleteLater, watched by the
        // QPointer below.
        auto* connection = new CorlanConnection;
        auto* vncConnection = connection->vncConnection();
        vncConnection->setHost(QStringLiteral("127.0.0.1"));
        vncConnection->setPort(m_serverPort);
        vncConnection->start();
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->state(), VncConnection::State::Connected, Timeout);

        // Both sides change while the picture settles, so each round compares the latest image
        // with a fresh grab. It polls every 100 ms up to Timeout and logs the last difference
        // count on failure.
        const auto showsTheDisplay = [&] {
            QElapsedTimer timer;
            timer.start();
            int last = -1;
            while (timer.elapsed() < Timeout) {
                last = differences(vncConnection->image(), DisplayShots::grab(display));
                if (last == 0) {
                    return true;
                }
                QTest::qWait(100);
            }
            qWarning("%d pixels differ", last);
            return false;
        };
        QVERIFY(showsTheDisplay());
        // A new frame proves that changes arrive, not only the first picture.
        QVERIFY(picture.step());
        QVERIFY(showsTheDisplay());
        QCOMPARE(server.state(), QProcess::Running);

        const QPointer<CorlanConnection> guard(connection);
        connection->stopAndDeleteLater();
        // The deferred deletion needs the event loop, which QTRY keeps running while it waits.
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), Timeout);
        server.terminate();
        // Terminate first; kill only if the program has not ended within Timeout.
        if (!server.waitForFinished(Timeout)) {
            server.kill();
            server.waitForFinished();
        }
        XCloseDisplay(display);
    }

private:
    quint16 m_serverPort{0};
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(ServerConnectionTest)

#include "test_serverconnection.moc"
