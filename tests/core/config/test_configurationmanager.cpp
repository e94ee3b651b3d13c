/*
 * Tests ConfigurationManager against a recording TestPlatform. Applying the configuration is
 * checked as a sequence of platform calls that stops at the first failure that counts. Saving goes
 * to the system store or to the per-user file depending on admin rights, a separate program is
 * used for elevation when the system store cannot be written, and clearing the store is covered
 * too. Before each test, init removes both stores, writes a system value of 2000 for the
 * monitoring update interval, creates a Configurator core and resets the platform to an
 * administrator. ReadOnlySystemStore and ReadOnlyFolder make a store refuse writes for one block,
 * and tests skip where the environment ignores file modes.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "ConfigurationLocalStore.h"
#include "ConfigurationManager.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "LbxUserConfig.h"
#include "ReadOnlyFolder.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{

// The error text expected whenever the system store refuses a write.
const auto notWritable = QStringLiteral("Configuration is not writable. Please check your permissions!");
// Section and key of the user setting as they appear in the per-user JSON file.
const auto userSection = QStringLiteral("Master");
const auto userKey = QStringLiteral("ComputerMonitoringUpdateInterval");

QString systemFile()
{
    // Path of the machine-wide store, and the file may not exist yet.
    return Configuration::LocalStore(Configuration::Store::Scope::System).filePath();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, so a store that stays absent compares equal
    // before and after.
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

void writeUserFile(const QJsonObject& json)
{
    // The folder of the user file may not exist yet, and the QVERIFY below ends the helper early
    // if the file cannot be opened.
    QDir().mkpath(QFileInfo(LbxUserConfig::userConfigFile()).absolutePath());
    QFile file(LbxUserConfig::userConfigFile());
    QVERIFY(file.open(QFile::WriteOnly | QFile::Truncate));
    file.write(QJsonDocument(json).toJson());
}

QString elevatedProgram()
{
    // The elevated program is expected next to the test binary.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-wcli");
}

// Makes the system store refuse writes while it lives: its folder and its file become read-only.
class ReadOnlySystemStore
{
public:
    // The file's permissions are saved first. Then m_folder, as a member, makes the folder
    // read-only before the body strips the file's write bits.
    ReadOnlySystemStore() :
        m_permissions(QFile::permissions(systemFile())),
        m_folder(QFileInfo(systemFile()).absolutePath())
    {
        QFile::setPermissions(systemFile(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    ~ReadOnlySystemStore()
    {
        // Only the file is restored here, and the folder gets its write bit back when m_folder is
        // destroyed afterwards.
        QFile::setPermissions(systemFile(), m_permissions);
    }

    bool isReadOnly() const
    {
        // Both checks must hold: the folder refuses a probe file, and the store itself reports
        // that it is not writable.
        return m_folder.isReadOnly() && !Configuration::LocalStore(Configuration::Store::Scope::System).isWritable();
    }

private:
    const QFile::Permissions m_permissions;
    const ReadOnlyFolder m_folder;
};

}

class ConfigurationManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Both stores are removed first, so nothing from a previous test leaks into the stored
        // values.
        QFile::remove(systemFile());
        QFile::remove(LbxUserConfig::userConfigFile());
        // The machine's own value of a user setting, which no user's overlay may replace.
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setComputerMonitoringUpdateInterval(2000);
        });
        // The core is created after the store is written, so its configuration starts from that
        // store.
        m_core = std::make_unique<CorlanCore>(qApp, CorlanCore::Component::Configurator, QStringLiteral("Configurator"));
        platform()->reset();
        // Each test starts as an administrator, and enterUserContext switches to an ordinary user.
        platform()->setRunningAsAdmin(true);
    }

    void cleanup()
    {
        m_core.reset();
    }

    void applyRecordsTheCallsInOrder_data()
    {
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("firewall");
        QTest::addColumn<int>("failingCall");
        QTest::addColumn<QString>("error");

        // failingCall: 0 the start mode, 1..4 the firewall rules, 5 the platform, -2 no service installed.
        const QString none;
        QTest::newRow("defaults") << true << true << -1 << none;
        QTest::newRow("service not installed") << true << true << -2 << none;
        QTest::newRow("manual start, no firewall rules") << false << false << -1 << none;
        QTest::newRow("start mode fails")
            << true << true << 0 << QStringLiteral("Could not modify the autostart property for the Labrix Service.");
        QTest::newRow("old server rule fails") << true << true << 1 << none;
        QTest::newRow("old worker rule fails") << true << false << 2 << none;
        QTest::newRow("server rule fails")
            << true << true << 3 << QStringLiteral("Could not configure the firewall configuration for the Labrix Server.");
        QTest::newRow("worker rule fails")
            << true << true << 4 << QStringLiteral("Could not configure the firewall configuration for the Labrix Worker.");
        QTest::newRow("platform settings fail")
            << true << true << 5 << QStringLiteral("Could not apply platform-specific configuration settings.");
    }

    void applyRecordsTheCallsInOrder()
    {
        QFETCH(bool, autostart);
        QFETCH(bool, firewall);
        QFETCH(int, failingCall);
        QFETCH(QString, error);

        m_core->configuration()->setAutostart(autostart);
        m_core->configuration()->setFirewallExceptionEnabled(firewall);

        const auto server = m_core->filesystem()->serverFilePath();
        const auto worker = m_core->filesystem()->workerFilePath();
        const auto firewallCall = QStringLiteral("configureFirewallException");
        // When nothing fails, the sequence is the service checks, then the start mode (2 for
        // autostart, 1 for manual), then the two old rule names with false, then the two current
        // rules, then the platform settings.
        QList<TestPlatformCall> expected{
            {QStringLiteral("isRunningAsAdmin"), {}},
            {QStringLiteral("serviceName"), {}},
            {QStringLiteral("isRegistered"), {QStringLiteral("CorlanService")}},
            {QStringLiteral("setStartMode"), {QStringLiteral("CorlanService"), autostart ? 2 : 1}},
            {firewallCall, {server, QStringLiteral("Corlan Server"), false}},
            {firewallCall, {worker, QStringLiteral("Corlan Worker"), false}},
            {firewallCall, {server, QStringLiteral("Labrix Server"), firewall}},
            {firewallCall, {worker, QStringLiteral("Labrix Worker"), firewall}},
            {QStringLiteral("applyConfiguration"), {}},
        };

        const auto installed = failingCall != -2;
        platform()->setAnswer(QStringLiteral("isRegistered"), installed);
        if (!installed) {
            // Without the service there is no start mode to set, so that entry leaves the list.
            expected.removeAt(3);
        }

        if (failingCall == 0) {
            platform()->setAnswer(QStringLiteral("setStartMode"), false);
        } else if (failingCall == 5) {
            platform()->setAnswer(QStringLiteral("applyConfiguration"), false);
        } else if (failingCall > 0) {
            // Gives failingCall - 1 successful firewall answers followed by one failure, so the
            // failingCall-th firewall call fails; for 3 the answers are true, true, false.
            QVariantList answers(failingCall - 1, true);
            answers.append(false);
            platform()->queueAnswers(firewallCall, answers);
        }
        const auto stopsEarly = !error.isEmpty();
        if (stopsEarly) {
            // A counted failure ends the run right after the failing call: the four calls up to
            // setStartMode plus failingCall firewall calls. That is 7 entries for failingCall 3, 4
            // for a failing start mode and all 9 for the platform step.
            expected = expected.mid(0, failingCall + 4);
        }

        ConfigurationManager manager;
        // Calls made while constructing the manager are dropped, so only applyConfiguration's
        // calls are compared.
        platform()->clearCalls();
        QCOMPARE(manager.applyConfiguration(), !stopsEarly);
        QCOMPARE(platform()->calls(), expected);
        QCOMPARE(manager.errorString(), error);
        // A service that is not installed is normal on a teacher's computer: no warning.
        QVERIFY(manager.warnings().isEmpty());
    }

    void applyChangesNothingInAUserContext()
    {
        platform()->setRunningAsAdmin(false);
        ConfigurationManager manager;
        platform()->clearCalls();

        QVERIFY(manager.applyConfiguration());
        // Without admin rights only the rights check happens, and the result is still success.
        QCOMPARE(platform()->operations(), QStringList{QStringLiteral("isRunningAsAdmin")});
        QVERIFY(manager.errorString().isEmpty());
    }

    void adminSavesEverythingToTheSystemStore()
    {
        m_core->configuration()->setCorlanServerPort(12345);
        m_core->configuration()->setComputerMonitoringUpdateInterval(750);

        ConfigurationManager manager;
        QVERIFY(manager.saveConfiguration());
        QVERIFY(manager.errorString().isEmpty());

        // A fresh configuration reads what actually reached the store.
        const CorlanConfiguration stored;
        QCOMPARE(stored.corlanServerPort(), 12345);
        QCOMPARE(stored.computerMonitoringUpdateInterval(), 750);
        // An administrator's save never creates a per-user file.
        QVERIFY(!QFile::exists(LbxUserConfig::userConfigFile()));
    }

    void saveFailsOnAReadOnlySystemStore()
    {
        m_core->configuration()->setCorlanServerPort(12345);
        const auto before = readFile(systemFile());

        ConfigurationManager manager;
        {
            const ReadOnlySystemStore readOnly;
            if (!readOnly.isReadOnly()) {
                // QSKIP leaves the block, and the guard's destructor restores the permissions.
                QSKIP("this environment cannot make a folder read-only");
            }
            QVERIFY(!manager.saveConfiguration());
        }
        QCOMPARE(manager.errorString(), notWritable);
        // The refused save left the bytes of the system file untouched.
        QCOMPARE(readFile(systemFile()), before);
    }

    // A teacher who changed only own settings: the per-user file, nothing else.
    void userSettingsGoToTheUserFileOnly()
    {
        enterUserContext(500);
        // The user file's 500 overrides the machine's 2000.
        QCOMPARE(m_core->configuration()->computerMonitoringUpdateInterval(), 500);
        m_core->configuration()->setComputerMonitoringUpdateInterval(250);
        const auto before = readFile(systemFile());

        ConfigurationManager manager;
        platform()->clearCalls();
        QVERIFY(manager.saveConfiguration());

        // A change to a user setting alone leaves the system file unchanged byte for byte and
        // needs no elevation.
        QCOMPARE(readFile(systemFile()), before);
        QVERIFY(platform()->callsOf(QStringLiteral("runProgramAsAdmin")).isEmpty());
        QCOMPARE(userFileValue(), QJsonValue(250));
    }

    // A machine-wide change by a teacher who may write the system store goes there directly, but
    // the teacher's own settings stay the teacher's.
    void systemChangeIsWrittenDirectlyWithoutTheUsersSettings()
    {
        enterUserContext(500);
        m_core->configuration()->setCorlanServerPort(12345);

        ConfigurationManager manager;
        platform()->clearCalls();
        QVERIFY(manager.saveConfiguration());
        QVERIFY(platform()->callsOf(QStringLiteral("runProgramAsAdmin")).isEmpty());

        const CorlanConfiguration stored;
        QCOMPARE(stored.corlanServerPort(), 12345);
        // The machine's own value stays 2000, because the user's 500 is not copied into the system
        // store.
        QCOMPARE(stored.computerMonitoringUpdateInterval(), 2000);
        QCOMPARE(userFileValue(), QJsonValue(500));
    }

    void systemChangeIsAppliedElevatedWhenTheStoreIsReadOnly_data()
    {
        QTest::addColumn<bool>("elevationSucceeds");
        QTest::newRow("succeeds") << true;
        QTest::newRow("refused") << false;
    }

    void systemChangeIsAppliedElevatedWhenTheStoreIsReadOnly()
    {
        QFETCH(bool, elevationSucceeds);

        // The elevated program is only recorded by the test platform, never run.
        const auto program = elevatedProgram();
        // A stub is created only when no real program exists, and the scope guard removes only
        // that stub.
        const auto stub = !QFile::exists(program);
        if (stub) {
            QFile file(program);
            QVERIFY(file.open(QFile::WriteOnly));
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const auto removeStub = qScopeGuard([&]() {
            if (stub) {
                QFile::remove(program);
            }
        });

        enterUserContext(500);
        m_core->configuration()->setCorlanServerPort(12345);
        platform()->setAnswer(QStringLiteral("runProgramAsAdmin"), elevationSucceeds);

        // What the elevated program is handed, read while its file still exists.
        QJsonObject handedOver;
        platform()->clearCalls();
        ConfigurationManager manager;
        bool saved = false;
        {
            const ReadOnlySystemStore readOnly;
            if (!readOnly.isReadOnly()) {
                QSKIP("this environment cannot make a folder read-only");
            }
            saved = manager.saveConfiguration();
        }
        // The save reports whatever the platform answered for the elevated run.
        QCOMPARE(saved, elevationSucceeds);

        const auto calls = platform()->callsOf(QStringLiteral("runProgramAsAdmin"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().arguments.value(0).toString(), program);
        const auto arguments = calls.first().arguments.value(1).toStringList();
        // The program is given config apply and then the path of a temporary file named
        // labrix-system.json.
        QCOMPARE(arguments.mid(0, 2), (QStringList{QStringLiteral("config"), QStringLiteral("apply")}));
        QCOMPARE(QFileInfo(arguments.value(2)).fileName(), QStringLiteral("labrix-system.json"));
        // The temporary file is gone once the elevated program has ended.
        QVERIFY(!QFile::exists(arguments.value(2)));

        QCOMPARE(manager.errorString(),
                 elevationSucceeds ? QString()
                                   : QStringLiteral("The change requires administrator rights. It was cancelled or the "
                                                    "account is not an administrator of this computer."));
        // Whether elevation succeeds or not, the user's own file keeps 500.
        QCOMPARE(userFileValue(), QJsonValue(500));
    }

    void missingElevatedProgramIsAClearError()
    {
        if (QFile::exists(elevatedProgram())) {
            QSKIP("the windowed command-line program is built next to the tests");
        }
        enterUserContext(500);
        m_core->configuration()->setCorlanServerPort(12345);

        ConfigurationManager manager;
        platform()->clearCalls();
        {
            const ReadOnlySystemStore readOnly;
            if (!readOnly.isReadOnly()) {
                QSKIP("this environment cannot make a folder read-only");
            }
            QVERIFY(!manager.saveConfiguration());
        }
        // The error names the missing program, and no elevation is attempted.
        QVERIFY(manager.errorString().contains(elevatedProgram()));
        QVERIFY(platform()->callsOf(QStringLiteral("runProgramAsAdmin")).isEmpty());
    }

    void unwritableUserFileStopsTheSave()
    {
        enterUserContext(500);
        // A change of the user's own part, which has to reach the user file, beside one of the
        // machine's part, which must not be stored without it.
        m_core->configuration()->setComputerMonitoringUpdateInterval(2345);
        m_core->configuration()->setCorlanServerPort(12345);
        const auto before = readFile(systemFile());

        ConfigurationManager manager;
        {
            // Only the folder of the user file is made read-only, so the system store stays
            // writable.
            const ReadOnlyFolder readOnly(QFileInfo(LbxUserConfig::userConfigFile()).absolutePath());
            if (!readOnly.isReadOnly()) {
                QSKIP("this environment cannot make a folder read-only");
            }
            QVERIFY(!manager.saveConfiguration());
        }
        QVERIFY2(manager.errorString().startsWith(
                     QStringLiteral("Could not write user configuration file %1: ").arg(LbxUserConfig::userConfigFile())),
                 qPrintable(manager.errorString()));
        // Once the user file fails, the machine part is not written either.
        QCOMPARE(readFile(systemFile()), before);
    }

    void clearEmptiesTheSystemStore()
    {
        ConfigurationManager manager;
        QVERIFY(manager.clearConfiguration());
        // After clearing, a fresh configuration gives 1000 instead of the 2000 written in init.
        QCOMPARE(CorlanConfiguration().computerMonitoringUpdateInterval(), 1000);
    }

    void clearReportsAFailure()
    {
        const auto before = readFile(systemFile());
        ConfigurationManager manager;
        {
            const ReadOnlySystemStore readOnly;
            if (!readOnly.isReadOnly()) {
                QSKIP("this environment cannot make a folder read-only");
            }
            QVERIFY(!manager.clearConfiguration());
        }
        QCOMPARE(manager.errorString(), notWritable);
        QCOMPARE(readFile(systemFile()), before);
    }

private:
    TestPlatform* platform()
    {
        // m_plugins is a direct member declared before m_core, so the platform exists for the
        // whole life of the test object, including every core created in init.
        return m_plugins.platform();
    }

    // A teacher without administrator rights whose own file sets the user setting to the value.
    void enterUserContext(int userValue)
    {
        // Writes the value under the Master section as the only content of the user file, then
        // reloads so the core's configuration shows the overlay.
        writeUserFile(QJsonObject{{userSection, QJsonObject{{userKey, userValue}}}});
        platform()->setRunningAsAdmin(false);
        m_core->configuration()->reloadFromStore();
    }

    static QJsonValue userFileValue()
    {
        const auto json = QJsonDocument::fromJson(readFile(LbxUserConfig::userConfigFile())).object();
        // An absent file, section or key gives an undefined QJsonValue, which never equals a
        // number.
        return json.value(userSection).toObject().value(userKey);
    }

    CoreTestSupport::PluginFolder m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(ConfigurationManagerTest)

#include "test_configurationmanager.moc"
