/*
 * Checks WindowsUserFunctions name, group, SID, logon and logoff queries against users, groups,
 * sessions and an optional domain seeded through the testing namespace. init resets every table
 * and installs Users and LocalGroups; tests that need a domain add DomainGroups with setDomain.
 * One WindowsUserFunctions member serves all tests, so results depend only on the tables seeded
 * for each test. Recorded Processes or Sessions calls reveal whether impersonation or logoff took
 * place.
 */
#include <QtTest>

#include <unistd.h>

#include "TestEnvironment.h"
#include "WindowsUserFunctions.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// Builds a session record with only id, state (Active unless given), user and domain set.
sessions::Session session(SessionId id, const QString& user, const QString& domain,
                          sessions::State state = sessions::State::Active)
{
    sessions::Session result;
    result.id = id;
    result.state = state;
    result.userName = user;
    result.domainName = domain;
    return result;
}

// alice has a full name, and bob has an empty one.
const QList<users::User> Users{
    {QStringLiteral("alice"), QStringLiteral("Alice Example"), 1001, 100, QStringLiteral("/home/alice")},
    {QStringLiteral("bob"), QString(), 1002, 100, QStringLiteral("/home/bob")},
};

// Teachers holds alice and staff holds bob; users lists no members, yet the groups rows still
// expect it among alice's groups.
const QList<users::Group> LocalGroups{
    {QStringLiteral("users"), 100, {}},
    {QStringLiteral("Teachers"), 200, {QStringLiteral("alice")}},
    {QStringLiteral("staff"), 300, {QStringLiteral("bob")}},
};

// Covers merging: Teachers is already a local name, the entry with id 601 has no name, and Domain
// Users appears twice. carol exists only here.
const QList<users::Group> DomainGroups{
    {QStringLiteral("Domain Users"), 513, {QStringLiteral("alice"), QStringLiteral("carol")}},
    {QStringLiteral("Teachers"), 600, {QStringLiteral("alice")}},
    {QString(), 601, {QStringLiteral("alice")}},
    {QStringLiteral("Domain Users"), 602, {QStringLiteral("alice")}},
};

}

class UserFunctionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
        testing::setUsers(Users);
        testing::setGroups(LocalGroups);
    }

    void loginName_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("loginName");
        // The computer name is read from the host at run time, so two rows depend on it.
        const auto computer = users::computerName();
        QTest::newRow("local account") << QStringLiteral("alice") << computer << QStringLiteral("alice");
        QTest::newRow("no domain") << QStringLiteral("alice") << QString() << QStringLiteral("alice");
        QTest::newRow("domain account") << QStringLiteral("alice") << QStringLiteral("SCHOOL") << QStringLiteral("SCHOOL\\alice");
        // Only the exact computer name marks a local account.
        QTest::newRow("computer name in other case") << QStringLiteral("alice") << computer.toLower()
                                                     << computer.toLower() + QStringLiteral("\\alice");
        // With no user, the login name is empty whatever the domain.
        QTest::newRow("nobody logged on") << QString() << QString() << QString();
    }

    void loginName()
    {
        QFETCH(QString, user);
        QFETCH(QString, domain);
        QFETCH(QString, loginName);
        // If lowercasing left the computer name unchanged, the other-case row carries the exact
        // computer name as its domain. It would then expect a prefix that a local account never
        // gets, so that row is skipped.
        if (domain == users::computerName() && loginName.contains(QLatin1Char('\\'))) {
            QSKIP("the computer name has no letters");
        }
        testing::setSessions({session(1, user, domain)}, 1, 1);
        QCOMPARE(m_functions.currentUser(PlatformUserFunctions::UserProperty::LoginName), loginName);
        // UserProperty::None yields an empty string in every row, even when a user is logged on.
        QCOMPARE(m_functions.currentUser(PlatformUserFunctions::UserProperty::None), QString());
    }

    void fullNameIsReadAsTheSessionUser()
    {
        // A domain equal to the computer name makes alice a local account.
        testing::setSessions({session(1, QStringLiteral("alice"), users::computerName())}, 1, 1);
        QCOMPARE(m_functions.currentUser(PlatformUserFunctions::UserProperty::FullName), QStringLiteral("Alice Example"));
        // This process runs as another account: it acted as alice and went back.
        const auto calls = testing::calls(testing::Facility::Processes);
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].operation, QStringLiteral("impersonate"));
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("alice")});
        QCOMPARE(calls[1].operation, QStringLiteral("revertToSelf"));
        QVERIFY(!processes::threadToken().has_value());
    }

    void fullNameOfTheOwnUserNeedsNoImpersonation()
    {
        testing::reset();
        // Looks up the account this process really runs as and re-seeds it as the only user, so
        // the session user is the calling account itself.
        const auto self = users::findUserById(getuid());
        QVERIFY(self.has_value());
        testing::setUsers({{self->name, QStringLiteral("Self Example"), self->uid, self->gid, self->homePath}});
        testing::setSessions({session(1, self->name, users::computerName())}, 1, 1);
        QCOMPARE(m_functions.currentUser(PlatformUserFunctions::UserProperty::FullName), QStringLiteral("Self Example"));
        // No impersonation is recorded when the session user is the process's own account.
        QVERIFY(testing::calls(testing::Facility::Processes).isEmpty());
    }

    void fullNameWithoutUserIsEmpty()
    {
        testing::setSessions({session(1, QString(), QString())}, 1, 1);
        // A session without a user is normal (a greeter): nothing to report above debug level.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        QCOMPARE(m_functions.currentUser(PlatformUserFunctions::UserProperty::FullName), QString());
    }

    void groups_data()
    {
        // domain decides whether a domain is seeded, and queryDomainGroups whether the lookup may
        // ask it.
        QTest::addColumn<bool>("domain");
        QTest::addColumn<bool>("queryDomainGroups");
        QTest::addColumn<QStringList>("all");
        QTest::addColumn<QStringList>("ofAlice");
        const QStringList local{QStringLiteral("users"), QStringLiteral("Teachers"), QStringLiteral("staff")};
        const QStringList localOfAlice{QStringLiteral("users"), QStringLiteral("Teachers")};
        QTest::newRow("local only") << true << false << local << localOfAlice;
        // Groups known locally and in the domain appear once, where the local list has them;
        // empty names are dropped.
        QTest::newRow("with domain") << true << true << local + QStringList{QStringLiteral("Domain Users")}
                                     << localOfAlice + QStringList{QStringLiteral("Domain Users")};
        // Without a domain the look-up falls back to this computer, which adds nothing new.
        QTest::newRow("no domain") << false << true << local << localOfAlice;
    }

    void groups()
    {
        QFETCH(bool, domain);
        QFETCH(bool, queryDomainGroups);
        QFETCH(QStringList, all);
        QFETCH(QStringList, ofAlice);
        // The domain is seeded only for rows that request it, so the no domain row has only local
        // groups to find.
        if (domain) {
            testing::setDomain(QStringLiteral("SCHOOL"), QStringLiteral("DC01"), DomainGroups);
        }
        QCOMPARE(m_functions.userGroups(queryDomainGroups), all);
        // alice gets the same groups whether she is named bare or with the SCHOOL prefix.
        QCOMPARE(m_functions.groupsOfUser(QStringLiteral("alice"), queryDomainGroups), ofAlice);
        QCOMPARE(m_functions.groupsOfUser(QStringLiteral("SCHOOL\\alice"), queryDomainGroups), ofAlice);
    }

    void domainGroupsOfAnotherDomainsUser()
    {
        testing::setDomain(QStringLiteral("SCHOOL"), QStringLiteral("DC01"), DomainGroups);
        // carol has no local account: only the controller of her domain knows her.
        QCOMPARE(m_functions.groupsOfUser(QStringLiteral("SCHOOL\\carol"), true), QStringList{QStringLiteral("Domain Users")});
        // A domain with no known controller yields no groups.
        QCOMPARE(m_functions.groupsOfUser(QStringLiteral("OTHER\\carol"), true), QStringList());
        // An empty domain name resolves to the seeded controller DC01, and an unknown domain to an
        // empty string.
        QCOMPARE(WindowsUserFunctions::domainController({}), QStringLiteral("DC01"));
        QCOMPARE(WindowsUserFunctions::domainController(QStringLiteral("OTHER")), QString());
    }

    void groupSecurityIdentifiers()
    {
        // The checks pin only the SID's prefix and suffix, not the middle part.
        const auto sid = m_functions.userGroupSecurityIdentifier(QStringLiteral("Teachers"));
        QVERIFY(sid.startsWith(QStringLiteral("S-1-5-21-")));
        QVERIFY(sid.endsWith(QStringLiteral("-1401")));
        // The name lookup ignores case: teachers resolves to the same SID as Teachers.
        QCOMPARE(m_functions.userGroupSecurityIdentifier(QStringLiteral("teachers")), sid);
        // An unknown name logs a critical message carrying the lookup's error code and returns an
        // empty string. ignoreMessage both expects that message and keeps it from failing the
        // test.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Could not look up SID structure: 1332")));
        QCOMPARE(m_functions.userGroupSecurityIdentifier(QStringLiteral("nobody-has-this")), QString());
    }

    void anyUserLoggedOn_data()
    {
        QTest::addColumn<QList<sessions::Session>>("sessions");
        QTest::addColumn<bool>("loggedOn");
        // Session 0 is Disconnected with no user, and session 1 is Active with alice, so the
        // result is true.
        QTest::newRow("console user") << QList<sessions::Session>{session(0, {}, {}, sessions::State::Disconnected),
                                                                 session(1, QStringLiteral("alice"), {})}
                                      << true;
        QTest::newRow("nobody") << QList<sessions::Session>{session(1, {}, {})} << false;
        // A user found only in a Disconnected session does not count as logged on.
        QTest::newRow("user in a disconnected session only")
            << QList<sessions::Session>{session(1, {}, {}), session(2, QStringLiteral("bob"), {}, sessions::State::Disconnected)}
            << false;
        // The state is Connected rather than Active, but the session is on the multiseat window
        // station, so bob counts.
        auto seat = session(3, QStringLiteral("bob"), {}, sessions::State::Connected);
        seat.windowStation = QStringLiteral("multiseat");
        QTest::newRow("user on a seat") << QList<sessions::Session>{session(1, {}, {}), seat} << true;
    }

    void anyUserLoggedOn()
    {
        QFETCH(QList<sessions::Session>, sessions);
        QFETCH(bool, loggedOn);
        testing::setSessions(sessions, 1, 1);
        QCOMPARE(m_functions.isAnyUserLoggedOn(), loggedOn);
    }

    void logoffIsRecordedForTheOwnSession()
    {
        // The current session is 2 (bob) and the console is 1. Logoff must target the current
        // session, recorded with argument "2".
        testing::setSessions({session(1, QStringLiteral("alice"), {}), session(2, QStringLiteral("bob"), {})}, 2, 1);
        m_functions.logoff();
        const auto calls = testing::calls(testing::Facility::Sessions);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].operation, QStringLiteral("logoff"));
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("2")});
    }

private:
    // Shared by every test; it holds no per-test setup of its own.
    WindowsUserFunctions m_functions;
};

CORLAN_TEST_GUILESS_MAIN(UserFunctionsTest)
#include "test_userfunctions.moc"
