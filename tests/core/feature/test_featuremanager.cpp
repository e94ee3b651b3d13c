/*
 * Tests how FeatureManager gathers features from every provider the plug-in manager knows, and how
 * it routes calls to them. init loads the test-platform and test-features plug-ins, builds a
 * server core and registers two RecordingFeatureProvider objects as extra plug-in interfaces. Each
 * FeatureManager is built after that, so it sees them all. The recording providers log every call
 * with their name, so providersCalled shows which providers a call reached and in what order.
 * Tests cover lookups, dropping messages for disabled features, mode start and stop on computers,
 * and the active-feature list.
 */
#include <QTcpServer>
#include <QtTest>

#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "CorlanWorkerInterface.h"
#include "DesktopAccessDialog.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "featureplugin/RecordingFeatureProvider.h"
#include "FeatureWorkerManager.h"
#include "LbxPairInviteDialog.h"
#include "LogCapture.h"
#include "MessageContext.h"
#include "MonitoringMode.h"
#include "PluginManager.h"
#include "SystemTrayIcon.h"
#include "TestEnvironment.h"
#include "TestServer.h"
#include "MasterStub.h"

using CoreTestSupport::PluginFolder;

namespace
{

// Fixed uids for the two registered providers and their features. unknownFeatureUid matches no
// feature and serves every lookup miss.
const Plugin::Uid firstBuiltinUid{QStringLiteral("{0e6b3f52-1c2d-4e7f-8a9b-0c1d2e3f4a01}")};
const Plugin::Uid secondBuiltinUid{QStringLiteral("{0e6b3f52-1c2d-4e7f-8a9b-0c1d2e3f4a02}")};
const Feature::Uid firstBuiltinFeatureUid{QStringLiteral("{6d1a0b2c-3e4f-4a5b-8c6d-7e8f9a0b1c01}")};
const Feature::Uid secondBuiltinFeatureUid{QStringLiteral("{6d1a0b2c-3e4f-4a5b-8c6d-7e8f9a0b1c02}")};
const Feature::Uid otherBuiltinFeatureUid{QStringLiteral("{6d1a0b2c-3e4f-4a5b-8c6d-7e8f9a0b1c03}")};
const Feature::Uid unknownFeatureUid{QStringLiteral("{6d1a0b2c-3e4f-4a5b-8c6d-7e8f9a0b1cff}")};

// Each registered test feature is an Action with the Builtin flag, and its display name equals its
// name.
Feature builtinFeature(const QString& name, Feature::Uid uid)
{
    return Feature(name, Feature::Flag::Action | Feature::Flag::Builtin, uid, {}, name, {}, {}, {});
}

// A worker with no transport: replies are refused, so worker-side handling can run without a
// connection.
class WorkerStub : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage& reply) override
    {
        return false;
    }
};

// The providers a call reached, in the order it reached them.
QStringList providersCalled(const QString& operation)
{
    // Calls are filtered by operation name, and for one call there is an entry for each recording
    // provider it reached.
    QStringList providers;
    for (const auto& call : RecordingFeatureProvider::callsOf(operation)) {
        providers.append(call.provider);
    }
    return providers;
}

// Reduces a feature list to its uids in order, for comparisons that depend on order.
QList<Feature::Uid> uids(const FeatureList& features)
{
    QList<Feature::Uid> uids;
    for (const auto& feature : features) {
        uids.append(feature.uid());
    }
    return uids;
}

}

// A core with the test-features plug-in loaded and two providers registered after it the way the
// built-in providers are, and a feature manager built over them.
class FeatureManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Only these two plug-ins are loaded. The features outside the core's built-ins therefore
        // come from the test-features plug-in and the two providers registered below.
        m_plugins = std::make_unique<PluginFolder>(QStringList{QStringLiteral("test-platform"), QStringLiteral("test-features")});
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("FeatureManagerTest"));
        // The first provider owns two features and the second owns one. They are registered after
        // the core's built-ins, so they come last in every list.
        m_firstBuiltin = std::make_unique<RecordingFeatureProvider>(
            QStringLiteral("FirstBuiltin"), firstBuiltinUid,
            FeatureList{builtinFeature(QStringLiteral("FirstBuiltinFeature"), firstBuiltinFeatureUid),
                        builtinFeature(QStringLiteral("OtherBuiltinFeature"), otherBuiltinFeatureUid)});
        m_secondBuiltin = std::make_unique<RecordingFeatureProvider>(
            QStringLiteral("SecondBuiltin"), secondBuiltinUid,
            FeatureList{builtinFeature(QStringLiteral("SecondBuiltinFeature"), secondBuiltinFeatureUid)});
        m_core->pluginManager()->registerExtraPluginInterface(m_firstBuiltin.get());
        m_core->pluginManager()->registerExtraPluginInterface(m_secondBuiltin.get());

        // A free port for the worker manager of the test server.
        QTcpServer probe;
        // The probe listens on any free port and hands it to the configuration. The probe closes
        // when it goes out of scope at the end of init, which frees that port again.
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        m_core->configuration()->setFeatureWorkerManagerPort(probe.serverPort());

        // Drops the calls recorded while the core was set up, so each test sees only its own
        // calls.
        RecordingFeatureProvider::clearCalls();
    }

    void cleanup()
    {
        // The core goes first, before the two providers it was handed raw pointers to, and the
        // plug-in folder goes last.
        m_core.reset();
        m_firstBuiltin.reset();
        m_secondBuiltin.reset();
        m_plugins.reset();
    }

    void providersInPluginManagerOrder()
    {
        // Built after init, so its lists cover the plug-in, the core's built-ins and the two
        // registered providers.
        const FeatureManager manager;

        // The core's own built-in providers come between the plug-in and the two registered here.
        QList<Feature::Uid> expectedUids{TestFeatures::WorkerFeatureUid, TestFeatures::ModeFeatureUid,
                                         TestFeatures::ActionFeatureUid};
        // The core's built-ins, in order: tray icon, monitoring mode, desktop-access dialog,
        // access control and pair invite. Their uids come straight from each provider's
        // featureList.
        const auto& builtinFeatures = *m_core->builtinFeatures();
        for (const FeatureProviderInterface* provider :
             {static_cast<FeatureProviderInterface*>(&builtinFeatures.systemTrayIcon()),
              static_cast<FeatureProviderInterface*>(&builtinFeatures.monitoringMode()),
              static_cast<FeatureProviderInterface*>(&builtinFeatures.desktopAccessDialog()),
              static_cast<FeatureProviderInterface*>(&builtinFeatures.accessControlProvider()),
              static_cast<FeatureProviderInterface*>(&builtinFeatures.pairInviteDialog())}) {
            expectedUids.append(uids(provider->featureList()));
        }
        // The two registered providers come last: the first provider's two features, then the
        // second's one.
        expectedUids.append({firstBuiltinFeatureUid, otherBuiltinFeatureUid, secondBuiltinFeatureUid});
        QCOMPARE(uids(manager.features()), expectedUids);

        // Only recording providers log calls, so the core's built-ins never show up here. The
        // logged order is the plug-in first, then the two registered providers.
        const QStringList expectedOrder{TestFeatures::PluginName, QStringLiteral("FirstBuiltin"),
                                        QStringLiteral("SecondBuiltin")};

        // Every call below must reach all three recording providers in the same order, whichever
        // side of a connection it stands for.
        manager.controlFeature(firstBuiltinFeatureUid, FeatureProviderInterface::Operation::Initialize, {}, {});
        QCOMPARE(providersCalled(QStringLiteral("controlFeature")), expectedOrder);

        TestServer server;
        const MessageContext context;
        manager.handleFeatureMessage(server, context, FeatureMessage(firstBuiltinFeatureUid, 0));
        QCOMPARE(providersCalled(QStringLiteral("handleFeatureMessage[server]")), expectedOrder);

        manager.handleFeatureMessageFromWorker(server, FeatureMessage(firstBuiltinFeatureUid, 0));
        QCOMPARE(providersCalled(QStringLiteral("handleFeatureMessageFromWorker")), expectedOrder);

        WorkerStub worker;
        manager.handleFeatureMessage(worker, FeatureMessage(firstBuiltinFeatureUid, 0));
        QCOMPARE(providersCalled(QStringLiteral("handleFeatureMessage[worker]")), expectedOrder);

        // A fresh computer interface stands for the master side.
        manager.handleFeatureMessage(ComputerControlInterface::Pointer::create(), FeatureMessage(firstBuiltinFeatureUid, 0));
        QCOMPARE(providersCalled(QStringLiteral("handleFeatureMessage[master]")), expectedOrder);

        manager.sendAsyncFeatureMessages(server, context);
        QCOMPARE(providersCalled(QStringLiteral("sendAsyncFeatureMessages")), expectedOrder);
    }

    void lookups()
    {
        const FeatureManager manager;

        // Lookups cover both plug-in and registered features. A miss returns a Feature with an
        // empty name and no flags.
        QCOMPARE(manager.feature(TestFeatures::ModeFeatureUid).name(), QStringLiteral("TestModeFeature"));
        QCOMPARE(manager.feature(secondBuiltinFeatureUid).name(), QStringLiteral("SecondBuiltinFeature"));
        QVERIFY(manager.feature(unknownFeatureUid).name().isEmpty());
        QCOMPARE(manager.feature(unknownFeatureUid).flags(), Feature::Flags(Feature::Flag::None));

        // pluginUid gives the uid of the provider that lists the feature, and a null uid on a
        // miss.
        QCOMPARE(manager.pluginUid(otherBuiltinFeatureUid), firstBuiltinUid);
        QCOMPARE(manager.pluginUid(TestFeatures::WorkerFeatureUid), TestFeatures::PluginUid);
        QVERIFY(manager.pluginUid(unknownFeatureUid).isNull());

        QCOMPARE(uids(manager.features(firstBuiltinUid)), (QList<Feature::Uid>{firstBuiltinFeatureUid, otherBuiltinFeatureUid}));
        QVERIFY(manager.features(Plugin::Uid::createUuid()).isEmpty());
        // relatedFeatures of a feature is its provider's whole list: here, both features of the
        // first provider.
        QCOMPARE(uids(manager.relatedFeatures(otherBuiltinFeatureUid)), uids(manager.features(firstBuiltinUid)));
        QVERIFY(manager.relatedFeatures(unknownFeatureUid).isEmpty());

        // The meta feature uid is a version 5 UUID, with the plug-in uid as namespace and the
        // feature uid's string as name. A miss gives a null uid.
        QCOMPARE(manager.metaFeatureUid(secondBuiltinFeatureUid),
                 Feature::Uid::createUuidV5(secondBuiltinUid, secondBuiltinFeatureUid.toString()));
        QVERIFY(manager.metaFeatureUid(unknownFeatureUid).isNull());

        // The debug text of a message names its feature through the core's feature manager.
        QString text;
        // The debug output names the feature through the core's manager, then prints the command
        // and an empty argument map.
        QDebug(&text) << FeatureMessage(TestFeatures::ModeFeatureUid, 3);
        QCOMPARE(text.trimmed(), QStringLiteral("FeatureMessage(TestModeFeature,3,{})"));
        // Tokens and file contents travel as byte arrays: the text shows their size, never the bytes.
        enum class Argument
        {
            Token,
            Chunks,
            Name
        };
        text.clear();
        QDebug(&text) << FeatureMessage(TestFeatures::ModeFeatureUid, 1)
                             .setArgument(Argument::Token, QByteArray("s3cret-token"))
                             .setArgument(Argument::Chunks, QVariantList{QByteArray("chunk"), 7})
                             .setArgument(Argument::Name, QStringLiteral("pc"));
        // "s3cret-token" has 12 bytes and "chunk" has 5. A byte array inside a list is summarized
        // too, while the int and the string print as they are.
        QCOMPARE(text.trimmed(), QStringLiteral("FeatureMessage(TestModeFeature,1,{\"0\":\"<12 bytes>\",\"1\":[\"<5 bytes>\",7],\"2\":\"pc\"})"));
    }

    void disabledFeatures_data()
    {
        // Columns: the disabled-feature list stored in the configuration, the message's uid, which
        // handling path to take, and whether the three recording providers receive the message.
        QTest::addColumn<QStringList>("disabledFeatures");
        QTest::addColumn<Feature::Uid>("featureUid");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("delivered");

        // The worker feature's uid is not the first entry, so it must be matched wherever it
        // stands in the list.
        const QStringList disabledWorkerFeature{QStringLiteral("{6a1b2c3d-0000-4000-8000-000000000001}"),
                                                TestFeatures::WorkerFeatureUid.toString()};
        const QStringList notAUid{QStringLiteral("no uid")};

        // The two server-side paths drop a disabled feature. The worker and master paths still
        // deliver it, so no filtering happens there.
        QTest::newRow("from master") << disabledWorkerFeature << TestFeatures::WorkerFeatureUid
                                     << QStringLiteral("handleFeatureMessage[server]") << false;
        QTest::newRow("from worker") << disabledWorkerFeature << TestFeatures::WorkerFeatureUid
                                     << QStringLiteral("handleFeatureMessageFromWorker") << false;
        QTest::newRow("in the worker") << disabledWorkerFeature << TestFeatures::WorkerFeatureUid
                                       << QStringLiteral("handleFeatureMessage[worker]") << true;
        QTest::newRow("in the master") << disabledWorkerFeature << TestFeatures::WorkerFeatureUid
                                       << QStringLiteral("handleFeatureMessage[master]") << true;
        QTest::newRow("other feature") << disabledWorkerFeature << TestFeatures::ModeFeatureUid
                                       << QStringLiteral("handleFeatureMessage[server]") << true;
        // With an entry that is not a uid, a message with a null uid is dropped. With no entries,
        // the same null uid gets through.
        QTest::newRow("null uid, entry not a uid") << notAUid << Feature::Uid()
                                                   << QStringLiteral("handleFeatureMessageFromWorker") << false;
        QTest::newRow("null uid, no entries") << QStringList() << Feature::Uid()
                                              << QStringLiteral("handleFeatureMessage[server]") << true;
    }

    void disabledFeatures()
    {
        QFETCH(QStringList, disabledFeatures);
        QFETCH(Feature::Uid, featureUid);
        QFETCH(QString, operation);
        QFETCH(bool, delivered);

        // The list is stored before the manager is built.
        m_core->configuration()->setDisabledFeatures(disabledFeatures);
        const FeatureManager manager;

        TestServer server;
        WorkerStub worker;
        const FeatureMessage message(featureUid, 1);

        // Captures log output, so the ignore message can be counted below.
        const LogCapture log;

        if (operation == QLatin1String("handleFeatureMessage[server]")) {
            manager.handleFeatureMessage(server, MessageContext(), message);
        } else if (operation == QLatin1String("handleFeatureMessageFromWorker")) {
            manager.handleFeatureMessageFromWorker(server, message);
        } else if (operation == QLatin1String("handleFeatureMessage[worker]")) {
            manager.handleFeatureMessage(worker, message);
        } else {
            manager.handleFeatureMessage(ComputerControlInterface::Pointer::create(), message);
        }

        // Delivered means all three recording providers saw the call. Dropped means none did, and
        // exactly one "ignoring message as feature" line was logged.
        QCOMPARE(providersCalled(operation).size(), delivered ? 3 : 0);
        QCOMPARE(LogCapture::count(QStringLiteral("ignoring message as feature")), delivered ? 0 : 1);
    }

    void modeStartAndStop()
    {
        const FeatureManager manager;
        MasterStub master;

        ComputerControlInterfaceList computers;
        for (int i = 0; i < 3; ++i) {
            computers.append(ComputerControlInterface::Pointer::create());
        }
        const auto& modeFeature = manager.feature(TestFeatures::ModeFeatureUid);
        const auto& actionFeature = manager.feature(TestFeatures::ActionFeatureUid);

        // Starting a Mode feature marks it as the designated mode on every computer in the list.
        manager.startFeature(master, modeFeature, computers);
        for (const auto& computer : computers) {
            QCOMPARE(computer->designatedModeFeature(), TestFeatures::ModeFeatureUid);
        }

        // By default a provider is started through controlFeature with Start.
        const auto started = RecordingFeatureProvider::callsOf(QStringLiteral("controlFeature"));
        // Three controlFeature calls are recorded, and the first one is for the mode feature with
        // Start.
        QCOMPARE(started.size(), 3);
        QCOMPARE(started.first().featureUid, TestFeatures::ModeFeatureUid);
        QCOMPARE(started.first().command, int(FeatureProviderInterface::Operation::Start));

        // Starting an Action feature leaves the designated mode as it was.
        manager.startFeature(master, actionFeature, computers);
        for (const auto& computer : computers) {
            QCOMPARE(computer->designatedModeFeature(), TestFeatures::ModeFeatureUid);
        }

        // Computer 1 now holds another mode. The outsider, not in the list, holds the mode being
        // stopped. Both must keep what they hold.
        computers[1]->setDesignatedModeFeature(otherBuiltinFeatureUid);
        const auto outsider = ComputerControlInterface::Pointer::create();
        outsider->setDesignatedModeFeature(TestFeatures::ModeFeatureUid);

        // Clearing the calls first means only the stop calls are counted.
        RecordingFeatureProvider::clearCalls();
        manager.stopFeature(master, modeFeature, computers);

        // Stopping clears the designated mode only on listed computers that held the stopped
        // feature.
        QVERIFY(computers[0]->designatedModeFeature().isNull());
        QCOMPARE(computers[1]->designatedModeFeature(), otherBuiltinFeatureUid);
        QVERIFY(computers[2]->designatedModeFeature().isNull());
        QCOMPARE(outsider->designatedModeFeature(), TestFeatures::ModeFeatureUid);

        const auto stopped = RecordingFeatureProvider::callsOf(QStringLiteral("controlFeature"));
        QCOMPARE(stopped.size(), 3);
        QCOMPARE(stopped.first().command, int(FeatureProviderInterface::Operation::Stop));

        // Stopping clears whatever the flags of the feature.
        computers[0]->setDesignatedModeFeature(TestFeatures::ActionFeatureUid);
        manager.stopFeature(master, actionFeature, computers);
        QVERIFY(computers[0]->designatedModeFeature().isNull());
    }

    void activeFeatures()
    {
        const FeatureManager manager;
        TestServer server;

        // Nothing is active before any worker runs or any provider reports a feature.
        QVERIFY(manager.activeFeatures(server).isEmpty());

        // The recording provider reports this list as active through its dynamic property.
        m_secondBuiltin->setProperty("activeFeatures", QStringList{secondBuiltinFeatureUid.toString()});
        // A session worker is registered as soon as the platform has started it.
        QVERIFY(server.featureWorkerManager().startUnmanagedSessionWorker(otherBuiltinFeatureUid));

        // Both sources count: the running worker's feature and the feature the second provider
        // reports.
        QCOMPARE(manager.activeFeatures(server), (QList<Feature::Uid>{otherBuiltinFeatureUid, secondBuiltinFeatureUid}));

        // Stopping the worker removes its feature, while the provider's entry stays.
        server.featureWorkerManager().stopWorker(otherBuiltinFeatureUid);
        QCOMPARE(manager.activeFeatures(server), QList<Feature::Uid>{secondBuiltinFeatureUid});
    }

private:
    std::unique_ptr<PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<RecordingFeatureProvider> m_firstBuiltin;
    std::unique_ptr<RecordingFeatureProvider> m_secondBuiltin;
};

// No widgets are needed here, so the GUI-less main is used.
CORLAN_TEST_GUILESS_MAIN(FeatureManagerTest)

#include "test_featuremanager.moc"
