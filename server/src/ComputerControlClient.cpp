#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>

#include "ComputerControlClient.h"
#include "ComputerControlServer.h"
#include "FeatureMessage.h"
#include "VariantArrayMessage.h"

namespace
{
constexpr quint8 FramebufferUpdateRequest = 3;
constexpr int FramebufferUpdateRequestLength = 10;
}

ComputerControlClient::ComputerControlClient(ComputerControlServer* server, QTcpSocket* clientSocket,
                                             int vncServerPort,
                                             const CryptoCore::PlaintextPassword& vncServerPassword,
                                             QObject* parent) :
    VncProxyConnection(clientSocket, vncServerPort, parent),
    m_server(server),
    m_serverProtocol(clientSocket, &m_serverClient, server->authenticationManager(), server->accessControlManager()),
    m_clientProtocol(serverSocket(), vncServerPassword)
{
    m_framebufferUpdateTimer.start();

    // A logon check that ran off the event loop ends later; the handshake goes on at once then.
    // Queued: the signal may also come from within a read of this connection.
    connect(&server->authenticationManager(), &ServerAuthenticationManager::finished, this,
            [this](VncServerClient* client) {
                if (client == &m_serverClient) {
                    readFromClient();
                }
            }, Qt::QueuedConnection);
}

ComputerControlClient::~ComputerControlClient()
{
    m_server->accessControlManager().removeClient(&m_serverClient);
}

void ComputerControlClient::endFeatureMessageWork()
{
    if (--m_featureMessageWork == 0) {
        readFromClient();
    }
}

bool ComputerControlClient::receiveClientMessage()
{
    if (m_featureMessageWork > 0) {
        return false;
    }

    char messageType = 0;
    if (clientSocket()->peek(&messageType, 1) != 1) {
        return false;
    }

    if (messageType == FeatureMessage::RfbMessageType) {
        // Type and length prefix: the whole message has to fit into the socket's buffer.
        constexpr int HeaderSize = 5;
        if (const auto header = clientSocket()->peek(HeaderSize); header.size() == HeaderSize) {
            ensureClientReadBuffer(HeaderSize + qint64(std::min(qFromBigEndian<quint32>(header.constData() + 1),
                                                                VariantArrayMessage::MaxMessageSize)));
        }
        return m_server->handleFeatureMessage(this);
    }

    if (quint8(messageType) == FramebufferUpdateRequest && m_minimumFramebufferUpdateInterval > 0) {
        return receiveFramebufferUpdateRequest();
    }

    return VncProxyConnection::receiveClientMessage();
}

bool ComputerControlClient::receiveFramebufferUpdateRequest()
{
    if (clientSocket()->bytesAvailable() < FramebufferUpdateRequestLength) {
        return false;
    }

    const auto request = clientSocket()->read(FramebufferUpdateRequestLength);
    if (request.size() != FramebufferUpdateRequestLength) {
        return false;
    }

    const auto incremental = request.at(1) != 0;
    if (incremental && !m_framebufferUpdateTimer.hasExpired(m_minimumFramebufferUpdateInterval)) {
        // Thinned out: the master gets the changes with its next request that is due.
        return true;
    }

    m_framebufferUpdateTimer.restart();
    return forwardUpdateRequest(request);
}
