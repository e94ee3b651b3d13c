#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/resource.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "LbxPairing.h"
#include "MonitoringMode.h"
#include "PrivateKey.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "VncConnection.h"
#include "XvfbServer.h"
#include "FreePort.h"

namespace
{

constexpr int Timeout = 30000;
const Feature::Uid monitoringUid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"));
const Feature::Uid applicationVersionUid(QStringLiteral("58f5d5d5-9929-48f4-a995-f221c150ae26"));

using FreePort::freePort;

}

// corlan-server as a process of its own, with the build's plug-ins (the Windows platform over the
// stand-in and the offscreen VNC server), reached by a master connection as the master program
// makes it.
class ServerProgramTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));

        m_serverPort = freePort();
        m_vncServerPort = freePort();
        m_workerManagerPort = freePort();

        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        QVERIFY(storeConfiguration());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    // Also without any display (a text or SSH login): the server falls back to the offscreen
    // platform and says so.
    void servesOffscreenScreenAndMonitoringToKeyFileMaster_data()
    {
        QTest::addColumn<bool>("withoutDisplay");
        QTest::newRow("offscreen platform chosen") << false;
        QTest::newRow("no display, no platform chosen") << true;
    }

    void servesOffscreenScreenAndMonitoringToKeyFileMaster()
    {
        QFETCH(bool, withoutDisplay);

        // A worker of the last row's server may still be on its way to that server's worker port:
        // it would knock on this server's door with its old token, which is refused and logged.
        m_workerManagerPort = freePort();
        QVERIFY(storeConfiguration());

        QProcess server;
        startServer(server, withoutDisplay);

        auto* connection = new CorlanConnection;
        QList<FeatureMessage> replies;
        connect(connection, &CorlanConnection::featureMessageReceived, this,
                [&replies](const FeatureMessage& message) { replies.append(message); });
        auto* vncConnection = connection->vncConnection();
        vncConnection->setHost(QStringLiteral("127.0.0.1"));
        vncConnection->setPort(m_serverPort);
        vncConnection->start();

        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->state(), VncConnection::State::Connected, Timeout);

        // The offscreen screen: 640 x 480 in the configured background colour (its default).
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().size(), QSize(640, 480), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().pixelColor(320, 240), QColor(QStringLiteral("#198cb3")), Timeout);
        // The first update may arrive as several rectangles: wait for the corners as well.
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().pixelColor(0, 0), QColor(QStringLiteral("#198cb3")), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().pixelColor(639, 479), QColor(QStringLiteral("#198cb3")), Timeout);

        connection->sendFeatureMessage(FeatureMessage(monitoringUid, int(MonitoringMode::Command::Ping)));
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(replies.cbegin(), replies.cend(), [](const FeatureMessage& message) {
                                     return message.featureUid() == monitoringUid &&
                                            message.command() == int(MonitoringMode::Command::Ping);
                                 }),
                                 Timeout);

        connection->sendFeatureMessage(FeatureMessage(applicationVersionUid, 0));
        const auto versionReply = [&replies]() {
            return std::find_if(replies.cbegin(), replies.cend(), [](const FeatureMessage& message) {
                return message.featureUid() == applicationVersionUid;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(versionReply() != replies.cend(), Timeout);
        QCOMPARE(versionReply()->argument(MonitoringMode::Argument::ApplicationVersion).toInt(),
                 int(m_core->configuration()->applicationVersion()));

        const QPointer<CorlanConnection> guard(connection);
        connection->stopAndDeleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), Timeout);
        stopServer(server);

        const auto output = server.readAllStandardError();
        const auto warning = QByteArrayLiteral("WARNING: no display available, corlan-server uses the offscreen platform");
        QCOMPARE(output.contains(warning), withoutDisplay);

        // A healthy start, a master's visit and the end log nothing a user would have to act on.
        for (const auto& line : output.split('\n')) {
            QVERIFY2(!line.contains("[WARN]") && !line.contains("[ERR]") && !line.contains("[CRIT]"), line.constData());
        }
    }

    // A display that refuses the server (no authority for it) is looked at every few seconds until
    // it can be opened; the X server's refusal must not fill the journal at each look.
    void waitsQuietlyForARefusingDisplay()
    {
        XvfbServer display;
        CORLAN_REQUIRE_XVFB(display);
        QTemporaryDir folder;
        const auto noAuthority = folder.filePath(QStringLiteral("empty-authority"));
        QFile empty(noAuthority);
        QVERIFY(empty.open(QFile::WriteOnly));
        empty.close();

        QProcess server;
        startServer(server, true, {{QStringLiteral("DISPLAY"), display.display()}, {QStringLiteral("XAUTHORITY"), noAuthority}});
        // What starts with the server (its workers) may say once that it cannot open the display;
        // the looks every few seconds afterwards say nothing.
        QVERIFY(!server.waitForFinished(8000));
        const auto atStart = server.readAllStandardError();
        QVERIFY2(atStart.contains("cannot be opened (yet)"), atStart.constData());
        QVERIFY(!server.waitForFinished(7000));
        const auto later = server.readAllStandardError();
        stopServer(server);
        QVERIFY2(!later.contains("Authorization required"), later.constData());
    }

    // A log-off while a teacher watches: the session's X server goes away under the built-in VNC
    // server, which is busy sending a changing picture. The server must end by itself, in an
    // orderly way (no abort, no crash, no hang), so that the service can start the next one.
    void endsOrderlyWhenItsDisplayGoesAwayWhileWatched()
    {
        XvfbServer display(800, 600);
        CORLAN_REQUIRE_XVFB(display);

        // No VNC server plug-in configured: the built-in one, the default on a desktop session.
        m_workerManagerPort = freePort();
        QVERIFY(storeConfiguration([](CorlanConfiguration& configuration) { configuration.setVncServerPlugin(QUuid()); }));
        const auto restore = qScopeGuard([this]() { storeConfiguration(); });

        const QMap<QString, QString> onDisplay{{QStringLiteral("DISPLAY"), display.display()},
                                               {QStringLiteral("XAUTHORITY"), display.authorityFile()}};
        QProcess picture;
        auto pictureEnvironment = QProcessEnvironment::systemEnvironment();
        for (auto it = onDisplay.cbegin(); it != onDisplay.cend(); ++it) {
            pictureEnvironment.insert(it.key(), it.value());
        }
        picture.setProcessEnvironment(pictureEnvironment);
        picture.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-moving-picture"),
                      {QStringLiteral("--fps"), QStringLiteral("20")});
        QVERIFY(picture.waitForStarted());
        const auto endPicture = qScopeGuard([&picture]() {
            picture.kill();
            picture.waitForFinished();
        });

        QProcess server;
        // A crash is a failed test, not a core file in the test's folder.
        server.setChildProcessModifier([] {
            const rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
        });
        startServer(server, true, onDisplay);
        const auto endServer = qScopeGuard([&server]() {
            if (server.state() != QProcess::NotRunning) {
                server.kill();
                server.waitForFinished();
            }
        });

        auto* connection = new CorlanConnection;
        const QPointer<CorlanConnection> guard(connection);
        const auto endConnection = qScopeGuard([&guard]() {
            if (guard) {
                guard->stopAndDeleteLater();
            }
        });
        auto* vncConnection = connection->vncConnection();
        vncConnection->setHost(QStringLiteral("127.0.0.1"));
        vncConnection->setPort(m_serverPort);
        vncConnection->start();
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().size(), QSize(800, 600), Timeout);

        display.stop();

        // The event loop keeps running meanwhile: the master's connection sees its server go.
        QTRY_COMPARE_WITH_TIMEOUT(server.state(), QProcess::NotRunning, 60000);
        const auto output = server.readAllStandardError();
        QVERIFY2(server.exitStatus() == QProcess::NormalExit, output.constData());
        QVERIFY2(!output.contains("terminate called"), output.constData());
    }

    void endsWhenItsVncServerPluginReturns()
    {
        // The offscreen VNC server cannot listen, so its run ends at once with a failure.
        QTcpServer occupant;
        occupy(occupant, m_vncServerPort);

        QProcess server;
        startServer(server);

        QVERIFY(server.waitForFinished(Timeout));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
        QVERIFY(server.readAllStandardError().contains("An error occurred while running the VNC server plugin"));
    }

    void failsWhenServerPortIsTaken()
    {
        QTcpServer occupant;
        occupy(occupant, m_serverPort);

        QProcess server;
        startServer(server);

        QVERIFY(server.waitForFinished(Timeout));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 255);
        const auto output = server.readAllStandardError();
        QVERIFY(output.contains("could not listen on port"));
        QVERIFY(output.contains("Failed to start server"));
    }

    // A port setting that reads as no port would make the server listen on a random port that no
    // master knows: it says why and does not start.
    void refusesAnInvalidPortSetting_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("message");

        QTest::newRow("not a number") << QStringLiteral("CorlanServerPort") << QVariant(QStringLiteral("notanumber"))
                                      << QByteArray("Network/CorlanServerPort: \"notanumber\" is not a whole number");
        QTest::newRow("zero") << QStringLiteral("CorlanServerPort") << QVariant(0)
                              << QByteArray("Network/CorlanServerPort: 0 is outside the range 1024 to 65535");
        QTest::newRow("beyond the last port") << QStringLiteral("FeatureWorkerManagerPort") << QVariant(99999)
                                              << QByteArray("Network/FeatureWorkerManagerPort: 99999 is outside the range 1024 to 65535");
    }

    void refusesAnInvalidPortSetting()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, message);

        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, m_vncServerPort, m_workerManagerPort,
                                                         [&](CorlanConfiguration& configuration) {
                                                             configuration.setValue(key, value, QStringLiteral("Network"));
                                                         });
        const auto restore = qScopeGuard([this]() { storeConfiguration(); });

        QProcess server;
        startServer(server);
        QVERIFY(server.waitForFinished(Timeout));
        const auto output = server.readAllStandardError();
        QVERIFY2(server.exitStatus() == QProcess::NormalExit, output.constData());
        QCOMPARE(server.exitCode(), 255);
        const QByteArray expected = "invalid port setting, " + message + " - the server does not start";
        QVERIFY2(output.contains(expected), output.constData());
        QVERIFY(!output.contains("could not listen"));
    }

private:
    // Without a display (none, and no platform chosen) unless the extra variables name one.
    void startServer(QProcess& server, bool withoutDisplay = false, const QMap<QString, QString>& variables = {})
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        if (withoutDisplay) {
            environment.remove(QStringLiteral("DISPLAY"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString());
        }
        for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
            environment.insert(it.key(), it.value());
        }
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        server.setProcessEnvironment(environment);
        server.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-server"));
        server.start();
        QVERIFY(server.waitForStarted());
    }

    static void stopServer(QProcess& server)
    {
        server.terminate();
        if (!server.waitForFinished(Timeout)) {
            server.kill();
            server.waitForFinished();
        }
    }

    // A free port chosen at the start may have been taken by another test's program since: then the
    // test occupies a new one and configures that.
    void occupy(QTcpServer& occupant, quint16& port)
    {
        if (!occupant.listen(QHostAddress::LocalHost, port)) {
            QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
            port = occupant.serverPort();
            storeConfiguration();
        }
    }

    // Storing goes through a core of its own, and there is only one core at a time: the test's own
    // (the master side) is made again afterwards.
    bool storeConfiguration(const std::function<void(CorlanConfiguration&)>& change = {})
    {
        m_core.reset();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, m_vncServerPort, m_workerManagerPort, change);
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ServerProgramTest"));
        return LbxPairing::loadTeacherKey();
    }

    quint16 m_serverPort{0};
    quint16 m_vncServerPort{0};
    quint16 m_workerManagerPort{0};
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(ServerProgramTest)

#include "test_serverprogram.moc"
