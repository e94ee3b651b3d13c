/*
 * Runs one VNC client connection in its own thread. run repeats three steps: establish a
 * libvncclient connection, handle messages until stop, restart or failure, then release the client
 * and pause. Other threads steer it through atomic control flags and state, an event queue under
 * its own mutex, and condition variables that wake its waits. Host, port and client live under
 * m_globalMutex. Library callbacks find the object through tagged client data. A process-wide
 * registry lets finishAll and finishOwn stop every connection, and deletion always happens in the
 * owner thread.
 */
#include <rfb/rfbclient.h>

#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformPluginInterface.h"
#include "VncAuthentication.h"
#include "VncConnection.h"
#include "VncEvents.h"

namespace
{

void* tagPointer(int tag)
{
    // The library keys client data by pointer, so each int tag becomes a distinct key without any
    // storage.
    return reinterpret_cast<void*>(static_cast<intptr_t>(tag));
}

struct HostPattern
{
    QRegularExpression expression;
    bool hasPort;
};

const QList<HostPattern>& hostPatterns()
{
    static const QList<HostPattern> patterns{
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("::[fF]{4}:(\\d+.\\d+.\\d+.\\d+)"))), false},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("::[fF]{4}:(\\d+.\\d+.\\d+.\\d+):(\\d+)"))), true},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("\\[::[fF]{4}:(\\d+.\\d+.\\d+.\\d+)\\]:(\\d+)"))), true},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("\\[([0-9a-fA-F:]+)\\]:(\\d+)"))), true},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("([0-9a-fA-F:]+):(\\d{5})")), QRegularExpression::InvertedGreedinessOption), true},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("([^:]+):(\\d+)"))), true},
    };
    return patterns;
}

// Every VncConnection of the process, for finishAll().
QMutex& instancesMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<VncConnection*>& instances()
{
    // Entries are added in the constructor and removed in the destructor, both under
    // instancesMutex.
    static QSet<VncConnection*> set;
    return set;
}

// The kernel's own tolerance for when a timed wait of a thread ends.
constexpr unsigned long DefaultTimerSlackNs = 50000;

// Lets the kernel end the connection thread's waits up to a tenth of the message wait late, never
// less than its default. The 50 ms waits of a room's monitoring connections then end together, one
// timer interrupt for many threads instead of one for each, which roughly halves what their
// wake-ups cost on a virtual machine; the short waits of a connection being watched or controlled
// keep the default.
void tolerateLateWakeUps(unsigned int messageWaitMicroseconds)
{
    // Cached per thread so unchanged slack costs no system call each pass; a failed prctl leaves
    // the cache alone, so the next pass tries again.
    static thread_local unsigned long currentSlack = 0;
    // Slack is in nanoseconds, so 100 per microsecond is a tenth of the wait. A 50 ms wait of
    // 50000 µs gives 5 ms, and 500 µs stays at the 50 µs default.
    const auto slack = std::max(DefaultTimerSlackNs, messageWaitMicroseconds * 100UL);
    if (slack != currentSlack && prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) == 0) {
        currentSlack = slack;
    }
}

}

VncConnection::VncConnection(QObject* parent) :
    QThread(parent),
    m_defaultPort(CorlanCore::instance()->configuration()->corlanServerPort())
{
    {
        QMutexLocker locker(&instancesMutex());
        // Registered first, so finishAll also reaches connections that were never started.
        instances().insert(this);
    }

    const auto& config = *CorlanCore::instance()->configuration();
    // Without custom settings the members keep the values they were initialised with.
    if (config.useCustomSettings()) {
        m_threadTerminationTimeout = config.threadTerminationTimeout();
        m_connectTimeout = config.connectTimeout();
        m_readTimeout = config.readTimeout();
        m_connectionRetryInterval = config.connectionRetryInterval();
        m_messageWaitTimeout = config.messageWaitTimeout();
        m_initialFramebufferUpdateTimeout = config.initialFramebufferUpdateTimeout();
        m_framebufferUpdateTimeout = config.framebufferUpdateTimeout();
        m_socketKeepaliveIdleTime = config.socketKeepaliveIdleTime();
        m_socketKeepaliveInterval = config.socketKeepaliveInterval();
        m_socketKeepaliveCount = config.socketKeepaliveCount();
    }

    // A connection given up is deleted by the thread that owns the object, never by the one that
    // happens to notice its end: the owner may still be using it in that very moment.
    connect(
        this, &QThread::finished, this,
        [this]() {
            if (isControlFlagSet(ControlFlag::DeleteWhenFinished)) {
                deleteLater();
            }
        },
        Qt::QueuedConnection);
}

VncConnection::~VncConnection()
{
    {
        QMutexLocker locker(&instancesMutex());
        instances().remove(this);
    }

    // Removed from the registry before this point, so finish no longer sees the object while it
    // shuts down.
    if (isRunning()) {
        vWarning() << "Waiting for VNC connection thread to finish.";
        stop();
        {
            // A read or write blocking in the library returns at once once the socket is shut
            // down; an attempt still in the handshake ends within the connect and read timeouts.
            QMutexLocker locker(&m_globalMutex);
            // The socket is shut down only once the handshake has succeeded; before that the
            // client still belongs to the thread alone.
            if (m_client && m_clientEstablished) {
                ::shutdown(m_client->sock, SHUT_RDWR);
            }
        }
        // After the termination timeout the destructor warns and waits on without limit, because
        // freeing the object under a live thread is not an option.
        if (!wait(QDeadlineTimer(m_threadTerminationTimeout))) {
            vWarning() << "VNC connection thread still busy after" << m_threadTerminationTimeout << "ms - waiting on";
            wait();
        }
    }

    // Events never sent are owned here and freed.
    qDeleteAll(m_eventQueue);
}

void VncConnection::finishAll()
{
    finish(nullptr);
}

void VncConnection::finishOwn()
{
    // Only connections whose thread affinity is the calling thread.
    finish(QThread::currentThread());
}

void VncConnection::finish(const QThread* owner)
{
    QList<VncConnection*> ownDeletions;
    {
        // Held throughout, so no connection can be destroyed under our hands: a destructor waits
        // here before it touches anything.
        QMutexLocker locker(&instancesMutex());
        auto connections = instances().values();
        if (owner) {
            connections.removeIf([owner](const VncConnection* connection) { return connection->thread() != owner; });
        }

        for (auto* connection : connections) {
            // No shutdown of the socket here: the thread may be writing, and a write to a socket
            // shut down under it raises SIGPIPE. Stopped, it leaves at its next check.
            if (connection->isRunning()) {
                connection->stop();
                // Connections are stopped and joined one at a time, without a timeout.
                connection->wait();
            }
        }

        for (auto* connection : connections) {
            if (!connection->isControlFlagSet(ControlFlag::DeleteWhenFinished)) {
                continue;
            }
            // Only the owner thread deletes; another owner gets its deletion posted.
            if (connection->thread() == QThread::currentThread()) {
                ownDeletions.append(connection);
            } else {
                connection->deleteLater();
            }
        }
    }

    // Deleted after the lock is released, since each destructor locks instancesMutex itself and
    // QMutex is not recursive. Connections without DeleteWhenFinished stay alive, only stopped.
    qDeleteAll(ownDeletions);
}

void VncConnection::stop()
{
    {
        QMutexLocker locker(&m_globalMutex);
        // Clearing the tag makes fromClient return null, so library callbacks from here on return
        // early. Another thread touches the client only once it is established.
        if (m_client && (m_clientEstablished || QThread::currentThread() == this)) {
            rfbClientSetClientData(m_client, tagPointer(VncConnectionTag), nullptr);
        }
    }

    {
        QMutexLocker locker(&m_scaledImageMutex);
        m_scaledImage = {};
    }

    setControlFlag(ControlFlag::StopRequested, true);
    // Under the sleeper's mutex, so the wake cannot fall between its check and its wait.
    QMutexLocker locker(&m_sleeperMutex);
    m_updateIntervalCondition.wakeAll();
}

void VncConnection::stopAndDeleteLater()
{
    // The flag goes first: a thread still running at the check below ends after it and so finds
    // it; one that has ended already is deleted from here. Either way the owner thread deletes.
    setControlFlag(ControlFlag::DeleteWhenFinished, true);
    stop();
    if (!isRunning()) {
        deleteLater();
    }
}

void VncConnection::restart()
{
    if (isRunning()) {
        // handleConnection's loop sees the flag and ends the current connection; run then
        // establishes a new one.
        setControlFlag(ControlFlag::RestartRequested, true);
    } else {
        // The stop flag is cleared first, or the new thread would leave its loop at once.
        setControlFlag(ControlFlag::StopRequested, false);
        start(QThread::InheritPriority);
    }
}

void VncConnection::setHost(const QString& host)
{
    QMutexLocker locker(&m_globalMutex);
    // The raw string is stored first and stays when no pattern matches.
    m_host = host;

    for (const auto& pattern : hostPatterns()) {
        const auto match = pattern.expression.match(host);
        if (!match.hasMatch()) {
            continue;
        }
        if (!match.captured(1).isEmpty()) {
            m_host = match.captured(1);
        }
        if (pattern.hasPort) {
            bool ok = false;
            const auto port = match.captured(2).toInt(&ok);
            // Port 0 or an unparsable one leaves the port unchanged: "pc1:0" sets only the host
            // pc1.
            if (ok && port > 0) {
                m_port = port;
            }
        }
        return;
    }
}

QString VncConnection::host() const
{
    QMutexLocker locker(&m_globalMutex);
    return m_host;
}

void VncConnection::setPort(int port)
{
    // Negative values are ignored; port() falls back to the configured default only while m_port
    // is negative.
    if (port >= 0) {
        QMutexLocker locker(&m_globalMutex);
        m_port = port;
    }
}

int VncConnection::port() const
{
    QMutexLocker locker(&m_globalMutex);
    return m_port < 0 ? m_defaultPort : m_port;
}

void VncConnection::setFramebufferUpdateInterval(int interval)
{
    m_framebufferUpdateInterval = interval;
    if (state() == State::Connected) {
        // Cuts short a wait on the old interval so the new one applies at once.
        m_updateIntervalCondition.wakeAll();
    }
}

void VncConnection::setControlFlag(ControlFlag flag, bool on)
{
    if (on) {
        // Atomic OR and AND, so flags set from several threads at once never overwrite one
        // another.
        m_controlFlags.fetchAndOrOrdered(quint32(flag));
    } else {
        m_controlFlags.fetchAndAndOrdered(~quint32(flag));
    }
}

void VncConnection::setState(State state)
{
    // The signal fires only on a real change, on whichever thread set the state, usually the
    // connection thread.
    if (m_state.fetchAndStoreOrdered(int(state)) != int(state)) {
        Q_EMIT stateChanged();
    }
}

void VncConnection::setClientData(int tag, void* data)
{
    QMutexLocker locker(&m_globalMutex);
    // Another thread writes only once rfbInitClient has succeeded; before that the call is
    // skipped, while the connection thread itself may always write.
    if (m_client && (m_clientEstablished || QThread::currentThread() == this)) {
        rfbClientSetClientData(m_client, tagPointer(tag), data);
    }
}

void* VncConnection::clientData(rfbClient* client, int tag)
{
    return client ? rfbClientGetClientData(client, tagPointer(tag)) : nullptr;
}

VncConnection* VncConnection::fromClient(rfbClient* client)
{
    return static_cast<VncConnection*>(clientData(client, VncConnectionTag));
}

void VncConnection::initLogging(bool debug)
{
    // Sets the library's process-wide log hooks; errors go the same way as ordinary log lines.
    rfbClientLog = debug ? &rfbClientLogDebug : &rfbClientLogNone;
    rfbClientErr = rfbClientLog;
}

void VncConnection::rfbClientLogDebug(const char* format, ...)
{
    // Longer messages are cut to 255 characters.
    char message[256]{};
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    message[sizeof(message) - 1] = 0;

    vDebug() << message;
}

void VncConnection::rfbClientLogNone(const char* format, ...)
{
    Q_UNUSED(format)
}

bool VncConnection::isEventQueueEmpty() const
{
    QMutexLocker locker(&m_eventQueueMutex);
    // An event being written counts: callers wait for this before they stop the connection, and a
    // stop skips an event not yet written.
    return m_eventQueue.isEmpty() && !m_eventInFlight;
}

int VncConnection::fullFramebufferUpdateTimeout() const
{
    // With a valid framebuffer the configured full-update timeout applies. Otherwise the larger of
    // interval and initial timeout applies: interval 1000 and initial 500 give 1000.
    if (framebufferState() == FramebufferState::Valid) {
        return m_framebufferUpdateTimeout;
    }
    return qMax<int>(m_framebufferUpdateInterval, m_initialFramebufferUpdateTimeout);
}

int VncConnection::incrementalFramebufferUpdateTimeout() const
{
    // Read once so both branches use the same value while another thread changes it.
    const int interval = m_framebufferUpdateInterval;
    const auto timeout = framebufferState() == FramebufferState::Valid
                             ? interval
                             : qMin(interval, m_initialFramebufferUpdateTimeout);
    // Never below 10 ms. Interval 0 gives 10, and interval 2000 with initial 500 before the
    // framebuffer is valid gives 500.
    return qMax(10, timeout);
}

void VncConnection::enqueueEvent(VncEvent* event)
{
    // Takes ownership; outside the Connected state the event is deleted, not queued.
    if (state() != State::Connected) {
        delete event;
        return;
    }

    {
        QMutexLocker locker(&m_eventQueueMutex);
        m_eventQueue.append(event);
    }
    // Wakes the connection thread from an interval wait so the event goes out promptly.
    m_updateIntervalCondition.wakeAll();
}

void VncConnection::keyEvent(unsigned int key, bool pressed)
{
    enqueueEvent(new VncKeyEvent(key, pressed));
}

void VncConnection::mouseEvent(int x, int y, int buttonMask)
{
    enqueueEvent(new VncPointerEvent(x, y, buttonMask));
}

void VncConnection::clientCut(const QString& text)
{
    enqueueEvent(new VncClientCutEvent(text));
}

void VncConnection::requestFrameufferUpdate(FramebufferUpdateType updateType)
{
    if (isControlFlagSet(ControlFlag::SkipFramebufferUpdates) || !m_client) {
        return;
    }

    switch (updateType) {
    case FramebufferUpdateType::Full:
        // A full request covers the whole screen and is not incremental.
        SendFramebufferUpdateRequest(m_client, 0, 0, m_client->width, m_client->height, false);
        break;
    case FramebufferUpdateType::Incremental:
        SendIncrementalFramebufferUpdateRequest(m_client);
        break;
    }
}

void VncConnection::closeConnection()
{
    releaseClient();
    setState(State::Disconnected);
}

void VncConnection::releaseClient()
{
    // Detached under the lock and cleaned up outside it, so stop, setClientData and the destructor
    // see null instead of a client being freed.
    rfbClient* client = nullptr;
    {
        QMutexLocker locker(&m_globalMutex);
        client = m_client;
        m_client = nullptr;
        m_clientEstablished = false;
    }
    if (client) {
        rfbClientCleanup(client);
    }
}

qint64 VncConnection::libvncClientDispatcher(char* buffer, const qint64 bytes, SocketDevice::SocketOperation operation,
                                             void* user)
{
    auto client = static_cast<rfbClient*>(user);
    // The library takes a 32-bit count; a negative or larger size reads or writes nothing.
    if (!client || bytes < 0 || bytes > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }

    switch (operation) {
    case SocketDevice::SocketOperation::Read:
        // The library call succeeds only after every byte has moved, so the result is all or
        // nothing.
        return ReadFromRFBServer(client, buffer, uint32_t(bytes)) ? bytes : 0;
    case SocketDevice::SocketOperation::Write:
        return WriteToRFBServer(client, buffer, uint32_t(bytes)) ? bytes : 0;
    }

    return 0;
}

void VncConnection::run()
{
    while (!isControlFlagSet(ControlFlag::StopRequested)) {
        // Times the whole pass so the pause counts time already spent. Retry interval 1000 ms
        // after a 300 ms pass waits 700 ms; a longer pass waits 0.
        QElapsedTimer passTimer;
        passTimer.start();

        establishConnection();
        handleConnection();
        releaseClient();
        setState(State::Disconnected);

        // A stop wakes this pause, so a connection given up leaves at once instead of after
        // the retry interval.
        const int interval = m_framebufferUpdateInterval;
        const auto pause = interval > 0 ? interval : m_connectionRetryInterval;
        if (!isControlFlagSet(ControlFlag::StopRequested)) {
            waitForUpdateInterval(int(qMax<qint64>(0, pause - passTimer.elapsed())));
        }
    }
}

void VncConnection::establishConnection()
{
    setState(State::Connecting);
    setControlFlag(ControlFlag::RestartRequested, false);
    // Reset for each establishment; setFailureState reads it to tell authentication failures from
    // later ones.
    m_framebufferState = int(FramebufferState::Unallocated);

    while (!isControlFlagSet(ControlFlag::StopRequested) && state() != State::Connected) {
        rfbClient* client = nullptr;
        {
            QMutexLocker locker(&m_globalMutex);
            // A fresh client for each attempt: 8 bits per sample, 3 samples, 4 bytes per pixel.
            client = rfbGetClient(8, 3, 4);
            client->GotFrameBufferUpdate = hookUpdateFB;
            client->MallocFrameBuffer = hookInitFrameBuffer;
            client->GotXCutText = hookCutText;
            client->FinishedFrameBufferUpdate = hookFinishFrameBufferUpdate;
            client->HandleCursorPos = hookHandleCursorPos;
            client->GotCursorShape = hookCursorShape;
            client->canHandleNewFBSize = true;
            // Milliseconds to whole seconds by integer division: 2500 becomes 2, and anything
            // under 1000 becomes 0.
            client->connectTimeout = uint(qMax(0, m_connectTimeout / 1000));
            client->readTimeout = uint(qMax(0, m_readTimeout / 1000));
            m_client = client;
        }

        // Set before connectionPrepared so handlers running directly on this thread can add their
        // own tags.
        setClientData(VncConnectionTag, this);

        Q_EMIT connectionPrepared();

        {
            QMutexLocker locker(&m_globalMutex);
            // Copied under the lock on each attempt, so a setHost or setPort takes effect on the
            // next attempt.
            client->serverPort = m_port < 0 ? m_defaultPort : m_port;
            free(client->serverHost);
            client->serverHost = strdup(m_host.toUtf8().constData());
        }

        // Cleared so only hooks run during this attempt's rfbInitClient can mark the server
        // reachable.
        setControlFlag(ControlFlag::ServerReachable, false);

        // The library answers a VNC authentication challenge on this thread, perhaps while other
        // connections do the same on theirs.
        crypto::VncAuthentication::prepare();
        if (rfbInitClient(client, nullptr, nullptr)) {
            // Returns without Connected but with m_client still set, so run's releaseClient cleans
            // it up.
            if (isControlFlagSet(ControlFlag::StopRequested)) {
                return;
            }

            m_fullFramebufferUpdateTimer.restart();
            m_incrementalFramebufferUpdateTimer.restart();

            // Keepalive lets the kernel notice a peer that has vanished without closing the
            // socket.
            CorlanCore::instance()->platformPlugin()->networkFunctions().configureSocketKeepalive(
                client->sock, true, m_socketKeepaliveIdleTime, m_socketKeepaliveInterval, m_socketKeepaliveCount);

            {
                QMutexLocker locker(&m_globalMutex);
                // Set before Connected: from here on other threads may set client data or shut
                // down the socket.
                m_clientEstablished = true;
            }
            setState(State::Connected);
        } else {
            // the library has released the client already
            {
                QMutexLocker locker(&m_globalMutex);
                // Cleared so releaseClient does not free the client a second time.
                m_client = nullptr;
            }

            if (isControlFlagSet(ControlFlag::StopRequested)) {
                return;
            }

            setFailureState();

            const int interval = m_framebufferUpdateInterval;
            // A stop wakes this wait, so a connection given up does not sit out the retry
            // interval.
            waitForUpdateInterval(interval > 0 ? interval : m_connectionRetryInterval);
        }
    }
}

void VncConnection::setFailureState()
{
    if (isControlFlagSet(ControlFlag::ServerReachable)) {
        // Reachable with the framebuffer still unallocated means the handshake failed before any
        // screen was set up.
        setState(framebufferState() == FramebufferState::Unallocated ? State::AuthenticationFailed
                                                                      : State::ConnectionFailed);
        return;
    }

    if (isControlFlagSet(ControlFlag::SkipHostPing)) {
        setState(State::HostOffline);
        return;
    }

    // Without a reachable mark, a ping decides: answering host means no server, an unknown name
    // means resolution failed, anything else means offline.
    switch (CorlanCore::instance()->platformPlugin()->networkFunctions().ping(host())) {
    case PlatformNetworkFunctions::PingResult::Reachable:
        setState(State::ServerNotRunning);
        break;
    case PlatformNetworkFunctions::PingResult::HostUnknown:
        setState(State::HostNameResolutionFailed);
        break;
    default:
        setState(State::HostOffline);
        break;
    }
}

void VncConnection::waitForUpdateInterval(int milliseconds)
{
    QMutexLocker locker(&m_sleeperMutex);
    // Checked under the same mutex stop() wakes under, so a stop cannot land between the check and
    // the wait.
    if (isControlFlagSet(ControlFlag::StopRequested)) {
        return;
    }
    m_updateIntervalCondition.wait(&m_sleeperMutex, QDeadlineTimer(milliseconds));
}

void VncConnection::handleConnection()
{
    m_serverScaleDivisor = 1;
    m_serverScale.storeRelease(1);
    m_serverScaleAnswerPending = false;
    m_scalingEligibleSince = 0;

    while (state() == State::Connected && !isControlFlagSet(ControlFlag::StopRequested) &&
           !isControlFlagSet(ControlFlag::RestartRequested)) {
        QElapsedTimer passTimer;
        passTimer.start();

        applyServerScale();

        const int interval = m_framebufferUpdateInterval;
        // Microseconds for WaitForMessage. With a base of 5000 µs: 500 when skipping updates,
        // 500000 with an update interval, else 5000.
        const auto waitTimeout = isControlFlagSet(ControlFlag::SkipFramebufferUpdates) ? m_messageWaitTimeout / 10
                                 : interval > 0                                      ? m_messageWaitTimeout * 100
                                                                                     : m_messageWaitTimeout;

        tolerateLateWakeUps(uint(waitTimeout));
        auto waitResult = waitForServerMessage(uint(waitTimeout));
        // A negative result is a socket error; the loop ends and run releases the client.
        if (isControlFlagSet(ControlFlag::StopRequested) || waitResult < 0) {
            break;
        }

        if (waitResult > 0) {
            bool handled = true;
            // Drains every message already available, polling with timeout 0, before anything
            // else.
            do {
                handled = HandleRFBServerMessage(m_client);
            } while (handled && (waitResult = waitForServerMessage(0)) > 0);

            if (!handled || waitResult < 0) {
                break;
            }
        } else {
            // Updates are requested only when the wait brought no message.
            paceUpdates();
        }

        // Each pass lasts at least 10 ms, which caps the loop near 100 passes a second.
        const auto remainingPassTime = 10 - passTimer.elapsed();
        if (remainingPassTime > 0) {
            QMutexLocker locker(&m_sleeperMutex);
            m_pacingCondition.wait(&m_sleeperMutex, QDeadlineTimer(remainingPassTime));
        }

        const int currentInterval = m_framebufferUpdateInterval;
        // With pacing on, the pass is stretched to the update interval; a stop wakes that wait.
        if (isControlFlagSet(ControlFlag::PaceToUpdateInterval) && !isControlFlagSet(ControlFlag::StopRequested) &&
            currentInterval - passTimer.elapsed() > 0) {
            waitForUpdateInterval(int(currentInterval - passTimer.elapsed()));
        }

        // Events go out on every pass, after incoming messages have been handled.
        sendEvents();
        updatePresentationMode();
    }

    checkServerScaleSupport();
    // The next connection starts unscaled.
    m_serverScale.storeRelease(1);
}

int VncConnection::waitForServerMessage(unsigned int timeoutMicroseconds) const
{
    // The library reads ahead into a buffer of its own, so the next message may already have left
    // the socket: waiting on the socket alone would leave it unhandled until the server sends again,
    // which a server with an unchanged screen never does.
    if (m_client->buffered > 0) {
        // 1 means a message is ready, matching WaitForMessage's positive result; 0 is a timeout
        // and negative an error.
        return 1;
    }
    return WaitForMessage(m_client, timeoutMicroseconds);
}

void VncConnection::paceUpdates()
{
    // A due full update takes precedence; the incremental timer is checked only otherwise. Each
    // timer restarts only when its request was made.
    if (m_fullFramebufferUpdateTimer.elapsed() >= fullFramebufferUpdateTimeout()) {
        requestFrameufferUpdate(FramebufferUpdateType::Full);
        m_fullFramebufferUpdateTimer.restart();
    } else if (m_incrementalFramebufferUpdateTimer.elapsed() > incrementalFramebufferUpdateTimeout()) {
        requestFrameufferUpdate(FramebufferUpdateType::Incremental);
        m_incrementalFramebufferUpdateTimer.restart();
    }
}

void VncConnection::sendEvents()
{
    m_eventQueueMutex.lock();
    while (!m_eventQueue.isEmpty()) {
        auto event = m_eventQueue.takeFirst();
        // The lock is released while the event is written, so other threads can enqueue meanwhile;
        // the flag covers that gap for isEventQueueEmpty.
        m_eventInFlight = true;
        m_eventQueueMutex.unlock();

        if (!isControlFlagSet(ControlFlag::StopRequested)) {
            event->fire(m_client);
        }
        // After a stop, events are deleted without being sent.
        delete event;

        m_eventQueueMutex.lock();
        m_eventInFlight = false;
    }
    m_eventQueueMutex.unlock();
}

void VncConnection::hookCursorShape(rfbClient* client, int xh, int yh, int width, int height, int bytesPerPixel)
{
    auto connection = fromClient(client);
    if (!connection) {
        return;
    }

    if (bytesPerPixel != 4) {
        vWarning() << "bytes per pixel != 4";
        return;
    }

    // QImage wraps the library's buffer without copying; the conversion to ARGB yields an image of
    // its own that can be emitted.
    auto cursorShape = QImage(client->rcSource, width, height, width * 4, QImage::Format_RGB32)
                           .convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto line = reinterpret_cast<QRgb*>(cursorShape.scanLine(y));
        const auto mask = client->rcMask + qsizetype(y) * width;
        for (int x = 0; x < width; ++x) {
            // A zero mask byte makes the pixel fully transparent: mask row [1, 0] leaves the first
            // pixel and sets the second to 0.
            if (mask[x] == 0) {
                line[x] = 0;
            }
        }
    }

    Q_EMIT connection->cursorShapeUpdated(cursorShape, xh, yh);
}

rfbBool VncConnection::hookHandleCursorPos(rfbClient* client, int x, int y)
{
    if (auto connection = fromClient(client)) {
        Q_EMIT connection->cursorPosChanged(x, y);
    }
    // Always reports the position as handled, whether or not a connection was found.
    return true;
}

void VncConnection::hookCutText(rfbClient* client, const char* text, int textlen)
{
    auto connection = fromClient(client);
    if (!connection) {
        return;
    }

    // A negative length reads up to the terminating NUL; null or empty text emits nothing.
    const auto cutText = text ? QString::fromUtf8(text, textlen < 0 ? -1 : textlen) : QString();
    if (!cutText.isEmpty()) {
        Q_EMIT connection->gotCut(cutText);
    }
}
