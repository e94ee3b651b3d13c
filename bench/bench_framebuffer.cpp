// Framebuffer updates received per second through one VncConnection from a LibVNCServer server
// whose 1920x1080 screen changes all the time.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "VncConnection.h"
#include "VncTestServer.h"

namespace
{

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

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);

    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 10;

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

    VncConnection connection;
    connection.setHost(QStringLiteral("127.0.0.1"));
    connection.setPort(server.port());

    std::atomic_int updates{0};
    QElapsedTimer measurement;
    QObject::connect(&connection, &VncConnection::framebufferUpdateComplete, &app, [&]() {
        if (measurement.isValid()) {
            ++updates;
        }
    }, Qt::DirectConnection);
    QObject::connect(&connection, &VncConnection::stateChanged, &app, [&]() {
        if (connection.state() == VncConnection::State::Connected) {
            measurement.start();
            QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
        }
    });
    QTimer::singleShot((seconds + 30) * 1000, &app, [&]() {
        fprintf(stderr, "no connection to the benchmark server\n");
        app.exit(1);
    });

    connection.start();
    const auto result = app.exec();
    const auto elapsed = measurement.isValid() ? measurement.elapsed() : 0;

    connection.stop();
    connection.wait();
    painting = false;
    painter.join();

    printf("machine: %d logical CPUs (nproc), %s\n", QThread::idealThreadCount(), qPrintable(cpuModel()));
    if (result == 0 && elapsed > 0) {
        printf("1920x1080 changing screen, one connection, quality Highest: %d updates in %.2f s = %.1f updates/s\n",
               updates.load(), double(elapsed) / 1000, updates.load() * 1000.0 / double(elapsed));
    }

    return result;
}
