/*
 * Keeps one byte block in the service's memory and lets other processes read or replace it over a
 * local socket. The constructor makes a random token and starts the thread whose event loop owns
 * the server. Each request is one message of token, command and, for a write, the data; the reply
 * is one message, empty for a write and holding the data for a read. The static write and read are
 * the client side and open a new connection for each call.
 */
#include <QLocalServer>
#include <QLocalSocket>

#include "CorlanCore.h"
#include "CryptoCore.h"
#include "LocalSocketPeer.h"
#include "ServiceDataManager.h"
#include "VariantArrayMessage.h"

namespace
{

// Client timeouts in milliseconds: for connecting, for sending the request, and for the reply
// overall and per poll.
constexpr int ConnectTimeout = 30000;
constexpr int WriteTimeout = 30000;
constexpr int ReplyTimeout = 10000;
constexpr int ReplyPollInterval = 1000;

// Connects to the store; a listener of another user (a squatter of the name) gets nothing.
bool connectToStore(QLocalSocket& socket)
{
    socket.connectToServer(QLatin1String(ServiceDataManager::ServerName), QLocalSocket::ReadWrite);
    if (!socket.waitForConnected(ConnectTimeout)) {
        return false;
    }
    if (!LocalSocketPeer::isTrusted(socket)) {
        vCritical() << "the service data store is run by another user";
        socket.abort();
        return false;
    }
    return true;
}

bool waitForReply(QLocalSocket& socket, VariantArrayMessage& reply)
{
    QElapsedTimer timer;
    timer.start();
    while (!reply.isReadyForReceive()) {
        if (timer.elapsed() >= ReplyTimeout || socket.state() != QLocalSocket::ConnectedState) {
            // Bytes that arrived just before the deadline or the disconnect still count.
            return reply.isReadyForReceive();
        }
        socket.waitForReadyRead(ReplyPollInterval);
    }
    return true;
}

}

ServiceDataManager::ServiceDataManager(QObject* parent) :
    QThread(parent),
    m_token(CryptoCore::generateChallenge().toHex())
{
    vDebug();
    start();
}

ServiceDataManager::~ServiceDataManager()
{
    vDebug();
    quit();
    wait();
}

ServiceDataManager::Token ServiceDataManager::token()
{
    // Requests that carry an empty token never match the service's token.
    return qgetenv(TokenEnvironmentVariable);
}

bool ServiceDataManager::write(const Token& token, const Data& data)
{
    QLocalSocket socket;
    if (!connectToStore(socket)) {
        vCritical() << "connection timed out";
        return false;
    }

    VariantArrayMessage request(&socket);
    request.write(token.toByteArray());
    request.write(int(Command::WriteData));
    request.write(data.toByteArray());
    request.send();
    socket.flush();
    socket.waitForBytesWritten(WriteTimeout);

    VariantArrayMessage reply(&socket);
    // Success means only that a reply arrived; its content is not read.
    return waitForReply(socket, reply);
}

ServiceDataManager::Data ServiceDataManager::read(const Token& token)
{
    QLocalSocket socket;
    if (!connectToStore(socket)) {
        vCritical() << "connection timed out";
        return {};
    }

    VariantArrayMessage request(&socket);
    request.write(token.toByteArray());
    request.write(int(Command::ReadData));
    request.send();
    socket.flush();
    socket.waitForBytesWritten(WriteTimeout);

    VariantArrayMessage reply(&socket);
    if (!waitForReply(socket, reply)) {
        vCritical() << "no response";
        return {};
    }
    reply.receive();
    return reply.read().toByteArray();
}

void ServiceDataManager::run()
{
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    // User access limits the socket to the service's own user. When the name has a live listener,
    // the thread ends without an event loop.
    if (!LocalSocketPeer::listen(server, QLatin1String(ServerName))) {
        vCritical() << "can't listen" << server.errorString();
        return;
    }
    m_server = &server;

    connect(&server, &QLocalServer::newConnection, &server, [this, &server]() {
        while (auto* socket = server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket]() { handleConnection(socket); });
        }
    });

    exec();

    m_server = nullptr;
}

void ServiceDataManager::handleConnection(QLocalSocket* socket)
{
    VariantArrayMessage request(socket);
    // readyRead may fire before the whole request has arrived; an incomplete message waits for the
    // next signal.
    if (!request.isReadyForReceive() || !request.receive()) {
        return;
    }

    const Token token(request.read().toByteArray());
    // A wrong token closes the connection without a reply, so the client's wait ends in failure.
    if (token != m_token) {
        vCritical() << "Invalid token";
        socket->close();
        return;
    }

    switch (Command(request.read().toInt())) {
    case Command::WriteData:
        m_data = request.read().toByteArray();
        VariantArrayMessage(socket).send();
        break;
    case Command::ReadData:
        VariantArrayMessage(socket).write(m_data.toByteArray()).send();
        break;
    default:
        vCritical() << "unknown command";
        socket->close();
        return;
    }

    socket->flush();
}
