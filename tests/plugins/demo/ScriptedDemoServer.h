#pragma once

#include <QTcpServer>
#include <QTcpSocket>

#include "BroadcastStreamSupport.h"
#include "LbxDemoControl.h"

// A broadcast server written from the control channel's wire description, for viewer tests: it
// answers hellos the way the test wants, records what viewers send, and hands video frames over
// the control channel as a TCP-mode server does.
class ScriptedDemoServer : public QObject
{
public:
    static constexpr quint32 ClientSsrc = 0x30000001;

    struct Connection
    {
        QTcpSocket* socket = nullptr;
        LbxDemoControl::Hello hello;
        bool helloRead = false;
        QList<LbxDemoControl::ClientMessage> messages;
    };

    ScriptedDemoServer() { connect(&m_server, &QTcpServer::newConnection, this, &ScriptedDemoServer::accept); }

    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    void close()
    {
        m_server.close();
        for (auto& connection : m_connections) {
            if (connection.socket) {
                connection.socket->abort();
            }
        }
    }
    quint16 port() const { return m_server.serverPort(); }

    ScriptedBroadcast& stream() { return m_stream; }
    QList<Connection>& connections() { return m_connections; }
    Connection& last() { return m_connections.last(); }
    int helloCount() const
    {
        return int(std::count_if(m_connections.cbegin(), m_connections.cend(), [](const auto& c) { return c.helloRead; }));
    }

    // What the next hellos are answered with: a status other than 0 refuses, extra bytes follow an
    // accepted reply in the same write.
    int status = 0;
    QByteArray afterReply;
    // Seals the key under this token instead of the hello's when set.
    QByteArray sealToken;

    QByteArray acceptFor(const LbxDemoControl::Hello& hello)
    {
        const auto keyPair = LbxDemoCrypto::generateKeyPair();
        const auto secret = LbxDemoCrypto::sharedSecret(keyPair, hello.publicKey);
        const auto token = sealToken.isEmpty() ? hello.token : sealToken;
        const auto wrapKey = LbxDemoCrypto::deriveWrapKey(secret, token);
        const auto sealed = LbxDemoCrypto::seal(wrapKey, m_stream.key(), token);
        return LbxDemoControl::acceptReply(LbxDemoCrypto::publicKey(keyPair), sealed, m_stream.session(), ClientSsrc);
    }

    // The frame's payloads as Media messages in one write, at the next sequence numbers.
    void sendFrame(QTcpSocket* socket, const QList<QByteArray>& payloads)
    {
        QByteArray bytes;
        m_timestamp += 3000;
        for (int i = 0; i < payloads.size(); ++i) {
            bytes += LbxDemoControl::mediaMessage(
                m_stream.videoPacket(m_sequence++, m_timestamp, i == payloads.size() - 1, payloads.at(i)));
        }
        socket->write(bytes);
    }

    bool hasMessage(const Connection& connection, LbxDemoProtocol::ControlMessage type) const
    {
        return std::any_of(connection.messages.cbegin(), connection.messages.cend(),
                           [type](const auto& message) { return message.type == type; });
    }

private:
    void accept()
    {
        while (auto* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            m_connections.append({socket, {}, false, {}});
            const int index = int(m_connections.size()) - 1;
            connect(socket, &QTcpSocket::readyRead, this, [this, index] { read(index); });
        }
    }

    void read(int index)
    {
        auto& connection = m_connections[index];
        if (!connection.helloRead) {
            const auto result = LbxDemoControl::readHello(*connection.socket, connection.hello);
            if (result.status != LbxDemoControl::ReadStatus::Complete) {
                return;
            }
            connection.helloRead = true;
            if (status != 0) {
                connection.socket->write(LbxDemoControl::rejectReply(LbxDemoControl::ReplyStatus(status)));
                return;
            }
            connection.socket->write(acceptFor(connection.hello) + afterReply);
        }
        LbxDemoControl::ClientMessage message;
        while (LbxDemoControl::readClientMessage(*connection.socket, message).status ==
               LbxDemoControl::ReadStatus::Complete) {
            connection.messages.append(message);
        }
    }

    QTcpServer m_server;
    QList<Connection> m_connections;
    ScriptedBroadcast m_stream;
    quint16 m_sequence = 500;
    quint32 m_timestamp = 0;
};
