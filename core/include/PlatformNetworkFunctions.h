#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

#include "CorlanCoreExport.h"

// Reachability, firewall and socket settings.
class CORLAN_CORE_EXPORT PlatformNetworkFunctions
{
    Q_GADGET
public:
    // The native handle of a connected TCP socket.
    using Socket = qintptr;

    enum class PingResult {
        // No answer could be obtained, for example because the test could not be run.
        Undetermined,
        Reachable,
        NoReply,
        // The address could not be resolved or the host could not be tested.
        HostUnknown
    };
    Q_ENUM(PingResult)

    // One TCP connection of the machine with the process that owns it.
    struct TcpConnection
    {
        QHostAddress localAddress;
        quint16 localPort = 0;
        QHostAddress remoteAddress;
        quint16 remotePort = 0;
        bool established = false;
        // -1 when unknown.
        int owningProcess = -1;
    };

    virtual ~PlatformNetworkFunctions() = default;

    // Blocks the calling thread until the answer is known.
    virtual PingResult ping(const QString& hostAddress) = 0;
    // Adds (enabled) or removes the rules that let the application accept connections.
    virtual bool configureFirewallException(const QString& applicationPath, const QString& description, bool enabled) = 0;
    // A platform may ignore the probe count.
    virtual bool configureSocketKeepalive(Socket socket, bool enabled, int idleTime, int interval, int probes) = 0;
    virtual QNetworkInterface defaultRouteNetworkInterface() = 0;
    virtual int networkInterfaceSpeedInMBitPerSecond(const QNetworkInterface& networkInterface) = 0;

    // The machine's TCP connections of one protocol (IPv4 or IPv6); false when the table cannot be
    // read. A platform without such tables reads none.
    virtual bool tcpConnections(QAbstractSocket::NetworkLayerProtocol protocol, QList<TcpConnection>* connections)
    {
        Q_UNUSED(protocol)
        Q_UNUSED(connections)
        return false;
    }
};
