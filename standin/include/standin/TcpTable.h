#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <optional>

#include "Standin.h"

// The machine's TCP connections with the processes that own them, as the extended TCP tables
// report them: from /proc/net/tcp and /proc/net/tcp6, owners found through the socket handles
// in /proc/<pid>/fd. Tests script the tables instead.
namespace standin::network
{

enum class AddressFamily {
    IPv4,
    IPv6
};

// The connection states with the numbers of the system's TCP tables.
enum class TcpState : quint32 {
    Closed = 1,
    Listen = 2,
    SynSent = 3,
    SynReceived = 4,
    Established = 5,
    FinWait1 = 6,
    FinWait2 = 7,
    CloseWait = 8,
    Closing = 9,
    LastAck = 10,
    TimeWait = 11,
    DeleteTcb = 12
};

struct TcpConnection
{
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress remoteAddress;
    quint16 remotePort = 0;
    TcpState state = TcpState::Closed;
    // InvalidProcess when no process this one may look into holds the socket.
    ProcessId owningProcess = InvalidProcess;
};

// Every TCP connection of the family, in table order; nothing when the table cannot be read.
STANDIN_EXPORT std::optional<QList<TcpConnection>> tcpTable(AddressFamily family);

// The rows of a /proc/net/tcp or /proc/net/tcp6 text, owners left unknown; rows that cannot be
// read are skipped.
STANDIN_EXPORT QList<TcpConnection> parseTcpTable(const QByteArray& procNetTcp, AddressFamily family);

}

namespace standin::testing
{

// The table tcpTable() answers for the family; nothing makes it fail as an unreadable table.
// Until reset() or the first call, the real tables are read.
STANDIN_EXPORT void setTcpTable(network::AddressFamily family, const std::optional<QList<network::TcpConnection>>& connections);

}
