#pragma once

#include <QtTest>

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <memory>

#include "BuiltinFeatures.h"
#include "CorlanCore.h"
#include "TestServer.h"
#include "CorlanServerProtocol.h"
#include "FeatureMessage.h"
#include "Filesystem.h"
#include "FeatureWorkerManager.h"
#include "FreePort.h"
#include "MessageContext.h"
#include "PrivateKey.h"
#include "ServerAccessControlManager.h"
#include "ServerAuthenticationManager.h"
#include "ServerStatus.h"
#include "SystemTrayIcon.h"
#include "TestPlatform.h"
#include "VariantArrayMessage.h"
#include "VncServerClient.h"

namespace ServerTest
{

constexpr int Timeout = 30000;

inline int freeLocalPort()
{
    return FreePort::freePort();
}

// The build's corlan-server with the build's plug-ins, its PAM checks against the services in the
// given folder; not started yet.
inline std::unique_ptr<QProcess> serverProgram(const QString& pamFolder)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                       QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
    environment.insert(QStringLiteral("CORLAN_STANDIN_PAM_CONFIG_DIR"), pamFolder);
    environment.remove(QStringLiteral("CORLAN_STANDIN_PAM_SERVICE"));
    auto server = std::make_unique<QProcess>();
    server->setProcessEnvironment(environment);
    server->setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-server"));
    return server;
}

// Waits until a server program accepts connections on the port, or has ended; a probe that leaves
// at once is no failed authentication. A loaded two-core machine may take long to start it.
inline bool waitUntilListening(const QProcess& server, quint16 port)
{
    return QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200) || server.state() != QProcess::Running;
        },
        4 * Timeout);
}

// Ends a server program, by force when it does not end by itself.
inline void stopProcess(QProcess& server)
{
    server.terminate();
    if (!server.waitForFinished(Timeout)) {
        server.kill();
        server.waitForFinished();
    }
}

// ServerInit of the internal VNC server as the proxy hands it to the protocol.
inline QByteArray serverInit()
{
    return QByteArray::fromHex("0280012020180001") + QByteArray::fromHex("00ff00ff00ff100800000000") +
           QByteArray::fromHex("00000004") + QByteArrayLiteral("desk");
}

// A master that speaks the handshake byte by byte over a real socket.
class ScriptedMaster
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(Timeout);
    }

    QTcpSocket& socket()
    {
        return m_socket;
    }

    bool waitForBytes(qint64 count)
    {
        return QTest::qWaitFor([&] { return m_socket.bytesAvailable() >= count; }, Timeout);
    }

    bool waitForClose()
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, Timeout);
    }

    // The values of the next variant message; an invalid first value when none came.
    QVariantList receiveMessage()
    {
        if (!waitForBytes(4)) {
            return {QVariant()};
        }
        const auto length = qFromBigEndian<quint32>(m_socket.peek(4).constData());
        if (!waitForBytes(4 + length)) {
            return {QVariant()};
        }
        VariantArrayMessage message(&m_socket);
        QVariantList values;
        if (message.receive()) {
            for (auto value = message.read(); value.isValid(); value = message.read()) {
                values.append(value);
            }
        }
        return values;
    }

    bool send(const QVariantList& values)
    {
        VariantArrayMessage message(&m_socket);
        for (const auto& value : values) {
            message.write(value);
        }
        return message.send() && m_socket.flush();
    }

    // Version and security type 40; returns the offered methods.
    QList<RfbCorlanAuth::Type> startHandshake()
    {
        QList<RfbCorlanAuth::Type> offered;
        if (!waitForBytes(12) || m_socket.read(12) != "RFB 003.008\n") {
            return offered;
        }
        m_socket.write("RFB 003.008\n");
        if (!waitForBytes(2) || m_socket.read(2) != QByteArray::fromHex("0128")) {
            return offered;
        }
        m_socket.putChar(40);
        const auto types = receiveMessage();
        for (int i = 1; i < types.size(); ++i) {
            offered.append(RfbCorlanAuth::Type(types[i].toInt()));
        }
        return offered;
    }

    // Chooses the method; true when the server acknowledged with its empty message.
    bool choose(RfbCorlanAuth::Type type, const QString& username)
    {
        return send({int(type), username}) && waitForBytes(4) && m_socket.read(4) == QByteArray(4, 0);
    }

    // The key-file method up to the signature over the server's challenge.
    bool signChallenge(const crypto::PrivateKey& key, const QString& keyName, const QString& username)
    {
        if (!startHandshake().contains(RfbCorlanAuth::Type::KeyFile) || !choose(RfbCorlanAuth::Type::KeyFile, username)) {
            return false;
        }
        const auto challenge = receiveMessage().value(0).toByteArray();
        return challenge.size() == 128 && send({keyName, key.signMessage(challenge)});
    }

    // The RFB security result OK, the ClientInit, and the server's ServerInit in return (empty when
    // any of it did not come): 24 bytes, then the desktop name of the length they end with.
    QByteArray receiveServerInit()
    {
        if (!waitForBytes(4) || m_socket.read(4) != QByteArray(4, 0)) {
            return {};
        }
        m_socket.putChar(1);
        if (!waitForBytes(24)) {
            return {};
        }
        const auto nameLength = qFromBigEndian<quint32>(m_socket.peek(24).constData() + 20);
        if (nameLength > 4096 || !waitForBytes(24 + nameLength)) {
            return {};
        }
        return m_socket.read(24 + nameLength);
    }

    bool expectAccess()
    {
        return receiveServerInit() == serverInit();
    }

    // Authenticated, but refused: an empty ServerInit, then the details, then the close.
    QString expectDenial()
    {
        if (!waitForBytes(4) || m_socket.read(4) != QByteArray(4, 0)) {
            return QStringLiteral("no security result");
        }
        m_socket.putChar(1);
        if (!waitForBytes(24) || m_socket.read(24) != QByteArray(24, 0)) {
            return QStringLiteral("no empty ServerInit");
        }
        char type = 0;
        if (!waitForBytes(1) || !m_socket.getChar(&type) || type != FeatureMessage::RfbMessageType ||
            !QTest::qWaitFor([&] { return FeatureMessage::isReadyForReceive(&m_socket); }, Timeout)) {
            return QStringLiteral("no details");
        }
        FeatureMessage details;
        details.receive(&m_socket);
        return details.arguments().value(QStringLiteral("0")).toString();
    }

private:
    QTcpSocket m_socket;
};

// The server program's parts that take the decisions, driven the way the proxy drives a master
// connection: on every read, every 250 ms while the handshake waits, and when a question ends.
class ServerUnderTest : public TestServer
{
    Q_OBJECT
public:
    struct Connection
    {
        QTcpSocket* socket;
        std::unique_ptr<VncServerClient> client;
        std::unique_ptr<CorlanServerProtocol> protocol;
        QTimer pollTimer;
    };

    explicit ServerUnderTest(QObject* parent) :
        TestServer(parent),
        m_authenticationManager(this),
        m_accessControlManager(featureWorkerManager(), CorlanCore::instance()->builtinFeatures()->desktopAccessDialog(),
                               this),
        m_status(featureWorkerManager(), [this] { return connectedHosts(); }, this)
    {
        connect(&m_authenticationManager, &ServerAuthenticationManager::finished, this, [this](VncServerClient* client) {
            if (client->authState() == VncServerClient::AuthState::Failed) {
                m_status.showAuthenticationMessage(client);
            }
        });
        connect(&m_accessControlManager, &ServerAccessControlManager::finished, &m_status,
                &ServerStatus::showAccessControlMessage);

        connect(&m_listener, &QTcpServer::newConnection, this, &ServerUnderTest::acceptConnections);
        m_listener.listen(QHostAddress::LocalHost);
    }

    ~ServerUnderTest() override
    {
        while (!m_connections.isEmpty()) {
            closeConnection(m_connections.constFirst().get());
        }
    }

    quint16 port() const
    {
        return m_listener.serverPort();
    }

    ServerAccessControlManager& accessControlManager()
    {
        return m_accessControlManager;
    }

    ServerStatus& status()
    {
        return m_status;
    }

    Connection& lastConnection()
    {
        return *m_connections.constLast();
    }

    int connectionCount() const
    {
        return m_connections.size();
    }

    bool waitForConnections(int count)
    {
        return QTest::qWaitFor([&] { return m_connections.size() == count; }, Timeout);
    }

private:
    void acceptConnections()
    {
        while (auto* socket = m_listener.nextPendingConnection()) {
            auto connection = std::make_shared<Connection>();
            connection->socket = socket;
            connection->client = std::make_unique<VncServerClient>();
            connection->protocol = std::make_unique<CorlanServerProtocol>(socket, connection->client.get(),
                                                                          m_authenticationManager, m_accessControlManager);
            connection->protocol->setServerInitMessage(serverInit());
            connection->protocol->setAccessDeniedCloseDelay(500);

            auto* protocol = connection->protocol.get();
            const auto drive = [protocol] {
                while (protocol->read()) {
                }
            };
            connect(socket, &QTcpSocket::readyRead, socket, drive);
            connect(connection->client.get(), &VncServerClient::accessControlFinished, socket, drive);
            connect(&connection->pollTimer, &QTimer::timeout, socket, drive);
            connect(socket, &QTcpSocket::disconnected, this,
                    [this, raw = connection.get()] { closeConnection(raw); }, Qt::QueuedConnection);
            connection->pollTimer.start(250);

            m_connections.append(connection);
            protocol->start();
        }
    }

    // What the end of a master connection does in the server.
    void closeConnection(Connection* connection)
    {
        const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                     [connection](const auto& entry) { return entry.get() == connection; });
        if (it == m_connections.end()) {
            return;
        }
        // Tests read a closed master's client (its state, its denial details) after they saw the
        // close, so the connection stays until the server under test goes.
        m_closedConnections.append(*it);
        m_connections.erase(it);
        m_status.checkForIncompleteAuthentication(connection->client.get());
        m_accessControlManager.removeClient(connection->client.get());
        connection->pollTimer.stop();
        connection->socket->disconnect();
        connection->client->disconnect();
    }

    QStringList connectedHosts() const
    {
        QStringList hosts;
        for (const auto& connection : m_connections) {
            hosts.append(connection->socket->peerAddress().toString());
        }
        return hosts;
    }

    ServerAuthenticationManager m_authenticationManager;
    ServerAccessControlManager m_accessControlManager;
    ServerStatus m_status;
    QTcpServer m_listener;
    QList<std::shared_ptr<Connection>> m_connections;
    QList<std::shared_ptr<Connection>> m_closedConnections;
};

// The tray icon's session worker, played by the test: it takes the token the worker manager handed
// to the platform's program start and then receives what the server shows in the tray.
class TrayWorker
{
public:
    TrayWorker(TestPlatform& platform, int workerManagerPort) :
        m_platform(platform),
        m_port(workerManagerPort)
    {
    }

    // The next message for the tray; a null feature uid when none came.
    FeatureMessage receive()
    {
        if (m_socket.state() != QAbstractSocket::ConnectedState && !connectToManager()) {
            return {};
        }
        FeatureMessage message;
        if (QTest::qWaitFor([this] { return FeatureMessage::isReadyForReceive(&m_socket); }, Timeout)) {
            message.receive(&m_socket);
        }
        return message;
    }

    // Title and text of the next balloon, skipping tool tips.
    QStringList receiveBalloon()
    {
        for (auto message = receive(); !message.featureUid().isNull(); message = receive()) {
            if (message.command() == int(SystemTrayIcon::Command::ShowMessage)) {
                return {message.argument(SystemTrayIcon::Argument::MessageTitle).toString(),
                        message.argument(SystemTrayIcon::Argument::MessageText).toString()};
            }
        }
        return {};
    }

    QString receiveToolTip()
    {
        const auto message = receive();
        return message.command() == int(SystemTrayIcon::Command::SetToolTip)
                   ? message.argument(SystemTrayIcon::Argument::ToolTipText).toString()
                   : QStringLiteral("not a tool tip: %1").arg(message.command());
    }

private:
    bool connectToManager()
    {
        if (!QTest::qWaitFor([this] { return !m_platform.callsOf(QStringLiteral("runProgramAsUser")).isEmpty(); },
                             Timeout)) {
            return false;
        }
        const auto start = m_platform.callsOf(QStringLiteral("runProgramAsUser")).constLast().arguments;
        const auto featureUid = QUuid::fromString(start.value(1).toStringList().value(0));
        const auto token = start.value(4).toByteArray().trimmed();

        m_socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, Timeout) &&
               FeatureMessage(featureUid, FeatureMessage::InitCommand)
                   .setArgument(FeatureWorkerManager::MessageArgument::AuthToken, token)
                   .sendPlain(&m_socket) &&
               m_socket.flush();
    }

    TestPlatform& m_platform;
    const int m_port;
    QTcpSocket m_socket;
};

}
