/*
 * Exercises the service's two local sockets on actual socket files: the token-guarded data store
 * and the session-id allocator. Requests are framed with VariantArrayMessage as a token, a command
 * and optional data, then sent with exchange, which returns the first value of the reply or
 * nothing when the store closes without answering. squat makes a listener owned by another user
 * under the same name, to check that clients hand it no data and accept no id from it. squat needs
 * to run as root so it can switch its effective user and back.
 */
#include <QBuffer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "PlatformSessionManager.h"
#include "ServiceDataManager.h"
#include "TestEnvironment.h"
#include "VariantArrayMessage.h"

namespace
{

constexpr int Timeout = 15000;
constexpr uid_t Nobody = 65534;

// Builds the message in memory so it can be sent whole or one byte at a time.
QByteArray requestBytes(const QByteArray& token, int command, const std::optional<QByteArray>& data = {})
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    VariantArrayMessage message(&buffer);
    message.write(token).write(command);
    if (data) {
        message.write(*data);
    }
    message.send();
    return buffer.data();
}

// A listener on the name set up by another user, as someone who took the name first would.
std::unique_ptr<QLocalServer> squat(const QString& name)
{
    // Another user may create files in the socket folder, as in /tmp.
    QDir folder(QDir::tempPath());
    // Mode 01777 makes the temp folder writable by everyone, with the sticky bit, and 0711 lets
    // other users pass through its parent, so a user other than root can create the socket.
    chmod(QFile::encodeName(folder.path()).constData(), 01777);
    folder.cdUp();
    chmod(QFile::encodeName(folder.path()).constData(), 0711);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::WorldAccessOption);
    // The socket file is created while the effective user is Nobody, so another user owns it. If
    // the user cannot be switched away or back, the result is empty and the test's QVERIFY fails.
    if (seteuid(Nobody) != 0) {
        return {};
    }
    const bool listening = server->listen(name);
    if (seteuid(0) != 0 || !listening) {
        return {};
    }
    return server;
}

}

// The service's two local sockets on real sockets: the data store and the session-id allocator.
class ServiceSocketsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Removes socket files left by earlier tests. Otherwise waitForListener could find a stale
        // file and return before the new server is listening.
        QLocalServer::removeServer(QLatin1String(ServiceDataManager::ServerName));
        QLocalServer::removeServer(QLatin1String(PlatformSessionManager::ServerName));
    }

    void tokenIs256LowerCaseHexCharacters()
    {
        ServiceDataManager store;
        const auto token = store.serviceDataToken().toByteArray();
        QCOMPARE(token.size(), 256);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{256}$")).match(QString::fromLatin1(token)).hasMatch());
        // Each store draws its own token, so a second store's token differs.
        QVERIFY(ServiceDataManager(nullptr).serviceDataToken() != store.serviceDataToken());
    }

    void readBeforeWriteAnswersEmpty()
    {
        ServiceDataManager store;
        waitForListener(ServiceDataManager::ServerName);
        // Command 1 before any write still gets a reply, holding an empty value, rather than a
        // closed connection.
        const auto reply = exchange(requestBytes(store.serviceDataToken().toByteArray(), 1));
        QVERIFY(reply);
        QCOMPARE(*reply, QByteArray());
    }

    void writeThenReadThenEmpty()
    {
        ServiceDataManager store;
        waitForListener(ServiceDataManager::ServerName);
        const auto& token = store.serviceDataToken();
        QVERIFY(ServiceDataManager::write(token, QByteArray("logon record")));
        QCOMPARE(ServiceDataManager::read(token).toByteArray(), QByteArray("logon record"));
        // Writing an empty value clears what was stored, so the next read is empty.
        QVERIFY(ServiceDataManager::write(token, QByteArray()));
        QCOMPARE(ServiceDataManager::read(token).toByteArray(), QByteArray());
    }

    void refusedRequestsAreClosedWithoutReply_data()
    {
        QTest::addColumn<bool>("rightToken");
        QTest::addColumn<int>("command");
        QTest::newRow("wrong token") << false << 1;
        QTest::newRow("no token, as without the variable") << false << 2;
        QTest::newRow("command 0") << true << 0;
        QTest::newRow("unknown command") << true << 7;
    }

    void refusedRequestsAreClosedWithoutReply()
    {
        QFETCH(bool, rightToken);
        QFETCH(int, command);
        ServiceDataManager store;
        waitForListener(ServiceDataManager::ServerName);
        // The right token comes from this store. The second row uses what
        // ServiceDataManager::token() returns in this process, and the others use 256 'a'
        // characters, a wrong token of the right length.
        const auto token = rightToken ? store.serviceDataToken().toByteArray()
                           : command == 2 ? ServiceDataManager::token().toByteArray()
                                          : QByteArray(256, 'a');
        QVERIFY(!exchange(requestBytes(token, command, QByteArray("x"))));
    }

    void requestSplitByteByByteIsServed()
    {
        ServiceDataManager store;
        waitForListener(ServiceDataManager::ServerName);
        QVERIFY(ServiceDataManager::write(store.serviceDataToken(), QByteArray("kept")));
        // The store must buffer partial input until the whole message has arrived, then answer it
        // as usual.
        const auto reply = exchange(requestBytes(store.serviceDataToken().toByteArray(), 1), true);
        QVERIFY(reply);
        QCOMPARE(*reply, QByteArray("kept"));
    }

    void squattedStoreNameGetsNoToken()
    {
        const auto squatter = squat(QLatin1String(ServiceDataManager::ServerName));
        QVERIFY(squatter);
        const ServiceDataManager::Token token(QByteArray(256, 'b'));
        // The client must find the name held by a listener it does not accept, and fail without
        // sending the token or the data.
        QVERIFY(!ServiceDataManager::write(token, QByteArray("secret")));
        QVERIFY(ServiceDataManager::read(token).isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(squatter->hasPendingConnections(), TestEnvironment::ConditionTimeout);
        while (auto* socket = squatter->nextPendingConnection()) {
            socket->waitForReadyRead(200);
            // Every connection the squatter got carries no bytes at all.
            QCOMPARE(socket->readAll(), QByteArray());
        }
    }

    void sessionIdsLowestFreeFirst()
    {
        // Trace: a=0, b=1, c=2. Closing b frees 1, so d=1. Reopening a takes 3 and frees 0, which
        // e then takes.
        PlatformSessionManager manager(PlatformSessionManager::Mode::Local, 100);
        QCOMPARE(manager.openSession(QStringLiteral("a")), 0);
        QCOMPARE(manager.openSession(QStringLiteral("b")), 1);
        QCOMPARE(manager.openSession(QStringLiteral("c")), 2);
        manager.closeSession(QStringLiteral("b"));
        QCOMPARE(manager.openSession(QStringLiteral("d")), 1);
        // Reopening takes a new id, and the old one is free again.
        QCOMPARE(manager.openSession(QStringLiteral("a")), 3);
        QCOMPARE(manager.openSession(QStringLiteral("e")), 0);
        const auto before = manager.sessionMap();
        // Closing a name that was never opened leaves the map unchanged.
        manager.closeSession(QStringLiteral("unknown"));
        QCOMPARE(manager.sessionMap(), before);
    }

    void maximumBoundsTheIds_data()
    {
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QList<int>>("ids");
        QTest::newRow("0") << 0 << QList<int>{-1, -1};
        // The maximum is a count of ids: with 2, the third session gets -1, and with 0, every
        // session does.
        QTest::newRow("2") << 2 << QList<int>{0, 1, -1};
    }

    void maximumBoundsTheIds()
    {
        QFETCH(int, maximum);
        QFETCH(QList<int>, ids);
        PlatformSessionManager manager(PlatformSessionManager::Mode::Multi, maximum);
        for (int i = 0; i < ids.size(); ++i) {
            QCOMPARE(manager.openSession(QString::number(i + 10)), ids[i]);
        }
    }

    void serversResolveTheirIdsInModeMulti()
    {
        PlatformSessionManager manager(PlatformSessionManager::Mode::Multi, 100);
        manager.openSession(QStringLiteral("0 (console)"));
        manager.openSession(QStringLiteral("5"));
        // The allocator listens only in mode Multi, so the test waits for its socket file before
        // resolving.
        waitForListener(PlatformSessionManager::ServerName);
        QCOMPARE(PlatformSessionManager::resolveSessionId(QStringLiteral("5")), 1);
        QCOMPARE(PlatformSessionManager::resolveSessionId(QStringLiteral("0 (console)")), 0);
        // A name that was never opened resolves to -1.
        QCOMPARE(PlatformSessionManager::resolveSessionId(QStringLiteral("6")), -1);
    }

    void noAllocatorOutsideModeMulti()
    {
        PlatformSessionManager manager(PlatformSessionManager::Mode::Active, 100);
        manager.openSession(QStringLiteral("5"));
        QElapsedTimer timer;
        timer.start();
        // Without an allocator, resolving gives up and returns -1, well under six seconds.
        QCOMPARE(PlatformSessionManager::resolveSessionId(QStringLiteral("5")), -1);
        QVERIFY(timer.elapsed() < 6000);
    }

    void squattedAllocatorHandsOutNoId()
    {
        const auto squatter = squat(QLatin1String(PlatformSessionManager::ServerName));
        QVERIFY(squatter);
        // The squatter answers as the allocator would and offers id 3 for session 5, which the
        // client must refuse.
        connect(squatter.get(), &QLocalServer::newConnection, squatter.get(), [&squatter] {
            auto* socket = squatter->nextPendingConnection();
            VariantArrayMessage(socket).write(QVariantMap{{QStringLiteral("5"), 3}}).send();
            socket->flush();
        });
        std::optional<int> id;
        // resolveSessionId blocks, so it runs on another thread while QTRY keeps this thread's
        // event loop delivering newConnection.
        std::thread client([&id] { id = PlatformSessionManager::resolveSessionId(QStringLiteral("5")); });
        QTRY_VERIFY_WITH_TIMEOUT(id.has_value(), Timeout);
        client.join();
        QCOMPARE(*id, -1);
    }

private:
    static void waitForListener(const char* name)
    {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QDir::temp().filePath(QLatin1String(name))), Timeout);
    }

    // Sends a request to the data store (optionally one byte at a time) and waits for the reply:
    // its first value, or nothing when the store closed the connection without one.
    static std::optional<QByteArray> exchange(const QByteArray& request, bool byteByByte = false)
    {
        QLocalSocket socket;
        socket.connectToServer(QLatin1String(ServiceDataManager::ServerName));
        if (!socket.waitForConnected(Timeout)) {
            return std::nullopt;
        }
        if (byteByByte) {
            for (const auto byte : request) {
                socket.write(&byte, 1);
                socket.waitForBytesWritten(Timeout);
                // Each byte arrives on its own before the next is sent.
                QThread::msleep(2);
            }
        } else {
            socket.write(request);
            socket.waitForBytesWritten(Timeout);
        }
        VariantArrayMessage reply(&socket);
        QElapsedTimer timer;
        timer.start();
        // Waits until a whole message has arrived, the store disconnects, or Timeout passes.
        while (!reply.isReadyForReceive() && socket.state() == QLocalSocket::ConnectedState && timer.elapsed() < Timeout) {
            socket.waitForReadyRead(100);
        }
        // A closed connection without a complete message is how the store refuses a request.
        if (!reply.isReadyForReceive()) {
            return std::nullopt;
        }
        reply.receive();
        return reply.read().toByteArray();
    }
};

CORLAN_TEST_GUILESS_MAIN(ServiceSocketsTest)

#include "test_servicesockets.moc"
