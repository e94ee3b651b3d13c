/*
 * Drives the log-on and log-off features against a feature server running in its own process, and
 * checks what the platform receives through the server's action log. `Relay` sits between the
 * command-line client and the server, forwarding both ways and recording the bytes clients send.
 * `hexTexts` reads those bytes as UTF-16 and extracts long hexadecimal runs, which the test then
 * decrypts with its own core. `initTestCase` builds the server helper and a master core with
 * authentication once for all tests. `init` clears the action log and `cleanup` stops the server,
 * while each test starts the server itself.
 */
#include <QCryptographicHash>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <unistd.h>

#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "CryptoCore.h"
#include "FeatureMessage.h"
#include "FeatureServerProcess.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "VncConnection.h"

namespace
{

// Timeout in milliseconds for every polled wait; the connection wait allows three times this.
constexpr int Timeout = 30000;
const Feature::Uid UserLoginUid(QStringLiteral("7310707d-3918-460d-a949-65bd152cb958"));

// Indexes for `FeatureMessage::setArgument`; by language rule `Username` is 0 and `Password` is 1.
enum class Argument {
    Username,
    Password
};

// `toHex` gives lower-case digits, 64 of them for SHA-256, in the form compared with
// `passwordSha256` in the action log.
QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Passes connections on to the server and keeps what the clients sent.
class Relay : public QObject
{
public:
    explicit Relay(quint16 serverPort) :
        m_serverPort(serverPort)
    {
        // Port 0 lets the system pick a free port; `port()` reports the one chosen.
        m_listener.listen(QHostAddress::LocalHost, 0);
        connect(&m_listener, &QTcpServer::newConnection, this, &Relay::relay);
    }

    quint16 port() const
    {
        return m_listener.serverPort();
    }

    const QByteArray& sent() const
    {
        return m_sent;
    }

private:
    // The loop drains every pending connection, since one `newConnection` signal may stand for
    // several.
    void relay()
    {
        while (auto* client = m_listener.nextPendingConnection()) {
            // The server socket is a child of the client socket, so the client's `deleteLater` on
            // disconnect deletes both.
            auto* server = new QTcpSocket(client);
            connect(client, &QTcpSocket::readyRead, this, [this, client, server]() {
                const auto data = client->readAll();
                // Only client-to-server bytes are recorded; replies pass back unrecorded.
                m_sent += data;
                server->write(data);
            });
            connect(server, &QTcpSocket::readyRead, client, [client, server]() { client->write(server->readAll()); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            // When the server closes, the client is disconnected too, which in turn triggers its
            // deletion above.
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        }
    }

    quint16 m_serverPort;
    QTcpServer m_listener;
    // Grows over every connection and is never cleared, so callers remember its size before a run
    // and slice from there.
    QByteArray m_sent;
};

// The runs of hexadecimal digits of at least 64 characters in UTF-16 text (as QString values travel).
QStringList hexTexts(const QByteArray& data)
{
    // Characters are built from two bytes each, high byte first. Only digits and `a`–`f` extend a
    // run, so upper-case hex ends it. For example, bytes `00 61 00 62` read as "ab" from offset 0,
    // but from offset 1 they give U+6100, which is not hex.
    QStringList texts;
    // A text may start at any byte of the stream.
    for (int offset = 0; offset < 2; ++offset) {
        QString current;
        // `i + 1 < size` keeps a trailing odd byte from being read past the end.
        for (int i = offset; i + 1 < data.size(); i += 2) {
            const auto c = QChar(ushort((uchar(data[i]) << 8) | uchar(data[i + 1])));
            if (c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))) {
                current += c;
                continue;
            }
            // Runs shorter than 64 characters are dropped, so short hex-looking fragments of the
            // protocol do not count.
            if (current.size() >= 64) {
                texts.append(current);
            }
            current.clear();
        }
        // A run that reaches the end of the data is kept too.
        if (current.size() >= 64) {
            texts.append(current);
        }
    }
    return texts;
}

}

// Log-on and log-off through a real server: the password on the wire, what the platform gets and
// what it records.
class LogonControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The test decrypts captured passwords and encrypts its own with this core's crypto, so
        // authentication must be set up before any test runs.
        m_server = std::make_unique<FeatureServerProcess>();
        QVERIFY(m_server->isPrepared());
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("LogonControlTest"));
        QVERIFY(m_core->initAuthentication());
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_core.reset();
    }

    void init()
    {
        // Clearing the log here means counts such as 1 or 2 refer to the current test only.
        m_server->clearActionLog();
    }

    void cleanup()
    {
        // Each test starts the server with its own session user, so it is stopped after every
        // test.
        m_server->stop();
    }

    // The same password, sent twice, is two different texts on the wire, and the platform gets it
    // back both times; the action log holds only its hash.
    void logonGetsTheDecryptedPassword()
    {
        QVERIFY(m_server->start({}));
        // The client is pointed at the relay port, never straight at the server, so every byte it
        // sends is captured.
        Relay relay(m_server->serverPort());

        QStringList onTheWire;
        for (int i = 0; i < 2; ++i) {
            // Marks where this run's bytes begin in the relay's cumulative record.
            const auto before = relay.sent().size();
            QProcess command;
            TestProgram::start(command, QStringLiteral("corlan-cli"),
                               {QStringLiteral("feature"), QStringLiteral("start"),
                                QStringLiteral("127.0.0.1:%1").arg(relay.port()), QStringLiteral("UserLogin"),
                                QStringLiteral(R"({"username":"alice","password":"s3cret"})")});
            QTRY_COMPARE_WITH_TIMEOUT(command.state(), QProcess::NotRunning, Timeout);
            QCOMPARE(QString::fromUtf8(command.readAllStandardOutput()).trimmed(), QStringLiteral("[OK]"));
            // Only this run's bytes are scanned; the size check below expects exactly one long hex
            // text per run.
            onTheWire += hexTexts(relay.sent().mid(before));
        }

        QCOMPARE(onTheWire.size(), 2);
        // Equal passwords giving different texts shows the encryption is not deterministic.
        QVERIFY(onTheWire[0] != onTheWire[1]);
        for (const auto& text : std::as_const(onTheWire)) {
            bool ok = false;
            QCOMPARE(m_core->cryptoCore()->decryptPassword(text, &ok).toByteArray(), QByteArray("s3cret"));
            QVERIFY(ok);
        }
        // Compared as 8-bit bytes against everything the clients sent during both runs.
        QVERIFY(!relay.sent().contains("s3cret"));

        // The action log is written by the server asynchronously, so it is polled until both
        // log-ons appear.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->actionLog().size(), 2, Timeout);
        for (const auto& entry : m_server->actionLog()) {
            QCOMPARE(entry.value(QStringLiteral("operation")).toString(), QStringLiteral("prepareLogon"));
            QCOMPARE(entry.value(QStringLiteral("arguments")).toStringList(), QStringList{QStringLiteral("alice")});
            QCOMPARE(entry.value(QStringLiteral("details")).toMap().value(QStringLiteral("passwordSha256")).toString(),
                     sha256("s3cret"));
        }
        // The raw file is checked as well as the parsed entries.
        QFile log(m_server->actionLogPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains("s3cret"));
    }

    // A password that does not decrypt is an error: the platform gets no log-on, not even one with
    // an empty password.
    void undecryptablePasswordLogsOnNobody()
    {
        QVERIFY(m_server->start({}));
        // A direct connection, not the command-line tool, lets the test send a hand-altered
        // ciphertext.
        auto* connection = connectToServer();
        QVERIFY(connection);

        auto corrupted = m_core->cryptoCore()->encryptPassword(QByteArray("s3cret"));
        // Swaps the character at index 10 between '0' and '1', or turns any other character into
        // '0'. The text stays hex but must no longer decrypt. This needs an encrypted text longer
        // than 10 characters.
        corrupted[10] = corrupted[10] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        connection->sendFeatureMessage(FeatureMessage(UserLoginUid, 0)
                                           .setArgument(Argument::Username, QStringLiteral("mallory"))
                                           .setArgument(Argument::Password, corrupted));
        // The message after it shows when the server has handled the first.
        connection->sendFeatureMessage(
            FeatureMessage(UserLoginUid, 0)
                .setArgument(Argument::Username, QStringLiteral("alice"))
                .setArgument(Argument::Password, m_core->cryptoCore()->encryptPassword(QByteArray("s3cret"))));

        // Exactly one entry, and it belongs to alice, so mallory's message produced no log-on at
        // all.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->actionLog().size(), 1, Timeout);
        QCOMPARE(m_server->actionLog().constFirst().value(QStringLiteral("arguments")).toStringList(),
                 QStringList{QStringLiteral("alice")});
        // The log line may still be in the pipe from the server when the action log shows.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->errors().contains("could not decrypt the password"), Timeout);

        // Blocks until the connection object is deleted, so it does not outlive the test.
        closeConnection(connection);
    }

    void logoffOnlyWithSessionUser_data()
    {
        QTest::addColumn<bool>("sessionUser");
        QTest::newRow("log-on screen: nothing") << false;
        QTest::newRow("user session: logged off") << true;
    }

    void logoffOnlyWithSessionUser()
    {
        QFETCH(bool, sessionUser);

        // An empty user name stands for the log-on screen, and the test's own user name for a
        // logged-in session.
        QVERIFY(m_server->start(sessionUser ? FeatureServerProcess::ownUserName() : QString()));
        const auto run = FeatureServerProcess::feature(
            {QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("UserLogoff")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        if (sessionUser) {
            QTRY_COMPARE_WITH_TIMEOUT(m_server->actionLog().size(), 1, Timeout);
            const auto entry = m_server->actionLog().constFirst();
            QCOMPARE(entry.value(QStringLiteral("operation")).toString(), QStringLiteral("logoff"));
            QCOMPARE(entry.value(QStringLiteral("arguments")).toStringList(), QStringList{QStringLiteral("2")});
            return;
        }

        // A log-on after the log-off shows when the server has handled the log-off.
        const auto logon = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                          QStringLiteral("UserLogin"),
                                                          QStringLiteral(R"({"username":"alice"})")});
        QCOMPARE(logon.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->actionLog().size(), 1, Timeout);
        QCOMPARE(m_server->actionLog().constFirst().value(QStringLiteral("operation")).toString(),
                 QStringLiteral("prepareLogon"));
        // A missing password is an empty one, sent encrypted like any other.
        QCOMPARE(m_server->actionLog().constFirst().value(QStringLiteral("details")).toMap().value(
                     QStringLiteral("passwordSha256")).toString(),
                 sha256({}));
    }

private:
    // On success, the caller owns the connection and must release it with `closeConnection`. On
    // timeout, it is already closed and null is returned.
    CorlanConnection* connectToServer()
    {
        auto* connection = new CorlanConnection;
        auto* vncConnection = connection->vncConnection();
        vncConnection->setHost(QStringLiteral("127.0.0.1"));
        vncConnection->setPort(m_server->serverPort());
        vncConnection->start();
        // Generous: a loaded machine may need a few attempts before the server answers.
        if (!QTest::qWaitFor([vncConnection]() { return vncConnection->state() == VncConnection::State::Connected; },
                             3 * Timeout)) {
            qWarning() << "connection state" << vncConnection->state();
            closeConnection(connection);
            return nullptr;
        }
        return connection;
    }

    static void closeConnection(CorlanConnection* connection)
    {
        // The `QPointer` turns null once `deleteLater` runs inside the event loop that `qWaitFor`
        // spins. A failing `QVERIFY2` returns only from this helper, but the failure is still
        // recorded for the test.
        const QPointer<CorlanConnection> guard(connection);
        connection->stopAndDeleteLater();
        QVERIFY2(QTest::qWaitFor([&guard]() { return guard.isNull(); }, Timeout), "the connection was not deleted");
    }

    std::unique_ptr<FeatureServerProcess> m_server;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(LogonControlTest)

#include "test_logoncontrol.moc"
