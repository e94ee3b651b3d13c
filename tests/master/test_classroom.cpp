#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "TestEnvironment.h"

namespace
{

// Below the test's limit, so that a classroom that hangs still has its logs printed.
constexpr int ClassroomTimeout = 450000;
// The script's own stop gives the master 10 s and each service 30 s.
constexpr int StopTimeout = 90000;
constexpr int Students = 4;
constexpr int X11Students = 2;

// The offscreen servers' screen, the moving picture's marked quarter and the lock window's ground.
const QColor OffscreenColour(0x19, 0x8c, 0xb3);
const QColor PictureColour(0xd2, 0x69, 0x1e);
const QColor LockColour(0x40, 0x40, 0x40);
// The ground of a message window in the default style.
const QColor WindowColour(0xef, 0xef, 0xef);
// The X11 students' screens.
const QSize X11ScreenSize(1024, 768);

QString tilesProgram()
{
    return TestEnvironment::sourceDir() + QStringLiteral("/../scripts/classroom-tiles.py");
}

// The tile finder's answer: its exit code and its lines.
std::pair<int, QStringList> runTiles(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("python3"), QStringList{tilesProgram()} + arguments);
    if (!process.waitForFinished(60000)) {
        return {-1, {}};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)};
}

// An X11 student's thumbnail: the picture's marked quarter, the others in other colours, one with a
// bar of the offscreen colour (the test picture has such bars).
void drawPicture(QPainter& painter, const QRect& tile)
{
    const auto half = tile.size() / 2;
    painter.fillRect(QRect(tile.topLeft(), half), PictureColour);
    painter.fillRect(QRect(tile.topLeft() + QPoint(half.width(), 0), half), Qt::darkGreen);
    painter.fillRect(QRect(tile.topLeft() + QPoint(0, half.height()), half), Qt::darkMagenta);
    painter.fillRect(QRect(tile.topLeft() + QPoint(half.width(), half.height()), half), Qt::yellow);
    painter.fillRect(QRect(tile.topLeft() + QPoint(half.width() + 4, half.height() + 10), QSize(half.width() - 8, 30)),
                     OffscreenColour);
}

// Prints the last lines of every log of the run: the master's, the students' services, servers and
// feature workers'.
void printLogTails(const QString& runDir)
{
    constexpr int Lines = 25;
    QDirIterator logs(runDir, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        QFile file(logs.next());
        if (file.size() == 0 || !file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const auto lines = file.readAll().trimmed().split('\n');
        qWarning("--- the last lines of %s:\n%s", qPrintable(file.fileName()),
                 lines.mid(qMax(0, int(lines.size()) - Lines)).join('\n').constData());
    }
}

// The fraction of the rectangle's pixels near the colour.
double share(const QImage& image, const QRect& rect, const QColor& colour)
{
    int near = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const auto pixel = image.pixelColor(x, y);
            near += std::abs(pixel.red() - colour.red()) <= 24 && std::abs(pixel.green() - colour.green()) <= 24 &&
                    std::abs(pixel.blue() - colour.blue()) <= 24;
        }
    }
    return rect.isEmpty() ? 0 : double(near) / (rect.width() * rect.height());
}

QRect parseGeometry(const QString& geometry)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("(\\d+)x(\\d+)\\+(\\d+)\\+(\\d+)")));
    const auto match = pattern.match(geometry);
    return match.hasMatch() ? QRect(match.captured(3).toInt(), match.captured(4).toInt(), match.captured(1).toInt(),
                                    match.captured(2).toInt())
                            : QRect();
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

class ClassroomTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The readiness check of the classroom finds each student's tile by its content and its place:
    // a region of a tile's colour that is no whole tile of the common size (a bar of the test
    // picture, a label) is no student.
    void tilesByPositionAndContent_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("kinds");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("first");

        // Layout: a letter per tile in rows of three ("o" offscreen, "x" picture, "-" none, "|" new row).
        QTest::newRow("all offscreen") << "ooo" << "ooo" << 0 << "1 o 160x120+20+20";
        QTest::newRow("picture with a blue bar is one tile") << "oox" << "oox" << 0 << "1 o 160x120+20+20";
        QTest::newRow("blue bar is no sixth student") << "ooo|oox" << "oooooo" << 1 << QString();
        QTest::newRow("two rows in order") << "ooo|oxx" << "oooxx" << 1 << QString();
        QTest::newRow("two rows, all there") << "ooo|oxx" << "ooooxx" << 0 << "1 o 160x120+20+20";
        QTest::newRow("a missing tile") << "o-x" << "oox" << 1 << QString();
        QTest::newRow("wrong place for the kind") << "xoo" << "oox" << 1 << QString();
    }

    void tilesByPositionAndContent()
    {
        QFETCH(QString, layout);
        QFETCH(QString, kinds);
        QFETCH(int, exitCode);
        QFETCH(QString, first);

        QImage image(640, 400, QImage::Format_RGB32);
        image.fill(QColor(0xef, 0xef, 0xef));
        {
            QPainter painter(&image);
            int row = 0;
            int column = 0;
            for (const auto letter : layout) {
                if (letter == QLatin1Char('|')) {
                    ++row;
                    column = 0;
                    continue;
                }
                const QRect tile(20 + column * 200, 20 + row * 170, 160, 120);
                if (letter == QLatin1Char('o')) {
                    painter.fillRect(tile, OffscreenColour);
                } else if (letter == QLatin1Char('x')) {
                    drawPicture(painter, tile);
                }
                // A label under each tile, and a small stray spot of the tile colour.
                painter.fillRect(QRect(tile.left(), tile.bottom() + 8, 90, 12), Qt::black);
                painter.fillRect(QRect(tile.right() - 10, tile.bottom() + 8, 8, 8), OffscreenColour);
                ++column;
            }
        }
        QTemporaryDir folder;
        const auto screen = folder.filePath(QStringLiteral("screen.png"));
        QVERIFY(image.save(screen));

        const auto [code, lines] = runTiles({QStringLiteral("find"), screen, kinds});
        QCOMPARE(code, exitCode);
        if (exitCode == 0) {
            QCOMPARE(lines.size(), kinds.size());
            QCOMPARE(lines.first(), first);
            for (int i = 0; i < lines.size(); ++i) {
                QCOMPARE(lines.at(i).section(QLatin1Char(' '), 1, 1), kinds.mid(i, 1));
            }
        }
    }

    // The classroom that run.sh shows, without a display: every student a network namespace with its
    // own address, served by its own service; the X11 students' thumbnails show the lock after the
    // master's own "Lock"; the master's "Text message" puts a message window on the X11 students'
    // screens, and its "Screenshot" saves a picture of each of their screens; its "Remote view"
    // shows an X11 student's picture and its "Demo" the teacher's screen on the X11 students'; the
    // logs hold no warning; nothing is left running, no namespace is left behind.
    void classroomShowsEveryStudentAndTheLock()
    {
        if (::geteuid() != 0) {
            QSKIP("the classroom makes network namespaces, which needs root");
        }
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
            QSKIP("the classroom needs the ip program");
        }
        QTemporaryDir runFolder;
        const auto runDir = runFolder.filePath(QStringLiteral("run"));

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("XAUTHORITY"));
        environment.insert(QStringLiteral("CORLAN_RUN_DIR"), runDir);
        environment.insert(QStringLiteral("CORLAN_CLASSROOM_COMPUTERS"), QString::number(Students));
        environment.insert(QStringLiteral("CORLAN_CLASSROOM_X11_STUDENTS"), QString::number(X11Students));
        environment.insert(QStringLiteral("CORLAN_CLASSROOM_TIMEOUT"), QStringLiteral("80"));
        QProcess classroom;
        classroom.setProcessEnvironment(environment);
        classroom.setProcessChannelMode(QProcess::MergedChannels);
        classroom.start(QStringLiteral("bash"), {TestEnvironment::sourceDir() + QStringLiteral("/../scripts/classroom.sh")});
        QVERIFY(classroom.waitForStarted());
        const auto namespacePrefix = QStringLiteral("corlan%1-").arg(classroom.processId());
        const auto finished = classroom.waitForFinished(ClassroomTimeout);
        if (!finished) {
            // Terminated, the script stops what it started and removes its namespaces.
            classroom.terminate();
            classroom.waitForFinished(StopTimeout);
        }
        const auto output = classroom.readAll();
        if (!finished || classroom.exitStatus() != QProcess::NormalExit || classroom.exitCode() != 0) {
            // The run folder goes with the test: what the master and the students said is printed.
            printLogTails(runDir);
        }
        QVERIFY2(finished, output.constData());
        QVERIFY2(classroom.exitStatus() == QProcess::NormalExit && classroom.exitCode() == 0, output.constData());

        QFile tilesFile(runDir + QStringLiteral("/tiles.txt"));
        QVERIFY(tilesFile.open(QIODevice::ReadOnly));
        const auto tiles = QString::fromUtf8(tilesFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(tiles.size(), Students);
        const QImage before(runDir + QStringLiteral("/classroom.png"));
        const QImage locked(runDir + QStringLiteral("/locked.png"));
        QVERIFY2(!before.isNull() && !locked.isNull(), output.constData());
        for (int n = 0; n < Students; ++n) {
            const auto fields = tiles.at(n).split(QLatin1Char(' '));
            QCOMPARE(fields.size(), 3);
            const auto rect = parseGeometry(fields.at(2));
            QVERIFY(!rect.isEmpty());
            if (n < Students - X11Students) {
                QCOMPARE(fields.at(1), QStringLiteral("o"));
                QVERIFY(share(before, rect, OffscreenColour) > 0.9);
            } else {
                QCOMPARE(fields.at(1), QStringLiteral("x"));
                const QRect quarter(rect.topLeft(), rect.size() / 2);
                QVERIFY(share(before, quarter, PictureColour) > 0.7);
                QVERIFY2(share(locked, rect, LockColour) > 0.6, qPrintable(tiles.at(n)));
                QVERIFY(share(locked, quarter, PictureColour) < 0.05);
            }
        }

        // The text message: a window of the message on each X11 student's own screen.
        QFile messagesFile(runDir + QStringLiteral("/messages.txt"));
        QVERIFY(messagesFile.open(QIODevice::ReadOnly));
        const auto messages = QString::fromUtf8(messagesFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(messages.size(), X11Students);
        for (const auto& line : messages) {
            // "n window WxH+X+Y title"
            const auto fields = line.split(QLatin1Char(' '));
            QVERIFY2(fields.size() >= 5 && fields.at(3) == QStringLiteral("Message"), qPrintable(line));
            const auto n = fields.at(0).toInt();
            QVERIFY2(n > Students - X11Students && n <= Students, qPrintable(line));
            const auto window = parseGeometry(fields.at(2));
            const QImage screen(runDir + QStringLiteral("/message-student%1.png").arg(n));
            QCOMPARE(screen.size(), X11ScreenSize);
            QVERIFY2(!window.isEmpty() && screen.rect().contains(window), qPrintable(line));
            QVERIFY2(share(screen, window, WindowColour) > 0.5, qPrintable(line));
        }
        QVERIFY(!QImage(runDir + QStringLiteral("/message.png")).isNull());

        // The screenshots: one of each X11 student, of its whole screen, in the master's folder.
        const QDir screenshots(runDir + QStringLiteral("/screenshots"));
        for (int n = Students - X11Students + 1; n <= Students; ++n) {
            const auto address = QStringLiteral("10.77.0.%1").arg(10 + n);
            const auto files = screenshots.entryList({QStringLiteral("*_%1_*.png").arg(address)}, QDir::Files);
            QVERIFY2(!files.isEmpty(), qPrintable(address));
            const QImage screenshot(screenshots.filePath(files.first()));
            QCOMPARE(screenshot.size(), X11ScreenSize);
            QCOMPARE(screenshot.text(QStringLiteral("Host")), address);
        }

        // The remote view of the last X11 student showed its picture.
        const QImage view(runDir + QStringLiteral("/remoteview.png"));
        QVERIFY2(!view.isNull(), output.constData());
        QVERIFY(share(view, view.rect(), PictureColour) > 0.1);

        // The demo: the teacher's screen, with the offscreen students' tiles, on each X11 student's
        // screen, in a window as large as that screen.
        for (int n = Students - X11Students + 1; n <= Students; ++n) {
            const QImage demo(runDir + QStringLiteral("/demo-student%1.png").arg(n));
            QCOMPARE(demo.size(), X11ScreenSize);
            QVERIFY2(share(demo, demo.rect(), OffscreenColour) > 0.05, qPrintable(QString::number(n)));
        }

        // Every service with its server (the students' and the teacher's own), and the master, gone;
        // the namespaces removed. The run's logs held no warning (the script fails otherwise).
        const auto servers = pids(runDir + QStringLiteral("/servers.pids"));
        QCOMPARE(servers.size(), Students + 1);
        const auto services = pids(runDir + QStringLiteral("/services.pids"));
        QCOMPARE(services.size(), Students + 1);
        const auto master = pids(runDir + QStringLiteral("/master.pid"));
        QCOMPARE(master.size(), 1);
        for (const auto pid : servers + services + master) {
            const auto program = programOf(pid);
            QVERIFY2(!program.startsWith("corlan-"), qPrintable(QStringLiteral("%1 %2").arg(pid).arg(QString::fromUtf8(program))));
        }
        const auto namespaces = QDir(QStringLiteral("/run/netns")).entryList(QDir::Files);
        for (const auto& name : namespaces) {
            QVERIFY2(!name.startsWith(namespacePrefix), qPrintable(name));
        }
    }
};

CORLAN_TEST_GUILESS_MAIN(ClassroomTest)

#include "test_classroom.moc"
