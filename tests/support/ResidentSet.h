#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A memory figure of a process (this one by default) in KiB from /proc/<pid>/status: the resident
// set ("VmRSS"), its peak ("VmHWM") or one of its parts, such as the anonymous pages ("RssAnon":
// heap, stacks and the libraries' data once written, which no other process shares); -1 when
// /proc does not tell (the process is gone, or there is no /proc).
inline qint64 residentSetKiB(qint64 pid = 0, const QByteArray& field = QByteArrayLiteral("VmRSS"))
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = field + ':';
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}
