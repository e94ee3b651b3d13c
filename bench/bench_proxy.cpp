// Framebuffer bytes per second a master receives through corlan-server's proxy, against the same
// client reading the same VNC server directly. The VNC server is a LibVNCServer server of 1920x1080
// served by a thread of this process; corlan-server reaches it through the standalone plug-in. The
// client keeps full-screen raw updates in flight, so the screen needs not change. The two paths take
// turns in short rounds, so that a change in the machine's load during the run weighs on both alike.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>

#include <cstdio>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CoreTestSupport.h"
#include "FeatureMessage.h"
#include "PrivateKey.h"
#include "RawMaster.h"
#include "TestEnvironment.h"
#include "VncClientProtocol.h"
#include "VncTestServer.h"

namespace
{

constexpr int Timeout = 30000;
constexpr int RequestsInFlight = 4;
constexpr int Rounds = 10;
const QSize screenSize(1920, 1080);
const QUuid standaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool readExactly(QTcpSocket& socket, char* data, qint64 size, int timeout = Timeout)
{
    while (size > 0) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(timeout)) {
            return false;
        }
        const auto read = socket.read(data, size);
        if (read < 0) {
            return false;
        }
        data += read;
        size -= read;
    }
    return true;
}

// One master reading whole framebuffer updates (raw rectangles), asking for a new full update for
// every one received.
class UpdateReader
{
public:
    UpdateReader(QTcpSocket& socket, quint16 width, quint16 height) :
        m_socket(socket),
        m_request(10, 0),
        m_buffer(width * height * 4, 0)
    {
        m_request[0] = 3;
        qToBigEndian<quint16>(width, m_request.data() + 6);
        qToBigEndian<quint16>(height, m_request.data() + 8);
        m_socket.write(QByteArray::fromHex("0200000100000000"));
    }

    struct Result {
        qint64 bytes{0};
        qint64 nanoseconds{0};
    };

    // Adds the framebuffer bytes received for about the given time, and the time it took, to the
    // result; false on failure. The updates still asked for at the end are read and dropped, so
    // that the next round starts from a quiet connection.
    bool measure(int milliseconds, Result& result)
    {
        for (int i = 0; i < RequestsInFlight; ++i) {
            m_socket.write(m_request);
        }

        qint64 bytes = 0;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            const auto received = readUpdate(Timeout);
            if (received < 0) {
                return false;
            }
            bytes += received;
            m_socket.write(m_request);
        }
        result.bytes += bytes;
        result.nanoseconds += timer.nsecsElapsed();

        while (readUpdate(QuietTime) >= 0) {
        }

        return true;
    }

private:
    static constexpr int QuietTime = 300;

    // The bytes of the next framebuffer update; -1 when nothing arrives within the time or the
    // stream is not what was asked for.
    qint64 readUpdate(int timeout)
    {
        forever {
            char header[4];
            if (!readExactly(m_socket, header, 1, timeout)) {
                return -1;
            }
            if (header[0] == FeatureMessage::RfbMessageType) {
                // The server program's own messages to its masters (the monitoring mode's state)
                // are not framebuffer data.
                char length[4];
                if (!readExactly(m_socket, length, sizeof(length))) {
                    return -1;
                }
                QByteArray payload(qFromBigEndian<quint32>(length), 0);
                if (payload.size() > m_buffer.size() || !readExactly(m_socket, payload.data(), payload.size())) {
                    return -1;
                }
                continue;
            }
            if (header[0] != 0 || !readExactly(m_socket, header + 1, sizeof(header) - 1)) {
                return -1;
            }
            qint64 bytes = sizeof(header);
            const auto rectangles = qFromBigEndian<quint16>(header + 2);
            for (int i = 0; i < rectangles; ++i) {
                char rectangle[12];
                if (!readExactly(m_socket, rectangle, sizeof(rectangle)) ||
                    qFromBigEndian<qint32>(rectangle + 8) != 0) {
                    return -1;
                }
                const auto size =
                    qint64(qFromBigEndian<quint16>(rectangle + 4)) * qFromBigEndian<quint16>(rectangle + 6) * 4;
                if (size > m_buffer.size() || !readExactly(m_socket, m_buffer.data(), size)) {
                    return -1;
                }
                bytes += sizeof(rectangle) + size;
            }
            return bytes;
        }
    }

    QTcpSocket& m_socket;
    QByteArray m_request;
    QByteArray m_buffer;
};

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;

    const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("bench"));
    if (!key) {
        fprintf(stderr, "could not write the key pair\n");
        return 1;
    }

    CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchProxy"));

    VncTestServer vncServer(screenSize);
    vncServer.fill(0x198cb3);

    const auto serverPort = freePort();
    const auto vncServerPort = vncServer.port();
    auto& configuration = *core.configuration();
    configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
    configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
    configuration.setVncServerPlugin(standaloneVncServerUid);
    configuration.setCorlanServerPort(serverPort);
    configuration.setFeatureWorkerManagerPort(freePort());
    configuration.setLocalConnectOnly(true);
    configuration.setValue(QStringLiteral("ServerPort"), vncServerPort, QStringLiteral("StandaloneVncServer"));
    configuration.store()->flush(&configuration);

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        server.setProcessEnvironment(environment);
    }
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-server"), {});

    int result = 1;

    QTcpSocket directSocket;
    VncClientProtocol protocol(&directSocket, {});
    for (int attempt = 0; attempt < 100 && directSocket.state() != QAbstractSocket::ConnectedState; ++attempt) {
        directSocket.abort();
        directSocket.connectToHost(QHostAddress::LocalHost, vncServerPort);
        if (!directSocket.waitForConnected(Timeout)) {
            QThread::msleep(100);
        }
    }
    if (directSocket.state() == QAbstractSocket::ConnectedState) {
        protocol.start();
        while (protocol.state() != VncClientProtocol::Running && directSocket.waitForReadyRead(Timeout)) {
            while (protocol.read()) {
            }
        }
    }

    RawMaster master(RawMaster::Wait::Blocking);
    for (int attempt = 0; attempt < 100 && !master.connectTo(serverPort); ++attempt) {
        master.socket().abort();
        QThread::msleep(100);
    }
    const bool proxyReady = master.handshakeWithKey(QStringLiteral("bench"), *key);

    UpdateReader::Result direct;
    UpdateReader::Result proxied;
    bool measured = false;
    if (protocol.state() == VncClientProtocol::Running && proxyReady) {
        UpdateReader directReader(directSocket, protocol.framebufferWidth(), protocol.framebufferHeight());
        const auto& serverInit = master.serverInit();
        UpdateReader proxiedReader(master.socket(), qFromBigEndian<quint16>(serverInit.constData()),
                                   qFromBigEndian<quint16>(serverInit.constData() + 2));
        const auto roundTime = seconds * 1000 / Rounds;
        measured = true;
        for (int round = 0; round < Rounds && measured; ++round) {
            measured = directReader.measure(roundTime, direct) && proxiedReader.measure(roundTime, proxied);
        }
    }
    directSocket.abort();
    master.socket().abort();

    if (measured && direct.bytes > 0 && proxied.bytes > 0) {
        const auto directRate = double(direct.bytes) * 1e9 / double(direct.nanoseconds);
        const auto proxiedRate = double(proxied.bytes) * 1e9 / double(proxied.nanoseconds);
        printf("%dx%d raw full updates, %d in flight, %d s each path in %d alternating rounds\n",
               screenSize.width(), screenSize.height(), RequestsInFlight, seconds, Rounds);
        printf("direct to the VNC server: %.1f MB/s\n", directRate / 1e6);
        printf("through corlan-server:    %.1f MB/s\n", proxiedRate / 1e6);
        printf("ratio: %.1f %% (target: at least 90 %%)\n", proxiedRate * 100 / directRate);
        result = 0;
    } else {
        fprintf(stderr, "measurement failed (direct %lld bytes, proxied %lld bytes)\n", direct.bytes, proxied.bytes);
    }

    server.terminate();
    server.waitForFinished(Timeout);

    return result;
}
