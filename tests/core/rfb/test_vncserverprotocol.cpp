/*
 * Drives VncServerProtocol over a real loopback TCP connection, playing the client side and
 * checking each handshake stage byte by byte. initTestCase starts a QTcpServer whose newConnection
 * handler wraps each accepted socket in a ServerConnection. It then sets up that connection's
 * TestServerProtocol from the test's fields: trusted key, token, close delay, ServerInit and the
 * optional m_prepare hook. Tests build on helpers that extend one another: connectToServer,
 * startHandshake, chooseMethod, authenticate. m_connections keeps every server side alive until
 * cleanup, and connection() means the newest one, so a test must connect before it inspects server
 * state.
 */
#include <memory>

#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "CryptoCore.h"
#include "FeatureMessage.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"
#include "TestServerProtocol.h"
#include "VariantArrayMessage.h"
#include "VncServerClient.h"
#include "VncServerProtocol.h"

namespace
{
using AuthType = RfbCorlanAuth::Type;
using AuthState = VncServerClient::AuthState;
using AccessState = VncServerClient::AccessControlState;

// Default limit in milliseconds for waits on the peer; a wait that runs out fails the check
// instead of blocking the run.
constexpr int WaitTimeout = 30000;
// A 4096-bit key pair takes seconds on an idle core, and far longer now and then on a loaded one.
constexpr int KeyPairTimeout = 150000;
// Taken from TestServerProtocol so the client side sends exactly the key name and password the
// server side checks against.
const QString KeyName = TestServerProtocol::KeyName;
const QString LogonPassword = TestServerProtocol::LogonPassword;
// Feature id of the message that carries the reason for a denial; accessDenied builds its expected
// bytes with it.
const QUuid DetailsFeature(QStringLiteral("1815941e-eaef-43ab-b9cd-5403dca3f749"));
// Details is the only enumerator, so it is argument 0 of that feature message.
enum class DetailsArgument {
    Details
};

// One int in a variant message as Qt's data stream writes it: type id 2, null flag 0, the value.
QByteArray intValue(int value)
{
    // The five header bytes come first, then four zero bytes are overwritten at offset 5; for
    // value 3 the result is 00 00 00 02 00 00 00 00 03.
    QByteArray bytes = QByteArray::fromHex("0000000200");
    bytes.append(4, 0);
    qToBigEndian<qint32>(value, bytes.data() + 5);
    return bytes;
}

// Prefixes a payload with its size as a 4-byte big-endian count, the form receiveVariantMessage
// returns; an empty payload gives the four zero bytes the tests expect as an empty message.
QByteArray framed(const QByteArray& payload)
{
    QByteArray length(4, 0);
    qToBigEndian<quint32>(quint32(payload.size()), length.data());
    return length + payload;
}

// One accepted connection on the server side, driven the way the server program drives it.
struct ServerConnection
{
    // Destroyed last because members go in reverse order, after the protocol that uses it.
    std::unique_ptr<QTcpSocket> socket;
    // The protocol is given this client's address, so it must stay in place while the protocol
    // lives.
    VncServerClient client;
    std::unique_ptr<TestServerProtocol> protocol;
};

// Spins the event loop, so the server side is serviced too, until at least count bytes are
// buffered; returns false on timeout and consumes nothing.
bool waitForBytes(QTcpSocket& socket, qint64 count, int timeout = WaitTimeout)
{
    return QTest::qWaitFor([&] { return socket.bytesAvailable() >= count; }, timeout);
}

// The tests detect every rejection this way: the server closes, and the close reaches this socket.
bool waitForClose(QTcpSocket& socket)
{
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, WaitTimeout);
}

// Reads one message including its 4-byte length prefix; peek leaves the prefix buffered so the
// whole frame is read at once. An empty result means a wait timed out, and the second wait uses
// the default limit whatever timeout was passed.
QByteArray receiveVariantMessage(QTcpSocket& socket, int timeout = WaitTimeout)
{
    if (!waitForBytes(socket, 4, timeout)) {
        return {};
    }
    const auto length = qFromBigEndian<quint32>(socket.peek(4).constData());
    return waitForBytes(socket, 4 + length) ? socket.read(4 + length) : QByteArray();
}

}

// Lets AuthType travel in QVariant and in QTest data columns.
Q_DECLARE_METATYPE(AuthType)

class VncServerProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A denied master learns why through the core's access-control provider.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("VncServerProtocolTest"));

        // Listens on a free loopback port; connectToServer reads the port back from m_server.
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several pending connections, so all of them are taken.
            while (auto socket = m_server.nextPendingConnection()) {
                // Shared ownership lets the list keep the connection while the lambdas capture
                // only raw pointers into it.
                auto connection = std::make_shared<ServerConnection>();
                connection->socket.reset(socket);
                connection->protocol = std::make_unique<TestServerProtocol>(socket, &connection->client);
                // These fields are read at accept time, so a test must set them, and m_prepare,
                // before it connects.
                connection->protocol->trustedKey = m_keyFileKey.toPublicKey();
                connection->protocol->token = m_token;
                connection->protocol->setAccessDeniedCloseDelay(m_accessDeniedCloseDelay);
                connection->protocol->setServerInitMessage(m_serverInit);
                // Calls read() for as long as it returns true, since one arrival of data may hold
                // bytes for more than one stage.
                const auto drive = [protocol = connection->protocol.get()] {
                    while (protocol->read()) {
                    }
                };
                // With the socket as context, the connection is dropped when the socket is
                // destroyed.
                connect(socket, &QTcpSocket::readyRead, socket, drive);
                // A decision reached later must restart reading, because the master's bytes may
                // already be waiting in the buffer.
                connect(&connection->client, &VncServerClient::accessControlFinished, socket, drive);
                // Runs before start(), so settings such as authTypes or accessDecision are in
                // place before the server sends anything.
                if (m_prepare) {
                    m_prepare(*connection->protocol);
                }
                // The server speaks first: each test reads its 12-byte version right after
                // connecting.
                connection->protocol->start();
                m_connections.append(connection);
            }
        });

        // Made once for the whole run; its public half is the key every connection trusts for
        // key-file logon.
        m_keyFileKey = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_keyFileKey.isNull());
        // 128 bytes of 't'; the token rows vary the length and content around this value.
        m_token = crypto::SecureArray(QByteArray(128, 't'));
    }

    void cleanupTestCase()
    {
        // Torn down in the reverse of the order they were created in.
        m_core.reset();
        m_plugins.reset();
    }

    // Resets per-test settings so one test's hook, close delay or emptied ServerInit never carries
    // into the next.
    void init()
    {
        m_prepare = {};
        m_accessDeniedCloseDelay = VncServerProtocol::DefaultAccessDeniedCloseDelay;
        m_serverInit = serverInit();
    }

    void cleanup()
    {
        // Dropping the list destroys each server-side protocol, client and socket.
        m_connections.clear();
    }

    void versionHandshake_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("accepted");

        // Only 3.7 and 3.8 are accepted; other versions, and the right text without its line feed,
        // are refused.
        QTest::newRow("3.8") << QByteArrayLiteral("RFB 003.008\n") << true;
        QTest::newRow("3.7") << QByteArrayLiteral("RFB 003.007\n") << true;
        QTest::newRow("3.9") << QByteArrayLiteral("RFB 003.009\n") << false;
        QTest::newRow("3.6") << QByteArrayLiteral("RFB 003.006\n") << false;
        QTest::newRow("3.3") << QByteArrayLiteral("RFB 003.003\n") << false;
        QTest::newRow("4.8") << QByteArrayLiteral("RFB 004.008\n") << false;
        QTest::newRow("no line feed") << QByteArrayLiteral("RFB 003.008 ") << false;
        QTest::newRow("garbage") << QByteArrayLiteral("GET / HTTP/1") << false;
    }

    void versionHandshake()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, accepted);

        QTcpSocket socket;
        connectToServer(socket);
        QVERIFY(waitForBytes(socket, 12));
        // The server announces 3.8 whatever the client will answer.
        QCOMPARE(socket.read(12), QByteArrayLiteral("RFB 003.008\n"));

        // The version arrives in two pieces: nothing happens before all 12 bytes are there.
        socket.write(version.left(5));
        QVERIFY(socket.waitForBytesWritten());
        QTest::qWait(50);
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::Protocol);
        socket.write(version.mid(5));

        if (accepted) {
            QVERIFY(waitForBytes(socket, 2));
            // 0128 is a count of one followed by security type 40 (0x28), the only type offered.
            QCOMPARE(socket.readAll(), QByteArray::fromHex("0128"));
            QCOMPARE(connection().client.protocolState(), VncServerProtocol::SecurityInit);
        } else {
            QVERIFY(waitForClose(socket));
            // A refusal is a close without any reply.
            QCOMPARE(socket.readAll(), QByteArray());
        }
    }

    void securityType_data()
    {
        QTest::addColumn<char>("securityType");

        // Each row is a type other than the offered 40, including the standard None and VNC
        // authentication types.
        QTest::newRow("none") << char(1);
        QTest::newRow("VNC authentication") << char(2);
        QTest::newRow("41") << char(41);
    }

    void securityType()
    {
        QFETCH(char, securityType);

        QTcpSocket socket;
        startHandshake(socket, QByteArrayLiteral("RFB 003.008\n"), securityType);

        // Any choice but 40 makes the server close without a word.
        QVERIFY(waitForClose(socket));
        QCOMPARE(socket.readAll(), QByteArray());
    }

    void authenticationTypeList_data()
    {
        QTest::addColumn<QList<AuthType>>("authTypes");

        QTest::newRow("all three") << QList<AuthType>{AuthType::KeyFile, AuthType::Logon, AuthType::Token};
        QTest::newRow("token only") << QList<AuthType>{AuthType::Token};
        QTest::newRow("none") << QList<AuthType>{};
    }

    void authenticationTypeList()
    {
        QFETCH(QList<AuthType>, authTypes);
        // The hook captures authTypes by reference; it runs when the connection is accepted inside
        // startHandshake, while the local still exists.
        m_prepare = [&](TestServerProtocol& protocol) { protocol.authTypes = authTypes; };

        QTcpSocket socket;
        // 3.7 leads to the same method list as 3.8.
        startHandshake(socket, QByteArrayLiteral("RFB 003.007\n"));

        // For "token only" the expected payload is intValue(1) plus intValue(int(Token)), 18
        // bytes, which framed turns into 22.
        QByteArray payload = intValue(authTypes.count());
        for (const auto type : authTypes) {
            payload += intValue(int(type));
        }
        QCOMPARE(receiveVariantMessage(socket), framed(payload));
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::AuthenticationTypes);
    }

    void authenticationTypeChoice_data()
    {
        QTest::addColumn<QVariant>("chosenType");
        QTest::addColumn<QVariant>("username");
        QTest::addColumn<bool>("accepted");

        // The user name may be missing or at most 256 characters; the type must be an int naming
        // an offered method, so text, 0, 7 or an unoffered Logon all end the connection.
        QTest::newRow("user name of 256") << QVariant(int(AuthType::Token)) << QVariant(QString(256, 'u')) << true;
        QTest::newRow("user name of 257") << QVariant(int(AuthType::Token)) << QVariant(QString(257, 'u')) << false;
        QTest::newRow("no user name") << QVariant(int(AuthType::Token)) << QVariant() << true;
        QTest::newRow("not offered") << QVariant(int(AuthType::Logon)) << QVariant(QStringLiteral("u")) << false;
        QTest::newRow("invalid") << QVariant(0) << QVariant(QStringLiteral("u")) << false;
        QTest::newRow("unknown") << QVariant(7) << QVariant(QStringLiteral("u")) << false;
        QTest::newRow("as text") << QVariant(QStringLiteral("5")) << QVariant(QStringLiteral("u")) << false;
        QTest::newRow("missing") << QVariant() << QVariant() << false;
    }

    void authenticationTypeChoice()
    {
        QFETCH(QVariant, chosenType);
        QFETCH(QVariant, username);
        QFETCH(bool, accepted);
        // Logon is left out so the "not offered" row picks a known method the server did not list.
        m_prepare = [](TestServerProtocol& protocol) { protocol.authTypes = {AuthType::KeyFile, AuthType::Token}; };

        QTcpSocket socket;
        startHandshake(socket);
        // Skips the method list the server sends first.
        QVERIFY(!receiveVariantMessage(socket).isEmpty());

        VariantArrayMessage choice(&socket);
        // An invalid QVariant is left out entirely, so the message gets shorter rather than
        // carrying a null entry.
        if (chosenType.isValid()) {
            choice.write(chosenType);
        }
        if (username.isValid()) {
            choice.write(username);
        }
        QVERIFY(choice.send());

        if (accepted) {
            // The empty acknowledgement; the token method sends nothing of its own.
            QCOMPARE(receiveVariantMessage(socket), QByteArray(4, 0));
            QCOMPARE(connection().client.protocolState(), VncServerProtocol::Authenticating);
            QCOMPARE(connection().client.authType(), AuthType::Token);
            QCOMPARE(connection().client.authState(), AuthState::Token);
            // With no user name the stored name is empty, the same as QVariant().toString().
            QCOMPARE(connection().client.username(), username.toString());
        } else {
            QVERIFY(waitForClose(socket));
            QCOMPARE(socket.readAll(), QByteArray());
        }
    }

    void keyFile_data()
    {
        QTest::addColumn<QString>("keyName");
        QTest::addColumn<bool>("goodSignature");
        QTest::addColumn<bool>("accepted");

        // Accepted only with the configured key name and an unaltered signature over the
        // challenge.
        QTest::newRow("good signature") << KeyName << true << true;
        QTest::newRow("bad signature") << KeyName << false << false;
        QTest::newRow("other key name") << QStringLiteral("other") << true << false;
    }

    void keyFile()
    {
        QFETCH(QString, keyName);
        QFETCH(bool, goodSignature);
        QFETCH(bool, accepted);

        QTcpSocket socket;
        chooseMethod(socket, AuthType::KeyFile);

        const auto challengeMessage = receiveVariantMessage(socket);
        // The frame is a 4-byte length, the 5-byte variant header, a 4-byte array length and then
        // the challenge bytes.
        QCOMPARE(challengeMessage.size(), 4 + 5 + 4 + CryptoCore::ChallengeSize);
        // These 13 bytes are exactly those headers, so whatever follows is the challenge itself.
        QCOMPARE(challengeMessage.left(13), QByteArray::fromHex("000000890000000c0000000080"));
        const auto challenge = challengeMessage.mid(13);
        // The server keeps the challenge it sent so it can check the signature later.
        QCOMPARE(challenge, connection().client.challenge());
        QCOMPARE(connection().client.authState(), AuthState::Challenge);

        auto signature = m_keyFileKey.signMessage(challenge);
        if (!goodSignature) {
            // Flipping one bit of byte 10 keeps the length but breaks the signature.
            signature[10] = char(signature[10] ^ 1);
        }
        // The reply holds the key name first, then the signature.
        QVERIFY(VariantArrayMessage(&socket).write(keyName).write(signature).send());

        expectAuthenticationResult(socket, accepted);
    }

    void token_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("accepted");

        // Only the exact 128-byte token passes: a different value of the same length, a prefix one
        // byte short, 4097 bytes and an empty array all fail.
        QTest::newRow("right") << QByteArray(128, 't') << true;
        QTest::newRow("wrong") << QByteArray(128, 'x') << false;
        QTest::newRow("prefix") << QByteArray(127, 't') << false;
        QTest::newRow("too long") << QByteArray(4097, 't') << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void token()
    {
        QFETCH(QByteArray, token);
        QFETCH(bool, accepted);

        QTcpSocket socket;
        chooseMethod(socket, AuthType::Token);
        QVERIFY(VariantArrayMessage(&socket).write(token).send());

        expectAuthenticationResult(socket, accepted);
    }

    void logon_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("right password") << LogonPassword << true;
        QTest::newRow("wrong password") << QStringLiteral("guess") << false;
    }

    void logon()
    {
        QFETCH(QString, password);
        QFETCH(bool, accepted);

        QTcpSocket socket;
        chooseMethod(socket, AuthType::Logon);

        // The key pair is made off the event loop; the public key follows once it exists.
        const auto keyMessage = receiveVariantMessage(socket, KeyPairTimeout);
        QVERIFY(!keyMessage.isEmpty());
        // Decodes the captured frame through a buffer, so the first entry read back is the PEM
        // text of the public key.
        QBuffer buffer;
        buffer.setData(keyMessage);
        buffer.open(QIODevice::ReadOnly);
        VariantArrayMessage received(&buffer);
        QVERIFY(received.receive());
        const auto publicKey = crypto::PublicKey::fromPEM(received.read().toString());
        QVERIFY(!publicKey.isNull());
        // A 4096-bit key, which is why this wait uses KeyPairTimeout.
        QCOMPARE(publicKey.bitSize(), 4096);
        QCOMPARE(connection().client.authState(), AuthState::Password);

        // A key pair of its own for every client, never handed out again.
        QVERIFY(!(publicKey == m_logonKey));
        // m_logonKey is null for the first row and holds the previous row's key afterwards, so the
        // rows together show that no key is reused.
        m_logonKey = publicKey;

        // The password goes back as UTF-8, encrypted with the key just received.
        QVERIFY(VariantArrayMessage(&socket).write(publicKey.encrypt(password.toUtf8())).send());

        expectAuthenticationResult(socket, accepted);
    }

    void logonEncryptedPasswordSize_data()
    {
        QTest::addColumn<QByteArray>("encryptedPassword");

        // Both rows are refused for their size alone: nothing at all, and 8193 bytes of filler.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("8193 bytes") << QByteArray(8193, 'p');
    }

    void logonEncryptedPasswordSize()
    {
        QFETCH(QByteArray, encryptedPassword);

        QTcpSocket socket;
        chooseMethod(socket, AuthType::Logon);
        // Waits for the public key first, since the server reads the password only once it is in
        // the Password state.
        QVERIFY(!receiveVariantMessage(socket, KeyPairTimeout).isEmpty());
        QVERIFY(VariantArrayMessage(&socket).write(encryptedPassword).send());

        expectAuthenticationResult(socket, false);
    }

    void accessGranted()
    {
        QTcpSocket socket;
        authenticate(socket);

        // Authentication done and access granted at once, the server now waits for the master's
        // ClientInit.
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::FramebufferInit);
        // The ClientInit byte releases the ServerInit.
        socket.putChar(1);
        QVERIFY(waitForBytes(socket, m_serverInit.size()));
        // The message given to setServerInitMessage is forwarded unchanged.
        QCOMPARE(socket.readAll(), m_serverInit);
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::Running);
        // With access granted at once, access control is consulted exactly once.
        QCOMPARE(connection().protocol->accessControlCalls, 1);

        // From here on the server program relays: the protocol takes nothing more.
        socket.write("\x03\x01", 2);
        // Both bytes stay unread in the server socket, which shows the protocol takes no more
        // input in Running.
        QVERIFY(QTest::qWaitFor([&] { return connection().socket->bytesAvailable() == 2; }, WaitTimeout));
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::Running);
    }

    void accessPending()
    {
        m_prepare = [](TestServerProtocol& protocol) { protocol.accessDecision = AccessState::Pending; };
        // An empty ServerInit stands for one the VNC server has not sent yet.
        m_serverInit.clear();

        QTcpSocket socket;
        authenticate(socket);
        socket.putChar(1);
        // The ClientInit byte stays buffered while the decision is pending.
        QVERIFY(QTest::qWaitFor([&] { return connection().socket->bytesAvailable() == 1; }, WaitTimeout));
        auto& protocol = *connection().protocol;
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::AccessControl);
        // How often access control has been asked so far may vary, so only a lower bound is
        // checked and later calls are counted from here.
        const auto calls = protocol.accessControlCalls;
        QVERIFY(calls >= 1);

        // The decision arrives; the ServerInit of the VNC server is not known yet.
        protocol.accessDecision = AccessState::Successful;
        // The count rises by one within this call, yet the ClientInit byte stays unread because
        // there is no ServerInit to answer with.
        connection().client.finishAccessControl();
        QCOMPARE(protocol.accessControlCalls, calls + 1);
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::FramebufferInit);
        QCOMPARE(connection().socket->bytesAvailable(), 1);

        protocol.setServerInitMessage(serverInit());
        // Once the ServerInit is known, a manual read() consumes the waiting byte and sends it.
        QVERIFY(protocol.read());
        QVERIFY(waitForBytes(socket, serverInit().size()));
        QCOMPARE(socket.readAll(), serverInit());
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::Running);
    }

    void accessDenied()
    {
        m_prepare = [](TestServerProtocol& protocol) { protocol.accessDecision = AccessState::Failed; };
        // One second keeps the test short and still leaves room for several repeats at 100 ms.
        m_accessDeniedCloseDelay = 1000;

        QTcpSocket socket;
        authenticate(socket);
        socket.putChar(1);

        QVERIFY(waitForBytes(socket, 24));
        // A denial starts with 24 zero bytes before any reason is sent.
        QCOMPARE(socket.read(24), QByteArray(24, 0));

        // The master's data is dropped while the reason is repeated until the connection closes.
        socket.write("ignored");
        QVERIFY(waitForClose(socket));
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::AccessDeniedDrain);

        QByteArray detailsMessage;
        {
            QBuffer buffer(&detailsMessage);
            buffer.open(QIODevice::WriteOnly);
            FeatureMessage(DetailsFeature, 0)
                .setArgument(DetailsArgument::Details, QStringLiteral("Access denied by rule \"Lessons\""))
                .sendAsRfbMessage(&buffer);
        }
        const auto details = socket.readAll();
        // Once at once, then every 100 ms until the close a second later.
        QVERIFY(details.size() >= 2 * detailsMessage.size());
        // The received bytes must be whole copies of that message and nothing more.
        QCOMPARE(details.size() % detailsMessage.size(), 0);
        QCOMPARE(details, detailsMessage.repeated(details.size() / detailsMessage.size()));

        // After the drain the protocol reads nothing more and settles in Close.
        QVERIFY(!connection().protocol->read());
        QCOMPARE(connection().client.protocolState(), VncServerProtocol::Close);
    }

    void accessDeniedCloseDelayDefault()
    {
        QTcpSocket socket;
        VncServerClient client;
        const TestServerProtocol protocol(&socket, &client);
        // The default delay is 10 seconds, and a fresh client starts Disconnected with access
        // control at Init.
        QCOMPARE(protocol.accessDeniedCloseDelay(), 10000);
        QCOMPARE(client.protocolState(), VncServerProtocol::Disconnected);
        QCOMPARE(client.accessControlState(), AccessState::Init);
    }

private:
    static QByteArray serverInit()
    {
        // A fixed ServerInit ending in the desktop name "desk"; the tests only compare it byte for
        // byte.
        return QByteArray::fromHex("0280012020180001") + QByteArray::fromHex("00ff00ff00ff100800000000") +
               QByteArray::fromHex("00000004") + QByteArrayLiteral("desk");
    }

    ServerConnection& connection()
    {
        // Needs at least one accepted connection, so call it only after connectToServer.
        return *m_connections.constLast();
    }

    void connectToServer(QTcpSocket& socket)
    {
        const auto count = m_connections.count();
        socket.connectToHost(QHostAddress::LocalHost, m_server.serverPort());
        QVERIFY(socket.waitForConnected());
        // Waits for the server handler to record the connection as well, so connection() refers to
        // this socket afterwards.
        QVERIFY(QTest::qWaitFor([&] { return m_connections.count() > count; }, WaitTimeout));
        QCOMPARE(connection().client.hostAddress(), QStringLiteral("127.0.0.1"));
    }

    // Version and security type 40: the server then sends its method list.
    void startHandshake(QTcpSocket& socket, const QByteArray& version = QByteArrayLiteral("RFB 003.008\n"),
                        char securityType = 40)
    {
        connectToServer(socket);
        QVERIFY(waitForBytes(socket, 12));
        QCOMPARE(socket.read(12), QByteArrayLiteral("RFB 003.008\n"));
        socket.write(version);
        QVERIFY(waitForBytes(socket, 2));
        QCOMPARE(socket.read(2), QByteArray::fromHex("0128"));
        // Any type other than 40 makes the server close instead of sending its method list.
        socket.putChar(securityType);
    }

    void chooseMethod(QTcpSocket& socket, AuthType type)
    {
        // Picks a method as user "alice" and consumes the empty acknowledgement, leaving the
        // method's own messages to the caller.
        startHandshake(socket);
        QVERIFY(!receiveVariantMessage(socket).isEmpty());
        QVERIFY(VariantArrayMessage(&socket).write(int(type)).write(QStringLiteral("alice")).send());
        QCOMPARE(receiveVariantMessage(socket), QByteArray(4, 0));
        QCOMPARE(connection().client.username(), QStringLiteral("alice"));
    }

    void authenticate(QTcpSocket& socket)
    {
        // Token logon with the right token; the four zero bytes read afterwards are the empty
        // success message.
        chooseMethod(socket, AuthType::Token);
        QVERIFY(VariantArrayMessage(&socket).write(m_token.toByteArray()).send());
        QVERIFY(waitForBytes(socket, 4));
        QCOMPARE(socket.read(4), QByteArray(4, 0));
    }

    void expectAuthenticationResult(QTcpSocket& socket, bool accepted)
    {
        // Success is an empty message; failure is a silent close with authState Failed.
        if (accepted) {
            QVERIFY(waitForBytes(socket, 4));
            QCOMPARE(socket.readAll(), QByteArray(4, 0));
            QCOMPARE(connection().client.authState(), AuthState::Successful);
            // Access is granted at once here; the ServerInit waits for the master's ClientInit.
            QCOMPARE(connection().client.protocolState(), VncServerProtocol::FramebufferInit);
        } else {
            QVERIFY(waitForClose(socket));
            QCOMPARE(socket.readAll(), QByteArray());
            QCOMPARE(connection().client.authState(), AuthState::Failed);
        }
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    QTcpServer m_server;
    // Every connection made during a test, oldest first; cleared in cleanup.
    QList<std::shared_ptr<ServerConnection>> m_connections;
    // Applied to each new protocol before start(); emptied by init.
    std::function<void(TestServerProtocol&)> m_prepare;
    int m_accessDeniedCloseDelay{VncServerProtocol::DefaultAccessDeniedCloseDelay};
    QByteArray m_serverInit;
    crypto::PrivateKey m_keyFileKey;
    crypto::SecureArray m_token;
    // Public key of the previous logon row, for the check that keys are not reused.
    crypto::PublicKey m_logonKey;
};

CORLAN_TEST_GUILESS_MAIN(VncServerProtocolTest)
#include "test_vncserverprotocol.moc"
