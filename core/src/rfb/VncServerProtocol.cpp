/*
 * Runs the server side of an RFB handshake on one TCP socket, keeping the connection's progress in
 * the client object's protocol state. Each call to read() dispatches on that state to one step:
 * the version exchange, the offer of this program's own security type, the choice of an
 * authentication method, that method's messages, access control, and finally ServerInit. A step
 * returns true when it advanced and more input may already be queued, and false when it must wait
 * for data or has closed the socket. The logon method needs a pooled key pair; if that is not
 * ready, a future watcher resumes authentication when it arrives. When access is denied, an empty
 * ServerInit goes out, the denial details are repeated, and a timer closes the socket.
 */
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "CorlanCore.h"
#include "LogonKeyPair.h"
#include "VariantArrayMessage.h"
#include "VncServerClient.h"
#include "VncServerProtocol.h"

namespace
{
// The version string is 12 bytes: "RFB " (4) + "003" (3) + "." (1) + "008" (3) + "\n" (1).
constexpr int ProtocolVersionLength = 12;
constexpr char SecurityTypeCorlan = 40;
// ServerInit of a 0 x 0 framebuffer with an all-zero pixel format and an empty name.
constexpr int EmptyServerInitLength = 24;
}

// Records the peer's address and resets access control to Init, so that every connection starts
// its checks afresh.
VncServerProtocol::VncServerProtocol(QTcpSocket* socket, VncServerClient* client) :
    m_socket(socket),
    m_client(client)
{
    m_client->setHostAddress(m_socket->peerAddress().toString());
    m_client->setAccessControlState(VncServerClient::AccessControlState::Init);

    // Runs when the pooled key pair arrives. The key is dropped if the connection has moved past
    // Authenticating or has closed; otherwise it is handed to the client and the method is
    // started.
    QObject::connect(&m_logonKeyWatcher, &QFutureWatcherBase::finished, &m_logonKeyWatcher, [this] {
        m_waitingForLogonKey = false;
        if (state() != Authenticating || !m_socket->isOpen()) {
            return;
        }
        m_client->setPrivateKey(m_logonKeyWatcher.result());
        startAuthentication();
        // The master may have written while we waited.
        while (read()) {
        }
    });
}

VncServerProtocol::~VncServerProtocol()
{
    // A key pair not delivered yet goes to the next connection that waits for one.
    m_logonKeyWatcher.disconnect();
    m_logonKeyWatcher.cancel();
}

VncServerProtocol::State VncServerProtocol::state() const
{
    return m_client->protocolState();
}

void VncServerProtocol::setState(State state)
{
    m_client->setProtocolState(state);
}

// Only a fresh connection may start. The server announces version 3.8 and then waits for the
// master's version line.
void VncServerProtocol::start()
{
    if (state() != Disconnected) {
        return;
    }

    m_socket->write(QByteArrayLiteral("RFB 003.008\n"));
    setState(Protocol);
}

// A return of true means the state advanced and the caller should call again at once. A return of
// false means wait for more data, or the socket was closed.
bool VncServerProtocol::read()
{
    switch (state()) {
    case Protocol:
        // This waits until all 12 bytes are there, so readProtocol never sees a partial version
        // line.
        return m_socket->bytesAvailable() >= ProtocolVersionLength && readProtocol();
    case SecurityInit:
        return receiveSecurityTypeResponse();
    case AuthenticationTypes:
        return receiveAuthenticationTypeResponse();
    case Authenticating:
        return receiveAuthenticationMessage();
    case AccessControl:
        return processAccessControl();
    case FramebufferInit:
        return processFramebufferInit();
    case Close:
        vDebug() << "closing connection per protocol state";
        closeSocket();
        return false;
    // While denied, incoming bytes are discarded. Once the delayed close has happened, the state
    // moves to Close, so the next call closes the socket for good.
    case AccessDeniedDrain:
        if (m_socket->isOpen()) {
            m_socket->readAll();
        } else {
            setState(Close);
        }
        return false;
    case Disconnected:
    case Running:
        break;
    }

    return false;
}

bool VncServerProtocol::readProtocol()
{
    const auto protocol = m_socket->read(ProtocolVersionLength);
    if (protocol.size() != ProtocolVersionLength) {
        vCritical() << "protocol initialization failed";
        closeSocket();
        return false;
    }

    static const QRegularExpression versionPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("RFB ([0-9]{3})\\.([0-9]{3})\n")));
    // Only major version 3 with minor 7 or 8 passes. "RFB 003.008\n" gives 3 and 8; "RFB
    // 003.003\n" fails on minor 3. A non-matching string fails on hasMatch before the numbers
    // matter.
    const auto match = versionPattern.match(QString::fromUtf8(protocol));
    const auto minor = match.captured(2).toInt();
    if (!match.hasMatch() || match.captured(1).toInt() != 3 || minor < 7 || minor > 8) {
        vCritical() << "invalid protocol version";
        closeSocket();
        return false;
    }

    sendSecurityTypes();
    setState(SecurityInit);

    return true;
}

bool VncServerProtocol::sendSecurityTypes()
{
    // The list follows the 3.7/3.8 layout: a count byte (1), then the single offered type.
    const char securityTypes[] = {1, SecurityTypeCorlan};
    return m_socket->write(securityTypes, sizeof(securityTypes)) == sizeof(securityTypes);
}

bool VncServerProtocol::receiveSecurityTypeResponse()
{
    char chosenType = 0;
    // The master's choice is a single byte; without it the step waits.
    if (m_socket->bytesAvailable() < 1 || !m_socket->getChar(&chosenType)) {
        return false;
    }

    if (chosenType != SecurityTypeCorlan) {
        vCritical() << "protocol initialization failed";
        closeSocket();
        return false;
    }

    setState(AuthenticationTypes);

    return sendAuthenticationTypes();
}

bool VncServerProtocol::sendAuthenticationTypes()
{
    const auto authTypes = supportedAuthTypes();

    // The message carries the number of methods first, then each method as a variant, in the order
    // supportedAuthTypes gives them.
    VariantArrayMessage message(m_socket);
    message.write(static_cast<int>(authTypes.count()));
    for (const auto authType : authTypes) {
        message.write(RfbCorlanAuth::toVariant(authType));
    }

    return message.send();
}

bool VncServerProtocol::receiveAuthenticationTypeResponse()
{
    VariantArrayMessage message(m_socket);
    // The size cap is set before anything is received. Until a whole message is ready, its bytes
    // stay in the socket for a later call.
    message.setSizeLimit(MaxPreAuthMessageSize);
    if (!message.isReadyForReceive() || !message.receive()) {
        return false;
    }

    const auto chosenType = RfbCorlanAuth::fromVariant(message.read());
    // The method must be one the server offered. The username is checked only after this.
    if (!supportedAuthTypes().contains(chosenType)) {
        vCritical() << "unsupported authentication type chosen by client!";
        closeSocket();
        return false;
    }

    const auto username = message.read().toString();
    if (username.length() > MaxUsernameLength) {
        vCritical() << "username exceeds maximum length of" << MaxUsernameLength;
        closeSocket();
        return false;
    }

    m_client->setAuthType(chosenType);
    m_client->setUsername(username);
    setState(Authenticating);

    // An empty message acknowledges the choice before the method's own exchange begins.
    VariantArrayMessage(m_socket).send();

    if (chosenType == RfbCorlanAuth::Type::Logon) {
        // A key pair of this connection's own; the pool makes the next one meanwhile.
        const auto keyPair = LogonKeyPair::take();
        // If the pool has no finished key yet, read() returns false. The master's further data
        // then stays queued until the watcher's handler resumes authentication and drains it.
        if (!keyPair.isFinished()) {
            m_waitingForLogonKey = true;
            m_logonKeyWatcher.setFuture(keyPair);
            return false;
        }
        m_client->setPrivateKey(keyPair.result());
    }

    startAuthentication();

    // The master speaks next in every method, so there is nothing more to read now.
    return false;
}

bool VncServerProtocol::receiveAuthenticationMessage()
{
    // Nothing is read while the key pair is outstanding, so the method never sees a message before
    // its key exists.
    if (m_waitingForLogonKey) {
        return false;
    }

    // A check that runs off the event loop leaves the state Pending and sets the outcome later;
    // the outcome is taken up here, and the master's data waits meanwhile.
    switch (m_client->authState()) {
    case VncServerClient::AuthState::Pending:
        return false;
    case VncServerClient::AuthState::Successful:
    case VncServerClient::AuthState::Failed:
        return finishAuthenticationStep();
    default:
        break;
    }

    VariantArrayMessage message(m_socket);
    message.setSizeLimit(MaxPreAuthMessageSize);
    if (!message.isReadyForReceive() || !message.receive()) {
        return false;
    }

    return processAuthentication(message);
}

bool VncServerProtocol::processAuthentication(VariantArrayMessage& message)
{
    processAuthenticationMessage(message);

    return finishAuthenticationStep();
}

// The check is repeated on each call. Pending and Waiting leave the state unchanged, so a later
// read() asks again. Init and Failed both lead to denial.
bool VncServerProtocol::processAccessControl()
{
    performAccessControl();

    switch (m_client->accessControlState()) {
    case VncServerClient::AccessControlState::Successful:
        setState(FramebufferInit);
        return true;
    case VncServerClient::AccessControlState::Pending:
    case VncServerClient::AccessControlState::Waiting:
        return false;
    case VncServerClient::AccessControlState::Init:
    case VncServerClient::AccessControlState::Failed:
        break;
    }

    vCritical() << "access control failed - closing connection";

    // The master's ClientInit, if it is already there.
    m_socket->read(1);

    // The empty ServerInit goes out before the details, so they follow the last handshake message
    // on the wire.
    sendEmptyServerInitMessage();
    sendFailedAccessControlDetails();

    // True makes the caller read again, which now lands in AccessDeniedDrain and discards the
    // input.
    return true;
}

void VncServerProtocol::sendFailedAccessControlDetails()
{
    auto& provider = CorlanCore::instance()->builtinFeatures()->accessControlProvider();
    const auto socket = m_socket;
    // The lambda holds the socket pointer and a copy of the details taken now, not this object, so
    // each repeat sends the same details.
    const auto sendDetails = [&provider, socket, details = m_client->accessControlDetails()] {
        provider.sendDetails(socket, details);
    };

    // Repeated until the connection closes, so that a master still busy with its handshake gets it.
    sendDetails();
    // The socket is the connection's context, so the repeats end when the socket is destroyed.
    // aboutToClose also stops the timer when the delayed close happens.
    QObject::connect(&m_accessControlDetailsTimer, &QTimer::timeout, m_socket, sendDetails);
    QObject::connect(m_socket, &QIODevice::aboutToClose, &m_accessControlDetailsTimer, &QTimer::stop);

    QTimer::singleShot(m_accessDeniedCloseDelay, socket, [socket] { socket->close(); });

    m_accessControlDetailsTimer.start(AccessControlDetailsInterval);

    setState(AccessDeniedDrain);
}

bool VncServerProtocol::sendEmptyServerInitMessage()
{
    // The 24 zero bytes are width (2) + height (2) + pixel format (16) + name length (4).
    return m_socket->write(QByteArray(EmptyServerInitLength, 0)) == EmptyServerInitLength;
}

bool VncServerProtocol::processFramebufferInit()
{
    // Both the master's ClientInit byte and a prepared ServerInit message must be present. Until
    // then the step waits.
    if (m_socket->bytesAvailable() < 1 || m_serverInitMessage.isEmpty()) {
        return false;
    }

    // ClientInit: the shared flag does not matter, the server program shares its VNC server anyway.
    m_socket->read(1);
    m_socket->write(m_serverInitMessage);

    setState(Running);

    return true;
}

void VncServerProtocol::startAuthentication()
{
    // A logon method without a key fails at once, through the same path as a rejected credential.
    if (m_client->authType() == RfbCorlanAuth::Type::Logon && m_client->privateKey().isNull()) {
        vCritical() << "no key pair for the logon method";
        m_client->setAuthState(VncServerClient::AuthState::Failed);
        finishAuthenticationStep();
        return;
    }

    // Nothing to read in it: the method makes the first move (challenge, public key) if it has one.
    VariantArrayMessage message(m_socket);
    processAuthentication(message);
}

bool VncServerProtocol::finishAuthenticationStep()
{
    switch (m_client->authState()) {
    case VncServerClient::AuthState::Successful:
        // Four zero bytes are the RFB SecurityResult for success, a 32-bit zero.
        m_socket->write(QByteArray(4, 0));
        setState(AccessControl);
        return true;
    case VncServerClient::AuthState::Failed:
        vCritical() << "authentication failed - closing connection";
        closeSocket();
        return false;
    // Any other authentication state keeps the step waiting for the master's next message.
    default:
        break;
    }

    return false;
}

void VncServerProtocol::closeSocket()
{
    m_socket->close();
}
