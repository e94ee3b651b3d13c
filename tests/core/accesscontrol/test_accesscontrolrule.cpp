/*
 * Checks that AccessControlRule converts to and from JSON as expected, covering a default rule, a
 * golden file of three rules, malformed members, duplicate and disabled conditions, and values
 * that are not objects. goldenRules builds in code the same three rules that readGoldenRules loads
 * from the data directory. writeGoldenFile and readGoldenFile compare the two in both directions,
 * rule by rule and in order. The read and read_data pair tabulates how loosely typed or
 * out-of-range members are taken, and which Parameters array toJson writes back afterwards.
 * emptyRuleJson is the reference for every test that expects a rule with nothing set.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>

#include "AccessControlRule.h"
#include "TestEnvironment.h"

using Action = AccessControlRule::Action;
using Condition = AccessControlRule::Condition;
using Subject = AccessControlRule::Subject;

namespace
{
// Yields an empty object when the text is not valid JSON or its top level is not an object,
// because QJsonDocument::object() then has nothing to return.
QJsonObject parseObject(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// The object toJson must give for a default-constructed rule: Action 0, both switches false and an
// empty Parameters array. QJsonObject equality ignores key order, so only names and values matter
// here.
const QJsonObject emptyRuleJson = parseObject(R"({"Name": "", "Description": "", "Action": 0, "InvertConditions": false,
                                                  "IgnoreConditions": false, "Parameters": []})");

// Returns an empty array when the file cannot be opened or holds no top-level array, so the
// callers' size check of 3 fails instead of the tests passing on nothing.
QJsonArray readGoldenRules()
{
    QFile file(TestEnvironment::sourceDir() + QStringLiteral("/core/accesscontrol/data/rules.json"));
    if (!file.open(QFile::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).array();
}

// Sets all three per-condition values at once. Passing enabled as false still stores subject and
// argument, which disabledConditionsAreNotWritten relies on.
void setCondition(AccessControlRule& rule, Condition condition, Subject subject, const QString& argument, bool enabled = true)
{
    rule.setConditionEnabled(condition, enabled);
    rule.setConditionSubject(condition, subject);
    rule.setConditionArgument(condition, argument);
}

// The rules the golden file holds, built through the setters the configuration program uses.
QList<AccessControlRule> goldenRules()
{
    // Two enabled conditions plus a disabled SameLocation entry; toJson leaves disabled entries
    // out, so its argument never reaches the file.
    AccessControlRule teachers;
    teachers.setName(QStringLiteral("Teachers in their room"));
    teachers.setDescription(QStringLiteral("Lehrkräfte dürfen Rechner ihres Raums erreichen"));
    teachers.setAction(Action::Allow);
    setCondition(teachers, Condition::LocatedAt, Subject::LocalComputer, QStringLiteral("Room*"));
    setCondition(teachers, Condition::MemberOfUserGroup, Subject::AccessingUser, QStringLiteral("/teacher-.*/"));
    setCondition(teachers, Condition::SameLocation, Subject::AccessingComputer, QStringLiteral("ignored"), false);

    // Inverted rule whose two conditions take neither subject nor argument.
    AccessControlRule ask;
    ask.setName(QStringLiteral("Ask unless it is the local user"));
    ask.setAction(Action::AskForPermission);
    ask.setInvertConditions(true);
    setCondition(ask, Condition::ComputerAlreadyBeingAccessed, Subject::None, {});
    setCondition(ask, Condition::AccessFromLocalUser, Subject::None, {});

    // Relies on ignoreConditions alone and sets no condition at all.
    AccessControlRule deny;
    deny.setName(QStringLiteral("Deny"));
    deny.setDescription(QStringLiteral("Everything else"));
    deny.setAction(Action::Deny);
    deny.setIgnoreConditions(true);

    return {teachers, ask, deny};
}
}

class AccessControlRuleTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void enumerations()
    {
        // Pins the numeric values because the JSON stores actions, conditions and subjects as
        // plain integers, so renumbering an enumerator would change the meaning of every saved
        // rule.
        QCOMPARE(int(Action::AskForPermission), 3);
        QCOMPARE(int(Condition::ComputerAlreadyBeingAccessed), 13);
        QCOMPARE(int(Subject::LocalComputer), 4);
        // valueToKey only finds these names if the enumerations are registered with the
        // meta-object system.
        QCOMPARE(QMetaEnum::fromType<Action>().valueToKey(int(Action::Deny)), "Deny");
        QCOMPARE(QMetaEnum::fromType<Condition>().valueToKey(int(Condition::AuthenticationMethod)), "AuthenticationMethod");
        QCOMPARE(QMetaEnum::fromType<Subject>().valueToKey(int(Subject::AccessingComputer)), "AccessingComputer");
    }

    void emptyRule()
    {
        const AccessControlRule rule;
        // Checks both directions: writing a default rule, and reading that object back, which must
        // neither add parameters nor drop a member.
        QCOMPARE(rule.toJson(), emptyRuleJson);
        QCOMPARE(AccessControlRule(emptyRuleJson).toJson(), emptyRuleJson);
        QVERIFY(AccessControlRule(emptyRuleJson).parameters().isEmpty());
    }

    void writeGoldenFile()
    {
        const auto golden = readGoldenRules();
        // An unreadable file gives size 0 and fails here rather than in the comparison below.
        QCOMPARE(golden.size(), 3);

        QJsonArray written;
        for (const auto& rule : goldenRules()) {
            written.append(rule.toJson());
        }
        // Arrays compare element by element, so toJson must reproduce each rule exactly and in the
        // order teachers, ask, deny.
        QCOMPARE(written, golden);
    }

    void readGoldenFile()
    {
        const auto golden = readGoldenRules();
        QCOMPARE(golden.size(), 3);

        const auto expected = goldenRules();
        for (int i = 0; i < golden.size(); ++i) {
            const AccessControlRule rule(golden[i]);
            QCOMPARE(rule.name(), expected[i].name());
            QCOMPARE(rule.description(), expected[i].description());
            QCOMPARE(rule.action(), expected[i].action());
            QCOMPARE(rule.invertConditions(), expected[i].invertConditions());
            QCOMPARE(rule.ignoreConditions(), expected[i].ignoreConditions());
            // Walks the condition values 0 through 13. Subject and argument are compared only for
            // enabled conditions because reading drops disabled entries, so the disabled
            // SameLocation reads back as None while the setter-built rule still holds
            // AccessingComputer.
            for (int c = 0; c <= int(Condition::ComputerAlreadyBeingAccessed); ++c) {
                const auto condition = Condition(c);
                QCOMPARE(rule.conditionEnabled(condition), expected[i].conditionEnabled(condition));
                if (rule.conditionEnabled(condition)) {
                    QCOMPARE(rule.conditionSubject(condition), expected[i].conditionSubject(condition));
                    QCOMPARE(rule.conditionArgument(condition), expected[i].conditionArgument(condition));
                }
            }
            // Reading and then writing must give back the golden object exactly.
            QCOMPARE(rule.toJson(), golden[i].toObject());
        }
    }

    void disabledConditionsAreNotWritten()
    {
        AccessControlRule rule;
        setCondition(rule, Condition::LocatedAt, Subject::AccessingComputer, QStringLiteral("Room 1"));
        setCondition(rule, Condition::MemberOfUserGroup, Subject::LocalUser, QStringLiteral("staff"), false);
        QCOMPARE(rule.conditionSubject(Condition::MemberOfUserGroup), Subject::LocalUser);

        // Only the enabled LocatedAt entry is written, as condition 3 with subject 2, although
        // MemberOfUserGroup still holds its subject in memory.
        const auto json = rule.toJson();
        QCOMPARE(json[QStringLiteral("Parameters")].toArray(),
                 QJsonArray({parseObject(R"({"Condition": 3, "Enabled": true, "Subject": 2, "Argument": "Room 1"})")}));

        // After the round trip the disabled condition is gone: no map entry, subject None and a
        // null argument.
        const AccessControlRule read(json);
        QVERIFY(read.conditionEnabled(Condition::LocatedAt));
        QVERIFY(!read.parameters().contains(Condition::MemberOfUserGroup));
        QCOMPARE(read.conditionSubject(Condition::MemberOfUserGroup), Subject::None);
        QCOMPARE(read.conditionArgument(Condition::MemberOfUserGroup), QString());
    }

    void read_data()
    {
        // Each row gives the input JSON and what reading it must yield: the action as an int, the
        // name, InvertConditions, the condition keys in the order parameters() lists them, and the
        // Parameters array toJson writes afterwards.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("inverted");
        QTest::addColumn<QList<int>>("conditions");
        QTest::addColumn<QByteArray>("writtenParameters");

        // Action must be a JSON integer that fits an int: a fraction, text, a boolean or
        // 2147483648 (one past the int maximum) all read as 0, while 7 and -1 are kept as given.
        QTest::newRow("action 1.5") << QByteArray(R"({"Action": 1.5})") << 0 << QString() << false << QList<int>() << QByteArray("[]");
        QTest::newRow("action as text") << QByteArray(R"({"Action": "1"})") << 0 << QString() << false << QList<int>() << QByteArray("[]");
        QTest::newRow("action 7") << QByteArray(R"({"Action": 7})") << 7 << QString() << false << QList<int>() << QByteArray("[]");
        QTest::newRow("action negative") << QByteArray(R"({"Action": -1})") << -1 << QString() << false << QList<int>() << QByteArray("[]");
        QTest::newRow("action too large") << QByteArray(R"({"Action": 2147483648})") << 0 << QString() << false << QList<int>() << QByteArray("[]");
        QTest::newRow("action as boolean") << QByteArray(R"({"Action": true})") << 0 << QString() << false << QList<int>() << QByteArray("[]");
        // A name that is not a string reads as empty, and InvertConditions 1 does not count as
        // true; only a JSON boolean turns the switch on, as the next row shows.
        QTest::newRow("name as number") << QByteArray(R"({"Name": 5, "InvertConditions": 1})") << 0 << QString() << false << QList<int>() << QByteArray("[]");
        QTest::newRow("switch as boolean") << QByteArray(R"({"Name": "n", "InvertConditions": true})") << 0 << QStringLiteral("n") << true << QList<int>() << QByteArray("[]");
        // A Parameters member that is an object rather than an array is ignored entirely.
        QTest::newRow("parameters not an array") << QByteArray(R"({"Parameters": {"Condition": 5, "Enabled": true}})")
                                                 << 0 << QString() << false << QList<int>() << QByteArray("[]");
        // An element that is not an object still creates an entry for condition 0, yet nothing is
        // written back for it, just as for a disabled entry.
        QTest::newRow("parameter that is a number") << QByteArray(R"({"Parameters": [42]})")
                                                    << 0 << QString() << false << QList<int>({0}) << QByteArray("[]");
        // For a repeated condition the later element overwrites the earlier one, leaving a single
        // key that carries only the second element's values.
        QTest::newRow("duplicates, the later wins")
            << QByteArray(R"({"Parameters": [{"Condition": 1, "Enabled": true, "Subject": 1, "Argument": "a"},
                                             {"Condition": 1, "Enabled": true, "Subject": 3, "Argument": "b"}]})")
            << 0 << QString() << false << QList<int>({1})
            << QByteArray(R"([{"Condition": 1, "Enabled": true, "Subject": 3, "Argument": "b"}])");
        // A later disabled duplicate keeps key 5 in the map, but nothing is written for it.
        QTest::newRow("duplicates, the later disables")
            << QByteArray(R"({"Parameters": [{"Condition": 5, "Enabled": true}, {"Condition": 5, "Enabled": false}]})")
            << 0 << QString() << false << QList<int>({5}) << QByteArray("[]");
        // Enabled must be a boolean: 1 leaves the condition present but disabled, so it is not
        // written.
        QTest::newRow("enabled as number") << QByteArray(R"({"Parameters": [{"Condition": 5, "Enabled": 1}]})")
                                           << 0 << QString() << false << QList<int>({5}) << QByteArray("[]");
        // Missing Condition, Subject and Argument default to 0, 0 and an empty string, and the
        // entry is written with every member filled in.
        QTest::newRow("missing members of a parameter")
            << QByteArray(R"({"Parameters": [{"Enabled": true}]})") << 0 << QString() << false << QList<int>({0})
            << QByteArray(R"([{"Condition": 0, "Enabled": true, "Subject": 0, "Argument": ""}])");
        // Condition 99 and subject 9 are stored and written back unchanged.
        QTest::newRow("unknown condition is kept")
            << QByteArray(R"({"Parameters": [{"Condition": 99, "Enabled": true, "Subject": 9, "Argument": "x"}]})")
            << 0 << QString() << false << QList<int>({99})
            << QByteArray(R"([{"Condition": 99, "Enabled": true, "Subject": 9, "Argument": "x"}])");
        // Entries come back sorted by condition rather than in input order, so input 8, 2 reads as
        // keys 2, 8 and is written in that order.
        QTest::newRow("ascending order")
            << QByteArray(R"({"Parameters": [{"Condition": 8, "Enabled": true}, {"Condition": 2, "Enabled": true}]})")
            << 0 << QString() << false << QList<int>({2, 8})
            << QByteArray(R"([{"Condition": 2, "Enabled": true, "Subject": 0, "Argument": ""},
                              {"Condition": 8, "Enabled": true, "Subject": 0, "Argument": ""}])");
    }

    void read()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, action);
        QFETCH(QString, name);
        QFETCH(bool, inverted);
        QFETCH(QList<int>, conditions);
        QFETCH(QByteArray, writtenParameters);

        const AccessControlRule rule(QJsonDocument::fromJson(json).object());
        QCOMPARE(int(rule.action()), action);
        QCOMPARE(rule.name(), name);
        QCOMPARE(rule.invertConditions(), inverted);
        // No row sets IgnoreConditions, so it must stay false throughout.
        QVERIFY(!rule.ignoreConditions());

        QList<int> readConditions;
        for (const auto condition : rule.parameters().keys()) {
            readConditions.append(int(condition));
        }
        QCOMPARE(readConditions, conditions);

        // Only the Parameters member is compared. The expected array is parsed from the row's
        // text, so the whitespace in it does not matter.
        QCOMPARE(rule.toJson()[QStringLiteral("Parameters")].toArray(), QJsonDocument::fromJson(writtenParameters).array());
    }

    void duplicateConditionsLastWins()
    {
        // The later entry is disabled, yet its subject 4 and argument "second" still replace the
        // first entry's values in memory.
        const AccessControlRule rule(parseObject(R"({"Parameters": [
            {"Condition": 3, "Enabled": true, "Subject": 2, "Argument": "first"},
            {"Condition": 3, "Enabled": false, "Subject": 4, "Argument": "second"}]})"));
        QVERIFY(!rule.conditionEnabled(Condition::LocatedAt));
        QCOMPARE(rule.conditionSubject(Condition::LocatedAt), Subject::LocalComputer);
        QCOMPARE(rule.conditionArgument(Condition::LocatedAt), QStringLiteral("second"));
    }

    void nonObjectGivesEmptyRule_data()
    {
        QTest::addColumn<QJsonValue>("value");
        // None of these values is an object, including an array that holds a valid rule, so each
        // must give the default rule.
        QTest::newRow("number") << QJsonValue(42);
        QTest::newRow("null") << QJsonValue();
        QTest::newRow("string") << QJsonValue(QStringLiteral("rule"));
        QTest::newRow("array") << QJsonValue(QJsonArray({emptyRuleJson}));
    }

    void nonObjectGivesEmptyRule()
    {
        QFETCH(QJsonValue, value);
        const AccessControlRule rule(value);
        QCOMPARE(rule.toJson(), emptyRuleJson);
        QVERIFY(rule.parameters().isEmpty());
    }

    void copiesAreIndependent()
    {
        AccessControlRule original;
        // The copy must hold its own conditions: enabling one and disabling another on the copy
        // leaves original unchanged.
        setCondition(original, Condition::GroupsInCommon, Subject::None, {});

        auto copy = original;
        setCondition(copy, Condition::NoUserLoggedOn, Subject::None, {});
        copy.setConditionEnabled(Condition::GroupsInCommon, false);

        QVERIFY(original.conditionEnabled(Condition::GroupsInCommon));
        QVERIFY(!original.parameters().contains(Condition::NoUserLoggedOn));
        QVERIFY(copy.conditionEnabled(Condition::NoUserLoggedOn));

        // A rule built by Pointer::create from original must write the same JSON as original.
        const auto pointer = AccessControlRule::Pointer::create(original);
        QCOMPARE(pointer->toJson(), original.toJson());
    }
};

CORLAN_TEST_GUILESS_MAIN(AccessControlRuleTest)

#include "test_accesscontrolrule.moc"
