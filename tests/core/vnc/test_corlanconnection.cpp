#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "AuthenticationProxy.h"
#include "CoreTestSupport.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "VariantArrayMessage.h"
#include "VncConnection.h"

using AuthType = RfbCorlanAuth::Type;

namespace
{

constexpr int Timeout = 15000;
const QByteArray protocolVersion = QByteArrayLiteral("RFB 003.008\n");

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
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            m_socket = m_server.nextPendingConnection();
            connect(m_socket, &QTcpSocket::readyRead, this, [this]() { m_received += m_socket->readAll(); });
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
        return m_socket && m_socket->state() == QAbstractSocket::UnconnectedState;
    }

private:
    QTcpServer m_server;
    QTcpSocket* m_socket{nullptr};
    QByteArray m_received;
};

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
        m_plugins->platform()->setCurrentUser(QStringLiteral("teacher"), QStringLiteral("A Teacher"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void unusableMethodListFailsBeforeSending_data()
    {
        QTest::addColumn<QVariantList>("methodList");

        QVariantList tooMany{33};
        for (int i = 0; i < 33; ++i) {
            tooMany.append(int(AuthType::Token));
        }
        QTest::newRow("no methods") << QVariantList{0};
        QTest::newRow("33 methods") << tooMany;
        QTest::newRow("negative count") << QVariantList{-1, int(AuthType::Token)};
        QTest::newRow("missing count") << QVariantList{};
        QTest::newRow("invalid method") << QVariantList{2, int(AuthType::Token), 0};
        QTest::newRow("missing method") << QVariantList{2, int(AuthType::Token)};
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
        QTRY_VERIFY(server.isClosed());
        QCOMPARE(server.received(), protocolVersion + QByteArray::fromHex("28"));
        QVERIFY(proxy->isAborted());

        connection->stopAndDeleteLater();
    }

    void tokenChosenWhenOnlyTokenOffered()
    {
        const crypto::SecureArray token(QByteArray(AuthenticationCredentials::TokenSize, 'T'));
        m_core->credentials()->setToken(token);

        ScriptedServer server;
        auto connection = new CorlanConnection;
        startConnection(*connection, server.port());
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), protocolVersion.size() + 1, Timeout);

        server.socket()->write(variantMessage({1, int(AuthType::Token)}));

        // [chosen method, user name], then after the empty acknowledgement [token]
        QTRY_VERIFY_WITH_TIMEOUT(!readVariantMessage(server.received().mid(13), 2).isEmpty(), Timeout);
        const auto choice = server.received().mid(13);
        QCOMPARE(readVariantMessage(choice, 2), QVariantList({int(AuthType::Token), QStringLiteral("teacher")}));

        const auto choiceSize = choice.size();
        server.socket()->write(variantMessage({}));
        QTRY_VERIFY_WITH_TIMEOUT(!readVariantMessage(server.received().mid(13 + choiceSize), 1).isEmpty(), Timeout);
        QCOMPARE(readVariantMessage(server.received().mid(13 + choiceSize), 1), QVariantList({token.toByteArray()}));

        connection->stopAndDeleteLater();
    }

private:
    static void startConnection(CorlanConnection& connection, int port)
    {
        connection.vncConnection()->setHost(QStringLiteral("127.0.0.1"));
        connection.vncConnection()->setPort(port);
        connection.vncConnection()->start();
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(CorlanConnectionTest)
#include "test_corlanconnection.moc"
