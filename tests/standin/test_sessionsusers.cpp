/*
 * Tests the session and account facilities, first with nothing scripted and then with scripted
 * sessions, users, groups and a domain installed through `testing`. The scripted state persists
 * until `init` resets it and clears the session variable before each test. After a failed call, a
 * test checks `lastError()` for the error code the call left behind. Some checks run against the
 * real accounts of the machine (the caller's own user, root and group 0). The last test shows that
 * impersonation is per thread, and that the call log records impersonating and reverting.
 */
#include <QThread>
#include <QtTest>

#include <unistd.h>

#include "TestEnvironment.h"
#include "standin/Processes.h"
#include "standin/Sessions.h"
#include "standin/Testing.h"
#include "standin/Users.h"

using namespace standin;

class SessionsUsersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
        qunsetenv(sessions::sessionEnvironmentVariable());
    }

    // With nothing scripted there are always two sessions: 0 without a user, and 1, the active
    // console of the caller's user, which is both current and active.
    void defaultSessions()
    {
        const auto all = sessions::list();
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[0].id, 0u);
        QVERIFY(all[0].userName.isEmpty());
        QCOMPARE(all[1].id, 1u);
        QCOMPARE(all[1].state, sessions::State::Active);
        QCOMPARE(all[1].windowStation, QStringLiteral("Console"));
        QVERIFY(!all[1].userName.isEmpty());
        QCOMPARE(all[1].domainName, users::computerName());
        QVERIFY(all[1].logonTime.isValid());
        QVERIFY(all[1].logonTime <= QDateTime::currentDateTimeUtc());
        QCOMPARE(sessions::currentSession(), 1u);
        QCOMPARE(sessions::activeConsoleSession(), 1u);
    }

    void sessionFromEnvironment()
    {
        qputenv(sessions::sessionEnvironmentVariable(), "3");
        QCOMPARE(sessions::currentSession(), 3u);
        // A value that is not a number is ignored, and the default session 1 applies again.
        qputenv(sessions::sessionEnvironmentVariable(), "x");
        QCOMPARE(sessions::currentSession(), 1u);
    }

    void scriptedSessions()
    {
        sessions::Session console;
        console.id = 1;
        console.state = sessions::State::Active;
        console.userName = QStringLiteral("alice");
        sessions::Session remote;
        remote.id = 4;
        remote.windowStation = QStringLiteral("multiseat");
        remote.userName = QStringLiteral("bob");
        remote.clientAddress.family = 2;
        remote.clientAddress.address.replace(2, 4, QByteArray("\x0A\x00\x00\x07", 4));
        // The arguments are the sessions, the current session and the active console session, as
        // the checks below confirm: current 4 and no active console.
        testing::setSessions({remote, console}, 4, InvalidSession);

        QCOMPARE(sessions::list().size(), 2);
        // Sessions come back ordered by id, even though the console was passed second.
        QCOMPARE(sessions::list().first().id, 1u);
        QCOMPARE(sessions::currentSession(), 4u);
        QCOMPARE(sessions::activeConsoleSession(), InvalidSession);
        QCOMPARE(sessions::find(4)->clientAddress.address.mid(2, 4), QByteArray("\x0A\x00\x00\x07", 4));
        // Asking for an unlisted id gives no value and sets the invalid-parameter error.
        QVERIFY(!sessions::find(2).has_value());
        QCOMPARE(lastError(), ErrorInvalidParameter);

        // The played processes follow the sessions.
        QVERIFY(processes::findByName(QStringLiteral("winlogon.exe"), 4) != InvalidProcess);
        const auto shell = processes::findByName(QStringLiteral("explorer.exe"), 4);
        QCOMPARE(processes::find(shell)->userName, QStringLiteral("bob"));
    }

    // The rows cover one, two and five sub-authorities; the last includes 4294967295, the largest
    // 32-bit value. Every row must convert both ways.
    void sidText_data()
    {
        QTest::addColumn<QString>("sid");
        QTest::addColumn<QByteArray>("binary");
        QTest::newRow("local system") << QStringLiteral("S-1-5-18") << QByteArray::fromHex("010100000000000512000000");
        QTest::newRow("administrators") << QStringLiteral("S-1-5-32-544") << QByteArray::fromHex("01020000000000052000000020020000");
        QTest::newRow("domain user") << QStringLiteral("S-1-5-21-1-2-4294967295-1001")
                                     << QByteArray::fromHex("0105000000000005150000000100000002000000ffffffffe9030000");
    }

    void sidText()
    {
        QFETCH(QString, sid);
        QFETCH(QByteArray, binary);
        QCOMPARE(users::sidToBinary(sid), binary);
        QCOMPARE(users::sidFromBinary(binary), sid);
    }

    void invalidSids_data()
    {
        QTest::addColumn<QString>("sid");
        QTest::newRow("empty") << QString();
        QTest::newRow("no prefix") << QStringLiteral("1-5-18");
        QTest::newRow("revision 2") << QStringLiteral("S-2-5-18");
        QTest::newRow("letters") << QStringLiteral("S-1-5-x");
        // Sixteen sub-authorities, one more than the SID format allows.
        QTest::newRow("too many parts") << QStringLiteral("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16");
    }

    void invalidSids()
    {
        QFETCH(QString, sid);
        QVERIFY(users::sidToBinary(sid).isEmpty());
        QCOMPARE(lastError(), ErrorInvalidParameter);
    }

    void accountsAndSids()
    {
        const auto self = users::findUserById(getuid());
        QVERIFY(self.has_value());
        const auto sid = users::userSid(self->name);
        QVERIFY(sid.has_value());
        QCOMPARE(users::accountName(*sid), self->name);
        QCOMPARE(users::sidFromBinary(users::sidToBinary(*sid)), *sid);
        // root always maps to the same SID as the local system account in `sidText`.
        QCOMPARE(users::userSid(QStringLiteral("root")), QStringLiteral("S-1-5-18"));

        const auto group = users::findGroupById(0);
        QVERIFY(group.has_value());
        const auto groupSid = users::groupSid(group->name);
        QVERIFY(groupSid.has_value());
        // Group 0 and user root share the number 0, but their SIDs must differ, and each must map
        // back to its own name.
        QVERIFY(groupSid != users::userSid(QStringLiteral("root")));
        QCOMPARE(users::accountName(*groupSid), group->name);

        QVERIFY(!users::userSid(QStringLiteral("no-such-user-here")).has_value());
        QCOMPARE(lastError(), ErrorNoneMapped);
        QVERIFY(!users::accountName(QStringLiteral("S-1-5-21-1-2-3-1000")).has_value());
    }

    // The user entries carry name, full name, uid, primary gid and home folder. Group entries
    // carry name, gid and member names. A user's local groups include the group of its primary gid
    // without being listed as a member: "users" comes first for alice.
    void scriptedUsersAndGroups()
    {
        testing::setUsers({{QStringLiteral("alice"), QStringLiteral("Alice Example"), 1001, 100, QStringLiteral("/home/alice")},
                           {QStringLiteral("bob"), QString(), 1002, 100, QStringLiteral("/home/bob")}});
        testing::setGroups({{QStringLiteral("users"), 100, {}},
                            {QStringLiteral("teachers"), 200, {QStringLiteral("alice")}},
                            {QStringLiteral("admins"), 300, {QStringLiteral("carol")}}});
        QCOMPARE(users::findUser(QStringLiteral("ALICE"))->fullName, QStringLiteral("Alice Example"));
        QCOMPARE(users::localGroupsOfUser(QStringLiteral("alice")), QStringList({QStringLiteral("users"), QStringLiteral("teachers")}));
        QCOMPARE(users::localGroupsOfUser(QStringLiteral("bob")), QStringList{QStringLiteral("users")});
        // carol is listed as a member of "admins" but is no scripted user, so she has no group
        // list at all.
        QVERIFY(!users::localGroupsOfUser(QStringLiteral("carol")).has_value());
        QCOMPARE(users::localGroups().size(), 3);
        QVERIFY(!users::domainController({}).has_value());
        QCOMPARE(lastError(), ErrorNoSuchDomain);
    }

    void domainGroups()
    {
        testing::setUsers({{QStringLiteral("alice"), QString(), 1001, 100, QStringLiteral("/home/alice")}});
        testing::setGroups({{QStringLiteral("users"), 100, {}}});
        testing::setDomain(QStringLiteral("SCHOOL"), QStringLiteral("DC01"),
                           {{QStringLiteral("Domain Users"), 513, {QStringLiteral("alice"), QStringLiteral("bob")}},
                            {QStringLiteral("Teachers"), 600, {QStringLiteral("Bob")}}});

        // The controller comes back with a leading double backslash, and the domain name matches
        // without regard to case.
        QCOMPARE(users::domainController({}), QStringLiteral("\\\\DC01"));
        QCOMPARE(users::domainController(QStringLiteral("school")), QStringLiteral("\\\\DC01"));
        QVERIFY(!users::domainController(QStringLiteral("OTHER")).has_value());
        QCOMPARE(lastError(), ErrorNoSuchDomain);

        QCOMPARE(users::globalGroups(QStringLiteral("\\\\DC01")), QStringList({QStringLiteral("Domain Users"), QStringLiteral("Teachers")}));
        // The server may be named without backslashes and in any case. bob is no local user, yet
        // he gets both domain groups; "Bob" in the Teachers members matches him without regard to
        // case.
        QCOMPARE(users::globalGroupsOfUser(QStringLiteral("dc01"), QStringLiteral("bob")),
                 QStringList({QStringLiteral("Domain Users"), QStringLiteral("Teachers")}));
        QVERIFY(!users::globalGroupsOfUser(QStringLiteral("DC01"), QStringLiteral("carol")).has_value());
        QCOMPARE(lastError(), ErrorNoneMapped);

        // This computer answers with its own groups.
        QCOMPARE(users::globalGroups({}), QStringList{QStringLiteral("users")});
        QCOMPARE(users::globalGroups(users::computerName()), QStringList{QStringLiteral("users")});
        QCOMPARE(users::globalGroupsOfUser({}, QStringLiteral("alice")), QStringList{QStringLiteral("users")});
        QVERIFY(!users::globalGroups(QStringLiteral("ELSEWHERE")).has_value());
        QCOMPARE(lastError(), ErrorBadNetPath);
    }

    void sessionUserTokenAndImpersonation()
    {
        testing::setUsers({{QStringLiteral("alice"), QStringLiteral("Alice Example"), 1001, 100, QStringLiteral("/home/alice")}});
        sessions::Session console;
        console.id = 1;
        console.state = sessions::State::Active;
        console.userName = QStringLiteral("alice");
        sessions::Session empty;
        empty.id = 2;
        testing::setSessions({console, empty}, 1, 1);

        const auto token = sessions::queryUserToken(1);
        QVERIFY(token.has_value());
        QCOMPARE(token->userName, QStringLiteral("alice"));
        QCOMPARE(token->uid, 1001u);
        QCOMPARE(token->sessionId, 1u);
        // Session 2 exists but has no user, so there is no token; session 7 is not listed, so it
        // is a parameter error.
        QVERIFY(!sessions::queryUserToken(2).has_value());
        QCOMPARE(lastError(), ErrorNoToken);
        QVERIFY(!sessions::queryUserToken(7).has_value());
        QCOMPARE(lastError(), ErrorInvalidParameter);

        QVERIFY(!processes::threadToken().has_value());
        QVERIFY(processes::impersonate(*token));
        QCOMPARE(processes::threadToken()->userName, QStringLiteral("alice"));
        // While impersonating, the display name comes from the impersonated user's full name.
        QCOMPARE(users::currentUserDisplayName(), QStringLiteral("Alice Example"));
        // Impersonation belongs to the thread that asked for it.
        std::optional<processes::Token> otherThreadToken;
        auto* thread = QThread::create([&otherThreadToken] { otherThreadToken = processes::threadToken(); });
        thread->start();
        QVERIFY(thread->wait());
        delete thread;
        QVERIFY(!otherThreadToken.has_value());
        QVERIFY(processes::revertToSelf());
        QVERIFY(!processes::threadToken().has_value());

        const auto operations = testing::calls(testing::Facility::Processes);
        // Only impersonate and revertToSelf are recorded. The several `threadToken` queries leave
        // no entry in the log.
        QCOMPARE(operations.size(), 2);
        QCOMPARE(operations[0].operation, QStringLiteral("impersonate"));
        QCOMPARE(operations[1].operation, QStringLiteral("revertToSelf"));
    }
};

CORLAN_TEST_GUILESS_MAIN(SessionsUsersTest)
#include "test_sessionsusers.moc"
