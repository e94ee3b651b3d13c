/*
 * Checks the shared platform types against fixed expectations: the defaults of a session record,
 * which fields take part in session equality, the keys and order of several meta-enums, the
 * numbers of the service start modes, and the password type. It uses no plug-in and no platform
 * calls, only the headers' declarations. The data functions fill QTest tables that the same-named
 * test slots read back through QFETCH.
 */
#include <QtTest>

#include "KeyboardShortcutTrapper.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformServiceFunctions.h"
#include "PlatformSessionFunctions.h"
#include "PlatformUserFunctions.h"
#include "TestEnvironment.h"

using SessionInfo = PlatformSessionFunctions::SessionInfo;

class PlatformContractTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sessionInfoDefaults()
    {
        // A default-constructed record must carry the invalid id, and that constant is pinned to
        // -1 on the next line.
        const SessionInfo info;
        QCOMPARE(info.id, PlatformSessionFunctions::InvalidSessionId);
        QCOMPARE(info.id, -1);
        QCOMPARE(info.uptime, 0);
        QVERIFY(info.clientAddress.isEmpty() && info.clientName.isEmpty() && info.hostName.isEmpty() &&
                info.metaData.isEmpty());
    }

    void sessionInfoEquality_data()
    {
        QTest::addColumn<SessionInfo>("other");
        QTest::addColumn<bool>("equal");

        // The fields follow declaration order: id, uptime, client address, client name, host name
        // and meta data, so here id is 3 and uptime is 120.
        const SessionInfo base{3, 120, QStringLiteral("10.1.2.3"), QStringLiteral("thin-client"),
                               QStringLiteral("room-pc"), QStringLiteral("seat 4")};
        QTest::newRow("same") << base << true;
        // Each row starts from a copy of base and changes one field. A false result therefore
        // proves that this field alone takes part in the comparison.
        auto other = base;
        other.id = 4;
        QTest::newRow("id") << other << false;
        // Resetting to base before each change stops edits from piling up. Without it, the uptime
        // row would also differ in id and prove nothing about uptime.
        other = base;
        other.uptime = 121;
        QTest::newRow("uptime") << other << false;
        other = base;
        other.clientAddress = QStringLiteral("10.1.2.4");
        QTest::newRow("client address") << other << false;
        other = base;
        other.clientName = QStringLiteral("other-client");
        QTest::newRow("client name") << other << false;
        other = base;
        other.hostName = QStringLiteral("other-pc");
        QTest::newRow("host name") << other << false;
        other = base;
        // Clearing the meta data makes it empty, unlike the "seat 4" value in base, so equality
        // must also look at meta data.
        other.metaData.clear();
        QTest::newRow("metadata") << other << false;
    }

    void sessionInfoEquality()
    {
        QFETCH(SessionInfo, other);
        QFETCH(bool, equal);

        // This must match the base built in the data function field for field, or the "same" row
        // would fail.
        const SessionInfo base{3, 120, QStringLiteral("10.1.2.3"), QStringLiteral("thin-client"),
                               QStringLiteral("room-pc"), QStringLiteral("seat 4")};
        QCOMPARE(base == other, equal);
        // Checking both operators stops != from drifting away from the negation of ==.
        QCOMPARE(base != other, !equal);
    }

    void enumerations_data()
    {
        QTest::addColumn<QMetaEnum>("enumeration");
        QTest::addColumn<QStringList>("keys");

        QTest::newRow("PingResult") << QMetaEnum::fromType<PlatformNetworkFunctions::PingResult>()
                                    << QStringList{QStringLiteral("Undetermined"), QStringLiteral("Reachable"),
                                                   QStringLiteral("NoReply"), QStringLiteral("HostUnknown")};
        QTest::newRow("Shortcut") << QMetaEnum::fromType<KeyboardShortcutTrapper::Shortcut>()
                                  << QStringList{QStringLiteral("NoShortcut"), QStringLiteral("AltTab"),
                                                 QStringLiteral("AltEsc"), QStringLiteral("AltSpace"),
                                                 QStringLiteral("AltF4"), QStringLiteral("CtrlEsc"),
                                                 QStringLiteral("SuperKeyDown"), QStringLiteral("SuperKeyUp")};
        QTest::newRow("UserProperty") << QMetaEnum::fromType<PlatformUserFunctions::UserProperty>()
                                      << QStringList{QStringLiteral("None"), QStringLiteral("LoginName"),
                                                     QStringLiteral("FullName")};
        QTest::newRow("SessionMetaDataContent")
            << QMetaEnum::fromType<PlatformSessionFunctions::SessionMetaDataContent>()
            << QStringList{QStringLiteral("None"), QStringLiteral("EnvironmentVariable"), QStringLiteral("RegistryKey")};
    }

    // Each enumeration numbers its keys from 0 in the order given.
    void enumerations()
    {
        QFETCH(QMetaEnum, enumeration);
        QFETCH(QStringList, keys);

        // Matching key counts rule out extra keys. The loop then pins each number to its key; for
        // example, PingResult value 2 must yield "NoReply".
        QCOMPARE(enumeration.keyCount(), keys.size());
        for (int value = 0; value < keys.size(); ++value) {
            QCOMPARE(QString::fromLatin1(enumeration.valueToKey(value)), keys[value]);
        }
    }

    void serviceStartModes()
    {
        // Only Manual and Auto have fixed numbers. Disabled only has to differ from both.
        QCOMPARE(PlatformServiceFunctions::StartModeManual, 1);
        QCOMPARE(PlatformServiceFunctions::StartModeAuto, 2);
        QVERIFY(PlatformServiceFunctions::StartModeDisabled != PlatformServiceFunctions::StartModeManual &&
                PlatformServiceFunctions::StartModeDisabled != PlatformServiceFunctions::StartModeAuto);
    }

    void passwordIsSecureArray()
    {
        // The extra parentheses stop the comma in the template arguments from splitting the
        // QVERIFY macro's single argument in two.
        QVERIFY((std::is_same_v<PlatformUserFunctions::Password, crypto::SecureArray>));
    }
};

CORLAN_TEST_GUILESS_MAIN(PlatformContractTest)
#include "test_platformcontract.moc"
