#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

// An internal VNC server played from a script: it answers the proxy's handshake (no
// authentication) at once, keeps every byte the proxy relays to it, and sends what the test asks.
class FakeVncServer : public QObject
{
public:
    // RFB version, ClientInit and the chosen security type.
    static constexpr int HandshakeBytesFromProxy = 12 + 1 + 1;

    explicit FakeVncServer(quint16 port = 0)
    {
        m_server.listen(QHostAddress::LocalHost, port);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            m_socket = m_server.nextPendingConnection();
            connect(m_socket, &QTcpSocket::readyRead, this, [this]() { m_received += m_socket->readAll(); });
            m_socket->write(QByteArrayLiteral("RFB 003.008\n"));
            m_socket->write(QByteArray::fromHex("0101"));
            m_socket->write(QByteArray(4, 0));
            m_socket->write(serverInit());
        });
    }

    quint16 port() const
    {
        return m_server.serverPort();
    }

    QTcpSocket* socket() const
    {
        return m_socket;
    }

    // What the proxy forwarded after its handshake.
    QByteArray relayed() const
    {
        return m_received.mid(HandshakeBytesFromProxy);
    }

    void send(const QByteArray& data)
    {
        m_socket->write(data);
    }

    static QByteArray serverInit()
    {
        QByteArray message(24, 0);
        auto data = reinterpret_cast<uchar*>(message.data());
        qToBigEndian<quint16>(64, data);
        qToBigEndian<quint16>(48, data + 2);
        data[4] = 32;
        data[5] = 24;
        data[7] = 1;
        qToBigEndian<quint16>(255, data + 8);
        qToBigEndian<quint16>(255, data + 10);
        qToBigEndian<quint16>(255, data + 12);
        data[14] = 16;
        data[15] = 8;
        qToBigEndian<quint32>(4, data + 20);
        return message + QByteArrayLiteral("fake");
    }

    static QByteArray serverCutText(const QByteArray& text)
    {
        QByteArray message(8, 0);
        message[0] = 3;
        qToBigEndian<quint32>(quint32(text.size()), message.data() + 4);
        return message + text;
    }

private:
    QTcpServer m_server;
    QTcpSocket* m_socket{nullptr};
    QByteArray m_received;
};
