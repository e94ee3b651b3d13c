// The master's cost of watching a classroom: N computers in the directory, all reaching one
// corlan-server whose VNC server is a LibVNCServer server of 1920x1080 in this process whose whole
// screen changes every frame (60 per second). The master side (the master object and a shown
// monitoring widget on the offscreen platform, at the default update interval) runs as a process of
// its own; once every computer is Connected its CPU time over the measuring time and its peak RSS
// are read from /proc. Runs with 10 computers for scale and with 100 against the targets.
//
//   corlan-bench-monitoring [seconds] [computers...]     (defaults: 60, 10 100)
//   CORLAN_BENCH_MASTER_WRAPPER="gdb -batch -ex run -ex bt --args" runs the master process under it.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "ComputerControlListModel.h"
#include "ComputerManager.h"
#include "ComputerMonitoringWidget.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "LbxPairing.h"
#include "MasterServerSupport.h"
#include "MasterTestSupport.h"
#include "TestEnvironment.h"
#include "VncTestServer.h"

namespace
{

constexpr int ConnectTimeout = 300000;
constexpr int FrameInterval = 16;
const QSize screenSize(1920, 1080);
const QUuid standaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));
const char* const MasterSwitch = "--master";

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// User plus system CPU time of this process in seconds.
double cpuSeconds()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QFile::ReadOnly)) {
        return 0;
    }
    const auto text = stat.readAll();
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / sysconf(_SC_CLK_TCK);
}

// A line of /proc/self/status in KiB, e.g. "VmHWM".
qint64 statusKiB(const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/self/status"));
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

void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The master process: prints "RESULT <computers> <connect seconds> <cpu seconds> <measured seconds>
// <peak RSS KiB> <frames>" or "FAILED <reason>".
int runMaster(int argc, char** argv)
{
    // Lines reach the bench at once, even when the process ends badly.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const auto computers = QByteArray(argv[2]).toInt();
    const auto serverAddress = QString::fromUtf8(argv[3]);
    const auto seconds = QByteArray(argv[4]).toInt();

    NetworkObject room(NetworkObject::Type::Location, QStringLiteral("Bench"));
    NetworkObjectList objects{room};
    for (int i = 0; i < computers; ++i) {
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("pc%1").arg(i, 3, 10, QLatin1Char('0')),
                                     serverAddress, {}, {}, {}, room.uid()));
    }

    MasterTestSupport::DirectoryCore directoryCore(QStringLiteral("BenchMonitoring"), objects);
    if (!directoryCore.script() || !LbxPairing::loadTeacherKey()) {
        printf("FAILED no test directory or no key\n");
        return 1;
    }
    directoryCore.core().configuration()->setHideLocalComputer(false);
    // Each run starts from fresh operator settings (no checked computers of an earlier run).
    QTemporaryDir userFolder;
    directoryCore.core().configuration()->setUserConfigurationDirectory(userFolder.path());

    // Destroyed in reverse order: the widget, then the master (before the core it is a child of:
    // its destructor reads the core's configuration).
    std::unique_ptr<CorlanMaster> masterObject(new CorlanMaster(&directoryCore.core()));
    auto* master = masterObject.get();
    auto* tree = master->computerManager().computerTreeModel();
    MasterTestSupport::render(tree);
    tree->setData(MasterTestSupport::find(tree, {QStringLiteral("Bench")}), Qt::Checked, Qt::CheckStateRole);

    std::unique_ptr<ComputerMonitoringWidget> widget(new ComputerMonitoringWidget);
    widget->resize(1600, 1000);
    widget->show();

    const auto& interfaces = master->computerControlListModel()->computerControlInterfaces();
    for (int attempt = 0; attempt < 300 && interfaces.size() != computers; ++attempt) {
        wait(100);
    }
    if (interfaces.size() != computers) {
        printf("FAILED %d computers listed\n", int(interfaces.size()));
        return 1;
    }
    std::atomic<qint64> frames{0};
    for (const auto& controlInterface : interfaces) {
        QObject::connect(controlInterface.data(), &ComputerControlInterface::framebufferUpdated, [&frames]() { ++frames; });
    }

    QElapsedTimer connecting;
    connecting.start();
    const auto connected = [&]() {
        int count = 0;
        for (const auto& controlInterface : interfaces) {
            count += controlInterface->state() == VncConnection::State::Connected ? 1 : 0;
        }
        return count;
    };
    while (connected() < computers && connecting.elapsed() < ConnectTimeout) {
        wait(200);
    }
    if (connected() < computers) {
        printf("FAILED only %d of %d connected after %lld ms\n", connected(), computers,
               static_cast<long long>(connecting.elapsed()));
        return 1;
    }
    const auto connectSeconds = connecting.elapsed() / 1000.0;

    frames = 0;
    QElapsedTimer measuring;
    measuring.start();
    const auto cpuBefore = cpuSeconds();
    wait(seconds * 1000);
    const auto cpu = cpuSeconds() - cpuBefore;
    const auto measured = measuring.elapsed() / 1000.0;
    const auto stillConnected = connected();

    printf("RESULT %d %.1f %.2f %.1f %lld %lld %d\n", computers, connectSeconds, cpu, measured,
           static_cast<long long>(statusKiB("VmHWM")), static_cast<long long>(frames.load()), stillConnected);
    fflush(stdout);
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc >= 5 && qstrcmp(argv[1], MasterSwitch) == 0) {
        return runMaster(argc, argv);
    }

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
           "default update interval, %d s measured after all are Connected\n",
           FrameInterval, seconds);
    printf("%10s %12s %14s %10s %14s %12s\n", "computers", "connect [s]", "CPU [s]", "cores", "peak RSS", "frames/s");

    for (const auto computers : sizes) {
        if (result != 0) {
            break;
        }
        QProcess master;
        master.setProcessEnvironment(environment);
        // The master's log goes to the bench's error output; the results come on its output.
        master.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        master.setReadChannel(QProcess::StandardOutput);
        QStringList arguments{QString::fromLatin1(MasterSwitch), QString::number(computers),
                              QStringLiteral("127.0.0.1:%1").arg(serverPort), QString::number(seconds)};
        // A wrapper for the master process, e.g. "gdb -batch -ex run -ex bt --args", split at spaces.
        auto wrapper = qEnvironmentVariable("CORLAN_BENCH_MASTER_WRAPPER").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (wrapper.isEmpty()) {
            master.start(QCoreApplication::applicationFilePath(), arguments);
        } else {
            const auto program = wrapper.takeFirst();
            master.start(program, wrapper + QStringList{QCoreApplication::applicationFilePath()} + arguments);
        }
        if (!master.waitForFinished(ConnectTimeout + seconds * 1000 + 60000)) {
            master.kill();
            master.waitForFinished();
        }
        const auto output = master.readAllStandardOutput();
        const auto line = output.mid(output.indexOf("RESULT")).split('\n').value(0).split(' ');
        if (!output.contains("RESULT") || line.size() < 8) {
            fprintf(stderr, "master with %d computers: %s (exit status %d, code %d)\n", computers,
                    output.trimmed().constData(), int(master.exitStatus()), master.exitCode());
            result = 1;
            break;
        }
        const auto cpu = line[3].toDouble();
        const auto measured = line[4].toDouble();
        const auto rssKiB = line[5].toLongLong();
        printf("%10d %12.1f %14.2f %10.2f %10.0f MiB %12.1f%s\n", computers, line[2].toDouble(), cpu, cpu / measured,
               rssKiB / 1024.0, line[6].toDouble() / measured,
               line[7].toInt() < computers ? "  (some connections dropped while measuring)" : "");
        if (computers == 100) {
            printf("%10s %12s %14s %10s %14s\n", "target", "", "", "<= 1.00", "< 1024 MiB");
            printf("%10s %12s %14s %10s %14s\n", "", "", "", cpu / measured <= 1.0 ? "met" : "MISSED",
                   rssKiB < 1024 * 1024 ? "met" : "MISSED");
        }
        fflush(stdout);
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
