#include <QDateTime>
#include <QEventLoop>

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

}

HttpApiController::Response HttpApiController::getAuthenticationMethods(const Request& request, const QString& host)
{
    Q_UNUSED(request)

    countApiRequest();

    const auto timeout = m_configuration.connectionAuthenticationTimeout() * 1000;

    auto* proxy = new HttpApiAuthenticationProxy(m_configuration);
    // Chosen before the computer is asked, so its authentication ends as soon as the offer is known.
    proxy->setCredentials(HttpApiAuthenticationProxy::QueryOnlyMethod, {});
    // Never published, but made and ended on the worker thread like every connection: a connection
    // needs an event loop in its thread to end cleanly.
    const auto connection = makeSharedConnection(host, proxy);

    if (!waitForOffer(*proxy, timeout)) {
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

    auto* proxy = new HttpApiAuthenticationProxy(m_configuration);
    const auto connection = makeSharedConnection(host, proxy);
    const auto& controlInterface = connection->controlInterface();

    if (!waitForOffer(*proxy, timeout)) {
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
        if (state == ComputerControlInterface::State::AuthenticationFailed) {
            eventLoop.exit(1);
        } else if (state == ComputerControlInterface::State::Connected) {
            eventLoop.exit(0);
        }
    };
    connect(controlInterface.get(), &ComputerControlInterface::stateChanged, &eventLoop, checkState);

    if (!proxy->setCredentials(methodUid, request.data.value(keyName(Key::Credentials)).toMap())) {
        return Response(Error::InvalidCredentials);
    }

    timer.start(timeout);
    // A state reached before the loop runs is seen by this queued look.
    QMetaObject::invokeMethod(&eventLoop, checkState, Qt::QueuedConnection);
    if (eventLoop.exec() != 0) {
        return Response(Error::AuthenticationFailed);
    }

    const auto lifetime = m_configuration.connectionLifetime();
    publishConnection(connectionUid, connection);

    return QVariantMap{{QStringLiteral("connection-uid"), uidText(connectionUid)},
                       {keyName(Key::ValidUntil), QDateTime::currentSecsSinceEpoch() + qint64(lifetime) * 3600}};
}
