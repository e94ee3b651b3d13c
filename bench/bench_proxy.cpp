// Framebuffer bytes per second a master receives through corlan-server's proxy, against the same
// client reading the same VNC server directly and through a bare read/write relay (poll, read,
// write, one fixed buffer) between the same ends. The VNC server is a LibVNCServer server of
// 1920x1080 served by a thread of this process; corlan-server reaches it through the standalone
// plug-in. The client keeps full-screen raw updates in flight, so the screen needs not change; every
// update is checked to arrive whole (one raw rectangle of the screen, nothing in between). The paths
// take turns in short rounds, so that a change in the machine's load during the run weighs on all
// alike; the whole comparison runs with and without the VNC server's update deferral. The relays'
// CPU time comes from /proc for corlan-server and from the relay thread's clock for the bare relay.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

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
        qint64 updates{0};
        qint64 cpuNanoseconds{0};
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
        qint64 updates = 0;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            const auto received = readUpdate(Timeout);
            if (received < 0) {
                return false;
            }
            bytes += received;
            ++updates;
            m_socket.write(m_request);
        }
        result.bytes += bytes;
        result.nanoseconds += timer.nsecsElapsed();
        result.updates += updates;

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
            // The answer to a full-screen request covers the whole screen.
            return bytes - qint64(sizeof(header)) - 12 * rectangles == m_buffer.size() ? bytes : -1;
        }
    }

    QTcpSocket& m_socket;
    QByteArray m_request;
    QByteArray m_buffer;
};

// CPU time of a process (user and system) from /proc, in nanoseconds.
qint64 processCpuTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QFile::ReadOnly)) {
        return 0;
    }
    const auto text = stat.readAll();
    // The fields after the command name, which may hold spaces, in parentheses.
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const auto ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    return ticks * 1000000000LL / sysconf(_SC_CLK_TCK);
}

// The plainest relay between a client and the VNC server: poll, read into one fixed buffer, write
// it all out, on a thread of its own; its CPU time is kept for the comparison.
class BareRelay
{
public:
    explicit BareRelay(quint16 vncServerPort) :
        m_vncServerPort(vncServerPort)
    {
        m_listener.listen(QHostAddress::LocalHost, 0);
    }

    ~BareRelay()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    quint16 port() const
    {
        return m_listener.serverPort();
    }

    // Takes the client's connection once it is there and starts relaying.
    bool accept()
    {
        if (!m_listener.waitForNewConnection(Timeout)) {
            return false;
        }
        auto* client = m_listener.nextPendingConnection();
        auto* server = new QTcpSocket;
        server->connectToHost(QHostAddress::LocalHost, m_vncServerPort);
        if (!server->waitForConnected(Timeout)) {
            return false;
        }
        const auto clientFd = dup(int(client->socketDescriptor()));
        const auto serverFd = dup(int(server->socketDescriptor()));
        client->abort();
        server->abort();
        delete client;
        delete server;
        m_thread = std::thread([this, clientFd, serverFd]() { run(clientFd, serverFd); });
        return true;
    }

    qint64 cpuTime() const
    {
        return m_cpuTime;
    }

private:
    void run(int clientFd, int serverFd)
    {
        // Qt left them non-blocking.
        for (const auto fd : {clientFd, serverFd}) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        std::vector<char> buffer(256 * 1024);
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
        while (!m_stop) {
            if (poll(fds, 2, 100) < 0) {
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                const auto size = read(fds[i].fd, buffer.data(), buffer.size());
                if (size <= 0) {
                    m_stop = true;
                    break;
                }
                const auto target = fds[1 - i].fd;
                for (ssize_t written = 0; written < size;) {
                    const auto result = write(target, buffer.data() + written, size_t(size - written));
                    if (result <= 0) {
                        m_stop = true;
                        break;
                    }
                    written += result;
                }
            }
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            m_cpuTime = qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
        }
        close(clientFd);
        close(serverFd);
    }

    const quint16 m_vncServerPort;
    QTcpServer m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_cpuTime{0};
};

// A plain RFB client over a socket, through its handshake.
bool connectVnc(QTcpSocket& socket, VncClientProtocol& protocol, quint16 port)
{
    for (int attempt = 0; attempt < 100 && socket.state() != QAbstractSocket::ConnectedState; ++attempt) {
        socket.abort();
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(Timeout)) {
            QThread::msleep(100);
        }
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        return false;
    }
    protocol.start();
    while (protocol.state() != VncClientProtocol::Running && socket.waitForReadyRead(Timeout)) {
        while (protocol.read()) {
        }
    }
    return protocol.state() == VncClientProtocol::Running;
}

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
    const auto directReady = connectVnc(directSocket, protocol, vncServerPort);

    BareRelay bareRelay(vncServerPort);
    QTcpSocket bareSocket;
    VncClientProtocol bareProtocol(&bareSocket, {});
    bareSocket.connectToHost(QHostAddress::LocalHost, bareRelay.port());
    const auto bareReady = bareSocket.waitForConnected(Timeout) && bareRelay.accept() &&
                           connectVnc(bareSocket, bareProtocol, bareRelay.port());

    RawMaster master(RawMaster::Wait::Blocking);
    for (int attempt = 0; attempt < 100 && !master.connectTo(serverPort); ++attempt) {
        master.socket().abort();
        QThread::msleep(100);
    }
    const bool proxyReady = master.handshakeWithKey(QStringLiteral("bench"), *key);

    bool measured = directReady && bareReady && proxyReady;
    if (!measured) {
        fprintf(stderr, "could not connect (direct %d, bare relay %d, proxy %d)\n", directReady, bareReady, proxyReady);
    }

    if (measured) {
        UpdateReader directReader(directSocket, protocol.framebufferWidth(), protocol.framebufferHeight());
        UpdateReader bareReader(bareSocket, bareProtocol.framebufferWidth(), bareProtocol.framebufferHeight());
        const auto& serverInit = master.serverInit();
        UpdateReader proxiedReader(master.socket(), qFromBigEndian<quint16>(serverInit.constData()),
                                   qFromBigEndian<quint16>(serverInit.constData() + 2));
        const auto roundTime = seconds * 1000 / Rounds;

        printf("%dx%d raw full updates, %d in flight, %d s each path in %d alternating rounds\n",
               screenSize.width(), screenSize.height(), RequestsInFlight, seconds, Rounds);

        // Unmeasured: the server program's start-up and the first updates' allocations.
        UpdateReader::Result warmUp;
        measured = directReader.measure(roundTime, warmUp) && bareReader.measure(roundTime, warmUp) &&
                   proxiedReader.measure(roundTime, warmUp);

        for (const auto deferral : {0, 5}) {
            vncServer.setDeferUpdateTime(deferral);
            UpdateReader::Result direct;
            UpdateReader::Result bare;
            UpdateReader::Result proxied;
            for (int round = 0; round < Rounds && measured; ++round) {
                measured = directReader.measure(roundTime, direct);
                const auto bareCpu = bareRelay.cpuTime();
                measured = measured && bareReader.measure(roundTime, bare);
                bare.cpuNanoseconds += bareRelay.cpuTime() - bareCpu;
                const auto proxyCpu = processCpuTime(server.processId());
                measured = measured && proxiedReader.measure(roundTime, proxied);
                proxied.cpuNanoseconds += processCpuTime(server.processId()) - proxyCpu;
            }
            if (!measured || direct.bytes == 0 || bare.bytes == 0 || proxied.bytes == 0) {
                fprintf(stderr, "measurement failed: an update did not arrive whole (%lld %lld %lld updates)\n",
                        direct.updates, bare.updates, proxied.updates);
                measured = false;
                break;
            }

            const auto rate = [](const UpdateReader::Result& r) { return double(r.bytes) * 1e9 / double(r.nanoseconds); };
            const auto perUpdate = [](const UpdateReader::Result& r) { return double(r.nanoseconds) / 1e6 / double(r.updates); };
            const auto cpuPerMB = [](const UpdateReader::Result& r) { return double(r.cpuNanoseconds) / 1e6 / (double(r.bytes) / 1e6); };

            printf("\nVNC server update deferral %d ms\n", deferral);
            printf("direct to the VNC server: %7.1f MB/s, %6.2f ms per update\n", rate(direct) / 1e6, perUpdate(direct));
            printf("through a bare relay:     %7.1f MB/s, %6.2f ms per update, %.3f ms CPU per MB\n", rate(bare) / 1e6,
                   perUpdate(bare), cpuPerMB(bare));
            printf("through corlan-server:    %7.1f MB/s, %6.2f ms per update, %.3f ms CPU per MB\n", rate(proxied) / 1e6,
                   perUpdate(proxied), cpuPerMB(proxied));
            printf("throughput: proxy/direct %.1f %%, proxy/bare relay %.1f %% (target: at least 97 %%)\n",
                   rate(proxied) * 100 / rate(direct), rate(proxied) * 100 / rate(bare));
            printf("CPU per MB: proxy/bare relay %.2f (target: at most 1.1)\n", cpuPerMB(proxied) / cpuPerMB(bare));
            printf("time added per update: proxy %.2f ms, bare relay %.2f ms\n", perUpdate(proxied) - perUpdate(direct),
                   perUpdate(bare) - perUpdate(direct));
        }
        result = measured ? 0 : 1;
    }
    directSocket.abort();
    bareSocket.abort();
    master.socket().abort();

    server.terminate();
    server.waitForFinished(Timeout);

    return result;
}
