/*
 * Maps the platform network operations onto the standin network, firewall and TCP-table calls,
 * translating their results into the PlatformNetworkFunctions types and logging failures. A
 * firewall exception is a pair of rules per description, TCP then UDP, which are always removed
 * before they are added again. The other methods are single calls with a result translation.
 */
#include "CorlanCore.h"
#include "WindowsNetworkFunctions.h"
#include "standin/Firewall.h"
#include "standin/Network.h"
#include "standin/TcpTable.h"

namespace
{

// Adds one allowing rule; NoError or the reason it failed.
standin::Error addFirewallRule(const QString& applicationPath, const QString& name, standin::firewall::Protocol protocol)
{
    // Name, description and grouping all take the one name given, so each rule is labelled by that
    // name alone.
    standin::firewall::Rule rule;
    rule.name = name;
    rule.applicationPath = applicationPath;
    rule.description = name;
    rule.grouping = name;
    rule.protocol = protocol;
    return standin::firewall::addRule(rule) ? standin::NoError : standin::lastError();
}

}

PlatformNetworkFunctions::PingResult WindowsNetworkFunctions::ping(const QString& hostAddress)
{
    // InvalidHost is reported as HostUnknown, so callers see a single "no such host" result.
    // Failed, and any value this switch does not list, fall through to Undetermined.
    switch (standin::network::ping(hostAddress, PingTimeoutMs)) {
    case standin::network::PingResult::Reachable:
        return PingResult::Reachable;
    case standin::network::PingResult::Unreachable:
        return PingResult::NoReply;
    case standin::network::PingResult::HostUnknown:
        return PingResult::HostUnknown;
    case standin::network::PingResult::InvalidHost:
        vWarning() << "refusing to ping an invalid host name or address";
        return PingResult::HostUnknown;
    case standin::network::PingResult::Failed:
        break;
    }
    return PingResult::Undetermined;
}

bool WindowsNetworkFunctions::configureFirewallException(const QString& applicationPath, const QString& description, bool enabled)
{
    const QString udpName = description + QStringLiteral(" (UDP)");
    // Both old rules are removed first, even when enabling, so an enabled exception is rebuilt
    // from scratch rather than added beside old rules. A failed removal is logged and does not
    // stop the rest.
    for (const auto& name : {description, udpName}) {
        if (!standin::firewall::removeRules(name)) {
            vCritical() << "Remove() returned" << qint32(standin::lastError());
        }
    }
    // Disabling reports success once removal has been tried, whatever the removal's result was.
    if (!enabled) {
        return true;
    }

    // No UDP rule without its TCP rule.
    auto result = addFirewallRule(applicationPath, description, standin::firewall::Protocol::Tcp);
    // If the UDP rule then fails, the TCP rule stays in place and false is returned.
    if (result == standin::NoError) {
        result = addFirewallRule(applicationPath, udpName, standin::firewall::Protocol::Udp);
    }
    if (result == standin::NoError) {
        return true;
    }
    // A firewall service that is not running only draws a warning, and the call counts as a
    // success.
    if (result == standin::ErrorFirewallServiceNotRunning) {
        vWarning() << "Windows Firewall service not running or disabled - can't add or remove firewall exception!";
        return true;
    }
    vCritical() << "WindowsFirewallAddApp2() returned" << qint32(result);
    return false;
}

bool WindowsNetworkFunctions::configureSocketKeepalive(Socket socket, bool enabled, int idleTime, int interval, int probes)
{
    if (standin::network::configureKeepAlive(socket, enabled, idleTime, interval, probes)) {
        return true;
    }
    // An invalid handle is logged as a failure to turn keep-alive on. Any other error is logged as
    // a failure of the timing parameters.
    if (standin::lastError() == standin::ErrorInvalidHandle) {
        vWarning() << "could not set SO_KEEPALIVE" << standin::lastError();
    } else {
        vWarning() << "could not set keepalive parameters" << standin::lastError();
    }
    return false;
}

QNetworkInterface WindowsNetworkFunctions::defaultRouteNetworkInterface()
{
    return standin::network::defaultRouteInterface();
}

int WindowsNetworkFunctions::networkInterfaceSpeedInMBitPerSecond(const QNetworkInterface& networkInterface)
{
    return standin::network::linkSpeedMbps(networkInterface.name());
}

bool WindowsNetworkFunctions::tcpConnections(QAbstractSocket::NetworkLayerProtocol protocol, QList<TcpConnection>* connections)
{
    // Any protocol other than IPv6, AnyIP included, reads the IPv4 table.
    const auto table = standin::network::tcpTable(protocol == QAbstractSocket::IPv6Protocol ? standin::network::AddressFamily::IPv6
                                                                                            : standin::network::AddressFamily::IPv4);
    // On failure the caller's list is left untouched.
    if (!table) {
        return false;
    }
    // A null list only asks whether the table can be read. Otherwise the list is cleared and
    // refilled, with -1 for rows whose owning process is unknown.
    if (connections) {
        connections->clear();
        for (const auto& row : *table) {
            connections->append({row.localAddress, row.localPort, row.remoteAddress, row.remotePort,
                                 row.state == standin::network::TcpState::Established,
                                 row.owningProcess == standin::InvalidProcess ? -1 : int(row.owningProcess)});
        }
    }
    return true;
}
