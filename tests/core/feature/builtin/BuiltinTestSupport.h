#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "TestServer.h"

// The server side for the built-in features: replies go out over the master connection's socket
// as the real server writes them; interval requests are recorded.
class RecordingServer : public TestServer
{
    Q_OBJECT
public:
    explicit RecordingServer(QObject* parent) :
        TestServer(parent)
    {
    }

    void setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval) override
    {
        m_intervals.append({context.ioDevice(), interval});
    }

    const QList<QPair<QIODevice*, int>>& intervals() const
    {
        return m_intervals;
    }

private:
    QList<QPair<QIODevice*, int>> m_intervals;
};

// One master connected over a real local socket: the server writes to its end, the test reads the
// master's end.
class MasterConnection
{
public:
    bool connect(QTcpServer& listener)
    {
        m_master.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!listener.waitForNewConnection(10000)) {
            return false;
        }
        m_serverEnd = listener.nextPendingConnection();
        return m_master.waitForConnected(10000);
    }

    MessageContext context() const
    {
        return MessageContext(m_serverEnd);
    }

    QTcpSocket* serverEnd() const
    {
        return m_serverEnd;
    }

    // The next feature message the server wrote; false when none came.
    bool receive(FeatureMessage& message)
    {
        for (QDeadlineTimer deadline(10000); !deadline.hasExpired();) {
            char type = 0;
            if (m_master.bytesAvailable() > 0 && m_master.getChar(&type)) {
                if (FeatureMessage::isReadyForReceive(&m_master)) {
                    return type == FeatureMessage::RfbMessageType && message.receive(&m_master);
                }
                m_master.ungetChar(type);
            }
            // The server end writes from the event loop.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_master.waitForReadyRead(10);
        }
        return false;
    }

private:
    QTcpSocket m_master;
    QTcpSocket* m_serverEnd{nullptr};
};

inline int freeLocalPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}
