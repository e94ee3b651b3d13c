// Framebuffer updates received per second through one VncConnection from a LibVNCServer server
// whose 1920x1080 screen changes all the time, against its peer: a bare libvncclient client with
// the same encodings, compression and quality (VncConnection's "Highest"), which does nothing but
// decode into its framebuffer. The two take turns in rounds against the same server, each with a
// connection of its own per round, timed from its first complete update; the rates are medians over
// the rounds, the ratio the median of the ratios within a round.
//
// Usage: corlan-bench-framebuffer [seconds per side, default 10] [rounds, default 3]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

#include <rfb/rfbclient.h>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"
#include "VncConnection.h"
#include "VncTestServer.h"

namespace
{

constexpr int ConnectTimeout = 30000;

QString cpuModel()
{
    QFile cpuInfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuInfo.open(QFile::ReadOnly)) {
        const auto match =
            QRegularExpression(QStringLiteral("model name\\s*:\\s*([^\\n]+)")).match(QString::fromUtf8(cpuInfo.readAll()));
        if (match.hasMatch()) {
            return match.captured(1).trimmed();
        }
    }
    return QStringLiteral("unknown");
}

// Updates per second through VncConnection for about the given time; -1 when it did not connect.
double measureOurs(QCoreApplication& app, quint16 port, int milliseconds)
{
    VncConnection connection;
    connection.setHost(QStringLiteral("127.0.0.1"));
    connection.setPort(port);

    std::atomic_int updates{0};
    std::atomic<qint64> firstUpdate{0};
    QObject::connect(&connection, &VncConnection::framebufferUpdateComplete, &app, [&]() {
        if (firstUpdate == 0) {
            firstUpdate = ProcessFigures::monotonicNanoseconds();
        } else {
            ++updates;
        }
    }, Qt::DirectConnection);

    connection.start();
    QElapsedTimer waited;
    waited.start();
    while (firstUpdate == 0 && waited.elapsed() < ConnectTimeout) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    double rate = -1;
    if (firstUpdate != 0) {
        while (ProcessFigures::monotonicNanoseconds() - firstUpdate < qint64(milliseconds) * 1000000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        rate = updates * 1e9 / double(ProcessFigures::monotonicNanoseconds() - firstUpdate);
    }
    connection.stop();
    connection.wait();
    return rate;
}

// The bare client's count of complete updates.
int bareUpdates = 0;

void countUpdate(rfbClient*)
{
    ++bareUpdates;
}

void quiet(const char*, ...)
{
}

// Updates per second through a bare libvncclient client for about the given time; -1 when it did
// not connect.
double measureTheirs(quint16 port, int milliseconds)
{
    auto* client = rfbGetClient(8, 3, 4);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    client->appData.encodingsString = "zrle ultra copyrect hextile zlib corre rre raw";
    client->appData.compressLevel = 1;
    client->appData.qualityLevel = 9;
    client->appData.enableJPEG = false;
    client->appData.useRemoteCursor = false;
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->FinishedFrameBufferUpdate = countUpdate;
    bareUpdates = 0;
    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {
        // The library frees the client when it fails.
        return -1;
    }
    double rate = -1;
    qint64 start = 0;
    int counted = 0;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (start == 0 && bareUpdates > 0) {
            start = ProcessFigures::monotonicNanoseconds();
            counted = bareUpdates;
        }
        const auto now = ProcessFigures::monotonicNanoseconds();
        if (start != 0 && now - start >= qint64(milliseconds) * 1000000) {
            rate = (bareUpdates - counted) * 1e9 / double(now - start);
            break;
        }
        if (start == 0 && waited.elapsed() > ConnectTimeout) {
            break;
        }
        const auto ready = WaitForMessage(client, 100000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
            break;
        }
    }
    rfbClientCleanup(client);
    return rate;
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);

    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 10;
    const auto rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 3;
    const auto roundTime = std::max(500, seconds * 1000 / rounds);

    rfbClientLog = quiet;
    rfbClientErr = quiet;

    CoreTestSupport::PluginFolder plugins;
    CorlanCore core(&app, CorlanCore::Component::Master, QStringLiteral("BenchFramebuffer"));

    VncTestServer server(QSize(1920, 1080));
    std::atomic_bool painting{true};
    std::thread painter([&]() {
        for (int phase = 0; painting; ++phase) {
            server.paintGradient(phase);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    printf("machine: %d logical CPUs (nproc), %s; load average %s\n", QThread::idealThreadCount(), qPrintable(cpuModel()),
           qPrintable(ProcessFigures::loadAverage()));
    printf("peer: bare libvncclient client, %s; server %s\n",
           qPrintable(ProcessFigures::packageVersions({QStringLiteral("libvncclient1")})),
           qPrintable(ProcessFigures::packageVersions({QStringLiteral("libvncserver1")})));

    QList<double> ours;
    QList<double> theirs;
    QList<double> ratios;
    int result = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto our = measureOurs(app, server.port(), roundTime);
        const auto their = measureTheirs(server.port(), roundTime);
        if (our < 0 || their < 0) {
            fprintf(stderr, "no connection to the benchmark server (VncConnection %d, libvncclient %d)\n", our >= 0,
                    their >= 0);
            result = 1;
            break;
        }
        ours.append(our);
        theirs.append(their);
        ratios.append(their > 0 ? our / their : 0.0);
    }

    painting = false;
    painter.join();

    if (result == 0) {
        printf("1920x1080 changing screen, one connection, quality Highest, %d rounds of %.1f s per side\n", rounds,
               roundTime / 1000.0);
        printf("VncConnection: %.1f updates/s, bare libvncclient: %.1f updates/s (medians); ratio %.2f (target at "
               "least 0.9)\n",
               ProcessFigures::median(ours), ProcessFigures::median(theirs), ProcessFigures::median(ratios));
    }
    printf("load average at the end: %s\n", qPrintable(ProcessFigures::loadAverage()));

    return result;
}
