// The screen broadcast from glass to glass: corlan-moving-picture draws its numbered frames on a
// private Xvfb, the built-in VNC server (the plug-in in corlan-vncserver-run) serves that display, a
// DemoServer in this process (the broadcast server the feature worker runs, with its real capture,
// encoder and sender) broadcasts it, and 1, 4 and 8 viewer processes (corlan-bench-demoreceiver: the
// plug-in's viewer window with its media receiver and decoder, offscreen) read the frame number
// back from every picture they decode, over TCP and over multicast, all on the loopback interface
// of a network namespace of the benchmark's own.
//
// Latency is the time from the picture program's drawing of frame N (its CLOCK_MONOTONIC time once
// the X server has it) to a viewer's decoding of frame N (the same clock, the receiver's thread), for
// every frame a viewer saw first; p50/p95 are over all viewers of a row. "delivered" counts the new
// frames a viewer decoded per second (the slowest viewer and the mean); CPU is each process's user
// plus system time over the measured seconds, in percent of one core. Beside them: the frame rate
// of the broadcast's encoder alone (LbxDemoEncoder::encode, as the capture calls it) on frames of the
// same picture grabbed from the display. Targets per row: p95 < 150 ms and at least 29 frames/s
// delivered to every viewer; a missed target is reported, not an error.
//
//   corlan-bench-demobroadcast [--seconds 10] [--receivers 1,4,8] [--transports tcp,multicast]
//                              [--fps 30] [--size 1920x1080] [--encoder-frames 300] [--verbose]
//                              [--vnc-server built-in|reference] [--never-reading-viewer]
//
// --never-reading-viewer adds to each row a viewer of the benchmark's own that joins over TCP, then
// reads nothing and asks for TCP every 100 ms: the row tells when the server dropped it, how much
// the server's resident set grew meanwhile and how many key frames went out, beside the honest
// viewers' figures (which the targets still apply to).
//
// --vnc-server reference serves the display with LibVNCServer (corlan-reference-vncserver) instead,
// to tell the VNC server's part from the broadcast's.
//
// Exit code 0 when it ran (targets met or not), 1 when it could not run (no network namespace, no
// Xvfb, a program that did not start, a row that could not be measured), 2 for bad arguments.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpSocket>
#include <QRandomGenerator>
#include <QTimer>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include "ConfigurationObject.h"
#include "DemoConfiguration.h"
#include "DemoServer.h"
#include "DisplayPrograms.h"
#include "FreePort.h"
#include "LbxDemoControl.h"
#include "LbxDemoCrypto.h"
#include "LbxDemoEncoder.h"
#include "NetworkNamespace.h"
#include "ResidentSet.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "XvfbServer.h"

#include "XlibAfterQt.h"

namespace
{

// A row passes only when its 95th-percentile drawn-to-decoded latency is below this many
// milliseconds and its slowest viewer got at least RateTarget new frames per second; a miss is
// printed as MISS and does not change the exit code.
constexpr double LatencyTargetMs = 150;
constexpr double RateTarget = 29;
// The token has this many random bytes; each viewer gets it hex-encoded on its standard input, so
// 256 characters and a newline.
constexpr int TokenSize = 128;
// Used for every wait on other parties: a viewer process starting, the first picture, the
// never-reading viewer's connection and first bytes, and the viewers ending after "stop".
constexpr int StartTimeoutMs = 30000;
// Served after all viewers show a picture and before measuring starts, so that start-up key frames
// and connection set-up fall outside the measured span.
constexpr int WarmUpMs = 2000;
// Handed both to the VNC server started in main and to every row's DemoServer, so the two must
// agree.
const QByteArray VncPassword("dEm0b3nc");

// Starts with the defaults the usage text shows; parse overwrites only the options it is given.
struct Options
{
    int seconds = 10;
    // One row per count and per transport, in this order; duplicates are kept and run again.
    QList<int> receivers{1, 4, 8};
    QStringList transports{QStringLiteral("tcp"), QStringLiteral("multicast")};
    // The picture program's frame rate, and also the pace at which measureEncoder grabs frames.
    double fps = 30;
    int width = 1920;
    int height = 1080;
    int encoderFrames = 300;
    bool verbose = false;
    bool referenceVncServer = false;
    bool neverReadingViewer = false;
};

// Walks the arguments after the program name; the two flags take no value, and every other option
// consumes the next argument. Any unknown option, missing value or out-of-range value makes it
// return false, which main turns into exit code 2. A repeated option wins with its last value;
// --receivers replaces the whole list.
bool parse(const QStringList& arguments, Options& options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        // Read before the bounds check below; QStringList::value gives an empty string past the
        // end, so this never reads out of range.
        const auto value = arguments.value(i + 1);
        bool ok = true;
        if (argument == QLatin1String("--verbose")) {
            options.verbose = true;
            continue;
        }
        if (argument == QLatin1String("--never-reading-viewer")) {
            options.neverReadingViewer = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            return false;
        }
        ++i;
        if (argument == QLatin1String("--seconds")) {
            options.seconds = value.toInt(&ok);
            ok = ok && options.seconds >= 1 && options.seconds <= 3600;
        } else if (argument == QLatin1String("--receivers")) {
            options.receivers.clear();
            // Each part must be a count from 1 to 64; an empty value splits into one empty part,
            // which fails toInt and is refused.
            for (const auto& part : value.split(QLatin1Char(','))) {
                const auto count = part.toInt(&ok);
                if (!ok || count < 1 || count > 64) {
                    return false;
                }
                options.receivers.append(count);
            }
        } else if (argument == QLatin1String("--transports")) {
            options.transports = value.split(QLatin1Char(','));
            // Only the two known names pass; "tcp,udp" fails as a whole rather than dropping the
            // unknown one.
            ok = std::all_of(options.transports.cbegin(), options.transports.cend(), [](const QString& transport) {
                return transport == QLatin1String("tcp") || transport == QLatin1String("multicast");
            });
        } else if (argument == QLatin1String("--fps")) {
            options.fps = value.toDouble(&ok);
            ok = ok && options.fps > 0 && options.fps <= 240;
        } else if (argument == QLatin1String("--size")) {
            // "1920x1080" gives two parts; "1920" or "1920x1080x2" fail the size check even though
            // width and height may parse.
            const auto parts = value.split(QLatin1Char('x'));
            bool heightOk = false;
            options.width = parts.value(0).toInt(&ok);
            options.height = parts.value(1).toInt(&heightOk);
            ok = ok && heightOk && parts.size() == 2 && options.width >= 320 && options.height >= 240 &&
                 options.width <= 8192 && options.height <= 8192;
        } else if (argument == QLatin1String("--vnc-server")) {
            options.referenceVncServer = value == QLatin1String("reference");
            ok = options.referenceVncServer || value == QLatin1String("built-in");
        } else if (argument == QLatin1String("--encoder-frames")) {
            options.encoderFrames = value.toInt(&ok);
            // Zero is allowed and makes main skip the encoder measurement entirely.
            ok = ok && options.encoderFrames >= 0 && options.encoderFrames <= 100000;
        } else {
            return false;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Serves this thread's events (the broadcast server lives on it) until done or the time is up.
bool serveUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= timeoutMs) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The condition never holds, so this always runs for the full time; its false result carries no
// meaning and is dropped.
void serveFor(int milliseconds)
{
    serveUntil([] { return false; }, milliseconds);
}

// A viewer that joins, then reads nothing and asks for TCP every 100 ms; the socket it leaves
// behind tells when the server dropped it.
class NeverReadingViewer
{
public:
    // Returns false if the TCP connection or the server's first reply does not come within
    // StartTimeoutMs. The hello carries a freshly generated key pair's public key and the same
    // token the real viewers use, so the server admits it like any other viewer.
    bool join(quint16 port, const QByteArray& token)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!serveUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, StartTimeoutMs)) {
            return false;
        }
        // A small receive buffer, so that its window closes soon once it stops reading.
        m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        const auto keyPair = LbxDemoCrypto::generateKeyPair();
        m_socket.write(LbxDemoControl::helloMessage(token, LbxDemoControl::ViewerWindow | LbxDemoControl::AlwaysSet,
                                                    LbxDemoCrypto::publicKey(keyPair)));
        // Waiting for the server's first bytes shows the hello was accepted before reading is
        // throttled.
        if (!serveUntil([this] { return m_socket.bytesAvailable() > 0; }, StartTimeoutMs)) {
            return false;
        }
        // From here on Qt reads no more than a byte for it: the kernel's window closes.
        m_socket.setReadBufferSize(1);
        // While connected, every tick writes another TCP request, which keeps the server sending
        // to a peer that never drains. Once the socket is no longer connected, the elapsed time is
        // recorded only at the first such tick, because of the check against -1.
        QObject::connect(&m_timer, &QTimer::timeout, &m_socket, [this] {
            if (m_socket.state() == QAbstractSocket::ConnectedState) {
                m_socket.write(LbxDemoControl::useTcpMessage());
            } else if (m_droppedAfterMs < 0) {
                m_droppedAfterMs = m_since.elapsed();
            }
        });
        // The drop time is counted from here, after the first reply, not from the connection.
        m_since.start();
        m_timer.start(100);
        return true;
    }

    // Since the join; -1 while connected.
    qint64 droppedAfterMs() const { return m_droppedAfterMs; }

private:
    // Declared before the timer, so the timer is destroyed first and its lambda cannot run against
    // a socket that is already gone.
    QTcpSocket m_socket;
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_droppedAfterMs = -1;
};

// Nearest-rank percentile: it sorts a copy and takes the value at rank ceil(fraction × count).
// With 10 values, 0.95 gives rank 10, the largest, and 0.5 gives rank 5, the lower of the middle
// two. An empty input gives NaN, which printf shows as "nan" in a row without latencies.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const auto index = size_t(std::ceil(fraction * double(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// The moving picture with a timestamp for every frame it draws.
class TimedPicture : public DisplayPrograms::Program
{
public:
    // Disconnects the process's signals first, so a last readyReadStandardOutput cannot call
    // read() on this half-destroyed object while stop() ends the program.
    ~TimedPicture() override
    {
        // The program's last output would otherwise reach this object while it is going.
        if (m_process) {
            m_process->disconnect();
        }
        stop();
    }

    // Fails when the program cannot be launched or never prints its "ready " line. The readyRead
    // connection is made only after that line, so read() is called once by hand to take any
    // "drawn" lines that were already buffered behind it.
    bool start(const XvfbServer& server, double fps)
    {
        if (!launch(server, QStringLiteral("corlan-moving-picture"),
                    {QStringLiteral("--fps"), QString::number(fps), QStringLiteral("--blank-cursor"),
                     QStringLiteral("--timestamps")}) ||
            waitForLine("ready ").isEmpty()) {
            return false;
        }
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] { read(); });
        read();
        return true;
    }

    // When the newest frame with this 16-bit code was drawn.
    std::optional<qint64> drawTime(int code) const
    {
        const auto found = m_drawnByCode.constFind(code);
        return found == m_drawnByCode.cend() ? std::nullopt : std::optional<qint64>(found.value());
    }

    // Counts the drawings in the half-open span [from, to) by a linear scan over every drawing of
    // the run. Divided by the row's seconds, it gives the "drawn" column.
    int framesDrawnBetween(qint64 from, qint64 to) const
    {
        return int(std::count_if(m_drawTimes.cbegin(), m_drawTimes.cend(),
                                 [from, to](qint64 time) { return time >= from && time < to; }));
    }

    // Appends new output and takes only complete lines, so a line split across two reads waits in
    // m_pending. Only lines of the form "drawn <frame> <nanoseconds>" are kept; anything else is
    // dropped. The frame number is cut to its low 16 bits to match what the viewers read back,
    // e.g. frame 70000 is stored under 70000 & 0xffff = 4464.
    void read()
    {
        m_pending += m_process->readAllStandardOutput();
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const auto fields = m_pending.left(end).split(' ');
            m_pending.remove(0, end + 1);
            bool frameOk = false;
            bool timeOk = false;
            const auto frame = fields.value(1).toUInt(&frameOk);
            const auto time = fields.value(2).toLongLong(&timeOk);
            if (fields.size() == 3 && fields[0] == "drawn" && frameOk && timeOk) {
                m_drawnByCode.insert(int(frame & 0xffffu), time);
                m_drawTimes.push_back(time);
            }
        }
    }

private:
    // Keyed by the 16-bit code. The time is the picture program's CLOCK_MONOTONIC nanoseconds, the
    // same clock the viewers report in.
    QHash<int, qint64> m_drawnByCode;
    // Every drawing in order, kept for the whole run, so framesDrawnBetween can count any row's
    // span.
    std::vector<qint64> m_drawTimes;
};

// The broadcast's encoder alone on frames of the picture grabbed from the display at its frame rate.
struct EncoderFigure
{
    // Stays false, with error set, on any early return from measureEncoder; main then exits with
    // 1.
    bool ok = false;
    QString error;
    QString name;
    int bitrateKbps = 0;
    int frames = 0;
    // Frames per second of encode time only; grabbing and pacing are left out.
    double framesPerSecond = 0;
    double medianMs = 0;
    double p95Ms = 0;
};

// Opens the Xvfb display directly, sets the encoder up for the chosen size at 30 frames/s and its
// automatic bitrate, then grabs and encodes encoderFrames frames paced at options.fps. Only the
// time inside encode counts: e.g. 300 frames taking 6 s of encode time give 50 frames/s, however
// long the run took.
EncoderFigure measureEncoder(const XvfbServer& xvfb, const Options& options)
{
    EncoderFigure result;
    // The display's authority is for this call only: the viewers run without a display.
    const auto previousAuthority = qgetenv("XAUTHORITY");
    // XAUTHORITY is restored right after XOpenDisplay. An unset variable (null) is unset again
    // rather than left set to an empty string, so later viewer processes see the same environment
    // as before.
    qputenv("XAUTHORITY", xvfb.authorityFile().toLocal8Bit());
    Display* display = XOpenDisplay(xvfb.display().toLocal8Bit().constData());
    if (previousAuthority.isNull()) {
        qunsetenv("XAUTHORITY");
    } else {
        qputenv("XAUTHORITY", previousAuthority);
    }
    if (!display) {
        result.error = QStringLiteral("cannot open the display");
        return result;
    }
    const auto root = DefaultRootWindow(display);
    LbxDemoEncoder encoder;
    LbxDemoEncoder::Config config;
    config.width = options.width;
    config.height = options.height;
    // The encoder is always set up for 30 frames/s, whatever --fps says; only the grab pace
    // follows --fps.
    config.fps = 30;
    config.bitrateKbps = LbxDemoEncoder::autoBitrateKbps(options.width, options.height, 30);
    if (!encoder.init(config)) {
        XCloseDisplay(display);
        result.error = QStringLiteral("the encoder did not open");
        return result;
    }
    const QRect region(0, 0, options.width, options.height);
    // Nanoseconds between grabs: at 30 frames/s, 33 333 333 ns.
    const auto interval = qint64(1e9 / options.fps);
    qint64 encodeTime = 0;
    std::vector<double> frameMs;
    // The deadline advances by one interval per frame, not from the end of the last encode. When
    // an encode overruns, the next waits are negative and are skipped until the schedule is met
    // again.
    auto next = ProcessFigures::monotonicNanoseconds();
    for (int frame = 0; frame < options.encoderFrames; ++frame) {
        // One grab per drawn frame, so that every frame encoded is a new one as in the broadcast.
        const auto wait = next - ProcessFigures::monotonicNanoseconds();
        if (wait > 0) {
            const timespec pause{time_t(wait / 1000000000LL), long(wait % 1000000000LL)};
            nanosleep(&pause, nullptr);
        }
        next += interval;
        XImage* grabbed = XGetImage(display, root, 0, 0, unsigned(options.width), unsigned(options.height), AllPlanes,
                                    ZPixmap);
        // QImage below wraps the X image's bytes as RGB32 without conversion, so any other pixel
        // depth is refused rather than misread.
        if (!grabbed || grabbed->bits_per_pixel != 32) {
            if (grabbed) {
                XDestroyImage(grabbed);
            }
            XCloseDisplay(display);
            result.error = QStringLiteral("the display cannot be grabbed as 32-bit pixels");
            return result;
        }
        // The QImage borrows grabbed->data and its line stride. It must not be used after
        // XDestroyImage, which is why destruction comes after encode.
        const QImage image(reinterpret_cast<const uchar*>(grabbed->data), options.width, options.height,
                           grabbed->bytes_per_line, QImage::Format_RGB32);
        const auto start = ProcessFigures::monotonicNanoseconds();
        // The last argument is true only for the first frame of the run.
        encoder.encode(image, region, frame == 0);
        const auto spent = ProcessFigures::monotonicNanoseconds() - start;
        encodeTime += spent;
        frameMs.push_back(double(spent) / 1e6);
        XDestroyImage(grabbed);
    }
    XCloseDisplay(display);
    result.ok = true;
    result.name = encoder.name();
    result.bitrateKbps = encoder.bitrateKbps();
    result.frames = options.encoderFrames;
    result.framesPerSecond = encodeTime > 0 ? options.encoderFrames / (double(encodeTime) / 1e9) : 0;
    // For an even count this is the lower of the two middle values, by the nearest-rank rule of
    // percentile.
    result.medianMs = percentile(frameMs, 0.5);
    result.p95Ms = percentile(frameMs, 0.95);
    return result;
}

// One viewer process and what it reported.
struct Receiver
{
    // Ending the row's early returns destroys these processes with their Receiver; QProcess's
    // destructor kills a process that is still running.
    std::unique_ptr<QProcess> process;
    qint64 pid = 0;
    QByteArray output;
    // Becomes true once the viewer has written a line "active", and then never turns back.
    bool active = false;
    // User plus system CPU seconds of the viewer, sampled at the start and the end of the measured
    // span.
    double cpuBefore = 0;
    double cpuAfter = 0;

    struct Entry
    {
        // Negative when the viewer could not read a frame number from the picture; analyse counts
        // such entries as unreadable.
        int frame;
        // The viewer's CLOCK_MONOTONIC nanoseconds at decoding, comparable with TimedPicture's
        // drawing times.
        qint64 time;
    };
    std::vector<Entry> decoded;
    QHash<QByteArray, QByteArray> summary;
    QString pictureSize;

    // Called on each readyRead and again by parse. The "active" test runs over all the output
    // gathered so far, so a marker split across two reads is still found.
    void read()
    {
        output += process->readAllStandardOutput();
        active = active || output.contains("active\n");
    }

    // Takes any last output, then parses all of it once, after the viewer ended. Lines "decoded
    // <frame> <ns> <WxH>" become entries, and the picture size of the last one is kept. Each
    // "summary" line's key=value pairs go into summary, so a later line overwrites an earlier
    // one's keys.
    void parse()
    {
        read();
        for (const auto& line : output.split('\n')) {
            const auto fields = line.split(' ');
            if (fields.value(0) == "decoded" && fields.size() == 4) {
                decoded.push_back({fields[1].toInt(), fields[2].toLongLong()});
                pictureSize = QString::fromLatin1(fields[3]);
            } else if (fields.value(0) == "summary") {
                for (int i = 1; i < fields.size(); ++i) {
                    const auto pair = fields[i].split('=');
                    summary.insert(pair.value(0), pair.value(1));
                }
            }
        }
    }
};

// One viewer's figures over the measured span; rates are per second of that span.
struct ReceiverFigures
{
    std::vector<double> latenciesMs;
    double delivered = 0;
    // Every decode inside the span, including repeats of the same frame and pictures without a
    // readable number.
    double decodedPerSecond = 0;
    double cpuPercent = 0;
    int unreadable = 0;
    // New frames whose code has no drawing, or whose latency is negative or over 60 s.
    int unmatched = 0;
};

// A frame is new when its number differs from the last readable one decoded before it, and that
// includes decodes before the span. So a frame first decoded during warm-up and repeated after
// from is not new. previous starts at -2, so the very first readable frame is always new;
// unreadable entries leave previous unchanged. Latency is decoding minus drawing time: drawn at 1
// 000 000 000 ns and decoded at 1 045 000 000 ns gives 45 ms.
ReceiverFigures analyse(const Receiver& receiver, const TimedPicture& picture, qint64 from, qint64 to)
{
    ReceiverFigures figures;
    const double seconds = double(to - from) / 1e9;
    int previous = -2;
    int newFrames = 0;
    int decoded = 0;
    for (const auto& entry : receiver.decoded) {
        const bool inside = entry.time >= from && entry.time < to;
        const bool isNew = entry.frame >= 0 && entry.frame != previous;
        if (entry.frame >= 0) {
            previous = entry.frame;
        }
        if (!inside) {
            continue;
        }
        ++decoded;
        if (entry.frame < 0) {
            ++figures.unreadable;
            continue;
        }
        if (!isNew) {
            continue;
        }
        ++newFrames;
        const auto drawn = picture.drawTime(entry.frame);
        const auto latency = drawn ? double(entry.time - *drawn) / 1e6 : -1.0;
        // A frame decoded before its drawing, or ages beyond reason, belong to another pass of the code.
        if (!drawn || latency < 0 || latency > 60000) {
            ++figures.unmatched;
            continue;
        }
        figures.latenciesMs.push_back(latency);
    }
    // E.g. 300 new frames in a 10 s span give 30 frames/s.
    figures.delivered = newFrames / seconds;
    figures.decodedPerSecond = decoded / seconds;
    // CPU seconds over wall seconds as a percentage of one core: 2.5 s in 10 s gives 25 %, and a
    // viewer busy on two cores can exceed 100.
    figures.cpuPercent = (receiver.cpuAfter - receiver.cpuBefore) / seconds * 100.0;
    return figures;
}

// Holds references to main's options and picture, so it must not outlive main's locals; encoderFps
// is 0 when the encoder was not measured.
struct Context
{
    const Options& options;
    TimedPicture& picture;
    quint16 vncPort;
    qint64 vncPid;
    double encoderFps;
};

// One row: a fresh broadcast server and count viewers over the transport. False when it could not be
// measured (the reason printed).
bool runRow(const Context& context, const QString& transport, int count)
{
    const bool tcp = transport == QLatin1String("tcp");
    // The demo configuration only needs an in-memory object here; the transport mode is the one
    // setting a row changes.
    Configuration::Object object{Configuration::Store::Backend::None, Configuration::Store::Scope::System};
    DemoConfiguration configuration{&object};
    configuration.transportModeProperty()->setValue(tcp ? int(DemoConfiguration::TransportTcpOnly)
                                                        : int(DemoConfiguration::TransportMulticast));

    // Random bytes from the system generator, fresh per row, so a viewer of an earlier row cannot
    // be admitted by a later server.
    QByteArray token(TokenSize, Qt::Uninitialized);
    for (auto& byte : token) {
        byte = char(QRandomGenerator::system()->bounded(256));
    }
    // A port of 0 means none was found. It is checked together with isRunning below, after the
    // server has been built.
    const auto port = FreePort::freePort();
    DemoServer::Environment environment;
    // Viewers on the sending host see the multicast only with the loop-back on (own namespace).
    environment.multicastLoopback = !tcp;
    auto server = std::make_unique<DemoServer>(context.vncPort, crypto::SecureArray(VncPassword),
                                               crypto::SecureArray(token), configuration, port, nullptr, environment);
    // Prints the row's transport and viewer count with the reason, so the table still shows a line
    // for a row that failed.
    const auto fail = [&](const QString& reason) {
        printf("  %-9s %2d  not measured: %s\n", qPrintable(transport), count, qPrintable(reason));
        fflush(stdout);
        return false;
    };
    if (port == 0 || !server->isRunning()) {
        return fail(QStringLiteral("the broadcast server could not listen"));
    }
    // The session's width stays 0 until the server has had a picture from the VNC server; viewers
    // started before then would have nothing to show.
    if (!serveUntil([&] { return server->sessionInfo().width != 0; }, StartTimeoutMs)) {
        return fail(QStringLiteral("the broadcast server got no picture from the VNC server"));
    }
    // The master's re-sends keep the token alive; a row may last longer than its expiry.
    QTimer tokenRefresh;
    // Captures server by reference: it must be stopped before server.reset(), or a tick would call
    // through a null pointer.
    QObject::connect(&tokenRefresh, &QTimer::timeout, [&server, &token] { server->addToken(token); });
    tokenRefresh.start(1000);

    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < count; ++i) {
        auto receiver = std::make_unique<Receiver>();
        receiver->process = std::make_unique<QProcess>();
        // Without --verbose the viewers' standard error is discarded; with it, it goes straight to
        // this program's standard error.
        receiver->process->setProcessEnvironment(TestProgram::environment());
        if (!context.options.verbose) {
            receiver->process->setStandardErrorFile(QProcess::nullDevice());
        } else {
            receiver->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        }
        auto* raw = receiver.get();
        QObject::connect(raw->process.get(), &QProcess::readyReadStandardOutput, raw->process.get(),
                         [raw] { raw->read(); });
        // Arguments: host, the row's port, the transport name and the expected picture size; the
        // viewer then waits for the token on its standard input.
        raw->process->start(TestProgram::path(QStringLiteral("corlan-bench-demoreceiver")),
                            {QStringLiteral("127.0.0.1"), QString::number(port), transport,
                             QStringLiteral("%1x%2").arg(context.options.width).arg(context.options.height)});
        if (!raw->process->waitForStarted(StartTimeoutMs)) {
            return fail(QStringLiteral("corlan-bench-demoreceiver did not start"));
        }
        raw->pid = raw->process->processId();
        // The token goes over standard input as hex followed by a newline, not on the command
        // line.
        raw->process->write(token.toHex() + '\n');
        receivers.push_back(std::move(receiver));
    }
    const auto allActive = [&] {
        return std::all_of(receivers.cbegin(), receivers.cend(), [](const auto& receiver) { return receiver->active; });
    };
    // All viewers must have reported "active" within StartTimeoutMs. The failure message says how
    // many did, e.g. "only 3 of 4 viewers showed a picture within 30 s".
    if (!serveUntil(allActive, StartTimeoutMs)) {
        const auto active = std::count_if(receivers.cbegin(), receivers.cend(),
                                          [](const auto& receiver) { return receiver->active; });
        return fail(QStringLiteral("only %1 of %2 viewers showed a picture within %3 s")
                        .arg(active)
                        .arg(count)
                        .arg(StartTimeoutMs / 1000));
    }
    std::unique_ptr<NeverReadingViewer> neverReading;
    if (context.options.neverReadingViewer) {
        neverReading = std::make_unique<NeverReadingViewer>();
        if (!neverReading->join(quint16(port), token)) {
            return fail(QStringLiteral("the never-reading viewer could not join"));
        }
    }
    serveFor(WarmUpMs);

    // The highest resident set seen every 100 ms during measurement, beside the value at its
    // start, for the never-reading viewer's line.
    const auto rssBefore = residentSetKiB();
    auto rssHighest = rssBefore;
    QTimer rssSampler;
    QObject::connect(&rssSampler, &QTimer::timeout,
                     [&rssHighest] { rssHighest = std::max(rssHighest, residentSetKiB()); });
    rssSampler.start(100);
    // Server totals are read before and after, so key frames sent in the span are the difference
    // of the two.
    const auto totalsBefore = server->totals();
    // DemoServer, its capture, encoder and sender run in this process, so this process's CPU time
    // is the "server" column.
    const auto serverPid = qint64(getpid());
    // from and to bracket the span that analyse and framesDrawnBetween use; the CPU samples sit
    // just inside and outside it.
    const auto from = ProcessFigures::monotonicNanoseconds();
    for (auto& receiver : receivers) {
        receiver->cpuBefore = ProcessFigures::cpuSeconds(receiver->pid);
    }
    const auto serverCpuBefore = ProcessFigures::cpuSeconds(serverPid);
    const auto vncCpuBefore = ProcessFigures::cpuSeconds(context.vncPid);
    serveFor(context.options.seconds * 1000);
    const auto to = ProcessFigures::monotonicNanoseconds();
    for (auto& receiver : receivers) {
        receiver->cpuAfter = ProcessFigures::cpuSeconds(receiver->pid);
    }
    const auto serverCpu = ProcessFigures::cpuSeconds(serverPid) - serverCpuBefore;
    const auto vncCpu = ProcessFigures::cpuSeconds(context.vncPid) - vncCpuBefore;
    const auto load = ProcessFigures::loadAverage();
    const auto totals = server->totals();
    rssSampler.stop();
    // Read before the viewers are stopped, so a still-connected never-reading viewer reports -1,
    // which is printed as "still connected".
    const auto neverReadingDroppedMs = neverReading ? neverReading->droppedAfterMs() : -1;
    QStringList viewerTotals;
    // The server's per-viewer counters are collected now, while the viewers are still connected
    // and listed.
    for (const auto& client : server->clients()) {
        viewerTotals.append(QStringLiteral("%1 dropped %2 stalls %3 skips %4 NACKs %5 PLIs")
                                .arg(client->droppedFrames)
                                .arg(client->stalls)
                                .arg(client->droppableSkips)
                                .arg(client->nacks)
                                .arg(client->plis));
    }

    for (auto& receiver : receivers) {
        // Each viewer ends on a "stop" line on its standard input and flushes its remaining output
        // before exiting.
        receiver->process->write("stop\n");
    }
    const bool ended = serveUntil(
        [&] {
            return std::all_of(receivers.cbegin(), receivers.cend(), [](const auto& receiver) {
                return receiver->process->state() == QProcess::NotRunning;
            });
        },
        StartTimeoutMs);
    tokenRefresh.stop();
    // The server is destroyed before parsing, and before a kill, so its viewers' connections close
    // and its resources are freed before the next row's server starts.
    server.reset();
    if (!ended) {
        for (auto& receiver : receivers) {
            receiver->process->kill();
            // A viewer that ignored "stop" is killed and waited for, so no process of this row
            // survives into the next.
            receiver->process->waitForFinished(5000);
        }
        return fail(QStringLiteral("viewers did not end when asked"));
    }

    const double seconds = double(to - from) / 1e9;
    std::vector<double> latencies;
    // Starts above any real rate and is lowered by each viewer; with at least one viewer, which
    // parse guarantees, it always ends as a measured value.
    double slowest = 1e9;
    double deliveredSum = 0;
    double decodedSum = 0;
    double cpuSum = 0;
    double cpuMax = 0;
    int unreadable = 0;
    int unmatched = 0;
    int multicastViewers = 0;
    QString pictureSize;
    for (auto& receiver : receivers) {
        receiver->parse();
        const auto figures = analyse(*receiver, context.picture, from, to);
        latencies.insert(latencies.end(), figures.latenciesMs.cbegin(), figures.latenciesMs.cend());
        slowest = std::min(slowest, figures.delivered);
        deliveredSum += figures.delivered;
        decodedSum += figures.decodedPerSecond;
        cpuSum += figures.cpuPercent;
        cpuMax = std::max(cpuMax, figures.cpuPercent);
        unreadable += figures.unreadable;
        unmatched += figures.unmatched;
        // Counts viewers whose summary says they did not fall back to TCP and did join the group;
        // the bool adds as 0 or 1.
        multicastViewers += receiver->summary.value("tcp") == "0" && receiver->summary.value("joined") == "1";
        // Only the last viewer's picture size is kept; the note below compares it with the
        // requested size.
        pictureSize = receiver->pictureSize;
        if (context.options.verbose) {
            printf("      viewer %lld: p50 %.1f ms p95 %.1f ms, %.1f new frames/s, %.1f decoded/s, CPU %.0f %%, "
                   "picture %s, %s\n",
                   receiver->pid, percentile(figures.latenciesMs, 0.5), percentile(figures.latenciesMs, 0.95),
                   figures.delivered, figures.decodedPerSecond, figures.cpuPercent, qPrintable(receiver->pictureSize),
                   receiver->output.mid(receiver->output.lastIndexOf("summary ")).trimmed().constData());
        }
    }
    const auto p50 = percentile(latencies, 0.5);
    const auto p95 = percentile(latencies, 0.95);
    // A row without any matched latency is a MISS even if frames arrived.
    const bool pass = !latencies.empty() && p95 < LatencyTargetMs && slowest >= RateTarget;
    // A multicast row shows how many viewers really received multicast, e.g. "mc 3/4".
    const auto mode = tcp ? QStringLiteral("tcp") : QStringLiteral("mc %1/%2").arg(multicastViewers).arg(count);
    printf("  %-9s %2d  %7.1f %7.1f  %6.1f %6.1f %7.1f  %6.0f %6.0f  %6.0f %6.0f  %6.1f %6.1f  %-9s %s  (load %s)\n",
           qPrintable(transport), count, p50, p95, slowest, deliveredSum / count, decodedSum / count, cpuSum / count,
           cpuMax, serverCpu / seconds * 100.0, vncCpu / seconds * 100.0,
           context.picture.framesDrawnBetween(from, to) / seconds, context.encoderFps, qPrintable(mode),
           pass ? "PASS" : "MISS", qPrintable(load));
    // Printed when a picture had no readable number, a frame did not match a drawing, or the
    // decoded size differs from --size.
    if (unreadable > 0 || unmatched > 0 || pictureSize != QStringLiteral("%1x%2").arg(context.options.width).arg(context.options.height)) {
        printf("      note: %d pictures without a readable frame number, %d frames not matched to a drawing, "
               "pictures decoded at %s\n",
               unreadable, unmatched, qPrintable(pictureSize));
    }
    if (neverReading) {
        // The drop time is from the first reply, as NeverReadingViewer counts it.
        printf("      never-reading viewer: %s; server resident set %lld KiB before, at most %lld KiB; %lld key "
               "frames in %.1f s\n",
               neverReadingDroppedMs >= 0
                   ? qPrintable(QStringLiteral("dropped %1 s after it joined").arg(double(neverReadingDroppedMs) / 1000, 0, 'f', 1))
                   : "still connected",
               rssBefore, rssHighest, totals.keyFrames - totalsBefore.keyFrames, seconds);
    }
    if (context.options.verbose) {
        printf("      server: %lld frames sent, %lld key frames, %lld retransmits, %lld multicast retransmits, "
               "%lld PLIs, %lld FEC packets\n",
               totals.framesSent, totals.keyFrames, totals.retransmits, totals.multicastRetransmits, totals.plis,
               totals.fecPackets);
        printf("      server's viewers: %s\n", qPrintable(viewerTotals.join(QStringLiteral("; "))));
    }
    fflush(stdout);
    return true;
}

bool setUpMulticast()
{
    return NetworkNamespace::ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                                 QStringLiteral("multicast"), QStringLiteral("on")}) &&
           NetworkNamespace::ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("224.0.0.0/4"),
                                 QStringLiteral("dev"), QStringLiteral("lo")});
}

}

int main(int argc, char** argv)
{
    // Runs before anything else, including the application object, and is handed the untouched
    // arguments.
    NetworkNamespace::enter(argc, argv);
    const QDir isolated(TestEnvironment::isolate());
    isolated.mkpath(QStringLiteral("programdata"));
    // ProgramData points into the isolated directory, so whatever the VNC server and DemoServer
    // store there stays out of the machine's own.
    qputenv("ProgramData", isolated.filePath(QStringLiteral("programdata")).toLocal8Bit());
    // The VNC server's named events stay apart from those of anything else running.
    qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
    QCoreApplication app(argc, argv);

    Options options;
    if (!parse(app.arguments(), options)) {
        fprintf(stderr, "usage: corlan-bench-demobroadcast [--seconds N] [--receivers 1,4,8] [--transports tcp,multicast] "
                        "[--fps N] [--size WxH] [--encoder-frames N] [--verbose] [--vnc-server built-in|reference] "
                        "[--never-reading-viewer]\n");
        return 2;
    }
    // Without --verbose only warnings and worse are logged, so the table is not interleaved with
    // debug and info lines.
    if (!options.verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    }
    // A non-empty refusal means no namespace of its own could be had; the benchmark then exits
    // with 1 rather than use the machine's network.
    if (!NetworkNamespace::refusal().isEmpty()) {
        fprintf(stderr, "corlan-bench-demobroadcast cannot run: it needs a network namespace of its own: %s\n",
                qPrintable(NetworkNamespace::refusal()));
        return 1;
    }
    // Multicast setup is attempted only when a multicast row was asked for, so a TCP-only run
    // works where it would fail.
    if (options.transports.contains(QStringLiteral("multicast")) && !setUpMulticast()) {
        fprintf(stderr, "corlan-bench-demobroadcast cannot run: multicast on the namespace's loopback interface "
                        "could not be set up (ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo)\n");
        return 1;
    }

    // The X server's screen has the requested size, so the picture, the VNC server and the encoder
    // all work on --size.
    XvfbServer xvfb(options.width, options.height);
    if (!xvfb.isRunning()) {
        fprintf(stderr, "corlan-bench-demobroadcast cannot run: no X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    TimedPicture picture;
    if (!picture.start(xvfb, options.fps)) {
        fprintf(stderr, "corlan-bench-demobroadcast cannot run: corlan-moving-picture did not start: %s\n",
                picture.errors().constData());
        return 1;
    }
    const auto vncPort = FreePort::freePort();
    // Both objects are built, but only the chosen one is started. vncServer refers to that one, so
    // later errors, isRunning and the process id all come from it.
    DisplayPrograms::BuiltinVncServer builtinServer;
    DisplayPrograms::ReferenceVncServer referenceServer;
    DisplayPrograms::Program& vncServer = options.referenceVncServer
                                              ? static_cast<DisplayPrograms::Program&>(referenceServer)
                                              : builtinServer;
    const auto vncName = options.referenceVncServer ? "LibVNCServer reference" : "built-in";
    const bool vncStarted = options.referenceVncServer ? referenceServer.start(xvfb, vncPort, VncPassword)
                                                       : builtinServer.start(xvfb, vncPort, VncPassword);
    // A port of 0 means none was found; it is checked after the start attempt and reported with
    // the same message.
    if (vncPort == 0 || !vncStarted) {
        fprintf(stderr, "corlan-bench-demobroadcast cannot run: the %s VNC server did not start: %s\n", vncName,
                vncServer.errors().constData());
        return 1;
    }

    printf("screen broadcast, glass to glass: corlan-moving-picture at %.0f frames/s on Xvfb %dx%d, the %s VNC "
           "server, a DemoServer, viewer processes on loopback in a network namespace of its own\n",
           options.fps, options.width, options.height, vncName);
    printf("machine: %d logical CPUs, load average %s at the start\n", QThread::idealThreadCount(),
           qPrintable(ProcessFigures::loadAverage()));
    printf("peers: the encoder alone on the same frames, and the targets; %s\n",
           qPrintable(ProcessFigures::packageVersions({QStringLiteral("xvfb"), QStringLiteral("libvpx7"),
                                                       QStringLiteral("libavcodec59"), QStringLiteral("libvncserver1")})));

    EncoderFigure encoder;
    // The encoder is measured once, before any row, on the running picture. With --encoder-frames
    // 0 it is skipped and the "enc" column shows 0.
    if (options.encoderFrames > 0) {
        encoder = measureEncoder(xvfb, options);
        if (!encoder.ok) {
            fprintf(stderr, "corlan-bench-demobroadcast cannot run: the encoder alone: %s\n", qPrintable(encoder.error));
            return 1;
        }
        printf("encoder alone: %s at %d kbit/s, %d grabbed frames of the picture: %.1f frames/s (median %.1f ms, p95 "
               "%.1f ms a frame)\n",
               qPrintable(encoder.name), encoder.bitrateKbps, encoder.frames, encoder.framesPerSecond, encoder.medianMs,
               encoder.p95Ms);
        // Only a note: the rows still run, and they will likely MISS the rate target.
        if (encoder.framesPerSecond < RateTarget) {
            printf("note: the encoder alone is slower than %.0f frames/s here and now, so no row can deliver that many\n",
                   RateTarget);
        }
    }
    printf("measured %d s per row after %d ms of warm-up; targets: p95 < %.0f ms, delivered >= %.0f frames/s to every "
           "viewer\n",
           options.seconds, WarmUpMs, LatencyTargetMs, RateTarget);
    printf("latency: drawn -> decoded (ms); delivered: new frames/s (slowest viewer, mean); decoded/s (mean); CPU in %% "
           "of one core: per viewer (mean, max), this process (DemoServer, capture, encoder, sender), VNC server\n");
    printf("  %-9s %2s  %7s %7s  %6s %6s %7s  %6s %6s  %6s %6s  %6s %6s  %-9s %s\n", "transport", "n", "p50", "p95",
           "slow", "mean", "dec/s", "cpu", "max", "server", "vnc", "drawn", "enc", "mode", "result");
    fflush(stdout);

    // The VNC process id lets each row take that process's CPU time as the "vnc" column.
    const Context context{options, picture, vncPort, vncServer.process()->processId(), encoder.framesPerSecond};
    int failures = 0;
    // Rows run transport by transport, each over all viewer counts: the defaults give tcp 1, 4, 8,
    // then multicast 1, 4, 8.
    for (const auto& transport : std::as_const(options.transports)) {
        for (const auto count : std::as_const(options.receivers)) {
            if (!runRow(context, transport, count)) {
                ++failures;
            }
            // The picture and the VNC server are shared by all rows; if either ended, later rows
            // could not be measured, so the run stops at once with 1.
            if (!picture.isRunning() || !vncServer.isRunning()) {
                fprintf(stderr, "corlan-bench-demobroadcast: the %s ended during the run\n",
                        picture.isRunning() ? "VNC server" : "moving picture");
                return 1;
            }
        }
    }
    printf("load average %s at the end\n", qPrintable(ProcessFigures::loadAverage()));
    // A row that could not be measured makes the exit code 1 after all rows ran; a missed target
    // does not.
    if (failures > 0) {
        fprintf(stderr, "corlan-bench-demobroadcast: %d row(s) could not be measured\n", failures);
        return 1;
    }
    return 0;
}
