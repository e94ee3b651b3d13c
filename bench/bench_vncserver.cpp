// Our built-in VNC server against the VNC servers Debian ships for an existing X display:
// x0vncserver (tigervnc-scraping-server) and x11vnc, each run as it comes (its own defaults) on
// the same private Xvfb, one server at a time, with the same scripted animation
// (corlan-moving-picture) and the same libvncclient viewer and encoding (Tight, JPEG off,
// compression 6).
//
// Per server and screen size, every round:
//   - still screen, no viewer: wake-ups/s (context switches of all the server's threads, from
//     /proc/<pid>/task/*/status) and memory, over --idle seconds: the resident set, and the
//     server's own part of it (its anonymous pages; the rest are pages of shared libraries that
//     other processes map too, and the screen's shared memory);
//   - still screen, one viewer: the same, with the viewer connected and asking for updates;
//   - animation: frames/s that reached the viewer (it reads the frame number the picture draws),
//     bytes per frame (what the viewer's socket received), and the processor time of the server
//     process and of the Xvfb over the animation, per frame. At each animation rate in turn: at
//     60/s a server that captures less often than the picture changes shows fewer frames, each
//     with more change in it (ours captures every 25-33 ms); at 25/s every server shows every
//     frame, so that CPU per frame compares the same work. The still-screen figures are taken at
//     the first rate only.
// Rounds rotate the order of the servers; the medians of the rounds are compared, as ratios of
// the built-in server to each peer, in the same run. The peers' package versions come from
// dpkg-query. The peers offer no authentication (security type None); ours asks its password.
//
//   corlan-bench-vncserver [--sizes 1024x768,1920x1080] [--frames 750] [--fps 60,25] [--runs 3]
//                          [--idle 10] [--encoding tight] [--servers built-in,x0vncserver,x11vnc]
//
// Exit code: 0 when every server that is installed was measured at every size; 1 when there is
// no X server, or a server failed in every round of a size; 2 for wrong arguments. A peer that is
// not installed is reported and skipped without changing the exit code.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "DisplayPrograms.h"
#include "MovingPicture.h"
#include "ProcessFigures.h"
#include "ResidentSet.h"
#include "XvfbServer.h"

namespace
{

const QByteArray Password("b3nCh7vQ");
const auto BuiltIn = QStringLiteral("built-in");
const auto X0vncserver = QStringLiteral("x0vncserver");
const auto X11vnc = QStringLiteral("x11vnc");

struct Size
{
    int width;
    int height;
};

struct Options
{
    QList<Size> sizes{{1024, 768}, {1920, 1080}};
    // 30 s at 25/s: processor time is counted in 10 ms ticks, and over the 12 s that 300 frames
    // took, this machine's scatter moved the CPU ratio by a fifth either way.
    int frames = 750;
    QList<double> rates{60, 25};
    // The rate of the animation being measured, one of the rates.
    double fps = 60;
    int runs = 3;
    int idleSeconds = 10;
    QString encoding = QStringLiteral("tight");
    QStringList servers{BuiltIn, X0vncserver, X11vnc};
};

// How a server is started, and from which Debian package a peer comes.
struct Server
{
    QString name;
    QString program; // absolute, for a peer
    QString package; // empty for ours
    QStringList (*arguments)(const QString& display, const QString& port) = nullptr;
};

QStringList x0vncserverArguments(const QString& display, const QString& port)
{
    return {QStringLiteral("-display"), display, QStringLiteral("-rfbport"), port,
            QStringLiteral("-localhost"), QStringLiteral("-SecurityTypes"), QStringLiteral("None")};
}

QStringList x11vncArguments(const QString& display, const QString& port)
{
    return {QStringLiteral("-display"), display, QStringLiteral("-rfbport"), port,
            QStringLiteral("-localhost"), QStringLiteral("-forever"), QStringLiteral("-shared"),
            QStringLiteral("-nopw"), QStringLiteral("-q")};
}

const QList<Server>& knownServers()
{
    // x0vncserver is Debian's wrapper that goes into the background; the program under it stays.
    static const QList<Server> servers{
        {BuiltIn, {}, {}, nullptr},
        {X0vncserver, QStringLiteral("/usr/bin/X0tigervnc"), QStringLiteral("tigervnc-scraping-server"), x0vncserverArguments},
        {X11vnc, QStringLiteral("/usr/bin/x11vnc"), QStringLiteral("x11vnc"), x11vncArguments},
    };
    return servers;
}

QString packageVersion(const QString& package)
{
    QProcess query;
    query.start(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), QStringLiteral("-f=${Version}"), package});
    if (!query.waitForFinished(10000) || query.exitCode() != 0) {
        return QStringLiteral("unknown");
    }
    return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
}

// What one round measured of one server.
struct Result
{
    bool ok = false;
    QString error;
    // Still screen, no viewer, then one viewer.
    double idleWakeups = -1;
    double idleCpuPercent = -1;
    qint64 idleKiB = -1;
    qint64 idleAnonKiB = -1;
    double viewerWakeups = -1;
    double viewerCpuPercent = -1;
    qint64 viewerKiB = -1;
    qint64 viewerAnonKiB = -1;
    // The animation.
    int framesSeen = 0;
    bool lastFrameSeen = false;
    double seconds = 0;
    quint64 bytes = 0;
    double serverCpuSeconds = 0;
    double xvfbCpuSeconds = 0;

    double framesPerSecond() const { return seconds > 0 ? framesSeen / seconds : 0; }
    double bytesPerFrame() const { return framesSeen ? double(bytes) / framesSeen : 0; }
    double serverMsPerFrame() const { return framesSeen ? serverCpuSeconds * 1000 / framesSeen : 0; }
    double totalMsPerFrame() const { return framesSeen ? (serverCpuSeconds + xvfbCpuSeconds) * 1000 / framesSeen : 0; }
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

// Reads updates until the condition holds or the time is up.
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

// Wake-ups per second and CPU percent of the process over a time in which work() runs (or it sleeps).
void quietFigures(qint64 pid, int seconds, const std::function<bool(int)>& work, double& wakeups, double& cpuPercent)
{
    const auto switchesBefore = ProcessFigures::contextSwitches(pid);
    const auto cpuBefore = ProcessFigures::cpuSeconds(pid);
    QElapsedTimer timer;
    timer.start();
    if (work) {
        if (!work(seconds * 1000)) {
            return;
        }
    } else {
        QThread::msleep(seconds * 1000);
    }
    const double elapsed = double(timer.nsecsElapsed()) / 1e9;
    wakeups = double(ProcessFigures::contextSwitches(pid) - switchesBefore) / elapsed;
    cpuPercent = (ProcessFigures::cpuSeconds(pid) - cpuBefore) * 100 / elapsed;
}

void measure(const XvfbServer& xvfb, DisplayPrograms::MovingPicture& picture, qint64 pid, quint16 port,
             const Options& options, Result& result)
{
    if (options.idleSeconds > 0) {
        // What starting up did is over before the still time counts.
        QThread::sleep(2);
        quietFigures(pid, options.idleSeconds, {}, result.idleWakeups, result.idleCpuPercent);
        result.idleKiB = residentSetKiB(pid);
        result.idleAnonKiB = residentSetKiB(pid, "RssAnon");
    }

    Viewer viewer;
    rfbClient* client = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(client, &tag, &viewer);
    client->GetPassword = givePassword;
    client->FinishedFrameBufferUpdate = updateDone;
    const auto encodings = options.encoding.toLatin1();
    client->appData.encodingsString = encodings.constData();
    client->appData.enableJPEG = FALSE;
    client->appData.compressLevel = 6;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    if (!rfbInitClient(client, nullptr, nullptr)) {
        result.error = QStringLiteral("the viewer could not connect");
        return;
    }
    const std::unique_ptr<rfbClient, void (*)(rfbClient*)> owner(client, rfbClientCleanup);
    // The still first frame, whole.
    if (!pump(client, 30000, [&] { return viewer.frames.count(0) > 0; })) {
        result.error = QStringLiteral("the first frame did not arrive");
        return;
    }
    pump(client, 1000, {});
    if (options.idleSeconds > 0) {
        const auto serve = [client](int ms) { return pump(client, ms, {}); };
        quietFigures(pid, options.idleSeconds, serve, result.viewerWakeups, result.viewerCpuPercent);
        result.viewerKiB = residentSetKiB(pid);
        result.viewerAnonKiB = residentSetKiB(pid, "RssAnon");
    }
    viewer.frames.clear();

    const auto bytesBefore = bytesReceived(client->sock);
    const auto cpuBefore = ProcessFigures::cpuSeconds(pid);
    const auto xvfbBefore = ProcessFigures::cpuSeconds(xvfb.pid());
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
    result.serverCpuSeconds = ProcessFigures::cpuSeconds(pid) - cpuBefore;
    result.xvfbCpuSeconds = ProcessFigures::cpuSeconds(xvfb.pid()) - xvfbBefore;
    result.framesSeen = int(viewer.frames.size());
    result.lastFrameSeen = viewer.frames.count(options.frames) > 0;
    result.ok = done && result.error.isEmpty();
    if (!done && result.error.isEmpty()) {
        result.error = QStringLiteral("the animation did not end in time");
    }
}

Result runOne(const XvfbServer& xvfb, const Server& which, const Options& options)
{
    Result result;
    // The picture first: a server starts on the still screen it is measured on.
    DisplayPrograms::MovingPicture picture;
    if (!picture.start(xvfb, options.fps, options.frames, true)) {
        result.error = QStringLiteral("the moving picture did not start");
        return result;
    }
    const auto port = freePort();
    std::unique_ptr<DisplayPrograms::Program> server;
    bool started = false;
    if (which.package.isEmpty()) {
        auto ours = std::make_unique<DisplayPrograms::BuiltinVncServer>();
        started = ours->start(xvfb, port, Password);
        server = std::move(ours);
    } else {
        auto peer = std::make_unique<DisplayPrograms::PeerVncServer>();
        started = peer->start(xvfb, which.program, which.arguments(xvfb.display(), QString::number(port)), port);
        server = std::move(peer);
    }
    if (!started) {
        result.error = QStringLiteral("the server did not start (%1, exit code %2): %3")
                           .arg(server->isRunning() ? QStringLiteral("running") : QStringLiteral("ended"))
                           .arg(server->process() ? server->process()->exitCode() : -1)
                           .arg(QString::fromLocal8Bit(server->errors()).left(400));
    } else {
        measure(xvfb, picture, server->process()->processId(), port, options, result);
    }
    server->stop();
    return result;
}

bool parseSizes(const QString& value, QList<Size>& sizes)
{
    sizes.clear();
    for (const auto& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const auto parts = item.split(QLatin1Char('x'));
        const Size size{parts.value(0).toInt(), parts.value(1).toInt()};
        if (parts.size() != 2 || size.width < 256 || size.height < 256) {
            return false;
        }
        sizes << size;
    }
    return !sizes.isEmpty();
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (argument == QLatin1String("--sizes") || argument == QLatin1String("--size")) {
            if (!parseSizes(value, options.sizes)) {
                return false;
            }
        } else if (argument == QLatin1String("--frames")) {
            options.frames = value.toInt();
        } else if (argument == QLatin1String("--fps")) {
            options.rates.clear();
            for (const auto& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                bool ok = false;
                const double rate = item.toDouble(&ok);
                if (!ok || rate <= 0) {
                    return false;
                }
                options.rates << rate;
            }
        } else if (argument == QLatin1String("--runs")) {
            options.runs = value.toInt();
        } else if (argument == QLatin1String("--idle")) {
            bool ok = false;
            options.idleSeconds = value.toInt(&ok);
            if (!ok || options.idleSeconds < 0) {
                return false;
            }
        } else if (argument == QLatin1String("--encoding")) {
            options.encoding = value;
        } else if (argument == QLatin1String("--servers")) {
            options.servers = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
            for (const auto& name : std::as_const(options.servers)) {
                if (std::none_of(knownServers().begin(), knownServers().end(),
                                 [&](const Server& s) { return s.name == name; })) {
                    return false;
                }
            }
        } else {
            return false;
        }
    }
    return (argc % 2) == 1 && options.frames > 0 && !options.rates.isEmpty() && options.runs > 0 && !options.servers.isEmpty() &&
           !options.encoding.isEmpty();
}

using ProcessFigures::median;

// The medians of the rounds that worked.
struct Summary
{
    int runs = 0;
    double framesPerSecond = 0;
    double bytesPerFrame = 0;
    double serverMsPerFrame = 0;
    double totalMsPerFrame = 0;
    double idleWakeups = 0;
    double idleMiB = 0;
    double idleAnonMiB = 0;
    double viewerWakeups = 0;
    double viewerMiB = 0;
    double viewerAnonMiB = 0;
};

Summary summarise(const QList<Result>& results)
{
    QList<double> fps, bytes, server, total, idle, idleMiB, idleAnonMiB, viewer, viewerMiB, viewerAnonMiB;
    for (const auto& r : results) {
        if (!r.ok) {
            continue;
        }
        fps << r.framesPerSecond();
        bytes << r.bytesPerFrame();
        server << r.serverMsPerFrame();
        total << r.totalMsPerFrame();
        idle << r.idleWakeups;
        idleMiB << double(r.idleKiB) / 1024;
        idleAnonMiB << double(r.idleAnonKiB) / 1024;
        viewer << r.viewerWakeups;
        viewerMiB << double(r.viewerKiB) / 1024;
        viewerAnonMiB << double(r.viewerAnonKiB) / 1024;
    }
    return {int(fps.size()), median(fps), median(bytes), median(server), median(total), median(idle), median(idleMiB),
            median(idleAnonMiB), median(viewer), median(viewerMiB), median(viewerAnonMiB)};
}

void printHeader(bool still)
{
    printf("  %-12s %3s %8s %7s %9s %7s %7s %8s %8s", "server", "run", "frames/s", "frames", "bytes/fr", "srv s", "Xvfb s",
           "srv ms/f", "all ms/f");
    if (still) {
        printf(" | %7s %6s %6s %5s | %7s %6s %6s %5s", "idle wk", "CPU%", "MiB", "own", "view wk", "CPU%", "MiB",
               "own");
    }
    printf("\n");
}

void print(const QString& name, int run, const Result& r, bool still)
{
    if (!r.ok) {
        printf("  %-12s %3d  failed: %s\n", qPrintable(name), run, qPrintable(r.error));
        return;
    }
    printf("  %-12s %3d %8.1f %6d%s %9.0f %7.2f %7.2f %8.2f %8.2f", qPrintable(name), run, r.framesPerSecond(),
           r.framesSeen, r.lastFrameSeen ? " " : "*", r.bytesPerFrame(), r.serverCpuSeconds, r.xvfbCpuSeconds,
           r.serverMsPerFrame(), r.totalMsPerFrame());
    if (still) {
        printf(" | %7.1f %6.2f %6.1f %5.1f | %7.1f %6.2f %6.1f %5.1f", r.idleWakeups, r.idleCpuPercent,
               double(r.idleKiB) / 1024, double(r.idleAnonKiB) / 1024, r.viewerWakeups, r.viewerCpuPercent,
               double(r.viewerKiB) / 1024, double(r.viewerAnonKiB) / 1024);
    }
    printf("\n");
    fflush(stdout);
}

void printSummary(const QString& name, const Summary& s, bool still)
{
    printf("  %-12s med %8.1f %7s %9.0f %7s %7s %8.2f %8.2f", qPrintable(name), s.framesPerSecond, "", s.bytesPerFrame, "",
           "", s.serverMsPerFrame, s.totalMsPerFrame);
    if (still) {
        printf(" | %7.1f %6s %6.1f %5.1f | %7.1f %6s %6.1f %5.1f", s.idleWakeups, "", s.idleMiB, s.idleAnonMiB,
               s.viewerWakeups, "", s.viewerMiB, s.viewerAnonMiB);
    }
    printf("  (%d rounds)\n", s.runs);
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

void printRatio(const QString& peer, const Summary& a, const Summary& b, bool idle)
{
    printf("  built-in / %-12s %.2fx frames/s, %.2fx bytes per frame, %.2fx server CPU per frame, "
           "%.2fx server+Xvfb CPU per frame",
           qPrintable(peer), ratio(a.framesPerSecond, b.framesPerSecond), ratio(a.bytesPerFrame, b.bytesPerFrame),
           ratio(a.serverMsPerFrame, b.serverMsPerFrame), ratio(a.totalMsPerFrame, b.totalMsPerFrame));
    if (idle) {
        printf(", %.2fx resident and %.2fx own memory (no viewer), %.2fx and %.2fx (one viewer)",
               ratio(a.idleMiB, b.idleMiB), ratio(a.idleAnonMiB, b.idleAnonMiB), ratio(a.viewerMiB, b.viewerMiB),
               ratio(a.viewerAnonMiB, b.viewerAnonMiB));
    }
    printf("\n");
}

}

// Removes the named events and shared memory of a namespace when the bench ends: they are files in
// /dev/shm that outlive the servers that made them.
class NamespaceObjects
{
public:
    explicit NamespaceObjects(const QByteArray& name) : m_name(QString::fromLatin1(name)) {}
    ~NamespaceObjects()
    {
        QDir shm(QStringLiteral("/dev/shm"));
        const QStringList patterns{QStringLiteral("corlan.%1.*").arg(m_name), QStringLiteral("sem.corlan.%1.*").arg(m_name)};
        for (const auto& file : shm.entryList(patterns, QDir::Files | QDir::System)) {
            shm.remove(file);
        }
    }
    NamespaceObjects(const NamespaceObjects&) = delete;
    NamespaceObjects& operator=(const NamespaceObjects&) = delete;

private:
    QString m_name;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The built-in server's named events and shared memory stay apart from those of anything else running.
    const auto eventNamespace = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", eventNamespace);
    const NamespaceObjects namedObjects(eventNamespace);
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr, "usage: corlan-bench-vncserver [--sizes WxH,...] [--frames N] [--fps N,...] [--runs N] [--idle s] "
                        "[--encoding tight] [--servers built-in,x0vncserver,x11vnc]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("CORLAN_BENCH_VIEWER_LOG")) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
    }

    QList<Server> servers;
    printf("servers:\n");
    for (const auto& server : knownServers()) {
        if (!options.servers.contains(server.name)) {
            continue;
        }
        if (server.package.isEmpty()) {
            printf("  %-12s the plug-in in corlan-vncserver-run, its own settings\n", qPrintable(server.name));
        } else if (!QFileInfo(server.program).isExecutable()) {
            printf("  %-12s not installed (Debian package %s): skipped\n", qPrintable(server.name),
                   qPrintable(server.package));
            continue;
        } else {
            printf("  %-12s %s %s, %s %s\n", qPrintable(server.name), qPrintable(server.package),
                   qPrintable(packageVersion(server.package)), qPrintable(server.program),
                   qPrintable(server.arguments(QStringLiteral(":N"), QStringLiteral("P")).join(QLatin1Char(' '))));
        }
        servers << server;
    }
    QStringList rates;
    for (const double rate : std::as_const(options.rates)) {
        rates << QString::number(rate);
    }
    printf("viewer: libvncclient 32 bpp, %s, JPEG off, compression 6; %d animation frames at %s/s; %d rounds, "
           "order rotating; load average %s\n",
           qPrintable(options.encoding), options.frames, qPrintable(rates.join(QLatin1String(", "))), options.runs,
           qPrintable(ProcessFigures::loadAverage()));
    printf("frames/s: distinct animation frames the viewer showed / animation time; srv/Xvfb s: CPU of the server "
           "process / of the X server during the animation; all ms/f: both per frame;\n"
           "idle/view wk: wake-ups/s (context switches) on a still screen over %d s with no viewer / one viewer, with "
           "the server's CPU%%, resident MiB and own MiB (its anonymous pages: heap, stacks, the libraries' data "
           "once written; not the pages of shared libraries or shared memory) (at the first rate);\n"
           "at a rate above a server's capture rate it shows fewer frames, each with more change in it\n",
           options.idleSeconds);

    int failures = 0;
    for (const auto& size : options.sizes) {
        XvfbServer xvfb(size.width, size.height);
        if (!xvfb.isRunning()) {
            fprintf(stderr, "no X server: %s\n", qPrintable(xvfb.error()));
            return 1;
        }
        for (qsizetype rate = 0; rate < options.rates.size(); ++rate) {
            Options measured = options;
            measured.fps = options.rates[rate];
            const bool still = rate == 0 && options.idleSeconds > 0;
            if (!still) {
                measured.idleSeconds = 0;
            }
            printf("Xvfb %dx%d, animation at %s/s\n", size.width, size.height, qPrintable(QString::number(measured.fps)));
            printHeader(still);
            std::map<QString, QList<Result>> results;
            for (int round = 0; round < options.runs; ++round) {
                for (int i = 0; i < servers.size(); ++i) {
                    const auto& server = servers[(i + round) % servers.size()];
                    const auto result = runOne(xvfb, server, measured);
                    print(server.name, round + 1, result, still);
                    results[server.name] << result;
                }
            }
            std::map<QString, Summary> summaries;
            for (const auto& server : std::as_const(servers)) {
                const auto summary = summarise(results[server.name]);
                printSummary(server.name, summary, still);
                if (summary.runs == 0) {
                    ++failures;
                }
                summaries[server.name] = summary;
            }
            if (summaries.count(BuiltIn) && summaries[BuiltIn].runs > 0) {
                for (const auto& server : std::as_const(servers)) {
                    if (server.name != BuiltIn && summaries[server.name].runs > 0) {
                        printRatio(server.name, summaries[BuiltIn], summaries[server.name], still);
                    }
                }
            }
            fflush(stdout);
        }
    }
    printf("(* the last frame did not reach the viewer)\n");
    return failures ? 1 : 0;
}
