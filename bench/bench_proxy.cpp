// Framebuffer bytes per second a master receives through corlan-server's proxy, against the same
// client reading the same VNC server directly, through a splice(2) relay (the kernel moves the bytes
// from socket to socket through a pipe, no copy to user space) and through a plain copy relay (poll,
// read into one buffer, write it all out), both relays on a thread of this process between the same
// ends. The VNC server is a LibVNCServer server of 1920x1080 served by a thread of this process;
// corlan-server reaches it through the standalone plug-in. The client keeps full-screen raw updates
// in flight, so the screen needs not change; every update is checked to arrive whole (one raw
// rectangle of the screen, nothing in between). The paths take turns in short rounds, so that a
// change in the machine's load during the run weighs on all alike; each figure is the median over
// the rounds, each ratio the median of the ratios within a round. The whole comparison runs with and
// without the VNC server's update deferral. The relays' CPU time comes from /proc for corlan-server
// and from the relay thread's clock for the relays of this process.
//
// Usage: corlan-bench-proxy [seconds per path, default 5] [rounds, default 10]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CoreTestSupport.h"
#include "FeatureMessage.h"
#include "PrivateKey.h"
#include "ProcessFigures.h"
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
    return qint64(ProcessFigures::cpuSeconds(pid) * 1e9);
}

// A relay between a client and the VNC server on a thread of its own, in one of two ways: the
// plainest copy (poll, read into one fixed buffer, write it all out) or splice(2) through a pipe per
// direction, where the bytes never reach user space. Its CPU time is kept for the comparison.
class Relay
{
public:
    enum class Kind { Copy, Splice };

    Relay(Kind kind, quint16 vncServerPort) :
        m_kind(kind),
        m_vncServerPort(vncServerPort)
    {
        m_listener.listen(QHostAddress::LocalHost, 0);
    }

    ~Relay()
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
        m_thread = std::thread([this, clientFd, serverFd]() {
            // Qt left them non-blocking.
            for (const auto fd : {clientFd, serverFd}) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            }
            if (m_kind == Kind::Copy) {
                copy(clientFd, serverFd);
            } else {
                splice(clientFd, serverFd);
            }
            close(clientFd);
            close(serverFd);
        });
        return true;
    }

    qint64 cpuTime() const
    {
        return m_cpuTime;
    }

private:
    static constexpr size_t BufferSize = 256 * 1024;

    void takeCpuTime()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        m_cpuTime = qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }

    // Polls both ends and hands what arrived to move(from, to, direction), which returns false to stop.
    void relay(int clientFd, int serverFd, const std::function<bool(int, int, int)>& move)
    {
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
        while (!m_stop) {
            if (poll(fds, 2, 100) < 0) {
                break;
            }
            for (int i = 0; i < 2 && !m_stop; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) != 0 && !move(fds[i].fd, fds[1 - i].fd, i)) {
                    m_stop = true;
                }
            }
            takeCpuTime();
        }
    }

    void copy(int clientFd, int serverFd)
    {
        std::vector<char> buffer(BufferSize);
        relay(clientFd, serverFd, [&buffer](int from, int to, int) {
            const auto size = read(from, buffer.data(), buffer.size());
            if (size <= 0) {
                return false;
            }
            for (ssize_t written = 0; written < size;) {
                const auto result = write(to, buffer.data() + written, size_t(size - written));
                if (result <= 0) {
                    return false;
                }
                written += result;
            }
            return true;
        });
    }

    void splice(int clientFd, int serverFd)
    {
        // One pipe per direction, as large as an unprivileged process may make it.
        int pipes[2][2];
        if (pipe2(pipes[0], O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(pipes[1], O_CLOEXEC) != 0) {
            close(pipes[0][0]);
            close(pipes[0][1]);
            return;
        }
        size_t pipeSize = 1024 * 1024;
        for (auto& pipe : pipes) {
            const auto size = fcntl(pipe[1], F_SETPIPE_SZ, int(pipeSize));
            pipeSize = std::min(pipeSize, size_t(size > 0 ? size : fcntl(pipe[1], F_GETPIPE_SZ)));
        }
        relay(clientFd, serverFd, [&pipes, pipeSize](int from, int to, int direction) {
            // The pipe is empty at this point: all it takes in goes out before the next read.
            auto size = ::splice(from, nullptr, pipes[direction][1], nullptr, pipeSize, SPLICE_F_MOVE);
            if (size <= 0) {
                return false;
            }
            while (size > 0) {
                const auto moved = ::splice(pipes[direction][0], nullptr, to, nullptr, size_t(size), SPLICE_F_MOVE);
                if (moved < 0 && errno == EINTR) {
                    continue;
                }
                if (moved <= 0) {
                    return false;
                }
                size -= moved;
            }
            return true;
        });
        for (auto& pipe : pipes) {
            close(pipe[0]);
            close(pipe[1]);
        }
    }

    const Kind m_kind;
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

// The figures of one path over the rounds, one entry per round.
struct Series
{
    QList<double> rates;
    QList<double> millisecondsPerUpdate;
    QList<double> cpuMillisecondsPerMB;

    void add(const UpdateReader::Result& round)
    {
        rates.append(double(round.bytes) * 1e9 / double(round.nanoseconds));
        millisecondsPerUpdate.append(double(round.nanoseconds) / 1e6 / double(round.updates));
        cpuMillisecondsPerMB.append(double(round.cpuNanoseconds) / 1e6 / (double(round.bytes) / 1e6));
    }
};

// The ratio of two series round by round (both ran back to back, under much the same load), median
// and range as "0.93 (0.88..0.97)".
QString ratioText(const QList<double>& numerator, const QList<double>& denominator)
{
    QList<double> ratios;
    for (qsizetype i = 0; i < std::min(numerator.size(), denominator.size()); ++i) {
        if (denominator.at(i) > 0) {
            ratios.append(numerator.at(i) / denominator.at(i));
        }
    }
    if (ratios.isEmpty()) {
        return QStringLiteral("-");
    }
    const auto [low, high] = std::minmax_element(ratios.cbegin(), ratios.cend());
    return QStringLiteral("%1 (%2..%3)")
        .arg(ProcessFigures::median(ratios), 0, 'f', 2)
        .arg(*low, 0, 'f', 2)
        .arg(*high, 0, 'f', 2);
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;
    const auto rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 10;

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

    const auto connectThrough = [vncServerPort](Relay& relay, QTcpSocket& socket, VncClientProtocol& relayed) {
        socket.connectToHost(QHostAddress::LocalHost, relay.port());
        return socket.waitForConnected(Timeout) && relay.accept() && connectVnc(socket, relayed, relay.port());
    };
    Relay spliceRelay(Relay::Kind::Splice, vncServerPort);
    QTcpSocket spliceSocket;
    VncClientProtocol spliceProtocol(&spliceSocket, {});
    const auto spliceReady = connectThrough(spliceRelay, spliceSocket, spliceProtocol);

    Relay copyRelay(Relay::Kind::Copy, vncServerPort);
    QTcpSocket copySocket;
    VncClientProtocol copyProtocol(&copySocket, {});
    const auto copyReady = connectThrough(copyRelay, copySocket, copyProtocol);

    RawMaster master(RawMaster::Wait::Blocking);
    for (int attempt = 0; attempt < 100 && !master.connectTo(serverPort); ++attempt) {
        master.socket().abort();
        QThread::msleep(100);
    }
    const bool proxyReady = master.handshakeWithKey(QStringLiteral("bench"), *key);

    bool measured = directReady && spliceReady && copyReady && proxyReady;
    if (!measured) {
        fprintf(stderr, "could not connect (direct %d, splice relay %d, copy relay %d, proxy %d)\n", directReady,
                spliceReady, copyReady, proxyReady);
    }

    if (measured) {
        UpdateReader directReader(directSocket, protocol.framebufferWidth(), protocol.framebufferHeight());
        UpdateReader spliceReader(spliceSocket, spliceProtocol.framebufferWidth(), spliceProtocol.framebufferHeight());
        UpdateReader copyReader(copySocket, copyProtocol.framebufferWidth(), copyProtocol.framebufferHeight());
        const auto& serverInit = master.serverInit();
        UpdateReader proxiedReader(master.socket(), qFromBigEndian<quint16>(serverInit.constData()),
                                   qFromBigEndian<quint16>(serverInit.constData() + 2));
        const auto roundTime = std::max(100, seconds * 1000 / rounds);

        printf("%dx%d raw full updates, %d in flight, %d s each path in %d alternating rounds\n",
               screenSize.width(), screenSize.height(), RequestsInFlight, seconds, rounds);
        printf("peers: VNC server %s; splice and copy relays on kernel %s\n",
               qPrintable(ProcessFigures::packageVersions({QStringLiteral("libvncserver1")})),
               qPrintable(ProcessFigures::kernelRelease()));
        printf("load average at the start: %s (%d cores)\n", qPrintable(ProcessFigures::loadAverage()),
               QThread::idealThreadCount());

        // Unmeasured: the server program's start-up and the first updates' allocations.
        UpdateReader::Result warmUp;
        measured = directReader.measure(roundTime, warmUp) && spliceReader.measure(roundTime, warmUp) &&
                   copyReader.measure(roundTime, warmUp) && proxiedReader.measure(roundTime, warmUp);

        const auto viaRelay = [&](Relay& relay, UpdateReader& reader, Series& series) {
            UpdateReader::Result round;
            const auto cpu = relay.cpuTime();
            if (!reader.measure(roundTime, round) || round.updates == 0) {
                return false;
            }
            round.cpuNanoseconds = relay.cpuTime() - cpu;
            series.add(round);
            return true;
        };

        for (const auto deferral : {0, 5}) {
            vncServer.setDeferUpdateTime(deferral);
            Series direct;
            Series splice;
            Series copy;
            Series proxied;
            for (int round = 0; round < rounds && measured; ++round) {
                UpdateReader::Result directRound;
                measured = directReader.measure(roundTime, directRound) && directRound.updates > 0;
                if (measured) {
                    direct.add(directRound);
                }
                measured = measured && viaRelay(spliceRelay, spliceReader, splice) && viaRelay(copyRelay, copyReader, copy);
                UpdateReader::Result proxiedRound;
                const auto proxyCpu = processCpuTime(server.processId());
                measured = measured && proxiedReader.measure(roundTime, proxiedRound) && proxiedRound.updates > 0;
                if (measured) {
                    proxiedRound.cpuNanoseconds = processCpuTime(server.processId()) - proxyCpu;
                    proxied.add(proxiedRound);
                }
            }
            if (!measured) {
                fprintf(stderr, "measurement failed: an update did not arrive whole (rounds done: %lld)\n",
                        static_cast<long long>(proxied.rates.size()));
                break;
            }

            const auto rate = [](const Series& s) { return ProcessFigures::median(s.rates) / 1e6; };
            const auto perUpdate = [](const Series& s) { return ProcessFigures::median(s.millisecondsPerUpdate); };
            const auto cpuPerMB = [](const Series& s) { return ProcessFigures::median(s.cpuMillisecondsPerMB); };

            printf("\nVNC server update deferral %d ms (medians over %d rounds)\n", deferral, rounds);
            printf("direct to the VNC server: %7.1f MB/s, %6.2f ms per update\n", rate(direct), perUpdate(direct));
            printf("through a splice relay:   %7.1f MB/s, %6.2f ms per update, %.3f ms CPU per MB\n", rate(splice),
                   perUpdate(splice), cpuPerMB(splice));
            printf("through a copy relay:     %7.1f MB/s, %6.2f ms per update, %.3f ms CPU per MB\n", rate(copy),
                   perUpdate(copy), cpuPerMB(copy));
            printf("through corlan-server:    %7.1f MB/s, %6.2f ms per update, %.3f ms CPU per MB\n", rate(proxied),
                   perUpdate(proxied), cpuPerMB(proxied));
            printf("throughput proxy/direct %s, proxy/splice %s (target at least 0.9), proxy/copy %s, "
                   "splice/direct %s\n",
                   qPrintable(ratioText(proxied.rates, direct.rates)), qPrintable(ratioText(proxied.rates, splice.rates)),
                   qPrintable(ratioText(proxied.rates, copy.rates)), qPrintable(ratioText(splice.rates, direct.rates)));
            printf("CPU per MB proxy/splice %s (target at most 1.5), proxy/copy %s\n",
                   qPrintable(ratioText(proxied.cpuMillisecondsPerMB, splice.cpuMillisecondsPerMB)),
                   qPrintable(ratioText(proxied.cpuMillisecondsPerMB, copy.cpuMillisecondsPerMB)));
            printf("time added per update: proxy %.2f ms, splice %.2f ms, copy %.2f ms\n",
                   perUpdate(proxied) - perUpdate(direct), perUpdate(splice) - perUpdate(direct),
                   perUpdate(copy) - perUpdate(direct));
        }
        printf("load average at the end: %s\n", qPrintable(ProcessFigures::loadAverage()));
        result = measured ? 0 : 1;
    }
    directSocket.abort();
    spliceSocket.abort();
    copySocket.abort();
    master.socket().abort();

    server.terminate();
    server.waitForFinished(Timeout);

    return result;
}
