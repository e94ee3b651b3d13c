// The master's cost of watching a classroom where every computer is a computer of its own: each
// one is a real corlan-server process (its own configuration folder and ports) whose VNC server is
// the standalone plug-in reaching a LibVNCServer screen of 640x480, repainted in full 10 times a
// second. The screens live in helper processes of this bench, 100 each: LibVNCServer waits with
// select(), whose descriptor sets end at 1023, so one process cannot serve a classroom of 400.
// The real corlan-master (offscreen platform, no display needed, default update interval, the
// internal directory with one location, every computer checked in the operator's settings, a
// 1920x1080 screen) watches them. Once every computer and the master's own session hold a
// connection that stays, the bench takes over the measuring time: the master's CPU, its RSS
// (median of samples = steady, VmHWM = peak), its wake-ups (context switches of all its threads,
// from /proc/<pid>/task/*/status) per computer and second, the bytes it read, and the CPU of all
// servers. The master runs on the last two processors the bench may use, the screens and servers
// on the others; the table says how often each watched screen really changed (pictures/s/c), which
// falls below 10 where the machine cannot paint and scale that many: the master asks each computer
// for a picture a second (its default update interval), so a screen that changes at least that
// often still gives it a new picture each time. Each round starts a fresh master; the table holds
// the medians of the rounds. The master's CPU at 100 computers is compared with the master from
// before its painting and directory walks were made cheaper: measured in the same run, round by
// round beside ours, when an earlier build's corlan-master is given, else the figure recorded for
// it (see BaselineCoresAt100), which depends on how busy the machine was and how dear a thread's
// wake-up is there.
//
//   corlan-bench-monitoring [seconds] [rounds] [computers...]     (defaults: 20, 3, 25 50 100 200 400)
//   CORLAN_BENCH_MASTER_WRAPPER="valgrind --tool=callgrind" runs the master process under it.
//   CORLAN_BENCH_MONITORING_BEFORE=<path of an earlier build's corlan-master> measures it at 100.
//   CORLAN_BENCH_MONITORING_BASELINE=<cores> replaces the recorded figure of 100 computers.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <linux/close_range.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "BenchServerSettings.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "NetworkObject.h"
#include "ProcessFigures.h"
#include "ResidentSet.h"
#include "TestEnvironment.h"
#include "VncTestServer.h"

namespace
{

constexpr int ConnectTimeout = 600000;
constexpr int FramesPerSecond = 10;
const QSize screenSize(640, 480);
// How long every connection of the master must stay before it counts as connected.
constexpr int StableConnectTime = 10000;
constexpr int SampleInterval = 250;
// A screen holds two descriptors (listening and its client), far below select()'s 1024.
constexpr int ScreensPerHelper = 100;
const auto ScreensOption = QByteArrayLiteral("--screens");
const auto PicturesRequest = QByteArrayLiteral("pictures");
// The master's CPU (cores) at 100 computers before its label and thumbnail caches and the
// directory's parent map: median of 3 rounds of 20 s on an 8-core machine shared with other
// builds (load average 53-79; steady RSS 147 MiB, peak 186 MiB, 23.9 wake-ups/s per computer).
constexpr double BaselineCoresAt100 = 0.324;

// A port nobody listens on, below the range the kernel hands out for outgoing connections: with
// hundreds of servers and their connections, a port from that range is soon taken again.
quint16 freePort()
{
    static quint16 next = quint16(15000 + QRandomGenerator::global()->bounded(10000));
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto port = next;
        next = next >= 32000 ? 15000 : quint16(next + 1);
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, port)) {
            return port;
        }
    }
    return 0;
}

QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray{};
}

// A line of a /proc file of "key: value" lines as a number (the first word after the colon).
qint64 statusValue(const QByteArray& status, const QByteArray& key)
{
    for (const auto& line : status.split('\n')) {
        if (line.startsWith(QByteArray(key + ':'))) {
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

// The bytes the process has read so far, sockets included.
qint64 bytesRead(qint64 pid)
{
    return statusValue(readProcFile(QStringLiteral("/proc/%1/io").arg(pid)), "rchar");
}

// The process's established TCP connections to any of the ports, by socket inode.
QSet<QByteArray> establishedConnections(qint64 pid, const QSet<quint16>& ports)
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
        const auto text = readProcFile(QString::fromLatin1(table));
        for (const auto& line : text.split('\n').mid(1)) {
            const auto fields = line.simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "01") {
                continue;
            }
            const auto remotePort = quint16(fields[2].mid(fields[2].indexOf(':') + 1).toUInt(nullptr, 16));
            if (ports.contains(remotePort) && ownSockets.contains(fields[9])) {
                result.insert(fields[9]);
            }
        }
    }
    return result;
}

// A bench stopped midway (Ctrl+C, a time limit) never runs its destructors: without this, the
// master and hundreds of servers would stay behind and weigh on every later measurement. The
// processes are started by the main thread, whose end is the bench's. Nor do they inherit the
// bench's own descriptors (its pipes to the servers are not closed on exec): the master would hold
// descriptors it does not hold where it is deployed. With processors given, the process runs on
// those only.
void endWithBench(QProcess& process, const cpu_set_t* processors = nullptr)
{
    const auto bench = ::getpid();
    const auto chosen = processors != nullptr;
    const auto set = chosen ? *processors : cpu_set_t{};
    process.setChildProcessModifier([bench, chosen, set] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A bench that ended before the line above sends no signal any more.
        if (::getppid() != bench) {
            ::_exit(1);
        }
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        if (chosen) {
            ::sched_setaffinity(0, sizeof(set), &set);
        }
    });
}

// The processors the bench may use, split: the master gets the last two to itself, the screens and
// servers the others. Hundreds of screens need more than the machine has (LibVNCServer scales each
// picture for its server as it is painted, as a student's computer would), and the master is what
// is measured: on processors shared with them it would wait for its turn and do less.
struct Processors
{
    cpu_set_t master;
    cpu_set_t peers;
    int masterCount{0};
    int peerCount{0};
    bool shared{true};
};

Processors splitProcessors()
{
    Processors result{};
    cpu_set_t all;
    CPU_ZERO(&all);
    CPU_ZERO(&result.master);
    CPU_ZERO(&result.peers);
    if (::sched_getaffinity(0, sizeof(all), &all) != 0) {
        return result;
    }
    QList<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            processors.append(cpu);
        }
    }
    constexpr int MasterProcessors = 2;
    // With fewer than four there is nothing to split: everybody shares them.
    result.shared = processors.size() < 2 * MasterProcessors;
    for (int i = 0; i < processors.size(); ++i) {
        const auto forMaster = result.shared || i >= processors.size() - MasterProcessors;
        const auto forPeers = result.shared || !forMaster;
        if (forMaster) {
            CPU_SET(processors[i], &result.master);
            ++result.masterCount;
        }
        if (forPeers) {
            CPU_SET(processors[i], &result.peers);
            ++result.peerCount;
        }
    }
    return result;
}

void stopProcess(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
    }
}

// What one computer is made of: its screen in a helper process and its server process.
struct BenchComputer
{
    int screenPort{0};
    quint16 serverPort{0};
    QString configurationFolder;
    std::unique_ptr<QProcess> server;
};

// Writes the machine-wide settings a corlan-server (or the master) reads into the folder.
void storeSettings(QCoreApplication& app, const QString& folder, quint16 serverPort, int vncPort)
{
    qputenv("CORLAN_SYSTEM_CONFIG_DIR", QFile::encodeName(folder));
    CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchMonitoring"));
    auto& configuration = *core.configuration();
    setBenchServerSettings(configuration, serverPort, freePort(), vncPort);
    configuration.setHideLocalComputer(false);
    configuration.store()->flush(&configuration);
}

// The directory of the classroom (one location with the computers, each reaching its server) and
// the operator's settings with every computer checked, as corlan-master reads them.
bool storeClassroom(QCoreApplication& app, const std::vector<BenchComputer>& computers, int count,
                    const QString& systemFolder, const QString& userFolder)
{
    const auto locationUid = QUuid::createUuid();
    QJsonArray objects{QJsonObject{{QStringLiteral("Type"), int(NetworkObject::Type::Location)},
                                   {QStringLiteral("Uid"), locationUid.toString()},
                                   {QStringLiteral("Name"), QStringLiteral("Bench")}}};
    QJsonArray checked{locationUid.toString()};
    for (int i = 0; i < count; ++i) {
        const auto uid = QUuid::createUuid();
        objects.append(QJsonObject{{QStringLiteral("Type"), int(NetworkObject::Type::Host)},
                                   {QStringLiteral("Uid"), uid.toString()},
                                   {QStringLiteral("Name"), QStringLiteral("pc%1").arg(i, 3, 10, QLatin1Char('0'))},
                                   {QStringLiteral("HostAddress"),
                                    QStringLiteral("127.0.0.1:%1").arg(computers[size_t(i)].serverPort)},
                                   {QStringLiteral("ParentUid"), locationUid.toString()}});
        checked.append(uid.toString());
    }
    {
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", QFile::encodeName(systemFolder));
        CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchMonitoring"));
        auto& configuration = *core.configuration();
        configuration.setUserConfigurationDirectory(userFolder);
        configuration.setValue(QStringLiteral("NetworkObjects"), objects, QStringLiteral("InternalDirectory"));
        configuration.store()->flush(&configuration);
    }
    QFile settings(QDir(userFolder).filePath(QStringLiteral("CorlanMaster.json")));
    const QJsonObject checkedObjects{{QStringLiteral("JsonStoreArray"), checked}};
    const auto document = QJsonDocument(
        QJsonObject{{QStringLiteral("UI"), QJsonObject{{QStringLiteral("CheckedNetworkObjects"), checkedObjects}}}});
    return settings.open(QFile::WriteOnly | QFile::Truncate) && settings.write(document.toJson()) > 0;
}

struct Round
{
    double connectSeconds{0};
    double masterCores{0};
    // The master's main thread, where it paints and keeps its models.
    double guiCores{0};
    double steadyRssMiB{0};
    double peakRssMiB{0};
    double wakeupsPerComputer{0};
    double serverCoresPerComputer{0};
    double readMiBPerSecond{0};
    // How often each screen of the classroom changed while measured.
    double picturesPerScreen{0};
    bool dropped{false};
};

// The median of one figure over rounds.
double medianOf(const QList<Round>& rounds, double Round::*figure)
{
    QList<double> values;
    for (const auto& round : rounds) {
        values.append(round.*figure);
    }
    return ProcessFigures::median(values);
}

// One round: a fresh master over the classroom of the first count computers, measured once every
// connection stays. False when the master did not get there or ended.
bool measureRound(QCoreApplication& app, const QProcessEnvironment& environment, const QString& systemFolder,
                  const std::vector<BenchComputer>& computers, int count, int seconds, const QString& program,
                  const cpu_set_t& processors, const std::function<qint64()>& picturesPainted, Round& round)
{
    QTemporaryDir userFolder;
    if (!storeClassroom(app, computers, count, systemFolder, userFolder.path())) {
        fprintf(stderr, "could not store the classroom of %d computers\n", count);
        return false;
    }
    QSet<quint16> ports;
    for (int i = 0; i < count; ++i) {
        ports.insert(computers[size_t(i)].serverPort);
    }

    QProcess master;
    master.setProcessEnvironment(environment);
    master.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    master.setStandardOutputFile(QProcess::nullDevice());
    endWithBench(master, &processors);
    // A wrapper for the master process, e.g. "valgrind --tool=callgrind", split at spaces.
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

    // The computers and the master's own session (its settings name the first server).
    const auto expected = count + 1;
    QElapsedTimer connecting;
    connecting.start();
    QElapsedTimer stable;
    QSet<QByteArray> previous;
    qint64 connectedAfter = -1;
    while (connecting.elapsed() < ConnectTimeout && master.state() == QProcess::Running) {
        const auto current = establishedConnections(pid, ports);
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
        fprintf(stderr, "master with %d computers: %d of %d connections after %lld ms\n", count, int(previous.size()),
                expected, static_cast<long long>(connecting.elapsed()));
        stopProcess(master);
        return false;
    }

    const auto serversCpu = [&]() {
        double sum = 0;
        for (int i = 0; i < count; ++i) {
            sum += ProcessFigures::cpuSeconds(computers[size_t(i)].server->processId());
        }
        return sum;
    };

    QElapsedTimer measuring;
    measuring.start();
    const auto cpuBefore = ProcessFigures::cpuSeconds(pid);
    const auto guiBefore = ProcessFigures::threadCpuSeconds(pid, pid);
    const auto switchesBefore = ProcessFigures::contextSwitches(pid);
    const auto bytesBefore = bytesRead(pid);
    const auto serversBefore = serversCpu();
    const auto picturesBefore = picturesPainted();
    QList<double> rssSamples;
    while (measuring.elapsed() < seconds * 1000 && master.state() == QProcess::Running) {
        master.waitForFinished(SampleInterval);
        rssSamples.append(double(residentSetKiB(pid)) / 1024.0);
    }
    const auto cpu = ProcessFigures::cpuSeconds(pid) - cpuBefore;
    const auto gui = ProcessFigures::threadCpuSeconds(pid, pid) - guiBefore;
    const auto switches = ProcessFigures::contextSwitches(pid) - switchesBefore;
    const auto received = bytesRead(pid) - bytesBefore;
    const auto servers = serversCpu() - serversBefore;
    const auto pictures = picturesPainted() - picturesBefore;
    const auto measured = double(measuring.elapsed()) / 1000.0;
    const auto peakKiB = residentSetKiB(pid, "VmHWM");
    const auto stillConnected = establishedConnections(pid, ports).size();
    const auto running = master.state() == QProcess::Running;
    stopProcess(master);
    if (!running) {
        fprintf(stderr, "master with %d computers ended while measuring\n", count);
        return false;
    }

    round.connectSeconds = double(connectedAfter) / 1000.0;
    round.masterCores = cpu / measured;
    round.guiCores = gui / measured;
    round.steadyRssMiB = ProcessFigures::median(rssSamples);
    round.peakRssMiB = double(peakKiB) / 1024.0;
    round.wakeupsPerComputer = double(switches) / measured / count;
    round.serverCoresPerComputer = servers / measured / count;
    round.readMiBPerSecond = double(received) / measured / (1024.0 * 1024.0);
    round.picturesPerScreen = double(pictures) / measured / count;
    round.dropped = int(stillConnected) < expected;
    return true;
}

// The helper's part: serves the screens of computers first .. first + count - 1 and prints their
// ports on one line. The screens of the classroom being watched change: each number it reads is the
// number of computers there; the screens of the others stand still, so that a small classroom is
// measured on a machine that is no busier than for that classroom. Asked for "pictures", it tells
// how many its screens have painted so far. Its input's end ends it.
int serveScreens(int first, int count)
{
    std::vector<std::unique_ptr<VncTestServer>> screens;
    QByteArray ports;
    for (int i = 0; i < count; ++i) {
        screens.push_back(std::make_unique<VncTestServer>(screenSize));
        screens.back()->paintGradient(first + i);
        screens.back()->animate(0);
        ports += QByteArray::number(screens.back()->port()) + ' ';
    }
    printf("%s\n", ports.trimmed().constData());
    fflush(stdout);

    QFile input;
    if (input.open(STDIN_FILENO, QFile::ReadOnly)) {
        for (QByteArray line; !(line = input.readLine()).isEmpty();) {
            if (line.trimmed() == PicturesRequest) {
                qint64 pictures = 0;
                for (const auto& screen : screens) {
                    pictures += screen->picturesPainted();
                }
                printf("%lld\n", static_cast<long long>(pictures));
                fflush(stdout);
                continue;
            }
            const auto watched = line.trimmed().toInt();
            for (int i = 0; i < count; ++i) {
                screens[size_t(i)]->animate(first + i < watched ? FramesPerSecond : 0, first + i);
            }
        }
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == ScreensOption) {
        QCoreApplication app(argc, argv);
        return serveScreens(QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    }
    TestEnvironment::isolate();
    // Every computer holds a listening socket, a client and its server's pipes here.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A teacher's screen, so the master's window (the whole screen on a first start) shows the room.
    TestEnvironment::useOffscreenScreens(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1920,
        "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    QCoreApplication app(argc, argv);
    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 20;
    const auto rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 3;
    QList<int> sizes;
    for (int i = 3; i < argc; ++i) {
        sizes.append(qBound(1, QByteArray(argv[i]).toInt(), 1000));
    }
    if (sizes.isEmpty()) {
        sizes = {25, 50, 100, 200, 400};
    }
    const auto largest = *std::max_element(sizes.cbegin(), sizes.cend());
    auto baseline = BaselineCoresAt100;
    if (qEnvironmentVariableIsSet("CORLAN_BENCH_MONITORING_BASELINE")) {
        baseline = qEnvironmentVariable("CORLAN_BENCH_MONITORING_BASELINE").toDouble();
    }
    const auto program = QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-master");
    const auto earlierProgram = qEnvironmentVariable("CORLAN_BENCH_MONITORING_BEFORE");
    if (!earlierProgram.isEmpty() && !QFileInfo(earlierProgram).isExecutable()) {
        fprintf(stderr, "no earlier master to run at %s\n", qPrintable(earlierProgram));
        return 1;
    }

    if (!CoreTestSupport::writeKeyPair(QStringLiteral("bench"))) {
        fprintf(stderr, "could not write the key pair\n");
        return 1;
    }

    const auto systemFolder = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    QTemporaryDir serverFolders;
    std::vector<BenchComputer> computers(static_cast<size_t>(largest));
    const auto processors = splitProcessors();
    std::vector<std::unique_ptr<QProcess>> screenHelpers;
    for (int first = 0; first < largest; first += ScreensPerHelper) {
        auto helper = std::make_unique<QProcess>();
        helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithBench(*helper, &processors.peers);
        const auto count = qMin(ScreensPerHelper, largest - first);
        helper->start(QCoreApplication::applicationFilePath(),
                      {QString::fromLatin1(ScreensOption), QString::number(first), QString::number(count)});
        QElapsedTimer starting;
        starting.start();
        while (!helper->canReadLine() && helper->state() != QProcess::NotRunning && starting.elapsed() < 60000) {
            helper->waitForReadyRead(1000);
        }
        const auto ports = helper->readLine().simplified().split(' ');
        if (ports.size() != count) {
            fprintf(stderr, "the helper for screens %d to %d did not start them\n", first, first + count - 1);
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            computers[size_t(first + i)].screenPort = ports[i].toInt();
        }
        screenHelpers.push_back(std::move(helper));
    }
    for (int i = 0; i < largest; ++i) {
        auto& computer = computers[size_t(i)];
        computer.serverPort = freePort();
        computer.configurationFolder = serverFolders.filePath(QString::number(i));
        QDir().mkpath(computer.configurationFolder);
        storeSettings(app, computer.configurationFolder, computer.serverPort, computer.screenPort);
    }

    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), qEnvironmentVariable("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), systemFolder);

    int result = 0;
    const auto startServer = [&](BenchComputer& computer) {
        auto serverEnvironment = environment;
        serverEnvironment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), computer.configurationFolder);
        computer.server = std::make_unique<QProcess>();
        computer.server->setProcessEnvironment(serverEnvironment);
        // Their start-up complaints about the missing session would bury the table.
        computer.server->setStandardOutputFile(QProcess::nullDevice());
        computer.server->setStandardErrorFile(computer.configurationFolder + QStringLiteral("/server.log"));
        endWithBench(*computer.server, &processors.peers);
        computer.server->start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-server"), {});
    };
    for (auto& computer : computers) {
        startServer(computer);
    }
    for (auto& computer : computers) {
        QTcpSocket probe;
        bool listening = false;
        int starts = 1;
        for (int attempt = 0; attempt < 600 && !listening; ++attempt) {
            probe.abort();
            probe.connectToHost(QHostAddress::LocalHost, computer.serverPort);
            listening = probe.waitForConnected(100);
            if (!listening && computer.server->state() == QProcess::NotRunning && starts < 3) {
                // A port taken by someone else meanwhile: start again on fresh ones.
                QFile log(computer.configurationFolder + QStringLiteral("/server.log"));
                fprintf(stderr, "corlan-server on port %d ended: %s\n", computer.serverPort,
                        log.open(QFile::ReadOnly) ? log.readAll().right(400).constData() : "");
                computer.serverPort = freePort();
                storeSettings(app, computer.configurationFolder, computer.serverPort, computer.screenPort);
                startServer(computer);
                ++starts;
            } else if (!listening) {
                // Returns early when the server ends, which the next attempt sees.
                computer.server->waitForFinished(100);
            }
        }
        probe.abort();
        if (!listening) {
            fprintf(stderr, "corlan-server on port %d did not start\n", computer.serverPort);
            result = 1;
            break;
        }
    }
    // The master's own settings: its session is the first computer's server.
    storeSettings(app, systemFolder, computers[0].serverPort, computers[0].screenPort);
    qputenv("CORLAN_SYSTEM_CONFIG_DIR", QFile::encodeName(systemFolder));

    printf("Master watching N computers, each its own corlan-server with a LibVNCServer screen of %dx%d "
           "repainted in full %d times a second; default update interval, offscreen 1920x1080 screen; %d s "
           "measured once all are connected, medians of %d rounds; %s; load average before: %s\n",
           screenSize.width(), screenSize.height(), FramesPerSecond, seconds, rounds,
           processors.shared ? qPrintable(QStringLiteral("master, screens and servers share %1 processors")
                                              .arg(processors.masterCount))
                             : qPrintable(QStringLiteral("the master on %1 processors of its own, screens and "
                                                         "servers on %2")
                                              .arg(processors.masterCount)
                                              .arg(processors.peerCount)),
           qPrintable(ProcessFigures::loadAverage()));
    printf("%9s %11s %12s %10s %12s %12s %16s %16s %11s %12s\n", "computers", "connect [s]", "master cores",
           "GUI cores", "steady RSS", "peak RSS", "wake-ups/s/comp", "server cores/c", "read MiB/s", "pictures/s/c");

    const auto printRow = [](const QString& label, const QList<Round>& measured) {
        const auto column = [&](double Round::*figure) { return medianOf(measured, figure); };
        const auto dropped =
            std::any_of(measured.cbegin(), measured.cend(), [](const Round& round) { return round.dropped; });
        printf("%9s %11.1f %12.3f %10.3f %8.0f MiB %8.0f MiB %16.1f %16.4f %11.2f %12.1f%s\n", qPrintable(label),
               column(&Round::connectSeconds), column(&Round::masterCores), column(&Round::guiCores),
               column(&Round::steadyRssMiB), column(&Round::peakRssMiB), column(&Round::wakeupsPerComputer),
               column(&Round::serverCoresPerComputer), column(&Round::readMiBPerSecond),
               column(&Round::picturesPerScreen), dropped ? "  (some connections dropped while measuring)" : "");
        fflush(stdout);
    };

    const std::function<qint64()> picturesPainted = [&screenHelpers]() {
        qint64 pictures = 0;
        for (auto& helper : screenHelpers) {
            helper->write(PicturesRequest + '\n');
            helper->waitForBytesWritten();
            while (!helper->canReadLine() && helper->waitForReadyRead(10000)) {
            }
            pictures += helper->readLine().trimmed().toLongLong();
        }
        return pictures;
    };

    QList<Round> at100;
    QList<Round> earlierAt100;
    for (const auto count : sizes) {
        // At 100 computers an earlier master, when given, takes its turn after ours in every round,
        // so that both meet the machine as it is then.
        const auto compared = count == 100 && !earlierProgram.isEmpty();
        for (auto& helper : screenHelpers) {
            helper->write(QByteArray::number(count) + '\n');
            helper->waitForBytesWritten();
        }
        QList<Round> measured;
        QList<Round> earlier;
        for (int r = 0; r < rounds && result == 0; ++r) {
            Round round;
            Round earlierRound;
            const auto measure = [&](const QString& master, Round& into) {
                return measureRound(app, environment, systemFolder, computers, count, seconds, master,
                                    processors.master, picturesPainted, into);
            };
            if (!measure(program, round) || (compared && !measure(earlierProgram, earlierRound))) {
                result = 1;
                break;
            }
            measured.append(round);
            if (compared) {
                earlier.append(earlierRound);
            }
        }
        if (result != 0) {
            break;
        }
        printRow(QString::number(count), measured);
        if (compared) {
            printRow(QStringLiteral("earlier"), earlier);
        }
        if (count == 100) {
            at100 = measured;
            earlierAt100 = earlier;
        }
    }

    if (!at100.isEmpty() && !earlierAt100.isEmpty()) {
        const auto ratio = medianOf(at100, &Round::masterCores) / medianOf(earlierAt100, &Round::masterCores);
        const auto guiRatio = medianOf(at100, &Round::guiCores) / medianOf(earlierAt100, &Round::guiCores);
        printf("master cores at 100 computers against the earlier master (%s) in the same rounds: %.2fx "
               "(GUI thread %.2fx), target <= 0.50x: %s\n",
               qPrintable(earlierProgram), ratio, guiRatio, ratio <= 0.5 ? "met" : "MISSED");
    } else if (!at100.isEmpty() && baseline > 0) {
        const auto ratio = medianOf(at100, &Round::masterCores) / baseline;
        printf("master cores at 100 computers against the figure recorded before (%.3f): %.2fx, target <= 0.50x: %s\n",
               baseline, ratio, ratio <= 0.5 ? "met" : "MISSED");
    }
    printf("load average after: %s\n", qPrintable(ProcessFigures::loadAverage()));

    for (auto& computer : computers) {
        if (computer.server) {
            computer.server->terminate();
        }
    }
    for (auto& computer : computers) {
        if (computer.server && !computer.server->waitForFinished(30000)) {
            computer.server->kill();
            computer.server->waitForFinished();
        }
    }
    for (auto& helper : screenHelpers) {
        // Their end of input is their sign to stop.
        helper->closeWriteChannel();
        if (!helper->waitForFinished(30000)) {
            stopProcess(*helper);
        }
    }
    return result;
}
