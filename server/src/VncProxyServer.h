#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include "CryptoCore.h"

class VncProxyConnection;
class VncProxyConnectionFactory;

// Listens for masters and gives each accepted socket to a proxy connection made by the factory,
// up to the configured number of simultaneous connections. Connections still in their handshake
// have a smaller budget of their own and a cap per peer address, so that clients which never
// authenticate cannot take the room of those that do. When an address is at its cap, its oldest
// connection that has not even sent its protocol version makes way for the new one; without such
// a connection the new one is refused. When all handshakes together are at their budget, the
// oldest connection silent for SilentEvictionAge makes way; otherwise new masters wait in turn
// (the next one held here, the others in the listening socket's backlog) until a handshake ends,
// so that masters coming all at once are neither refused nor cut.
class VncProxyServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReleaseMemoryDelay = 200;
    static constexpr int MmapThreshold = 32 * 1024 * 1024;
    static constexpr int TrimThreshold = 16 * 1024 * 1024;
    // A client that has not sent its version for so long makes way for a new one when the budget
    // of all handshakes is full; a master that just connected has had no time yet.
    static constexpr int SilentEvictionAge = 3000;
    static constexpr int AdmissionRetryInterval = 50;

    VncProxyServer(const QHostAddress& listenAddress, int listenPort, VncProxyConnectionFactory* factory,
                   QObject* parent = nullptr);
    ~VncProxyServer() override;

    // Listens; every connection accepted from then on reaches the VNC server at this port with
    // this password.
    bool start(int vncServerPort, const CryptoCore::PlaintextPassword& vncServerPassword);
    // Stops listening and deletes every open connection at once, without connectionClosed.
    void stop();

    const QList<VncProxyConnection*>& connections() const
    {
        return m_connections;
    }

    int connectionLimit() const
    {
        return m_connectionLimit;
    }

    int handshakeLimit() const
    {
        return m_handshakeLimit;
    }

    int handshakeLimitPerAddress() const
    {
        return m_handshakeLimitPerAddress;
    }

    // Applied to every connection accepted from now on.
    void setHandshakeTimeout(int milliseconds)
    {
        m_handshakeTimeout = milliseconds;
    }

    void setPendingBytesLimit(qint64 bytes)
    {
        m_pendingBytesLimit = bytes;
    }

    // The port actually listened on (the configured one, or the system's choice for port 0).
    quint16 serverPort() const
    {
        return m_server.serverPort();
    }

Q_SIGNALS:
    void connectionSynchronized(VncProxyConnection* connection);
    void connectionClosed(VncProxyConnection* connection);

private:
    void acceptConnection();
    void closeConnection(VncProxyConnection* connection);
    void handleAcceptError(QAbstractSocket::SocketError error);
    enum class Room {
        Made,
        Wait,
        Refused
    };
    Room makeRoomForHandshake(const QHostAddress& address);
    QTcpSocket* nextSocket();
    void reject(QTcpSocket* socket, const char* reason);

    int m_vncServerPort{-1};
    CryptoCore::PlaintextPassword m_vncServerPassword;
    const QHostAddress m_listenAddress;
    const int m_listenPort;
    const int m_connectionLimit;
    const int m_handshakeLimit;
    const int m_handshakeLimitPerAddress;
    QTcpServer m_server;
    VncProxyConnectionFactory* const m_factory;
    QList<VncProxyConnection*> m_connections;
    // Taken from the listening socket, waiting for room among the handshakes.
    QTcpSocket* m_waitingSocket{nullptr};
    QTimer m_admissionTimer;
    QTimer m_releaseMemoryTimer;
    int m_handshakeTimeout;
    qint64 m_pendingBytesLimit;
};
