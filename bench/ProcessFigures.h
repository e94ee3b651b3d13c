#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <ctime>

#include <sys/utsname.h>

#include <unistd.h>

// What the benchmarks read about processes and the machine from /proc, and the clock they share.
namespace ProcessFigures
{

// CLOCK_MONOTONIC in nanoseconds: one clock for all processes of the machine, so that times taken
// in different programs can be compared.
inline qint64 monotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The fields of /proc/<pid>/stat after the command name (the state is the first); empty when the
// process is gone.
inline QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QFile::ReadOnly)) {
        return {};
    }
    const auto text = stat.read(4096);
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

// User plus system CPU time of the process (all its threads) in seconds; 0 when it is gone.
inline double cpuSeconds(qint64 pid)
{
    const auto fields = statFields(pid);
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// User plus system CPU time of one thread of the process in seconds (the main thread's id is the
// process id); 0 when it is gone.
inline double threadCpuSeconds(qint64 pid, qint64 tid)
{
    QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    if (!stat.open(QFile::ReadOnly)) {
        return 0;
    }
    const auto text = stat.read(4096);
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of all the process's live threads so far: a thread that
// sleeps and is woken counts one, so the growth over a still time is the process's wake-ups.
inline qint64 contextSwitches(qint64 pid)
{
    qint64 total = 0;
    const auto tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const auto& task : tasks) {
        QFile status(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(task));
        if (!status.open(QFile::ReadOnly)) {
            continue;
        }
        for (const auto& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
    }
    return total;
}

// The 1, 5 and 15 minute load averages as /proc/loadavg has them ("2.12 2.89 4.59").
inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QFile::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    const auto fields = file.read(256).split(' ');
    return QString::fromLatin1(fields.mid(0, 3).join(' '));
}

// The middle value; the mean of the two middle ones for an even count; 0 for none.
inline double median(QList<double> values)
{
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 != 0 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

// The installed versions of the given Debian packages as dpkg-query reports them, "name version"
// joined by ", "; a package that is not installed shows as "name (not installed)".
inline QString packageVersions(const QStringList& packages)
{
    QStringList result;
    for (const auto& package : packages) {
        QProcess query;
        query.start(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), QStringLiteral("-f=${Version}"), package});
        const auto version = query.waitForFinished(10000) && query.exitCode() == 0
                                 ? QString::fromUtf8(query.readAllStandardOutput()).trimmed()
                                 : QString();
        result.append(package + QLatin1Char(' ') + (version.isEmpty() ? QStringLiteral("(not installed)") : version));
    }
    return result.join(QStringLiteral(", "));
}

// The running kernel's release ("6.1.0-18-amd64"), for what the kernel alone does.
inline QString kernelRelease()
{
    utsname name{};
    return uname(&name) == 0 ? QString::fromLatin1(name.release) : QStringLiteral("unknown");
}

}
