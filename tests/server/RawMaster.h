#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <QVariantList>

#include "PrivateKey.h"
#include "RfbCorlanAuth.h"

// A master written byte by byte on a plain socket: it sets up the connection with the server
// program (RFB 3.8, security type 40, key-file or token authentication, ClientInit) and then leaves
// the socket to the caller. With EventLoop waiting it runs the calling thread's events while it
// waits, so a server in the same thread goes on working; with Blocking it waits on the socket.
class RawMaster
{
public:
    enum class Wait {
        EventLoop,
        Blocking
    };

    static constexpr int DefaultTimeout = 15000;

    explicit RawMaster(Wait wait = Wait::EventLoop) :
        m_wait(wait)
    {
    }

    QTcpSocket& socket()
    {
        return m_socket;
    }

    // How long each step of connecting and of the handshake may take.
    void setHandshakeTimeout(int timeout)
    {
        m_handshakeTimeout = timeout;
    }

    bool connectTo(quint16 port);

    // Both end after the ServerInit that answers the master's ClientInit.
    bool handshakeWithToken(const QByteArray& token);
    bool handshakeWithKey(const QString& keyName, const crypto::PrivateKey& key);

    // The part of the handshake up to the server's acknowledgement of the chosen method.
    bool startHandshake(RfbCorlanAuth::Type type);

    const QByteArray& serverInit() const
    {
        return m_serverInit;
    }

    // Waits until that many bytes can be read; false on time-out or disconnection.
    bool waitForBytes(qint64 count, int timeout = DefaultTimeout);
    // Exactly that many bytes, or empty.
    QByteArray read(qint64 count, int timeout = DefaultTimeout);
    bool waitForDisconnected(int timeout = DefaultTimeout);

    QVariantList readMessage(int valueCount, int timeout = DefaultTimeout);
    bool sendMessage(const QVariantList& values);

private:
    bool finishHandshake();
    bool waitFor(const std::function<bool()>& condition, int timeout);

    const Wait m_wait;
    QTcpSocket m_socket;
    QByteArray m_serverInit;
    int m_handshakeTimeout{DefaultTimeout};
};
