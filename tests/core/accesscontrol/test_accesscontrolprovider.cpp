/*
 * Checks the built-in access control provider inside a server-side core that loads a test platform
 * and a test directory plug-in. initTestCase builds the core once, gives the test directory a
 * small school of nested rooms, hosts and a user-to-group map, and refreshes the configured
 * directory. init then turns off both access methods, empties the group and rule lists and resets
 * the platform before every case. Each data-driven case pairs a _data slot that builds rows with a
 * slot that fetches them, and most write configuration first and only then build a fresh provider.
 * The cases cover plug-in registration, the details message sent on denial, pattern matching of
 * names, location lookup, matching of each rule condition, rule order and the final access
 * decision.
 */
#include <QtTest>

#include <QBuffer>
#include <QJsonArray>

#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "PluginManager.h"
#include "TestDirectory.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

using Access = AccessControlProvider::Access;
using Action = AccessControlRule::Action;
using Condition = AccessControlRule::Condition;
using Reason = AccessControlProvider::Reason;
using Subject = AccessControlRule::Subject;

namespace
{

// One condition of a rule under test.
struct RuleCondition
{
    // Subject defaults to None and argument to empty, so conditions such as GroupsInCommon need
    // only their enumerator, and the brace lists in the data slots go through this constructor.
    RuleCondition(Condition condition, Subject subject = Subject::None, const QString& argument = {}) :
        condition(condition),
        subject(subject),
        argument(argument)
    {
    }

    Condition condition;
    Subject subject;
    // Group or location name the condition compares against; the matchList rows show how exact
    // names, /regex/ and trailing-asterisk patterns are treated.
    QString argument;
};

// Builds a named rule with the given action and flags, then enables each listed condition with its
// subject and argument. If the same condition is listed twice, the later entry's subject and
// argument overwrite the earlier ones.
AccessControlRule makeRule(const QString& name, Action action, const QList<RuleCondition>& conditions = {},
                           bool invert = false, bool ignore = false)
{
    AccessControlRule rule;
    rule.setName(name);
    rule.setAction(action);
    // The inverted rows below show that an inverted rule matches only when every evaluated
    // condition fails, and never when it has no conditions.
    rule.setInvertConditions(invert);
    // With this flag set, processAccessControlRules matches the rule whatever the inputs, as the
    // "ignore conditions" rows show.
    rule.setIgnoreConditions(ignore);
    for (const auto& entry : conditions) {
        rule.setConditionEnabled(entry.condition, true);
        rule.setConditionSubject(entry.condition, entry.subject);
        rule.setConditionArgument(entry.condition, entry.argument);
    }
    return rule;
}

// Keeps the rules in the given order, which matters because the first matching rule decides; the
// array is the form setAccessControlRules takes.
QJsonArray toJson(const QList<AccessControlRule>& rules)
{
    QJsonArray array;
    for (const auto& rule : rules) {
        array.append(rule.toJson());
    }
    return array;
}

// Only the name and parent are set; an empty parentUid places the location at the top, and
// children point at it through uid().
NetworkObject location(const QString& name, const QUuid& parentUid = {})
{
    return NetworkObject(NetworkObject::Type::Location, name, {}, {}, {}, {}, parentUid);
}

NetworkObject host(const QString& address, const QUuid& parentUid = {})
{
    // The name is the text before the first dot and the address is the whole string, so
    // "pc01.school.example" gives name "pc01" and that full address.
    return NetworkObject(NetworkObject::Type::Host, address.section(QLatin1Char('.'), 0, 0), address, {}, {}, {},
                         parentUid);
}

// Every computer has a fully qualified name, so finding its locations never asks a name server.
NetworkObjectList schoolDirectory()
{
    const auto room101 = location(QStringLiteral("Room 101"));
    const auto room102 = location(QStringLiteral("Room 102"));
    const auto buildingA = location(QStringLiteral("Building A"));
    // Room 201 sits below Building A, which is why pc04 later reports both locations.
    const auto room201 = location(QStringLiteral("Room 201"), buildingA.uid());
    // Hosts come after their rooms because each takes its parent's uid(); the two pc05 entries
    // share one address under different parents.
    return {room101,
            room102,
            buildingA,
            room201,
            host(QStringLiteral("pc01.school.example"), room101.uid()),
            host(QStringLiteral("pc02.school.example"), room101.uid()),
            host(QStringLiteral("pc03.school.example"), room102.uid()),
            host(QStringLiteral("pc04.school.example"), room201.uid()),
            // Listed in two rooms.
            host(QStringLiteral("pc05.school.example"), room101.uid()),
            host(QStringLiteral("pc05.school.example"), room102.uid()),
            // In no location.
            host(QStringLiteral("pc09.school.example"))};
}

// alice and carol share "staff" while bob shares no group with either; any user absent from this
// map, such as "eve" below, has no groups at all.
const QMap<QString, QStringList> groupsOfUsers{
    {QStringLiteral("alice"), {QStringLiteral("teachers"), QStringLiteral("staff")}},
    {QStringLiteral("bob"), {QStringLiteral("students")}},
    {QStringLiteral("carol"), {QStringLiteral("teacher-math"), QStringLiteral("staff")}},
};

const QString pc01 = QStringLiteral("pc01.school.example");
const QString pc02 = QStringLiteral("pc02.school.example");
const QString pc03 = QStringLiteral("pc03.school.example");
const QString pc04 = QStringLiteral("pc04.school.example");
const QString pc05 = QStringLiteral("pc05.school.example");
const QString pc09 = QStringLiteral("pc09.school.example");
// Appears nowhere in the directory, so location lookups for it come back empty.
const QString unknownPc = QStringLiteral("pc77.school.example");
// Feature-message arguments are keyed by enumerators; this one stands for any index.
enum class Argument {
};

// Keys of groupsOfUsers, so the group conditions and authorized-group checks see the groups listed
// there.
const QString alice = QStringLiteral("alice");
const QString bob = QStringLiteral("bob");
const QString carol = QStringLiteral("carol");

}

// One core and plug-in folder serve all cases; per-case state is reset in init.
class AccessControlProviderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The folder with the two named plug-ins is created before the core, and the loop below
        // looks for the test directory among the core's plugin objects.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>(
            QStringList{QStringLiteral("test-platform"), QStringLiteral("test-directory-default")});
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("AccessControlTest"));

        // If several test directories were present the last one would be kept; QVERIFY below
        // aborts the whole run when none is found.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (auto* directory = qobject_cast<TestDirectory*>(object)) {
                m_testDirectory = directory;
            }
        }
        QVERIFY(m_testDirectory);
        // Objects and groups are set before update() so that the configured directory reflects the
        // school layout when providers query it.
        m_testDirectory->setObjects(schoolDirectory());
        m_testDirectory->setGroupsOfUsers(groupsOfUsers);

        auto* directory = m_core->networkObjectDirectoryManager()->configuredDirectory();
        QVERIFY(directory);
        // Location lookups in later cases read this refreshed directory, so they would come back
        // empty without it.
        directory->update();

        // The platform is scripted per case through setAnswer and setCurrentUser, and its recorded
        // calls are read back through callsOf.
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        // Released in reverse order of creation: the core goes before the plug-in folder.
        m_core.reset();
        m_plugins.reset();
    }

    void init()
    {
        // Every switch and list the cases touch is put back here, so a row that enables rules or
        // domain groups cannot leak into the next case.
        auto* configuration = m_core->configuration();
        configuration->setAccessRestrictedToUserGroups(false);
        configuration->setAccessControlRulesProcessingEnabled(false);
        configuration->setAuthorizedUserGroups({});
        configuration->setAccessControlRules({});
        configuration->setUseDomainUserGroups(false);
        m_platform->reset();
    }

    // The provider is reached through the core's built-in features and must also appear among the
    // plugin objects under its own uid.
    void builtinRegistration()
    {
        auto& provider = m_core->builtinFeatures()->accessControlProvider();
        // The fourth of the five built-in providers, which follow the loaded plug-ins.
        const auto& pluginObjects = m_core->pluginManager()->pluginObjects();
        // The provider is the second-to-last entry of the plugin object list.
        QCOMPARE(pluginObjects.at(pluginObjects.size() - 2), &provider);
        QVERIFY(qobject_cast<FeatureProviderInterface*>(&provider));
        // Looking the uid up in the plugin manager yields the provider itself, not a copy or
        // wrapper.
        QCOMPARE(m_core->pluginManager()->pluginInterface(provider.uid()), static_cast<PluginInterface*>(&provider));

        QCOMPARE(provider.uid(), QUuid(QStringLiteral("ef3f61f4-b7fa-41a1-ae09-74e022048617")));
        QCOMPARE(provider.name(), QStringLiteral("AccessControlProvider"));
        QCOMPARE(provider.version(), QVersionNumber(1, 0));
        QCOMPARE(provider.description(), QStringLiteral("Provider for access control features"));
        QCOMPARE(provider.flags(), Plugin::Flags(Plugin::NoFlags));

        QCOMPARE(provider.featureList().size(), 1);
        const auto& feature = provider.featureList().first();
        QCOMPARE(feature.name(), QStringLiteral("AccessControlProvider"));
        // The feature flags are compared as a raw integer.
        QCOMPARE(int(feature.flags()), 4104);
        QCOMPARE(feature.uid(), QUuid(QStringLiteral("1815941e-eaef-43ab-b9cd-5403dca3f749")));
        QVERIFY(feature.parentUid().isNull());
        QVERIFY(feature.displayName().isEmpty());
        QVERIFY(provider.hasFeature(feature.uid()));
        // Starting the feature with no arguments and no computers reports false.
        QVERIFY(!provider.controlFeature(feature.uid(), FeatureProviderInterface::Operation::Start, {}, {}));
    }

    // A details text written to a device must read back as one RFB type byte followed by one
    // feature message.
    void sendDetails()
    {
        AccessControlProvider provider;
        QBuffer buffer;
        buffer.open(QBuffer::ReadWrite);
        // The text holds non-ASCII letters and typographic quotes, so the round trip must keep
        // full Unicode.
        const auto details = QStringLiteral("Zugriff verweigert durch Regel „Deny“");
        provider.sendDetails(&buffer, details);

        // Writing left the position at the end; reading starts from the first byte again.
        buffer.seek(0);
        char type = 0;
        QVERIFY(buffer.getChar(&type));
        QCOMPARE(type, FeatureMessage::RfbMessageType);

        FeatureMessage message;
        QVERIFY(message.receive(&buffer));
        QCOMPARE(message.featureUid(), AccessControlProvider::accessControlFeatureUid());
        QCOMPARE(message.command(), 0);
        // The details travel as the single argument keyed "0", with command 0.
        QCOMPARE(message.arguments(), QVariantMap({{QStringLiteral("0"), details}}));
        // Reaching the end proves nothing was written beyond the type byte and the message.
        QVERIFY(buffer.atEnd());
    }

    // A denial's details reach the computer they came from through the core's feature manager.
    void masterReceivesDetails_data()
    {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("expectedDetails");

        // A message carrying details replaces the earlier value with them.
        QTest::newRow("details") << QVariantMap{{QStringLiteral("0"), QStringLiteral("Rule Deny matched")}}
                                 << QStringLiteral("Rule Deny matched");
        // A message without the argument still replaces the earlier "earlier" value, here with an
        // empty string, and still signals once.
        QTest::newRow("no argument") << QVariantMap{} << QString();
    }

    void masterReceivesDetails()
    {
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, expectedDetails);

        ComputerControlInterface computer;
        // A previous value is set first so the case shows it being overwritten rather than merely
        // filled in.
        computer.setAccessControlFailed(QStringLiteral("earlier"));
        // The computer lives on the stack, so the shared pointer gets a no-op deleter; a real
        // delete would free stack memory.
        const ComputerControlInterface::Pointer pointer(&computer, [](ComputerControlInterface*) {});
        QSignalSpy changed(&computer, &ComputerControlInterface::accessControlDetailsChanged);

        // The command plays no part.
        FeatureMessage message(AccessControlProvider::accessControlFeatureUid(), 5);
        // The map keys are strings, so "0" becomes the integer 0 and then Argument(0), the key
        // setArgument expects.
        for (auto it = arguments.cbegin(); it != arguments.cend(); ++it) {
            message.setArgument(Argument(it.key().toInt()), it.value());
        }
        // Going through the core's feature manager shows the message is dispatched to the provider
        // by its feature uid.
        m_core->featureManager()->handleFeatureMessage(pointer, message);

        QCOMPARE(computer.accessControlDetails(), expectedDetails);
        // Exactly one change signal is expected per message, whether or not the argument was
        // present.
        QCOMPARE(changed.size(), 1);
    }

    // A message for another feature uid is refused and leaves the computer untouched, while one
    // for the access control uid is accepted even with no arguments.
    void masterIgnoresOtherFeatures()
    {
        ComputerControlInterface computer;
        const ComputerControlInterface::Pointer pointer(&computer, [](ComputerControlInterface*) {});
        QSignalSpy changed(&computer, &ComputerControlInterface::accessControlDetailsChanged);

        AccessControlProvider provider;
        QVERIFY(!provider.handleFeatureMessage(
            pointer, FeatureMessage(QUuid::createUuid(), 0).setArgument(Argument(0), QStringLiteral("x"))));
        QVERIFY(changed.isEmpty());
        QVERIFY(provider.handleFeatureMessage(pointer, FeatureMessage(AccessControlProvider::accessControlFeatureUid(), 0)));
        QCOMPARE(changed.size(), 1);
    }

    // The rows fix the matching rules: exact names and patterns are case-sensitive, /…/ is a
    // regular expression that must cover the whole name, and a trailing asterisk is a prefix
    // match.
    void matchList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("expected");

        const QStringList groups{QStringLiteral("teachers"), QStringLiteral("teacher-math"), QStringLiteral("staff")};
        QTest::newRow("exact") << groups << QStringLiteral("staff") << true;
        QTest::newRow("exact other case") << groups << QStringLiteral("Staff") << false;
        QTest::newRow("exact part") << groups << QStringLiteral("teach") << false;
        QTest::newRow("regex whole") << groups << QStringLiteral("/teacher-.*/") << true;
        // "/each/" occurs inside "teachers" but does not cover the whole name, so there is no
        // match.
        QTest::newRow("regex part only") << groups << QStringLiteral("/each/") << false;
        QTest::newRow("regex case") << groups << QStringLiteral("/STAFF/") << false;
        // An invalid expression matches nothing instead of failing the call.
        QTest::newRow("regex invalid") << groups << QStringLiteral("/(teachers/") << false;
        QTest::newRow("glob") << groups << QStringLiteral("teacher*") << true;
        QTest::newRow("glob case") << groups << QStringLiteral("Teacher*") << false;
        // The prefix match is anchored at the start, so "taff*" does not match "staff".
        QTest::newRow("glob whole name") << groups << QStringLiteral("taff*") << false;
        // An asterisk anywhere but at the end counts as a literal character, so "tea*ers" does not
        // match "teachers".
        QTest::newRow("asterisk inside is literal") << groups << QStringLiteral("tea*ers") << false;
        QTest::newRow("asterisk inside literal match") << QStringList{QStringLiteral("tea*ers")} << QStringLiteral("tea*ers") << true;
        // "//" and "/" are compared literally and do match themselves.
        QTest::newRow("two slashes literal") << QStringList{QStringLiteral("//")} << QStringLiteral("//") << true;
        QTest::newRow("one slash literal") << QStringList{QStringLiteral("/")} << QStringLiteral("/") << true;
        // An empty list yields false even for a pattern that would match any name.
        QTest::newRow("empty list") << QStringList{} << QStringLiteral("/.*/") << false;
    }

    void matchList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, pattern);
        QFETCH(bool, expected);
        QCOMPARE(AccessControlProvider::matchList(list, pattern), expected);
    }

    // Expected lists hold location names; a host nested deeper also gets the enclosing location,
    // and a host listed twice gets both rooms.
    void locationsOfComputer_data()
    {
        QTest::addColumn<QString>("computer");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("room") << pc01 << QStringList{QStringLiteral("Room 101")};
        QTest::newRow("nested") << pc04 << QStringList{QStringLiteral("Building A"), QStringLiteral("Room 201")};
        QTest::newRow("two rooms") << pc05 << QStringList{QStringLiteral("Room 101"), QStringLiteral("Room 102")};
        // pc09 exists but has no parent location, so its list is empty, like the unknown and empty
        // names.
        QTest::newRow("below root") << pc09 << QStringList{};
        QTest::newRow("unknown") << unknownPc << QStringList{};
        QTest::newRow("empty") << QString() << QStringList{};
    }

    void locationsOfComputer()
    {
        QFETCH(QString, computer);
        QFETCH(QStringList, expected);
        // A fresh provider per row reads the core's directory as refreshed in initTestCase.
        AccessControlProvider provider;
        QCOMPARE(provider.locationsOfComputer(computer), expected);
    }

    // The domain-groups switch is on only while the provider is built, yet later queries still
    // pass true to the directory, so the provider keeps the value it read at construction.
    void lists()
    {
        m_core->configuration()->setUseDomainUserGroups(true);
        AccessControlProvider provider;
        m_core->configuration()->setUseDomainUserGroups(false);

        // The group list is the sorted union over all users, with "staff" listed once although
        // alice and carol both have it.
        QCOMPARE(provider.userGroups(), QStringList({QStringLiteral("staff"), QStringLiteral("students"),
                                                     QStringLiteral("teacher-math"), QStringLiteral("teachers")}));
        QCOMPARE(m_testDirectory->domainGroupsFlags().last(), true);
        QVERIFY(provider.isMemberOfUserGroup(alice, QStringLiteral("staff")));
        QCOMPARE(m_testDirectory->domainGroupsFlags().last(), true);

        // Every location appears once, sorted, including Room 201 nested below Building A.
        QCOMPARE(provider.locations(), QStringList({QStringLiteral("Building A"), QStringLiteral("Room 101"),
                                                    QStringLiteral("Room 102"), QStringLiteral("Room 201")}));
    }

    // One rule with action Allow against one access: does it match?
    void matchConditions_data()
    {
        QTest::addColumn<AccessControlRule>("rule");
        QTest::addColumn<QString>("accessingUser");
        QTest::addColumn<QString>("accessingComputer");
        QTest::addColumn<QString>("localUser");
        QTest::addColumn<QString>("localComputer");
        QTest::addColumn<QStringList>("connectedUsers");
        QTest::addColumn<bool>("anyUserLoggedOn");
        QTest::addColumn<bool>("expected");

        // Every rule here is named "rule", has action Allow and never ignores its conditions; only
        // inversion varies.
        const auto allow = [](const QList<RuleCondition>& conditions, bool invert = false) {
            return makeRule(QStringLiteral("rule"), Action::Allow, conditions, invert);
        };
        const auto member = [](Subject subject, const QString& group) {
            return RuleCondition{Condition::MemberOfUserGroup, subject, group};
        };
        const auto locatedAt = [](Subject subject, const QString& name) {
            return RuleCondition{Condition::LocatedAt, subject, name};
        };
        // These conditions take no subject or argument, so the default subject None and an empty
        // argument suffice.
        const RuleCondition groupsInCommon{Condition::GroupsInCommon};
        const RuleCondition sameLocation{Condition::SameLocation};
        const RuleCondition fromLocalHost{Condition::AccessFromLocalHost};
        const RuleCondition fromLocalUser{Condition::AccessFromLocalUser};
        const RuleCondition alreadyConnected{Condition::AccessFromAlreadyConnectedUser};
        const RuleCondition noUserLoggedOn{Condition::NoUserLoggedOn};
        const RuleCondition beingAccessed{Condition::ComputerAlreadyBeingAccessed};
        const auto teachers = QStringLiteral("teachers");
        const auto room101 = QStringLiteral("Room 101");
        const QStringList none;
        const QString empty;
        const auto invert = true;

        // clang-format off
        QTest::newRow("member accessing user") << allow({member(Subject::AccessingUser, teachers)}) << alice << pc01 << bob << pc02 << none << true << true;
        // bob is only in "students", so the group condition fails and the rule does not match.
        QTest::newRow("member not") << allow({member(Subject::AccessingUser, teachers)}) << bob << pc01 << alice << pc02 << none << true << false;
        // Inverting turns that failing group test into a match.
        QTest::newRow("member not inverted") << allow({member(Subject::AccessingUser, teachers)}, invert) << bob << pc01 << alice << pc02 << none << true << true;
        QTest::newRow("member inverted but member") << allow({member(Subject::AccessingUser, teachers)}, invert) << alice << pc01 << bob << pc02 << none << true << false;
        // The LocalUser subject tests carol, the local user here, who belongs to "staff".
        QTest::newRow("member local user") << allow({member(Subject::LocalUser, QStringLiteral("staff"))}) << bob << pc01 << carol << pc02 << none << true << true;
        // Group names are case-sensitive, so "Teachers" does not match alice's "teachers".
        QTest::newRow("member other case") << allow({member(Subject::AccessingUser, QStringLiteral("Teachers"))}) << alice << pc01 << bob << pc02 << none << true << false;
        QTest::newRow("member regex") << allow({member(Subject::AccessingUser, QStringLiteral("/teacher.*/"))}) << carol << pc01 << bob << pc02 << none << true << true;
        QTest::newRow("member glob") << allow({member(Subject::AccessingUser, QStringLiteral("teacher*"))}) << carol << pc01 << bob << pc02 << none << true << true;
        // A group condition aimed at a computer subject never matches, and the next row shows
        // inversion does not change that.
        QTest::newRow("member computer subject") << allow({member(Subject::AccessingComputer, teachers)}) << alice << pc01 << alice << pc02 << none << true << false;
        QTest::newRow("member computer subject inverted") << allow({member(Subject::LocalComputer, teachers)}, invert) << alice << pc01 << alice << pc02 << none << true << false;
        // An empty accessing user makes the rule fail even when inverted, so inversion does not
        // turn a missing user into a match; an empty group name behaves the same.
        QTest::newRow("member empty user inverted") << allow({member(Subject::AccessingUser, teachers)}, invert) << empty << pc01 << alice << pc02 << none << true << false;
        QTest::newRow("member empty group inverted") << allow({member(Subject::AccessingUser, empty)}, invert) << bob << pc01 << alice << pc02 << none << true << false;

        // alice and carol share "staff", which is enough for a match.
        QTest::newRow("groups in common") << allow({groupsInCommon}) << alice << pc01 << carol << pc02 << none << true << true;
        QTest::newRow("groups not in common") << allow({groupsInCommon}) << alice << pc01 << bob << pc02 << none << true << false;
        QTest::newRow("groups not in common inverted") << allow({groupsInCommon}, invert) << alice << pc01 << bob << pc02 << none << true << true;
        // With no local user the inverted rule still fails.
        QTest::newRow("groups no local user inverted") << allow({groupsInCommon}, invert) << alice << pc01 << empty << pc02 << none << true << false;
        // eve is unknown to the directory, so even accessing as herself yields no common group.
        QTest::newRow("groups of unknown users") << allow({groupsInCommon}) << QStringLiteral("eve") << pc01 << QStringLiteral("eve") << pc02 << none << true << false;

        // pc01 sits in Room 101.
        QTest::newRow("located at") << allow({locatedAt(Subject::AccessingComputer, room101)}) << alice << pc01 << bob << pc03 << none << true << true;
        QTest::newRow("located elsewhere") << allow({locatedAt(Subject::AccessingComputer, room101)}) << alice << pc03 << bob << pc01 << none << true << false;
        QTest::newRow("located local computer") << allow({locatedAt(Subject::LocalComputer, room101)}) << alice << pc03 << bob << pc01 << none << true << true;
        // pc04 is in Room 201 below Building A, so the enclosing location also counts.
        QTest::newRow("located in parent") << allow({locatedAt(Subject::AccessingComputer, QStringLiteral("Building A"))}) << alice << pc04 << bob << pc01 << none << true << true;
        QTest::newRow("located glob") << allow({locatedAt(Subject::AccessingComputer, QStringLiteral("Room*"))}) << alice << pc03 << bob << pc01 << none << true << true;
        // pc05 is in both rooms; the expression covers Room 101 and Room 102 and matches.
        QTest::newRow("located regex") << allow({locatedAt(Subject::AccessingComputer, QStringLiteral("/Room 10[12]/"))}) << alice << pc05 << bob << pc01 << none << true << true;
        QTest::newRow("located unknown") << allow({locatedAt(Subject::AccessingComputer, room101)}) << alice << unknownPc << bob << pc01 << none << true << false;
        // Unlike an empty value, an unknown computer is a plain failure, which inversion turns
        // into a match.
        QTest::newRow("located unknown inverted") << allow({locatedAt(Subject::AccessingComputer, room101)}, invert) << alice << unknownPc << bob << pc01 << none << true << true;
        // A location condition aimed at a user subject fails, even inverted as the next row shows.
        QTest::newRow("located user subject") << allow({locatedAt(Subject::AccessingUser, room101)}) << alice << pc01 << bob << pc01 << none << true << false;
        QTest::newRow("located user subject inverted") << allow({locatedAt(Subject::LocalUser, room101)}, invert) << alice << pc03 << bob << pc03 << none << true << false;

        QTest::newRow("same location") << allow({sameLocation}) << alice << pc01 << bob << pc02 << none << true << true;
        QTest::newRow("other location") << allow({sameLocation}) << alice << pc01 << bob << pc03 << none << true << false;
        QTest::newRow("other location inverted") << allow({sameLocation}, invert) << alice << pc01 << bob << pc03 << none << true << true;
        // pc05 shares Room 101 with pc01 but is also in Room 102, and this partial overlap does
        // not count as the same location.
        QTest::newRow("overlapping locations") << allow({sameLocation}) << alice << pc05 << bob << pc01 << none << true << false;
        // Two computers that both lack a location do not count as sharing one.
        QTest::newRow("both in no location") << allow({sameLocation}) << alice << pc09 << bob << pc09 << none << true << false;
        // An empty local computer makes even the inverted rule fail.
        QTest::newRow("no local computer inverted") << allow({sameLocation}, invert) << alice << pc01 << bob << empty << none << true << false;

        QTest::newRow("from local host") << allow({fromLocalHost}) << alice << QStringLiteral("127.0.0.1") << bob << pc01 << none << true << true;
        QTest::newRow("from other host") << allow({fromLocalHost}) << alice << QStringLiteral("192.0.2.7") << bob << pc01 << none << true << false;
        QTest::newRow("from other host inverted") << allow({fromLocalHost}, invert) << alice << QStringLiteral("192.0.2.7") << bob << pc01 << none << true << true;
        // An empty accessing computer is not the local host, and here inversion does turn that
        // into a match.
        QTest::newRow("from no host inverted") << allow({fromLocalHost}, invert) << alice << empty << bob << pc01 << none << true << true;

        QTest::newRow("from local user") << allow({fromLocalUser}) << alice << pc01 << alice << pc02 << none << true << true;
        QTest::newRow("from other user") << allow({fromLocalUser}) << alice << pc01 << bob << pc02 << none << true << false;
        // User names are compared case-sensitively, so "Alice" is not alice.
        QTest::newRow("from local user other case") << allow({fromLocalUser}) << alice << pc01 << QStringLiteral("Alice") << pc02 << none << true << false;
        // Two empty names are not treated as the same user, yet the inverted rule in the next row
        // matches.
        QTest::newRow("from empty user") << allow({fromLocalUser}) << empty << pc01 << empty << pc02 << none << true << false;
        QTest::newRow("from empty user inverted") << allow({fromLocalUser}, invert) << empty << pc01 << empty << pc02 << none << true << true;

        // alice appears in the connected list, so she counts as already connected.
        QTest::newRow("already connected") << allow({alreadyConnected}) << alice << pc01 << bob << pc02 << QStringList{bob, alice} << true << true;
        // The connected-user comparison is case-sensitive too.
        QTest::newRow("connected other case") << allow({alreadyConnected}) << alice << pc01 << bob << pc02 << QStringList{QStringLiteral("Alice")} << true << false;
        QTest::newRow("not connected inverted") << allow({alreadyConnected}, invert) << alice << pc01 << bob << pc02 << QStringList{bob} << true << true;

        // The answer comes from the platform's scripted isAnyUserLoggedOn, not from the empty
        // local user column.
        QTest::newRow("no user logged on") << allow({noUserLoggedOn}) << alice << pc01 << empty << pc02 << none << false << true;
        QTest::newRow("a user logged on") << allow({noUserLoggedOn}) << alice << pc01 << bob << pc02 << none << true << false;
        QTest::newRow("a user logged on inverted") << allow({noUserLoggedOn}, invert) << alice << pc01 << bob << pc02 << none << true << true;

        // Any connected user, here carol, means the computer is already being accessed.
        QTest::newRow("being accessed") << allow({beingAccessed}) << alice << pc01 << bob << pc02 << QStringList{carol} << true << true;
        QTest::newRow("not being accessed") << allow({beingAccessed}) << alice << pc01 << bob << pc02 << none << true << false;
        QTest::newRow("not being accessed inverted") << allow({beingAccessed}, invert) << alice << pc01 << bob << pc02 << none << true << true;

        // All enabled conditions must hold: alice is a teacher, pc02 is in Room 101 and the users
        // are the same.
        QTest::newRow("all hold") << allow({member(Subject::AccessingUser, teachers), locatedAt(Subject::LocalComputer, room101), fromLocalUser}) << alice << pc03 << alice << pc02 << none << true << true;
        // Only the user condition fails, bob being the local user, and that alone stops the match.
        QTest::newRow("one fails") << allow({member(Subject::AccessingUser, teachers), locatedAt(Subject::LocalComputer, room101), fromLocalUser}) << alice << pc03 << bob << pc02 << none << true << false;
        // bob is no teacher and nobody is connected, so both conditions fail and the inverted rule
        // matches.
        QTest::newRow("inverted all fail") << allow({member(Subject::AccessingUser, teachers), beingAccessed}, invert) << bob << pc03 << alice << pc02 << none << true << true;
        // One condition holding, carol being connected, is enough to stop the inverted rule.
        QTest::newRow("inverted one holds") << allow({member(Subject::AccessingUser, teachers), beingAccessed}, invert) << bob << pc03 << alice << pc02 << QStringList{carol} << true << false;

        // A rule with no enabled condition never matches, inverted or not.
        QTest::newRow("no condition") << allow({}) << alice << pc01 << alice << pc02 << none << true << false;
        QTest::newRow("no condition inverted") << allow({}, invert) << alice << pc01 << alice << pc02 << none << true << false;
        // Conditions of these kinds are not evaluated here, so a rule made only of them matches
        // nothing, even inverted.
        QTest::newRow("only unevaluated conditions") << allow({{Condition::NoUserLoggedInRemotely}, {Condition::AccessedUserLoggedInLocally}, {Condition::UserSession}, {Condition::AuthenticationMethod}}) << alice << pc01 << alice << pc02 << none << false << false;
        QTest::newRow("only unevaluated conditions inverted") << allow({{Condition::NoUserLoggedInRemotely}, {Condition::AuthenticationMethod}}, invert) << alice << pc01 << alice << pc02 << none << false << false;
        // Beside a condition that holds, an unevaluated one does not block the match.
        QTest::newRow("unevaluated condition beside one that holds") << allow({{Condition::UserSession}, fromLocalUser}) << alice << pc01 << alice << pc02 << none << true << true;
        // clang-format on

        auto disabled = allow({member(Subject::AccessingUser, teachers)});
        // Switching the only condition off leaves none enabled, so the rule no longer matches.
        disabled.setConditionEnabled(Condition::MemberOfUserGroup, false);
        QTest::newRow("disabled condition") << disabled << alice << pc01 << alice << pc02 << none << true << false;

        auto ignored = allow({member(Subject::AccessingUser, teachers)});
        ignored.setIgnoreConditions(true);
        // bob is no teacher, but the rule ignores its conditions and matches anyway.
        QTest::newRow("ignore conditions") << ignored << bob << pc01 << alice << pc02 << none << true << true;
        // With all inputs empty and no conditions, an ignoring rule still matches.
        QTest::newRow("ignore no conditions") << makeRule(QStringLiteral("rule"), Action::Allow, {}, false, true) << empty << empty << empty << empty << none << true << true;
    }

    // Each row is checked through the full rule pass and, for rules that keep their conditions,
    // through matchConditions directly.
    void matchConditions()
    {
        QFETCH(AccessControlRule, rule);
        QFETCH(QString, accessingUser);
        QFETCH(QString, accessingComputer);
        QFETCH(QString, localUser);
        QFETCH(QString, localComputer);
        QFETCH(QStringList, connectedUsers);
        QFETCH(bool, anyUserLoggedOn);
        QFETCH(bool, expected);

        // Scripted before the provider is built, so the NoUserLoggedOn rows see this answer.
        m_platform->setAnswer(QStringLiteral("isAnyUserLoggedOn"), anyUserLoggedOn);
        // The rule list is written before construction because the provider takes it then.
        m_core->configuration()->setAccessControlRules(toJson({rule}));
        AccessControlProvider provider;

        const auto matched = provider.processAccessControlRules(accessingUser, accessingComputer, localUser,
                                                                localComputer, connectedUsers);
        // A null result means no rule matched.
        QCOMPARE(!matched.isNull(), expected);
        if (matched) {
            // The matched rule must be the configured one, compared by its JSON form.
            QCOMPARE(matched->toJson(), rule.toJson());
        }
        // For a rule that ignores its conditions only the full pass is checked; its expected value
        // there reflects the ignore flag, not the conditions.
        if (!rule.ignoreConditions()) {
            QCOMPARE(provider.matchConditions(rule, accessingUser, accessingComputer, localUser, localComputer,
                                              connectedUsers),
                     expected);
        }
    }

    // The first rule ignores its conditions but has no action, so it is passed over. For alice
    // accessing while bob is local, "deny own user" fails and the inverted "first match" holds, so
    // it wins before "second match" is reached.
    void firstMatchingRuleDecides()
    {
        const RuleCondition fromLocalUser{Condition::AccessFromLocalUser};
        m_core->configuration()->setAccessControlRules(
            toJson({makeRule(QStringLiteral("skipped"), Action::None, {}, false, true),
                    makeRule(QStringLiteral("deny own user"), Action::Deny, {fromLocalUser}),
                    makeRule(QStringLiteral("first match"), Action::AskForPermission, {fromLocalUser}, true),
                    makeRule(QStringLiteral("second match"), Action::Deny, {}, false, true)}));
        // Not an object: an empty rule, skipped like any rule without action.
        auto rules = m_core->configuration()->accessControlRules();
        // 42 is not a rule object and is put in front of the whole list.
        rules.prepend(42);
        m_core->configuration()->setAccessControlRules(rules);

        AccessControlProvider provider;
        const auto matched = provider.processAccessControlRules(alice, pc01, bob, pc02, {});
        QVERIFY(matched);
        QCOMPARE(matched->name(), QStringLiteral("first match"));

        // With alice on both sides, the earlier "deny own user" holds and decides before the
        // inverted rule is reached.
        QCOMPARE(provider.processAccessControlRules(alice, pc01, alice, pc02, {})->name(), QStringLiteral("deny own user"));
    }

    void checkAccess_data()
    {
        QTest::addColumn<bool>("restrictedToGroups");
        QTest::addColumn<bool>("rulesEnabled");
        QTest::addColumn<QStringList>("authorizedGroups");
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QString>("accessingUser");
        QTest::addColumn<QStringList>("connectedUsers");
        QTest::addColumn<int>("expectedAccess");
        QTest::addColumn<int>("expectedReason");
        QTest::addColumn<QString>("expectedRule");

        const RuleCondition fromLocalUser{Condition::AccessFromLocalUser};
        const RuleCondition beingAccessed{Condition::ComputerAlreadyBeingAccessed};
        // Both catch-all rules ignore their conditions, so each matches any access.
        const auto allowAll = makeRule(QStringLiteral("allow all"), Action::Allow, {}, false, true);
        const auto denyAll = makeRule(QStringLiteral("deny all"), Action::Deny, {}, false, true);
        const auto teachers = QStringList{QStringLiteral("teachers")};
        const QStringList none;
        const QJsonArray noRules;
        // The access and reason columns are ints so the enums can be compared after QFETCH.
        const auto allow = int(Access::Allow);
        const auto deny = int(Access::Deny);

        // clang-format off
        QTest::newRow("no method") << false << false << none << toJson({denyAll}) << bob << none << allow << int(Reason::None) << QString();

        // alice belongs to "teachers", the one authorized group.
        QTest::newRow("groups: member") << true << false << teachers << noRules << alice << none << allow << int(Reason::InAuthorizedGroup) << QString();
        QTest::newRow("groups: not member") << true << false << teachers << noRules << bob << none << deny << int(Reason::NotInAuthorizedGroup) << QString();
        // With no authorized group, nobody passes the group check.
        QTest::newRow("groups: none authorized") << true << false << none << noRules << alice << none << deny << int(Reason::NotInAuthorizedGroup) << QString();
        QTest::newRow("groups: other case") << true << false << QStringList{QStringLiteral("Teachers")} << noRules << alice << none << deny << int(Reason::NotInAuthorizedGroup) << QString();
        // Authorized groups are compared exactly: unlike rule arguments, "teach*" is no prefix
        // pattern here.
        QTest::newRow("groups: no patterns") << true << false << QStringList{QStringLiteral("teach*")} << noRules << alice << none << deny << int(Reason::NotInAuthorizedGroup) << QString();
        QTest::newRow("groups: unknown user") << true << false << teachers << noRules << QStringLiteral("eve") << none << deny << int(Reason::NotInAuthorizedGroup) << QString();
        // When both methods are on, the group check decides and the rules are never consulted,
        // whether they allow or deny.
        QTest::newRow("groups win over rules") << true << true << teachers << toJson({allowAll}) << bob << none << deny << int(Reason::NotInAuthorizedGroup) << QString();
        QTest::newRow("groups win over denying rules") << true << true << teachers << toJson({denyAll}) << alice << none << allow << int(Reason::InAuthorizedGroup) << QString();

        // With rules on but none matching, access is denied with NoRuleMatched.
        QTest::newRow("rules: empty list") << false << true << none << noRules << alice << none << deny << int(Reason::NoRuleMatched) << QString();
        // A rule without an action never decides, even though it ignores its conditions.
        QTest::newRow("rules: only without action") << false << true << none << toJson({makeRule(QStringLiteral("a"), Action::None, {}, false, true)}) << alice << none << deny << int(Reason::NoRuleMatched) << QString();
        QTest::newRow("rules: none matches") << false << true << none << toJson({makeRule(QStringLiteral("busy"), Action::Allow, {beingAccessed})}) << alice << none << deny << int(Reason::NoRuleMatched) << QString();
        // bob is connected, so "busy" matches and allows; an allowing result names no matched
        // rule.
        QTest::newRow("rules: allow") << false << true << none << toJson({makeRule(QStringLiteral("busy"), Action::Allow, {beingAccessed}), denyAll}) << alice << QStringList{bob} << allow << int(Reason::RuleMatched) << QString();
        QTest::newRow("rules: ignore conditions on top") << false << true << none << toJson({allowAll, denyAll}) << bob << none << allow << int(Reason::RuleMatched) << QString();
        // The inverted busy rule holds because nobody is connected, and an ask rule yields Confirm
        // with reason None.
        QTest::newRow("rules: ask") << false << true << none << toJson({makeRule(QStringLiteral("ask"), Action::AskForPermission, {beingAccessed}, true)}) << alice << none << int(Access::Confirm) << int(Reason::None) << QString();
        QTest::newRow("rules: deny") << false << true << none << toJson({makeRule(QStringLiteral("deny busy"), Action::Deny, {beingAccessed}), allowAll}) << alice << QStringList{bob} << deny << int(Reason::RuleMatched) << QStringLiteral("deny busy");
        // The local user comes from the platform's current user, "teacher", so accessing as
        // "teacher" satisfies the local-user rule.
        QTest::newRow("rules: local user from the platform") << false << true << none << toJson({makeRule(QStringLiteral("own"), Action::Allow, {fromLocalUser}), denyAll}) << QStringLiteral("teacher") << none << allow << int(Reason::RuleMatched) << QString();
        // alice is not the platform's user, so "own" fails and "deny all" decides; denials name
        // their rule.
        QTest::newRow("rules: other user than the platform's") << false << true << none << toJson({makeRule(QStringLiteral("own"), Action::Allow, {fromLocalUser}), denyAll}) << alice << none << deny << int(Reason::RuleMatched) << QStringLiteral("deny all");
        // clang-format on

        auto unknownAction = denyAll.toJson();
        // A rule copied from "deny all" but renamed, so the expected name shows which rule
        // decided.
        unknownAction[QStringLiteral("Name")] = QStringLiteral("unknown action");
        // The raw action number is written straight into the JSON; the row shows such a rule
        // denies and is named in the result.
        unknownAction[QStringLiteral("Action")] = 7;
        QTest::newRow("rules: unknown action denies") << false << true << none << QJsonArray{unknownAction, allowAll.toJson()} << alice << none << deny << int(Reason::RuleMatched) << QStringLiteral("unknown action");
    }

    void checkAccess()
    {
        QFETCH(bool, restrictedToGroups);
        QFETCH(bool, rulesEnabled);
        QFETCH(QStringList, authorizedGroups);
        QFETCH(QJsonArray, rules);
        QFETCH(QString, accessingUser);
        QFETCH(QStringList, connectedUsers);
        QFETCH(int, expectedAccess);
        QFETCH(int, expectedReason);
        QFETCH(QString, expectedRule);

        // The platform's current user becomes the local user of the rule method.
        m_platform->setCurrentUser(QStringLiteral("teacher"), QStringLiteral("A Teacher"));
        auto* configuration = m_core->configuration();
        configuration->setAuthorizedUserGroups(authorizedGroups);
        configuration->setAccessControlRules(rules);
        AccessControlProvider provider;

        // The two switches are read on every call, the lists only when the provider is built.
        configuration->setAuthorizedUserGroups({});
        configuration->setAccessControlRules({});
        configuration->setAccessRestrictedToUserGroups(restrictedToGroups);
        configuration->setAccessControlRulesProcessingEnabled(rulesEnabled);

        // Every row accesses from pc01; only the user and connected list vary.
        const auto result = provider.checkAccess(accessingUser, pc01, connectedUsers);
        QCOMPARE(int(result.access), expectedAccess);
        QCOMPARE(int(result.reason), expectedReason);
        // Results without a matched rule are compared as an empty name.
        QCOMPARE(result.matchedRule ? result.matchedRule->name() : QString(), expectedRule);

        // Only the rule method asks for the local user.
        QCOMPARE(!m_platform->callsOf(QStringLiteral("currentUser")).isEmpty(), rulesEnabled && !restrictedToGroups);
    }

    void accessToLocalComputerDenied_data()
    {
        QTest::addColumn<bool>("rulesEnabled");
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<bool>("expected");

        const RuleCondition fromLocalUser{Condition::AccessFromLocalUser};
        const RuleCondition noUserLoggedOn{Condition::NoUserLoggedOn};
        // carol, the platform's user in this case, belongs to "staff", so this condition holds.
        const RuleCondition localUserIsStaff{Condition::MemberOfUserGroup, Subject::LocalUser, QStringLiteral("staff")};
        const auto denyStaff = makeRule(QStringLiteral("deny staff"), Action::Deny, {localUserIsStaff});
        const auto allowStaff = makeRule(QStringLiteral("allow staff"), Action::Allow, {localUserIsStaff});

        // With rules off the check reports false even though a matching deny rule exists.
        QTest::newRow("rules off") << false << toJson({denyStaff}) << false;
        QTest::newRow("no rules") << true << QJsonArray{} << false;
        QTest::newRow("deny matches") << true << toJson({denyStaff}) << true;
        // The first matching rule decides: an allow or ask rule ahead of the deny rule means not
        // denied.
        QTest::newRow("allow first") << true << toJson({allowStaff, denyStaff}) << false;
        QTest::newRow("ask first") << true << toJson({makeRule(QStringLiteral("ask"), Action::AskForPermission, {localUserIsStaff}), denyStaff}) << false;
        // The platform reports a user logged on, so the condition fails and the deny rule does not
        // apply.
        QTest::newRow("no user logged on fails") << true << toJson({makeRule(QStringLiteral("deny"), Action::Deny, {noUserLoggedOn})}) << false;
        // The check runs with no accessing user, so the local-user condition fails for carol and
        // its inverted form in the next row matches.
        QTest::newRow("empty accessing user") << true << toJson({makeRule(QStringLiteral("deny"), Action::Deny, {fromLocalUser})}) << false;
        QTest::newRow("empty accessing user inverted") << true << toJson({makeRule(QStringLiteral("deny"), Action::Deny, {fromLocalUser}, true)}) << true;
        // The switch is not consulted here: the rule's conditions decide.
        QTest::newRow("ignore conditions not consulted") << true << toJson({makeRule(QStringLiteral("allow"), Action::Allow, {fromLocalUser}, false, true), denyStaff}) << true;
        // Here a deny rule that ignores its conditions but has none does not match, unlike the
        // full rule pass.
        QTest::newRow("ignore conditions without conditions") << true << toJson({makeRule(QStringLiteral("deny"), Action::Deny, {}, false, true)}) << false;
        // A matching rule without an action does not stop the search, so the following deny rule
        // decides.
        QTest::newRow("rule without action is evaluated and passed over") << true << toJson({makeRule(QStringLiteral("none"), Action::None, {localUserIsStaff}), denyStaff}) << true;

        auto unknownAction = allowStaff.toJson();
        // With an unknown action the allow rule is passed over here, whereas checkAccess treats
        // such a rule as a denial.
        unknownAction[QStringLiteral("Action")] = 7;
        QTest::newRow("unknown action passed over") << true << QJsonArray{unknownAction, denyStaff.toJson()} << true;
    }

    void accessToLocalComputerDenied()
    {
        QFETCH(bool, rulesEnabled);
        QFETCH(QJsonArray, rules);
        QFETCH(bool, expected);

        // carol becomes the local user the rules see.
        m_platform->setCurrentUser(carol, QStringLiteral("Carol"));
        m_platform->setAnswer(QStringLiteral("isAnyUserLoggedOn"), true);
        m_core->configuration()->setAccessControlRules(rules);
        // Group restriction is on in every row, yet the results depend only on the rules switch,
        // so it plays no part in this check.
        m_core->configuration()->setAccessRestrictedToUserGroups(true);
        m_core->configuration()->setAccessControlRulesProcessingEnabled(rulesEnabled);
        AccessControlProvider provider;

        QCOMPARE(provider.isAccessToLocalComputerDenied(), expected);
    }

private:
    // Owns the plug-in folder; reset last in cleanupTestCase.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Non-owning pointers to plug-in objects, valid only while the core and folder live.
    TestDirectory* m_testDirectory{nullptr};
    TestPlatform* m_platform{nullptr};
};

// The class is declared in this .cpp, so the moc output included below is needed for its Q_OBJECT
// slots.
CORLAN_TEST_GUILESS_MAIN(AccessControlProviderTest)
#include "test_accesscontrolprovider.moc"
