/*
 * Runs the HTTP API's operations against a table of connections keyed by uid, plus one worker
 * thread where connections are created, have their timers started and restarted, and are normally
 * destroyed. Request threads find a connection under a read-write lock. Anything its objects must
 * do is sent to the worker thread through blocking queued calls, and each shared pointer handed
 * out carries a deleter that sends the destruction there too. Published connections expire when
 * their idle or lifetime timer fires. Atomic counters of requests and framebuffer updates become
 * per-second rates on a periodic timer and are shown, with each connection's state, in HTML
 * fragments.
 */
#include <QCryptographicHash>
#include <QMetaEnum>

#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "HttpApiAuthenticationProxy.h"
#include "HttpApiConfiguration.h"
#include "HttpApiConnection.h"
#include "HttpApiController.h"

// The worker object is created without a parent because Qt refuses to move an object that has a
// parent to another thread.
HttpApiController::HttpApiController(const HttpApiConfiguration& configuration, QObject* parent) :
    QObject(parent),
    m_configuration(configuration),
    m_worker(new QObject)
{
    m_statisticsTimer.setParent(this);
    // Every StatisticsInterval milliseconds (10 s) the counters are turned into rates by
    // updateStatistics.
    connect(&m_statisticsTimer, &QTimer::timeout, this, &HttpApiController::updateStatistics);
    m_statisticsTimer.start(StatisticsInterval);

    m_workerThread.setObjectName(QStringLiteral("HttpApiController Worker"));
    m_workerThread.start();
    // From here on, queued calls to m_worker run on m_workerThread, which is what
    // runInWorkerThread and postToWorkerThread rely on.
    m_worker->moveToThread(&m_workerThread);
}

HttpApiController::~HttpApiController()
{
    {
        QWriteLocker locker(&m_connectionsLock);
        // Destruction of the connections is posted to the worker thread.
        m_connections.clear();
    }

    // Queued after those destructions, so the thread ends only once they have run, and once the
    // connections they gave up have ended and been deleted by it, their owner.
    postToWorkerThread([this]() {
        VncConnection::finishOwn();
        m_workerThread.quit();
    });
    // Blocks until the queued quit has run, so every posted deletion has finished before the
    // controller's members go away.
    m_workerThread.wait();
    // The thread has ended, so the worker object is deleted here on the destructing thread.
    delete m_worker;
    m_worker = nullptr;
}

void HttpApiController::runInWorkerThread(const std::function<void()>& function)
{
    // A blocking queued call made from the worker thread itself would wait for its own event loop
    // and never return.
    Q_ASSERT(QThread::currentThread() != &m_workerThread);
    // The caller waits until the function has run on the worker thread, so references it captures
    // stay valid for the whole call.
    QMetaObject::invokeMethod(m_worker, function, Qt::BlockingQueuedConnection);
}

void HttpApiController::postToWorkerThread(const std::function<void()>& function)
{
    // Returns at once; the function runs later, in posting order, on the worker thread.
    QMetaObject::invokeMethod(m_worker, function, Qt::QueuedConnection);
}

QSharedPointer<HttpApiConnection> HttpApiController::makeSharedConnection(
    const QString& host, HttpApiAuthenticationProxy* authenticationProxy)
{
    HttpApiConnection* connection = nullptr;
    // Creating the connection on the worker thread gives it, and the objects it creates, that
    // thread's affinity; the captured locals are safe because the call blocks.
    runInWorkerThread([&]() {
        // An empty host falls back to the local machine.
        connection = new HttpApiConnection(host.isEmpty() ? QStringLiteral("localhost") : host);
        // Without an authentication proxy the control interface is not started here, and the
        // connection is only built.
        if (authenticationProxy) {
            const auto& controlInterface = connection->controlInterface();
            controlInterface->start(QSize(-1, -1), ComputerControlInterface::UpdateMode::MonitoringNoPing,
                                    authenticationProxy);
            if (controlInterface->connection()) {
                controlInterface->connection()->vncConnection()->setControlFlag(
                    VncConnection::ControlFlag::PresentCompleteFrames, true);
            }
        }
    });

    // The custom deleter means whichever thread drops the last reference, the delete goes through
    // deleteConnection rather than happening in place.
    return QSharedPointer<HttpApiConnection>(connection,
                                             [this](HttpApiConnection* object) { deleteConnection(object); });
}

void HttpApiController::deleteConnection(HttpApiConnection* connection)
{
    // The object is deleted directly when already on the worker thread, or once that thread has
    // stopped and there is no event loop to post to.
    if (m_workerThread.isRunning() && QThread::currentThread() != &m_workerThread) {
        postToWorkerThread([connection]() { delete connection; });
    } else {
        delete connection;
    }
}

QByteArray HttpApiController::headerValue(const Request& request, const QByteArray& name)
{
    // The first header whose name matches case-insensitively wins, and a missing header gives an
    // empty array.
    for (const auto& header : request.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return header.second;
        }
    }
    return {};
}

QString HttpApiController::errorString(Error error)
{
    switch (error) {
    // NoError falls through to the empty string at the end.
    case Error::NoError: break;
    case Error::InvalidData: return QStringLiteral("Invalid data");
    case Error::InvalidConnection: return QStringLiteral("Invalid connection");
    case Error::InvalidFeature: return QStringLiteral("Invalid feature");
    case Error::InvalidCredentials: return QStringLiteral("Invalid or incomplete credentials");
    case Error::AuthMethodNotAvailable: return QStringLiteral("Authentication method not offered by server");
    case Error::AuthenticationFailed: return QStringLiteral("Authentication failed");
    case Error::ConnectionLimitReached: return QStringLiteral("Limit for maximum number of connections reached");
    case Error::ConnectionTimedOut: return QStringLiteral("Connection timed out");
    case Error::UnsupportedImageFormat: return QStringLiteral("Unsupported image format");
    case Error::FramebufferNotAvailable: return QStringLiteral("Framebuffer not yet available");
    case Error::FramebufferEncodingError: return QStringLiteral("Framebuffer encoding error");
    case Error::ProtocolMismatch: return QStringLiteral("Protocol mismatch error");
    }
    return {};
}

QString HttpApiController::keyName(Key key)
{
    // valueToKey gives null for a number outside the enum, which is answered with an empty string.
    const auto* name = QMetaEnum::fromType<Key>().valueToKey(int(key));
    if (name == nullptr) {
        return {};
    }
    auto text = QString::fromLatin1(name);
    // Only the first letter is lowered: Key::SessionClientAddress gives "sessionClientAddress".
    text[0] = text[0].toLower();
    return text;
}

QString HttpApiController::connectionDigest(QUuid connectionUid)
{
    // The SHA-256 hex digest of the uid text is cut to its first 8 hex characters, i.e. 4 bytes of
    // the hash.
    return QString::fromLatin1(
        QCryptographicHash::hash(connectionUid.toByteArray(QUuid::WithoutBraces), QCryptographicHash::Sha256)
            .toHex()
            .left(8));
}

HttpApiController::Response HttpApiController::closeConnection(const Request& request, const QString& host)
{
    Q_UNUSED(host)

    countApiRequest();

    // The check also restarts the connection's idle timer, so an expired or unknown uid is
    // answered before anything is removed.
    const auto check = checkConnection(request);
    if (check.error != Error::NoError) {
        return check;
    }

    // The header is read again because checkConnection only reports an error, not the uid it
    // found.
    removeConnection(QUuid::fromString(QString::fromUtf8(headerValue(request, "Connection-Uid"))));
    return {};
}

HttpApiController::Response HttpApiController::debugSleep(const Request& request, const int& seconds)
{
    Q_UNUSED(request)

    countApiRequest();
    // Negative counts are clamped to 0; the request thread is blocked for the whole sleep.
    QThread::sleep(std::max(seconds, 0));
    return {};
}

HttpApiController::Response HttpApiController::checkConnection(const Request& request)
{
    // A missing or malformed header parses to a null uid, which no table entry can match.
    const auto connectionUid = QUuid::fromString(QString::fromUtf8(headerValue(request, "Connection-Uid")));

    QSharedPointer<HttpApiConnection> connection;
    // The copied shared pointer keeps the connection alive after the read lock is released, even
    // if it is removed meanwhile.
    if (!connectionUid.isNull()) {
        QReadLocker locker(&m_connectionsLock);
        connection = m_connections.value(connectionUid);
    }
    // Unknown uids are answered without a trip to the worker thread.
    if (connection.isNull()) {
        return Response(Error::InvalidConnection);
    }

    // The timer lives on the worker thread. It is restarted without the interface's lock: a request
    // holding that lock may itself be waiting for the worker thread.
    auto* idleTimer = connection->idleTimer();
    // start() without an argument reuses the interval set in publishConnection, so the idle period
    // begins again from now.
    runInWorkerThread([idleTimer]() { idleTimer->start(); });

    return {};
}

QSharedPointer<HttpApiConnection> HttpApiController::lookupConnection(const Request& request)
{
    const auto connectionUid = QUuid::fromString(QString::fromUtf8(headerValue(request, "Connection-Uid")));

    QReadLocker locker(&m_connectionsLock);
    // The interface is locked before the table's read lock is released, so the connection handed
    // back is still the one the table held.
    auto connection = connectionUid.isNull() ? QSharedPointer<HttpApiConnection>() : m_connections.value(connectionUid);
    if (connection) {
        // A null result takes no lock, and the caller has nothing to unlock.
        connection->controlInterface()->lock();
    }
    return connection;
}

QSharedPointer<HttpApiConnection> HttpApiController::connectionForRequest(const Request& request, Response& error)
{
    countApiRequest();

    // Counted once here; checkConnection does not count on its own.
    error = checkConnection(request);
    if (error.error != Error::NoError) {
        return {};
    }

    // The connection can be removed between the check and this lookup, for example by an expiring
    // timer, so the lookup is tested again.
    auto connection = lookupConnection(request);
    if (connection.isNull()) {
        error = Response(Error::InvalidConnection);
    }
    return connection;
}

void HttpApiController::publishConnection(QUuid connectionUid, const QSharedPointer<HttpApiConnection>& connection)
{
    const auto& controlInterface = connection->controlInterface();

    // Lookups lock the interface, so a request finding the new entry waits until the timers are
    // connected and the interval values are read.
    controlInterface->lock();
    {
        QWriteLocker locker(&m_connectionsLock);
        m_connections.insert(connectionUid, connection);
    }

    // These connections target this controller's thread, so timeouts on the worker thread arrive
    // as queued calls, and framebuffer updates only bump an atomic counter.
    connect(controlInterface.get(), &ComputerControlInterface::framebufferUpdated, this,
            [this]() { m_framebufferUpdates.fetchAndAddRelaxed(1); });
    connect(connection->idleTimer(), &QTimer::timeout, this,
            [this, connectionUid]() { expireConnection(connectionUid, "idle time exceeded for connection"); });
    connect(connection->lifetimeTimer(), &QTimer::timeout, this,
            [this, connectionUid]() { expireConnection(connectionUid, "lifetime exceeded for connection"); });

    // The timeout is configured in seconds: 60 gives 60000 ms.
    const auto idleInterval = m_configuration.connectionIdleTimeout() * 1000;
    // Lifetime is in hours and is computed in 64 bits: 24 h is 86,400,000 ms, while 1000 h would
    // be 3.6e9 ms and is clamped to the int maximum below.
    const auto lifetimeInterval = qint64(m_configuration.connectionLifetime()) * 3600 * 1000;
    controlInterface->unlock();

    auto* idleTimer = connection->idleTimer();
    auto* lifetimeTimer = connection->lifetimeTimer();
    // The timers live on the worker thread and must be started there; the interface is unlocked
    // first because a request holding its lock may be waiting for that thread.
    runInWorkerThread([=]() {
        idleTimer->start(idleInterval);
        lifetimeTimer->start(int(std::min<qint64>(lifetimeInterval, std::numeric_limits<int>::max())));
    });
}

void HttpApiController::removeConnection(QUuid connectionUid)
{
    QSharedPointer<HttpApiConnection> connection;
    {
        QWriteLocker locker(&m_connectionsLock);
        // take gives a null pointer for an unknown uid, so removing twice has no effect.
        connection = m_connections.take(connectionUid);
    }
    // The last reference may go here, outside the lock; the destruction is posted to the worker.
}

void HttpApiController::expireConnection(QUuid connectionUid, const char* reason)
{
    bool known = false;
    {
        QReadLocker locker(&m_connectionsLock);
        // A timeout queued before the connection was closed finds no entry and logs nothing.
        known = m_connections.contains(connectionUid);
    }
    if (known) {
        vInfo() << reason << connectionDigest(connectionUid);
        removeConnection(connectionUid);
    }
}

HttpApiController::Response HttpApiController::checkFeature(const QString& featureUid) const
{
    const auto feature = CorlanCore::instance()->featureManager()->feature(QUuid::fromString(featureUid));
    // A feature whose flags are all unset counts as unknown.
    return feature.flags() != Feature::Flags() ? Response() : Response(Error::InvalidFeature);
}

int HttpApiController::connectionCount() const
{
    QReadLocker locker(&m_connectionsLock);
    return int(m_connections.size());
}

void HttpApiController::updateStatistics()
{
    const auto step = [](const QAtomicInt& counter, int& last, int& rate) {
        const auto now = counter.loadRelaxed();
        // Integer division truncates: 25 new requests in a 10 s period give a rate of 2.
        rate = (now - last) / (StatisticsInterval / 1000);
        last = now;
    };
    step(m_apiRequests, m_lastApiRequests, m_apiRequestRate);
    step(m_framebufferRequests, m_lastFramebufferRequests, m_framebufferRequestRate);
    step(m_framebufferUpdates, m_lastFramebufferUpdates, m_framebufferUpdateRate);
}

QString HttpApiController::statisticsInformation() const
{
    QReadLocker locker(&m_connectionsLock);

    // The window is the statistics period in seconds, 10 for 10000 ms.
    const auto window = StatisticsInterval / 1000;
    return QStringLiteral("Total API requests: %1 (%2/s in the past %3 s)\n<br/>")
               .arg(apiRequestCount())
               .arg(m_apiRequestRate)
               .arg(window) +
           QStringLiteral("Framebuffer requests: %1 (%2/s in the past %3 s)\n<br/>")
               .arg(framebufferRequestCount())
               .arg(m_framebufferRequestRate)
               .arg(window) +
           QStringLiteral("VNC framebuffer updates: %1 (%2/s in the past %3 s)\n<br/>")
               .arg(framebufferUpdateCount())
               .arg(m_framebufferUpdateRate)
               .arg(window) +
           QStringLiteral("Number of client connections: %1<br/>\n").arg(m_connections.size());
}

QString HttpApiController::connectionsInformation() const
{
    // Each cell is wrapped in the given tag and the cells are joined into one table row.
    const auto row = [](const char* cellTag, const QStringList& cells) {
        QString text;
        for (const auto& cell : cells) {
            text += QStringLiteral("<%1>%2</%1>").arg(QLatin1String(cellTag), cell);
        }
        return QStringLiteral("<tr>%1</tr>\n").arg(text);
    };

    const auto header = row("th", {QStringLiteral("Connection UUID"), QStringLiteral("State"), QStringLiteral("Host"),
                                   QStringLiteral("User"), QStringLiteral("Server version")});

    QString rows;
    // The lock order, table read lock first and then the interface lock, is the same as in
    // lookupConnection.
    QReadLocker locker(&m_connectionsLock);
    for (auto it = m_connections.constBegin(); it != m_connections.constEnd(); ++it) {
        const auto& controlInterface = it.value()->controlInterface();
        controlInterface->lock();
        // Enum values without a name give a null key, which becomes an empty cell.
        const auto state = QString::fromLatin1(
            QMetaEnum::fromType<VncConnection::State>().valueToKey(int(controlInterface->state())));
        const auto version = QString::fromLatin1(QMetaEnum::fromType<CorlanCore::ApplicationVersion>().valueToKey(
            int(controlInterface->serverVersion())));
        // Texts from computers and clients are shown, never interpreted; the uid is a credential.
        rows += row("td", {connectionDigest(it.key()), state, controlInterface->computer().hostAddress().toHtmlEscaped(),
                           controlInterface->userLoginName().toHtmlEscaped(), version});
        // Each interface is held only while its own row is read.
        controlInterface->unlock();
    }

    return QStringLiteral("<table border=\"1\">\n%1%2</table>\n").arg(header, rows);
}
