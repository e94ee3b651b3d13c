/*
 * Builds TCP connection tables for IPv4 and IPv6 from /proc/net/tcp and /proc/net/tcp6, or returns
 * a table that tests scripted for the family. parseRows turns the file into connections, each
 * paired with its socket inode. tcpTable then fills in each connection's owning process by
 * matching that inode against socket links under /proc/<pid>/fd. parseTcpTable parses text only
 * and sets no owners. The scripts sit in a two-slot array guarded by one mutex.
 */
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "ProcessActivityScripts.h"
#include "State.h"
#include "standin/TcpTable.h"

namespace standin
{

namespace
{

QMutex s_mutex;
// Per family: not scripted, or the scripted table (nothing: unreadable).
std::optional<std::optional<QList<network::TcpConnection>>> s_scripts[2];

int familyIndex(network::AddressFamily family)
{
    // Any family other than IPv4 uses the second slot.
    return family == network::AddressFamily::IPv4 ? 0 : 1;
}

// The kernel's connection states ("01" established ... "0B" closing) in the table's numbering.
network::TcpState stateFromKernel(uint kernelState)
{
    using network::TcpState;
    switch (kernelState) {
    case 0x01: return TcpState::Established;
    case 0x02: return TcpState::SynSent;
    case 0x03: return TcpState::SynReceived;
    case 0x04: return TcpState::FinWait1;
    case 0x05: return TcpState::FinWait2;
    case 0x06: return TcpState::TimeWait;
    case 0x07: return TcpState::Closed;
    case 0x08: return TcpState::CloseWait;
    case 0x09: return TcpState::LastAck;
    case 0x0A: return TcpState::Listen;
    case 0x0B: return TcpState::Closing;
    // Unknown codes are reported as Closed.
    default: return TcpState::Closed;
    }
}

// "0100007F:1F90": the address as the kernel keeps it, in 32-bit words of this machine's byte
// order, then the port.
bool parseEndpoint(const QByteArray& text, network::AddressFamily family, QHostAddress* address, quint16* port)
{
    const auto colon = text.indexOf(':');
    const auto words = family == network::AddressFamily::IPv4 ? 1 : 4;
    // The colon must follow exactly 8 hex digits per 32-bit word: 8 for IPv4, 32 for IPv6.
    if (colon != words * 8) {
        return false;
    }
    bool ok = false;
    const auto portValue = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || portValue > 0xFFFF) {
        return false;
    }
    quint8 bytes[16];
    for (int i = 0; i < words; ++i) {
        const quint32 word = text.mid(i * 8, 8).toUInt(&ok, 16);
        if (!ok) {
            return false;
        }
        // Storing each parsed word back in native order restores the kernel's byte layout. On a
        // little-endian machine, "0100007F" yields the bytes 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes + 4 * i, &word, sizeof(word));
    }
    if (family == network::AddressFamily::IPv4) {
        *address = QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    } else {
        *address = QHostAddress(bytes);
    }
    *port = quint16(portValue);
    return true;
}

// Socket inode -> the first process (lowest id) holding it, among the processes whose handles
// this one may see.
QHash<quint64, ProcessId> socketOwners()
{
    QHash<quint64, ProcessId> owners;
    // Only directory names that parse as numbers are taken as process ids.
    auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QList<ProcessId> ids;
    for (const auto& entry : pids) {
        bool ok = false;
        const auto pid = entry.toUInt(&ok);
        if (ok) {
            ids.append(pid);
        }
    }
    // Sorting makes the lowest pid insert first, and the contains check below keeps that pid.
    std::sort(ids.begin(), ids.end());
    static const QByteArray prefix("socket:[");
    for (const auto pid : std::as_const(ids)) {
        const auto folder = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const auto& fd : QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            const auto path = QFile::encodeName(folder + QLatin1Char('/') + fd);
            // readlink does not terminate its output, so the returned length bounds the text.
            const auto length = ::readlink(path.constData(), target, sizeof(target) - 1);
            // Descriptors that cannot be read are skipped, so processes whose handles are hidden
            // own nothing.
            if (length <= 0) {
                continue;
            }
            const QByteArray link(target, int(length));
            if (!link.startsWith(prefix) || !link.endsWith(']')) {
                continue;
            }
            bool ok = false;
            // For "socket:[12345]", this takes 12345 from between the brackets.
            const auto inode = link.mid(prefix.size(), link.size() - prefix.size() - 1).toULongLong(&ok);
            if (ok && !owners.contains(inode)) {
                owners.insert(inode, pid);
            }
        }
    }
    return owners;
}

QList<QPair<network::TcpConnection, quint64>> parseRows(const QByteArray& text, network::AddressFamily family)
{
    QList<QPair<network::TcpConnection, quint64>> rows;
    const auto lines = text.split('\n');
    // The first line names the columns.
    for (int i = 1; i < lines.size(); ++i) {
        // simplified collapses the column padding, so the fields are indexed from the slot number:
        // local at 1, remote at 2, state at 3 and inode at 9.
        const auto fields = lines[i].simplified().split(' ');
        if (fields.size() < 10) {
            continue;
        }
        network::TcpConnection connection;
        bool ok = false;
        const auto kernelState = fields[3].toUInt(&ok, 16);
        if (!ok || !parseEndpoint(fields[1], family, &connection.localAddress, &connection.localPort) ||
            !parseEndpoint(fields[2], family, &connection.remoteAddress, &connection.remotePort)) {
            continue;
        }
        connection.state = stateFromKernel(kernelState);
        const auto inode = fields[9].toULongLong(&ok);
        // A row whose inode does not parse is kept with inode 0.
        rows.append({connection, ok ? inode : 0});
    }
    return rows;
}

}

namespace network
{

QList<TcpConnection> parseTcpTable(const QByteArray& procNetTcp, AddressFamily family)
{
    QList<TcpConnection> connections;
    for (const auto& row : parseRows(procNetTcp, family)) {
        connections.append(row.first);
    }
    return connections;
}

std::optional<QList<TcpConnection>> tcpTable(AddressFamily family)
{
    {
        QMutexLocker locker(&s_mutex);
        const auto& script = s_scripts[familyIndex(family)];
        // A scripted table is returned as it stands, and a scripted nothing comes back without
        // setting an error.
        if (script) {
            return *script;
        }
    }
    QFile file(family == AddressFamily::IPv4 ? QStringLiteral("/proc/net/tcp") : QStringLiteral("/proc/net/tcp6"));
    if (!file.open(QIODevice::ReadOnly)) {
        // An unreadable file yields nothing, with ErrorFileNotFound set.
        return detail::fail(ErrorFileNotFound, std::optional<QList<TcpConnection>>());
    }
    const auto rows = parseRows(file.readAll(), family);
    const auto owners = socketOwners();
    QList<TcpConnection> connections;
    for (auto row : rows) {
        // Rows whose inode no visible process holds get InvalidProcess.
        row.first.owningProcess = owners.value(row.second, InvalidProcess);
        connections.append(row.first);
    }
    return connections;
}

}

namespace testing
{

void setTcpTable(network::AddressFamily family, const std::optional<QList<network::TcpConnection>>& connections)
{
    QMutexLocker locker(&s_mutex);
    // Passing nothing scripts an unreadable table; resetTcpTableScripts brings back the real one.
    s_scripts[familyIndex(family)] = connections;
}

}

namespace detail
{

void resetTcpTableScripts()
{
    QMutexLocker locker(&s_mutex);
    s_scripts[0].reset();
    s_scripts[1].reset();
}

}

}
