// Distribution throughput: one file of 200 MiB from the master's file relay plug-in (in this
// process) to 1 and to 4 real corlan-server processes on loopback, whose session workers write the
// file into home folders of their own. The time runs from the start of the distribution until
// every target's file has its full size. It is printed beside the pacing ceiling of the
// distribution (one chunk of 262144 bytes per 25 ms tick, 10 MiB/s) and beside its peer, a plain
// TCP copy of the same file on loopback (one writer thread, one reader thread, 256 KiB buffers),
// which runs in every round next to the distributions; rates and ratios are medians over the rounds.
// It runs without a display: the master's plug-in and the servers use the offscreen platform
// unless the environment names another.
//
// Usage: corlan-bench-filerelay [MiB, default 200] [rounds, default 3]

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <thread>

#include "ComputerControlInterface.h"
#include "CorlanCore.h"
#include "FeatureServerProcess.h"
#include "FeatureTestMaster.h"
#include "MasterServerSupport.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"

namespace
{

qint64 FileSize = 200 * 1024 * 1024;
constexpr double CeilingBytesPerSecond = 262144.0 / 0.025;
constexpr int Timeout = 600000;
constexpr int Servers = 4;
const Feature::Uid DistributeFilesUid(QStringLiteral("4a70bd5a-fab2-4a4b-a92a-a1e81d2b75ed"));

double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

bool writeSource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < FileSize / block.size(); ++i) {
        for (int j = 0; j < block.size(); ++j) {
            block[j] = char((j * 13 + i) & 0xff);
        }
        if (file.write(block) != block.size()) {
            return false;
        }
    }
    return true;
}

// Seconds for the file from one loopback socket to another, read from disk and written to disk.
double plainTcpCopy(const QString& source, const QString& target)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return -1;
    }
    QElapsedTimer timer;
    timer.start();
    std::thread writer([&source, port = server.serverPort()]() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QFile file(source);
        if (!socket.waitForConnected(Timeout) || !file.open(QIODevice::ReadOnly)) {
            return;
        }
        while (!file.atEnd()) {
            socket.write(file.read(262144));
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(Timeout)) {
            }
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) {
            socket.waitForDisconnected(Timeout);
        }
    });
    qint64 received = 0;
    if (server.waitForNewConnection(Timeout)) {
        auto* socket = server.nextPendingConnection();
        QFile file(target);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            while (received < FileSize && (socket->bytesAvailable() > 0 || socket->waitForReadyRead(Timeout))) {
                const auto data = socket->read(262144);
                file.write(data);
                received += data.size();
            }
        }
    }
    writer.join();
    return received == FileSize ? timer.nsecsElapsed() / 1e9 : -1;
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (argc > 1) {
        FileSize = qMax(1, QByteArray(argv[1]).toInt()) * qint64(1024 * 1024);
    }
    const auto rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 3;

    QTemporaryDir folder;
    const auto source = folder.filePath(QStringLiteral("source.bin"));
    if (!writeSource(source)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }

    // A worker runs with the environment of its server, and so with the server's home.
    std::vector<std::unique_ptr<MasterServerSupport::ServerProcess>> others;
    for (int i = 1; i < Servers; ++i) {
        others.push_back(std::make_unique<MasterServerSupport::ServerProcess>());
    }
    FeatureServerProcess first;
    QStringList homes;
    const auto home = qgetenv("HOME");
    bool started = first.isPrepared();
    for (int i = 0; i < Servers && started; ++i) {
        homes.append(folder.filePath(QStringLiteral("home%1").arg(i)));
        QDir().mkpath(homes.constLast());
        qputenv("HOME", QFile::encodeName(homes.constLast()));
        started = i == 0 ? first.start(FeatureServerProcess::ownUserName()) : others[size_t(i - 1)]->start();
    }
    qputenv("HOME", home);
    if (!started) {
        std::fprintf(stderr, "cannot start the servers\n");
        return 1;
    }

    CorlanCore core(&app, CorlanCore::Component::Master, QStringLiteral("FileRelayBench"));
    auto* plugin = FeatureTestSupport::provider(core, DistributeFilesUid);
    if (!core.initAuthentication() || !plugin) {
        std::fprintf(stderr, "cannot set up the master\n");
        return 1;
    }

    ComputerControlInterfaceList computers;
    for (int i = 0; i < Servers; ++i) {
        const auto port = i == 0 ? first.serverPort() : others[size_t(i - 1)]->port();
        computers.append(ComputerControlInterface::Pointer(
            new ComputerControlInterface(Computer({}, QStringLiteral("s%1").arg(i), QStringLiteral("127.0.0.1")), port)));
        computers.constLast()->start({}, ComputerControlInterface::UpdateMode::MessagesOnly);
    }
    for (const auto& computer : std::as_const(computers)) {
        if (!QTest::qWaitFor([&]() { return computer->state() == ComputerControlInterface::State::Connected; }, Timeout)) {
            std::fprintf(stderr, "cannot connect\n");
            return 1;
        }
    }

    std::printf("file: %.0f MiB, %d rounds; ceiling %.2f MiB/s (262144 B per 25 ms)\n", mib(FileSize), rounds,
                mib(CeilingBytesPerSecond));
    std::printf("peer: plain TCP copy on loopback, kernel %s\n", qPrintable(ProcessFigures::kernelRelease()));
    std::printf("load average at the start: %s\n", qPrintable(ProcessFigures::loadAverage()));

    // Rates in bytes per second, per round: the TCP copy and the distribution to 1 and to all targets.
    QList<double> tcpRates;
    QList<double> rates[2];
    const int targetCounts[2] = {1, Servers};
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        const auto tcpSeconds = plainTcpCopy(source, folder.filePath(QStringLiteral("tcp-copy.bin")));
        QFile::remove(folder.filePath(QStringLiteral("tcp-copy.bin")));
        if (tcpSeconds <= 0) {
            std::fprintf(stderr, "the plain TCP copy failed\n");
            failed = true;
            break;
        }
        tcpRates.append(FileSize / tcpSeconds);

        for (int row = 0; row < 2; ++row) {
            const auto targets = targetCounts[row];
            ComputerControlInterfaceList chosen;
            for (int i = 0; i < targets; ++i) {
                chosen.append(computers[i]);
            }
            const auto name = QStringLiteral("source.bin");
            for (const auto& path : std::as_const(homes)) {
                QFile::remove(QDir(path).filePath(QStringLiteral("Desktop/") + name));
            }
            plugin->controlFeature(DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                   {{QStringLiteral("files"), QStringList{source}},
                                    {QStringLiteral("destinationDirectory"), QStringLiteral("Desktop/")}},
                                   chosen);
            QElapsedTimer timer;
            timer.start();
            plugin->controlFeature(DistributeFilesUid, FeatureProviderInterface::Operation::Start, {}, {});
            const bool complete = QTest::qWaitFor(
                [&]() {
                    for (int i = 0; i < targets; ++i) {
                        if (QFileInfo(QDir(homes[i]).filePath(QStringLiteral("Desktop/") + name)).size() < FileSize) {
                            return false;
                        }
                    }
                    return true;
                },
                Timeout);
            const auto seconds = timer.nsecsElapsed() / 1e9;
            if (!complete) {
                std::fprintf(stderr, "%d target(s): incomplete after %.1f s\n", targets, seconds);
                failed = true;
                break;
            }
            rates[row].append(FileSize / seconds);
            std::printf("round %d, %d target(s): %.2f s, %.2f MiB/s (TCP copy %.2f MiB/s)\n", round + 1, targets, seconds,
                        mib(FileSize / seconds), mib(tcpRates.constLast()));
            std::fflush(stdout);
            // The workers end with the distribution; the next one starts new ones.
            QTest::qWait(2000);
        }
    }

    if (!failed) {
        const auto tcpRate = ProcessFigures::median(tcpRates);
        std::printf("plain TCP copy: %.2f MiB/s (median)\n", mib(tcpRate));
        for (int row = 0; row < 2; ++row) {
            QList<double> ofTcp;
            for (qsizetype i = 0; i < rates[row].size(); ++i) {
                ofTcp.append(rates[row].at(i) / tcpRates.at(i));
            }
            const auto rate = ProcessFigures::median(rates[row]);
            std::printf("%d target(s): %.2f MiB/s (median); %.2f of the ceiling (target %.1f); %.3f of the TCP copy\n",
                        targetCounts[row], mib(rate), rate / CeilingBytesPerSecond, row == 0 ? 0.9 : 0.8,
                        ProcessFigures::median(ofTcp));
        }
    }
    std::printf("load average at the end: %s\n", qPrintable(ProcessFigures::loadAverage()));

    computers.clear();
    return failed ? 1 : 0;
}
