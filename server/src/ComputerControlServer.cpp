/*
 * Builds and wires the server program's parts, starts them in order, and moves feature messages
 * between masters and the feature manager. The constructor connects the managers' and the proxy's
 * signals so that authentication and access-control outcomes reach the status, the end of the
 * internal VNC server ends the program, and the locks of ended workers are undone. The proxy turns
 * each master socket into a ComputerControlClient through createVncProxyConnection.
 * handleFeatureMessage reads that client's messages and hands those above LargeFeatureMessageSize
 * to the worker thread. While such a message is dispatched, m_largeMessageClient marks its
 * connection, so sendFeatureMessageReply encodes that connection's replies on the worker thread as
 * well.
 */
#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>
#include <QtEndian>

#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "ComputerControlClient.h"
#include "ComputerControlServer.h"
#include "ConfigurationValidator.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "MessageContext.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"

// The members are built in their declaration order, which puts the worker manager ahead of the
// ones that take it. The proxy listens on the configured server port plus the session id, so
// sessions do not share a port: base 11000 in session 3 gives 11003.
ComputerControlServer::ComputerControlServer(QObject* parent) :
    CorlanServerInterface(parent),
    m_featureWorkerManager(*this),
    m_authenticationManager(this),
    m_accessControlManager(m_featureWorkerManager, CorlanCore::instance()->builtinFeatures()->desktopAccessDialog(),
                           this),
    m_status(m_featureWorkerManager, [this]() { return connectedHosts(); }, this),
    m_vncServer(),
    m_vncProxyServer(listenAddress(),
                     CorlanCore::instance()->configuration()->corlanServerPort() + CorlanCore::instance()->sessionId(),
                     this, this),
    m_pairAgent(&m_featureWorkerManager, this)
{
    if (CorlanCore::instance()->platformPlugin()->sessionFunctions().currentSessionHasUser()) {
        m_status.updateTrayIconToolTip();
    }

    // The end of the internal VNC server's thread quits the whole application.
    connect(&m_vncServer, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    // Only failed authentications are shown to the user; successful ones pass without a message.
    connect(&m_authenticationManager, &ServerAuthenticationManager::finished, this, [this](VncServerClient* client) {
        if (client->authState() == VncServerClient::AuthState::Failed) {
            m_status.showAuthenticationMessage(client);
        }
    });
    connect(&m_accessControlManager, &ServerAccessControlManager::finished, &m_status,
            &ServerStatus::showAccessControlMessage);
    // Direct: the pending asynchronous feature messages go out within the proxy's signal, before
    // it returns.
    connect(&m_vncProxyServer, &VncProxyServer::connectionSynchronized, this,
            &ComputerControlServer::sendAsyncFeatureMessages, Qt::DirectConnection);
    connect(&m_vncProxyServer, &VncProxyServer::connectionClosed, &m_status, &ServerStatus::updateTrayIconToolTip);
    // A worker that ended without undoing what it set up (killed while it held a screen lock)
    // leaves it to the server, which outlives it.
    connect(&m_featureWorkerManager, &FeatureWorkerManager::managedWorkerFinished, this,
            &ComputerControlServer::undoLocksOfEndedProcesses);
}

ComputerControlServer::~ComputerControlServer()
{
    vDebug();

    // Stopped in the body, before any member is destroyed, so nothing the proxy does while
    // stopping reaches a destroyed manager or status.
    m_vncProxyServer.stop();
}

QHostAddress ComputerControlServer::listenAddress()
{
    const auto* core = CorlanCore::instance();
    // Loopback only when the configuration limits connections to this machine or the
    // access-control provider denies access to it; every interface otherwise.
    if (core->configuration()->localConnectOnly() ||
        core->builtinFeatures()->accessControlProvider().isAccessToLocalComputerDenied()) {
        return QHostAddress::LocalHost;
    }

    return QHostAddress::Any;
}

QString ComputerControlServer::configuredPortProblem()
{
    const auto* core = CorlanCore::instance();
    const auto* configuration = core->configuration();
    // The three ports are checked in this order and only the first problem is returned.
    for (const auto* port : {static_cast<const Configuration::Property*>(configuration->corlanServerPortProperty()),
                             static_cast<const Configuration::Property*>(configuration->vncServerPortProperty()),
                             static_cast<const Configuration::Property*>(configuration->featureWorkerManagerPortProperty())}) {
        const QString keyPath = port->parentKey() + QLatin1Char('/') + port->key();
        if (const auto reason = Configuration::Validator::check(port, port->variantValue()); !reason.isEmpty()) {
            return QStringLiteral("%1: %2").arg(keyPath, reason);
        }
        constexpr int HighestPort = 65535;
        // Each port is shifted by the session id when used, so a valid base can still end past the
        // last port: 65530 in session 10 gives 65540, which is reported.
        if (const auto effective = port->variantValue().toInt() + core->sessionId(); effective > HighestPort) {
            return QStringLiteral("%1: %2 with the session id %3 added is no port")
                .arg(keyPath)
                .arg(port->variantValue().toInt())
                .arg(core->sessionId());
        }
    }
    return {};
}

QStringList ComputerControlServer::connectedHosts() const
{
    QStringList hosts;
    // One entry per proxy connection; two masters on the same machine give its address twice.
    for (const auto* connection : m_vncProxyServer.connections()) {
        hosts.append(connection->clientSocket()->peerAddress().toString());
    }
    return hosts;
}

bool ComputerControlServer::start()
{
    if (!m_featureWorkerManager.isListening()) {
        return false;
    }

    // The proxy gets the internal VNC server's port and password before that server is prepared
    // and started.
    if (!m_vncProxyServer.start(m_vncServer.serverPort(), m_vncServer.password())) {
        return false;
    }

    m_vncServer.prepare();
    m_vncServer.start();

    m_pairAgent.start();

    // The locks of workers that ended with an earlier server of this session.
    undoLocksOfEndedProcesses();

    return true;
}

void ComputerControlServer::undoLocksOfEndedProcesses()
{
    // Logs only when the platform reports at least one undone lock; called at start and after each
    // managed worker ends.
    if (const auto count = CorlanCore::instance()->platformPlugin()->inputDeviceFunctions().undoLocksOfEndedProcesses();
        count > 0) {
        vInfo() << "undid" << count << "locks of processes that ended while locked";
    }
}

bool ComputerControlServer::sendFeatureMessageReply(const MessageContext& context, const FeatureMessage& reply)
{
    vDebug() << reply;

    auto* device = context.ioDevice();
    if (device == nullptr) {
        return false;
    }

    // A master connection writes the reply whole into its one output, behind whatever it relayed
    // before.
    if (auto* connection = qobject_cast<VncProxyConnection*>(device->parent()); connection) {
        if (connection == m_largeMessageClient) {
            // The answer to a large message (a ping's echo) may be as large. The master's further
            // messages wait until it is written.
            m_largeMessageClient->beginFeatureMessageWork();
            // The QPointer skips a connection closed before encoding ends; an empty result from a
            // failed encoding writes nothing but still ends the work, so the master's held-back
            // messages go on.
            m_featureMessageWorker.encodeAsRfbMessage(
                reply, this, [client = QPointer<ComputerControlClient>(m_largeMessageClient)](const QByteArray& data) {
                    if (client) {
                        if (!data.isEmpty()) {
                            client->writeToClient(data);
                        }
                        client->endFeatureMessageWork();
                    }
                });
            // True here means only that the encoding was queued; its outcome is not reported to
            // the caller.
            return true;
        }
        // Encoded into a buffer first, so the connection gets the reply in one write.
        QBuffer buffer;
        buffer.open(QBuffer::WriteOnly);
        return reply.sendAsRfbMessage(&buffer) && connection->writeToClient(buffer.data());
    }

    return reply.sendAsRfbMessage(device);
}

int ComputerControlServer::vncServerBasePort() const
{
    return m_vncServer.serverBasePort();
}

void ComputerControlServer::setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval)
{
    // Only master connections take the interval; any other context is ignored.
    if (auto* client = qobject_cast<ComputerControlClient*>(context.connection()); client) {
        client->setMinimumFramebufferUpdateInterval(interval);
    }
}

VncProxyConnection* ComputerControlServer::createVncProxyConnection(QTcpSocket* clientSocket, int vncServerPort,
                                                                    const CryptoCore::PlaintextPassword& vncServerPassword,
                                                                    QObject* parent)
{
    auto* client = new ComputerControlClient(this, clientSocket, vncServerPort, vncServerPassword, parent);

    // A master that leaves during authentication counts as one that failed it.
    connect(client, &VncProxyConnection::serverConnectionClosed, this,
            [this, client]() { m_status.checkForIncompleteAuthentication(client->serverClient()); },
            Qt::DirectConnection);

    return client;
}

bool ComputerControlServer::handleFeatureMessage(ComputerControlClient* client)
{
    auto* socket = client->clientSocket();

    char messageType = 0;
    if (!socket->getChar(&messageType)) {
        vWarning() << "could not read feature message!";
        return false;
    }

    FeatureMessage message;
    if (!FeatureMessage::isReadyForReceive(socket)) {
        // Taken again from its type byte once the rest has arrived.
        socket->ungetChar(messageType);
        return false;
    }

    // The length is peeked, not read, and arrives big-endian: bytes 00 01 00 01 give 65537, above
    // the 65536 limit, so the message goes to the worker thread; one of exactly 65536 is handled
    // here.
    quint32 length = 0;
    if (socket->peek(reinterpret_cast<char*>(&length), sizeof(length)) == sizeof(length) &&
        qFromBigEndian(length) > LargeFeatureMessageSize) {
        return handleLargeFeatureMessage(client, qFromBigEndian(length));
    }

    if (!message.receive(socket)) {
        return false;
    }

    // Dispatched at once with a context naming both socket and client, so replies come back
    // through sendFeatureMessageReply as replies of a master connection.
    CorlanCore::instance()->featureManager()->handleFeatureMessage(*this, MessageContext(socket, client), message);

    return true;
}

// Decoded on the worker's thread; the master's later messages wait until this one has been
// dispatched and answered, so that their order stays, while the other masters are served on.
bool ComputerControlServer::handleLargeFeatureMessage(ComputerControlClient* client, quint32 length)
{
    // Prefix and payload are read as one array, the form decode takes; a short read fails with
    // nothing dispatched.
    const auto variantMessage = client->clientSocket()->read(qint64(sizeof(length)) + length);
    if (variantMessage.size() != qint64(sizeof(length)) + length) {
        vWarning() << "could not receive message!";
        return false;
    }
    client->releaseClientReadBuffer();

    // Holds back the master's further messages until the callback ends the work.
    client->beginFeatureMessageWork();
    m_featureMessageWorker.decode(
        variantMessage, this,
        [this, client = QPointer<ComputerControlClient>(client)](std::optional<FeatureMessage> message) {
            if (!message.has_value()) {
                vWarning() << "could not receive message!";
            } else if (client) {
                // Set only for the duration of the dispatch, so replies made within it are encoded
                // on the worker thread too.
                m_largeMessageClient = client;
                CorlanCore::instance()->featureManager()->handleFeatureMessage(
                    *this, MessageContext(client->clientSocket(), client), *message);
                m_largeMessageClient = nullptr;
            }
            if (message.has_value()) {
                // The values are freed on the worker's thread, even when the client has gone.
                m_featureMessageWorker.dispose(std::move(*message));
            }
            // Work is ended after an unreadable message as well, so the master's later messages
            // are not held back.
            if (client) {
                client->endFeatureMessageWork();
            }
        });

    return true;
}

void ComputerControlServer::sendAsyncFeatureMessages(VncProxyConnection* connection)
{
    // The context carries only the socket, with no client, unlike the contexts built in
    // handleFeatureMessage.
    CorlanCore::instance()->featureManager()->sendAsyncFeatureMessages(*this,
                                                                       MessageContext(connection->clientSocket()));
}
