#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include "HttpApiListener.h"

namespace
{

// Watches one socket from its acceptance to its end.
class SocketWatch : public QObject
{
public:
    SocketWatch(QTcpSocket* socket, int idleTimeout, int answerTimeout) :
        QObject(socket),
        m_socket(socket),
        m_answerTimeout(answerTimeout)
    {
        m_idleTimer.setSingleShot(true);
        m_idleTimer.setInterval(idleTimeout);
        connect(&m_idleTimer, &QTimer::timeout, this, &SocketWatch::checkIdle);
        connect(socket, &QTcpSocket::readyRead, this, [this]() {
            if (!m_awaitingAnswer) {
                m_awaitingAnswer = true;
                m_awaitingSince.start();
            }
            m_idleTimer.start();
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this]() {
            if (m_socket->bytesToWrite() == 0) {
                m_awaitingAnswer = false;
            }
            m_idleTimer.start();
        });
        m_idleTimer.start();
    }

private:
    void checkIdle()
    {
        if (m_awaitingAnswer && m_awaitingSince.elapsed() < m_answerTimeout) {
            m_idleTimer.start();
            return;
        }
        m_socket->abort();
    }

    QTcpSocket* const m_socket;
    const int m_answerTimeout;
    QTimer m_idleTimer;
    bool m_awaitingAnswer{false};
    QElapsedTimer m_awaitingSince;
};

}

HttpApiSocketLimits::HttpApiSocketLimits(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent) :
    QObject(parent),
    m_maximumSockets(maximumSockets),
    m_idleTimeout(idleTimeout),
    m_answerTimeout(answerTimeout)
{
}

QTcpSocket* HttpApiSocketLimits::admit(QTcpSocket* socket)
{
    if (m_openSockets >= m_maximumSockets) {
        socket->abort();
        socket->deleteLater();
        return nullptr;
    }

    ++m_openSockets;
    connect(socket, &QObject::destroyed, this, [this]() { --m_openSockets; });
    new SocketWatch(socket, m_idleTimeout, m_answerTimeout);
    return socket;
}
