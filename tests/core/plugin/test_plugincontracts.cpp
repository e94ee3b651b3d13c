/*
 * Declares small local plug-in classes that implement the plug-in interfaces and uses them to
 * check the contract: interface identifiers, discovery by qobject_cast and qt_metacast, the base
 * interface's defaults, the meta data of the flags and run-result enums, command handlers found
 * and called by name, and deletion through an interface pointer. EveryContractPlugin implements
 * every interface except the platform one, DirectoryWithoutBaseContract lacks the base interface,
 * and CountedVncServer counts its destructions in a caller-owned int. None of them is loaded as a
 * file; each test builds them on the stack.
 */
#include <memory>

#include <QtTest>

#include "CommandLinePluginInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "NetworkObjectDirectoryPluginInterface.h"
#include "PlatformPluginInterface.h"
#include "PluginInterface.h"
#include "TestEnvironment.h"
#include "UserGroupsBackendInterface.h"
#include "VncServerPluginInterface.h"

namespace
{

// A plug-in that implements every contract but keeps the defaults of the base contract.
class EveryContractPlugin : public QObject,
                            PluginInterface,
                            CommandLinePluginInterface,
                            ConfigurationPagePluginInterface,
                            NetworkObjectDirectoryPluginInterface,
                            UserGroupsBackendInterface,
                            VncServerPluginInterface
{
    Q_OBJECT
    Q_INTERFACES(PluginInterface CommandLinePluginInterface ConfigurationPagePluginInterface
                     NetworkObjectDirectoryPluginInterface UserGroupsBackendInterface VncServerPluginInterface)
public:
    // version() returns 1.2 whatever happens to the object, which baseContractDefaults relies on.
    Plugin::Uid uid() const override { return Plugin::Uid(QStringLiteral("{8c3e1d52-9f0b-4a6e-b7d4-2e5f6a7b8c90}")); }
    QVersionNumber version() const override { return QVersionNumber(1, 2); }
    QString name() const override { return QStringLiteral("EveryContract"); }
    QString description() const override { return {}; }
    QString vendor() const override { return {}; }
    QString copyright() const override { return {}; }

    QString commandLineModuleName() const override { return QStringLiteral("every"); }
    QString commandLineModuleHelp() const override { return {}; }
    // "count" matches the handle_count method below, which is the name-based pairing the
    // command-line tests use.
    QStringList commands() const override { return {QStringLiteral("count")}; }
    QString commandHelp(const QString& command) const override { return {}; }

    ConfigurationPage* createConfigurationPage() override { return nullptr; }

    QString directoryName() const override { return {}; }
    NetworkObjectDirectory* createNetworkObjectDirectory(QObject* parent) override { return nullptr; }

    QString userGroupsBackendName() const override { return {}; }
    void reloadConfiguration() override {}
    QStringList userGroups(bool queryDomainGroups) override { return {}; }
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override { return {}; }
    QString userGroupSecurityIdentifier(const QString& groupName) override { return {}; }

    QStringList supportedSessionTypes() const override { return {}; }
    QWidget* createConfigurationWidget() override { return nullptr; }
    void prepareServer() override {}
    // Returns true only for the password "secret" and ignores the port, so contractsFoundByCast
    // can tell that the call reached this object.
    bool runServer(int serverPort, const crypto::SecureArray& password) override { return password == "secret"; }
    int configuredServerPort() override { return 0; }
    crypto::SecureArray configuredPassword() override { return {}; }

    // Q_INVOKABLE puts the method in the meta-object, which indexOfMethod and invokeMethod need in
    // order to find it by name.
    Q_INVOKABLE CommandLinePluginInterface::RunResult handle_count(const QStringList& arguments)
    {
        // An empty argument list gives NotEnoughArguments; one or more arguments give Successful.
        return arguments.isEmpty() ? RunResult::NotEnoughArguments : RunResult::Successful;
    }
};

// A directory without the base contract: invisible to the system.
class DirectoryWithoutBaseContract : public QObject, NetworkObjectDirectoryPluginInterface
{
    Q_OBJECT
    Q_INTERFACES(NetworkObjectDirectoryPluginInterface)
public:
    QString directoryName() const override { return {}; }
    NetworkObjectDirectory* createNetworkObjectDirectory(QObject* parent) override { return nullptr; }
};

class CountedVncServer : public VncServerPluginInterface
{
public:
    // Only a reference is kept, so the counter must outlive the server.
    explicit CountedVncServer(int& destroyed) :
        m_destroyed(destroyed)
    {
    }
    // Counts one for each destruction. override on a destructor requires a virtual base
    // destructor, so deleting through the interface reaches this one.
    ~CountedVncServer() override { ++m_destroyed; }

    QStringList supportedSessionTypes() const override { return {}; }
    QWidget* createConfigurationWidget() override { return nullptr; }
    void prepareServer() override {}
    bool runServer(int serverPort, const crypto::SecureArray& password) override { return false; }
    int configuredServerPort() override { return 0; }
    crypto::SecureArray configuredPassword() override { return {}; }

private:
    int& m_destroyed;
};

}

class PluginContractsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void interfaceIdentifiers_data()
    {
        QTest::addColumn<QByteArray>("identifier");
        QTest::addColumn<QByteArray>("expected");

        // Each row pairs the identifier declared for an interface with the exact string expected
        // for it.
        QTest::newRow("plug-in") << QByteArray(qobject_interface_iid<PluginInterface*>())
                                 << QByteArray("Corlan.Plugins.PluginInterface");
        QTest::newRow("platform") << QByteArray(qobject_interface_iid<PlatformPluginInterface*>())
                                  << QByteArray("Corlan.Plugins.PlatformPluginInterface");
        QTest::newRow("directory") << QByteArray(qobject_interface_iid<NetworkObjectDirectoryPluginInterface*>())
                                   << QByteArray("Corlan.Plugins.NetworkObjectPluginInterface");
        QTest::newRow("user groups") << QByteArray(qobject_interface_iid<UserGroupsBackendInterface*>())
                                     << QByteArray("Corlan.Plugins.UserGroupsBackendInterface");
        QTest::newRow("command line") << QByteArray(qobject_interface_iid<CommandLinePluginInterface*>())
                                      << QByteArray("Corlan.Plugins.CommandLinePluginInterface");
        QTest::newRow("configuration page") << QByteArray(qobject_interface_iid<ConfigurationPagePluginInterface*>())
                                            << QByteArray("Corlan.Plugins.ConfigurationPagePluginInterface");
        QTest::newRow("vnc server") << QByteArray(qobject_interface_iid<VncServerPluginInterface*>())
                                    << QByteArray("Corlan.Plugins.VncServerPluginInterface");
    }

    void interfaceIdentifiers()
    {
        QFETCH(QByteArray, identifier);
        QFETCH(QByteArray, expected);
        QCOMPARE(identifier, expected);

        EveryContractPlugin plugin;
        QObject* object = &plugin;
        // Only the platform row is expected to fail the cast. For example, for
        // "Corlan.Plugins.PlatformPluginInterface", implemented is false, because
        // EveryContractPlugin does not declare that interface.
        const bool implemented = expected != qobject_interface_iid<PlatformPluginInterface*>();
        QCOMPARE(object->qt_metacast(expected.constData()) != nullptr, implemented);
    }

    void contractsFoundByCast()
    {
        EveryContractPlugin plugin;
        QObject* object = &plugin;

        auto* base = qobject_cast<PluginInterface*>(object);
        QVERIFY(base);
        QCOMPARE(base->name(), QStringLiteral("EveryContract"));
        QVERIFY(qobject_cast<NetworkObjectDirectoryPluginInterface*>(object));
        QVERIFY(qobject_cast<UserGroupsBackendInterface*>(object));
        QVERIFY(qobject_cast<ConfigurationPagePluginInterface*>(object));
        QCOMPARE(qobject_cast<CommandLinePluginInterface*>(object)->commandLineModuleName(), QStringLiteral("every"));
        // Port 11200 is ignored, and the true result comes from the "secret" password.
        QVERIFY(qobject_cast<VncServerPluginInterface*>(object)->runServer(11200, "secret"));
        // Inheriting other interfaces does not make the object a platform plug-in.
        QVERIFY(!qobject_cast<PlatformPluginInterface*>(object));

        // Only the identifier's own word finds a directory, not one formed from the class name.
        QVERIFY(!object->qt_metacast("Corlan.Plugins.NetworkObjectDirectoryPluginInterface"));
    }

    void objectWithoutBaseContract()
    {
        DirectoryWithoutBaseContract directory;
        QObject* object = &directory;
        // The directory is still found through its own identifier, even though the base interface
        // is missing.
        QVERIFY(qobject_cast<NetworkObjectDirectoryPluginInterface*>(object));
        QVERIFY(!qobject_cast<PluginInterface*>(object));
    }

    void baseContractDefaults()
    {
        EveryContractPlugin plugin;
        PluginInterface* base = qobject_cast<PluginInterface*>(&plugin);
        // Flags are not overridden, so the base's empty default applies.
        QCOMPARE(base->flags(), Plugin::Flags(Plugin::NoFlags));
        QVERIFY(!base->flags().testFlag(Plugin::ProvidesDefaultImplementation));
        // Upgrading from an older version must simply return. version() is a constant here, so the
        // check only confirms it is still 1.2.
        base->upgrade(QVersionNumber(1, 1));
        QCOMPARE(base->version(), QVersionNumber(1, 2));
    }

    void pluginFlags()
    {
        QCOMPARE(int(Plugin::NoFlags), 0);
        QCOMPARE(int(Plugin::ProvidesDefaultImplementation), 1);

        const auto flags = QMetaEnum::fromType<Plugin::Flags>();
        QVERIFY(flags.isFlag());
        // name is the flags type registered with Qt, while enumName is the enum it is built from.
        QCOMPARE(flags.name(), "Flags");
        QCOMPARE(flags.enumName(), "PluginFlags");
        QCOMPARE(flags.scope(), "Plugin");
        QCOMPARE(flags.valueToKeys(Plugin::ProvidesDefaultImplementation), QByteArray("ProvidesDefaultImplementation"));
    }

    void runResultValues_data()
    {
        QTest::addColumn<CommandLinePluginInterface::RunResult>("result");
        QTest::addColumn<int>("value");

        using RunResult = CommandLinePluginInterface::RunResult;
        QTest::newRow("Unknown") << RunResult::Unknown << 0;
        QTest::newRow("Successful") << RunResult::Successful << 1;
        QTest::newRow("Failed") << RunResult::Failed << 2;
        QTest::newRow("InvalidArguments") << RunResult::InvalidArguments << 3;
        QTest::newRow("NotEnoughArguments") << RunResult::NotEnoughArguments << 4;
        QTest::newRow("EmptyCommand") << RunResult::EmptyCommand << 5;
        QTest::newRow("InvalidCommand") << RunResult::InvalidCommand << 6;
        // The table skips 7, so NoResult is 8 and the count entry is 9.
        QTest::newRow("NoResult") << RunResult::NoResult << 8;
        QTest::newRow("RunResultCount") << RunResult::RunResultCount << 9;
    }

    void runResultValues()
    {
        QFETCH(CommandLinePluginInterface::RunResult, result);
        QFETCH(int, value);
        QCOMPARE(int(result), value);
        // The row tag must spell the enum key exactly, because it is used as the expected
        // valueToKey result.
        QCOMPARE(QMetaEnum::fromType<CommandLinePluginInterface::RunResult>().valueToKey(value),
                 QTest::currentDataTag());
    }

    // The command-line program finds commands by signature and calls them by name.
    void commandHandlersByName()
    {
        EveryContractPlugin plugin;
        const auto* metaObject = plugin.metaObject();
        // The signature is built the same way a command name would be, giving
        // "handle_count(QStringList)".
        QVERIFY(metaObject->indexOfMethod(QStringLiteral("handle_%1(QStringList)").arg(QStringLiteral("count")).toUtf8()) >= 0);
        QCOMPARE(metaObject->indexOfMethod("handle_missing(QStringList)"), -1);

        const auto run = [&plugin](const QStringList& arguments) {
            auto result = CommandLinePluginInterface::RunResult::Unknown;
            // DirectConnection runs the handler in this thread before invokeMethod returns, so
            // result is filled when it is read.
            const bool invoked = QMetaObject::invokeMethod(&plugin, "handle_count", Qt::DirectConnection,
                                                           Q_RETURN_ARG(CommandLinePluginInterface::RunResult, result),
                                                           Q_ARG(QStringList, arguments));
            // If the method cannot be found or called, Unknown is returned instead of the
            // untouched result.
            return invoked ? result : CommandLinePluginInterface::RunResult::Unknown;
        };
        QCOMPARE(run({}), CommandLinePluginInterface::RunResult::NotEnoughArguments);
        QCOMPARE(run({QStringLiteral("x")}), CommandLinePluginInterface::RunResult::Successful);
    }

    void vncServerDeletedThroughContract()
    {
        int destroyed = 0;
        // The derived object is owned through the interface pointer. A count of 1 after reset
        // shows the derived destructor ran.
        std::unique_ptr<VncServerPluginInterface> server = std::make_unique<CountedVncServer>(destroyed);
        server.reset();
        QCOMPARE(destroyed, 1);
    }
};

CORLAN_TEST_GUILESS_MAIN(PluginContractsTest)
#include "test_plugincontracts.moc"
