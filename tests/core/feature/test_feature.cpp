/*
 * Checks the Flags enumerator of Feature through its meta-object, how flag values combine, the
 * empty default Feature, and that copy assignment carries every field.
 */
#include <QtTest>

#include "Feature.h"
#include "TestEnvironment.h"

class FeatureTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The expected numeric value of each flag key. AllComponents is 1792, the sum of Master 256,
    // Service 512 and Worker 1024.
    void flagValues_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("value");

        QTest::newRow("None") << QByteArray("None") << 0;
        QTest::newRow("Mode") << QByteArray("Mode") << 1;
        QTest::newRow("Action") << QByteArray("Action") << 2;
        QTest::newRow("Session") << QByteArray("Session") << 4;
        QTest::newRow("Meta") << QByteArray("Meta") << 8;
        QTest::newRow("Option") << QByteArray("Option") << 16;
        QTest::newRow("Checked") << QByteArray("Checked") << 32;
        QTest::newRow("Master") << QByteArray("Master") << 256;
        QTest::newRow("Service") << QByteArray("Service") << 512;
        QTest::newRow("Worker") << QByteArray("Worker") << 1024;
        QTest::newRow("Builtin") << QByteArray("Builtin") << 4096;
        QTest::newRow("AllComponents") << QByteArray("AllComponents") << 1792;
    }

    void flagValues()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, value);

        // The meta-object lists the enumerator as Flags, while its enum name is Flag. It must be
        // marked both as a flag and as scoped.
        const auto index = Feature::staticMetaObject.indexOfEnumerator("Flags");
        QVERIFY(index >= 0);
        const auto flags = Feature::staticMetaObject.enumerator(index);
        QVERIFY(flags.isFlag());
        QVERIFY(flags.isScoped());
        QCOMPARE(QByteArray(flags.enumName()), QByteArray("Flag"));

        bool ok = false;
        // keyToValue sets ok to false for an unknown key, so both the value and ok are checked.
        QCOMPARE(flags.keyToValue(name.constData(), &ok), value);
        QVERIFY(ok);
    }

    void combinedFlags()
    {
        // Mode 1 ORed with AllComponents 1792 gives 1793, which includes Service but not Meta.
        const Feature feature(QStringLiteral("ScreenLock"), Feature::Flag::Mode | Feature::Flag::AllComponents,
                              QUuid::createUuid(), {}, {}, {}, {}, {});
        QCOMPARE(int(feature.flags()), 1793);
        QVERIFY(feature.flags().testFlag(Feature::Flag::Service));
        QVERIFY(!feature.flags().testFlag(Feature::Flag::Meta));
    }

    void defaultFeatureStandsForNone()
    {
        // A default Feature has empty texts, null uids and no flags. The feature manager's lookup
        // miss is checked against the same values.
        const Feature feature;
        QVERIFY(feature.name().isEmpty());
        QCOMPARE(feature.flags(), Feature::Flags(Feature::Flag::None));
        QVERIFY(feature.uid().isNull());
        QVERIFY(feature.parentUid().isNull());
        QVERIFY(feature.displayName().isEmpty());
        QVERIFY(feature.displayNameActive().isEmpty());
        QVERIFY(feature.description().isEmpty());
        QVERIFY(feature.iconUrl().isEmpty());
        QVERIFY(feature.shortcut().isEmpty());
    }

    void fieldsAndCopies()
    {
        const auto uid = QUuid::createUuid();
        const auto parentUid = QUuid::createUuid();
        const Feature original(QStringLiteral("ScreenLock"), Feature::Flag::Mode | Feature::Flag::Master, uid, parentUid,
                               QStringLiteral("Lock"), QStringLiteral("Unlock"), QStringLiteral("Locks the screen"),
                               QStringLiteral(":/screenlock/locked.png"), QKeySequence(Qt::CTRL | Qt::Key_L));

        // The copy is default constructed and then assigned, so copy assignment is what gets
        // tested. The loop then checks the original and the copy alike.
        Feature copy;
        copy = original;
        for (const Feature* feature : {&original, static_cast<const Feature*>(&copy)}) {
            QCOMPARE(feature->name(), QStringLiteral("ScreenLock"));
            QCOMPARE(feature->flags(), Feature::Flag::Mode | Feature::Flag::Master);
            QCOMPARE(feature->uid(), uid);
            QCOMPARE(feature->parentUid(), parentUid);
            QCOMPARE(feature->displayName(), QStringLiteral("Lock"));
            QCOMPARE(feature->displayNameActive(), QStringLiteral("Unlock"));
            QCOMPARE(feature->description(), QStringLiteral("Locks the screen"));
            QCOMPARE(feature->iconUrl(), QStringLiteral(":/screenlock/locked.png"));
            QCOMPARE(feature->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
        }
    }
};

// No widgets are used, so the GUI-less main is enough.
CORLAN_TEST_GUILESS_MAIN(FeatureTest)
#include "test_feature.moc"
