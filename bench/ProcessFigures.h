#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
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

// The median of the values (the mean of the middle two for an even count); 0 for none.
inline double median(QList<double> values)
{
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}
