/*
 * Tests the static helpers of WtsSessionManager: client address formatting, listing active
 * sessions, per-session information queries, user SIDs, and process lookup by name or by user.
 * init resets the tables and installs alice and bob; each test then seeds sessions or processes,
 * and lookups read only those. setProcesses returns the ids it assigned in table order, so
 * expectations can name a row by its index.
 */
#include <QtTest>

#include "TestEnvironment.h"
#include "WtsSessionManager.h"
#include "standin/Processes.h"
#include "standin/Testing.h"
#include "standin/Users.h"

using namespace standin;

namespace
{

// Writes bytes into the address buffer starting at offset. The numeric-family rows use offset 2,
// and the unspecified-family row uses 0 so its text starts at the beginning.
sessions::ClientAddress clientAddress(quint32 family, const QByteArray& bytes, int offset = 2)
{
    sessions::ClientAddress address;
    address.family = family;
    address.address.replace(offset, bytes.size(), bytes);
    return address;
}

// Builds a session record with id, state, window station and an optional user.
sessions::Session session(SessionId id, sessions::State state, const QString& station, const QString& user = {})
{
    sessions::Session session;
    session.id = id;
    session.state = state;
    session.windowStation = station;
    session.userName = user;
    return session;
}

}

class WtsSessionManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
        testing::setUsers({{QStringLiteral("alice"), QStringLiteral("Alice A."), 1001, 1001, QStringLiteral("/home/alice")},
                           {QStringLiteral("bob"), QStringLiteral("Bob B."), 1002, 1002, QStringLiteral("/home/bob")}});
    }

    void clientAddressFormats_data()
    {
        QTest::addColumn<quint32>("family");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("expected");

        // Family 2 is expected in dotted-decimal form and family 23 as eight four-digit lower-case
        // hexadecimal groups, as the expected texts show.
        QTest::newRow("IPv4 without leading zeros") << 2u << QByteArray::fromHex("0a000107") << 2 << QStringLiteral("10.0.1.7");
        QTest::newRow("IPv4 high bytes") << 2u << QByteArray::fromHex("c0a8fffe") << 2 << QStringLiteral("192.168.255.254");
        QTest::newRow("IPv6 loopback keeps leading zeros")
            << 23u << QByteArray::fromHex("00000000000000000000000000000001") << 2
            << QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0001");
        QTest::newRow("IPv6 lower-case digits")
            << 23u << QByteArray::fromHex("fe80000000000000abcdef0123456789") << 2
            << QStringLiteral("fe80:0000:0000:0000:abcd:ef01:2345:6789");
        // Length 13 keeps the embedded zero byte and the text after it, so the test checks that
        // formatting stops at that zero.
        QTest::newRow("unspecified: text up to the first zero byte") << 0u << QByteArray("client-7\0rest", 13) << 0
                                                                    << QStringLiteral("client-7");
        // A family other than 0, 2 or 23 yields an empty string.
        QTest::newRow("other family") << 17u << QByteArray::fromHex("0a000107") << 2 << QString();
    }

    void clientAddressFormats()
    {
        QFETCH(quint32, family);
        QFETCH(QByteArray, bytes);
        QFETCH(int, offset);
        QFETCH(QString, expected);

        auto remote = session(2, sessions::State::Active, QStringLiteral("RDP-Tcp#0"), QStringLiteral("alice"));
        remote.clientAddress = clientAddress(family, bytes, offset);
        // Session 2 is current, and there is no console session.
        testing::setSessions({remote}, 2, InvalidSession);

        // The static formatter and the per-session query must agree in every row.
        QCOMPARE(WtsSessionManager::formatClientAddress(remote.clientAddress), expected);
        QCOMPARE(WtsSessionManager::querySessionInformation(2, WtsSessionManager::SessionInfo::ClientAddress), expected);
    }

    void activeSessionsIncludeMultiseatStations()
    {
        testing::setSessions({session(0, sessions::State::Disconnected, QStringLiteral("Services")),
                              session(1, sessions::State::Active, QStringLiteral("Console"), QStringLiteral("alice")),
                              session(2, sessions::State::Disconnected, QStringLiteral("RDP-Tcp#1"), QStringLiteral("bob")),
                              session(3, sessions::State::Disconnected, QStringLiteral("MultiSeat")),
                              session(4, sessions::State::Active, QStringLiteral("RDP-Tcp#2"))},
                             1, 1);
        // Sessions 1 and 4 are Active, and 3 is the Disconnected MultiSeat station; Services and
        // the Disconnected RDP session with bob are left out.
        QCOMPARE(WtsSessionManager::activeSessions(), (WtsSessionManager::SessionList{1, 3, 4}));
    }

    void uptimeCountsFromTheLaterOfConnectAndLogon()
    {
        const auto now = QDateTime::currentDateTimeUtc();
        auto remote = session(2, sessions::State::Active, QStringLiteral("RDP-Tcp#0"), QStringLiteral("alice"));
        // Connected an hour ago but logged on ten minutes ago. Counting from the later logon gives
        // at least 600 seconds and well under 3600, leaving slack for the time the call takes.
        remote.connectTime = now.addSecs(-3600);
        remote.logonTime = now.addSecs(-600);
        testing::setSessions({remote}, 2, InvalidSession);

        const auto uptime = WtsSessionManager::querySessionInformation(2, WtsSessionManager::SessionInfo::SessionUptime).toInt();
        QVERIFY(uptime >= 600 && uptime < 3600);
    }

    void invalidQueriesGiveEmptyTexts()
    {
        testing::setSessions({session(1, sessions::State::Active, QStringLiteral("Console"), QStringLiteral("alice"))}, 1, 1);
        // InvalidSession, the out-of-range SessionInfo value 7 and the unknown session 9 each give
        // an empty text, while the valid query still returns alice.
        QVERIFY(WtsSessionManager::querySessionInformation(WtsSessionManager::InvalidSession,
                                                           WtsSessionManager::SessionInfo::UserName).isEmpty());
        QVERIFY(WtsSessionManager::querySessionInformation(1, WtsSessionManager::SessionInfo(7)).isEmpty());
        QVERIFY(WtsSessionManager::querySessionInformation(9, WtsSessionManager::SessionInfo::UserName).isEmpty());
        QCOMPARE(WtsSessionManager::querySessionInformation(1, WtsSessionManager::SessionInfo::UserName), QStringLiteral("alice"));
    }

    void userSidOfASession()
    {
        testing::setSessions({session(1, sessions::State::Active, QStringLiteral("Console"), QStringLiteral("alice")),
                              session(2, sessions::State::Active, QStringLiteral("RDP-Tcp#0"))},
                             1, 1);
        QCOMPARE(WtsSessionManager::queryUserSid(1), *users::userSid(QStringLiteral("alice")));
        // Session 2 has no user, so its SID query is empty.
        QVERIFY(WtsSessionManager::queryUserSid(2).isEmpty());
    }

    void findProcessIdMatchesNameAndSession()
    {
        // ids[0] is in session 2; ids[1] (WinLogon) and ids[2] are both in session 1.
        const auto ids = testing::setProcesses({{InvalidProcess, 2, QStringLiteral("winlogon"), QStringLiteral("root"), true},
                                                {InvalidProcess, 1, QStringLiteral("WinLogon"), QStringLiteral("root"), true},
                                                {InvalidProcess, 1, QStringLiteral("winlogon"), QStringLiteral("root"), true}});
        // The first match in table order, compared ignoring case and the program suffix.
        QCOMPARE(WtsSessionManager::findProcessId(QStringLiteral("winlogon.exe"), 1), ids[1]);
        QCOMPARE(WtsSessionManager::findProcessId(QStringLiteral("WINLOGON"), 2), ids[0]);
        // Without a session argument, the first matching row in any session wins: ids[0] in
        // session 2. There is no winlogon in session 3, so that query gives InvalidProcess.
        QCOMPARE(WtsSessionManager::findProcessId(QStringLiteral("winlogon.exe")), ids[0]);
        QCOMPARE(WtsSessionManager::findProcessId(QStringLiteral("winlogon.exe"), 3), WtsSessionManager::InvalidProcess);
    }

    void findUserProcessIdPrefersTheShell()
    {
        const auto ids = testing::setProcesses({{InvalidProcess, 1, QStringLiteral("editor"), QStringLiteral("alice"), true},
                                                {InvalidProcess, 1, QStringLiteral("explorer"), QStringLiteral("alice"), false},
                                                {InvalidProcess, 1, QStringLiteral("explorer"), QStringLiteral("bob"), true},
                                                {InvalidProcess, 1, QStringLiteral("explorer"), QStringLiteral("alice"), true}});
        // ids[0] is not the shell, ids[1] is alice's explorer but cannot be opened, and ids[2]
        // belongs to bob. That leaves ids[3], alice's openable explorer.
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("alice")), ids[3]);
    }

    void findUserProcessIdFallsBackToAnyOpenableProcess()
    {
        const auto ids = testing::setProcesses({{InvalidProcess, 1, QStringLiteral("explorer"), QStringLiteral("alice"), false},
                                                {InvalidProcess, 1, QStringLiteral("agent"), QStringLiteral("alice"), false},
                                                {InvalidProcess, 1, QStringLiteral("editor"), QStringLiteral("alice"), true}});
        // explorer and agent cannot be opened, so editor, alice's only openable process, is
        // chosen. bob has no processes, and nobody-known is not a user, so both get
        // InvalidProcess.
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("alice")), ids[2]);
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("bob")), WtsSessionManager::InvalidProcess);
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("nobody-known")), WtsSessionManager::InvalidProcess);
    }

    // A user logged on in two sessions: the preferred session's processes come first, its shell
    // before any other; a session where the user has nothing falls back to the user's first.
    void findUserProcessIdPrefersTheGivenSession()
    {
        const auto ids = testing::setProcesses({{InvalidProcess, 1, QStringLiteral("explorer"), QStringLiteral("alice"), true},
                                                {InvalidProcess, 2, QStringLiteral("editor"), QStringLiteral("alice"), true},
                                                {InvalidProcess, 2, QStringLiteral("explorer"), QStringLiteral("alice"), true},
                                                {InvalidProcess, 3, QStringLiteral("editor"), QStringLiteral("alice"), true}});
        // Session 2's explorer ids[2] beats its earlier editor ids[1]. Session 3 has only an
        // editor, ids[3]. Session 4 holds nothing of alice's, so her first process ids[0] is
        // returned, the same as when no session is given.
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("alice"), 2), ids[2]);
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("alice"), 3), ids[3]);
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("alice"), 4), ids[0]);
        QCOMPARE(WtsSessionManager::findUserProcessId(QStringLiteral("alice")), ids[0]);
    }
};

CORLAN_TEST_GUILESS_MAIN(WtsSessionManagerTest)

#include "test_wtssessionmanager.moc"
