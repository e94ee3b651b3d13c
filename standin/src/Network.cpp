/*
 * Network helpers: validating host names, a single ping run through the system ping program, TCP
 * keep-alive settings on a raw socket, finding the interface of the default route from the
 * /proc/net routing tables, and reading link speed from sysfs. Failures go through fail with an
 * error code and the value to return. Ping requests, including refused and unresolved ones, are
 * recorded under the Network facility.
 */
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QProcess>
#include <QRegularExpression>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "State.h"
#include "standin/Network.h"

namespace standin::network
{

using detail::fail;

namespace
{

constexpr auto PingProgram = "ping";
// The ping program gets this long beyond its own time-out to start, resolve and report.
constexpr int PingGraceMs = 4000;
constexpr int MaximumHostLength = 253;

bool setOption(qintptr socket, int level, int option, int value)
{
    return setsockopt(int(socket), level, option, &value, sizeof(value)) == 0;
}

int wholeSeconds(int milliseconds)
{
    // Rounds up to whole seconds, with a minimum of 1: 1500 gives 2, 1000 gives 1, and 0 or
    // negative values give 1.
    return qMax(1, (milliseconds + 999) / 1000);
}

QString readTextFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which the route parsers turn into no routes and
    // linkSpeedMbps into a failed number.
    return file.open(QFile::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

}

bool isValidHost(const QString& host)
{
    // A leading '-' is refused before anything else, as a command-line option would begin with it.
    if (host.isEmpty() || host.size() > MaximumHostLength || host.startsWith(QLatin1Char('-'))) {
        return false;
    }
    // Literal IPv4 and IPv6 addresses are accepted as they stand.
    if (!QHostAddress(host).isNull()) {
        return true;
    }
    // Host names: dot-separated labels of letters, digits, "-" and "_", none starting with "-".
    static const QRegularExpression name(
        QRegularExpression::anchoredPattern(QStringLiteral("(?!-)[A-Za-z0-9_-]{1,63}(\\.(?!-)[A-Za-z0-9_-]{1,63})*\\.?")));
    // For example, "host-1.example." matches, while "a..b" and "-x" do not.
    return name.match(host).hasMatch();
}

PingResult ping(const QString& host, int timeoutMs)
{
    if (!isValidHost(host)) {
        detail::record(testing::Facility::Network, QStringLiteral("ping"), {host}, {{QStringLiteral("refused"), true}});
        return fail(ErrorInvalidParameter, PingResult::InvalidHost);
    }

    // Resolving here hands the program an address, never a name it would have to interpret.
    QHostAddress address(host);
    if (address.isNull()) {
        const auto info = QHostInfo::fromName(host);
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            detail::record(testing::Facility::Network, QStringLiteral("ping"), {host}, {{QStringLiteral("resolved"), false}});
            return fail(ErrorHostUnreachable, PingResult::HostUnknown);
        }
        // The first IPv4 address is preferred; without one, the first address of any family is
        // used.
        address = info.addresses().constFirst();
        for (const auto& candidate : info.addresses()) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                address = candidate;
                break;
            }
        }
    }

    // The program is given one echo request (-c 1) with numeric output (-n) and a reply wait of
    // whole seconds: a timeout of 2500 ms gives -W 3.
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"),
                                QString::number(wholeSeconds(timeoutMs)), address.toString()};
    detail::record(testing::Facility::Network, QStringLiteral("ping"), QStringList{QLatin1String(PingProgram)} + arguments);

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QLatin1String(PingProgram), arguments);
    if (!process.waitForStarted(PingGraceMs)) {
        return fail(ErrorFileNotFound, PingResult::Failed);
    }
    // The overall wait adds the grace period to the caller's timeout, so 2500 ms waits up to 6500
    // ms before the process is killed.
    if (!process.waitForFinished(timeoutMs + PingGraceMs)) {
        process.kill();
        process.waitForFinished(PingGraceMs);
        return fail(ErrorTimeout, PingResult::Failed);
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        return fail(ErrorInvalidParameter, PingResult::Failed);
    }
    // Exit code 0 counts as a reply and 1 as no reply; anything else is reported as a failure.
    switch (process.exitCode()) {
    case 0:
        return PingResult::Reachable;
    case 1:
        return fail(ErrorRequestTimedOut, PingResult::Unreachable);
    default:
        return fail(ErrorInvalidParameter, PingResult::Failed);
    }
}

bool configureKeepAlive(qintptr socket, bool enabled, int idleTimeMs, int intervalMs, int probeCount)
{
    if (!setOption(socket, SOL_SOCKET, SO_KEEPALIVE, enabled ? 1 : 0)) {
        return fail(ErrorInvalidHandle, false);
    }
    // These options are set even when keep-alive is turned off. A probeCount of 0 or less leaves
    // the kernel's count as it is.
    if (!setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(idleTimeMs)) ||
        !setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(intervalMs)) ||
        (probeCount > 0 && !setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, probeCount))) {
        return fail(ErrorInvalidParameter, false);
    }
    return true;
}

QList<Route> parseIpv4Routes(const QByteArray& procNetRoute)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; a header line first.
    QList<Route> routes;
    const auto lines = procNetRoute.split('\n');
    // The loop starts at 1 to skip the header line.
    for (int i = 1; i < lines.size(); ++i) {
        const auto fields = lines[i].simplified().split(' ');
        if (fields.size() < 8) {
            continue;
        }
        bool destinationOk = false;
        bool maskOk = false;
        const auto destination = fields[1].toUInt(&destinationOk, 16);
        const auto mask = fields[7].toUInt(&maskOk, 16);
        // A route counts as default only when both destination and mask parse as hex and are zero.
        // Lines whose fields fail to parse are still listed, as non-default.
        routes.append({QString::fromLatin1(fields[0]), destinationOk && maskOk && destination == 0 && mask == 0});
    }
    return routes;
}

QList<Route> parseIpv6Routes(const QByteArray& procNetIpv6Route)
{
    // Columns: destination, prefix length, source, source prefix length, next hop, metric,
    // reference count, use count, flags, interface; no header.
    QList<Route> routes;
    for (const auto& line : procNetIpv6Route.split('\n')) {
        const auto fields = line.simplified().split(' ');
        if (fields.size() < 10) {
            continue;
        }
        // The default route is the all-zero 32-digit destination with prefix length 00.
        const bool isDefault = fields[0] == QByteArray(32, '0') && fields[1] == "00";
        routes.append({QString::fromLatin1(fields[9]), isDefault});
    }
    return routes;
}

QNetworkInterface defaultRouteInterface()
{
    // The IPv4 table is searched before the IPv6 one.
    const QList<QList<Route>> tables{
        parseIpv4Routes(readTextFile(QStringLiteral("/proc/net/route")).toLatin1()),
        parseIpv6Routes(readTextFile(QStringLiteral("/proc/net/ipv6_route")).toLatin1())};
    for (const auto& table : tables) {
        for (const auto& route : table) {
            if (route.isDefault) {
                const auto interface = QNetworkInterface::interfaceFromName(route.interfaceName);
                if (interface.isValid()) {
                    return interface;
                }
                // Only the first default route of a family counts, as in the routing table.
                break;
            }
        }
    }
    return {};
}

int linkSpeedMbps(const QString& interfaceName)
{
    // Names with '/' or a leading '.' are refused so that the path stays a single entry under
    // /sys/class/net.
    if (interfaceName.isEmpty() || interfaceName.contains(QLatin1Char('/')) || interfaceName.startsWith(QLatin1Char('.'))) {
        return fail(ErrorInvalidParameter, 0);
    }
    bool ok = false;
    const auto speed = readTextFile(QStringLiteral("/sys/class/net/%1/speed").arg(interfaceName)).trimmed().toInt(&ok);
    // A value that does not parse, or is 0 or below, gives 0 with ErrorFileNotFound.
    return ok && speed > 0 ? speed : fail(ErrorFileNotFound, 0);
}

}
