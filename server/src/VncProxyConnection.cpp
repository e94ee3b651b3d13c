#include <utility>

#include <QHostAddress>
#include <QTcpSocket>
#include <QtEndian>

#include "CorlanCore.h"
#include "VncClientProtocol.h"
#include "VncProxyConnection.h"
#include "VncServerProtocol.h"

namespace
{

enum ClientMessageType : quint8 {
    SetPixelFormat = 0,
    SetEncodings = 2,
    FramebufferUpdateRequest = 3,
    KeyEvent = 4,
    PointerEvent = 5,
    SetScale = 8,
    PalmVncSetScaleFactor = 15,
    Xvp = 250
};

constexpr int SetPixelFormatLength = 20;
constexpr int SetEncodingsHeaderLength = 4;
constexpr auto SlowClientMessage = "closing slow client with oversized pending write buffer";

// The total length of every fixed-size message a master may send.
int clientMessageLength(quint8 messageType)
{
    switch (messageType) {
    case FramebufferUpdateRequest:
        return 10;
    case KeyEvent:
        return 8;
    case PointerEvent:
        return 6;
    case SetScale:
    case PalmVncSetScaleFactor:
    case Xvp:
        return 4;
    default:
        break;
    }
    return 0;
}

}

VncProxyConnection::VncProxyConnection(QTcpSocket* clientSocket, int vncServerPort, QObject* parent) :
    QObject(parent),
    m_vncServerPort(vncServerPort),
    m_clientSocket(clientSocket),
    m_serverSocket(new QTcpSocket(this))
{
    // The connection owns the master socket, and anyone holding the socket finds the connection
    // (feature replies go through it).
    m_clientSocket->setParent(this);

    m_clientReadRetryTimer.setSingleShot(true);
    m_serverReadRetryTimer.setSingleShot(true);
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(DefaultHandshakeTimeout);

    // Relayed pieces and small interactive messages go out at once, not when an earlier segment
    // has been acknowledged: a master waiting for the end of an update would otherwise wait for
    // the delayed acknowledgement first.
    m_clientSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_serverSocket, &QTcpSocket::connected, this,
            [this]() { m_serverSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });

    m_clientSocket->setReadBufferSize(SocketReadBufferSize);
    m_serverSocket->setReadBufferSize(SocketReadBufferSize);

    connect(m_clientSocket, &QTcpSocket::readyRead, this, &VncProxyConnection::readFromClient);
    connect(m_serverSocket, &QTcpSocket::readyRead, this, &VncProxyConnection::readFromServer);

    connect(&m_clientStreamTimer, &QTimer::timeout, this, &VncProxyConnection::flushClientStream);
    connect(&m_clientReadRetryTimer, &QTimer::timeout, this, &VncProxyConnection::readFromClient);
    connect(&m_serverReadRetryTimer, &QTimer::timeout, this, &VncProxyConnection::readFromServer);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &VncProxyConnection::handleHandshakeTimeout);

    connect(m_serverSocket, &QTcpSocket::bytesWritten, this,
            [this]() { resumeAfterWrite(m_serverSocket, m_clientReadRetryTimer); });
    connect(m_clientSocket, &QTcpSocket::bytesWritten, this,
            [this]() { resumeAfterWrite(m_clientSocket, m_serverReadRetryTimer); });

    connect(m_serverSocket, &QTcpSocket::disconnected, this, &VncProxyConnection::clientConnectionClosed);
    connect(m_clientSocket, &QTcpSocket::disconnected, this, &VncProxyConnection::serverConnectionClosed);
}

VncProxyConnection::~VncProxyConnection()
{
    // Closing the sockets below must not call back into a half-destroyed connection.
    m_serverSocket->disconnect(this);
    m_clientSocket->disconnect(this);

    delete m_serverSocket;
    delete m_clientSocket;
}

void VncProxyConnection::start()
{
    m_handshakeTimer.start();
    serverProtocol().start();
}

bool VncProxyConnection::writeToClient(const QByteArray& data)
{
    if (isRelaying() && clientProtocol().isInsideMessage()) {
        m_heldClientData += data;
        if (m_heldClientData.size() + m_clientSocket->bytesToWrite() > m_pendingBytesLimit) {
            vCritical() << SlowClientMessage << m_clientSocket->peerAddress().toString();
            closeSockets();
            return false;
        }
        return true;
    }

    return write(m_clientSocket, data, SlowClientMessage);
}

bool VncProxyConnection::writeToServer(const QByteArray& data)
{
    return write(m_serverSocket, data, "closing slow VNC server with oversized pending write buffer");
}

void VncProxyConnection::readFromClient()
{
    if (!isRelaying()) {
        while (serverProtocol().read()) {
        }

        if (serverProtocol().state() == VncServerProtocol::FramebufferInit &&
            clientProtocol().state() == VncClientProtocol::Disconnected) {
            m_serverSocket->connectToHost(QHostAddress::LocalHost, quint16(m_vncServerPort));
            clientProtocol().start();
        }

        updateRelayState();
        if (!isRelaying()) {
            // Polls while the handshake waits for something else than the master (authentication,
            // access control, the VNC server).
            if (!m_clientReadRetryTimer.isActive()) {
                m_clientReadRetryTimer.start(RetryInterval);
            }
            return;
        }
    }

    while (receiveClientMessage()) {
    }

    m_serverSocket->flush();
}

void VncProxyConnection::readFromServer()
{
    if (!isRelaying()) {
        if (clientProtocol().state() != VncClientProtocol::Running) {
            while (clientProtocol().read()) {
            }
            if (clientProtocol().state() != VncClientProtocol::Running) {
                return;
            }
            // The master gets the VNC server's own ServerInit as soon as it is there.
            serverProtocol().setServerInitMessage(clientProtocol().serverInitMessage());
            readFromClient();
        }

        if (!isRelaying()) {
            if (!m_serverReadRetryTimer.isActive()) {
                m_serverReadRetryTimer.start(RetryInterval);
            }
            return;
        }
    }

    // Pieces of a framebuffer update are relayed as they arrive; the master's own messages wait for
    // the end of the update in progress.
    while (m_clientSocket->bytesToWrite() <= RelayBacklogWatermark &&
           (clientProtocol().isInsideMessage() || flushClientStream()) && receiveServerMessage()) {
    }

    // Sent now rather than on the next turn of the event loop: the master waits for them.
    m_clientSocket->flush();
}

bool VncProxyConnection::isRelaying()
{
    return serverProtocol().state() == VncServerProtocol::Running &&
           clientProtocol().state() == VncClientProtocol::Running;
}

void VncProxyConnection::updateRelayState()
{
    if (isRelaying() && m_handshakeTimer.isActive()) {
        m_handshakeTimer.stop();
        m_clientStreamTimer.start(ClientStreamFlushInterval);
    }
}

bool VncProxyConnection::flushClientStream()
{
    if (!isRelaying() || clientProtocol().isInsideMessage()) {
        return false;
    }

    if (!m_heldClientData.isEmpty() && !writeToClient(std::exchange(m_heldClientData, {}))) {
        return false;
    }

    if (m_clientSocket->bytesToWrite() > RelayBacklogWatermark) {
        return false;
    }

    Q_EMIT clientStreamSynchronized();

    return true;
}

bool VncProxyConnection::receiveServerMessage()
{
    return clientProtocol().receiveMessagePart() &&
           write(m_clientSocket, clientProtocol().lastMessage(), SlowClientMessage);
}

bool VncProxyConnection::receiveClientMessage()
{
    quint8 messageType = 0;
    if (m_clientSocket->peek(reinterpret_cast<char*>(&messageType), 1) != 1) {
        return false;
    }

    switch (messageType) {
    case SetPixelFormat: {
        if (m_clientSocket->bytesAvailable() < SetPixelFormatLength) {
            return false;
        }
        const auto message = m_clientSocket->peek(SetPixelFormatLength);
        const auto data = reinterpret_cast<const uchar*>(message.constData());
        rfbPixelFormat format{};
        format.bitsPerPixel = data[4];
        format.depth = data[5];
        format.bigEndian = data[6];
        format.trueColour = data[7];
        format.redMax = qFromBigEndian<quint16>(data + 8);
        format.greenMax = qFromBigEndian<quint16>(data + 10);
        format.blueMax = qFromBigEndian<quint16>(data + 12);
        format.redShift = data[14];
        format.greenShift = data[15];
        format.blueShift = data[16];
        if ((format.bitsPerPixel != 8 && format.bitsPerPixel != 16 && format.bitsPerPixel != 32) ||
            format.depth > format.bitsPerPixel) {
            vCritical() << "rejecting invalid pixel format" << format.bitsPerPixel << format.depth;
            // Nothing after it could be understood any more.
            m_clientSocket->abort();
            return false;
        }
        // Forwarded as it is; from now on the VNC server's rectangles are measured in it.
        clientProtocol().setPixelFormat(format);
        return forwardDataToServer(SetPixelFormatLength);
    }
    case SetEncodings: {
        if (m_clientSocket->bytesAvailable() < SetEncodingsHeaderLength) {
            return false;
        }
        const auto header = m_clientSocket->peek(SetEncodingsHeaderLength);
        const auto encodingCount = qFromBigEndian<quint16>(header.constData() + 2);
        if (encodingCount > MaxEncodings) {
            vCritical() << "received too many encodings from client";
            m_clientSocket->abort();
            return false;
        }
        return forwardDataToServer(SetEncodingsHeaderLength + 4 * qint64(encodingCount));
    }
    default:
        break;
    }

    const auto length = clientMessageLength(messageType);
    if (length == 0) {
        vCritical() << "received unknown message type:" << int(messageType);
        m_clientSocket->abort();
        return false;
    }

    return forwardDataToServer(length);
}

bool VncProxyConnection::forwardDataToServer(qint64 length)
{
    // Reading from the master resumes once the VNC server has taken its backlog.
    if (m_serverSocket->bytesToWrite() > RelayBacklogWatermark || m_clientSocket->bytesAvailable() < length) {
        return false;
    }

    const auto data = m_clientSocket->read(length);
    return data.size() == length && writeToServer(data);
}

bool VncProxyConnection::write(QTcpSocket* socket, const QByteArray& data, const char* slowPeerMessage)
{
    if (socket->write(data) != data.size()) {
        closeSockets();
        return false;
    }

    if (socket->bytesToWrite() > m_pendingBytesLimit) {
        vCritical() << slowPeerMessage << socket->peerAddress().toString();
        closeSockets();
        return false;
    }

    return true;
}

void VncProxyConnection::resumeAfterWrite(QTcpSocket* socket, QTimer& readRetryTimer)
{
    if (socket->bytesToWrite() <= RelayBacklogWatermark) {
        readRetryTimer.start(0);
    } else if (!readRetryTimer.isActive()) {
        readRetryTimer.start(RetryInterval);
    }
}

void VncProxyConnection::closeSockets()
{
    // Whatever is still unwritten is dropped.
    m_clientSocket->abort();
    m_serverSocket->abort();
}

void VncProxyConnection::handleHandshakeTimeout()
{
    vWarning() << "closing connection after RFB handshake timeout from" << m_clientSocket->peerAddress().toString();
    closeSockets();
}
