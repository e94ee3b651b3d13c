#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <ctime>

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

}
