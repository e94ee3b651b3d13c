/*
 * Tests the offscreen VNC server plug-in by running its runServer in a separate thread (ServerRun)
 * and talking to it over loopback TCP with VncClientProtocol. Before the plug-ins and the core are
 * created, initTestCase sets an event namespace derived for this run; it then finds the one
 * plug-in object every case uses. Cases check the plug-in's fixed description, VNC authentication,
 * and a single raw 640x480 update in one colour. They also check that it listens only on loopback,
 * that it ends at the stop event, and that a taken port makes runServer return false. ServerRun's
 * destructor interrupts and waits, so each case's server is ended when the case returns.
 */
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include "CorlanCore.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "standin/Events.h"
#include "VncClientProtocol.h"
#include "VncServerPluginFolder.h"
#include "FreePort.h"

namespace
{

// This is the limit in milliseconds for each retried check and for waiting on the server thread.
constexpr int Timeout = 15000;
// The service's request that a session's server end.
const auto StopEventName = QStringLiteral("Global\\SessionEventCorlan");

using FreePort::freePort;

// Runs the plug-in's server in a thread of its own, as the server program does, and stops it.
class ServerRun
{
public:
    // m_result is declared before m_thread, so it is initialised before the thread that writes it
    // starts; the lambda captures this by copy.
    ServerRun(VncServerPluginInterface* plugin, int port, const crypto::SecureArray& password) :
        m_thread(QThread::create([=]() { m_result = plugin->runServer(port, password); }))
    {
        m_thread->start();
    }

    ~ServerRun()
    {
        stop();
    }

    bool stop()
    {
        // The server thread is asked to stop through QThread interruption, then given up to
        // Timeout to end; false means it was still running.
        m_thread->requestInterruption();
        return m_thread->wait(Timeout);
    }

    bool isFinished() const
    {
        return m_thread->isFinished();
    }

    bool result() const
    {
        return m_result;
    }

private:
    // This is atomic because the server thread writes it while the test thread reads it.
    std::atomic_bool m_result{false};
    std::unique_ptr<QThread> m_thread;
};

}

class OffscreenVncServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Stop events of this run stay apart from every other's.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_plugins = std::make_unique<VncServerPluginFolder>(QStringLiteral("offscreen-vnc-server"));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("OffscreenVncServerTest"));
        m_plugin = VncServerPluginFolder::find<QObject>(QStringLiteral("OffscreenVncServer"));
        QVERIFY(m_plugin);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void describesItself()
    {
        auto* plugin = qobject_cast<PluginInterface*>(m_plugin);
        auto* vncServer = qobject_cast<VncServerPluginInterface*>(m_plugin);
        QCOMPARE(plugin->uid(), QUuid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219")));
        QCOMPARE(plugin->version(), QVersionNumber(1, 0));
        QCOMPARE(plugin->flags(), Plugin::Flags(Plugin::NoFlags));
        QVERIFY(vncServer->supportedSessionTypes().isEmpty());
        QVERIFY(vncServer->createConfigurationWidget() == nullptr);
        // The plug-in has no configuration of its own: no port, no password and no settings
        // widget.
        QCOMPARE(vncServer->configuredServerPort(), -1);
        QVERIFY(vncServer->configuredPassword().isEmpty());
    }

    void servesOneColouredScreenWithVncAuthentication_data()
    {
        QTest::addColumn<QByteArray>("serverPassword");
        QTest::addColumn<QByteArray>("clientPassword");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("right password") << QByteArray("Ab3+9xYz") << QByteArray("Ab3+9xYz") << true;
        // This row differs from the right password only in the case of the last letter.
        QTest::newRow("wrong password") << QByteArray("Ab3+9xYz") << QByteArray("Ab3+9xYZ") << false;
        // The list still holds the empty password, but the empty key is a weak DES key the cipher
        // refuses: the client gives up rather than send the challenge back unencrypted, which is
        // all the server's check would compare it with.
        QTest::newRow("empty password") << QByteArray() << QByteArray() << false;
    }

    void servesOneColouredScreenWithVncAuthentication()
    {
        QFETCH(QByteArray, serverPassword);
        QFETCH(QByteArray, clientPassword);
        QFETCH(bool, accepted);

        const auto port = freePort();
        ServerRun run(qobject_cast<VncServerPluginInterface*>(m_plugin), port, crypto::SecureArray(serverPassword));

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, crypto::SecureArray(clientPassword));
        // QTRY retries connectTo, and each attempt waits up to 100 ms, until the server thread is
        // listening.
        QTRY_VERIFY_WITH_TIMEOUT(connectTo(socket, port), Timeout);
        protocol.start();
        connect(&socket, &QTcpSocket::readyRead, this, [&protocol]() {
            // Each readyRead drains as many messages as read() reports progress on.
            while (protocol.read()) {
            }
        });

        if (!accepted) {
            // A rejected client shows up as the connection being closed and the protocol never
            // reaching Running.
            QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, Timeout);
            QVERIFY(protocol.state() != VncClientProtocol::Running);
            return;
        }

        QTRY_COMPARE_WITH_TIMEOUT(protocol.state(), VncClientProtocol::Running, Timeout);
        QCOMPARE(protocol.framebufferWidth(), 640);
        QCOMPARE(protocol.framebufferHeight(), 480);
        // In the RFB ServerInit message, the name follows 24 bytes of width, height, pixel format
        // and name length.
        QCOMPARE(protocol.serverInitMessage().mid(24), QByteArrayLiteral("RuvodaVIZ"));
        QCOMPARE(protocol.pixelFormat().bitsPerPixel, 32);
        QCOMPARE(protocol.pixelFormat().redShift, 16);
        QCOMPARE(protocol.pixelFormat().greenShift, 8);
        QCOMPARE(protocol.pixelFormat().blueShift, 0);

        protocol.setEncodings({rfbEncodingRaw});
        QVERIFY(protocol.sendEncodings());
        // Asking for a non-incremental update with only Raw encoding makes the server send the
        // whole screen as plain pixels.
        protocol.requestFramebufferUpdate(false);
        QVERIFY(QTest::qWaitFor([&protocol]() { return protocol.receiveMessage(); }, Timeout));

        // One raw rectangle of the whole screen, every pixel in the default background colour.
        const auto update = protocol.lastMessage();
        // RFB update layout: type at byte 0, rectangle count at 2; the rectangle header starts at
        // 4 with x, y, then width at 8, height at 10, encoding at 12, and pixels from 16.
        QCOMPARE(quint8(update.at(0)), quint8(rfbFramebufferUpdate));
        QCOMPARE(qFromBigEndian<quint16>(update.constData() + 2), 1);
        QCOMPARE(qFromBigEndian<quint16>(update.constData() + 8), 640);
        QCOMPARE(qFromBigEndian<quint16>(update.constData() + 10), 480);
        QCOMPARE(qFromBigEndian<qint32>(update.constData() + 12), rfbEncodingRaw);
        const auto pixels = update.mid(16);
        // 640 × 480 pixels at 4 bytes each gives 1228800 bytes.
        QCOMPARE(pixels.size(), 640 * 480 * 4);
        for (qsizetype offset = 0; offset < pixels.size(); offset += 4) {
            // With shifts 16, 8 and 0, the colour fills the low 24 bits, so the mask drops the
            // unused top byte; the first differing pixel is reported by index.
            if ((qFromLittleEndian<quint32>(pixels.constData() + offset) & 0xffffff) != 0x198cb3) {
                QFAIL(qPrintable(QStringLiteral("pixel %1 differs").arg(offset / 4)));
            }
        }

        QVERIFY(run.stop());
        // A true result means runServer itself ended without error, not just that the thread
        // finished.
        QVERIFY(run.result());
    }

    void listensOnLoopbackOnly()
    {
        const auto port = freePort();
        ServerRun run(qobject_cast<VncServerPluginInterface*>(m_plugin), port, crypto::SecureArray("password"));

        QTcpSocket loopback;
        QTRY_VERIFY_WITH_TIMEOUT(connectTo(loopback, port), Timeout);

        const auto addresses = QNetworkInterface::allAddresses();
        // The first non-loopback IPv4 address of the machine is used to reach the server from
        // "outside".
        const auto other = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress& address) {
            return address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback();
        });
        if (other == addresses.end()) {
            QSKIP("no address besides the loopback one");
        }
        QTcpSocket outside;
        outside.connectToHost(*other, port);
        // The server is known to be listening (the loopback connect succeeded), so a failed
        // connect here means it is bound to loopback only.
        QVERIFY(!outside.waitForConnected(Timeout));
    }

    // The service asks a session's server to end through the stop event; the server's VNC server
    // ends at it (and the server with it), so the service need not terminate the server. A
    // request left over from before the start does not end the new one.
    void endsAtTheServicesStopRequest()
    {
        auto event = standin::events::Event::create(StopEventName);
        QVERIFY(!event.isNull());
        // The stop event is already set before the server starts.
        QVERIFY(event.set());

        const auto port = freePort();
        ServerRun run(qobject_cast<VncServerPluginInterface*>(m_plugin), port, crypto::SecureArray("password"));
        QTcpSocket client;
        QTRY_VERIFY_WITH_TIMEOUT(connectTo(client, port), Timeout);
        QTest::qWait(500);
        // Half a second after a successful connect, the server still runs despite the earlier
        // request.
        QVERIFY(!run.isFinished());

        QVERIFY(event.set());
        QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), Timeout);
        QVERIFY(run.result());
        // After ending, the event is no longer signalled, so the request was taken rather than
        // left set.
        QCOMPARE(event.wait(0), standin::events::WaitResult::TimedOut);
    }

    void portInUseIsFailure()
    {
        QTcpServer occupant;
        // Port 0 lets the system pick a free loopback port, which the occupant then holds.
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));

        ServerRun run(qobject_cast<VncServerPluginInterface*>(m_plugin), occupant.serverPort(),
                      crypto::SecureArray("password"));
        // The server thread ends on its own here, without stop being called.
        QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), Timeout);
        QVERIFY(!run.result());
    }

private:
    static bool connectTo(QTcpSocket& socket, quint16 port)
    {
        // A new connection is started only when unconnected, so repeated calls from QTRY continue
        // a pending attempt instead of restarting it.
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            socket.connectToHost(QHostAddress::LocalHost, port);
        }
        return socket.waitForConnected(100);
    }

    std::unique_ptr<VncServerPluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    QObject* m_plugin{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(OffscreenVncServerTest)

#include "test_offscreenvncserver.moc"
