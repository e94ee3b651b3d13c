/*
 * Tests the NetworkObject value type on its own: how its uid is derived or taken as given, how a
 * uid maps to a model id, how it is written to and read from JSON, and how it compares. Each slot
 * is a test function run by QtTest, and a slot named with a _data suffix feeds rows that its
 * namesake reads back with QFETCH. One test goes through MemoryDirectory, because the populated
 * flag is set through the directory and read back from the object it stores.
 */
#include <QtTest>

#include <QJsonDocument>

#include "MemoryDirectory.h"
#include "NetworkObject.h"
#include "TestEnvironment.h"

using Type = NetworkObject::Type;
using Attribute = NetworkObject::Attribute;

namespace
{
// A default-constructed QUuid is the null uid; the JSON rows expect it wherever a uid is missing
// or cannot be parsed.
const QUuid nullUid;
// The braced text form of the null uid, which toJson writes when an object read from JSON had no
// usable uid.
const auto nullUidText = QStringLiteral("{00000000-0000-0000-0000-000000000000}");

// Turns the keys into a set, so the check compares which keys are present and ignores their order.
QSet<QString> keySet(const QJsonObject& json)
{
    const auto keys = json.keys();
    return {keys.cbegin(), keys.cend()};
}
}

// Every private slot is a test, and each _data slot supplies the rows for the slot of the same
// name without the suffix.
class NetworkObjectTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void namespaceUid()
    {
        // Every expected uid below depends on this constant, so this check fails first if the
        // namespace changes.
        QCOMPARE(NetworkObject::networkObjectNamespace, QUuid(QStringLiteral("{8a6c479e-243e-4ccb-8e5a-0ddf5cf3c7d0}")));
    }

    void root()
    {
        const NetworkObject root(Type::Root);
        // Version 5 uid of "Root" in the namespace, computed independently.
        QCOMPARE(root.uid(), QUuid(QStringLiteral("{ecd4982e-e781-5e13-a206-29e05a99b5d8}")));
        // QUuid::Sha1 is version 5, so the root uid is name-based and the same on every run, not
        // random.
        QCOMPARE(root.uid().version(), QUuid::Sha1);
        // The root type maps to model id 0, the value the directory tests use as rootId().
        QCOMPARE(root.modelId(), NetworkObject::ModelId(0));
        // An object never starts populated; the flag comes only through the directory, as
        // populatedSurvivesCopyButNotAssignment shows.
        QVERIFY(!root.isPopulated());
    }

    void defaultObject()
    {
        const NetworkObject object;
        QCOMPARE(object.type(), Type::None);
        QVERIFY(object.name().isEmpty());
        // An object without a given uid still has one: uid() equals calculateUid() even when every
        // field is empty, so it is not null.
        QCOMPARE(object.uid(), object.calculateUid());
        QVERIFY(!object.uid().isNull());
        QVERIFY(object.parentUid().isNull());
    }

    // Each row pins the uid expected for fixed content; any change to which fields feed the
    // derivation, or how their text is encoded, breaks these rows.
    void derivedUid_data()
    {
        QTest::addColumn<NetworkObject>("object");
        QTest::addColumn<QUuid>("uid");

        QTest::newRow("content") << NetworkObject(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"),
                                                  QStringLiteral("00:11:22:33:44:55"))
                                 << QUuid(QStringLiteral("{8bf1f8e9-92ff-5995-9fda-3a2ed4597d80}"));
        // A non-ASCII name is part of the derivation, so its text encoding decides the expected
        // uid.
        QTest::newRow("UTF-8 name") << NetworkObject(Type::Location, QStringLiteral("Raum Ä"))
                                    << QUuid(QStringLiteral("{922fca51-da5c-517e-a7fc-b1234db1e437}"));
        // Same type, name and host address as the content row, but with a directory address and no
        // MAC; the expected uid differs.
        QTest::newRow("directory address")
            << NetworkObject(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), {},
                             QStringLiteral("cn=pc1,ou=rooms,dc=school"))
            << QUuid(QStringLiteral("{c17c021a-a9d7-5117-a5bc-81df4d17d68c}"));
        // A non-null uid passed to the constructor is kept as it is and not derived.
        QTest::newRow("given uid") << NetworkObject(Type::Host, QStringLiteral("pc1"), {}, {}, {},
                                                    QUuid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}")))
                                   << QUuid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}"));
    }

    void derivedUid()
    {
        QFETCH(NetworkObject, object);
        QFETCH(QUuid, uid);
        QCOMPARE(object.uid(), uid);
    }

    // The two objects differ only in their parent uid, which is random on each run, yet their uids
    // always differ, so the parent feeds the derivation.
    void uidFollowsParent()
    {
        const auto parentA = QUuid::createUuid();
        const auto parentB = QUuid::createUuid();
        const NetworkObject a(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("aa"), {}, {}, parentA);
        const NetworkObject b(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("aa"), {}, {}, parentB);
        QVERIFY(a.uid() != b.uid());
    }

    // Name, host address, MAC and parent all differ but the uids match, so once a directory
    // address is set those fields no longer enter the uid.
    void uidFollowsDirectoryAddress()
    {
        const auto directoryAddress = QStringLiteral("cn=pc1,ou=rooms,dc=school");
        const NetworkObject a(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), {}, directoryAddress);
        const NetworkObject b(Type::Host, QStringLiteral("renamed"), QStringLiteral("10.0.0.2"), QStringLiteral("bb"),
                              directoryAddress, {}, QUuid::createUuid());
        QCOMPARE(a.uid(), b.uid());
    }

    // Pins the model id expected for two given uids; for the all-ones uid it is all ones minus
    // one, the case the row name calls wrapping around.
    void modelId_data()
    {
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<NetworkObject::ModelId>("modelId");

        QTest::newRow("mixed") << QUuid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}"))
                               << NetworkObject::ModelId(0xbdbd353468686868ULL);
        QTest::newRow("wraps around") << QUuid(QStringLiteral("{ffffffff-ffff-ffff-ffff-ffffffffffff}"))
                                      << NetworkObject::ModelId(0xfffffffffffffffeULL);
    }

    void modelId()
    {
        QFETCH(QUuid, uid);
        QFETCH(NetworkObject::ModelId, modelId);
        QCOMPARE(NetworkObject(Type::Host, QStringLiteral("pc1"), {}, {}, {}, uid).modelId(), modelId);
        // A root object maps to model id 0 even when given a uid, so it can never take the id of
        // an ordinary object.
        QCOMPARE(NetworkObject(Type::Root, {}, {}, {}, {}, uid).modelId(), NetworkObject::ModelId(0));
    }

    // A minimal object writes only Type, Uid and Name; empty optional fields are left out, but
    // Name is written even when empty.
    void jsonKeys()
    {
        const NetworkObject minimal(Type::Location, QString());
        const auto minimalJson = minimal.toJson();
        QCOMPARE(keySet(minimalJson), QSet<QString>({QStringLiteral("Type"), QStringLiteral("Uid"), QStringLiteral("Name")}));
        // Type is written as its number: a location is 2, and the host in the full object below is
        // 3.
        QCOMPARE(minimalJson[QStringLiteral("Type")], QJsonValue(2));
        QCOMPARE(minimalJson[QStringLiteral("Name")], QJsonValue(QString()));
        // Uid is written in the braced text form of QUuid.
        QCOMPARE(minimalJson[QStringLiteral("Uid")].toString(), minimal.uid().toString(QUuid::WithBraces));

        // The given uid is spelled in upper case; the expected JSON has it in lower case, because
        // QUuid parses either case and prints lower case.
        const NetworkObject full(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("00:11:22:33:44:55"),
                                 QStringLiteral("cn=pc1"), QUuid(QStringLiteral("{ABCDEF01-2345-6789-abcd-ef0123456789}")),
                                 QUuid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}")));
        const auto fullJson = full.toJson();
        // With every field set, all seven keys appear, and the parent uid is written as ParentUid.
        QCOMPARE(fullJson, QJsonDocument::fromJson(R"({"Type": 3, "Uid": "{abcdef01-2345-6789-abcd-ef0123456789}",
            "Name": "pc1", "HostAddress": "10.0.0.1", "MacAddress": "00:11:22:33:44:55", "DirectoryAddress": "cn=pc1",
            "ParentUid": "{01234567-89ab-cdef-0123-456789abcdef}"})").object());
    }

    void jsonRoundTrip()
    {
        // No uid is given, so the copy must take the derived uid from the Uid key; the comparison
        // below also covers the non-ASCII name and the random parent.
        const NetworkObject object(Type::DesktopGroup, QStringLiteral("Gruppe Ä"), {}, {}, QStringLiteral("cn=g"), {},
                                   QUuid::createUuid());
        const NetworkObject copy(object.toJson());
        QVERIFY(copy.exactMatch(object));
        QCOMPARE(copy.toJson(), object.toJson());
        // The populated flag is not part of the JSON, so a copy read back is never populated.
        QVERIFY(!copy.isPopulated());
    }

    // Reading is lenient: a missing key or a value of the wrong kind leaves that field at its
    // default (type 0, null uid, empty name) instead of failing.
    void jsonRead_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("type");
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<QUuid>("parentUid");
        QTest::addColumn<QString>("name");

        const QUuid uid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}"));
        QTest::newRow("empty") << QByteArray("{}") << 0 << nullUid << nullUid << QString();
        // The uid is read without braces too, since QUuid parses both text forms.
        QTest::newRow("uid without braces") << QByteArray(R"({"Uid": "01234567-89ab-cdef-0123-456789abcdef", "Type": 4})")
                                            << 4 << uid << nullUid << QString();
        // Text that is no uid, and a number in ParentUid, both read as the null uid, while Name is
        // still taken.
        QTest::newRow("garbage uids") << QByteArray(R"({"Uid": "no uid", "ParentUid": 5, "Name": "x"})")
                                      << 0 << nullUid << nullUid << QStringLiteral("x");
        // A type given as the string "3" is not converted and reads as 0, yet the parent uid in
        // the same object is read.
        QTest::newRow("type as text") << QByteArray(R"({"Type": "3", "ParentUid": "{01234567-89ab-cdef-0123-456789abcdef}"})")
                                      << 0 << nullUid << uid << QString();
        // Keys must match exactly; lower-case keys are ignored and every field keeps its default.
        QTest::newRow("keys are case-sensitive") << QByteArray(R"({"type": 3, "name": "x", "uid": "{01234567-89ab-cdef-0123-456789abcdef}"})")
                                                 << 0 << nullUid << nullUid << QString();
    }

    void jsonRead()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, type);
        QFETCH(QUuid, uid);
        QFETCH(QUuid, parentUid);
        QFETCH(QString, name);

        const NetworkObject object(QJsonDocument::fromJson(json).object());
        // The type is compared as an int so that rows can expect 0 without naming an enumerator.
        QCOMPARE(int(object.type()), type);
        QCOMPARE(object.uid(), uid);
        QCOMPARE(object.parentUid(), parentUid);
        QCOMPARE(object.name(), name);
        // A missing uid is not derived, and written back as the null uid.
        if (uid.isNull()) {
            QCOMPARE(object.toJson()[QStringLiteral("Uid")].toString(), nullUidText);
        }
    }

    void equality()
    {
        // == compares only the uid: a and b share a uid and differ in name, so they are equal,
        // while exactMatch compares every field and tells them apart.
        const auto uid = QUuid::createUuid();
        const NetworkObject a(Type::Host, QStringLiteral("pc1"), {}, {}, {}, uid);
        const NetworkObject b(Type::Host, QStringLiteral("pc2"), {}, {}, {}, uid);
        QVERIFY(a == b);
        QVERIFY(!a.exactMatch(b));
        QVERIFY(a.exactMatch(a));

        // c gets no uid and so derives one from its content, which differs from the random uid of
        // a.
        const NetworkObject c(Type::Host, QStringLiteral("pc1"));
        QVERIFY(a != c);
        QVERIFY(!a.exactMatch(c));

        // Texts are compared case-sensitively.
        const NetworkObject d(Type::Host, QStringLiteral("PC1"), {}, {}, {}, uid);
        QVERIFY(!a.exactMatch(d));
    }

    void populatedSurvivesCopyButNotAssignment()
    {
        // The populated flag is set through the directory, so the test reads the object back from
        // the directory's storage.
        MemoryDirectory directory;
        const NetworkObject location(Type::Location, QStringLiteral("Room 1"));
        directory.addOrUpdateObject(location, directory.rootObject());
        directory.setObjectPopulated(location);

        // A reference to the stored location, the only child of the root.
        const auto& populated = directory.objects(directory.rootObject()).constFirst();
        QVERIFY(populated.isPopulated());

        // Copy construction keeps the populated flag along with every other field.
        const NetworkObject copy(populated);
        QVERIFY(copy.isPopulated());
        QVERIFY(copy.exactMatch(populated));

        NetworkObject target(Type::Host, QStringLiteral("pc1"));
        // Copy assignment takes every field, as exactMatch confirms, but leaves the flag of the
        // target cleared.
        target = populated;
        QVERIFY(!target.isPopulated());
        QVERIFY(target.exactMatch(populated));

        // Self-assignment through a reference keeps the flag, unlike assignment from another
        // object above.
        NetworkObject self(populated);
        const auto& alias = self;
        self = alias;
        QVERIFY(self.isPopulated());
        QVERIFY(self.exactMatch(populated));
    }

    void attributeValue()
    {
        const auto parentUid = QUuid::createUuid();
        const NetworkObject object(Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("aa"),
                                   QStringLiteral("cn=pc1"), {}, parentUid);

        // Attribute::None gives an invalid QVariant.
        QVERIFY(!object.attributeValue(Attribute::None).isValid());
        // 99 is outside the declared attributes; it also gives an invalid QVariant.
        QVERIFY(!object.attributeValue(static_cast<Attribute>(99)).isValid());

        const auto type = object.attributeValue(Attribute::Type);
        // Type comes back as a QVariant holding NetworkObject::Type, not an int;
        // typeComparedWithInt depends on this.
        QCOMPARE(type.metaType(), QMetaType::fromType<NetworkObject::Type>());
        QCOMPARE(type.value<NetworkObject::Type>(), Type::Host);

        QCOMPARE(object.attributeValue(Attribute::Name), QVariant(QStringLiteral("pc1")));
        QCOMPARE(object.attributeValue(Attribute::HostAddress), QVariant(QStringLiteral("10.0.0.1")));
        QCOMPARE(object.attributeValue(Attribute::MacAddress), QVariant(QStringLiteral("aa")));
        QCOMPARE(object.attributeValue(Attribute::DirectoryAddress), QVariant(QStringLiteral("cn=pc1")));
        QCOMPARE(object.attributeValue(Attribute::Uid), QVariant(object.uid()));
        QCOMPARE(object.attributeValue(Attribute::ParentUid), QVariant(parentUid));
    }

    // Each row gives the expected result once for case-sensitive and once for case-insensitive
    // comparison.
    void isAttributeValueEqual_data()
    {
        QTest::addColumn<NetworkObject>("object");
        QTest::addColumn<int>("attribute");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("caseSensitiveResult");
        QTest::addColumn<bool>("caseInsensitiveResult");

        const auto uid = QUuid(QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}"));
        // Name and host address are upper case, so that only a case-insensitive comparison matches
        // the lower-case queries.
        const NetworkObject host(Type::Host, QStringLiteral("PC1"), QStringLiteral("PC12"), {}, {}, uid);
        // The attribute is stored in an int column and turned back into Attribute in
        // isAttributeValueEqual.
        const auto attribute = [](Attribute a) { return int(a); };

        QTest::newRow("name") << host << attribute(Attribute::Name) << QVariant(QStringLiteral("pc1")) << false << true;
        QTest::newRow("other name") << host << attribute(Attribute::Name) << QVariant(QStringLiteral("pc2")) << false << false;
        QTest::newRow("uid") << host << attribute(Attribute::Uid) << QVariant(uid) << true << true;
        // A uid compared with its own text form is unequal in both modes; the value must be a
        // QUuid.
        QTest::newRow("uid as text") << host << attribute(Attribute::Uid) << QVariant(uid.toString()) << false << false;
        QTest::newRow("type") << host << attribute(Attribute::Type) << QVariant::fromValue(Type::Host) << true << true;
        QTest::newRow("other type") << host << attribute(Attribute::Type) << QVariant::fromValue(Type::Label) << false << false;
        // Attribute::None with an invalid QVariant counts as equal in both modes.
        QTest::newRow("none") << host << attribute(Attribute::None) << QVariant() << true << true;
        // The query's FQDN is shortened to the stored form, a host name, without any lookup.
        QTest::newRow("host name by FQDN") << host << attribute(Attribute::HostAddress)
                                           << QVariant(QStringLiteral("pc12.school.invalid")) << false << true;
        // Only a query whose first label matches the stored name matches; pc13 does not match
        // pc12.
        QTest::newRow("host name by other FQDN") << host << attribute(Attribute::HostAddress)
                                                 << QVariant(QStringLiteral("pc13.school.invalid")) << false << false;

        const NetworkObject byName(Type::Host, QStringLiteral("a"), QStringLiteral("localhost"));
        QTest::newRow("host name by IP address") << byName << attribute(Attribute::HostAddress)
                                                 << QVariant(QStringLiteral("127.0.0.1")) << true << true;
        const NetworkObject byAddress(Type::Host, QStringLiteral("a"), QStringLiteral("127.0.0.1"));
        QTest::newRow("IP address by host name") << byAddress << attribute(Attribute::HostAddress)
                                                 << QVariant(QStringLiteral("localhost")) << true << true;

        // A host without an address matches only an empty query.
        const NetworkObject withoutAddress(Type::Host, QStringLiteral("a"));
        QTest::newRow("no address, query for one") << withoutAddress << attribute(Attribute::HostAddress)
                                                   << QVariant(QStringLiteral("10.0.0.1")) << false << false;
        QTest::newRow("no address, query for none") << withoutAddress << attribute(Attribute::HostAddress)
                                                    << QVariant(QString()) << true << true;
    }

    void isAttributeValueEqual()
    {
        QFETCH(NetworkObject, object);
        QFETCH(int, attribute);
        QFETCH(QVariant, value);
        QFETCH(bool, caseSensitiveResult);
        QFETCH(bool, caseInsensitiveResult);

        // Each row is checked in both modes against the same object and value.
        QCOMPARE(object.isAttributeValueEqual(Attribute(attribute), value, Qt::CaseSensitive), caseSensitiveResult);
        QCOMPARE(object.isAttributeValueEqual(Attribute(attribute), value, Qt::CaseInsensitive), caseInsensitiveResult);
    }

    void typeComparedWithInt()
    {
        // An int is no NetworkObject::Type: the QVariants differ in type and so never compare equal.
        const NetworkObject host(Type::Host);
        QVERIFY(!host.isAttributeValueEqual(Attribute::Type, QVariant(int(Type::Host)), Qt::CaseInsensitive));
        // The same value wrapped with QVariant::fromValue matches.
        QVERIFY(host.isAttributeValueEqual(Attribute::Type, QVariant::fromValue(Type::Host), Qt::CaseInsensitive));
    }
};

CORLAN_TEST_GUILESS_MAIN(NetworkObjectTest)

#include "test_networkobject.moc"
