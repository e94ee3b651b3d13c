#pragma once

#include <QSslServer>
#include <QTcpServer>

class QTcpSocket;

// Keeps the HTTP server's sockets in bounds, which the HTTP library does not: a socket beyond the
// limit is closed at once, and one that stays silent for the idle time is closed, unless it waits
// for an answer of ours, which may take a while (an authentication waits for the computer).
class HttpApiSocketLimits : public QObject
{
    Q_OBJECT
public:
    HttpApiSocketLimits(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent);

    // The socket when it may stay, else null (it is closed and deleted).
    QTcpSocket* admit(QTcpSocket* socket);

    int openSockets() const
    {
        return m_openSockets;
    }

private:
    const int m_maximumSockets;
    const int m_idleTimeout;
    const int m_answerTimeout;
    int m_openSockets{0};
};

// A listening socket (plain or TLS) whose sockets are kept within those limits.
template<class Server>
class HttpApiLimitedServer : public Server
{
public:
    HttpApiLimitedServer(int maximumSockets, int idleTimeout, int answerTimeout, QObject* parent) :
        Server(parent),
        m_limits(new HttpApiSocketLimits(maximumSockets, idleTimeout, answerTimeout, this))
    {
    }

    QTcpSocket* nextPendingConnection() override
    {
        while (auto* socket = Server::nextPendingConnection()) {
            if (m_limits->admit(socket)) {
                return socket;
            }
        }
        return nullptr;
    }

    const HttpApiSocketLimits* limits() const
    {
        return m_limits;
    }

private:
    HttpApiSocketLimits* const m_limits;
};

using HttpApiTcpServer = HttpApiLimitedServer<QTcpServer>;
using HttpApiSslServer = HttpApiLimitedServer<QSslServer>;
