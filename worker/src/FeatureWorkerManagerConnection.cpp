/*
 * Connects the worker to the manager on localhost, at the configured port plus the session id, and
 * retries on a timer until a connection is made. The connection and the auth token can arrive in
 * either order, and whichever comes second triggers the single init message that carries the
 * token. Incoming messages go to the feature manager. Losing an established connection ends the
 * event loop, and repeated refusals before any connection end the process with failure.
 */
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "FeatureWorkerManagerConnection.h"

FeatureWorkerManagerConnection::FeatureWorkerManagerConnection(CorlanWorkerInterface& workerInterface,
                                                               Feature::Uid featureUid, QObject* parent) :
    QObject(parent),
    m_workerInterface(workerInterface),
    m_port(CorlanCore::instance()->configuration()->featureWorkerManagerPort() + CorlanCore::instance()->sessionId()),
    m_socket(new QTcpSocket(this)),
    m_featureUid(featureUid),
    m_reconnectTimer(new QTimer(this))
{
    // While the worker is unconnected, each timeout abandons the pending attempt and starts a new
    // one.
    connect(m_reconnectTimer, &QTimer::timeout, this, &FeatureWorkerManagerConnection::tryConnection);

    connect(m_socket, &QTcpSocket::connected, this, [this]() {
        m_wasConnected = true;
        m_reconnectTimer->stop();
        // If the token has not been read yet, setAuthToken sends the init message later.
        if (!m_authToken.isEmpty()) {
            sendInitMessage();
        }
    });

    // Queued, so the event loop ends after the slot that lost the connection has returned.
    connect(
        m_socket, &QTcpSocket::disconnected, this,
        []() {
            vDebug() << "lost connection to FeatureWorkerManager – exiting";
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);

    connect(m_socket, &QTcpSocket::readyRead, this, &FeatureWorkerManagerConnection::receiveMessages);

    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // Only refusals before the first connection are counted. After that, the disconnected
        // handler ends the process instead.
        if (m_wasConnected || error != QAbstractSocket::ConnectionRefusedError) {
            return;
        }
        // Bounds how long a worker waits for a manager that no longer listens.
        if (++m_refusedAttempts >= MaximumRefusedAttempts) {
            vCritical() << "FeatureWorkerManager at port" << m_port << "refused every connection – exiting";
            m_reconnectTimer->stop();
            QCoreApplication::exit(EXIT_FAILURE);
        }
    });

    tryConnection();
}

bool FeatureWorkerManagerConnection::sendMessage(const FeatureMessage& message)
{
    vDebug() << message;

    return message.sendPlain(m_socket);
}

void FeatureWorkerManagerConnection::setAuthToken(const QByteArray& token)
{
    // A second non-empty token is ignored. An empty token leaves the field empty, so a later call
    // can still set it.
    if (!m_authToken.isEmpty()) {
        vCritical() << "auth token already set";
        return;
    }

    m_authToken = token;

    // If the worker is not connected yet, the connected handler sends the init message instead.
    if (m_socket->state() == QTcpSocket::ConnectedState) {
        m_reconnectTimer->stop();
        if (!m_authToken.isEmpty()) {
            sendInitMessage();
        }
    }
}

void FeatureWorkerManagerConnection::tryConnection()
{
    if (m_socket->state() == QTcpSocket::ConnectedState) {
        return;
    }

    vDebug() << "connecting to FeatureWorkerManager at port" << m_port;

    // Drops any half-finished attempt so that connectToHost always starts from an unconnected
    // socket.
    m_socket->abort();
    m_socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(m_port), QIODevice::ReadWrite);
    m_reconnectTimer->start(ReconnectInterval);
}

void FeatureWorkerManagerConnection::sendInitMessage()
{
    vDebug() << m_featureUid;

    FeatureMessage(m_featureUid, FeatureMessage::InitCommand)
        .setArgument(FeatureWorkerManager::MessageArgument::AuthToken, m_authToken.toByteArray())
        .sendPlain(m_socket);
}

void FeatureWorkerManagerConnection::receiveMessages()
{
    FeatureMessage message;

    // Handles every complete message already buffered. A partial one waits for the next readyRead,
    // and one that fails to parse is skipped.
    while (FeatureMessage::isReadyForReceive(m_socket)) {
        if (message.receive(m_socket)) {
            CorlanCore::instance()->featureManager()->handleFeatureMessage(m_workerInterface, message);
        }
    }
}
