#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The resident set of a process (this one by default) in KiB, from /proc; -1 when /proc does not
// tell (the process is gone, or there is no /proc).
inline qint64 residentSetKiB(qint64 pid = 0)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}
