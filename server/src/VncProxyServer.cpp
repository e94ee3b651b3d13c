#include <algorithm>
#include <utility>

#include <QTcpSocket>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "VncProxyConnection.h"
#include "VncProxyConnectionFactory.h"
#include "VncProxyServer.h"

VncProxyServer::VncProxyServer(const QHostAddress& listenAddress, int listenPort, VncProxyConnectionFactory* factory,
                               QObject* parent) :
    QObject(parent),
    m_listenAddress(listenAddress),
    m_listenPort(listenPort),
    m_connectionLimit(qMax(1, CorlanCore::instance()->configuration()->serverConnectionLimit())),
    m_handshakeLimit(qMax(1, m_connectionLimit / 4)),
    m_handshakeLimitPerAddress(qMax(1, m_connectionLimit / 16)),
    m_server(this),
    m_factory(factory),
    m_handshakeTimeout(VncProxyConnection::DefaultHandshakeTimeout),
    m_pendingBytesLimit(VncProxyConnection::DefaultPendingBytesLimit)
{
    connect(&m_server, &QTcpServer::newConnection, this, &VncProxyServer::acceptConnection);
    connect(&m_server, &QTcpServer::acceptError, this, &VncProxyServer::handleAcceptError);
    // Masters that come all at once wait there for their turn instead of being turned away.
    m_server.setListenBacklogSize(std::max(m_connectionLimit, 128));

    m_admissionTimer.setInterval(AdmissionRetryInterval);
    connect(&m_admissionTimer, &QTimer::timeout, this, &VncProxyServer::acceptConnection);

#ifdef __GLIBC__
    // The sockets' buffers take relayed data in blocks of up to a few megabytes. Taken from the heap
    // and used again, instead of mapped afresh for each block, they spare faulting in new pages for
    // every relayed byte; the heap keeps at most TrimThreshold of free memory at its top beyond that.
    mallopt(M_MMAP_THRESHOLD, MmapThreshold);
    mallopt(M_TRIM_THRESHOLD, TrimThreshold);
#endif
    // A closed connection may have held tens of megabytes of relayed data; the heap gives what it
    // freed back to the system once the connection is gone, so that the server's size follows its
    // load back down.
    m_releaseMemoryTimer.setSingleShot(true);
    m_releaseMemoryTimer.setInterval(ReleaseMemoryDelay);
    connect(&m_releaseMemoryTimer, &QTimer::timeout, this, []() {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    });
}

VncProxyServer::~VncProxyServer()
{
    stop();
}

bool VncProxyServer::start(int vncServerPort, const CryptoCore::PlaintextPassword& vncServerPassword)
{
    if (m_server.isListening()) {
        vWarning() << "VNC proxy server is already listening";
        return false;
    }

    m_vncServerPort = vncServerPort;
    m_vncServerPassword = vncServerPassword;

    if (m_listenPort >= 0 && m_listenPort <= 0xFFFF && m_server.listen(m_listenAddress, quint16(m_listenPort))) {
        vDebug() << "started on port" << m_server.serverPort();
        return true;
    }

    vWarning() << "could not listen on port" << m_listenPort << m_server.errorString();
    return false;
}

void VncProxyServer::stop()
{
    m_server.close();
    m_admissionTimer.stop();
    delete std::exchange(m_waitingSocket, nullptr);

    const auto connections = std::exchange(m_connections, {});
    qDeleteAll(connections);
}

QTcpSocket* VncProxyServer::nextSocket()
{
    if (m_waitingSocket != nullptr) {
        return std::exchange(m_waitingSocket, nullptr);
    }
    return m_server.hasPendingConnections() ? m_server.nextPendingConnection() : nullptr;
}

void VncProxyServer::reject(QTcpSocket* socket, const char* reason)
{
    vWarning() << "rejecting connection from" << socket->peerAddress().toString() << reason;
    socket->abort();
    socket->deleteLater();
}

void VncProxyServer::acceptConnection()
{
    while (m_server.hasPendingConnections() || m_waitingSocket != nullptr) {
        auto* socket = nextSocket();
        if (socket == nullptr) {
            vCritical() << "ignoring invalid client socket";
            continue;
        }

        if (socket->state() != QAbstractSocket::ConnectedState) {
            // Left while it waited.
            socket->deleteLater();
            continue;
        }

        if (m_connections.size() >= m_connectionLimit) {
            vWarning() << "rejecting connection from" << socket->peerAddress().toString()
                       << "because the connection limit of" << m_connectionLimit << "has been reached";
            socket->abort();
            socket->deleteLater();
            continue;
        }

        const auto room = makeRoomForHandshake(socket->peerAddress());
        if (room == Room::Wait) {
            m_waitingSocket = socket;
            m_admissionTimer.start();
            return;
        }
        if (room == Room::Refused) {
            reject(socket, "because too many connections are still in their handshake");
            continue;
        }

        auto* connection = m_factory->createVncProxyConnection(socket, m_vncServerPort, m_vncServerPassword, this);
        if (connection == nullptr) {
            vCritical() << "connection factory returned no VNC proxy connection";
            socket->abort();
            socket->deleteLater();
            continue;
        }

        connect(connection, &VncProxyConnection::clientStreamSynchronized, this,
                [this, connection]() { Q_EMIT connectionSynchronized(connection); }, Qt::DirectConnection);
        connect(connection, &VncProxyConnection::clientConnectionClosed, this,
                [this, connection]() { closeConnection(connection); });
        connect(connection, &VncProxyConnection::serverConnectionClosed, this,
                [this, connection]() { closeConnection(connection); });

        connection->setHandshakeTimeout(m_handshakeTimeout);
        connection->setPendingBytesLimit(m_pendingBytesLimit);
        m_connections.append(connection);
        connection->start();
    }

    m_admissionTimer.stop();
}

VncProxyServer::Room VncProxyServer::makeRoomForHandshake(const QHostAddress& address)
{
    int handshakes = 0;
    int handshakesFromAddress = 0;
    VncProxyConnection* oldestSilent = nullptr;
    VncProxyConnection* oldestSilentFromAddress = nullptr;
    for (auto* connection : std::as_const(m_connections)) {
        if (!connection->isInHandshake()) {
            continue;
        }
        const auto silent = connection->isWaitingForVersion();
        ++handshakes;
        if (silent && oldestSilent == nullptr) {
            oldestSilent = connection;
        }
        if (connection->clientSocket()->peerAddress().isEqual(address)) {
            ++handshakesFromAddress;
            if (silent && oldestSilentFromAddress == nullptr) {
                oldestSilentFromAddress = connection;
            }
        }
    }

    VncProxyConnection* evicted = nullptr;
    if (handshakesFromAddress >= m_handshakeLimitPerAddress) {
        // One address over its cap makes way among its own, however young.
        evicted = oldestSilentFromAddress;
        if (evicted == nullptr) {
            return Room::Refused;
        }
    } else if (handshakes >= m_handshakeLimit) {
        // Masters that came together just before have had no time to speak yet: the new one waits
        // for them, or for any handshake to end.
        if (oldestSilent == nullptr || oldestSilent->age() < SilentEvictionAge) {
            return Room::Wait;
        }
        evicted = oldestSilent;
    } else {
        return Room::Made;
    }

    vDebug() << "closing silent connection from" << evicted->clientSocket()->peerAddress().toString()
             << "to make room";
    evicted->close();
    closeConnection(evicted);
    return Room::Made;
}

void VncProxyServer::closeConnection(VncProxyConnection* connection)
{
    if (m_connections.removeAll(connection) > 0) {
        Q_EMIT connectionClosed(connection);
        connection->deleteLater();
        m_releaseMemoryTimer.start();
    }
}

void VncProxyServer::handleAcceptError(QAbstractSocket::SocketError error)
{
    vCritical() << "error while accepting connection" << error;
}
