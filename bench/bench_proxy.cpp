// Framebuffer bytes per second a master receives through corlan-server's proxy, against the same
// client reading the same VNC server directly. The VNC server is a LibVNCServer server of 1920x1080
// served by a thread of this process; corlan-server reaches it through the standalone plug-in. The
// client keeps full-screen raw updates in flight, so the screen needs not change.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>

#include <cstdio>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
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
const QSize screenSize(1920, 1080);
const QUuid standaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool readExactly(QTcpSocket& socket, char* data, qint64 size)
{
    while (size > 0) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(Timeout)) {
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

// Reads whole framebuffer updates (raw rectangles) for the given time, asking for a new full update
// for every one received; returns the bytes per second, or -1 on failure.
double measure(QTcpSocket& socket, quint16 width, quint16 height, int seconds)
{
    QByteArray encodings = QByteArray::fromHex("0200000100000000");
    QByteArray request(10, 0);
    request[0] = 3;
    qToBigEndian<quint16>(width, request.data() + 6);
    qToBigEndian<quint16>(height, request.data() + 8);

    socket.write(encodings);
    for (int i = 0; i < RequestsInFlight; ++i) {
        socket.write(request);
    }

    QByteArray buffer(width * height * 4, 0);
    qint64 bytes = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000) {
        char header[4];
        if (!readExactly(socket, header, 1)) {
            return -1;
        }
        if (header[0] == FeatureMessage::RfbMessageType) {
            // The server program's own messages to its masters (the monitoring mode's state) are
            // not framebuffer data.
            char length[4];
            if (!readExactly(socket, length, sizeof(length))) {
                return -1;
            }
            QByteArray payload(qFromBigEndian<quint32>(length), 0);
            if (payload.size() > buffer.size() || !readExactly(socket, payload.data(), payload.size())) {
                return -1;
            }
            continue;
        }
        if (header[0] != 0 || !readExactly(socket, header + 1, sizeof(header) - 1)) {
            return -1;
        }
        bytes += sizeof(header);
        const auto rectangles = qFromBigEndian<quint16>(header + 2);
        for (int i = 0; i < rectangles; ++i) {
            char rectangle[12];
            if (!readExactly(socket, rectangle, sizeof(rectangle)) || qFromBigEndian<qint32>(rectangle + 8) != 0) {
                return -1;
            }
            const auto size = qint64(qFromBigEndian<quint16>(rectangle + 4)) * qFromBigEndian<quint16>(rectangle + 6) * 4;
            if (size > buffer.size() || !readExactly(socket, buffer.data(), size)) {
                return -1;
            }
            bytes += sizeof(rectangle) + size;
        }
        socket.write(request);
    }

    return double(bytes) * 1000 / double(timer.elapsed());
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;

    const QString keyDir = QDir::homePath() + QStringLiteral("/keys");
    QDir().mkpath(keyDir + QStringLiteral("/private/bench"));
    QDir().mkpath(keyDir + QStringLiteral("/public/bench"));
    const auto key = crypto::PrivateKey::generate(2048);
    key.toPEMFile(keyDir + QStringLiteral("/private/bench/key"));
    key.toPublicKey().toPEMFile(keyDir + QStringLiteral("/public/bench/key"));

    CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchProxy"));

    VncTestServer vncServer(screenSize);
    vncServer.fill(0x198cb3);

    const auto serverPort = freePort();
    const auto vncServerPort = vncServer.port();
    auto& configuration = *core.configuration();
    configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
    configuration.setPublicKeyBaseDir(keyDir + QStringLiteral("/public"));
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
    double direct = -1;
    double proxied = -1;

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
    if (protocol.state() == VncClientProtocol::Running) {
        direct = measure(directSocket, protocol.framebufferWidth(), protocol.framebufferHeight(), seconds);
    }
    directSocket.abort();

    RawMaster master(RawMaster::Wait::Blocking);
    for (int attempt = 0; attempt < 100 && !master.connectTo(serverPort); ++attempt) {
        master.socket().abort();
        QThread::msleep(100);
    }
    if (master.handshakeWithKey(QStringLiteral("bench"), key)) {
        const auto& serverInit = master.serverInit();
        proxied = measure(master.socket(), qFromBigEndian<quint16>(serverInit.constData()),
                          qFromBigEndian<quint16>(serverInit.constData() + 2), seconds);
    }
    master.socket().abort();

    if (direct > 0 && proxied > 0) {
        printf("%dx%d raw full updates, %d in flight, %d s each\n", screenSize.width(), screenSize.height(),
               RequestsInFlight, seconds);
        printf("direct to the VNC server: %.1f MB/s\n", direct / 1e6);
        printf("through corlan-server:    %.1f MB/s\n", proxied / 1e6);
        printf("ratio: %.1f %% (target: at least 90 %%)\n", proxied * 100 / direct);
        result = 0;
    } else {
        fprintf(stderr, "measurement failed (direct %.0f, proxied %.0f)\n", direct, proxied);
    }

    server.terminate();
    server.waitForFinished(Timeout);

    return result;
}
