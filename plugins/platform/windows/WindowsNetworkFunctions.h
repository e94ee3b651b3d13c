#pragma once

#include "PlatformNetworkFunctions.h"

// Reachability of hosts, firewall rules for the system's programs, keep-alive and routes.
class WindowsNetworkFunctions : public PlatformNetworkFunctions
{
public:
    // How long a host has to answer.
    static constexpr int PingTimeoutMs = 1000;

    // A text that is no host name or address (an option such as "-c1", say) is refused with
    // HostUnknown and never reaches a program.
    PingResult ping(const QString& hostAddress) override;
    // The rules are named after the description: one for TCP, one for UDP with " (UDP)" appended.
    bool configureFirewallException(const QString& applicationPath, const QString& description, bool enabled) override;
    bool configureSocketKeepalive(Socket socket, bool enabled, int idleTime, int interval, int probes) override;
    QNetworkInterface defaultRouteNetworkInterface() override;
    int networkInterfaceSpeedInMBitPerSecond(const QNetworkInterface& networkInterface) override;
    bool tcpConnections(QAbstractSocket::NetworkLayerProtocol protocol, QList<TcpConnection>* connections) override;
};
