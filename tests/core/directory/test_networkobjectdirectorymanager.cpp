/*
 * Checks how NetworkObjectDirectoryManager picks the plug-in that creates a directory. It checks
 * falling back to the default plug-in, keeping the created directory, logging and retrying when
 * nothing can be created, listing the loaded directory plug-ins, and destroying the directory when
 * the core shuts down. Each test first builds a PluginFolder with the chosen test plug-ins and
 * then a CorlanCore. The test then works either through the core's own manager or through a fresh
 * manager. CriticalLines swaps in its own message handler so that tests can count the critical
 * lines a request logs.
 */
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "PluginManager.h"
#include "TestDirectory.h"
#include "TestEnvironment.h"

namespace
{

// Loaded with this name, the plug-in answers to TestDirectory::defaultUid(), the uid the manager
// falls back to; the other name gives TestDirectory::otherUid(), as the "not loaded" row shows.
const auto defaultPlugin = QStringLiteral("test-directory-default");
const auto otherPlugin = QStringLiteral("test-directory-other");

// Scans the plug-in manager's objects and returns the first whose PluginInterface uid matches. It
// returns null when no object has that uid, or when the matching object is not a TestDirectory.
TestDirectory* testDirectory(const CorlanCore& core, const Plugin::Uid& uid)
{
    for (auto* object : core.pluginManager()->pluginObjects()) {
        auto* plugin = qobject_cast<PluginInterface*>(object);
        if (plugin && plugin->uid() == uid) {
            return qobject_cast<TestDirectory*>(object);
        }
    }
    return nullptr;
}

// Collects the critical lines logged while it exists; the logger's own handler comes back after.
class CriticalLines
{
public:
    // The list is static because the handler is a lambda without captures, and only such a lambda
    // converts to a QtMessageHandler pointer. Clearing it here makes each instance start with no
    // lines.
    CriticalLines()
    {
        s_lines.clear();
        m_previousHandler = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& message) {
                // Only critical messages are kept; all others are dropped and not passed on to the
                // previous handler while this object lives.
                if (type == QtCriticalMsg) {
                    s_lines.append(message);
                }
            });
    }

    ~CriticalLines()
    {
        // The collected lines stay in s_lines after this until the next instance clears them.
        qInstallMessageHandler(m_previousHandler);
    }

    const QStringList& lines() const
    {
        return s_lines;
    }

private:
    static inline QStringList s_lines;
    QtMessageHandler m_previousHandler;
};

// Tests match this by containment, because the logged line also carries the requested uid.
const auto noDefaultLine = QStringLiteral("no default plugin available! requested plugin:");

}

class NetworkObjectDirectoryManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // expectedCreator is the uid of the plug-in whose creation count must rise by one. For
    // example, in "configured one fails" the other plug-in is configured but refuses, so the
    // default one creates the directory.
    void configuredDirectory_data()
    {
        QTest::addColumn<QStringList>("plugins");
        QTest::addColumn<QUuid>("configuredUid");
        QTest::addColumn<bool>("otherCreationFails");
        QTest::addColumn<QUuid>("expectedCreator");

        const QStringList both{defaultPlugin, otherPlugin};
        QTest::newRow("configured") << both << TestDirectory::otherUid() << false << TestDirectory::otherUid();
        QTest::newRow("configured default") << both << TestDirectory::defaultUid() << false << TestDirectory::defaultUid();
        QTest::newRow("nothing configured") << both << QUuid() << false << TestDirectory::defaultUid();
        QTest::newRow("not loaded") << QStringList{defaultPlugin} << TestDirectory::otherUid() << false << TestDirectory::defaultUid();
        QTest::newRow("unknown uid") << both << QUuid::createUuid() << false << TestDirectory::defaultUid();
        QTest::newRow("configured one fails") << both << TestDirectory::otherUid() << true << TestDirectory::defaultUid();
    }

    void configuredDirectory()
    {
        QFETCH(QStringList, plugins);
        QFETCH(QUuid, configuredUid);
        QFETCH(bool, otherCreationFails);
        QFETCH(QUuid, expectedCreator);

        // The platform plug-in is always loaded, plus the directory plug-ins of the row.
        CoreTestSupport::PluginFolder folder(QStringList{QStringLiteral("test-platform")} + plugins);
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("DirectoryTest"));
        // Null in the "not loaded" row, where only the default plug-in is present.
        if (auto* other = testDirectory(core, TestDirectory::otherUid())) {
            other->setDirectoryCreationFails(otherCreationFails);
        }
        // The built-in features asked for the configured directory at start-up already, with the
        // setting of then: a new manager sees the setting changed here.
        core.configuration()->setNetworkObjectDirectoryPlugin(configuredUid);
        NetworkObjectDirectoryManager manager(nullptr);
        auto* creator = testDirectory(core, expectedCreator);
        QVERIFY(creator);
        // Taken as a baseline because the core's start-up may already have created directories
        // through this plug-in.
        const auto createdBefore = creator->createdDirectoryCount();

        // Installed just before the request, so a quiet fall-back from the configured plug-in to
        // the default one must log no critical line.
        CriticalLines criticalLines;
        auto* directory = manager.configuredDirectory();
        QVERIFY(directory);
        QCOMPARE(directory->parent(), &manager);
        QVERIFY(criticalLines.lines().isEmpty());

        // Created by the expected plug-in, once.
        QCOMPARE(creator->createdDirectoryCount(), createdBefore + 1);
        // The second request returns the kept pointer and asks no plug-in again, so the count
        // stays at baseline plus one.
        QCOMPARE(manager.configuredDirectory(), directory);
        QCOMPARE(creator->createdDirectoryCount(), createdBefore + 1);
    }

    void noPluginAtAll()
    {
        CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform")});
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("DirectoryTest"));
        auto* manager = core.networkObjectDirectoryManager();
        QVERIFY(manager->availableDirectories().isEmpty());

        // Every request tries again and says so.
        CriticalLines criticalLines;
        QVERIFY(!manager->configuredDirectory());
        QVERIFY(!manager->configuredDirectory());
        // Two failed requests give two lines, so a null result is not kept and each request
        // searches again.
        QCOMPARE(criticalLines.lines().filter(noDefaultLine).size(), 2);
    }

    void noDefaultPlugin()
    {
        CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform"), otherPlugin});
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("DirectoryTest"));
        auto* manager = core.networkObjectDirectoryManager();

        CriticalLines criticalLines;
        const auto requested = QUuid::createUuid();
        // With no default plug-in, an unknown uid gives null and one critical line naming that uid
        // without braces.
        QVERIFY(!manager->createDirectory(requested, nullptr));
        QCOMPARE(criticalLines.lines().size(), 1);
        QVERIFY(criticalLines.lines().first().contains(noDefaultLine));
        QVERIFY(criticalLines.lines().first().contains(requested.toString(QUuid::WithoutBraces)));

        // The one that is there is still found by its uid.
        auto* directory = manager->createDirectory(TestDirectory::otherUid(), manager);
        QVERIFY(directory);
        QCOMPARE(directory->parent(), manager);
        // A successful creation adds no line.
        QCOMPARE(criticalLines.lines().size(), 1);
    }

    // Once the default plug-in refuses, each request fails and logs. After the refusal is lifted,
    // the next request succeeds and later requests return that same directory.
    void failedCreationIsRetried()
    {
        CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform"), defaultPlugin});
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("DirectoryTest"));
        auto* plugin = testDirectory(core, TestDirectory::defaultUid());
        QVERIFY(plugin);
        plugin->setDirectoryCreationFails(true);
        NetworkObjectDirectoryManager manager(nullptr);

        CriticalLines criticalLines;
        QVERIFY(!manager.configuredDirectory());
        QVERIFY(!manager.configuredDirectory());
        QCOMPARE(criticalLines.lines().filter(noDefaultLine).size(), 2);

        plugin->setDirectoryCreationFails(false);
        QVERIFY(manager.configuredDirectory());
        QCOMPARE(manager.configuredDirectory(), manager.configuredDirectory());
    }

    // The map holds uid to name for each loaded directory plug-in; the platform plug-in does not
    // appear in it.
    void availableDirectories()
    {
        CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform"), defaultPlugin, otherPlugin});
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Configurator, QStringLiteral("DirectoryTest"));

        const QMap<QUuid, QString> expected{{TestDirectory::defaultUid(), QStringLiteral("TestDirectoryDefault")},
                                            {TestDirectory::otherUid(), QStringLiteral("TestDirectoryOther")}};
        QCOMPARE(core.networkObjectDirectoryManager()->availableDirectories(), expected);
    }

    // The configured directory is an object of a plug-in library; shutting down must not touch it
    // after the library has gone.
    void shutdownWithDirectory()
    {
        CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform"), defaultPlugin});
        // QPointer becomes null once the directory object is destroyed, so it can be checked after
        // the core is gone.
        QPointer<NetworkObjectDirectory> directory;
        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("DirectoryTest"));
            directory = core.networkObjectDirectoryManager()->configuredDirectory();
            QVERIFY(directory);
            // The directory does some work before the shutdown, so the teardown is not of an
            // untouched object.
            directory->update();
        }
        // The directory was destroyed while the core's scope ended.
        QVERIFY(directory.isNull());
    }
};

CORLAN_TEST_GUILESS_MAIN(NetworkObjectDirectoryManagerTest)
#include "test_networkobjectdirectorymanager.moc"
