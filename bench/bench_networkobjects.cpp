// Import and list of many computers through "corlan-cli networkobjects", as an administrator runs
// them: the time of each for every size given (default 20000 and 200000 computers, 40 per room),
// and of the list of one room (the last one) among all the others.
// Targets: 20000 computers imported and listed in at most 2 s each, and growth linear in the
// number of computers (ten times the computers at most ten times the time), for a room's list too.
//
// There is no outside program doing the same: the peer is corlan-cli's own fixed cost, the list of
// an empty directory (start-up, plug-in loading, configuration), printed beside the rows. Every
// size runs several times (CORLAN_BENCH_ROUNDS, default 3); the times are medians.
//
// Usage: corlan-bench-networkobjects [computers ...]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "CoreTestSupport.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

namespace
{

struct Timing
{
    bool ok{false};
    qint64 milliseconds{0};
    qint64 outputBytes{0};
};

Timing runCli(const QStringList& arguments)
{
    QProcess process;
    TestProgram::start(process, QStringLiteral("corlan-cli"), QStringList{QStringLiteral("networkobjects")} + arguments);
    QElapsedTimer timer;
    timer.start();
    Timing timing;
    if (!process.waitForStarted(30000)) {
        return timing;
    }
    // The output is drained as it comes, as a terminal or a pipe would take it.
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        timing.outputBytes += process.readAllStandardOutput().size();
        process.readAllStandardError();
    }
    timing.outputBytes += process.readAllStandardOutput().size();
    timing.milliseconds = timer.elapsed();
    timing.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return timing;
}

bool writeComputers(const QString& path, int computers)
{
    QFile file(path);
    if (!file.open(QFile::WriteOnly | QFile::Truncate)) {
        return false;
    }
    QByteArray data;
    for (int i = 0; i < computers; ++i) {
        data += QString::asprintf("Room %d;PC %d;pc%d.school.example;02:00:%02x:%02x:%02x:%02x\n", i / 40, i, i,
                                  (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)
                    .toUtf8();
    }
    return file.write(data) == data.size();
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);

    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.append(qMax(1, QByteArray(argv[i]).toInt()));
    }
    if (sizes.isEmpty()) {
        sizes = {20000, 200000};
    }

    CoreTestSupport::PluginFolder plugins;
    const auto buildDir = qEnvironmentVariableIsSet("CORLAN_BUILD_DIR")
                              ? qEnvironmentVariable("CORLAN_BUILD_DIR")
                              : QDir(app.applicationDirPath()).filePath(QStringLiteral(".."));
    if (!QFile::copy(QDir(buildDir).filePath(QStringLiteral("plugins/internaldirectory.so")),
                     QDir(plugins.path()).filePath(QStringLiteral("internaldirectory.so")))) {
        fprintf(stderr, "the internaldirectory plug-in was not found below %s\n", qPrintable(buildDir));
        return 1;
    }

    QTemporaryDir files;
    const auto format = QStringLiteral("%location%;%name%;%host%;%mac%");
    const auto rounds = qMax(1, qEnvironmentVariableIntValue("CORLAN_BENCH_ROUNDS") > 0
                                    ? qEnvironmentVariableIntValue("CORLAN_BENCH_ROUNDS")
                                    : 3);
    printf("load average at the start: %s; %d rounds, medians\n", qPrintable(ProcessFigures::loadAverage()), rounds);

    QList<double> baseline;
    for (int round = 0; round < rounds; ++round) {
        if (!runCli({QStringLiteral("clear")}).ok) {
            fprintf(stderr, "could not clear the directory\n");
            return 1;
        }
        const auto empty = runCli({QStringLiteral("list")});
        if (!empty.ok) {
            fprintf(stderr, "the list of an empty directory failed\n");
            return 1;
        }
        baseline.append(double(empty.milliseconds));
    }
    printf("peer: corlan-cli listing an empty directory, %.0f ms\n", ProcessFigures::median(baseline));

    printf("%10s %12s %12s %16s\n", "computers", "import [ms]", "list [ms]", "list room [ms]");
    for (const auto computers : std::as_const(sizes)) {
        const auto csv = QDir(files.path()).filePath(QStringLiteral("computers-%1.csv").arg(computers));
        if (!writeComputers(csv, computers)) {
            fprintf(stderr, "could not prepare %d computers\n", computers);
            return 1;
        }
        QList<double> imports;
        QList<double> lists;
        QList<double> rooms;
        for (int round = 0; round < rounds; ++round) {
            if (!runCli({QStringLiteral("clear")}).ok) {
                fprintf(stderr, "could not prepare %d computers\n", computers);
                return 1;
            }
            const auto import = runCli({QStringLiteral("import"), csv, QStringLiteral("format"), format});
            const auto list = runCli({QStringLiteral("list")});
            const auto room = runCli({QStringLiteral("list"), QStringLiteral("Room %1").arg((computers - 1) / 40)});
            if (!import.ok || !list.ok || !room.ok || room.outputBytes == 0) {
                fprintf(stderr, "import or list of %d computers failed\n", computers);
                return 1;
            }
            imports.append(double(import.milliseconds));
            lists.append(double(list.milliseconds));
            rooms.append(double(room.milliseconds));
        }
        printf("%10d %12.0f %12.0f %16.0f\n", computers, ProcessFigures::median(imports), ProcessFigures::median(lists),
               ProcessFigures::median(rooms));
        fflush(stdout);
    }
    printf("load average at the end: %s\n", qPrintable(ProcessFigures::loadAverage()));
    return 0;
}
