/*
 * Tests InternalDirectoryStore, which keeps network objects as a JSON array in the configuration
 * and can add computers to it, list its locations and objects, and report whether the internal
 * directory is in use. init deletes the user configuration file and builds a fresh master
 * CorlanCore over a plug-in folder that holds only the test platform. Table-driven addComputer
 * writes a stored value, saves it through ConfigurationManager, and then compares what is saved
 * and what the store returns with the expected array. One test runs the corlan-cli program
 * alongside an open master to check that both sides' writes survive.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationManager.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectoryStore.h"
#include "LbxUserConfig.h"
#include "NetworkObject.h"
#include "SavedDirectory.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestProgram.h"

using SavedDirectory::savedNetworkObjects;
using SavedDirectory::toJson;

namespace
{

// The section and key under which the objects are stored.
const auto section = QStringLiteral("InternalDirectory");
const auto key = QStringLiteral("NetworkObjects");

NetworkObject location(const QString& name)
{
    return NetworkObject(NetworkObject::Type::Location, name);
}

NetworkObject host(const QString& name, const QString& address, const QString& mac, const QUuid& parent, const QUuid& uid = {})
{
    return NetworkObject(NetworkObject::Type::Host, name, address, mac, {}, uid, parent);
}

}

class InternalDirectoryStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Removes what an earlier test saved to the user file, so each test starts from an empty
        // user configuration.
        QFile::remove(LbxUserConfig::userConfigFile());
        m_folder.reset(new CoreTestSupport::PluginFolder({QStringLiteral("test-platform")}));
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("AddTest")));
    }

    void cleanup()
    {
        m_core.reset();
        m_folder.reset();
    }

    void addComputer_data()
    {
        // An invalid stored value means nothing is written before the call.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("result");
        // On success this is the expected saved array. On failure, if valid, it is the
        // configuration value that must stay untouched.
        QTest::addColumn<QVariant>("saved");

        const auto lab = location(QStringLiteral("Lab"));
        const auto pc = host(QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), {}, lab.uid());
        const auto pcWithMac = host(QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("00:11:22:33:44:55"),
                                    lab.uid());
        const auto other = location(QStringLiteral("Other"));
        const auto otherPc = host(QStringLiteral("pc9"), QStringLiteral("10.0.0.9"), {}, other.uid());
        // Location, name, address and an empty MAC address, in the order addComputer takes them.
        const QStringList addPc{QStringLiteral("Lab"), QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QString()};

        // With nothing stored, the location is created and the computer follows it.
        QTest::newRow("new location and computer") << QVariant() << addPc << true << QVariant(toJson({lab, pc}));
        // An identical computer in the same location changes nothing, so the call returns false.
        QTest::newRow("same computer again") << QVariant(toJson({lab, pc})) << addPc << false << QVariant();
        // A new MAC address replaces the old one in the same entry with the same uid. The other
        // location and its computer stay as they are.
        QTest::newRow("new MAC address in place")
            << QVariant(toJson({lab, pc, other, otherPc}))
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("aa:bb:cc:dd:ee:ff")}
            << true
            << QVariant(toJson({lab, host(QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QStringLiteral("aa:bb:cc:dd:ee:ff"),
                                          lab.uid(), pc.uid()),
                                other, otherPc}));
        // An empty MAC address does not erase the stored one. The name changes in place and the
        // uid is kept.
        QTest::newRow("new name keeps the MAC address")
            << QVariant(toJson({lab, pcWithMac}))
            << QStringList{QStringLiteral("Lab"), QStringLiteral("renamed"), QStringLiteral("10.0.0.1"), QString()} << true
            << QVariant(toJson({lab, host(QStringLiteral("renamed"), QStringLiteral("10.0.0.1"),
                                          QStringLiteral("00:11:22:33:44:55"), lab.uid(), pcWithMac.uid())}));
        // Matching is per location: the same name and address under Other create Other and a
        // second entry.
        QTest::newRow("same address in another location")
            << QVariant(toJson({lab, pc}))
            << QStringList{QStringLiteral("Other"), QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), QString()} << true
            << QVariant(toJson({lab, pc, other, host(QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), {}, other.uid())}));

        // Two locations named "Lab": the later one in the list takes the computer.
        const NetworkObject secondLab(NetworkObject::Type::Location, QStringLiteral("Lab"), {}, {}, {}, QUuid::createUuid());
        QTest::newRow("namesake locations")
            << QVariant(toJson({lab, secondLab})) << addPc << true
            << QVariant(toJson({lab, secondLab, host(QStringLiteral("pc1"), QStringLiteral("10.0.0.1"), {}, secondLab.uid())}));

        // A value that is not a list is neither read nor overwritten, and the call fails.
        QTest::newRow("stored value is no list")
            << QVariant(QStringLiteral("hand-made entry")) << addPc << false << QVariant(QStringLiteral("hand-made entry"));
    }

    void addComputer()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, arguments);
        QFETCH(bool, result);
        QFETCH(QVariant, saved);

        auto* configuration = m_core->configuration();
        if (stored.isValid()) {
            // Saved to disk as well, so savedNetworkObjects sees the stored value as the state
            // before the call.
            configuration->setValue(key, stored, section);
            ConfigurationManager manager;
            QVERIFY(manager.saveConfiguration());
        }
        // Taken before the call, for the failure branch to compare against.
        const auto savedBefore = savedNetworkObjects();

        QCOMPARE(InternalDirectoryStore::addComputer(arguments.at(0), arguments.at(1), arguments.at(2), arguments.at(3)), result);

        if (result) {
            QCOMPARE(savedNetworkObjects().toJsonArray(), saved.toJsonArray());
            // The saved state and the store's own view must agree.
            QCOMPARE(InternalDirectoryStore::networkObjects(), saved.toJsonArray());
        } else {
            // Nothing saved, nothing lost.
            QCOMPARE(savedNetworkObjects(), savedBefore);
            if (saved.isValid()) {
                QCOMPARE(configuration->value(key, section), saved);
            }
        }
    }

    // The master left open while an administrator stores a setting and a computer with the
    // command-line program; the teacher then adds a computer. Both the administrator's changes and
    // the teacher's stay, whether the master writes the machine's configuration itself or only its
    // user's part.
    void masterKeepsWhatOthersStoredMeanwhile_data()
    {
        QTest::addColumn<bool>("masterIsAdministrator");

        QTest::newRow("master of a teacher") << false;
        QTest::newRow("master of an administrator") << true;
    }

    void masterKeepsWhatOthersStoredMeanwhile()
    {
        QFETCH(bool, masterIsAdministrator);

        // The command-line program runs without the plug-in directory variable and with the
        // administrator variable set to 1.
        auto environment = TestProgram::environment();
        environment.remove(QStringLiteral("CORLAN_PLUGIN_DIR"));
        environment.insert(QStringLiteral("CORLAN_STANDIN_ADMINISTRATOR"), QStringLiteral("1"));
        const auto administrator = [&environment](const QStringList& arguments) {
            const auto run = TestProgram::run(QStringLiteral("corlan-cli"), arguments, environment);
            // On failure, the program's error output becomes part of the result, so a failed
            // comparison shows why it failed.
            return run.exitCode == 0 ? run.output.trimmed() : QStringLiteral("<failed: %1>").arg(run.errors);
        };

        // Clears both the system and the user configuration, so Lab is the only object when the
        // master starts.
        QDir(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix")).removeRecursively();
        QFile::remove(LbxUserConfig::userConfigFile());
        QCOMPARE(administrator({QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("location"), QStringLiteral("Lab")}),
                 QStringLiteral("[OK]"));

        // The master starts and reads the configuration as it is now.
        m_core.reset();
        // The old core is destroyed before the new one is built, so the new one reads the
        // configuration that includes Lab.
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("AddTest")));
        m_folder->platform()->setRunningAsAdmin(masterIsAdministrator);
        QCOMPARE(InternalDirectoryStore::locationNames(), QStringList{QStringLiteral("Lab")});
        // An administrator's master does not work in the user context, and a teacher's does.
        QCOMPARE(LbxUserConfig::isUserContext(), !masterIsAdministrator);

        QCOMPARE(administrator({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"), QStringLiteral("21999")}),
                 QStringLiteral("[OK]"));
        // The administrator adds a setting and a computer while the master stays open with its
        // older copy.
        QCOMPARE(administrator({QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("computer"), QStringLiteral("PC admin"),
                                QStringLiteral("10.9.9.9"), QString(), QStringLiteral("Lab")}),
                 QStringLiteral("[OK]"));

        QVERIFY(InternalDirectoryStore::addComputer(QStringLiteral("Lab"), QStringLiteral("PC teacher"), QStringLiteral("10.0.0.5"), QString()));

        // The master's write must not have reset the administrator's setting.
        QCOMPARE(administrator({QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Network/VncServerPort")}), QStringLiteral("21999"));

        // What the master shows once it reads the configuration again.
        m_core->configuration()->reloadFromStore();
        QStringList computers;
        for (const auto& item : InternalDirectoryStore::networkObjects()) {
            const NetworkObject object(item.toObject());
            if (object.type() == NetworkObject::Type::Host) {
                computers.append(object.name());
            }
        }
        computers.sort();
        QCOMPARE(computers, (QStringList{QStringLiteral("PC admin"), QStringLiteral("PC teacher")}));
        QCOMPARE(m_core->configuration()->value(QStringLiteral("VncServerPort"), QStringLiteral("Network")).toString(),
                 QStringLiteral("21999"));
        // Restores the non-administrator state for later tests.
        m_folder->platform()->setRunningAsAdmin(false);
    }

    void listsAndDirectoryChoice()
    {
        auto* configuration = m_core->configuration();
        const auto lab = location(QStringLiteral("Lab"));
        // Lab appears twice and a host sits between the locations.
        configuration->setValue(key, toJson({lab, host(QStringLiteral("pc1"), QStringLiteral("a"), {}, lab.uid()), lab,
                                             location(QStringLiteral("Other"))}),
                                section);
        // Only locations are listed, in stored order and with duplicates kept.
        QCOMPARE(InternalDirectoryStore::locationNames(),
                 (QStringList{QStringLiteral("Lab"), QStringLiteral("Lab"), QStringLiteral("Other")}));

        configuration->setValue(key, QStringLiteral("no list"), section);
        // A value that is not a list yields no objects at all.
        QVERIFY(InternalDirectoryStore::networkObjects().isEmpty());

        QVERIFY(InternalDirectoryStore::usesInternalDirectory());
        // The fixed uid given here still counts as the internal directory. Any other uid does not.
        configuration->setNetworkObjectDirectoryPlugin(QUuid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}")));
        QVERIFY(InternalDirectoryStore::usesInternalDirectory());
        configuration->setNetworkObjectDirectoryPlugin(QUuid::createUuid());
        QVERIFY(!InternalDirectoryStore::usesInternalDirectory());
    }

private:
    // Declared before the core, so it is destroyed after it. cleanup also resets the core first.
    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(InternalDirectoryStoreTest)

#include "test_internaldirectorystore.moc"
