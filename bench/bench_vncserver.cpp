// Our built-in VNC server against a LibVNCServer server fed by shared-memory grabs of the same
// display: the same scripted animation on a private Xvfb (corlan-moving-picture), the same
// libvncclient viewer and encoding, and the same capture rate (the reference grabs at most every
// --interval ms, start to start, as often as the built-in server's capture cycles may run: 25 ms
// at its default "MaxCpu2" of 100). The viewer reads the frame number the picture draws, so
// "frames/s" counts animation frames that reached the viewer; bytes are what its socket received;
// CPU is the processor time of each server's own process during the animation. Each encoding runs
// both servers in turn --runs times (the order alternating) and the medians are compared.
//
//   corlan-bench-vncserver [--encodings hextile,tight] [--frames 300] [--fps 60] [--size 1024x768]
//                          [--runs 3] [--interval 25] [--servers both|built-in|reference]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfbclient.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "DisplayPrograms.h"
#include "MovingPicture.h"
#include "ProcessFigures.h"
#include "XvfbServer.h"

namespace
{

const QByteArray Password("b3nCh7vQ");

struct Options
{
    QStringList encodings{QStringLiteral("hextile"), QStringLiteral("tight")};
    int frames = 300;
    double fps = 60;
    int width = 1024;
    int height = 768;
    int runs = 3;
    // The built-in server's shortest time between capture cycles at "MaxCpu2" 100.
    int intervalMs = 25;
    bool builtin = true;
    bool reference = true;
};

struct Result
{
    bool ok = false;
    QString error;
    int framesSeen = 0;
    bool lastFrameSeen = false;
    double seconds = 0;
    quint64 bytes = 0;
    double serverCpuSeconds = 0;

    double framesPerSecond() const { return seconds > 0 ? framesSeen / seconds : 0; }
};

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

quint64 bytesReceived(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    return info.tcpi_bytes_received;
}

int tag;

struct Viewer
{
    std::set<int> frames;
};

char* givePassword(rfbClient*)
{
    return strdup(Password.constData());
}

void updateDone(rfbClient* client)
{
    auto* viewer = static_cast<Viewer*>(rfbClientGetClientData(client, &tag));
    const int frame = MovingPicture::readFrameNumber(reinterpret_cast<const uint32_t*>(client->frameBuffer), client->width);
    if (frame >= 0) {
        viewer->frames.insert(frame);
    }
}

void quiet(const char*, ...)
{
}

// Reads updates until the viewer saw the frame or the time is up.
bool pump(rfbClient* client, int timeoutMs, const std::function<bool()>& until)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (until && until()) {
            return true;
        }
        const int ready = WaitForMessage(client, 10000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
            return false;
        }
    }
    return !until;
}

Result run(const XvfbServer& xvfb, DisplayPrograms::Program& server, quint16 port, const QString& encoding,
           const Options& options)
{
    Result result;
    DisplayPrograms::MovingPicture picture;
    if (!picture.start(xvfb, options.fps, options.frames, true)) {
        result.error = QStringLiteral("the moving picture did not start");
        return result;
    }

    Viewer viewer;
    rfbClient* client = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(client, &tag, &viewer);
    client->GetPassword = givePassword;
    client->FinishedFrameBufferUpdate = updateDone;
    const auto encodings = encoding.toLatin1();
    client->appData.encodingsString = encodings.constData();
    client->appData.enableJPEG = FALSE;
    client->appData.compressLevel = 6;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    if (!rfbInitClient(client, nullptr, nullptr)) {
        result.error = QStringLiteral("the viewer could not connect");
        return result;
    }
    // The still first frame, whole.
    if (!pump(client, 30000, [&] { return viewer.frames.count(0) > 0; })) {
        result.error = QStringLiteral("the first frame did not arrive");
        rfbClientCleanup(client);
        return result;
    }
    pump(client, 500, {});
    viewer.frames.clear();

    const auto bytesBefore = bytesReceived(client->sock);
    const auto cpuBefore = ProcessFigures::cpuSeconds(server.process()->processId());
    QElapsedTimer timer;
    timer.start();
    picture.begin();
    bool done = false;
    const int limitMs = int(options.frames / options.fps * 1000) * 4 + 10000;
    while (timer.elapsed() < limitMs) {
        if (!pump(client, 100, {})) {
            result.error = QStringLiteral("the connection ended");
            break;
        }
        if (!done && picture.waitUntilDone(0)) {
            done = true;
            result.seconds = double(timer.elapsed()) / 1000;
        }
        if (done && viewer.frames.count(options.frames) > 0) {
            break;
        }
    }
    // What the server still sends of the last frame belongs to the run.
    pump(client, 300, {});
    result.bytes = bytesReceived(client->sock) - bytesBefore;
    result.serverCpuSeconds = ProcessFigures::cpuSeconds(server.process()->processId()) - cpuBefore;
    result.framesSeen = int(viewer.frames.size());
    result.lastFrameSeen = viewer.frames.count(options.frames) > 0;
    result.ok = done && result.error.isEmpty();
    if (!done && result.error.isEmpty()) {
        result.error = QStringLiteral("the animation did not end in time");
    }
    rfbClientCleanup(client);
    return result;
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (argument == QLatin1String("--encodings")) {
            options.encodings = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (argument == QLatin1String("--frames")) {
            options.frames = value.toInt();
        } else if (argument == QLatin1String("--fps")) {
            options.fps = value.toDouble();
        } else if (argument == QLatin1String("--size")) {
            const auto parts = value.split(QLatin1Char('x'));
            options.width = parts.value(0).toInt();
            options.height = parts.value(1).toInt();
        } else if (argument == QLatin1String("--runs")) {
            options.runs = value.toInt();
        } else if (argument == QLatin1String("--interval")) {
            options.intervalMs = value.toInt();
        } else if (argument == QLatin1String("--servers")) {
            options.builtin = value == QLatin1String("both") || value == QLatin1String("built-in");
            options.reference = value == QLatin1String("both") || value == QLatin1String("reference");
            if (!options.builtin && !options.reference) {
                return false;
            }
        } else {
            return false;
        }
    }
    return (argc % 2) == 1 && options.frames > 0 && options.fps > 0 && options.width >= 256 && options.height >= 256 &&
           !options.encodings.isEmpty() && options.runs > 0 && options.intervalMs > 0;
}

double median(QList<double> values)
{
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The medians of the runs that worked.
struct Summary
{
    int runs = 0;
    double framesPerSecond = 0;
    double bytesPerFrame = 0;
    double cpuSeconds = 0;
    double cpuMsPerFrame = 0;
};

Summary summarise(const QList<Result>& results)
{
    QList<double> fps;
    QList<double> bytes;
    QList<double> cpu;
    QList<double> cpuPerFrame;
    for (const auto& r : results) {
        if (!r.ok) {
            continue;
        }
        fps << r.framesPerSecond();
        bytes << (r.framesSeen ? double(r.bytes) / r.framesSeen : 0.0);
        cpu << r.serverCpuSeconds;
        cpuPerFrame << (r.framesSeen ? r.serverCpuSeconds * 1000 / r.framesSeen : 0.0);
    }
    return {int(fps.size()), median(fps), median(bytes), median(cpu), median(cpuPerFrame)};
}

void print(const char* name, int run, const Result& r)
{
    if (!r.ok) {
        printf("  %-13s %3d  failed: %s\n", name, run, qPrintable(r.error));
        return;
    }
    printf("  %-13s %3d %8.1f %6d%s %10llu %9.0f %7.2f %7.1f\n", name, run, r.framesPerSecond(), r.framesSeen,
           r.lastFrameSeen ? " " : "*", static_cast<unsigned long long>(r.bytes),
           r.framesSeen ? double(r.bytes) / r.framesSeen : 0.0, r.serverCpuSeconds,
           r.framesSeen ? r.serverCpuSeconds * 1000 / r.framesSeen : 0.0);
}

void printSummary(const char* name, const Summary& s)
{
    printf("  %-13s med %8.1f %7s %10s %9.0f %7.2f %7.1f   (%d runs)\n", name, s.framesPerSecond, "", "", s.bytesPerFrame,
           s.cpuSeconds, s.cpuMsPerFrame, s.runs);
}

Result runOne(const XvfbServer& xvfb, bool builtin, const QString& encoding, const Options& options)
{
    Result result;
    const auto port = freePort();
    std::unique_ptr<DisplayPrograms::Program> server;
    bool started = false;
    if (builtin) {
        auto ours = std::make_unique<DisplayPrograms::BuiltinVncServer>();
        started = ours->start(xvfb, port, Password);
        server = std::move(ours);
    } else {
        auto reference = std::make_unique<DisplayPrograms::ReferenceVncServer>();
        started = reference->start(xvfb, port, Password, options.intervalMs);
        server = std::move(reference);
    }
    if (!started) {
        result.error = QStringLiteral("the server did not start (%1, exit code %2): %3")
                           .arg(server->isRunning() ? QStringLiteral("running") : QStringLiteral("ended"))
                           .arg(server->process() ? server->process()->exitCode() : -1)
                           .arg(QString::fromLocal8Bit(server->errors()));
    } else {
        result = run(xvfb, *server, port, encoding, options);
    }
    server->stop();
    return result;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The servers' named events and shared memory stay apart from those of anything else running.
    qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr, "usage: corlan-bench-vncserver [--encodings hextile,tight] [--frames N] [--fps N] [--size WxH] "
                        "[--runs N] [--interval ms] [--servers both|built-in|reference]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("CORLAN_BENCH_VIEWER_LOG")) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
    }

    XvfbServer xvfb(options.width, options.height);
    if (!xvfb.isRunning()) {
        fprintf(stderr, "no X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }

    printf("VNC servers on Xvfb %dx%d: %d animation frames at %.0f/s, libvncclient 32 bpp, JPEG off, compression 6\n",
           options.width, options.height, options.frames, options.fps);
    printf("built-in: the plug-in in corlan-vncserver-run (capture cycles at least 25 ms apart at MaxCpu2 100)\n");
    printf("LibVNCServer: corlan-reference-vncserver, XShm grabs of the whole screen at least %d ms apart, 32x32 tiles "
           "compared\n",
           options.intervalMs);
    printf("frames/s: distinct animation frames the viewer showed / animation time; CPU: the server process's own\n");
    printf("  %-13s %3s %8s %7s %10s %9s %7s %7s\n", "server", "run", "frames/s", "frames", "bytes", "bytes/fr",
           "CPU s", "CPU ms/fr");
    int failures = 0;
    for (const auto& encoding : options.encodings) {
        printf("%s\n", qPrintable(encoding));
        QList<Result> ours;
        QList<Result> theirs;
        for (int i = 0; i < options.runs; ++i) {
            // Alternating order: neither side always runs on a freshly started display.
            for (int side = 0; side < 2; ++side) {
                const bool builtin = (side == 0) == (i % 2 == 0);
                if ((builtin && !options.builtin) || (!builtin && !options.reference)) {
                    continue;
                }
                const auto result = runOne(xvfb, builtin, encoding, options);
                print(builtin ? "built-in" : "LibVNCServer", i + 1, result);
                (builtin ? ours : theirs) << result;
            }
        }
        const auto a = summarise(ours);
        const auto b = summarise(theirs);
        if (options.builtin) {
            printSummary("built-in", a);
        }
        if (options.reference) {
            printSummary("LibVNCServer", b);
        }
        if ((options.builtin && a.runs == 0) || (options.reference && b.runs == 0)) {
            ++failures;
        } else if (options.builtin && options.reference && b.framesPerSecond > 0 && b.bytesPerFrame > 0 && b.cpuMsPerFrame > 0) {
            printf("  ratio built-in / LibVNCServer (medians): %.2fx frames/s, %.2fx bytes per frame, %.2fx CPU per frame "
                   "(target: frames/s at least 1.0x)\n",
                   a.framesPerSecond / b.framesPerSecond, a.bytesPerFrame / b.bytesPerFrame, a.cpuMsPerFrame / b.cpuMsPerFrame);
        }
    }
    printf("(* the last frame did not reach the viewer)\n");
    return failures ? 1 : 0;
}
