/*
 * Implements the client side of a custom RFB security type, registered once per process as a
 * libvncclient protocol extension. Each CorlanConnection owns a VncConnection thread and stores
 * itself in that client's data, so the library's security and message callbacks can find it.
 * authenticate reads the server's offered methods, picks one through the proxy or its own
 * preference, sends the choice and a username, then runs that method's exchange. Feature messages
 * leave through the connection's event queue and arrive as a signal. This object is destroyed
 * after its connection.
 */
#include <algorithm>
#include <utility>

#include <rfb/rfbclient.h>

#include "AuthenticationProxy.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "SocketDevice.h"
#include "VariantArrayMessage.h"
#include "VncConnection.h"
#include "VncEvents.h"

namespace
{

// The only security type the extension announces; handleSecTypeCorlan turns down every other
// scheme.
constexpr uint32_t RfbSecTypeCorlan = 40;

bool isKnownAuthType(RfbCorlanAuth::Type type)
{
    // Round-trips through the variant form, so a type this program does not know comes back
    // Invalid.
    return RfbCorlanAuth::fromVariant(RfbCorlanAuth::toVariant(type)) != RfbCorlanAuth::Type::Invalid;
}

// An entry of the server's method list: any non-zero int is kept as it is, so that a newer server
// may offer methods this program does not know next to ones it does.
RfbCorlanAuth::Type offeredAuthType(const QVariant& value)
{
    // A value that is not an int, such as the string "1", becomes Invalid and makes authenticate
    // fail.
    return value.userType() == QMetaType::Int ? static_cast<RfbCorlanAuth::Type>(value.toInt())
                                              : RfbCorlanAuth::Type::Invalid;
}

rfbBool handleCorlanMessage(rfbClient* client, rfbServerToClientMsg* message);

rfbClientProtocolExtension* corlanProtocolExtension()
{
    // Static because the library keeps the pointer for the rest of the program; the security type
    // list ends with 0.
    static uint32_t securityTypes[] = {RfbSecTypeCorlan, 0};
    // Fields in the library's order: no encodings or encoding handler, handleCorlanMessage for
    // unknown server messages, no next, the security types, and the authentication handler.
    static rfbClientProtocolExtension extension{
        nullptr, nullptr, handleCorlanMessage, nullptr, securityTypes, CorlanConnection::handleSecTypeCorlan};
    return &extension;
}

void registerProtocolExtension()
{
    // A function-local static is initialised exactly once, even when several connections are
    // constructed at once, so the extension is never registered twice.
    static const auto registered = []() {
        rfbClientRegisterExtension(corlanProtocolExtension());
        return true;
    }();
    Q_UNUSED(registered)
}

// Reads and writes of the sub-protocol block until they complete or the library gives up.
class ClientSocketDevice : public SocketDevice
{
public:
    // Reads and writes go through libvncClientDispatcher with the client as user data. Unbuffered
    // makes each read ask for exactly the bytes wanted, because the dispatcher reports all or
    // nothing.
    explicit ClientSocketDevice(rfbClient* client) :
        SocketDevice(VncConnection::libvncClientDispatcher, client)
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
};

}

// The preferred method follows the configured authentication method: key file, otherwise logon.
CorlanConnection::CorlanConnection() :
    m_vncConnection(new VncConnection),
    m_preferredAuthType(CorlanCore::instance()->configuration()->authenticationMethod() ==
                                CorlanCore::AuthenticationMethod::KeyFileAuthentication
                            ? RfbCorlanAuth::Type::KeyFile
                            : RfbCorlanAuth::Type::Logon)
{
    // Done before the thread starts, so the library knows the security type by the first
    // handshake.
    registerProtocolExtension();

    // Runs in the connection's thread, which may still be preparing while the owner gives this
    // object up (m_vncConnection then is already null): it registers with the connection that
    // signals, which outlives its thread, and only while that is not being stopped.
    connect(
        m_vncConnection, &VncConnection::connectionPrepared, this,
        [this, connection = m_vncConnection]() {
            if (!connection->isControlFlagSet(VncConnection::ControlFlag::StopRequested)) {
                connection->setClientData(CorlanConnectionTag, this);
            }
        },
        Qt::DirectConnection);
    // Whoever waits on the proxy for the server's methods learns at once that they will not come:
    // a server that refused or closed the connection, or none that answers, is not waited out.
    connect(
        m_vncConnection, &VncConnection::stateChanged, this,
        [this, connection = m_vncConnection]() {
            if (m_authenticationProxy && isFailureState(connection->state())) {
                m_authenticationProxy->setConnectionLost();
            }
        },
        Qt::DirectConnection);
    // The connection is deleted by the thread that owns both objects; this one follows it there.
    // It must not go earlier: the connection thread reaches it through the client data.
    m_deleteWithVncConnection = connect(m_vncConnection, &QObject::destroyed, this, [this]() { deleteLater(); });
}

// Lists every state with no default case, so a new state must be placed on one side or the other.
bool CorlanConnection::isFailureState(VncConnection::State state)
{
    switch (state) {
    case VncConnection::State::Disconnected:
    case VncConnection::State::HostOffline:
    case VncConnection::State::HostNameResolutionFailed:
    case VncConnection::State::ServerNotRunning:
    case VncConnection::State::AuthenticationFailed:
    case VncConnection::State::AccessControlFailed:
    case VncConnection::State::ConnectionFailed:
        return true;
    case VncConnection::State::None:
    case VncConnection::State::Connecting:
    case VncConnection::State::Connected:
        break;
    }
    return false;
}

CorlanConnection::~CorlanConnection()
{
    if (m_vncConnection) {
        // Disconnected first, so deleting the connection does not post deleteLater to an object
        // already being destroyed.
        disconnect(m_deleteWithVncConnection);
        // Clears the client data so library callbacks find no object from now on.
        unregisterConnection();
        // stops the thread and waits for it, so no callback can reach this object afterwards
        delete m_vncConnection;
    }

    // The proxy belongs to this object; deleting a null pointer does nothing.
    delete m_authenticationProxy;
}

void CorlanConnection::stopAndDeleteLater()
{
    // Let go of the connection before it is asked to end: from then on only its destruction,
    // in the owner thread, leads back to this object.
    if (auto* vncConnection = std::exchange(m_vncConnection, nullptr)) {
        // After this, the connection's destroyed signal, still connected, brings deleteLater to
        // this object.
        vncConnection->setClientData(CorlanConnectionTag, nullptr);
        vncConnection->stopAndDeleteLater();
    }
}

void CorlanConnection::sendFeatureMessage(const FeatureMessage& featureMessage)
{
    // Dropped once the connection has been let go; enqueueEvent also discards it unless connected.
    if (m_vncConnection) {
        m_vncConnection->enqueueEvent(new VncFeatureMessageEvent(featureMessage));
    }
}

AuthenticationCredentials CorlanConnection::authenticationCredentials() const
{
    // The proxy's credentials take precedence over the process-wide ones, which are returned as a
    // copy.
    if (m_authenticationProxy) {
        return m_authenticationProxy->credentials();
    }
    return *CorlanCore::instance()->credentials();
}

// Requires m_vncConnection; only the destructor calls it, after checking.
void CorlanConnection::unregisterConnection()
{
    m_vncConnection->setClientData(CorlanConnectionTag, nullptr);
}

CorlanConnection* CorlanConnection::fromClient(rfbClient* client)
{
    // Null once the tag has been cleared by unregisterConnection or stopAndDeleteLater.
    return static_cast<CorlanConnection*>(VncConnection::clientData(client, CorlanConnectionTag));
}

// Reaching the security handler proves the server answered. setFailureState then reports a failure
// as authentication or connection trouble rather than an offline host.
void CorlanConnection::hookPrepareAuthentication(rfbClient* client)
{
    if (auto vncConnection = VncConnection::fromClient(client)) {
        vncConnection->setServerReachable();
    }
}

// Called by the library for the security types the extension lists. The server is marked reachable
// before anything else, and a connection already unregistered fails authentication.
rfbBool CorlanConnection::handleSecTypeCorlan(rfbClient* client, uint32_t authScheme)
{
    if (authScheme != RfbSecTypeCorlan) {
        return false;
    }

    hookPrepareAuthentication(client);

    auto connection = fromClient(client);
    return connection && connection->authenticate(client);
}

// Wakes anyone blocked on the proxy so they stop waiting for methods that will not come.
void CorlanConnection::abortAuthenticationProxy()
{
    if (m_authenticationProxy) {
        m_authenticationProxy->abort();
    }
}

// Key file wins when the server offers it, a private key is present and the preference is not
// Token. Otherwise the preference is used if offered, else the first known method in the server's
// order. Example: offered [Logon, KeyFile], preference Logon, no private key gives Logon; with a
// private key it gives KeyFile.
RfbCorlanAuth::Type CorlanConnection::chooseAuthenticationType(const QList<RfbCorlanAuth::Type>& authTypes,
                                                               const AuthenticationCredentials& credentials) const
{
    if (m_preferredAuthType != RfbCorlanAuth::Type::Token && authTypes.contains(RfbCorlanAuth::Type::KeyFile) &&
        credentials.hasCredentials(AuthenticationCredentials::Type::PrivateKey)) {
        return RfbCorlanAuth::Type::KeyFile;
    }

    if (authTypes.contains(m_preferredAuthType)) {
        return m_preferredAuthType;
    }

    // The caller made sure that the list holds at least one known method.
    const auto known = std::find_if(authTypes.constBegin(), authTypes.constEnd(), isKnownAuthType);
    return known != authTypes.constEnd() ? *known : RfbCorlanAuth::Type::Invalid;
}

// Expects an array holding a count followed by that many method ints. Replies with [chosen type,
// username], waits for an acknowledgement, then runs the chosen method's exchange. Failures before
// the choice abort the proxy so no waiter hangs.
bool CorlanConnection::authenticate(rfbClient* client)
{
    ClientSocketDevice socketDevice(client);

    VariantArrayMessage authTypesMessage(&socketDevice);
    if (!authTypesMessage.receive()) {
        vDebug() << QThread::currentThreadId() << "invalid authentication message received";
        abortAuthenticationProxy();
        return false;
    }

    // A count that is not a number reads as 0 and is rejected as fewer than one.
    const auto authTypeCount = authTypesMessage.read().toInt();
    if (authTypeCount < 1 || authTypeCount > MaxAuthenticationTypes) {
        vDebug() << QThread::currentThreadId() << "no or too many auth types received";
        abortAuthenticationProxy();
        return false;
    }

    QList<RfbCorlanAuth::Type> authTypes;
    authTypes.reserve(authTypeCount);
    for (int i = 0; i < authTypeCount; ++i) {
        const auto authType = offeredAuthType(authTypesMessage.read());
        if (authType == RfbCorlanAuth::Type::Invalid) {
            vDebug() << QThread::currentThreadId() << "invalid auth type received";
            abortAuthenticationProxy();
            return false;
        }
        authTypes.append(authType);
    }

    // Rejects, for example, a server that offers only methods newer than this program.
    if (std::none_of(authTypes.constBegin(), authTypes.constEnd(), isKnownAuthType)) {
        vDebug() << QThread::currentThreadId() << "no supported auth type received:" << authTypes;
        abortAuthenticationProxy();
        return false;
    }

    if (m_authenticationProxy) {
        // Handed over before choosing, which wakes any thread blocked in
        // waitForAuthenticationTypes.
        m_authenticationProxy->setAuthenticationTypes(authTypes);
    }

    vDebug() << QThread::currentThreadId() << "received authentication types:" << authTypes;

    RfbCorlanAuth::Type chosenAuthType;
    if (m_authenticationProxy) {
        // the proxy fills in the credentials while choosing
        chosenAuthType = m_authenticationProxy->initCredentials();
        // The proxy is not aborted on this path; it already holds the methods.
        if (chosenAuthType == RfbCorlanAuth::Type::Invalid) {
            return false;
        }
    } else {
        chosenAuthType = chooseAuthenticationType(authTypes, authenticationCredentials());
    }

    // Read after the choice, so credentials the proxy has just filled in are used.
    const auto credentials = authenticationCredentials();

    vDebug() << QThread::currentThreadId() << "chose authentication type:" << chosenAuthType;

    // The logon user name when logon credentials exist, otherwise the local user's login name.
    const auto username =
        credentials.hasCredentials(AuthenticationCredentials::Type::Logon)
            ? credentials.logonUsername()
            : CorlanCore::instance()->platformPlugin()->userFunctions().currentUser(
                  PlatformUserFunctions::UserProperty::LoginName);

    VariantArrayMessage authTypeResponse(&socketDevice);
    authTypeResponse.write(RfbCorlanAuth::toVariant(chosenAuthType)).write(username);
    authTypeResponse.send();

    VariantArrayMessage authAck(&socketDevice);
    // Only the acknowledgement's arrival is checked, not its content.
    if (!authAck.receive()) {
        vWarning() << QThread::currentThreadId() << "failed to receive authentication acknowledge";
        return false;
    }

    switch (chosenAuthType) {
    case RfbCorlanAuth::Type::Logon: {
        VariantArrayMessage publicKeyMessage(&socketDevice);
        // A failed receive or a key that cannot be parsed gives a null key and ends
        // authentication.
        const auto publicKey = publicKeyMessage.receive() ? crypto::PublicKey::fromPEM(publicKeyMessage.read().toString())
                                                          : crypto::PublicKey();
        if (publicKey.isNull()) {
            vCritical() << QThread::currentThreadId() << "can't encrypt with given public key!";
            return false;
        }

        const auto encryptedPassword = publicKey.encrypt(credentials.logonPassword());
        if (encryptedPassword.isEmpty()) {
            vCritical() << QThread::currentThreadId() << "password encryption failed!";
            return false;
        }

        VariantArrayMessage passwordResponse(&socketDevice);
        passwordResponse.write(encryptedPassword);
        passwordResponse.send();
        return true;
    }

    case RfbCorlanAuth::Type::Token: {
        VariantArrayMessage tokenResponse(&socketDevice);
        // Only the token is sent; whether it is accepted shows in the rest of the handshake.
        tokenResponse.write(credentials.token().toByteArray());
        tokenResponse.send();
        return true;
    }

    case RfbCorlanAuth::Type::KeyFile:
        if (credentials.hasCredentials(AuthenticationCredentials::Type::PrivateKey)) {
            VariantArrayMessage challengeMessage(&socketDevice);
            const auto challenge = challengeMessage.receive() ? challengeMessage.read().toByteArray() : QByteArray();
            // A failed receive gives an empty array, so a missing challenge fails the same size
            // test as a wrong one.
            if (challenge.size() != ChallengeSize) {
                vCritical() << QThread::currentThreadId() << "challenge size mismatch!";
                return false;
            }

            const auto signature = credentials.privateKey().signMessage(challenge);
            if (signature.isEmpty()) {
                vCritical() << QThread::currentThreadId() << "invalid private key!";
                return false;
            }

            VariantArrayMessage challengeResponse(&socketDevice);
            challengeResponse.write(credentials.authenticationKeyName()).write(signature);
            challengeResponse.send();
        }
        return true;

    // Not reached: the proxy path returns on Invalid, and the chooser finds a known method because
    // the list was checked to hold one.
    case RfbCorlanAuth::Type::Invalid:
        break;
    }

    return true;
}

// Runs on the connection thread for each server message type the library does not handle itself.
// Returning false makes the library's message handling fail, so the connection is closed and later
// reopened.
bool CorlanConnection::handleServerMessage(rfbClient* client, uint8_t messageType)
{
    if (messageType == FeatureMessage::RfbMessageType) {
        ClientSocketDevice socketDevice(client);

        FeatureMessage featureMessage;
        if (!featureMessage.receive(&socketDevice)) {
            vDebug() << "could not receive feature message";
            return false;
        }

        vDebug() << qUtf8Printable(QStringLiteral("%1:%2").arg(QString::fromUtf8(client->serverHost)).arg(client->serverPort))
                 << featureMessage;

        // Emitted on the connection thread; receivers living in other threads get it queued.
        Q_EMIT featureMessageReceived(featureMessage);
        return true;
    }

    vCritical() << "unknown message type" << int(messageType)
                << "from server. Closing connection. Will re-open it later.";
    return false;
}

namespace
{

rfbBool handleCorlanMessage(rfbClient* client, rfbServerToClientMsg* message)
{
    // Same lookup as fromClient. Once the object is unregistered the message counts as unhandled.
    auto connection = static_cast<CorlanConnection*>(VncConnection::clientData(client, CorlanConnection::CorlanConnectionTag));
    return connection && connection->handleServerMessage(client, message->type);
}

}
