// The master's cost of watching a classroom: N computers in the directory, all reaching one
// corlan-server whose VNC server is a LibVNCServer server of 1920x1080 in this process whose whole
// screen changes every frame (60 per second). The master is the real corlan-master program (its
// window on the offscreen platform, default update interval, the internal directory with one
// location, every computer checked in the operator's settings); once every computer and the
// master's own session hold a connection that stays, its CPU time over the measuring time, its peak
// RSS and the bytes it read are taken from /proc/<pid>. Runs with 10 computers for scale and with
// 100 against the targets.
//
//   corlan-bench-monitoring [seconds] [computers...]     (defaults: 60, 10 100)
//   CORLAN_BENCH_MASTER_WRAPPER="valgrind --tool=massif" runs the master process under it.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "NetworkObject.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"
#include "VncTestServer.h"

namespace
{

constexpr int ConnectTimeout = 300000;
constexpr int FrameInterval = 16;
const QSize screenSize(1920, 1080);
const QUuid standaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));
// How long every connection of the master must stay before it counts as connected.
constexpr int StableConnectTime = 10000;

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A line of /proc/<pid>/status in KiB, e.g. "VmHWM".
qint64 statusKiB(qint64 pid, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QFile::ReadOnly)) {
        return 0;
    }
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key + ':'))) {
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

// The bytes the process has read so far, sockets included.
qint64 bytesRead(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QFile::ReadOnly)) {
        return 0;
    }
    for (const auto& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) {
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return 0;
}

// The process's TCP connections to the port that are established, by socket inode.
QSet<QByteArray> establishedConnections(qint64 pid, quint16 port)
{
    QSet<QByteArray> ownSockets;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const auto& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // Not QFile::symLinkTarget: it would make "socket:[inode]" a path below the folder.
        char target[64] = {};
        const auto length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof(target) - 1);
        const QByteArray link(target, int(qMax<ssize_t>(length, 0)));
        if (link.startsWith("socket:[") && link.endsWith(']')) {
            ownSockets.insert(link.mid(8, link.size() - 9));
        }
    }
    QSet<QByteArray> result;
    for (const auto* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QFile::ReadOnly)) {
            continue;
        }
        for (const auto& line : file.readAll().split('\n').mid(1)) {
            const auto fields = line.simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "01") {
                continue;
            }
            const auto remotePort = fields[2].mid(fields[2].indexOf(':') + 1).toUInt(nullptr, 16);
            if (remotePort == port && ownSockets.contains(fields[9])) {
                result.insert(fields[9]);
            }
        }
    }
    return result;
}

// The directory of the classroom (one location with the computers, all reaching the server) and the
// operator's settings with every computer checked, as corlan-master reads them.
bool storeClassroom(QCoreApplication& app, int computers, quint16 serverPort, const QString& userFolder)
{
    const auto locationUid = QUuid::createUuid();
    QJsonArray objects{QJsonObject{{QStringLiteral("Type"), int(NetworkObject::Type::Location)},
                                   {QStringLiteral("Uid"), locationUid.toString()},
                                   {QStringLiteral("Name"), QStringLiteral("Bench")}}};
    QJsonArray checked{locationUid.toString()};
    for (int i = 0; i < computers; ++i) {
        const auto uid = QUuid::createUuid();
        objects.append(QJsonObject{{QStringLiteral("Type"), int(NetworkObject::Type::Host)},
                                   {QStringLiteral("Uid"), uid.toString()},
                                   {QStringLiteral("Name"), QStringLiteral("pc%1").arg(i, 3, 10, QLatin1Char('0'))},
                                   {QStringLiteral("HostAddress"), QStringLiteral("127.0.0.1:%1").arg(serverPort)},
                                   {QStringLiteral("ParentUid"), locationUid.toString()}});
        checked.append(uid.toString());
    }
    {
        CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchMonitoring"));
        auto& configuration = *core.configuration();
        configuration.setUserConfigurationDirectory(userFolder);
        configuration.setValue(QStringLiteral("NetworkObjects"), objects, QStringLiteral("InternalDirectory"));
        configuration.store()->flush(&configuration);
    }
    QFile settings(QDir(userFolder).filePath(QStringLiteral("CorlanMaster.json")));
    const auto document = QJsonDocument(QJsonObject{
        {QStringLiteral("UI"),
         QJsonObject{{QStringLiteral("CheckedNetworkObjects"), QJsonObject{{QStringLiteral("JsonStoreArray"), checked}}}}}});
    return settings.open(QFile::WriteOnly | QFile::Truncate) && settings.write(document.toJson()) > 0;
}

// Starts corlan-master over the stored classroom, waits until every computer and its own session
// hold an established connection to the server that stays for StableConnectTime, then measures.
// Prints the table row; false when the master did not get there.
bool measureMaster(QCoreApplication& app, const QProcessEnvironment& environment, int computers, quint16 serverPort,
                   int seconds)
{
    QTemporaryDir userFolder;
    if (!storeClassroom(app, computers, serverPort, userFolder.path())) {
        fprintf(stderr, "could not store the classroom of %d computers\n", computers);
        return false;
    }

    QProcess master;
    master.setProcessEnvironment(environment);
    master.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    master.setStandardOutputFile(QProcess::nullDevice());
    const auto program = QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-master");
    // A wrapper for the master process, e.g. "valgrind --tool=massif", split at spaces.
    auto wrapper = qEnvironmentVariable("CORLAN_BENCH_MASTER_WRAPPER").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (wrapper.isEmpty()) {
        master.start(program, {});
    } else {
        const auto wrapperProgram = wrapper.takeFirst();
        master.start(wrapperProgram, wrapper + QStringList{program});
    }
    if (!master.waitForStarted()) {
        fprintf(stderr, "corlan-master did not start\n");
        return false;
    }
    const auto pid = master.processId();
    const auto stop = [&]() {
        master.terminate();
        if (!master.waitForFinished(30000)) {
            master.kill();
            master.waitForFinished();
        }
    };

    // The computers and the master's own session.
    const auto expected = computers + 1;
    QElapsedTimer connecting;
    connecting.start();
    QElapsedTimer stable;
    QSet<QByteArray> previous;
    qint64 connectedAfter = -1;
    while (connecting.elapsed() < ConnectTimeout && master.state() == QProcess::Running) {
        const auto current = establishedConnections(pid, serverPort);
        if (current.size() != expected || current != previous) {
            previous = current;
            stable.start();
        } else if (stable.elapsed() >= StableConnectTime) {
            connectedAfter = connecting.elapsed() - stable.elapsed();
            break;
        }
        master.waitForFinished(200);
    }
    if (connectedAfter < 0) {
        fprintf(stderr, "master with %d computers: %d of %d connections after %lld ms\n", computers,
                int(previous.size()), expected, static_cast<long long>(connecting.elapsed()));
        stop();
        return false;
    }

    QElapsedTimer measuring;
    measuring.start();
    const auto cpuBefore = ProcessFigures::cpuSeconds(pid);
    const auto bytesBefore = bytesRead(pid);
    master.waitForFinished(seconds * 1000);
    const auto cpu = ProcessFigures::cpuSeconds(pid) - cpuBefore;
    const auto received = bytesRead(pid) - bytesBefore;
    const auto measured = measuring.elapsed() / 1000.0;
    const auto rssKiB = statusKiB(pid, "VmHWM");
    const auto stillConnected = establishedConnections(pid, serverPort).size();
    const auto running = master.state() == QProcess::Running;
    stop();
    if (!running) {
        fprintf(stderr, "master with %d computers ended while measuring\n", computers);
        return false;
    }

    printf("%10d %12.1f %14.2f %10.2f %10.0f MiB %12.1f%s\n", computers, connectedAfter / 1000.0, cpu, cpu / measured,
           rssKiB / 1024.0, received / measured / (1024.0 * 1024.0),
           int(stillConnected) < expected ? "  (some connections dropped while measuring)" : "");
    if (computers == 100) {
        printf("%10s %12s %14s %10s %14s\n", "target", "", "", "<= 1.00", "< 1024 MiB");
        printf("%10s %12s %14s %10s %14s\n", "", "", "", cpu / measured <= 1.0 ? "met" : "MISSED",
               rssKiB < 1024 * 1024 ? "met" : "MISSED");
    }
    fflush(stdout);
    return true;
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 60;
    QList<int> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.append(qBound(1, QByteArray(argv[i]).toInt(), 126));
    }
    if (sizes.isEmpty()) {
        sizes = {10, 100};
    }

    if (!CoreTestSupport::writeKeyPair(QStringLiteral("bench"))) {
        fprintf(stderr, "could not write the key pair\n");
        return 1;
    }

    VncTestServer vncServer(screenSize);
    vncServer.fill(0x198cb3);
    std::atomic<bool> painting{true};
    std::thread painter([&]() {
        for (int phase = 0; painting; ++phase) {
            vncServer.paintGradient(phase);
            std::this_thread::sleep_for(std::chrono::milliseconds(FrameInterval));
        }
    });

    const auto serverPort = freePort();
    {
        CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchMonitoring"));
        auto& configuration = *core.configuration();
        configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
        configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
        configuration.setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
        configuration.setVncServerPlugin(standaloneVncServerUid);
        configuration.setCorlanServerPort(serverPort);
        configuration.setFeatureWorkerManagerPort(freePort());
        configuration.setLocalConnectOnly(true);
        configuration.setHideLocalComputer(false);
        configuration.setValue(QStringLiteral("ServerPort"), vncServer.port(), QStringLiteral("StandaloneVncServer"));
        configuration.store()->flush(&configuration);
    }

    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess server;
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-server"), {});

    QTcpSocket probe;
    bool listening = false;
    for (int attempt = 0; attempt < 300 && !listening; ++attempt) {
        probe.abort();
        probe.connectToHost(QHostAddress::LocalHost, serverPort);
        listening = probe.waitForConnected(100);
        if (!listening) {
            QThread::msleep(100);
        }
    }
    probe.abort();

    int result = listening ? 0 : 1;
    if (!listening) {
        fprintf(stderr, "corlan-server did not start\n");
    }

    printf("Master watching N computers on one corlan-server (1920x1080, every pixel changing every %d ms), "
           "default update interval, %d s measured once all are connected\n",
           FrameInterval, seconds);
    printf("%10s %12s %14s %10s %14s %12s\n", "computers", "connect [s]", "CPU [s]", "cores", "peak RSS", "read MiB/s");

    for (const auto computers : sizes) {
        if (result != 0) {
            break;
        }
        if (!measureMaster(app, environment, computers, serverPort, seconds)) {
            result = 1;
        }
    }

    server.terminate();
    if (!server.waitForFinished(30000)) {
        server.kill();
        server.waitForFinished();
    }
    painting = false;
    painter.join();
    return result;
}
