/*
 * Tests CorlanConnection, the master's connection, against servers run inside the test process.
 * CorlanTestServer runs TestServerProtocol with the offered authentication types, trusted key and
 * token. Once a connection reaches Running, it hands the socket to an RfbTestSession that serves a
 * one-colour framebuffer and exchanges feature messages. ScriptedServer instead sends only the
 * version and a security list, then records every byte the master returns, so a test writes each
 * method list by hand. initTestCase prepares plugins, core and a key pair once, and init clears
 * the credentials before each test.
 */
#include <QBuffer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "AuthenticationProxy.h"
#include "CoreTestSupport.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "RfbTestSession.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "VariantArrayMessage.h"
#include "VncConnection.h"
#include "../rfb/TestServerProtocol.h"

using AuthType = RfbCorlanAuth::Type;
using AuthTypes = VncServerProtocol::AuthTypes;
using State = VncConnection::State;

namespace
{

// Milliseconds each QTRY waits for a socket or state change.
constexpr int Timeout = 15000;
// the server makes its 4096-bit logon key pair on first use, which takes a while on a busy machine
constexpr int LogonTimeout = 60000;
const QByteArray protocolVersion = QByteArrayLiteral("RFB 003.008\n");
// 32x24 pixels, so 31,23 is the bottom-right pixel checked after a fill.
const QSize framebufferSize(32, 24);
// Colour of every pixel a new RfbTestSession serves, as 0xRRGGBB.
constexpr quint32 screenColour = 0x336699;
const QUuid testFeature(QStringLiteral("8b2c3a4e-21f6-4a1e-9a53-6f0d2c7b1e55"));

// Keys for feature message arguments, as setArgument takes them.
enum class TestArgument {
    Text,
    Number
};

// Serialises the values through VariantArrayMessage into an in-memory buffer and returns the
// framed bytes exactly as send() wrote them, ready to write to a socket.
QByteArray variantMessage(const QVariantList& values)
{
    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    VariantArrayMessage message(&buffer);
    for (const auto& value : values) {
        message.write(value);
    }
    message.send();
    return buffer.data();
}

// Returns an empty list when receive() fails, for example while the data holds only part of a
// message, so tests poll it until the master's message is complete.
QVariantList readVariantMessage(const QByteArray& data, int count)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QBuffer::ReadOnly);
    VariantArrayMessage message(&buffer);
    if (!message.receive()) {
        return {};
    }
    QVariantList values;
    for (int i = 0; i < count; ++i) {
        values.append(message.read());
    }
    return values;
}

// Plays the server's side of the connection set-up byte by byte, so that a test controls every
// message the master gets and sees every byte it sends.
class ScriptedServer : public QObject
{
public:
    ScriptedServer()
    {
        // Port 0 lets the system pick a free port, which port() reads back.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            // One connection is expected; a second would replace m_socket.
            m_socket = m_server.nextPendingConnection();
            connect(m_socket, &QTcpSocket::readyRead, this, [this]() { m_received += m_socket->readAll(); });
            // Sent unasked on accept: the version, then a security list the master answers with
            // one byte.
            m_socket->write(protocolVersion);
            m_socket->write(QByteArray::fromHex("0128"));
        });
    }

    int port() const
    {
        return m_server.serverPort();
    }

    QTcpSocket* socket() const
    {
        return m_socket;
    }

    const QByteArray& received() const
    {
        return m_received;
    }

    bool isClosed() const
    {
        // False before any master has connected, because m_socket is still null.
        return m_socket && m_socket->state() == QAbstractSocket::UnconnectedState;
    }

private:
    QTcpServer m_server;
    QTcpSocket* m_socket{nullptr};
    QByteArray m_received;
};

// The server program as far as a master sees it: on every accepted connection the server
// protocol with the test handlers, and once it runs, a framebuffer of one colour and feature
// messages in both directions.
class CorlanTestServer : public QObject
{
public:
    // Members are destroyed in reverse order, so protocol goes before the client and socket it
    // uses. The session, a child of the socket, is deleted with it, and the QPointer becomes null.
    struct Connection
    {
        std::unique_ptr<QTcpSocket> socket;
        VncServerClient client;
        std::unique_ptr<TestServerProtocol> protocol;
        QPointer<RfbTestSession> session;
        // Set when bytes arrive while the protocol still waits in AuthenticationTypes, that is,
        // when the master answered the method list.
        bool dataAfterAuthenticationTypes{false};
    };

    CorlanTestServer(const AuthTypes& authTypes, const crypto::PublicKey& trustedKey, const crypto::SecureArray& token)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        // [=] copies the offered types, key and token into the handler for every later connection.
        connect(&m_server, &QTcpServer::newConnection, this, [=]() {
            // Drains every pending connection, since one newConnection signal can stand for
            // several.
            while (auto socket = m_server.nextPendingConnection()) {
                auto connection = std::make_shared<Connection>();
                connection->socket.reset(socket);
                connection->protocol = std::make_unique<TestServerProtocol>(socket, &connection->client);
                connection->protocol->authTypes = authTypes;
                connection->protocol->trustedKey = trustedKey;
                connection->protocol->token = token;
                connection->protocol->setServerInitMessage(RfbTestSession::serverInitMessage(framebufferSize));

                // Captures a raw pointer; the shared_ptr in m_connections keeps it alive, and the
                // socket used as context object disconnects drive once kill() destroys the socket.
                const auto drive = [connection = connection.get()]() {
                    // Checked before read() consumes the bytes, so it records whether anything
                    // arrived after the list.
                    if (connection->protocol->state() == VncServerProtocol::AuthenticationTypes &&
                        connection->socket->bytesAvailable() > 0) {
                        connection->dataAfterAuthenticationTypes = true;
                    }
                    // Runs the protocol until it needs more data or waits for access control.
                    while (connection->protocol->read()) {
                    }
                    // The session is created once, on the first pass that finds Running;
                    // startRunning then reads client bytes already buffered behind the handshake.
                    if (connection->protocol->state() == VncServerProtocol::Running && !connection->session) {
                        connection->session = new RfbTestSession(connection->socket.get(), framebufferSize, screenColour);
                        connection->session->startRunning();
                    }
                };
                connect(socket, &QTcpSocket::readyRead, socket, drive);
                // Access control can finish without new socket data, so drive also runs then to
                // move the protocol on.
                connect(&connection->client, &VncServerClient::accessControlFinished, socket, drive);

                m_connections.append(connection);
                // Started only after the handlers are connected, so no early byte is missed.
                connection->protocol->start();
            }
        });
    }

    int port() const
    {
        return m_server.serverPort();
    }

    Connection* connection() const
    {
        // The most recently accepted connection, or null before any.
        return m_connections.isEmpty() ? nullptr : m_connections.constLast().get();
    }

    RfbTestSession* session() const
    {
        return connection() ? connection()->session.data() : nullptr;
    }

    // Ends the server the way a killed process does: the port closes, every connection drops.
    void kill()
    {
        m_server.close();
        // Destroying the connections deletes their sockets, which drops the master's link; with
        // the port also closed, the reconnect attempt is refused.
        m_connections.clear();
    }

private:
    QTcpServer m_server;
    QList<std::shared_ptr<Connection>> m_connections;
};

// Proxy whose initCredentials yields the Invalid method; tests use isAborted to see whether the
// master aborted it.
class RecordingProxy : public AuthenticationProxy
{
public:
    AuthenticationMethod initCredentials() override
    {
        return RfbCorlanAuth::Type::Invalid;
    }
};

}

class CorlanConnectionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("CorlanConnectionTest"));
        // "teacher" is the user name the server expects for key file and token authentication.
        m_plugins->platform()->setCurrentUser(QStringLiteral("teacher"), QStringLiteral("A Teacher"));
        m_plugins->platform()->setPingResult(QStringLiteral("127.0.0.1"),
                                             PlatformNetworkFunctions::PingResult::Reachable);

        // One key pair serves every row: the master holds the private half, and CorlanTestServer
        // trusts the public half.
        m_keyFileKey = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_keyFileKey.isNull());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        *m_core->credentials() = AuthenticationCredentials();
    }

    void authenticatedConnection_data()
    {
        QTest::addColumn<AuthTypes>("offered");
        QTest::addColumn<AuthType>("expected");

        // a master holding a private key prefers the key file even where logon comes first
        QTest::newRow("key file") << AuthTypes{AuthType::Logon, AuthType::KeyFile} << AuthType::KeyFile;
        QTest::newRow("logon") << AuthTypes{AuthType::KeyFile, AuthType::Logon} << AuthType::Logon;
        QTest::newRow("token") << AuthTypes{AuthType::Token} << AuthType::Token;
    }

    void authenticatedConnection()
    {
        QFETCH(AuthTypes, offered);
        QFETCH(AuthType, expected);

        // TokenSize bytes of 'T', given both to the master's credentials and to the server as the
        // token it expects.
        const crypto::SecureArray token(QByteArray(AuthenticationCredentials::TokenSize, 'T'));
        auto credentials = m_core->credentials();
        QString expectedUsername = QStringLiteral("teacher");
        // Only the credentials for the expected method are set, so each row shows which method the
        // master picks from what it holds.
        switch (expected) {
        case AuthType::KeyFile:
            QVERIFY(credentials->setPrivateKey(m_keyFileKey));
            credentials->setAuthenticationKeyName(TestServerProtocol::KeyName);
            break;
        case AuthType::Logon:
            // Logon authenticates as the logon user, so the server sees "pupil" instead of the
            // current user.
            expectedUsername = QStringLiteral("pupil");
            credentials->setLogonUsername(expectedUsername);
            credentials->setLogonPassword(crypto::SecureArray(TestServerProtocol::LogonPassword.toUtf8()));
            break;
        default:
            credentials->setToken(token);
            break;
        }

        CorlanTestServer server(offered, m_keyFileKey.toPublicKey(), token);
        QPointer<CorlanConnection> connection = new CorlanConnection;
        auto vncConnection = connection->vncConnection();

        // recorded in the connection thread, where each change happens
        QMutex statesMutex;
        QList<State> states;
        // DirectConnection runs the lambda in the emitting thread, hence the mutex around states.
        connect(
            vncConnection, &VncConnection::stateChanged, this,
            [&]() {
                QMutexLocker locker(&statesMutex);
                states.append(vncConnection->state());
            },
            Qt::DirectConnection);
        QList<FeatureMessage> receivedMessages;
        connect(connection, &CorlanConnection::featureMessageReceived, this,
                [&receivedMessages](const FeatureMessage& message) { receivedMessages.append(message); });

        startConnection(*connection, server.port());

        // LogonTimeout allows for the server generating its logon key.
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->state(), State::Connected, LogonTimeout);
        QCOMPARE(server.connection()->client.authType(), expected);
        QCOMPARE(server.connection()->client.username(), expectedUsername);
        // The image is opaque, so the expected pixel is screenColour with alpha 0xff.
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().pixel(10, 10), QRgb(0xff000000 | screenColour), Timeout);
        QCOMPARE(vncConnection->image().size(), framebufferSize);

        // a feature message from the master reaches the server
        auto toServer = FeatureMessage(testFeature, 3);
        toServer.setArgument(TestArgument::Text, QStringLiteral("Grüße")).setArgument(TestArgument::Number, 42);
        connection->sendFeatureMessage(toServer);
        QTRY_COMPARE_WITH_TIMEOUT(server.session()->receivedFeatureMessages().size(), 1, Timeout);
        const auto atServer = server.session()->receivedFeatureMessages().constFirst();
        QCOMPARE(atServer.featureUid(), toServer.featureUid());
        QCOMPARE(atServer.command(), toServer.command());
        QCOMPARE(atServer.arguments(), toServer.arguments());

        // and one from the server reaches the master, between framebuffer updates
        auto toMaster = FeatureMessage(testFeature, 7);
        toMaster.setArgument(TestArgument::Text, QStringLiteral("reply"));
        server.session()->sendFeatureMessage(toMaster);
        // fill marks the picture as modified, so the master's next incremental request receives it
        // after the feature message.
        server.session()->fill(0xcc8844);
        QTRY_COMPARE_WITH_TIMEOUT(receivedMessages.size(), 1, Timeout);
        QCOMPARE(receivedMessages.constFirst().featureUid(), toMaster.featureUid());
        QCOMPARE(receivedMessages.constFirst().command(), toMaster.command());
        QCOMPARE(receivedMessages.constFirst().arguments(), toMaster.arguments());
        // 31,23 is the last pixel, so this shows the whole raw rectangle arrived.
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->image().pixel(31, 23), qRgb(0xcc, 0x88, 0x44), Timeout);
        QCOMPARE(vncConnection->state(), State::Connected);

        // a killed server: the connection drops, and the next attempt finds the host without a server
        server.kill();
        // The drop reports Disconnected first; the retry against the closed port then ends in
        // ServerNotRunning.
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->state(), State::ServerNotRunning, Timeout);

        connection->stopAndDeleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(connection.isNull(), Timeout);
        // States before Connected are skipped, since the handshake may pass through a varying
        // number of them; the final Disconnected comes from stopping.
        QCOMPARE(states.mid(states.indexOf(State::Connected)),
                 QList<State>({State::Connected, State::Disconnected, State::Connecting, State::ServerNotRunning,
                              State::Disconnected}));
    }

    void unusableMethodListFromServerFailsBeforeSending_data()
    {
        QTest::addColumn<AuthTypes>("offered");

        QTest::newRow("no methods") << AuthTypes{};
        // An empty list and 33 copies of Token are both expected to be refused.
        QTest::newRow("33 methods") << AuthTypes(33, AuthType::Token);
    }

    void unusableMethodListFromServerFailsBeforeSending()
    {
        QFETCH(AuthTypes, offered);
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));

        // No trusted key or token is needed, because the master must stop before answering.
        CorlanTestServer server(offered, {}, {});
        QPointer<CorlanConnection> connection = new CorlanConnection;
        // Replaces the connection's proxy so the test can see whether it was aborted.
        auto proxy = new RecordingProxy;
        connection->setAuthenticationProxy(proxy);
        startConnection(*connection, server.port());

        QTRY_COMPARE_WITH_TIMEOUT(connection->vncConnection()->state(), State::AuthenticationFailed, Timeout);
        QVERIFY(proxy->isAborted());
        QVERIFY(server.connection());
        QTRY_COMPARE_WITH_TIMEOUT(server.connection()->socket->state(), QAbstractSocket::UnconnectedState, Timeout);
        // The server never got past sending the list, and no byte followed it.
        QCOMPARE(server.connection()->client.protocolState(), VncServerProtocol::AuthenticationTypes);
        QVERIFY(!server.connection()->dataAfterAuthenticationTypes);

        connection->stopAndDeleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(connection.isNull(), Timeout);
    }

    void unusableMethodListFailsBeforeSending_data()
    {
        QTest::addColumn<QVariantList>("methodList");

        // The first entry is the count, followed by the method values; here a count of 33 with 33
        // Token entries.
        QVariantList tooMany{33};
        for (int i = 0; i < 33; ++i) {
            tooMany.append(int(AuthType::Token));
        }
        QTest::newRow("no methods") << QVariantList{0};
        QTest::newRow("33 methods") << tooMany;
        // Malformed lists follow: a negative count, no count at all, method 0, fewer methods than
        // counted, and only methods the master does not know.
        QTest::newRow("negative count") << QVariantList{-1, int(AuthType::Token)};
        QTest::newRow("missing count") << QVariantList{};
        QTest::newRow("invalid method") << QVariantList{2, int(AuthType::Token), 0};
        QTest::newRow("missing method") << QVariantList{2, int(AuthType::Token)};
        QTest::newRow("only unknown methods") << QVariantList{2, 6, 42};
    }

    void unusableMethodListFailsBeforeSending()
    {
        QFETCH(QVariantList, methodList);

        ScriptedServer server;
        auto connection = new CorlanConnection;
        auto proxy = new RecordingProxy;
        connection->setAuthenticationProxy(proxy);
        startConnection(*connection, server.port());

        // version and security type 40 come back, nothing else
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), protocolVersion.size() + 1, Timeout);
        QCOMPARE(server.received(), protocolVersion + QByteArray::fromHex("28"));

        server.socket()->write(variantMessage(methodList));

        QTRY_COMPARE_WITH_TIMEOUT(connection->vncConnection()->state(), VncConnection::State::AuthenticationFailed,
                                  Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(server.isClosed(), TestEnvironment::ConditionTimeout);
        // Still only those 13 bytes: the master sent no choice and no credentials before closing.
        QCOMPARE(server.received(), protocolVersion + QByteArray::fromHex("28"));
        QVERIFY(proxy->isAborted());

        connection->stopAndDeleteLater();
    }

    // Methods this master does not know are passed over, wherever the server lists them.
    void tokenChosenWhenOnlyTokenOffered_data()
    {
        QTest::addColumn<QVariantList>("methodList");

        // Each list starts with its count; Token is found whether alone, after method 6, or among
        // 1, -7 and 1000.
        QTest::newRow("token alone") << QVariantList{1, int(AuthType::Token)};
        QTest::newRow("unknown method first") << QVariantList{2, 6, int(AuthType::Token)};
        QTest::newRow("unknown methods around") << QVariantList{4, 1, int(AuthType::Token), -7, 1000};
    }

    void tokenChosenWhenOnlyTokenOffered()
    {
        QFETCH(QVariantList, methodList);

        const crypto::SecureArray token(QByteArray(AuthenticationCredentials::TokenSize, 'T'));
        m_core->credentials()->setToken(token);

        ScriptedServer server;
        auto connection = new CorlanConnection;
        startConnection(*connection, server.port());
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), protocolVersion.size() + 1, Timeout);

        server.socket()->write(variantMessage(methodList));

        // [chosen method, user name], then after the empty acknowledgement [token]
        QTRY_VERIFY_WITH_TIMEOUT(!readVariantMessage(server.received().mid(13), 2).isEmpty(), Timeout);
        const auto choice = server.received().mid(13);
        QCOMPARE(readVariantMessage(choice, 2), QVariantList({int(AuthType::Token), QStringLiteral("teacher")}));

        // Remembered so that the token is read from just after the choice.
        const auto choiceSize = choice.size();
        // An empty message acknowledges the choice and lets the master send the token.
        server.socket()->write(variantMessage({}));
        QTRY_VERIFY_WITH_TIMEOUT(!readVariantMessage(server.received().mid(13 + choiceSize), 1).isEmpty(), Timeout);
        QCOMPARE(readVariantMessage(server.received().mid(13 + choiceSize), 1), QVariantList({token.toByteArray()}));

        connection->stopAndDeleteLater();
    }

private:
    // Host and port must be set before start(), which connects to them.
    static void startConnection(CorlanConnection& connection, int port)
    {
        connection.vncConnection()->setHost(QStringLiteral("127.0.0.1"));
        connection.vncConnection()->setPort(port);
        connection.vncConnection()->start();
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    crypto::PrivateKey m_keyFileKey;
};

CORLAN_TEST_GUILESS_MAIN(CorlanConnectionTest)
#include "test_corlanconnection.moc"
