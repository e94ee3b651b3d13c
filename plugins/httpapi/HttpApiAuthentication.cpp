#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QScopeGuard>

#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "HttpApiAuthenticationProxy.h"
#include "HttpApiConfiguration.h"
#include "HttpApiConnection.h"
#include "HttpApiController.h"

namespace
{

// The computer's offer arrived or the connection found it invalid: false after the time-out.
bool waitForOffer(HttpApiAuthenticationProxy& proxy, int timeout)
{
    return proxy.waitForAuthenticationTypes(timeout) || proxy.isAborted();
}

QString uidText(QUuid uid)
{
    return uid.toString(QUuid::WithoutBraces);
}

QString laneHost(const QString& host)
{
    return host.isEmpty() ? QStringLiteral("localhost") : host.toLower();
}

int remaining(const QDeadlineTimer& deadline)
{
    return int(qMax<qint64>(0, deadline.remainingTime()));
}

// The computer's connection ended before its offer: it turned this one away or is not there.
QString connectionLostDetails()
{
    return QStringLiteral("The computer refused or closed the connection");
}

}

bool HttpApiController::HandshakeLanes::acquire(const QString& host, int timeout)
{
    const QDeadlineTimer deadline(timeout);
    QMutexLocker locker(&m_mutex);
    const auto ticket = m_nextTicket++;
    m_hosts[host].waiting.append(ticket);
    for (;;) {
        auto& entry = m_hosts[host];
        const auto position = entry.waiting.indexOf(ticket);
        if (position < LanesPerHost - entry.active) {
            entry.waiting.removeAt(position);
            ++entry.active;
            return true;
        }
        if (!m_condition.wait(&m_mutex, deadline)) {
            auto& timedOut = m_hosts[host];
            timedOut.waiting.removeOne(ticket);
            if (timedOut.active == 0 && timedOut.waiting.isEmpty()) {
                m_hosts.remove(host);
            }
            // Those behind it moved up.
            m_condition.wakeAll();
            return false;
        }
    }
}

void HttpApiController::HandshakeLanes::release(const QString& host)
{
    {
        QMutexLocker locker(&m_mutex);
        auto& entry = m_hosts[host];
        entry.active = qMax(0, entry.active - 1);
        if (entry.active == 0 && entry.waiting.isEmpty()) {
            m_hosts.remove(host);
        }
    }
    m_condition.wakeAll();
}

HttpApiController::HandshakeLane::HandshakeLane(HandshakeLanes& lanes, const QString& host, int timeout) :
    m_lanes(lanes),
    m_host(laneHost(host)),
    m_held(lanes.acquire(m_host, timeout))
{
}

HttpApiController::HandshakeLane::~HandshakeLane()
{
    release();
}

void HttpApiController::HandshakeLane::release()
{
    if (m_held) {
        m_held = false;
        m_lanes.release(m_host);
    }
}

HttpApiController::Response HttpApiController::getAuthenticationMethods(const Request& request, const QString& host)
{
    Q_UNUSED(request)

    countApiRequest();

    const QDeadlineTimer deadline(m_configuration.connectionAuthenticationTimeout() * 1000);
    HandshakeLane lane(m_handshakeLanes, host, remaining(deadline));
    if (!lane.isHeld()) {
        vWarning() << "waiting for authentication methods timed out";
        return Response(Error::ConnectionTimedOut);
    }

    auto* proxy = new HttpApiAuthenticationProxy(m_configuration);
    // Chosen before the computer is asked, so its authentication ends as soon as the offer is known.
    proxy->setCredentials(HttpApiAuthenticationProxy::QueryOnlyMethod, {});
    // Never published, but made and ended on the worker thread like every connection: a connection
    // needs an event loop in its thread to end cleanly.
    const auto connection = makeSharedConnection(host, proxy);

    if (!waitForOffer(*proxy, remaining(deadline))) {
        if (proxy->isConnectionLost()) {
            return Response(Error::ConnectionTimedOut, connectionLostDetails());
        }
        vWarning() << "waiting for authentication methods timed out";
        return Response(Error::ConnectionTimedOut);
    }
    if (proxy->isAborted()) {
        return Response(Error::ProtocolMismatch);
    }

    QVariantList methods;
    for (const auto& method : proxy->availableMethods()) {
        methods.append(uidText(method));
    }
    return QVariantMap{{keyName(Key::Methods), methods}};
}

HttpApiController::Response HttpApiController::performAuthentication(const Request& request, const QString& host)
{
    countApiRequest();

    if (!m_configuration.httpsEnabled() && !request.peerAddress.isLoopback()) {
        return Response(Error::InvalidData, QStringLiteral("HTTPS required"));
    }

    QUuid connectionUid;
    {
        QReadLocker locker(&m_connectionsLock);
        if (m_connections.size() + m_authenticationsInFlight.loadAcquire() >= m_configuration.connectionLimit()) {
            return Response(Error::ConnectionLimitReached);
        }

        const auto methodUid = QUuid::fromString(request.data.value(keyName(Key::Method)).toString());
        if (methodUid.isNull()) {
            return Response(Error::InvalidData);
        }

        do {
            connectionUid = QUuid::createUuid();
        } while (m_connections.contains(connectionUid));

        m_authenticationsInFlight.fetchAndAddOrdered(1);
    }

    const auto response = authenticate(request, host, connectionUid);
    m_authenticationsInFlight.fetchAndSubOrdered(1);
    return response;
}

HttpApiController::Response HttpApiController::authenticate(const Request& request, const QString& host,
                                                            QUuid connectionUid)
{
    const auto timeout = m_configuration.connectionAuthenticationTimeout() * 1000;
    const auto methodUid = QUuid::fromString(request.data.value(keyName(Key::Method)).toString());

    // What can be refused without the computer is refused before it is asked: a request without
    // valid credentials takes no part in its handshakes. No computer offers other methods.
    if (methodUid != HttpApiAuthenticationProxy::KeyFileMethod && methodUid != HttpApiAuthenticationProxy::LogonMethod) {
        return Response(Error::AuthMethodNotAvailable);
    }
    AuthenticationCredentials credentials;
    if (!HttpApiAuthenticationProxy::makeCredentials(methodUid, request.data.value(keyName(Key::Credentials)).toMap(),
                                                     credentials)) {
        return Response(Error::InvalidCredentials);
    }

    const QDeadlineTimer deadline(timeout);
    HandshakeLane lane(m_handshakeLanes, host, remaining(deadline));
    if (!lane.isHeld()) {
        vWarning() << "waiting for authentication methods timed out";
        return Response(Error::ConnectionTimedOut);
    }

    auto* proxy = new HttpApiAuthenticationProxy(m_configuration);
    const auto connection = makeSharedConnection(host, proxy);
    const auto& controlInterface = connection->controlInterface();
    // Every way out that did not hand the credentials over ends the computer's handshake now.
    // Declared after the connection, so it runs while the connection, which owns the proxy, lives.
    const auto withdrawCredentials = qScopeGuard([proxy]() { proxy->withdraw(); });

    if (!waitForOffer(*proxy, remaining(deadline))) {
        if (proxy->isConnectionLost()) {
            return Response(Error::ConnectionTimedOut, connectionLostDetails());
        }
        vWarning() << "waiting for authentication methods timed out";
        return Response(Error::ConnectionTimedOut);
    }
    if (proxy->isAborted()) {
        return Response(Error::ProtocolMismatch);
    }
    if (!proxy->availableMethods().contains(methodUid)) {
        return Response(Error::AuthMethodNotAvailable);
    }

    // Armed before the credentials are handed over, so a quick answer is not missed.
    QEventLoop eventLoop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &eventLoop, [&eventLoop]() { eventLoop.exit(2); });
    const auto checkState = [&eventLoop, &controlInterface]() {
        // The connection's thread changes the state under the interface's lock.
        controlInterface->lock();
        const auto state = controlInterface->state();
        controlInterface->unlock();
        // Whatever ends the attempt ends the wait: a refusal, a closed or a failed connection. Not
        // "disconnected": the interface says so until it has heard of the connection's first state.
        if (state == ComputerControlInterface::State::Connected) {
            eventLoop.exit(0);
        } else if (state != ComputerControlInterface::State::Disconnected && CorlanConnection::isFailureState(state)) {
            eventLoop.exit(1);
        }
    };
    connect(controlInterface.get(), &ComputerControlInterface::stateChanged, &eventLoop, checkState);

    proxy->selectMethod(methodUid, credentials);

    timer.start(timeout);
    // A state reached before the loop runs is seen by this queued look.
    QMetaObject::invokeMethod(&eventLoop, checkState, Qt::QueuedConnection);
    const auto result = eventLoop.exec();
    lane.release();
    if (result != 0) {
        return Response(Error::AuthenticationFailed);
    }

    const auto lifetime = m_configuration.connectionLifetime();
    publishConnection(connectionUid, connection);

    return QVariantMap{{QStringLiteral("connection-uid"), uidText(connectionUid)},
                       {keyName(Key::ValidUntil), QDateTime::currentSecsSinceEpoch() + qint64(lifetime) * 3600}};
}
