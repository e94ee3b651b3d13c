#include <algorithm>
#include <utility>

#include <QRect>

#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QtEndian>

#include "CorlanCore.h"
#include "RfbPixelFormatRule.h"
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
constexpr int FramebufferUpdateRequestLength = 10;
constexpr int PointerEventLength = 6;
constexpr int ScaleMessageLength = 4;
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
    m_versionTimer.setSingleShot(true);
    m_versionTimer.setInterval(DefaultVersionTimeout);

    // Relayed pieces and small interactive messages go out at once, not when an earlier segment
    // has been acknowledged: a master waiting for the end of an update would otherwise wait for
    // the delayed acknowledgement first.
    m_clientSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_serverSocket, &QTcpSocket::connected, this, [this]() {
        m_serverSocketConnected = true;
        m_serverSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The VNC server library holds every new connection back until its client has sent
        // something or a tenth of a second has passed, one connection after the other.
        clientProtocol().announceVersion();
    });

    // Nothing a master sends before it is authenticated is larger; raised once relaying.
    m_clientSocket->setReadBufferSize(HandshakeReadBufferSize);
    m_serverSocket->setReadBufferSize(SocketReadBufferSize);

    connect(m_clientSocket, &QTcpSocket::readyRead, this, &VncProxyConnection::readFromClient);
    connect(m_serverSocket, &QTcpSocket::readyRead, this, &VncProxyConnection::readFromServer);

    connect(&m_clientStreamTimer, &QTimer::timeout, this, &VncProxyConnection::flushClientStream);
    connect(&m_clientReadRetryTimer, &QTimer::timeout, this, &VncProxyConnection::readFromClient);
    connect(&m_serverReadRetryTimer, &QTimer::timeout, this, &VncProxyConnection::readFromServer);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &VncProxyConnection::handleHandshakeTimeout);
    connect(&m_versionTimer, &QTimer::timeout, this, [this]() {
        if (isWaitingForVersion()) {
            handleHandshakeTimeout();
        }
    });

    // Reading from the master waits while the VNC server is behind; the VNC server side is read
    // whatever the master's backlog.
    connect(m_serverSocket, &QTcpSocket::bytesWritten, this,
            [this]() { resumeAfterWrite(m_serverSocket, m_clientReadRetryTimer); });

    // The internal VNC server starts after the proxy listens: a master that comes at once may find
    // it not listening yet. Its connection is tried again while the handshake's time lasts.
    connect(m_serverSocket, &QTcpSocket::errorOccurred, this, [this]() {
        if (!m_serverSocketConnected) {
            QTimer::singleShot(VncServerConnectRetryInterval, this, [this]() {
                if (!m_serverSocketConnected && m_serverSocket->state() == QAbstractSocket::UnconnectedState &&
                    m_clientSocket->state() == QAbstractSocket::ConnectedState && m_handshakeTimer.isActive()) {
                    m_serverSocket->connectToHost(QHostAddress::LocalHost, quint16(m_vncServerPort));
                }
            });
        }
    });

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
    m_startTime.start();
    m_handshakeTimer.start();
    m_versionTimer.start();
    serverProtocol().start();
}

bool VncProxyConnection::isInHandshake()
{
    return !isRelaying() && m_clientSocket->state() == QAbstractSocket::ConnectedState;
}

bool VncProxyConnection::isWaitingForVersion()
{
    return serverProtocol().state() == VncServerProtocol::Protocol;
}

qint64 VncProxyConnection::heldBytes() const
{
    return m_clientSocket->bytesToWrite() + m_heldClientData.size() + m_serverSocket->bytesAvailable();
}

bool VncProxyConnection::writeToClient(const QByteArray& data)
{
    if (isRelaying() && clientProtocol().isInsideMessage()) {
        m_heldClientData += data;
        if (isClientBacklogOverLimit()) {
            cutSlowClient();
            return false;
        }
        return true;
    }

    return write(m_clientSocket, data, SlowClientMessage);
}

bool VncProxyConnection::writeToServer(const QByteArray& data)
{
    // A held update request goes before any later message of the master, as it was sent.
    return writeHeldUpdateRequest() &&
           write(m_serverSocket, data, "closing slow VNC server with oversized pending write buffer");
}

bool VncProxyConnection::writeUpdateRequest(const QRect& rect, bool incremental)
{
    QByteArray request(FramebufferUpdateRequestLength, 0);
    auto* data = reinterpret_cast<uchar*>(request.data());
    data[0] = FramebufferUpdateRequest;
    data[1] = incremental ? 1 : 0;
    qToBigEndian<quint16>(quint16(rect.x()), data + 2);
    qToBigEndian<quint16>(quint16(rect.y()), data + 4);
    qToBigEndian<quint16>(quint16(rect.width()), data + 6);
    qToBigEndian<quint16>(quint16(rect.height()), data + 8);

    m_updateRequested = true;
    m_updateForced = m_updateForced || !incremental;
    return write(m_serverSocket, request, "closing slow VNC server with oversized pending write buffer");
}

bool VncProxyConnection::writeHeldUpdateRequest()
{
    if (!m_heldUpdateRequest.has_value()) {
        return true;
    }
    const auto held = *std::exchange(m_heldUpdateRequest, std::nullopt);
    return writeUpdateRequest(held.rect, held.incremental);
}

void VncProxyConnection::handleUpdateStart()
{
    // The VNC server has taken every request it had into this update: the next one may go.
    m_updateRequested = false;
    m_updateForced = false;
    writeHeldUpdateRequest();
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

    // A master that sends faster than it is served leaves the rest for the next turn, after the
    // other connections had theirs.
    int messages = 0;
    while (receiveClientMessage()) {
        if (++messages >= MaxClientMessagesPerTurn) {
            m_clientReadRetryTimer.start(0);
            break;
        }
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
    qint64 relayed = 0;
    for (;;) {
        qint64 taken = 0;
        if (clientProtocol().rawBytesLeft() > 0 && m_serverSocket->bytesAvailable() < DirectRelayThreshold) {
            taken = relayRawPixels();
        } else if ((clientProtocol().isInsideMessage() || flushClientStream()) && receiveServerMessage()) {
            taken = clientProtocol().lastMessage().size();
        }
        if (taken <= 0) {
            break;
        }
        relayed += taken;
        if (relayed >= MaxRelayedBytesPerTurn) {
            m_serverReadRetryTimer.start(0);
            break;
        }
    }

    if (m_serverSocket->state() != QAbstractSocket::ConnectedState) {
        return;
    }

    // Only as much of the VNC server's stream is taken in as the next piece needs. Raw pixels are
    // taken straight from the socket instead, so the socket's own buffer holds next to nothing then.
    // Between raw rectangles, only the next headers and a little more are taken into it; a piece
    // that has to be measured whole gets the full bound.
    if (clientProtocol().requiredBytes() > 0) {
        m_relayingRawPixels = false;
    }
    const auto readBufferSize =
        clientProtocol().rawBytesLeft() >= DirectRelayThreshold
            ? std::max<qint64>(1, clientProtocol().requiredBytes())
            : std::max(m_relayingRawPixels ? DirectRelayThreshold : RelayReadBufferSize, clientProtocol().requiredBytes());
    if (readBufferSize != m_serverSocket->readBufferSize()) {
        m_serverSocket->setReadBufferSize(readBufferSize);
    }

    // The VNC server writes an update in small pieces. While raw pixels are coming, the relay is
    // woken once a good part of them is there, not for every piece: never for more than the
    // rectangle still lacks, so its end always wakes it.
    const auto lowWatermark = int(std::clamp<qint64>(clientProtocol().rawBytesLeft(), 1, ReceiveLowWatermark));
    if (lowWatermark != m_receiveLowWatermark &&
        setsockopt(int(m_serverSocket->socketDescriptor()), SOL_SOCKET, SO_RCVLOWAT, &lowWatermark,
                   sizeof(lowWatermark)) == 0) {
        m_receiveLowWatermark = lowWatermark;
    }

    if (isClientBacklogOverLimit()) {
        cutSlowClient();
        return;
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
        m_versionTimer.stop();
        m_clientStreamTimer.start(ClientStreamFlushInterval);
        m_clientSocket->setReadBufferSize(ClientRelayReadBufferSize);
        m_serverSocket->setReadBufferSize(RelayReadBufferSize);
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

    // Messages of the server's own wait for a master that is behind; the relay goes on.
    if (m_clientSocket->bytesToWrite() <= RelayBacklogWatermark) {
        Q_EMIT clientStreamSynchronized();
    }

    return true;
}

// The bulk of a framebuffer update goes from one socket to the other through one buffer, read and
// written by the system calls alone: no allocation and no copy per piece.
qint64 VncProxyConnection::relayRawPixels()
{
    // One for all connections: it holds nothing once this call returns.
    static QByteArray relayBuffer(DirectRelayBufferSize, Qt::Uninitialized);
    auto* buffer = relayBuffer.data();
    const auto wanted = std::min(clientProtocol().rawBytesLeft(), DirectRelayBufferSize);

    // What the socket took in before comes first.
    auto size = m_serverSocket->read(buffer, std::min(m_serverSocket->bytesAvailable(), wanted));
    if (size < 0) {
        return -1;
    }
    if (size < wanted) {
        // The end of the stream or an error is left to the socket to find on its next read.
        const auto received = ::recv(int(m_serverSocket->socketDescriptor()), buffer + size, size_t(wanted - size),
                                     MSG_DONTWAIT);
        size += std::max<qint64>(0, received);
    }
    if (size == 0) {
        return 0;
    }

    clientProtocol().skipRawPixels(size);
    m_relayingRawPixels = true;

    qint64 sent = 0;
    if (m_clientSocket->bytesToWrite() > 0) {
        m_clientSocket->flush();
    }
    if (m_clientSocket->bytesToWrite() == 0) {
        sent = std::max<qint64>(0, ::send(int(m_clientSocket->socketDescriptor()), buffer, size_t(size),
                                          MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    if (sent < size && !write(m_clientSocket, buffer + sent, size - sent, SlowClientMessage)) {
        return -1;
    }

    return size;
}

bool VncProxyConnection::receiveServerMessage()
{
    const auto startsMessage = !clientProtocol().isInsideMessage();
    if (!clientProtocol().receiveMessagePart()) {
        return false;
    }
    if (startsMessage && clientProtocol().lastMessage().at(0) == rfbFramebufferUpdate) {
        handleUpdateStart();
    }
    return write(m_clientSocket, clientProtocol().lastMessage(), SlowClientMessage);
}

void VncProxyConnection::ensureClientReadBuffer(qint64 messageSize)
{
    if (m_clientSocket->readBufferSize() < messageSize) {
        m_clientSocket->setReadBufferSize(messageSize);
    }
}

void VncProxyConnection::releaseClientReadBuffer()
{
    if (isRelaying() && m_clientSocket->readBufferSize() > ClientRelayReadBufferSize) {
        m_clientSocket->setReadBufferSize(ClientRelayReadBufferSize);
    }
}

bool VncProxyConnection::isClientBacklogOverLimit()
{
    return heldBytes() > m_pendingBytesLimit;
}

void VncProxyConnection::cutSlowClient()
{
    vCritical() << SlowClientMessage << m_clientSocket->peerAddress().toString() << "holding" << heldBytes()
                << "bytes";
    closeSockets();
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
        if (!RfbPixelFormatRule::isServable(format)) {
            vCritical() << "rejecting invalid pixel format" << format.bitsPerPixel << format.depth
                        << (format.trueColour ? "true colour" : "colour map") << format.redMax << format.greenMax
                        << format.blueMax << format.redShift << format.greenShift << format.blueShift;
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
        return forwardEncodings(encodingCount);
    }
    case FramebufferUpdateRequest: {
        if (m_serverSocket->bytesToWrite() > RelayBacklogWatermark ||
            m_clientSocket->bytesAvailable() < FramebufferUpdateRequestLength) {
            return false;
        }
        return forwardUpdateRequest(m_clientSocket->read(FramebufferUpdateRequestLength));
    }
    case PointerEvent:
        return forwardPointerEvent();
    case SetScale:
    case PalmVncSetScaleFactor:
        return forwardScaleFactor();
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

// Encodings whose messages the relay cannot take whole are not passed on, so that the VNC server
// never uses them.
bool VncProxyConnection::forwardEncodings(quint16 encodingCount)
{
    const auto length = SetEncodingsHeaderLength + 4 * qint64(encodingCount);
    if (m_serverSocket->bytesToWrite() > RelayBacklogWatermark || m_clientSocket->bytesAvailable() < length) {
        return false;
    }

    const auto message = m_clientSocket->read(length);
    if (message.size() != length) {
        return false;
    }

    QByteArray encodings;
    for (qint64 offset = SetEncodingsHeaderLength; offset < length; offset += 4) {
        if (VncClientProtocol::isRelayableEncoding(qFromBigEndian<quint32>(message.constData() + offset))) {
            encodings += message.mid(offset, 4);
        }
    }

    auto forwarded = message.left(SetEncodingsHeaderLength);
    qToBigEndian<quint16>(quint16(encodings.size() / 4), forwarded.data() + 2);
    return writeToServer(forwarded + encodings);
}

bool VncProxyConnection::forwardUpdateRequest(QByteArray request)
{
    if (request.size() != FramebufferUpdateRequestLength) {
        return false;
    }

    auto* data = reinterpret_cast<uchar*>(request.data());
    const int width = clientProtocol().framebufferWidth();
    const int height = clientProtocol().framebufferHeight();
    const int x = qFromBigEndian<quint16>(data + 2);
    const int y = qFromBigEndian<quint16>(data + 4);
    const int right = std::min(x + int(qFromBigEndian<quint16>(data + 6)), width);
    const int bottom = std::min(y + int(qFromBigEndian<quint16>(data + 8)), height);
    if (x >= right || y >= bottom) {
        // The VNC server may fail on a request for nothing; there is nothing to send for it anyway.
        return true;
    }

    // While the VNC server owes an update it is sure to send, further requests would only be
    // merged into it there, one read of the server's loop each; here they are merged into one that
    // goes once that update begins. A master sending requests without end then costs the one VNC
    // server all masters share no more than one that waits for its updates.
    const QRect rect(x, y, right - x, bottom - y);
    const auto incremental = data[1] != 0;
    if (m_updateRequested && (incremental || m_updateForced)) {
        if (m_heldUpdateRequest.has_value()) {
            m_heldUpdateRequest->rect |= rect;
            m_heldUpdateRequest->incremental = m_heldUpdateRequest->incremental && incremental;
        } else {
            m_heldUpdateRequest = HeldUpdateRequest{rect, incremental};
        }
        return true;
    }

    return writeUpdateRequest(rect, incremental);
}

bool VncProxyConnection::forwardPointerEvent()
{
    if (m_serverSocket->bytesToWrite() > RelayBacklogWatermark ||
        m_clientSocket->bytesAvailable() < PointerEventLength) {
        return false;
    }

    auto event = m_clientSocket->read(PointerEventLength);
    if (event.size() != PointerEventLength) {
        return false;
    }

    auto* data = reinterpret_cast<uchar*>(event.data());
    const auto maxX = std::max(0, int(clientProtocol().framebufferWidth()) - 1);
    const auto maxY = std::max(0, int(clientProtocol().framebufferHeight()) - 1);
    qToBigEndian<quint16>(quint16(std::min(int(qFromBigEndian<quint16>(data + 2)), maxX)), data + 2);
    qToBigEndian<quint16>(quint16(std::min(int(qFromBigEndian<quint16>(data + 4)), maxY)), data + 4);
    return writeToServer(event);
}

// The VNC server divides the screen's size by the factor: one that leaves nothing of the screen is
// no request it can serve.
bool VncProxyConnection::forwardScaleFactor()
{
    if (m_serverSocket->bytesToWrite() > RelayBacklogWatermark || m_clientSocket->bytesAvailable() < ScaleMessageLength) {
        return false;
    }

    const auto message = m_clientSocket->peek(ScaleMessageLength);
    const int scale = quint8(message.at(1));
    const auto screenWidth = int(clientProtocol().framebufferWidth()) * m_scaleFactor;
    const auto screenHeight = int(clientProtocol().framebufferHeight()) * m_scaleFactor;
    if (scale == 0 || screenWidth / scale == 0 || screenHeight / scale == 0) {
        vCritical() << "rejecting invalid scale factor" << scale;
        m_clientSocket->abort();
        return false;
    }

    m_scaleFactor = scale;
    return forwardDataToServer(ScaleMessageLength);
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

    return checkBacklog(socket, slowPeerMessage);
}

bool VncProxyConnection::write(QTcpSocket* socket, const char* data, qint64 size, const char* slowPeerMessage)
{
    if (socket->write(data, size) != size) {
        closeSockets();
        return false;
    }

    return checkBacklog(socket, slowPeerMessage);
}

bool VncProxyConnection::checkBacklog(QTcpSocket* socket, const char* slowPeerMessage)
{
    if (socket == m_clientSocket ? isClientBacklogOverLimit() : socket->bytesToWrite() > m_pendingBytesLimit) {
        vCritical() << slowPeerMessage << socket->peerAddress().toString();
        closeSockets();
        return false;
    }

    return true;
}

void VncProxyConnection::resumeAfterWrite(QTcpSocket* socket, QTimer& readRetryTimer)
{
    if (socket->bytesToWrite() <= RelayBacklogWatermark) {
        if (!readRetryTimer.isActive() || readRetryTimer.interval() != 0) {
            readRetryTimer.start(0);
        }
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
