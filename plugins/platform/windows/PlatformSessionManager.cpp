/*
 * Allocates session ids to platform sessions in the service and hands the whole map to servers
 * that ask for it. openSession and closeSession change the map under a mutex. The thread started
 * in the constructor runs an event loop that, in Multi mode only, answers each connection on the
 * named socket with the map and then disconnects. resolveSessionId is the client side: it reads
 * that map once and picks the id of its own platform session.
 */
#include <QLocalServer>
#include <QLocalSocket>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LocalSocketPeer.h"
#include "PlatformSessionManager.h"
#include "VariantArrayMessage.h"

namespace
{

// Client timeouts of resolveSessionId, in milliseconds: for connecting, for the whole map, and for
// each wait for more bytes.
constexpr int ConnectTimeout = 5000;
constexpr int ReceiveTimeout = 10000;
constexpr int ReceivePollInterval = 1000;

}

PlatformSessionManager::PlatformSessionManager(QObject* parent) :
    PlatformSessionManager(configuredMode(), configuredMaximumSessionCount(), parent)
{
}

int PlatformSessionManager::configuredMaximumSessionCount()
{
    return CorlanCore::instance()->configuration()->maximumSessionCount();
}

PlatformSessionManager::PlatformSessionManager(Mode mode, int maximumSessionCount, QObject* parent) :
    QThread(parent),
    m_mode(mode),
    m_maximumSessionCount(maximumSessionCount)
{
    vDebug();
    start();
}

PlatformSessionManager::~PlatformSessionManager()
{
    vDebug();
    // Ends the event loop of run and waits for it, so the server is deleted on its own thread
    // before the members go.
    quit();
    wait();
}

PlatformSessionManager::Mode PlatformSessionManager::configuredMode()
{
    const auto* configuration = CorlanCore::instance()->configuration();
    if (configuration->multiSession()) {
        return Mode::Multi;
    }
    return configuration->activeSession() ? Mode::Active : Mode::Local;
}

PlatformSessionManager::SessionId PlatformSessionManager::openSession(const PlatformSessionId& platformSessionId)
{
    QMutexLocker locker(&m_mutex);

    QList<SessionId> taken;
    for (const auto& value : std::as_const(m_sessions)) {
        taken.append(value.toInt());
    }

    // The lowest free id wins: with 0 and 2 taken and a maximum of 4, the session gets 1; with 0
    // to 3 taken it gets InvalidSessionId. An id this platform session already holds also counts
    // as taken, and its entry is then overwritten.
    for (SessionId id = 0; id < m_maximumSessionCount; ++id) {
        if (!taken.contains(id)) {
            vDebug() << "Opening session" << id << "for platform session" << platformSessionId;
            m_sessions[platformSessionId] = id;
            return id;
        }
    }

    vWarning() << "Failed to allocate session for platform session" << platformSessionId;
    return InvalidSessionId;
}

void PlatformSessionManager::closeSession(const PlatformSessionId& platformSessionId)
{
    QMutexLocker locker(&m_mutex);
    // An unknown platform session is harmless: take gives an empty value, which logs as 0.
    const auto id = m_sessions.take(platformSessionId).toInt();
    vDebug() << "Closing session" << id << "for platform session" << platformSessionId;
}

PlatformSessionManager::SessionMap PlatformSessionManager::sessionMap() const
{
    QMutexLocker locker(&m_mutex);
    return m_sessions;
}

void PlatformSessionManager::run()
{
    QLocalServer* server = nullptr;
    if (m_mode == Mode::Multi) {
        // Created here so that it belongs to this thread and its event loop. World access lets the
        // servers of every user connect.
        server = new QLocalServer;
        server->setSocketOptions(QLocalServer::WorldAccessOption);
        LocalSocketPeer::listen(*server, QLatin1String(ServerName));
        connect(server, &QLocalServer::newConnection, server, [this, server]() {
            while (auto* socket = server->nextPendingConnection()) {
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                {
                    QMutexLocker locker(&m_mutex);
                    // Written under the mutex because openSession may change the map from another
                    // thread.
                    VariantArrayMessage(socket).write(m_sessions).send();
                }
                socket->flush();
                socket->disconnectFromServer();
            }
        });
    }

    exec();

    delete server;
}

PlatformSessionManager::SessionId PlatformSessionManager::resolveSessionId(const PlatformSessionId& platformSessionId)
{
    // Without a core, the caller is treated as a server; the service itself always uses id 0.
    const auto component = CorlanCore::instance() ? CorlanCore::instance()->component() : CorlanCore::Component::Server;
    if (component == CorlanCore::Component::Service) {
        return 0;
    }

    QLocalSocket socket;
    socket.connectToServer(QLatin1String(ServerName), QLocalSocket::ReadOnly);
    if (!socket.waitForConnected(ConnectTimeout)) {
        if (component != CorlanCore::Component::CLI && component != CorlanCore::Component::Configurator) {
            vCritical() << "could not read session map";
        }
        return InvalidSessionId;
    }
    // Ids from a listener of another user would put this server on ports of someone's choice.
    if (!LocalSocketPeer::isTrusted(socket)) {
        vCritical() << "the session map is served by another user";
        return InvalidSessionId;
    }

    VariantArrayMessage message(&socket);
    QElapsedTimer timer;
    timer.start();
    while (!message.isReadyForReceive()) {
        if (timer.elapsed() >= ReceiveTimeout || socket.state() == QLocalSocket::UnconnectedState) {
            break;
        }
        socket.waitForReadyRead(ReceivePollInterval);
    }
    if (!message.isReadyForReceive()) {
        vCritical() << "could not receive session map";
        return InvalidSessionId;
    }

    message.receive();
    // An unknown platform session yields InvalidSessionId.
    return message.read().toMap().value(platformSessionId, InvalidSessionId).toInt();
}
