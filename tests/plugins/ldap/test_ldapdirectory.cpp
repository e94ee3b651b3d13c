/*
 * Tests LdapDirectory queries and the LdapNetworkObjectDirectory tree against private slapd
 * instances. Locations are derived from groups, from containers or from an attribute, and a
 * container-structure mapping is tested as well. The shared Environment server serves most slots,
 * and init resets the configuration before each one. Slots that need other data or that delete
 * entries start their own SlapdServer, then point the configuration back at the shared server when
 * they finish. In the network-object directory, update() fills the top level, and fetchObjects()
 * must run for a location before objects() lists that location's computers.
 */
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "LdapDirectory.h"
#include "LdapNetworkObjectDirectory.h"
#include "LdapTestSupport.h"
#include "TestEnvironment.h"

using namespace LdapTestSupport;

namespace
{

// Kept in sorted order because the results are sorted before being compared with it.
const auto Room1Computers = QStringList{QStringLiteral("cn=pc11,ou=Room1,ou=Computers,o=lab"),
                                        QStringLiteral("cn=pc12,ou=Room1,ou=Computers,o=lab"),
                                        QStringLiteral("cn=pc13,ou=Room1,ou=Computers,o=lab")};

// Selects how configureMode derives locations; Groups needs nothing beyond the base settings.
enum class Mode {
    Groups,
    Containers,
    Attribute
};

// configureDirectory runs first so each mode starts from the same base; only the options the mode
// needs are changed on top of it.
void configureMode(LdapConfiguration& configuration, Mode mode)
{
    configureDirectory(configuration);
    switch (mode) {
    case Mode::Groups:
        break;
    case Mode::Containers:
        // One level below the computer tree: a subtree search would count the tree's own entry.
        configuration.setRecursiveSearchOperations(false);
        configuration.setComputerLocationsByContainer(true);
        configuration.setLocationNameAttribute(QStringLiteral("ou"));
        break;
    case Mode::Attribute:
        configuration.setComputerLocationsByAttribute(true);
        configuration.setComputerLocationAttribute(QStringLiteral("l"));
        break;
    }
}

// Takes the list by value, so the caller's list keeps its order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QStringList names(const NetworkObjectList& objects)
{
    QStringList result;
    for (const auto& object : objects) {
        result.append(object.name());
    }
    return result;
}

QStringList directoryAddresses(const NetworkObjectList& objects)
{
    QStringList result;
    for (const auto& object : objects) {
        result.append(object.directoryAddress());
    }
    return result;
}

// Returns a pointer into the given list, so the pointer is valid only while that list exists and
// is unchanged.
const NetworkObject* findByName(const NetworkObjectList& objects, const QString& name)
{
    for (const auto& object : objects) {
        if (object.name() == name) {
            return &object;
        }
    }
    return nullptr;
}

}

Q_DECLARE_METATYPE(Mode)

// The directory queries and the network-object directory against a private slapd, in each of the
// three location modes and in the container structure.
class LdapDirectoryTest : public QObject
{
    Q_OBJECT
private:
    Environment m_environment;
    // A reference into m_environment, so it is the same server that Environment starts and stops.
    SlapdServer& m_server{m_environment.server};

    LdapConfiguration& configuration()
    {
        return *m_environment.configuration;
    }

    // Shared data columns for the slots that run once per location mode.
    static void addModes()
    {
        QTest::addColumn<Mode>("mode");
        QTest::newRow("groups") << Mode::Groups;
        QTest::newRow("containers") << Mode::Containers;
        QTest::newRow("attribute") << Mode::Attribute;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_environment.start(QStringLiteral("LdapDirectoryTest")), qPrintable(m_server.errorString()));
    }

    // Runs before every slot, undoing the configuration changes of the previous one.
    void init()
    {
        configureServer(configuration(), m_server);
        configureDirectory(configuration());
    }

    void cleanupTestCase()
    {
        m_environment.stop();
    }

    void usersAndGroups()
    {
        LdapDirectory directory(configuration());
        QCOMPARE(directory.usersDn(), QStringLiteral("ou=Users,o=lab"));
        QCOMPARE(directory.computerGroupsDn(), QStringLiteral("ou=ComputerGroups,o=lab"));
        // The expected list comes from a direct search with the same base and filter, so both
        // sides follow the server's order.
        QCOMPARE(directory.users(), m_server.searchDns(QStringLiteral("ou=Users,o=lab"),
                                                       QStringLiteral("(&(objectClass=inetOrgPerson)(uid=*))")));
        QCOMPARE(directory.users(QStringLiteral("alice")), QStringList{SlapdServer::userDn(QStringLiteral("alice"))});
        // The value is escaped: an asterisk matches only an asterisk.
        QCOMPARE(directory.users(QStringLiteral("a*")), QStringList());
        // Three group entries exist under the groups tree.
        QCOMPARE(directory.groups().size(), 3);
        QCOMPARE(sorted(directory.groupsOfUser(SlapdServer::userDn(QStringLiteral("alice")))),
                 (QStringList{QStringLiteral("cn=Staff,ou=Groups,o=lab"), QStringLiteral("cn=Teachers,ou=Groups,o=lab")}));
        QCOMPARE(directory.userLoginName(SlapdServer::userDn(QStringLiteral("bob"))), QStringLiteral("bob"));

        // Members listed by login name.
        configuration().setIdentifyGroupMembersByNameAttribute(true);
        configuration().setGroupMemberAttribute(QStringLiteral("memberuid"));
        LdapDirectory byName(configuration());
        QCOMPARE(sorted(byName.groupsOfUser(SlapdServer::userDn(QStringLiteral("bob")))),
                 (QStringList{QStringLiteral("cn=Staff,ou=Groups,o=lab"), QStringLiteral("cn=Students,ou=Groups,o=lab")}));
    }

    void disabledFiltersAndAttributes()
    {
        LdapDirectory directory(configuration());
        directory.disableFilters();
        QCOMPARE(directory.usersFilter(), QString());
        QCOMPARE(directory.computersFilter(), QString());
        // The presence filter of the login name alone.
        QCOMPARE(directory.users().size(), 3);
        QCOMPARE(directory.computersByHostName(QStringLiteral("pc12")),
                 QStringList{QStringLiteral("cn=pc12,ou=Room1,ou=Computers,o=lab")});

        // With the attribute names emptied as well, no presence filter on the login name is left.
        directory.disableAttributes();
        QCOMPARE(directory.computerHostNameAttribute(), QString());
        QCOMPARE(directory.computerDisplayNameAttribute(), QString());
        // No filter at all: every entry of the subtree, the tree's own entry included.
        QCOMPARE(directory.users(), m_server.searchDns(QStringLiteral("ou=Users,o=lab"), QStringLiteral("(objectClass=*)")));
        // Three users plus the ou=Users entry itself make 4.
        QCOMPARE(directory.users().size(), 4);
    }

    void groupsFromAUserAttributeAreReadFromTheUserEntry()
    {
        // The user entry itself holds the attribute (here: the groups' DNs are not on the users,
        // so the users' "cn" stands in for a groups attribute).
        configuration().setQueryUserGroupsFromUserAttribute(true);
        configuration().setUserGroupsAttribute(QStringLiteral("homeDirectory"));
        // A one-level search keeps the listing to the direct entries below the tree.
        configuration().setRecursiveSearchOperations(false);
        LdapDirectory directory(configuration());
        QCOMPARE(directory.groupsOfUser(SlapdServer::userDn(QStringLiteral("carol"))),
                 QStringList{QStringLiteral("/home/carol")});
        QCOMPARE(directory.userGroups().size(), 3);
    }

    void hostNameSearchWithoutHostNameAttributeFindsNothing()
    {
        // An empty host-name attribute leaves nothing to match a host name against.
        configuration().setComputerHostNameAttribute(QString());
        LdapDirectory directory(configuration());
        // No match yields an empty result, not an error.
        QCOMPARE(directory.computersByHostName(QStringLiteral("pc11")), QStringList());
        QCOMPARE(directory.computerObjectFromHost(QStringLiteral("pc11")), QString());
        // An empty value still lists every computer.
        QCOMPARE(directory.computersByHostName().size(), 6);
    }

    void computerObjectFromHost()
    {
        LdapDirectory directory(configuration());
        QCOMPARE(directory.computerObjectFromHost(QStringLiteral("pc21")), QStringLiteral("cn=pc21,ou=Room2,ou=Computers,o=lab"));
        QCOMPARE(directory.computerObjectFromHost(QStringLiteral("nowhere")), QString());
        // A plain host name comes back unchanged.
        QCOMPARE(directory.hostToLdapFormat(QStringLiteral("pc21")), QStringLiteral("pc21"));
    }

    void nestedRuleSuffix()
    {
        // With nested groups on, the matching-rule suffix is appended to the member attribute.
        configuration().setQueryNestedUserGroups(true);
        QCOMPARE(LdapDirectory(configuration()).groupMemberFilterAttribute(),
                 QStringLiteral("member:1.2.840.113556.1.4.1941:"));
        // An attribute that already carries a matching rule is used unchanged.
        configuration().setGroupMemberAttribute(QStringLiteral("member:caseExactMatch:"));
        QCOMPARE(LdapDirectory(configuration()).groupMemberFilterAttribute(), QStringLiteral("member:caseExactMatch:"));
        configuration().setGroupMemberAttribute(QString());
        // With no attribute, the suffix stands alone.
        QCOMPARE(LdapDirectory(configuration()).groupMemberFilterAttribute(), QStringLiteral(":1.2.840.113556.1.4.1941:"));
    }

    void locations_data()
    {
        addModes();
    }

    void locations()
    {
        QFETCH(Mode, mode);
        configureMode(configuration(), mode);

        LdapDirectory directory(configuration());
        // All three modes must produce the same two locations, so one set of expectations covers
        // every row.
        QCOMPARE(directory.computerLocations(), (QStringList{QStringLiteral("Room1"), QStringLiteral("Room2")}));
        QCOMPARE(sorted(directory.computerLocationEntries(QStringLiteral("Room1"))), Room1Computers);
        QCOMPARE(directory.locationsOfComputer(Room1Computers.first()), QStringList{QStringLiteral("Room1")});
        // Without an argument, every computer carrying a host name is listed.
        QCOMPARE(directory.computersByHostName(), m_server.searchDns(QStringLiteral("ou=Computers,o=lab"),
                                                                     QStringLiteral("(&(objectClass=device)(host=*))")));

        LdapNetworkObjectDirectory objects(configuration(), nullptr);
        objects.update();
        // The root is looked up with its own id as the parent id.
        const auto root = objects.object(objects.rootId(), objects.rootId());
        const auto rooms = objects.objects(root);
        QCOMPARE(names(rooms), (QStringList{QStringLiteral("Room1"), QStringLiteral("Room2")}));

        const auto* room1 = findByName(rooms, QStringLiteral("Room1"));
        QVERIFY(room1);
        QCOMPARE(room1->type(), NetworkObject::Type::Location);
        // A location's computers are listed only after this fetch.
        objects.fetchObjects(*room1);
        const auto computers = objects.objects(*room1);
        QCOMPARE(sorted(directoryAddresses(computers)), Room1Computers);
        const auto* pc12 = findByName(computers, QStringLiteral("pc12"));
        QVERIFY(pc12);
        QCOMPARE(pc12->type(), NetworkObject::Type::Host);
        QCOMPARE(pc12->hostAddress(), QStringLiteral("pc12"));
        QCOMPARE(pc12->macAddress(), QStringLiteral("02:00:00:00:00:03"));
        // An object built from only the type and directory address gives the same uid, so the uid
        // depends on those two alone.
        QCOMPARE(pc12->uid(), NetworkObject(NetworkObject::Type::Host, {}, {}, {}, pc12->directoryAddress()).uid());

        const auto parents = objects.queryParents(*pc12);
        // In container mode the parents run from the room's OU up to the computer tree, and their
        // names are the DNs themselves; the other modes give only the location name.
        if (mode == Mode::Containers) {
            QCOMPARE(directoryAddresses(parents),
                     (QStringList{QStringLiteral("ou=Room1,ou=Computers,o=lab"), QStringLiteral("ou=Computers,o=lab")}));
            QCOMPARE(names(parents), directoryAddresses(parents));
        } else {
            QCOMPARE(names(parents), QStringList{QStringLiteral("Room1")});
        }

        // Host search as the access control makes it, then its parents.
        const auto hosts = objects.queryObjects(NetworkObject::Type::Host, NetworkObject::Attribute::HostAddress,
                                                QStringLiteral("pc21"));
        QCOMPARE(directoryAddresses(hosts), QStringList{QStringLiteral("cn=pc21,ou=Room2,ou=Computers,o=lab")});
        // Container-mode parents are already checked above, so only the other modes check them
        // here.
        if (mode != Mode::Containers) {
            QCOMPARE(names(objects.queryParents(hosts.first())), QStringList{QStringLiteral("Room2")});
        }

        QCOMPARE(names(objects.queryObjects(NetworkObject::Type::Location, NetworkObject::Attribute::None, {})),
                 (QStringList{QStringLiteral("Room1"), QStringLiteral("Room2")}));
        // The directory makes no labels, and a MAC query with a non-matching value returns an
        // empty list.
        QCOMPARE(objects.queryObjects(NetworkObject::Type::Label, NetworkObject::Attribute::None, {}), NetworkObjectList());
        QCOMPARE(objects.queryHosts(NetworkObject::Attribute::MacAddress, QStringLiteral("x")), NetworkObjectList());

        // A second update changes nothing and keeps the uids.
        const auto uidsBefore = objects.objects(root);
        objects.update();
        QCOMPARE(objects.objects(root).size(), uidsBefore.size());
        QCOMPARE(objects.objects(root).first().uid(), uidsBefore.first().uid());
    }

    void containerStructure()
    {
        configureMode(configuration(), Mode::Containers);
        // With this mapping, the top level holds the sub-containers and the computers directly in
        // the tree, here pc01, in the order given.
        configuration().setMapContainerStructureToLocations(true);
        // Another letter case than the server's "macAddress": still read.
        configuration().setComputerMacAddressAttribute(QStringLiteral("MACADDRESS"));

        LdapNetworkObjectDirectory objects(configuration(), nullptr);
        objects.update();
        const auto root = objects.object(objects.rootId(), objects.rootId());
        const auto top = objects.objects(root);
        QCOMPARE(directoryAddresses(top), (QStringList{QStringLiteral("ou=Room1,ou=Computers,o=lab"),
                                                        QStringLiteral("ou=Room2,ou=Computers,o=lab"),
                                                        QStringLiteral("cn=pc01,ou=Computers,o=lab")}));
        QCOMPARE(names(top), (QStringList{QStringLiteral("Room1"), QStringLiteral("Room2"), QStringLiteral("pc01")}));

        objects.fetchObjects(top.first());
        QCOMPARE(directoryAddresses(objects.objects(top.first())), Room1Computers);
        // The MAC address is read through the upper-case attribute name.
        QCOMPARE(objects.objects(top.first()).first().macAddress(), QStringLiteral("02:00:00:00:00:02"));

        const auto parents = objects.queryParents(objects.objects(top.first()).first());
        // The computer's parent is the same top-level object, with the same uid.
        QCOMPARE(parents.first().uid(), top.first().uid());
    }

    void groupMembersInOtherFormsFindTheirComputers_data()
    {
        QTest::addColumn<bool>("computersFilter");
        QTest::newRow("with computers filter") << true;
        QTest::newRow("without computers filter") << false;
    }

    // Members name their computers with the comma escaped in the other form, in other letter
    // case and with UTF-8 written as escapes; the server writes the DNs in its own form.
    void groupMembersInOtherFormsFindTheirComputers()
    {
        QFETCH(bool, computersFilter);

        // A server of its own, so the shared server's data stays unchanged for the other slots.
        SlapdServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // The OU name contains a comma, written with a backslash escape in its DN.
        QByteArray ldif = "dn: ou=Lab\\, North,ou=Computers,o=lab\nobjectClass: organizationalUnit\nou: Lab, North\n\n";
        for (const QByteArray name : {"pc41", "pc42", "Rechner-\xc3\xbc"}) {
            ldif += "dn: cn=" + name + ",ou=Lab\\, North,ou=Computers,o=lab\n"
                    "objectClass: device\nobjectClass: extensibleObject\ncn: " + name + "\nhost: " + name + "\n\n";
        }
        // The three members name the same computers as the hex-escaped comma, as upper case with
        // spaces after the commas, and as the ü written in hex escapes.
        ldif += "dn: cn=Lab North,ou=ComputerGroups,o=lab\nobjectClass: groupOfNames\ncn: Lab North\n"
                "member: cn=pc41,ou=Lab\\2C North,ou=Computers,o=lab\n"
                "member: CN=PC42, OU=lab\\, north,OU=Computers,O=LAB\n"
                "member: cn=Rechner-\\C3\\BC,ou=Lab\\, North,ou=Computers,o=lab\n\n";
        QVERIFY2(server.addLdif(ldif), qPrintable(server.errorString()));

        configureServer(configuration(), server);
        configureMode(configuration(), Mode::Groups);
        // Runs the same checks once with the computers filter and once without one.
        if (!computersFilter) {
            configuration().setComputersFilter(QString());
        }

        {
            LdapDirectory directory(configuration());
            // 3 means every member form was matched to a computer.
            QCOMPARE(directory.computerLocationEntries(QStringLiteral("Lab North")).size(), 3);
        }

        LdapNetworkObjectDirectory objects(configuration(), nullptr);
        objects.update();
        const auto root = objects.object(objects.rootId(), objects.rootId());
        const auto* lab = findByName(objects.objects(root), QStringLiteral("Lab North"));
        QVERIFY(lab);
        // Copied so the room stays valid after the list it came from is gone.
        const auto room = *lab;
        // Twice: the second refresh must keep what the first added.
        for (int refresh = 0; refresh < 2; ++refresh) {
            objects.fetchObjects(room);
            QCOMPARE(sorted(names(objects.objects(room))),
                     (QStringList{QStringLiteral("Rechner-ü"), QStringLiteral("pc41"), QStringLiteral("pc42")}));
        }

        // Points the configuration back at the shared server for the following slots.
        configureServer(configuration(), m_server);
    }

    void outageRefreshEndsWithinOneTimeout_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::newRow("groups") << Mode::Groups;
        QTest::newRow("containers") << Mode::Containers;
    }

    // Twelve rooms and a server that takes connections but answers nothing: the refresh of the
    // rooms waits for it once, not once per search.
    void outageRefreshEndsWithinOneTimeout()
    {
        QFETCH(Mode, mode);
        constexpr int Timeout = 1500;

        SlapdServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QByteArray ldif;
        // Rooms 3 to 12 add ten rooms to the base Room1 and Room2, giving 12; for i = 12 the
        // computer is cn=pc121,ou=Room12,ou=Computers,o=lab, and it is the only member of group
        // Room12.
        for (int i = 3; i <= 12; ++i) {
            const QByteArray room = "Room" + QByteArray::number(i);
            const QByteArray computer = "cn=pc" + QByteArray::number(i) + "1,ou=" + room + ",ou=Computers,o=lab";
            ldif += "dn: ou=" + room + ",ou=Computers,o=lab\nobjectClass: organizationalUnit\nou: " + room + "\n\n";
            ldif += "dn: " + computer + "\nobjectClass: device\nobjectClass: extensibleObject\ncn: pc" +
                    QByteArray::number(i) + "1\nhost: pc" + QByteArray::number(i) + "1\n\n";
            ldif += "dn: cn=" + room + ",ou=ComputerGroups,o=lab\nobjectClass: groupOfNames\ncn: " + room +
                    "\nmember: " + computer + "\n\n";
        }
        QVERIFY2(server.addLdif(ldif), qPrintable(server.errorString()));

        configureServer(configuration(), server);
        configureMode(configuration(), mode);
        configuration().setQueryTimeout(Timeout);

        LdapNetworkObjectDirectory objects(configuration(), nullptr);
        objects.update();
        const auto root = objects.object(objects.rootId(), objects.rootId());
        const auto rooms = objects.objects(root);
        // 12 is the ten added rooms plus the two base rooms.
        QCOMPARE(rooms.size(), 12);
        for (const auto& room : rooms) {
            // Every room is fetched once so that each has content to keep during the outage.
            objects.fetchObjects(room);
        }
        const auto computersBefore = objects.objects(rooms.first());
        QVERIFY(!computersBefore.isEmpty());

        // The suspended server still accepts connections but answers nothing.
        server.suspend();
        QElapsedTimer timer;
        timer.start();
        objects.update();
        for (const auto& room : rooms) {
            objects.fetchObjects(room);
        }
        const auto elapsed = timer.elapsed();
        server.resume();

        // One time-out and the work around it; a wait per search would be thirteen or more.
        QVERIFY2(elapsed < 4 * Timeout, qPrintable(QString::number(elapsed)));
        // The outage must leave the tree and the first room's computers as they were.
        QCOMPARE(objects.objects(root).size(), 12);
        QCOMPARE(objects.objects(rooms.first()).size(), computersBefore.size());

        // Once the server answers again, a later refresh reads it.
        QVERIFY2(server.deleteEntries({QStringLiteral("cn=pc121,ou=Room12,ou=Computers,o=lab")}),
                 qPrintable(server.errorString()));
        const auto* room12 = findByName(rooms, QStringLiteral("Room12"));
        QVERIFY(room12);
        const auto lastRoom = *room12;
        // Repeats update and fetch until the deletion shows, for up to 20000 ms.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                objects.update();
                objects.fetchObjects(lastRoom);
                return objects.objects(lastRoom).isEmpty();
            }(),
            20000);

        configureServer(configuration(), m_server);
    }

    void refreshFollowsTheDirectoryAndSurvivesAnOutage_data()
    {
        addModes();
    }

    void refreshFollowsTheDirectoryAndSurvivesAnOutage()
    {
        QFETCH(Mode, mode);

        // A server of its own: this test deletes entries.
        SlapdServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        configureServer(configuration(), server);
        configureMode(configuration(), mode);
        // A 2000 ms timeout bounds the waits while the server is down.
        configuration().setQueryTimeout(2000);

        LdapNetworkObjectDirectory objects(configuration(), nullptr);
        objects.update();
        const auto root = objects.object(objects.rootId(), objects.rootId());
        QCOMPARE(names(objects.objects(root)), (QStringList{QStringLiteral("Room1"), QStringLiteral("Room2")}));
        const auto room1 = objects.objects(root).first();
        objects.fetchObjects(room1);
        QCOMPARE(objects.objects(room1).size(), 3);

        // Server gone: the tree stays as it was.
        server.stop();
        objects.update();
        objects.fetchObjects(room1);
        QCOMPARE(names(objects.objects(root)), (QStringList{QStringLiteral("Room1"), QStringLiteral("Room2")}));
        QCOMPARE(objects.objects(room1).size(), 3);

        // Back, with Room2 deleted meanwhile: the next update follows.
        QVERIFY2(server.restart(), qPrintable(server.errorString()));
        QStringList room2;
        // The entry removed differs by mode. Groups removes the group entry and Containers removes
        // the OU. Attribute removes both computers whose attribute names Room2, so no computer
        // names that location any more.
        switch (mode) {
        case Mode::Groups:
            room2 = {QStringLiteral("cn=Room2,ou=ComputerGroups,o=lab")};
            break;
        case Mode::Containers:
            room2 = {QStringLiteral("ou=Room2,ou=Computers,o=lab")};
            break;
        case Mode::Attribute:
            room2 = {QStringLiteral("cn=pc21,ou=Room2,ou=Computers,o=lab"), QStringLiteral("cn=pc22,ou=Room2,ou=Computers,o=lab")};
            break;
        }
        QVERIFY2(server.deleteEntries(room2), qPrintable(server.errorString()));
        // Removing pc13 leaves pc11 and pc12, which are the first two entries of Room1Computers.
        QVERIFY(server.deleteEntries({QStringLiteral("cn=pc13,ou=Room1,ou=Computers,o=lab")}));
        objects.update();
        QCOMPARE(names(objects.objects(root)), QStringList{QStringLiteral("Room1")});
        objects.fetchObjects(room1);
        QCOMPARE(sorted(directoryAddresses(objects.objects(room1))), Room1Computers.mid(0, 2));

        configureServer(configuration(), m_server);
    }
};

CORLAN_TEST_GUILESS_MAIN(LdapDirectoryTest)
#include "test_ldapdirectory.moc"
