#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoConfiguration.h"
#include "DemoFrameSource.h"
#include "DemoServer.h"
#include "DemoWindows.h"
#include "Filesystem.h"
#include "Hash.h"
#include "LbxDemoAudio.h"
#include "LbxDemoCapture.h"
#include "LbxDemoRateControl.h"
#include "LbxDemoRtp.h"
#include "LbxDemoSender.h"
#include "SafeFile.h"

namespace
{

// Only log lines use this text form of an address.
QString addressText(const QHostAddress& address)
{
    return LbxDemoControl::plainAddress(address).toString();
}

// Four random bytes read as one word; if the random source returns any other length, the word is 0
// instead of partial data.
quint32 randomWord()
{
    const auto bytes = LbxDemoCrypto::randomBytes(4);
    return bytes.size() == 4 ? LbxDemoRtp::readU32(bytes.constData()) : 0;
}

// Odd, so never 0.
quint32 randomSsrc()
{
    // When randomWord falls back to 0, the SSRC becomes 1.
    return randomWord() | 1u;
}

quint16 randomStartSequence()
{
    // The shift keeps the top 15 bits, so a stream starts at a sequence from 0 to 32767, e.g.
    // 0xFFFFFFFF gives 32767.
    return quint16(randomWord() >> 17);
}

// The screen capture of the session's internal VNC server, behind the server's frame-source seam.
class CaptureFrameSource : public DemoFrameSource
{
public:
    // The capture is a child of this object and goes with it. The lambdas widen its narrower types
    // (quint8 layer id, quint16 size, qint16 hotspot) to the ints of the seam's signals.
    CaptureFrameSource(int vncServerPort, const QByteArray& vncServerPassword, int codecPreference,
                       int maxBitrateKbps) :
        m_capture(new LbxDemoCapture(vncServerPort, vncServerPassword, codecPreference, maxBitrateKbps, this))
    {
        // Emitted on the capture thread; forwarded on this object's thread, in emission order.
        connect(m_capture, &LbxDemoCapture::frameReady, this,
                [this](const QByteArray& data, bool keyFrame, quint8 tid, int codec, quint16 width, quint16 height,
                       int originX, int originY, int bitrateKbps, int maxBitrateKbps, const QString& encoderName) {
                    Q_EMIT frameReady(data, keyFrame, tid, codec, width, height, originX, originY, bitrateKbps,
                                      maxBitrateKbps, encoderName);
                });
        connect(m_capture, &LbxDemoCapture::cursorShapeReady, this,
                [this](quint32 shapeId, qint16 hotspotX, qint16 hotspotY, const QImage& image) {
                    Q_EMIT cursorShapeReady(shapeId, hotspotX, hotspotY, image);
                });
        connect(m_capture, &LbxDemoCapture::cursorPosReady, this,
                [this](int x, int y, bool visible, quint32 shapeId) { Q_EMIT cursorPosReady(x, y, visible, shapeId); });
    }

    void setSource(int mode, const QRect& rect, quint64 window) override { m_capture->setSource(mode, rect, window); }
    void requestKeyFrame() override { m_capture->requestKeyFrame(); }
    void setBitrateLimit(int kbps) override { m_capture->setBitrateLimit(kbps); }
    // The capture thread runs at the priority of the thread that starts it.
    void start() override { m_capture->start(QThread::InheritPriority); }
    void stop() override { m_capture->stop(); }

private:
    // Set once in the constructor and owned through Qt parenting.
    LbxDemoCapture* const m_capture;
};

// What a viewer's connection still has to deliver (our buffer and the kernel's queue) and how many
// bytes the viewer has acknowledged so far (-1 where the system does not tell).
struct TransmitProgress
{
    qint64 queued = 0;
    qint64 acked = -1;
};

// Sums Qt's unwritten buffer and, on Linux only, the kernel's unsent send queue. acked is read
// from TCP_INFO only where one is available; elsewhere it stays -1.
TransmitProgress transmitProgress(QTcpSocket& socket)
{
    TransmitProgress progress;
    progress.queued = socket.bytesToWrite();
#ifdef Q_OS_LINUX
    const auto descriptor = socket.socketDescriptor();
    if (descriptor >= 0) {
        int unsent = 0;
        // A failed ioctl or a count of 0 or less leaves queued at Qt's own figure.
        if (::ioctl(int(descriptor), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            progress.queued += unsent;
        }
        tcp_info info{};
        socklen_t size = sizeof(info);
        // The kernel reports how many bytes of tcp_info it filled; tcpi_bytes_acked counts only
        // when it lies wholly inside them.
        if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            size >= socklen_t(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))) {
            progress.acked = qint64(info.tcpi_bytes_acked);
        }
    }
#endif
    return progress;
}

// Uses the port from the core's configuration when a core and its configuration exist, otherwise
// DefaultPort.
int configuredDemoServerPort()
{
    const auto* core = CorlanCore::instance();
    if (core != nullptr && core->configuration() != nullptr) {
        return core->configuration()->demoServerPort();
    }
    return DemoServer::DefaultPort;
}

}

// An empty Environment: the wall clock and the VNC capture are used.
DemoServer::DemoServer(int vncServerPort, const Password& vncServerPassword, const Password& demoAccessToken,
                       const DemoConfiguration& configuration, int demoServerPort, QObject* parent) :
    DemoServer(vncServerPort, vncServerPassword, demoAccessToken, configuration, demoServerPort, parent, Environment())
{
}

// Where the environment gives a clock, it replaces the wall clock for every time comparison here:
// token expiry, key-frame pacing, stall detection, NACK bursts.
DemoServer::DemoServer(int vncServerPort, const Password& vncServerPassword, const Password& demoAccessToken,
                       const DemoConfiguration& configuration, int demoServerPort, QObject* parent,
                       const Environment& environment) :
    QObject(parent),
    m_clock(environment.clock ? environment.clock : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
{
    // 1. Port and configuration.
    m_port = demoServerPort < 1 ? configuredDemoServerPort() : demoServerPort;
    m_multicastEnabled = configuration.transportMode() == DemoConfiguration::TransportMulticast;
    m_audioEnabled = configuration.audioEnabled();
    const auto videoCodec = configuration.videoCodec();
    // Only VP8 and H264 are passed to the capture as a preference; any other configured codec
    // becomes 0.
    const auto codecPreference =
        videoCodec == DemoConfiguration::VideoCodecVp8 || videoCodec == DemoConfiguration::VideoCodecH264 ? videoCodec
                                                                                                            : 0;
    const auto maxBitrateKbps = configuration.maxBitrateKbps();

    // 2. - 4. Sockets, capture, media sender.
    m_listener = new QTcpServer(this);
    m_rtcpSocket = new QUdpSocket(this);
    // A frame-source factory from the environment takes precedence; if there is none, or it
    // returns null, the VNC capture is built.
    if (environment.frameSource) {
        m_frameSource = environment.frameSource(vncServerPort, vncServerPassword, codecPreference, maxBitrateKbps);
    }
    if (m_frameSource == nullptr) {
        m_frameSource = new CaptureFrameSource(vncServerPort, vncServerPassword.toByteArray(), codecPreference,
                                               maxBitrateKbps);
    }
    // The server owns the source whichever way it was made.
    m_frameSource->setParent(this);
    // The sender is built for the group and media port derived from the control port even when
    // multicast is off. distributePacket and the parity path hand it packets only while a joined
    // multicast viewer exists.
    m_sender = new LbxDemoSender(QHostAddress(multicastGroup()), mediaPort(), this);
    m_sender->setMulticastLoopbackForTests(environment.multicastLoopback);

    // 5. Keys.
    m_masterKey = crypto::SecureArray(LbxDemoCrypto::randomBytes(MasterKeySize));
    {
        // The master key leaves its SecureArray only long enough to key both SRTP sessions, and
        // the copy is zeroed right after. The outbound session protects every media packet and
        // report. The inbound one opens viewers' RTCP, which they protect with the same master key
        // every viewer receives.
        auto key = m_masterKey.toByteArray();
        m_sendSession = std::make_unique<LbxDemoCrypto::Srtp>(key, LbxDemoCrypto::Srtp::Direction::Outbound);
        m_receiveSession = std::make_unique<LbxDemoCrypto::Srtp>(key, LbxDemoCrypto::Srtp::Direction::Inbound);
        key.fill(0);
    }

    // 6. Identities.
    m_videoSsrc = randomSsrc();
    m_fecSsrc = randomSsrc();
    m_cursorSsrc = randomSsrc();
    m_audioSsrc = randomSsrc();
    m_videoSequence = randomStartSequence();
    m_fecSequence = randomStartSequence();
    m_cursorSequence = randomStartSequence();
    m_audioSequence = randomStartSequence();
    // m_startMs anchors rtpTimestamp, so RTP time starts at 0 with the server.
    m_pictureId = 0;
    m_startMs = now();

    // 7. History and parity.
    m_history.resize(HistorySize);
    // The starting parity group size; controlRate replaces it with each decision.
    m_fecEncoder.setGroupSize(LbxDemoRateControl::CleanGroupSize);

    // 8. Connections. The capture's signals cross threads queued, so they arrive in emission order.
    connect(m_listener, &QTcpServer::newConnection, this, &DemoServer::acceptPendingConnections);
    connect(m_frameSource, &DemoFrameSource::frameReady, this, &DemoServer::onFrameReady, Qt::QueuedConnection);
    connect(m_frameSource, &DemoFrameSource::cursorShapeReady, this, &DemoServer::onCursorShapeReady,
            Qt::QueuedConnection);
    connect(m_frameSource, &DemoFrameSource::cursorPosReady, this, &DemoServer::onCursorPosReady,
            Qt::QueuedConnection);
    // Feedback that arrives over UDP; feedback sent on a control connection is read in
    // processControlMessages.
    connect(m_rtcpSocket, &QUdpSocket::readyRead, this, &DemoServer::readRtcpSocket);

    // 9. Listen.
    if (!m_listener->listen(QHostAddress::Any, quint16(m_port))) {
        vCritical() << "could not listen on demo server port" << m_port << qUtf8Printable(m_listener->errorString());
        return;
    }
    m_running = true;

    // 10. Feedback port.
    if (!m_rtcpSocket->bind(QHostAddress::AnyIPv4, quint16(rtcpPort()))) {
        vWarning() << "LBXDEMO: could not bind RTCP port" << rtcpPort() << qUtf8Printable(m_rtcpSocket->errorString())
                   << "- NACK/RR via UDP disabled";
    }

    // 11. The first token expires like every other when it is not refreshed: a master that dies
    // right after its start must not leave an open broadcast (and locked viewers) behind.
    m_tokens.insert(demoAccessToken.toByteArray(), TokenInfo{now(), true});

    // 12. Timers.
    const auto addTimer = [this](int interval, void (DemoServer::*work)()) {
        // Each timer is a child of the server and is kept in m_timers.
        auto* timer = new QTimer(this);
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, work);
        timer->start();
        m_timers.append(timer);
    };
    addTimer(TokenCheckIntervalMs, &DemoServer::checkTokens);
    addTimer(SenderReportIntervalMs, &DemoServer::sendSenderReport);
    addTimer(RateControlIntervalMs, &DemoServer::controlRate);
    addTimer(StatisticsIntervalMs, &DemoServer::writeStats);
    addTimer(PeriodicKeyFrameIntervalMs, &DemoServer::periodicKeyFrame);

    // 13. Threads.
    m_sender->start(QThread::InheritPriority);
    m_frameSource->start();

    // 14. Sound.
    if (m_audioEnabled) {
        // Sound capture that fails to start is deleted at once. m_audioCapture then stays null,
        // which sessionInfo reports as audioSsrc 0 and statistics as no audio.
        m_audioCapture = new LbxDemoAudioCapture(this);
        connect(m_audioCapture, &LbxDemoAudioCapture::packetReady, this, &DemoServer::onAudioPacket);
        if (!m_audioCapture->start()) {
            delete m_audioCapture;
            m_audioCapture = nullptr;
        }
    }

    // 15.
    vInfo() << "LBXDEMO v4 server: control port" << m_port << "multicast"
            << qUtf8Printable(m_multicastEnabled ? multicastGroup() : QStringLiteral("off")) << "media port"
            << mediaPort() << "audio" << (m_audioCapture != nullptr ? "true" : "false");
}

// The listener closes first so no viewer joins during teardown, then capture and sender stop. Each
// socket is disconnected from this object before its abort, so its disconnected signal cannot
// reach removeClient. The stored packets of the history are overwritten with zeros before release.
DemoServer::~DemoServer()
{
    m_listener->close();
    if (m_frameSource != nullptr) {
        m_frameSource->stop();
    }
    m_sender->stop();
    if (m_audioCapture != nullptr) {
        m_audioCapture->stop();
    }
    for (auto& client : m_clients) {
        if (client->socket != nullptr) {
            client->socket->disconnect(this);
            client->socket->abort();
            client->socket->deleteLater();
        }
    }
    m_clients.clear();
    vDebug() << "demo server stopped";
    for (auto& entry : m_history) {
        entry.packet.fill(0);
    }
}

// The media port, RTCP port and multicast group all derive from the control port alone.
int DemoServer::mediaPort() const
{
    return LbxDemoControl::mediaPort(m_port);
}

int DemoServer::rtcpPort() const
{
    return LbxDemoControl::rtcpPort(m_port);
}

QString DemoServer::multicastGroup() const
{
    return LbxDemoControl::multicastGroup(m_port);
}

qint64 DemoServer::now() const
{
    return m_clock();
}

// Two seconds after start gives 180000. The 32-bit value wraps after about 47722 seconds.
quint32 DemoServer::rtpTimestamp() const
{
    // 90 kHz since the server started; wraps.
    return quint32((now() - m_startMs) * 90);
}

// Linear search. Null means the record is gone, and deferred callbacks rely on that to skip
// removed viewers.
DemoServer::Client* DemoServer::findClient(const QTcpSocket* socket) const
{
    for (const auto& client : m_clients) {
        if (client->socket == socket) {
            return client.get();
        }
    }
    return nullptr;
}

// A multicast viewer is a joined one with tcp 0. This gates multicast sending, parity and periodic
// key frames.
bool DemoServer::hasJoinedMulticastClient() const
{
    return std::any_of(m_clients.cbegin(), m_clients.cend(),
                       [](const auto& client) { return client->state == Joined && client->tcp == 0; });
}

// The group is empty when multicast is not offered, and audioSsrc is 0 when there is no sound
// capture.
LbxDemoSessionInfo DemoServer::sessionInfo() const
{
    LbxDemoSessionInfo info;
    info.codec = m_codec;
    info.width = m_width;
    info.height = m_height;
    info.fps = Fps;
    info.originX = m_originX;
    info.originY = m_originY;
    info.multicastGroup = offersMulticast() ? multicastGroup() : QString();
    info.mediaPort = quint16(mediaPort());
    info.videoSsrc = m_videoSsrc;
    info.fecSsrc = m_fecSsrc;
    info.cursorSsrc = m_cursorSsrc;
    info.audioSsrc = m_audioCapture != nullptr ? m_audioSsrc : 0;
    return info;
}

// ---- Tokens ----

void DemoServer::addToken(const QByteArray& token)
{
    // An empty token is never registered, so it can never be refreshed or matched.
    if (token.isEmpty()) {
        return;
    }
    // Inserting an existing token replaces its entry, which moves lastSeen to now; that is how the
    // master's repeated start keeps a token alive.
    m_tokens.insert(token, TokenInfo{now(), true});
}

void DemoServer::removeToken(const QByteArray& token)
{
    // Nothing happens for an unknown token; otherwise every joined viewer holding it is asked to
    // disconnect.
    if (!m_tokens.remove(token)) {
        return;
    }
    // Collected first: a disconnect may report its end at once.
    QList<QPointer<QTcpSocket>> sockets;
    for (const auto& client : m_clients) {
        if (client->socket != nullptr && client->state == Joined &&
            crypto::SecureArray::constantTimeEquals(client->token, token)) {
            sockets.append(client->socket);
        }
    }
    for (const auto& socket : std::as_const(sockets)) {
        // The QPointer is null for a socket deleted since the list was made.
        if (socket != nullptr) {
            socket->disconnectFromHost();
        }
    }
}

// Walks a copy, since removeToken changes m_tokens. An expiring token goes once it has not been
// refreshed for more than TokenLifetimeMs.
void DemoServer::checkTokens()
{
    const auto snapshot = m_tokens;
    const auto time = now();
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (it->expiring && time - it->lastSeen > TokenLifetimeMs) {
            vInfo() << "LBXDEMO access token expired (master gone)";
            removeToken(it.key());
        }
    }
    // Emitted on every check while no token is left, not only on the first.
    if (m_tokens.isEmpty()) {
        Q_EMIT allTokensExpired();
    }
}

bool DemoServer::isKnownToken(const QByteArray& token) const
{
    // An empty token proves nothing, even where a server was (wrongly) started with one.
    if (token.isEmpty()) {
        return false;
    }
    // Every entry is compared in full, so the time taken says nothing about how close a guess was.
    bool known = false;
    for (auto it = m_tokens.cbegin(); it != m_tokens.cend(); ++it) {
        known |= crypto::SecureArray::constantTimeEquals(it.key(), token);
    }
    return known;
}

// ---- Connections ----

void DemoServer::acceptPendingConnections()
{
    // Takes every pending connection in one go.
    while (m_listener->hasPendingConnections()) {
        auto* socket = m_listener->nextPendingConnection();
        if (socket == nullptr) {
            break;
        }
        // Sends small control messages without Nagle's delay.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);
        // Until the hello is through, the peer has proved nothing: Qt keeps no more than this unread.
        socket->setReadBufferSize(LbxDemoControl::MaxUnreadBeforeHello);
        // Removal waits for the event loop, so that no handler loses the record it works on.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { removeClient(socket); },
                Qt::QueuedConnection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readClient(socket); });
        // The timer is a child of the socket and dies with it; expireHello ignores viewers that
        // have already joined or are closing.
        QTimer::singleShot(LbxDemoControl::HelloTimeoutMilliseconds, socket, [this, socket] { expireHello(socket); });

        auto client = std::make_unique<Client>();
        client->socket = socket;
        client->peerAddress = LbxDemoControl::plainAddress(socket->peerAddress());
        m_clients.push_back(std::move(client));
        vDebug() << "new demo client from" << qUtf8Printable(addressText(socket->peerAddress()));
        // Bytes may have come with the connection itself.
        if (socket->bytesAvailable() > 0) {
            readClient(socket);
        }
    }
}

void DemoServer::expireHello(QTcpSocket* socket)
{
    // Acts only on a viewer still in its handshake.
    auto* client = findClient(socket);
    if (client != nullptr && client->state == New && !client->closing) {
        vWarning() << "no demo handshake from" << qUtf8Printable(addressText(socket->peerAddress())) << "within"
                   << LbxDemoControl::HelloTimeoutMilliseconds << "ms - closing";
        client->closing = true;
        socket->abort();
    }
}

// The hello and the first control messages may come in one read, so an accepted handshake goes
// straight on to the control messages. The record is looked up again and must be joined and open.
void DemoServer::readClient(QTcpSocket* socket)
{
    auto* client = findClient(socket);
    if (client == nullptr || client->closing) {
        return;
    }
    // An incomplete or failed handshake ends the read here.
    if (client->state == New && processHandshake(*client) != HandshakeResult::Accepted) {
        return;
    }
    client = findClient(socket);
    if (client != nullptr && client->state == Joined && !client->closing) {
        processControlMessages(*client);
    }
}

// Erasing destroys the Client record; the socket is deleted later by the event loop.
void DemoServer::removeClient(QTcpSocket* socket)
{
    const auto it = std::find_if(m_clients.begin(), m_clients.end(),
                                 [socket](const auto& client) { return client->socket == socket; });
    if (it == m_clients.end()) {
        return;
    }
    m_clients.erase(it);
    socket->deleteLater();
    vDebug() << "demo client removed -" << m_clients.size() << "remaining";
}

// Reads the hello, checks the token, derives the wrap key, then accepts. A rejected version or
// token gets a reply and a graceful disconnect so the reply is delivered; every other failure
// aborts the connection.
DemoServer::HandshakeResult DemoServer::processHandshake(Client& client)
{
    auto* socket = client.socket;
    const auto peer = addressText(socket->peerAddress());

    LbxDemoControl::Hello hello;
    const auto result = LbxDemoControl::readHello(*socket, hello);
    switch (result.status) {
    case LbxDemoControl::ReadStatus::Incomplete:
        // The read buffer holds at most MaxUnreadBeforeHello bytes, so a full buffer with the
        // hello still incomplete means it can never complete.
        if (socket->bytesAvailable() >= LbxDemoControl::MaxUnreadBeforeHello) {
            vWarning() << "invalid handshake from" << qUtf8Printable(peer);
            client.closing = true;
            socket->abort();
            return HandshakeResult::Failed;
        }
        return HandshakeResult::Incomplete;
    case LbxDemoControl::ReadStatus::VersionMismatch:
        vWarning() << "demo client" << qUtf8Printable(peer) << "uses protocol" << result.value;
        client.closing = true;
        socket->write(LbxDemoControl::rejectReply(LbxDemoControl::ReplyStatus::VersionMismatch));
        socket->disconnectFromHost();
        return HandshakeResult::Failed;
    case LbxDemoControl::ReadStatus::Complete:
        break;
    default:
        vWarning() << "invalid handshake from" << qUtf8Printable(peer);
        client.closing = true;
        socket->abort();
        return HandshakeResult::Failed;
    }

    // The log shows only the first eight hex digits of the token's SHA-256, never the token.
    if (!isKnownToken(hello.token)) {
        vWarning() << "invalid access token from" << qUtf8Printable(peer) << "len" << hello.token.size() << "sessions"
                   << m_tokens.size() << crypto::Hash::sha256(hello.token).toHex().left(8).constData();
        client.closing = true;
        socket->write(LbxDemoControl::rejectReply(LbxDemoControl::ReplyStatus::InvalidToken));
        socket->disconnectFromHost();
        return HandshakeResult::Failed;
    }

    QByteArray serverPublicKey;
    QByteArray wrappedKey;
    {
        // The handshake's key pair goes when this block ends, whatever its outcome.
        const auto keyPair = LbxDemoCrypto::generateKeyPair();
        serverPublicKey = LbxDemoCrypto::publicKey(keyPair);
        crypto::SecureArray shared(LbxDemoCrypto::sharedSecret(keyPair, hello.publicKey));
        // A key is sealed only with a non-empty shared secret and a public key of the full size.
        if (!shared.isEmpty() && serverPublicKey.size() == LbxDemoCrypto::PublicKeySize) {
            crypto::SecureArray wrapKey(LbxDemoCrypto::deriveWrapKey(shared.toByteArray(), hello.token));
            auto master = m_masterKey.toByteArray();
            // The master key is sealed under a wrap key derived from the shared secret and the
            // token; seal also receives the token.
            wrappedKey = LbxDemoCrypto::seal(wrapKey.toByteArray(), master, hello.token);
            master.fill(0);
        }
        // Either failure aborts before the viewer counts as joined.
        if (shared.isEmpty() || wrappedKey.isEmpty()) {
            vWarning() << "key exchange failed with" << qUtf8Printable(peer);
            client.closing = true;
            socket->abort();
            return HandshakeResult::Failed;
        }
    }

    // 7. Accept.
    client.token = hello.token;
    // Feedback arriving over UDP must carry this SSRC as its sender SSRC.
    client.ssrc = randomSsrc();
    const auto localAddress = LbxDemoControl::plainAddress(socket->localAddress());
    // Reflects the local address of the most recent join only.
    m_wirelessUplink = LbxDemoControl::isWirelessInterfaceAddress(localAddress);
    // TCP when the server offers no multicast or the hello lacks MulticastCapable. For example,
    // flags without that bit give tcp 1 even where multicast is on.
    client.tcp = (!offersMulticast() || (hello.flags & LbxDemoControl::MulticastCapable) == 0) ? 1 : 0;
    // A TCP viewer receives no media until a key frame reaches it.
    client.waitingForKeyFrame = true;
    client.state = Joined;
    client.joinedMs = now();
    client.lastProgressMs = client.joinedMs;
    // A joined viewer's messages are small; Qt keeps a few of them at most.
    socket->setReadBufferSize(LbxDemoControl::MaxUnreadFromViewer);

    // 8. - 10.
    socket->write(LbxDemoControl::acceptReply(serverPublicKey, wrappedKey, sessionInfo(), client.ssrc));
    // Multicast leaves through the IPv4 address that the latest viewer reached, so the last join
    // decides the interface.
    if (localAddress.protocol() == QAbstractSocket::IPv4Protocol) {
        m_sender->setMulticastInterface(localAddress);
    }
    // The last shape is replayed so a new viewer draws the cursor before the next change.
    if (!m_lastCursorShape.isEmpty()) {
        socket->write(m_lastCursorShape);
    }

    // 11. - 12.
    if (m_wirelessUplink) {
        vInfo() << "LBXDEMO client" << qUtf8Printable(peer) << "joined -" << (client.tcp != 0 ? "tcp" : "multicast")
                << "ssrc" << client.ssrc << "(server Wi-Fi)";
    } else {
        vInfo() << "LBXDEMO client" << qUtf8Printable(peer) << "joined -" << (client.tcp != 0 ? "tcp" : "multicast")
                << "ssrc" << client.ssrc;
    }
    // Subject to both the viewer's pacing and the server's.
    requestKeyFrameFor(client);
    return HandshakeResult::Accepted;
}

// Loops while the socket exists and has data. An incomplete message waits for more bytes; an
// unknown or malformed one aborts the viewer.
void DemoServer::processControlMessages(Client& client)
{
    using LbxDemoProtocol::ControlMessage;
    auto* socket = client.socket;
    const QPointer<QTcpSocket> guard(socket);
    while (guard != nullptr && socket->bytesAvailable() > 0) {
        LbxDemoControl::ClientMessage message;
        const auto result = LbxDemoControl::readClientMessage(*socket, message);
        if (result.status == LbxDemoControl::ReadStatus::Incomplete) {
            return;
        }
        if (result.status != LbxDemoControl::ReadStatus::Complete) {
            if (result.status == LbxDemoControl::ReadStatus::UnknownType) {
                vWarning() << "unknown demo control message" << result.value << "- dropping client";
            } else {
                vWarning() << "invalid demo control message from" << qUtf8Printable(addressText(socket->peerAddress()))
                           << qUtf8Printable(result.reason) << "- dropping client";
            }
            client.closing = true;
            socket->abort();
            return;
        }

        switch (message.type) {
        case ControlMessage::Rtcp:
            // RTCP from the control connection: the viewer is known, so the SSRC and address check
            // for UDP is skipped.
            handleRtcp(message.packet, {}, 0, &client);
            break;
        case ControlMessage::UseMulticast:
            // A switch to multicast is ignored when the server offers none.
            if (offersMulticast()) {
                client.tcp = 0;
            }
            break;
        case ControlMessage::UseTcp:
            if (client.tcp == 0) {
                vInfo() << "LBXDEMO client" << qUtf8Printable(addressText(socket->peerAddress()))
                        << "receives no multicast - switching to TCP";
            }
            // Back on TCP, the viewer waits for a fresh key frame before media reaches it.
            client.tcp = 1;
            client.waitingForKeyFrame = true;
            requestKeyFrameFor(client);
            break;
        default:
            break;
        }
    }
}

// ---- Key frames and capture source ----

void DemoServer::requestKeyFrame()
{
    // At most one request reaches the source per KeyFrameRequestIntervalMs; requests in between
    // merge into one delayed call. With an interval of 1000 ms, a call 300 ms after the last
    // schedules one retry in 700 ms.
    const auto time = now();
    if (time - m_lastKeyFrameRequest >= KeyFrameRequestIntervalMs) {
        m_lastKeyFrameRequest = time;
        m_frameSource->requestKeyFrame();
        return;
    }
    if (!m_keyFrameRequestPending) {
        m_keyFrameRequestPending = true;
        const auto delay = int(KeyFrameRequestIntervalMs - (time - m_lastKeyFrameRequest));
        QTimer::singleShot(std::max(delay, 0), this, [this] {
            m_keyFrameRequestPending = false;
            requestKeyFrame();
        });
    }
}

// The first request of a viewer always passes; later ones within ViewerKeyFrameIntervalMs are
// deferred once, and further calls meanwhile are dropped.
void DemoServer::requestKeyFrameFor(Client& client)
{
    const auto time = now();
    if (!client.keyFrameRequestMade || time - client.lastKeyFrameRequestMs >= ViewerKeyFrameIntervalMs) {
        client.keyFrameRequestMade = true;
        client.lastKeyFrameRequestMs = time;
        requestKeyFrame();
        return;
    }
    if (client.keyFrameRequestDeferred) {
        return;
    }
    client.keyFrameRequestDeferred = true;
    const auto delay = int(ViewerKeyFrameIntervalMs - (time - client.lastKeyFrameRequestMs));
    // The viewer may be gone when the timer fires, so the socket is held as a QPointer and the
    // record is looked up again.
    const QPointer<QTcpSocket> socket(client.socket);
    QTimer::singleShot(std::max(delay, 0), this, [this, socket, time] {
        auto* deferred = socket != nullptr ? findClient(socket) : nullptr;
        if (deferred == nullptr || deferred->closing) {
            return;
        }
        deferred->keyFrameRequestDeferred = false;
        // A key frame sent meanwhile gave this viewer what it asked for.
        if (m_lastKeyFrameSentMs >= time) {
            return;
        }
        requestKeyFrameFor(*deferred);
    });
}

// Only multicast viewers get regular key frames; TCP viewers recover through their own requests.
void DemoServer::periodicKeyFrame()
{
    if (hasJoinedMulticastClient()) {
        requestKeyFrame();
    }
}

// A non-empty rectangle wins, then a window, then a screen of 0 or more, else the whole desktop.
// QRect() has right -1 below left 0 and so falls through.
void DemoServer::setCaptureSource(int screen, quint64 window, const QRect& rect)
{
    int mode = DemoFrameSource::WholeDesktop;
    QRect sourceRect;
    quint64 sourceWindow = 0;
    if (rect.right() >= rect.left() && rect.bottom() >= rect.top()) {
        mode = DemoFrameSource::Rectangle;
        sourceRect = rect;
    } else if (window != 0) {
        mode = DemoFrameSource::Window;
        sourceWindow = window;
    } else if (screen >= 0) {
        mode = DemoFrameSource::Rectangle;
        sourceRect = screenCaptureRect(screen);
    }
    vDebug() << "LBXDEMO capture source: screen" << screen << "window" << window << rect;
    m_frameSource->setSource(mode, sourceRect, sourceWindow);
}

// ---- Media path ----

void DemoServer::writeTo(Client& client, const QByteArray& message)
{
    // Writes go only to open viewers whose socket is connected.
    if (client.closing || client.socket == nullptr || client.socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    const auto backlog = client.socket->bytesToWrite();
    // A write that would take the backlog past m_backlogCap drops the viewer instead of buffering
    // more.
    if (backlog + message.size() > m_backlogCap) {
        dropClient(client, backlog);
        return;
    }
    client.socket->write(message);
}

// closing is set first so nothing more is written. The abort emits disconnected, and the queued
// removeClient deletes the record.
void DemoServer::dropClient(Client& client, qint64 backlog)
{
    if (client.closing || client.socket == nullptr) {
        return;
    }
    vWarning() << "LBXDEMO client" << qUtf8Printable(addressText(client.socket->peerAddress()))
               << "does not read its stream - backlog" << backlog << "bytes - dropping client";
    client.closing = true;
    // Its record goes with the disconnected signal; until then nothing more is written to it.
    client.socket->abort();
}

// Runs from controlRate. A viewer has moved if nothing is queued, or its acked bytes changed, or,
// where the system gives no acked figure, its queue shrank. A viewer that has not moved for more
// than StalledViewerTimeoutMs is dropped.
void DemoServer::dropStalledClients()
{
    const auto time = now();
    for (auto& client : m_clients) {
        if (client->state != Joined || client->closing || client->socket == nullptr) {
            continue;
        }
        const auto progress = transmitProgress(*client->socket);
        // For example, 50000 bytes queued and the same acked count as at the last check counts as
        // no progress.
        const bool moved = progress.queued == 0 ||
                           (progress.acked >= 0 ? progress.acked != client->ackedBytes
                                                : progress.queued < client->queuedBytes);
        client->ackedBytes = progress.acked;
        client->queuedBytes = progress.queued;
        if (moved) {
            client->lastProgressMs = time;
        } else if (time - client->lastProgressMs > StalledViewerTimeoutMs) {
            dropClient(*client, progress.queued);
        }
    }
}

// Control messages go to every joined viewer, multicast ones included, over its control
// connection.
void DemoServer::sendToAll(const QByteArray& message)
{
    for (auto& client : m_clients) {
        if (client->state == Joined && !client->closing) {
            writeTo(*client, message);
        }
    }
}

// Multicast is sent once for all. For TCP viewers the framed message is built only when the first
// one needs it and shared by the rest.
void DemoServer::distributePacket(const QByteArray& packet)
{
    if (hasJoinedMulticastClient()) {
        m_sender->send(packet);
    }
    QByteArray message;
    for (auto& client : m_clients) {
        if (client->state == Joined && client->tcp != 0 && !client->waitingForKeyFrame && !client->skippingDroppable &&
            !client->closing) {
            if (message.isEmpty()) {
                message = LbxDemoControl::mediaMessage(packet);
            }
            writeTo(*client, message);
        }
    }
}

void DemoServer::onFrameReady(const QByteArray& data, bool keyFrame, int tid, int codec, int width, int height,
                              int originX, int originY, int bitrateKbps, int maxBitrateKbps, const QString& encoderName)
{
    // 1. - 2.
    m_encoderName = encoderName;
    m_bitrateKbps = bitrateKbps;
    m_maxBitrateKbps = maxBitrateKbps;
    // Geometry is tracked before the check for viewers, so a viewer joining later gets the current
    // session info in its accept reply.
    if (qint8(codec) != m_codec || qint16(width) != m_width || qint16(height) != m_height || originX != m_originX ||
        originY != m_originY) {
        m_codec = qint8(codec);
        m_width = qint16(width);
        m_height = qint16(height);
        m_originX = originX;
        m_originY = originY;
        sendToAll(LbxDemoControl::sessionUpdateMessage(sessionInfo()));
    }

    // 3.
    if (std::none_of(m_clients.cbegin(), m_clients.cend(), [](const auto& client) { return client->state == Joined; })) {
        return;
    }

    // 4. - 5. TCP admission.
    if (keyFrame) {
        m_lastKeyFrameSize = data.size();
        m_lastKeyFrameSentMs = now();
    }
    // Only non-key frames of a temporal layer above 0 may be skipped.
    const bool droppable = !keyFrame && tid != 0;
    // kbps × 37.5 is the bytes of 300 ms at that rate: 2000 kbps gives 75000. A 60000-byte key
    // frame then makes the threshold 120000 and the cap 240000, unless the minimum is higher.
    const qint64 budget = std::max<qint64>(MinimumBacklogBytes, qint64(std::floor(bitrateKbps * 37.5)));
    const qint64 threshold = std::max<qint64>(2 * m_lastKeyFrameSize, budget);
    m_backlogCap = std::max<qint64>(2 * threshold, MinimumBacklogCapBytes);
    for (auto& client : m_clients) {
        if (client->state != Joined || client->tcp == 0 || client->socket == nullptr || client->closing) {
            continue;
        }
        const auto backlog = client->socket->bytesToWrite();
        if (keyFrame) {
            // Every TCP viewer gets the key frame, unless it would take its backlog over the cap:
            // a viewer that reads nothing must not make the server keep its key frames for ever.
            if (backlog + data.size() > m_backlogCap) {
                dropClient(*client, backlog);
                continue;
            }
            // A backlog under a quarter of the threshold ends the viewer's stall.
            if (backlog < threshold / 4) {
                client->stalledSinceMs = 0;
            }
            client->waitingForKeyFrame = false;
            client->skippingDroppable = false;
            continue;
        }
        client->skippingDroppable = false;
        // A delta frame that finds the backlog over the threshold cuts the viewer off until the
        // next key frame.
        if (!client->waitingForKeyFrame && backlog > threshold) {
            // One stall for a viewer that has not drained since its last one: a viewer that stopped
            // reading must not count as loss again with every key frame it is sent.
            if (client->stalledSinceMs == 0) {
                client->stalls += 1;
                client->stalledSinceMs = now();
            }
            client->waitingForKeyFrame = true;
            client->keyFrameRequested = false;
        }
        if (client->waitingForKeyFrame) {
            client->droppedFrames += 1;
            if (backlog < threshold / 4) {
                client->stalledSinceMs = 0;
            }
            // The key frame is requested once per stall, and only after the backlog has drained
            // below a quarter of the threshold.
            if (!client->keyFrameRequested && backlog < threshold / 4) {
                client->keyFrameRequested = true;
                requestKeyFrameFor(*client);
            }
        } else if (droppable && backlog > threshold / 3) {
            client->droppableSkips += 1;
            client->skippingDroppable = true;
            client->droppedFrames += 1;
        }
    }

    // 6. - 8.
    m_totals.framesSent += 1;
    if (keyFrame) {
        m_totals.keyFrames += 1;
    }
    const auto timestamp = rtpTimestamp();
    QList<QByteArray> payloads;
    quint8 payloadType = LbxDemoRtp::PayloadVp8;
    // A non-zero codec means H264. VP8 picture ids wrap at 32768, i.e. 15 bits.
    if (codec != 0) {
        payloadType = LbxDemoRtp::PayloadH264;
        payloads = LbxDemoRtp::packetizeH264(data, MaxPayloadSize);
    } else {
        payloads = LbxDemoRtp::packetizeVp8(data, m_pictureId, droppable ? tid : 0, droppable, MaxPayloadSize);
        m_pictureId = (m_pictureId + 1) % 32768;
    }

    // 9. - 10.
    const bool withParity = hasJoinedMulticastClient();
    if (!withParity) {
        m_fecEncoder.reset();
    }
    for (int i = 0; i < payloads.size(); ++i) {
        // The marker is set on the frame's last packet.
        sendVideoPacket(payloads.at(i), payloadType, i == payloads.size() - 1, timestamp, withParity);
    }
}

void DemoServer::sendVideoPacket(const QByteArray& payload, quint8 payloadType, bool marker, quint32 timestamp,
                                 bool withParity)
{
    // The sequence number is taken before protection.
    const auto header = LbxDemoRtp::RtpHeader{payloadType, marker, m_videoSequence++, timestamp, m_videoSsrc};
    auto packet = LbxDemoRtp::buildRtpPacket(header, payload);

    QByteArray parity;
    if (withParity) {
        // Parity is computed over the unprotected RTP packet; the parity packet is protected on
        // its own below and sent by multicast only.
        parity = m_fecEncoder.addPacket(packet);
    }
    if (!m_sendSession->protect(packet)) {
        return;
    }
    // The history keeps the protected bytes, so a retransmission resends the packet exactly.
    auto& entry = m_history[header.sequence % HistorySize];
    entry.sequence = header.sequence;
    entry.packet = packet;
    distributePacket(packet);
    m_videoPacketCount += 1;
    m_videoOctetCount += quint32(payload.size());

    if (!parity.isEmpty()) {
        auto parityPacket = LbxDemoRtp::buildRtpPacket(
            LbxDemoRtp::RtpHeader{LbxDemoRtp::PayloadFec, false, m_fecSequence++, timestamp, m_fecSsrc}, parity);
        if (m_sendSession->protect(parityPacket)) {
            m_sender->send(parityPacket);
            m_totals.fecPackets += 1;
        }
    }
}

// Converted to ARGB32 if needed. The message is kept for viewers who join later and sent to every
// joined one.
void DemoServer::onCursorShapeReady(quint32 shapeId, int hotspotX, int hotspotY, const QImage& image)
{
    const auto argb = image.format() == QImage::Format_ARGB32 ? image : image.convertToFormat(QImage::Format_ARGB32);
    LbxDemoControl::CursorShape shape;
    shape.shapeId = qint32(shapeId);
    shape.hotspotX = qint16(hotspotX);
    shape.hotspotY = qint16(hotspotY);
    shape.width = qint16(argb.width());
    shape.height = qint16(argb.height());
    shape.image = QByteArray(reinterpret_cast<const char*>(argb.constBits()), qsizetype(argb.sizeInBytes()));
    m_lastCursorShape = LbxDemoControl::cursorShapeMessage(shape);
    sendToAll(m_lastCursorShape);
}

// Positions are sent relative to the capture origin.
void DemoServer::onCursorPosReady(int x, int y, bool visible, quint32 shapeId)
{
    if (m_clients.empty()) {
        return;
    }
    auto packet = LbxDemoRtp::buildRtpPacket(
        LbxDemoRtp::RtpHeader{LbxDemoRtp::PayloadCursor, true, m_cursorSequence++, rtpTimestamp(), m_cursorSsrc},
        LbxDemoRtp::buildCursorPayload(qint32(x - m_originX), qint32(y - m_originY), visible, shapeId));
    if (m_sendSession->protect(packet)) {
        distributePacket(packet);
    }
}

// The timestamp comes from the sound capture, not from rtpTimestamp.
void DemoServer::onAudioPacket(const QByteArray& opus, quint32 timestamp)
{
    if (m_clients.empty()) {
        return;
    }
    auto packet = LbxDemoRtp::buildRtpPacket(
        LbxDemoRtp::RtpHeader{LbxDemoRtp::PayloadOpus, false, m_audioSequence++, timestamp, m_audioSsrc}, opus);
    if (m_sendSession->protect(packet)) {
        distributePacket(packet);
    }
}

// The report covers the video stream: its SSRC, packet and payload-octet counts.
void DemoServer::sendSenderReport()
{
    if (m_clients.empty()) {
        return;
    }
    auto report =
        LbxDemoRtp::buildSenderReport(m_videoSsrc, LbxDemoRtp::ntpTimestampNow(), rtpTimestamp(),
                                      m_videoPacketCount, m_videoOctetCount);
    if (m_sendSession->protectRtcp(report)) {
        distributePacket(report);
    }
}

// ---- Feedback ----

void DemoServer::readRtcpSocket()
{
    // A negative sender port becomes 0, and a viewer whose feedback came from port 0 is never sent
    // retransmissions.
    while (m_rtcpSocket->hasPendingDatagrams()) {
        const auto datagram = m_rtcpSocket->receiveDatagram(LbxDemoControl::MaxPacketSize);
        if (!datagram.isValid()) {
            break;
        }
        handleRtcp(datagram.data(), LbxDemoControl::plainAddress(datagram.senderAddress()),
                   quint16(std::max(datagram.senderPort(), 0)), nullptr);
    }
}

// Opens and parses the packet, finds the viewer when it came by UDP, records its receiver report,
// serves NACKs and then PLIs.
void DemoServer::handleRtcp(QByteArray packet, const QHostAddress& address, quint16 port, Client* client)
{
    // 1.
    if (!m_receiveSession->unprotectRtcp(packet)) {
        return;
    }
    LbxDemoRtp::RtcpFeedback feedback;
    if (!LbxDemoRtp::parseRtcp(packet, feedback)) {
        return;
    }

    // 2. Every viewer holds the key and could claim another's SSRC: UDP feedback counts only from
    // the address of the claimed viewer's own control connection, so retransmissions cannot be
    // aimed at a third host.
    if (client == nullptr) {
        for (auto& candidate : m_clients) {
            if (candidate->state == Joined && !candidate->closing && candidate->ssrc == feedback.senderSsrc &&
                candidate->peerAddress == address) {
                client = candidate.get();
                break;
            }
        }
        if (client == nullptr) {
            return;
        }
        // The sender of the last accepted UDP packet becomes the viewer's retransmission target.
        client->rtcpAddress = address;
        client->rtcpPort = port;
    }

    // 3.
    const auto time = now();
    if (feedback.hasReceiverReport && feedback.reportBlock.sourceSsrc == m_videoSsrc) {
        client->jitter = feedback.reportBlock.jitter;
        client->cumulativeLost = feedback.reportBlock.cumulativeLost;
        // The 8-bit fraction over 256: 64 becomes 0.25.
        client->lossFraction = feedback.reportBlock.fractionLost / 256.0;
        client->lastReportMs = time;
    }

    // 4.
    if (!feedback.nackSequences.isEmpty() && feedback.nackMediaSsrc == m_videoSsrc && client->tcp == 0 &&
        client->rtcpPort != 0) {
        client->nacks += feedback.nackSequences.size();
        for (const auto sequence : std::as_const(feedback.nackSequences)) {
            retransmit(sequence, *client);
        }
    }

    // 5.
    if (feedback.pliRequested) {
        client->plis += 1;
        m_totals.plis += 1;
        requestKeyFrameFor(*client);
    }
}

void DemoServer::retransmit(quint16 sequence, Client& client)
{
    // A slot rewritten by a sequence HistorySize later no longer matches and the NACK is ignored.
    const auto& entry = m_history.at(sequence % HistorySize);
    if (entry.packet.isEmpty() || entry.sequence != sequence) {
        return;
    }
    const auto time = now();
    // Counts are kept per sequence across all viewers. The first NACK in a NackBurstMs window and
    // up to UnicastRetransmitsPerBurst in all go back by unicast; beyond that, a sequence is
    // resent by multicast at most once per NackBurstMs.
    auto& state = m_nackCounts[sequence];
    if (time - state.time > NackBurstMs) {
        state.time = time;
        state.count = 1;
        m_sender->sendTo(entry.packet, client.rtcpAddress, client.rtcpPort);
        m_totals.retransmits += 1;
        return;
    }
    state.count += 1;
    if (state.count <= UnicastRetransmitsPerBurst) {
        m_sender->sendTo(entry.packet, client.rtcpAddress, client.rtcpPort);
        m_totals.retransmits += 1;
        return;
    }
    const auto last = m_lastMulticastRetransmit.constFind(sequence);
    if (last == m_lastMulticastRetransmit.cend() || time - *last > NackBurstMs) {
        m_lastMulticastRetransmit.insert(sequence, time);
        m_sender->send(entry.packet);
        m_totals.multicastRetransmits += 1;
    }
}

// ---- Rate control and statistics ----

void DemoServer::controlRate()
{
    // Both NACK tables are pruned after NackBookkeepingMs, so they never grow without bound.
    const auto time = now();
    for (auto it = m_nackCounts.begin(); it != m_nackCounts.end();) {
        it = time - it->time > NackBookkeepingMs ? m_nackCounts.erase(it) : std::next(it);
    }
    for (auto it = m_lastMulticastRetransmit.begin(); it != m_lastMulticastRetransmit.end();) {
        it = time - *it > NackBookkeepingMs ? m_lastMulticastRetransmit.erase(it) : std::next(it);
    }

    dropStalledClients();

    LbxDemoRateControl::Inputs inputs;
    inputs.nowMs = time;
    inputs.targetKbps = m_targetKbps;
    inputs.bitrateKbps = m_bitrateKbps;
    inputs.maxBitrateKbps = m_maxBitrateKbps;
    inputs.goodPeriods = m_goodPeriods;
    // TCP viewers' stall and skip counts are reset after each read so every period counts afresh.
    for (auto& client : m_clients) {
        // A viewer being dropped no longer speaks for the class.
        if (client->state != Joined || client->closing) {
            continue;
        }
        LbxDemoRateControl::Viewer viewer;
        viewer.tcp = client->tcp != 0;
        viewer.lossFraction = client->lossFraction;
        viewer.lastReportMs = client->lastReportMs;
        viewer.joinedMs = client->joinedMs;
        viewer.stalls = client->stalls;
        viewer.droppableSkips = client->droppableSkips;
        inputs.viewers.append(viewer);
        if (viewer.tcp) {
            client->stalls = 0;
            client->droppableSkips = 0;
        }
    }

    // The target is pushed to the source only when it changes; the sender's pacing rate is set
    // every period, even when nothing was decided.
    const auto decision = LbxDemoRateControl::decide(inputs);
    if (decision.decided) {
        if (decision.targetChanged) {
            m_targetKbps = decision.targetKbps;
            m_frameSource->setBitrateLimit(m_targetKbps);
        }
        m_goodPeriods = decision.goodPeriods;
        m_fecEncoder.setGroupSize(decision.groupSize);
    }
    m_sender->setRate(decision.senderRateKbps);
}

// The file sits in the Labrix folder under the program data path.
QString DemoServer::statisticsFilePath()
{
    return QDir(Filesystem::programDataPath() + QStringLiteral("/Labrix"))
        .filePath(QStringLiteral("labrix-demo-stats.json"));
}

// sentMbps assumes two seconds between writes: 1000000 bytes gives 8 Mbit, halved to 4 Mbps.
// Jitter in 90 kHz units is divided by 90 for milliseconds.
QJsonObject DemoServer::statistics(qint64 sentBytesSincePreviousWrite) const
{
    const auto time = now();
    QJsonArray clients;
    int multicastClients = 0;
    int tcpClients = 0;
    for (const auto& client : m_clients) {
        if (client->state != Joined) {
            continue;
        }
        if (client->tcp != 0) {
            ++tcpClients;
        } else {
            ++multicastClients;
        }
        QJsonObject entry;
        entry[QStringLiteral("address")] = client->peerAddress.toString();
        entry[QStringLiteral("mode")] = client->tcp != 0 ? QStringLiteral("tcp") : QStringLiteral("multicast");
        entry[QStringLiteral("lossPct")] = client->lossFraction * 100;
        entry[QStringLiteral("cumulativeLost")] = double(client->cumulativeLost);
        entry[QStringLiteral("jitterMs")] = client->jitter / 90.0;
        // -1 until the viewer has sent a receiver report.
        entry[QStringLiteral("reportAgeMs")] = client->lastReportMs != 0 ? double(time - client->lastReportMs) : -1.0;
        entry[QStringLiteral("nacks")] = double(client->nacks);
        entry[QStringLiteral("plis")] = double(client->plis);
        entry[QStringLiteral("tcpBacklog")] =
            client->socket != nullptr ? double(client->socket->bytesToWrite()) : 0.0;
        entry[QStringLiteral("tcpDroppedFrames")] = double(client->droppedFrames);
        clients.append(entry);
    }

    QJsonObject root;
    root[QStringLiteral("time")] = QDateTime::currentDateTime().toString(Qt::ISODate);
    root[QStringLiteral("codec")] = m_codec != 0 ? QStringLiteral("H264") : QStringLiteral("VP8");
    root[QStringLiteral("encoder")] = m_encoderName;
    root[QStringLiteral("width")] = m_width;
    root[QStringLiteral("height")] = m_height;
    root[QStringLiteral("bitrateKbps")] = m_bitrateKbps;
    root[QStringLiteral("targetKbps")] = m_targetKbps;
    root[QStringLiteral("maxKbps")] = m_maxBitrateKbps;
    root[QStringLiteral("sentMbps")] = double(sentBytesSincePreviousWrite) * 8 / 1000000 * 0.5;
    root[QStringLiteral("framesSent")] = double(m_totals.framesSent);
    root[QStringLiteral("keyFrames")] = double(m_totals.keyFrames);
    root[QStringLiteral("retransmits")] = double(m_totals.retransmits);
    root[QStringLiteral("multicastRetransmits")] = double(m_totals.multicastRetransmits);
    root[QStringLiteral("pli")] = double(m_totals.plis);
    root[QStringLiteral("fecPackets")] = double(m_totals.fecPackets);
    root[QStringLiteral("fecGroup")] = m_fecEncoder.groupSize();
    root[QStringLiteral("multicastGroup")] = offersMulticast() ? multicastGroup() : QString();
    root[QStringLiteral("multicastClients")] = multicastClients;
    root[QStringLiteral("wirelessUplink")] = m_wirelessUplink;
    root[QStringLiteral("tcpClients")] = tcpClients;
    root[QStringLiteral("audio")] = m_audioCapture != nullptr && m_audioCapture->isRunning();
    root[QStringLiteral("clients")] = clients;
    return root;
}

// The byte count since the previous call feeds sentMbps.
void DemoServer::writeStats()
{
    const auto sentBytes = m_sender->bytesSent();
    const auto document = statistics(sentBytes - m_statsPreviousBytes);
    const auto sentMbps = document.value(QStringLiteral("sentMbps")).toDouble();
    m_statsPreviousBytes = sentBytes;

    const auto filePath = statisticsFilePath();
    if (QDir().mkpath(QFileInfo(filePath).absolutePath())) {
        // A file that cannot be written is left alone without a word: this runs every two seconds.
        SafeFile::write(filePath, QJsonDocument(document).toJson(QJsonDocument::Indented));
    }

    ++m_statsCalls;
    const auto multicastClients = document.value(QStringLiteral("multicastClients")).toInt();
    const auto tcpClients = document.value(QStringLiteral("tcpClients")).toInt();
    // The log line appears on the first call and every StatisticsLogEvery-th after it, e.g. calls
    // 1, 6 and 11 for 5, and only when a viewer is joined.
    if ((m_statsCalls - 1) % StatisticsLogEvery == 0 && multicastClients + tcpClients > 0) {
        vInfo() << "LBXDEMO stats:" << qUtf8Printable(m_encoderName) << m_width << "x" << m_height << m_bitrateKbps
                << "kbps sent" << sentMbps << "Mbps clients mc/tcp" << multicastClients << tcpClients << "keyframes"
                << m_totals.keyFrames << "retx" << m_totals.retransmits << "+" << m_totals.multicastRetransmits
                << "pli" << m_totals.plis << "fec" << m_totals.fecPackets;
    }
}
