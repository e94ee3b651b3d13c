#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "ServiceHostSupport.h"
#include "TestEnvironment.h"

namespace
{

constexpr int ClassroomTimeout = 270000;
constexpr int Students = 6;
// A thumbnail is far larger than this; stray pixels of the colour (labels, icons) are far smaller.
constexpr int MinimumTileArea = 1000;
// Thumbnails are compressed, so their colour varies a little.
constexpr int Tolerance = 24;

// The offscreen servers' screen colour; the X11 student's moving picture has a quarter of its own colour.
constexpr QRgb OffscreenColour = 0x198cb3;
constexpr QRgb PictureColour = 0xd2691e;

bool isTileColour(QRgb pixel, QRgb colour)
{
    return std::abs(qRed(pixel) - qRed(colour)) <= Tolerance && std::abs(qGreen(pixel) - qGreen(colour)) <= Tolerance &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= Tolerance;
}

// The connected regions (4-neighbourhood) of the colour, at least the minimum large.
int countTiles(const QImage& image, QRgb colour = OffscreenColour)
{
    const auto width = image.width();
    const auto height = image.height();
    QVector<bool> seen(width * height, false);
    int tiles = 0;
    QVector<QPoint> stack;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (seen[y * width + x] || !isTileColour(image.pixel(x, y), colour)) {
                continue;
            }
            int area = 0;
            stack = {QPoint(x, y)};
            seen[y * width + x] = true;
            while (!stack.isEmpty()) {
                const auto point = stack.takeLast();
                ++area;
                for (const auto& next : {QPoint(point.x() + 1, point.y()), QPoint(point.x() - 1, point.y()),
                                         QPoint(point.x(), point.y() + 1), QPoint(point.x(), point.y() - 1)}) {
                    if (next.x() >= 0 && next.y() >= 0 && next.x() < width && next.y() < height &&
                        !seen[next.y() * width + next.x()] && isTileColour(image.pixel(next), colour)) {
                        seen[next.y() * width + next.x()] = true;
                        stack.append(next);
                    }
                }
            }
            if (area >= MinimumTileArea) {
                ++tiles;
            }
        }
    }
    return tiles;
}

QList<qint64> pids(const QString& file)
{
    QList<qint64> result;
    QFile pidFile(file);
    if (pidFile.open(QIODevice::ReadOnly)) {
        for (const auto& line : pidFile.readAll().split('\n')) {
            if (!line.trimmed().isEmpty()) {
                result.append(line.trimmed().toLongLong());
            }
        }
    }
    return result;
}

QByteArray programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

}

// The classroom that run.sh shows, without a display: the service with a server per student but the
// last, who serves a real X11 screen (an Xvfb with the moving test picture) through the built-in VNC
// server of its own server; the master on an Xvfb of the script's own, the screenshot taken from
// outside the master.
class ClassroomTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void classroomShowsEveryStudentAndStopsEverything()
    {
        QTemporaryDir runFolder;
        const auto runDir = runFolder.filePath(QStringLiteral("run"));
        const auto base = ServiceHostSupport::freeBasePort(Students + 1, {0, 100, 200});
        QVERIFY(base != 0);

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("XAUTHORITY"));
        environment.insert(QStringLiteral("CORLAN_RUN_DIR"), runDir);
        environment.insert(QStringLiteral("CORLAN_CLASSROOM_PORT_BASE"), QString::number(base));
        environment.insert(QStringLiteral("CORLAN_CLASSROOM_COMPUTERS"), QString::number(Students));
        environment.insert(QStringLiteral("CORLAN_CLASSROOM_TIMEOUT"), QStringLiteral("100"));
        QProcess classroom;
        classroom.setProcessEnvironment(environment);
        classroom.setProcessChannelMode(QProcess::MergedChannels);
        classroom.start(QStringLiteral("bash"),
                        {TestEnvironment::sourceDir() + QStringLiteral("/../scripts/classroom.sh")});
        QVERIFY(classroom.waitForStarted());
        QVERIFY(classroom.waitForFinished(ClassroomTimeout));
        const auto output = classroom.readAll();
        QVERIFY2(classroom.exitStatus() == QProcess::NormalExit && classroom.exitCode() == 0, output.constData());

        const QImage screenshot(runDir + QStringLiteral("/classroom.png"));
        QVERIFY2(!screenshot.isNull(), output.constData());
        QCOMPARE(countTiles(screenshot), Students - 1);
        QCOMPARE(countTiles(screenshot, PictureColour), 1);

        // The console's server and one per student of the service, and the X11 student's, all gone
        // with the service and the master.
        const auto servers = pids(runDir + QStringLiteral("/servers.pids"));
        QCOMPARE(servers.size(), Students);
        const auto x11Server = pids(runDir + QStringLiteral("/x11-student/server.pid"));
        QCOMPARE(x11Server.size(), 1);
        QVERIFY(programOf(x11Server.first()) != "corlan-server");
        for (const auto pid : servers) {
            QVERIFY2(programOf(pid) != "corlan-server", qPrintable(QString::number(pid)));
        }
        for (const auto& [file, program] : {std::pair{QStringLiteral("/service.pid"), QByteArray("corlan-service")},
                                            std::pair{QStringLiteral("/master.pid"), QByteArray("corlan-master")}}) {
            const auto processes = pids(runDir + file);
            QCOMPARE(processes.size(), 1);
            QVERIFY(programOf(processes.first()) != program);
        }
    }

    void tileCounting()
    {
        QImage image(400, 200, QImage::Format_RGB32);
        image.fill(Qt::white);
        image.setPixel(5, 5, qRgb(0x19, 0x8c, 0xb3));
        for (int tile = 0; tile < 3; ++tile) {
            for (int y = 20; y < 100; ++y) {
                for (int x = 10 + tile * 120; x < 110 + tile * 120; ++x) {
                    image.setPixel(x, y, qRgb(0x19 + (x % 7), 0x8c - (y % 5), 0xb3));
                }
            }
        }
        QCOMPARE(countTiles(image), 3);
    }
};

CORLAN_TEST_GUILESS_MAIN(ClassroomTest)

#include "test_classroom.moc"
