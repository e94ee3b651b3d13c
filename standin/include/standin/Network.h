#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include "Standin.h"

// Network helpers on Linux sockets, /proc and /sys.
namespace standin::network
{

enum class PingResult {
    Reachable,    // an echo reply came back
    Unreachable,  // no reply within the time-out
    HostUnknown,  // the name cannot be resolved
    InvalidHost,  // refused: not a host name or address
    Failed        // the ping program could not be run or did not end in time
};

// Sends one echo request through the "ping" program, with an argument list and never a host
// text that could pass for an option. The name is resolved first; the program is killed when it
// runs past the time-out by more than a grace period.
STANDIN_EXPORT PingResult ping(const QString& host, int timeoutMs = 1000);
// Whether a text is a host name or an address that may be handed to a program.
STANDIN_EXPORT bool isValidHost(const QString& host);

// TCP keep-alive on a socket: on or off, idle time and interval in milliseconds (rounded up to
// whole seconds, at least 1), and the probe count (left as it is when not above 0).
STANDIN_EXPORT bool configureKeepAlive(qintptr socket, bool enabled, int idleTimeMs, int intervalMs, int probeCount);

struct Route
{
    QString interfaceName;
    bool isDefault = false;
};

// Rows of /proc/net/route and /proc/net/ipv6_route texts, in table order.
STANDIN_EXPORT QList<Route> parseIpv4Routes(const QByteArray& procNetRoute);
STANDIN_EXPORT QList<Route> parseIpv6Routes(const QByteArray& procNetIpv6Route);
// The interface of the first IPv4 default route, else of the first IPv6 one; invalid when
// there is none.
STANDIN_EXPORT QNetworkInterface defaultRouteInterface();
// Link speed from /sys/class/net/<name>/speed; 0 when it cannot be determined.
STANDIN_EXPORT int linkSpeedMbps(const QString& interfaceName);

}
