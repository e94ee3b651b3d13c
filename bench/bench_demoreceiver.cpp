// corlan-bench-demoreceiver: one viewer of a screen broadcast for corlan-bench-demobroadcast, as a
// process of its own. It is the viewer window of the broadcast plug-in (DemoClient with its media
// receiver, decoder and view) on the offscreen platform, under a core of its own with the recording
// test platform, and reads the moving picture's frame number back from every decoded picture at the
// moment the receiver's thread has it.
//
//   corlan-bench-demoreceiver <host> <port> tcp|multicast <width>x<height>
//
// The offscreen screen is a little larger than the broadcast picture (the last argument), so that
// the view, and with it the decoding, keeps the picture's own size.
//
// Standard input: the access token in hexadecimal on the first line; "stop" (or the end of input)
// ends the viewer. Standard output: "active" once the first picture is shown, and when it ends one
// line "decoded <frame number, -1 when unreadable> <CLOCK_MONOTONIC ns> <width>x<height>" per
// decoded picture followed by one "summary <key>=<value> ..." line.

#include <QApplication>
#include <QMutex>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

#include "DemoClient.h"
#include "DemoConfiguration.h"
#include "DemoView.h"
#include "DemoViewerTestSupport.h"
#include "LbxDemoReceiver.h"
#include "MovingPicture.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"

namespace
{

QByteArray screenLayout(int width, int height)
{
    // Room for a window frame around the picture.
    constexpr int Margin = 64;
    return QStringLiteral(R"({"screens": [{"name": "viewer", "x": 0, "y": 0, "width": %1, "height": %2, )"
                          R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
        .arg(width + Margin)
        .arg(height + Margin)
        .toUtf8();
}

constexpr int MaxTokenLine = 4096;

struct Decoded
{
    int frame;
    qint64 time;
    int width;
    int height;
};

// Filled on the receiver's thread, read on the main thread at the end.
class DecodeLog
{
public:
    void add(const QImage& image)
    {
        const auto time = ProcessFigures::monotonicNanoseconds();
        int frame = -1;
        const bool readable = image.depth() == 32 &&
                              image.width() >= MovingPicture::CodeBits * MovingPicture::CodeCell &&
                              image.height() >= MovingPicture::CodeCell;
        if (readable) {
            frame = MovingPicture::readFrameNumber(reinterpret_cast<const uint32_t*>(image.constBits()),
                                                   int(image.bytesPerLine() / 4));
        }
        QMutexLocker locker(&m_mutex);
        m_entries.push_back({frame, time, image.width(), image.height()});
    }

    std::vector<Decoded> entries() const
    {
        QMutexLocker locker(&m_mutex);
        return m_entries;
    }

private:
    mutable QMutex m_mutex;
    std::vector<Decoded> m_entries;
};

QByteArray readTokenLine()
{
    QByteArray line;
    char c = 0;
    while (line.size() < MaxTokenLine && ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        line.append(c);
    }
    return QByteArray::fromHex(line.trimmed());
}

}

int main(int argc, char** argv)
{
    const auto size = QByteArray(argc == 5 ? argv[4] : "").split('x');
    const auto width = size.value(0).toInt();
    const auto height = size.value(1).toInt();
    const auto port = QByteArray(argc == 5 ? argv[2] : "").toInt();
    const auto transport = QByteArray(argc == 5 ? argv[3] : "");
    if (argc != 5 || port < 1 || port > 65535 || (transport != "tcp" && transport != "multicast") ||
        size.size() != 2 || width < 16 || height < 16 || width > 16384 || height > 16384) {
        fprintf(stderr, "usage: corlan-bench-demoreceiver <host> <port> tcp|multicast <width>x<height>\n");
        return 2;
    }
    TestEnvironment::isolate();
    TestEnvironment::useOffscreenScreens(screenLayout(width, height));
    QApplication app(argc, argv);
    const auto token = readTokenLine();
    if (token.isEmpty()) {
        fprintf(stderr, "corlan-bench-demoreceiver: no access token on standard input\n");
        return 2;
    }

    ViewerCore core(QStringLiteral("BenchDemoReceiver"), token);
    core.setTransportMode(transport == "tcp" ? DemoConfiguration::TransportTcpOnly
                                                             : DemoConfiguration::TransportMulticast);

    DecodeLog log;
    auto client = std::make_unique<DemoClient>(QString::fromLocal8Bit(argv[1]), port, false, QRect());

    // A new receiver comes with every (re)connection; its pictures are read on its own thread, as
    // soon as they are decoded, before the view's thread sees them.
    QPointer<LbxDemoReceiver> watched;
    QTimer hook;
    QObject::connect(&hook, &QTimer::timeout, &app, [&] {
        auto* receiver = client ? client->receiver() : nullptr;
        if (receiver && receiver != watched) {
            watched = receiver;
            QObject::connect(receiver, &LbxDemoReceiver::frameReady, receiver,
                             [&log](const QImage& image, QSize) { log.add(image); }, Qt::DirectConnection);
        }
    });
    hook.start(2);

    QObject::connect(client.get(), &DemoClient::streamActiveChanged, &app, [](bool active) {
        printf(active ? "active\n" : "inactive\n");
        fflush(stdout);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const auto length = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (length > 0 && pending.size() < MaxTokenLine) {
            pending.append(buffer, int(length));
        }
        if (length <= 0 || pending.contains("stop")) {
            input.setEnabled(false);
            app.quit();
        }
    });

    app.exec();
    hook.stop();

    LbxDemoReceiver::Statistics statistics;
    if (auto* receiver = client->receiver()) {
        QMetaObject::invokeMethod(receiver, [&] { statistics = receiver->statistics(); },
                                  Qt::BlockingQueuedConnection);
    }
    const auto helloFlags = client->helloFlags();
    client.reset();

    for (const auto& entry : log.entries()) {
        printf("decoded %d %lld %dx%d\n", entry.frame, static_cast<long long>(entry.time), entry.width, entry.height);
    }
    printf("summary hello=%d tcp=%d joined=%d udpPackets=%lld decoded=%lld dropped=%lld lateSkips=%lld nacks=%lld "
           "plis=%lld fecRecovered=%lld lost=%u\n",
           helloFlags, statistics.tcpMode ? 1 : 0, statistics.joined ? 1 : 0,
           static_cast<long long>(statistics.udpPackets), static_cast<long long>(statistics.decoded),
           static_cast<long long>(statistics.dropped), static_cast<long long>(statistics.lateSkips),
           static_cast<long long>(statistics.nacks), static_cast<long long>(statistics.plis),
           static_cast<long long>(statistics.fecRecovered), statistics.lostDetected);
    fflush(stdout);
    return 0;
}
