/*
 * Exercises vncServer's connection handling with plain POSIX sockets, and its failed-logon list
 * with an injected clock. collect captures TesselVNC messages under a mutex, and loggedCount
 * counts those containing a text. Those counts prove that session threads and the listener thread
 * finished. One test fills every id up to MaximumClientId, sees one more connection refused and a
 * freed id reused. Others check that disabling ends sessions and that a new port waits for
 * re-enabling. The rest check how failed logons are counted per host, blocked, cleared and
 * expired.
 */
#include <QMutex>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "TestEnvironment.h"
#include "server/vncServer.h"
#include "FreePort.h"

namespace
{

// Milliseconds for each socket wait and each QTRY poll.
constexpr int Timeout = 20000;

// Guards logged, which server threads may append to while the test counts it.
QMutex logMutex;
QStringList logged;

void collect(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (QByteArray(context.category) == "TesselVNC") {
        QMutexLocker locker(&logMutex);
        logged.append(message);
    }
}

int loggedCount(const QString& text)
{
    QMutexLocker locker(&logMutex);
    int count = 0;
    for (const auto& line : logged) {
        count += line.contains(text) ? 1 : 0;
    }
    return count;
}

using FreePort::freePort;

int connectTo(quint16 port)
{
    // A blocking connect succeeds once the kernel has completed the handshake, which can be before
    // the server has taken the session; hence the QTRY waits that follow.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1, with the socket closed, when nothing listens on the port.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection (end of file) within the time.
// Whether the peer ends the connection in time; what the session sends before (its protocol
// version) is read and dropped.
bool closedByPeer(int fd, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        pollfd entry{fd, POLLIN, 0};
        // The wait is the time left, recomputed each round; a timeout or poll error counts as not
        // closed.
        if (poll(&entry, 1, timeoutMs - int(timer.elapsed())) <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        // Zero bytes is end of file, so the peer closed. A negative result counts as not closed.
        // Data is dropped and the loop reads again.
        if (got <= 0) {
            return got == 0;
        }
    }
    return false;
}

// Inclusive on both ends; for example, (1, 3) gives 1, 2, 3.
std::vector<vncClientId> expectedIds(int from, int to)
{
    std::vector<vncClientId> ids;
    for (int id = from; id <= to; ++id) {
        ids.push_back(vncClientId(id));
    }
    return ids;
}

}

class VncServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_previous = qInstallMessageHandler(collect);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(m_previous);
    }

    void idsAreHandedOutAndReused()
    {
        auto server = std::make_unique<vncServer>();
        const auto port = freePort();
        // The second port is one hundred below the first; only the first is connected to here.
        server->SetPorts(port, port - 100);
        QVERIFY(server->EnableConnections(TRUE));
        QVERIFY(server->SockConnected());
        // Enabling twice keeps the one listener.
        QVERIFY(server->EnableConnections(TRUE));

        std::vector<int> peers;
        // MaximumClientId connections, which take ids 1 up to MaximumClientId in order.
        for (int i = 1; i <= MaximumClientId; ++i) {
            const int fd = connectTo(port);
            QVERIFY(fd >= 0);
            peers.push_back(fd);
            // One at a time, so that ids follow the order of the connections.
            QTRY_COMPARE_WITH_TIMEOUT(int(server->UnauthClientIds().size()), i, Timeout);
        }
        QCOMPARE(server->UnauthClientIds(), expectedIds(1, MaximumClientId));
        QVERIFY(server->GetClient(1) != nullptr);
        // An id beyond those handed out and NoClientId both find no session.
        QVERIFY(server->GetClient(vncClientId(128)) == nullptr);
        QVERIFY(server->GetClient(NoClientId) == nullptr);

        // No id is left for the 128th: its connection is closed at once.
        const int refused = connectTo(port);
        QVERIFY(refused >= 0);
        // Accepted and closed at once; closedByPeer drops anything the session sent first.
        QVERIFY(closedByPeer(refused, Timeout));
        ::close(refused);
        QCOMPARE(int(server->UnauthClientIds().size()), MaximumClientId);

        // A session that ends frees its id for the next connection.
        ::close(peers[1]);
        QTRY_VERIFY_WITH_TIMEOUT(server->GetClient(2) == nullptr, Timeout);
        const int again = connectTo(port);
        QVERIFY(again >= 0);
        peers[1] = again;
        QTRY_VERIFY_WITH_TIMEOUT(server->GetClient(2) != nullptr, Timeout);
        // The list keeps arrival order, not id order: the reused id 2 now comes last.
        QCOMPARE(server->UnauthClientIds().back(), vncClientId(2));

        // The destructor returns only after every session thread has removed its session.
        const int removedBefore = loggedCount(QStringLiteral("RemoveClient() done"));
        server.reset();
        // Counted through the log because the sessions are gone with the server: each of the
        // MaximumClientId sessions must have reported its removal by the time reset returns.
        QCOMPARE(loggedCount(QStringLiteral("RemoveClient() done")) - removedBefore, MaximumClientId);
        for (const int fd : peers) {
            QVERIFY(closedByPeer(fd, Timeout));
            ::close(fd);
        }
        // The listener is gone with it.
        QCOMPARE(connectTo(port), -1);
    }

    void disablingConnectionsEndsSessionsFirst()
    {
        vncServer server;
        const auto port = freePort();
        server.SetPorts(port, port - 100);
        QVERIFY(server.EnableConnections(TRUE));
        const int first = connectTo(port);
        const int second = connectTo(port);
        QTRY_COMPARE_WITH_TIMEOUT(int(server.UnauthClientIds().size()), 2, Timeout);

        // Taken before disabling so that only the listener's quit message from this call is
        // counted.
        const int quitting = loggedCount(QStringLiteral("quitting socket connection thread"));
        QVERIFY(server.EnableConnections(FALSE));
        // The listener and every unauthenticated session are gone by the time
        // EnableConnections(FALSE) returns.
        QVERIFY(!server.SockConnected());
        QVERIFY(server.UnauthClientIds().empty());
        QCOMPARE(loggedCount(QStringLiteral("quitting socket connection thread")), quitting + 1);
        QVERIFY(closedByPeer(first, Timeout));
        QVERIFY(closedByPeer(second, Timeout));
        ::close(first);
        ::close(second);

        // Off twice closes nothing more.
        QVERIFY(server.EnableConnections(FALSE));
        QCOMPARE(connectTo(port), -1);
    }

    void newPortTakesEffectWhenConnectionsAreEnabledAgain()
    {
        vncServer server;
        const auto port = freePort();
        server.SetPorts(port, port - 100);
        QVERIFY(server.EnableConnections(TRUE));
        const auto otherPort = freePort();
        // Changing the port while enabled does not move the listener: GetPort reports the new
        // port, yet the old one still accepts.
        server.SetPorts(otherPort, otherPort - 100);
        QCOMPARE(server.GetPort(), int(otherPort));
        int fd = connectTo(port);
        QVERIFY(fd >= 0);
        ::close(fd);

        QVERIFY(server.EnableConnections(FALSE));
        // Only disabling and enabling again binds the listener to otherPort.
        QVERIFY(server.EnableConnections(TRUE));
        fd = connectTo(otherPort);
        QVERIFY(fd >= 0);
        ::close(fd);
    }

    void failedLogonList_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("refused");

        QTest::newRow("50 failures are tolerated") << QStringLiteral("10.0.0.5") << 51 << false;
        QTest::newRow("the 51st blocks") << QStringLiteral("10.0.0.5") << 52 << true;
        QTest::newRow("host name in capitals") << QStringLiteral("PC01.example") << 52 << true;
        QTest::newRow("the local proxy is never recorded") << QStringLiteral("127.0.0.1") << 200 << false;
    }

    void failedLogonList()
    {
        QFETCH(QString, host);
        QFETCH(int, attempts);
        QFETCH(bool, refused);

        vncServer server;
        // A fixed start time in seconds, stepped by hand; the clock lambda reads it by reference.
        qint64 now = 13'000'000'000LL;
        server.SetClock([&now]() { return now; });
        const auto hostText = host.toLatin1();

        // Every attempt is recorded first, then checked, as the sessions do.
        for (int i = 0; i < attempts - 1; ++i) {
            server.RecordFailedLogon(hostText.constData());
            // Attempts one second apart.
            now += 1;
        }
        server.RecordFailedLogon(hostText.constData());

        // Checked in lower case after recording as given, so the row with capitals proves
        // case-insensitive matching.
        const auto lowerCase = host.toLower().toLatin1();
        QCOMPARE(server.VerifyHost(lowerCase.constData()),
                 refused ? vncServer::aqrReject : vncServer::aqrAccept);

        const auto records = server.FailedLogons();
        if (host == QLatin1String("127.0.0.1")) {
            QVERIFY(records.empty());
            return;
        }
        QCOMPARE(int(records.size()), 1);
        // The first attempt creates the record with 0 failures, so 52 attempts leave 51.
        QCOMPARE(int(records.front().failures), attempts - 1);
        QCOMPARE(records.front().blocked, refused ? 1 : 0);

        // The refused session ends before the challenge and clears the record: the next
        // connection starts a new count.
        server.ClearFailedLogons(hostText.constData());
        QVERIFY(server.FailedLogons().empty());
        server.RecordFailedLogon(hostText.constData());
        // After clearing, one attempt again starts at 0 failures and is accepted.
        QCOMPARE(server.VerifyHost(hostText.constData()), vncServer::aqrAccept);
        QCOMPARE(int(server.FailedLogons().front().failures), 0);
    }

    void failedLogonRecordsExpire()
    {
        vncServer server;
        qint64 now = 13'000'000'000LL;
        server.SetClock([&now]() { return now; });

        // A first attempt lives 10 seconds.
        server.RecordFailedLogon("10.0.0.7");
        // At exactly 10 seconds the record survives, and at 11 it is gone. Checking another host
        // is enough to drop expired records.
        now += 10;
        QCOMPARE(server.VerifyHost("10.0.0.9"), vncServer::aqrAccept);
        QCOMPARE(int(server.FailedLogons().size()), 1);
        now += 1;
        QCOMPARE(server.VerifyHost("10.0.0.9"), vncServer::aqrAccept);
        QVERIFY(server.FailedLogons().empty());

        // A blocked record is unblocked, not removed, once its time has passed.
        for (int i = 0; i < 52; ++i) {
            server.RecordFailedLogon("10.0.0.7");
        }
        QCOMPARE(server.VerifyHost("10.0.0.7"), vncServer::aqrReject);
        QCOMPARE(loggedCount(QStringLiteral("10.0.0.7 Blacklisten failed passwords 51")), 1);
        // 501 seconds later the host is accepted again, and its record stays with blocked set to
        // 0.
        now += 10 * 50 + 1;
        QCOMPARE(server.VerifyHost("10.0.0.7"), vncServer::aqrAccept);
        QCOMPARE(int(server.FailedLogons().size()), 1);
        QCOMPARE(server.FailedLogons().front().blocked, 0);

        // A null host is rejected.
        QCOMPARE(server.VerifyHost(nullptr), vncServer::aqrReject);
    }

private:
    QtMessageHandler m_previous{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(VncServerTest)
#include "test_vncserver.moc"
