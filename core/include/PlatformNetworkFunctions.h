#pragma once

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

    virtual ~PlatformNetworkFunctions() = default;

    // Blocks the calling thread until the answer is known.
    virtual PingResult ping(const QString& hostAddress) = 0;
    // Adds (enabled) or removes the rules that let the application accept connections.
    virtual bool configureFirewallException(const QString& applicationPath, const QString& description, bool enabled) = 0;
    // A platform may ignore the probe count.
    virtual bool configureSocketKeepalive(Socket socket, bool enabled, int idleTime, int interval, int probes) = 0;
    virtual QNetworkInterface defaultRouteNetworkInterface() = 0;
    virtual int networkInterfaceSpeedInMBitPerSecond(const QNetworkInterface& networkInterface) = 0;
};
