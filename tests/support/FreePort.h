#pragma once

#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Ports for servers a test starts later (often more than once, on the same port). They lie below
// the system's range of ports for outgoing connections: a port of that range that is free now may
// be the local end of another test's connection, or handed to another test's listener, by the time
// the server binds it.
namespace FreePort
{

// The ports [first, end) that the system does not hand out by itself.
inline std::pair<int, int> quietRange()
{
    constexpr int Lowest = 20000;
    int end = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const auto first = range.readAll().simplified().split(' ').value(0).toInt();
        if (first > Lowest + 1000) {
            end = first;
        }
    }
    return {Lowest, end};
}

// Holds the port for the rest of this process against every other test that takes its ports
// here, by a lock on a file named after it (the descriptor stays open until the process ends). A
// test that stops its server and starts it again on the same port would otherwise find the port
// taken by a test that probed it free in between. False when another process holds it.
inline bool reserve(quint16 port)
{
    const QByteArray folder = "/tmp/corlan-test-ports-" + QByteArray::number(getuid());
    mkdir(folder.constData(), 0700);
    const QByteArray path = folder + '/' + QByteArray::number(port);
    const int descriptor = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        // Without the folder the probe below is the only guard, as it was before.
        return true;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        close(descriptor);
        return false;
    }
    return true;
}

inline bool isFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

// A base from which span ports may be used, the ones at the offsets checked free.
inline quint16 freeBase(int span, const QList<int>& offsets)
{
    const auto [first, end] = quietRange();
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = quint16(first + QRandomGenerator::global()->bounded(end - first - span));
        if (std::all_of(offsets.cbegin(), offsets.cend(), [base](int offset) { return isFree(quint16(base + offset)); }) &&
            std::all_of(offsets.cbegin(), offsets.cend(), [base](int offset) { return reserve(quint16(base + offset)); })) {
            return base;
        }
    }
    return 0;
}

// One free port of that range, 0 if none was found.
inline quint16 freePort()
{
    return freeBase(1, {0});
}

}
