#include <optional>

#include <QDeadlineTimer>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FeatureWorkerManager.h"
#include "Filesystem.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "Random.h"

namespace
{

// What a worker reads from its standard input: the token and a line end.
QByteArray standardInputData(const crypto::SecureArray& token)
{
    return token.toByteArray() + '\n';
}

// A worker reaches its server at the worker port plus the server's session id. The worker is told
// that id rather than left to find it: a session worker gets the environment of the user's session,
// and with one user in several sessions any of them might be taken for its own.
QString sessionIdVariable()
{
    return CorlanCore::sessionIdEnvironmentVariable();
}

QString sessionIdValue()
{
    return QString::number(CorlanCore::instance()->sessionId());
}

// Writes what waits for a connected worker, in order.
void flushPendingMessages(QList<FeatureMessage>& pendingMessages, QTcpSocket* socket)
{
    for (const auto& message : std::as_const(pendingMessages)) {
        message.sendPlain(socket);
    }
    pendingMessages.clear();
}

// A worker told to end ends itself; one still there after the grace period is ended. The timer goes
// with the process object, which is deleted once the process has finished.
void endAfterGracePeriod(QProcess* process, int gracePeriod)
{
    QTimer::singleShot(gracePeriod, process, [process]() {
        process->terminate();
        process->kill();
    });
}

}

FeatureWorkerManager::FeatureWorkerManager(CorlanServerInterface& server, QObject* parent) :
    QObject(parent),
    m_server(server),
    m_tcpServer(this)
{
    connect(&m_tcpServer, &QTcpServer::newConnection, this, &FeatureWorkerManager::acceptConnection);

    const auto core = CorlanCore::instance();
    const auto port = quint16(core->configuration()->featureWorkerManagerPort() + core->sessionId());

    // The owner checks isListening() and gives up in order; nothing here ends the process.
    if (!m_tcpServer.listen(QHostAddress::LocalHost, port)) {
        vCritical() << "can't listen at port" << port << m_tcpServer.errorString();
    }

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &FeatureWorkerManager::sendPendingMessages);
    timer->start(SendPendingMessagesInterval);
}

FeatureWorkerManager::~FeatureWorkerManager()
{
    m_tcpServer.close();

    const auto featureUids = m_workers.keys();
    for (const auto& featureUid : featureUids) {
        stopWorker(featureUid);
    }

    endManagedProcesses();

    // A worker that connected after it was stopped leaves its socket behind; it closes with the
    // children, after the worker table is gone, and must not come back here then.
    const auto sockets = findChildren<QTcpSocket*>();
    for (auto* socket : sockets) {
        socket->disconnect(this);
    }
}

void FeatureWorkerManager::endManagedProcesses()
{
    // The grace timers of stopped workers die with their process objects, and no event loop runs
    // them any more: every managed worker still running, stopped earlier or just now, ends here
    // so that none outlives the server. All share one grace period.
    QList<QProcess*> runningProcesses;
    const auto processes = findChildren<QProcess*>(QString(), Qt::FindDirectChildrenOnly);
    for (auto* process : processes) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            runningProcesses.append(process);
        }
    }

    const QDeadlineTimer gracePeriod(ShutdownGracePeriod);
    for (auto* process : std::as_const(runningProcesses)) {
        if (!process->waitForFinished(int(gracePeriod.remainingTime()))) {
            vWarning() << "killing worker" << process->processId() << "which did not end when asked to";
            process->kill();
            process->waitForFinished(ShutdownGracePeriod);
        }
    }
}

bool FeatureWorkerManager::startManagedSystemWorker(Feature::Uid featureUid)
{
    const auto token = prepareStart(featureUid);
    if (token.isEmpty()) {
        return false;
    }

    // A child of the manager, so that the manager still finds it when it is destroyed.
    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(sessionIdVariable(), sessionIdValue());
    process->setProcessEnvironment(environment);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // A worker that ends before it connected would otherwise stay registered: its feature would
    // read as active and its messages would queue forever.
    connect(process, &QProcess::finished, this, [this, process, featureUid]() {
        dropUnauthenticatedWorker(process);
        Q_EMIT managedWorkerFinished(featureUid);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            vWarning() << "could not start worker program" << process->program() << process->errorString();
            // No finished signal follows a failed start.
            dropUnauthenticatedWorker(process);
            process->deleteLater();
        }
    });

    vDebug() << "Starting managed system worker for feature"
             << CorlanCore::instance()->featureManager()->feature(featureUid).name();

    // Registered before the start, so that a failed start finds the entry it has to drop.
    registerWorker(featureUid, process, token);

    const auto workerProgram = CorlanCore::instance()->filesystem()->workerFilePath();
    const auto featureUidText = featureUid.toString();

    if (qEnvironmentVariableIsSet("CORLAN_VALGRIND_WORKERS")) {
        process->start(QStringLiteral("valgrind"),
                       {QStringLiteral("--error-limit=no"), QStringLiteral("--leak-check=full"),
                        QStringLiteral("--show-leak-kinds=all"),
                        QStringLiteral("--log-file=valgrind-%1.log").arg(featureUid.toString(QUuid::WithoutBraces)),
                        workerProgram, featureUidText});
    } else {
        process->start(workerProgram, {featureUidText});
    }

    // Buffered by the process object until the child runs; nobody waits for the start.
    process->write(standardInputData(token));

    return true;
}

bool FeatureWorkerManager::startUnmanagedSessionWorker(Feature::Uid featureUid)
{
    // A session worker that is late may still come: the new one takes over its token and the
    // messages held for it, and whichever connects first serves the feature.
    std::optional<Worker> overdue;
    {
        QMutexLocker locker(&m_workersMutex);
        const auto it = m_workers.constFind(featureUid);
        if (it != m_workers.cend() && it->overdue) {
            overdue = *it;
        }
    }

    const auto token = prepareStart(featureUid);
    if (token.isEmpty()) {
        return false;
    }
    // Put back as it was when no other worker gets started.
    const auto keepOverdue = [&]() {
        if (overdue) {
            QMutexLocker locker(&m_workersMutex);
            m_workers[featureUid] = *overdue;
        }
    };

    vDebug() << "Starting worker (unmanaged session process) for feature" << featureUid;

    auto* platform = CorlanCore::instance()->platformPlugin();

    const auto currentUser = platform->userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName);
    if (currentUser.isEmpty()) {
        vDebug() << "could not determine current user - probably a console session with logon screen";
        keepOverdue();
        return false;
    }

    // Asked again with every message for the feature: a start that keeps failing alike (the
    // session's user has no account here) is one event, logged once until a start succeeds.
    static QMutex failedStartsMutex;
    static QSet<QString> failedStarts;
    const QString startKey = featureUid.toString() + QLatin1Char('/') + currentUser;

    auto& coreFunctions = platform->coreFunctions();
    if (!coreFunctions.runProgramAsUser(CorlanCore::instance()->filesystem()->workerFilePath(), {featureUid.toString()},
                                        currentUser, coreFunctions.activeDesktopName(), standardInputData(token),
                                        {sessionIdVariable() + QLatin1Char('=') + sessionIdValue()})) {
        QMutexLocker failedStartsLocker(&failedStartsMutex);
        if (!failedStarts.contains(startKey)) {
            failedStarts.insert(startKey);
            vWarning() << "failed to start worker for feature" << featureUid << "as user" << currentUser;
        }
        keepOverdue();
        return false;
    }
    {
        QMutexLocker failedStartsLocker(&failedStartsMutex);
        failedStarts.remove(startKey);
    }

    registerWorker(featureUid, nullptr, token);
    if (overdue) {
        QMutexLocker locker(&m_workersMutex);
        auto& worker = m_workers[featureUid];
        worker.overdueTokens = overdue->overdueTokens;
        worker.overdueTokens.append(overdue->token);
        while (worker.overdueTokens.size() > MaximumOverdueWorkers) {
            worker.overdueTokens.removeFirst();
        }
        worker.pendingMessages = overdue->pendingMessages;
    }

    // The server holds no handle of a session worker: one that ended before it connected (it could
    // not open the session's display, say) would count as running for ever, and every later
    // message for its feature would wait for it.
    QTimer::singleShot(m_sessionWorkerConnectTimeout, this,
                       [this, featureUid, token]() { markSessionWorkerOverdue(featureUid, token); });

    return true;
}

bool FeatureWorkerManager::stopWorker(Feature::Uid featureUid)
{
    if (!isOnManagerThread(featureUid)) {
        return false;
    }

    QMutexLocker locker(&m_workersMutex);

    const auto it = m_workers.find(featureUid);
    if (it == m_workers.end()) {
        return false;
    }

    vDebug() << "Stopping worker for feature" << featureUid;

    if (it->socket) {
        discardSocket(it->socket);
    }

    // A worker ends itself when it loses its connection.
    if (auto* process = it->process.data()) {
        endAfterGracePeriod(process, m_stopGracePeriod);
    }

    m_workers.erase(it);

    return false;
}

void FeatureWorkerManager::retireWorker(Feature::Uid featureUid)
{
    if (!isOnManagerThread(featureUid)) {
        return;
    }

    QMutexLocker locker(&m_workersMutex);

    const auto it = m_workers.find(featureUid);
    if (it == m_workers.end() || !it->authenticated || !it->socket) {
        return;
    }

    flushPendingMessages(it->pendingMessages, it->socket);
    m_retiringSockets.insert(it->socket, featureUid);

    if (auto* process = it->process.data()) {
        endAfterGracePeriod(process, m_stopGracePeriod);
    }

    m_workers.erase(it);
}

bool FeatureWorkerManager::isWorkerRunning(Feature::Uid featureUid)
{
    QMutexLocker locker(&m_workersMutex);
    const auto it = m_workers.constFind(featureUid);
    return it != m_workers.cend() && !it->overdue;
}

void FeatureWorkerManager::sendMessage(const FeatureMessage& message)
{
    QMutexLocker locker(&m_workersMutex);

    const auto it = m_workers.find(message.featureUid());
    if (it == m_workers.end()) {
        vWarning() << "worker does not exist for feature" << message.featureUid();
        return;
    }

    it->pendingMessages.append(message);
    // A session worker that did not connect in time may never come: what waits for it is bounded.
    if (it->overdue && it->pendingMessages.size() > MaximumStartBacklog) {
        it->pendingMessages.removeFirst();
    }
}

void FeatureWorkerManager::sendMessageToManagedSystemWorker(const FeatureMessage& message)
{
    if (!isWorkerRunning(message.featureUid()) && !startManagedSystemWorker(message.featureUid())) {
        vCritical() << "could not start managed system worker";
        return;
    }

    sendMessage(message);
}

void FeatureWorkerManager::sendMessageToUnmanagedSessionWorker(const FeatureMessage& message)
{
    {
        // While a start is being retried, later messages wait behind it instead of trying starts
        // of their own: every connection of a master changes the tray icon's tool tip, and a retry
        // of its own for each would pile up without end while nobody is logged on, each one
        // looking for the user's processes on the server's thread.
        QMutexLocker locker(&m_workersMutex);
        if (m_sessionStartBacklogs.contains(message.featureUid())) {
            holdForSessionWorkerStart(message);
            return;
        }
    }

    if (!isWorkerRunning(message.featureUid()) && !startUnmanagedSessionWorker(message.featureUid())) {
        vDebug() << "User session likely not yet available - retrying worker start";
        holdForSessionWorkerStart(message);
        return;
    }

    sendMessage(message);
}

void FeatureWorkerManager::holdForSessionWorkerStart(const FeatureMessage& message)
{
    QMutexLocker locker(&m_workersMutex);

    const auto featureUid = message.featureUid();
    const auto scheduled = m_sessionStartBacklogs.contains(featureUid);
    auto& backlog = m_sessionStartBacklogs[featureUid];
    // The same message again (a tool tip that did not change) tells the worker nothing new.
    if (!backlog.isEmpty() && backlog.constLast().command() == message.command() &&
        backlog.constLast().arguments() == message.arguments()) {
        return;
    }
    if (backlog.size() >= MaximumStartBacklog) {
        vWarning() << "dropping oldest message held for session worker of feature" << featureUid;
        backlog.removeFirst();
    }
    backlog.append(message);

    if (!scheduled) {
        QTimer::singleShot(SessionWorkerRetryInterval, this, [this, featureUid]() { retrySessionWorkerStart(featureUid); });
    }
}

void FeatureWorkerManager::retrySessionWorkerStart(Feature::Uid featureUid)
{
    if (!isWorkerRunning(featureUid) && !startUnmanagedSessionWorker(featureUid)) {
        vDebug() << "User session likely not yet available - retrying worker start";
        QTimer::singleShot(SessionWorkerRetryInterval, this, [this, featureUid]() { retrySessionWorkerStart(featureUid); });
        return;
    }

    QList<FeatureMessage> backlog;
    {
        QMutexLocker locker(&m_workersMutex);
        backlog = m_sessionStartBacklogs.take(featureUid);
    }
    for (const auto& message : std::as_const(backlog)) {
        sendMessage(message);
    }
}

bool FeatureWorkerManager::isOnManagerThread(Feature::Uid featureUid) const
{
    if (QThread::currentThread() != thread()) {
        vCritical() << "thread mismatch for feature" << featureUid;
        return false;
    }

    return true;
}

void FeatureWorkerManager::registerWorker(Feature::Uid featureUid, QProcess* process, const crypto::SecureArray& token)
{
    QMutexLocker locker(&m_workersMutex);

    Worker worker;
    worker.process = process;
    worker.token = token;
    m_workers[featureUid] = worker;
}

void FeatureWorkerManager::dropUnauthenticatedWorker(QProcess* process)
{
    QMutexLocker locker(&m_workersMutex);

    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->process == process && !it->authenticated) {
            vWarning() << "dropping worker for feature" << it.key() << "that ended before it connected";
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void FeatureWorkerManager::markSessionWorkerOverdue(Feature::Uid featureUid, const crypto::SecureArray& token)
{
    QMutexLocker locker(&m_workersMutex);

    const auto it = m_workers.find(featureUid);
    if (it == m_workers.end() || it->authenticated || it->process || it->token != token) {
        return;
    }
    vWarning() << "session worker for feature" << featureUid << "did not connect within"
               << m_sessionWorkerConnectTimeout << "ms - the next message for it starts another";
    it->overdue = true;
    // Held for whichever worker of the feature connects, up to the limit of a start's backlog.
    while (it->pendingMessages.size() > MaximumStartBacklog) {
        it->pendingMessages.removeFirst();
    }
}

void FeatureWorkerManager::acceptConnection()
{
    while (auto* socket = m_tcpServer.nextPendingConnection()) {
        vDebug() << "new connection from worker at" << socket->peerPort();

        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { processConnection(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { closeConnection(socket); });
    }
}

void FeatureWorkerManager::processConnection(QTcpSocket* socket)
{
    while (FeatureMessage::isReadyForReceive(socket)) {
        FeatureMessage message;
        if (!message.receive(socket)) {
            return;
        }

        QMutexLocker locker(&m_workersMutex);

        if (const auto retiring = m_retiringSockets.constFind(socket); retiring != m_retiringSockets.cend()) {
            const bool ownFeature = retiring.value() == message.featureUid();
            locker.unlock();
            if (ownFeature && message.command() >= 0) {
                CorlanCore::instance()->featureManager()->handleFeatureMessageFromWorker(m_server, message);
            }
            continue;
        }

        const auto it = m_workers.find(message.featureUid());
        if (it == m_workers.end()) {
            locker.unlock();
            vCritical() << "got data from non-existing worker!" << message.featureUid();
            continue;
        }

        if (it->socket) {
            if (it->authenticated && it->socket == socket) {
                locker.unlock();
                if (message.command() >= 0) {
                    CorlanCore::instance()->featureManager()->handleFeatureMessageFromWorker(m_server, message);
                }
                continue;
            }

            locker.unlock();
            vCritical() << "rejecting message from unauthenticated socket for" << message.featureUid();
            closeConnection(socket);
            return;
        }

        const crypto::SecureArray offeredToken(message.argument(MessageArgument::AuthToken).toByteArray());
        if (message.command() == FeatureMessage::InitCommand &&
            (it->token == offeredToken || it->overdueTokens.contains(offeredToken))) {
            vDebug() << "worker at" << socket->peerPort() << "authenticated successfully";

            it->socket = socket;
            it->authenticated = true;
            it->overdue = false;
            it->overdueTokens.clear();

            // Messages queued while the worker was starting go out now rather than with the next tick.
            sendPendingMessages();
            continue;
        }

        vCritical() << "worker at" << socket->peerPort() << "failed to authenticate - closing connection";
        closeConnection(socket);
        return;
    }
}

void FeatureWorkerManager::closeConnection(QTcpSocket* socket)
{
    QMutexLocker locker(&m_workersMutex);

    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->socket == socket) {
            vDebug() << "removing worker after socket has been closed";
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
    m_retiringSockets.remove(socket);

    discardSocket(socket);
}

void FeatureWorkerManager::discardSocket(QTcpSocket* socket)
{
    // Neither may its closing come back through closeConnection() nor may data behind a refused
    // message still be read and taken for a first message.
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

void FeatureWorkerManager::sendPendingMessages()
{
    QMutexLocker locker(&m_workersMutex);

    for (auto& worker : m_workers) {
        if (worker.socket) {
            flushPendingMessages(worker.pendingMessages, worker.socket);
        }
    }
}

// A new worker replaces whatever ran for the feature before; the token it will authenticate with,
// or empty when it must not start.
crypto::SecureArray FeatureWorkerManager::prepareStart(Feature::Uid featureUid)
{
    if (!isOnManagerThread(featureUid)) {
        return {};
    }

    stopWorker(featureUid);

    return makeToken();
}

crypto::SecureArray FeatureWorkerManager::makeToken()
{
    const crypto::SecureArray randomBytes(crypto::Random::bytes(TokenLength));
    if (randomBytes.size() != TokenLength) {
        vCritical() << "could not make a worker token";
        return {};
    }

    return QByteArray::fromRawData(randomBytes.constData(), randomBytes.size()).toBase64();
}
