/*
 * Checks the built-in feature providers of a master core. They must sit at the end of the plug-in
 * manager's objects with fixed metadata, and each feature must have a fixed name, uid and flags.
 * MonitoringMode's master-side handler must fill a ComputerControlInterface from reply messages,
 * the guest identity extension must come from configuration, and the worker side must answer an
 * identification request from an input dialog. init and cleanup give every test function a fresh
 * plug-in folder and core, so configuration changes do not leak between tests.
 */
#include <QApplication>
#include <QInputDialog>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DesktopAccessDialog.h"
#include "FeatureMessage.h"
#include "LbxPairInviteDialog.h"
#include "MonitoringMode.h"
#include "PluginManager.h"
#include "RecordingWorker.h"
#include "SystemTrayIcon.h"
#include "TestEnvironment.h"

using CoreTestSupport::PluginFolder;
using Argument = MonitoringMode::Argument;
using Flag = Feature::Flag;

// A master core: the built-in providers as the master and a worker see them.
class BuiltinFeaturesMasterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The folder is built before the core, so the core starts with it in place.
    void init()
    {
        m_plugins = std::make_unique<PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("BuiltinFeaturesMasterTest"));
    }

    // The core goes before the folder, the reverse of init.
    void cleanup()
    {
        m_core.reset();
        m_plugins.reset();
    }

    void providersFollowThePlugins()
    {
        const auto& builtins = *m_core->builtinFeatures();
        const QList<QObject*> providers{&builtins.systemTrayIcon(), &builtins.monitoringMode(),
                                        &builtins.desktopAccessDialog(), &builtins.accessControlProvider(),
                                        &builtins.pairInviteDialog()};
        const auto& pluginObjects = m_core->pluginManager()->pluginObjects();
        // The last five plug-in objects must be exactly these providers, in this order.
        QCOMPARE(pluginObjects.mid(pluginObjects.size() - providers.size()), providers);

        // One uid and version pair per provider, in the same order as providers.
        const QList<QPair<QString, QString>> expectedMetadata{
            {QStringLiteral("{3cb1adb1-6b4d-4934-a641-db767df83eea}"), QStringLiteral("1.1")},
            {QStringLiteral("{1a6a59b1-c7a1-43cc-bcab-c136a4d91be8}"), QStringLiteral("1.2")},
            {QStringLiteral("{13fb9ce8-afbc-4397-93e3-e01c4d8288c9}"), QStringLiteral("1.1")},
            {QStringLiteral("{ef3f61f4-b7fa-41a1-ae09-74e022048617}"), QStringLiteral("1.0")},
            {QStringLiteral("{6a1f3c2e-8d4b-4e7a-9f05-2b7c9e1d4a36}"), QStringLiteral("1.0")}};
        for (int i = 0; i < providers.size(); ++i) {
            auto* plugin = qobject_cast<PluginInterface*>(providers.at(i));
            QVERIFY(plugin);
            QVERIFY(qobject_cast<FeatureProviderInterface*>(providers.at(i)));
            QCOMPARE(plugin->uid().toString(), expectedMetadata.at(i).first);
            QCOMPARE(plugin->version().toString(), expectedMetadata.at(i).second);
            // A provider's plug-in name is the class name of its meta-object.
            QCOMPARE(plugin->name(), QString::fromLatin1(providers.at(i)->metaObject()->className()));
            QCOMPARE(plugin->flags(), Plugin::Flags(Plugin::NoFlags));
        }
    }

    void features_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<int>("flags");

        // Flags are compared as the integer value of feature.flags().
        QTest::newRow("tray icon") << "SystemTrayIcon" << QUuid(QStringLiteral("8e997d84-ebb9-430f-8f72-d45d9821963d")) << 5636;
        QTest::newRow("monitoring") << "MonitoringMode" << QUuid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694")) << 4353;
        QTest::newRow("version") << "QueryApplicationVersion" << QUuid(QStringLiteral("58f5d5d5-9929-48f4-a995-f221c150ae26")) << 4608;
        QTest::newRow("active") << "QueryActiveFeatures" << QUuid(QStringLiteral("a0a96fba-425d-414a-aaf4-352b76d7c4f3")) << 4608;
        QTest::newRow("user") << "UserInfo" << QUuid(QStringLiteral("79a5e74d-50bd-4aab-8012-0e70dc08cc72")) << 4612;
        QTest::newRow("session") << "SessionInfo" << QUuid(QStringLiteral("699ed9dd-f58b-477b-a0af-df8105571b3c")) << 4612;
        QTest::newRow("screens") << "QueryScreens" << QUuid(QStringLiteral("d5bbc486-7bc5-4c36-a9a8-1566c8b0091a")) << 8;
        QTest::newRow("identify") << "IdentifyUser" << QUuid(QStringLiteral("7310707d-3918-460d-a949-b060bcc4074e")) << 4610;
        QTest::newRow("desktop access") << "DesktopAccessDialog" << QUuid(QStringLiteral("3dd8ec3e-7004-4936-8f2a-70699b9819be")) << 5632;
        QTest::newRow("invitation") << "LbxPairInviteDialog" << QUuid(QStringLiteral("9c4e2a71-3b5d-4f86-a0e2-7d1c5b9f3e48")) << 5632;
    }

    void features()
    {
        QFETCH(QString, name);
        QFETCH(QUuid, uid);
        QFETCH(int, flags);

        const auto& builtins = *m_core->builtinFeatures();
        // Only these four providers are searched; the first feature with the row's uid is checked,
        // and QFAIL is reached if none matches.
        const QList<FeatureProviderInterface*> providers{&builtins.systemTrayIcon(), &builtins.monitoringMode(),
                                                         &builtins.desktopAccessDialog(), &builtins.pairInviteDialog()};
        for (auto* provider : providers) {
            for (const auto& feature : provider->featureList()) {
                if (feature.uid() == uid) {
                    QCOMPARE(feature.name(), name);
                    QCOMPARE(static_cast<int>(feature.flags()), flags);
                    QVERIFY(feature.parentUid().isNull());
                    // Nothing of these providers is controlled through the feature manager.
                    QVERIFY(!provider->controlFeature(uid, FeatureProviderInterface::Operation::Start, {}, {}));
                    return;
                }
            }
        }
        QFAIL("feature not found");
    }

    void masterHandlerFillsComputer()
    {
        auto& monitoringMode = m_core->builtinFeatures()->monitoringMode();
        // A standalone computer; the spies count how often each change signal is emitted.
        ComputerControlInterface computer;
        QSignalSpy userChanged(&computer, &ComputerControlInterface::userChanged);
        QSignalSpy sessionInfoChanged(&computer, &ComputerControlInterface::sessionInfoChanged);
        QSignalSpy screensChanged(&computer, &ComputerControlInterface::screensChanged);
        QSignalSpy activeFeaturesChanged(&computer, &ComputerControlInterface::activeFeaturesChanged);

        // Finds a feature uid by name in MonitoringMode's list, giving a null uid when the name is
        // absent.
        const auto featureUid = [&monitoringMode](const QString& name) {
            for (const auto& feature : monitoringMode.featureList()) {
                if (feature.name() == name) {
                    return feature.uid();
                }
            }
            return Feature::Uid();
        };

        // Replies reach the handler through the feature manager, as from a computer's connection.
        computer.handleFeatureMessage(FeatureMessage(featureUid(QStringLiteral("QueryApplicationVersion")), 0)
                                          .setArgument(Argument::ApplicationVersion, 8));
        // An application version argument of 8 is stored as Version_4_8.
        QCOMPARE(computer.serverVersion(), CorlanCore::ApplicationVersion::Version_4_8);

        const auto activeUid = QUuid::createUuid();
        // One entry is a real uid and one cannot be parsed; the check below shows the bad entry
        // kept in place as a null uid.
        const auto activeFeatures = FeatureMessage(featureUid(QStringLiteral("QueryActiveFeatures")), 0)
                                        .setArgument(Argument::ActiveFeaturesList,
                                                     QStringList{activeUid.toString(), QStringLiteral("no uid")});
        computer.handleFeatureMessage(activeFeatures);
        computer.handleFeatureMessage(activeFeatures);
        QCOMPARE(computer.activeFeatures(), (QList<Feature::Uid>{activeUid, {}}));
        // The same list sent twice emits the signal once, so it fires only on a change.
        QCOMPARE(activeFeaturesChanged.size(), 1);
        // An empty list clears the active features.
        computer.handleFeatureMessage(FeatureMessage(featureUid(QStringLiteral("QueryActiveFeatures")), 0)
                                          .setArgument(Argument::ActiveFeaturesList, QStringList()));
        QVERIFY(computer.activeFeatures().isEmpty());

        // Both names arrive in one message and give one userChanged emission.
        computer.handleFeatureMessage(FeatureMessage(featureUid(QStringLiteral("UserInfo")), 0)
                                          .setArgument(Argument::UserLoginName, QStringLiteral("ann"))
                                          .setArgument(Argument::UserFullName, QStringLiteral("Ann Example")));
        QCOMPARE(computer.userLoginName(), QStringLiteral("ann"));
        QCOMPARE(computer.userFullName(), QStringLiteral("Ann Example"));
        QCOMPARE(userChanged.size(), 1);

        computer.handleFeatureMessage(FeatureMessage(featureUid(QStringLiteral("SessionInfo")), 0)
                                          .setArgument(Argument::SessionId, 3)
                                          .setArgument(Argument::SessionUptime, 42)
                                          .setArgument(Argument::SessionClientAddress, QStringLiteral("10.0.0.9"))
                                          .setArgument(Argument::SessionClientName, QStringLiteral("client-9"))
                                          .setArgument(Argument::SessionHostName, QStringLiteral("host-9"))
                                          .setArgument(Argument::SessionMetaData, QStringLiteral("R101")));
        // The six session arguments fill SessionInfo's fields in this order.
        QCOMPARE(computer.sessionInfo(),
                 (PlatformSessionFunctions::SessionInfo{3, 42, QStringLiteral("10.0.0.9"), QStringLiteral("client-9"),
                                                        QStringLiteral("host-9"), QStringLiteral("R101")}));
        QCOMPARE(sessionInfoChanged.size(), 1);

        const QRect left(0, 0, 1920, 1080);
        const QRect right(1920, 0, 1280, 1024);
        computer.handleFeatureMessage(
            FeatureMessage(featureUid(QStringLiteral("QueryScreens")), 0)
                .setArgument(Argument::ScreenInfoList,
                             QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("Screen 1")},
                                                      {QStringLiteral("geometry"), left}},
                                          QVariantMap{{QStringLiteral("name"), QStringLiteral("Screen 2")},
                                                      {QStringLiteral("geometry"), right}}}));
        // Screens are numbered from 1 in the order of the list, each keeping its name and
        // geometry.
        QCOMPARE(computer.screens(), (ComputerControlInterface::ScreenPropertiesList{
                                         {1, QStringLiteral("Screen 1"), left}, {2, QStringLiteral("Screen 2"), right}}));
        QCOMPARE(screensChanged.size(), 1);

        // The ping echo is taken; the monitoring feature with another command is not.
        QVERIFY(monitoringMode.handleFeatureMessage(computer.weakPointer(), FeatureMessage(monitoringMode.monitoringModeFeature().uid(), 0)));
        QVERIFY(!monitoringMode.handleFeatureMessage(computer.weakPointer(), FeatureMessage(monitoringMode.monitoringModeFeature().uid(), 1)));
    }

    void guestIdentity_data()
    {
        QTest::addColumn<MonitoringMode::GuestUserIdentityExtensionType>("extensionType");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("expected");

        // With "guest-" as the value, Prefix turns Ann into guest-Ann and Suffix into Annguest-.
        // An empty identity with Prefix gives just guest-.
        QTest::newRow("none") << MonitoringMode::GuestUserIdentityExtensionType::None << "Ann" << "Ann";
        QTest::newRow("prefix") << MonitoringMode::GuestUserIdentityExtensionType::Prefix << "Ann" << "guest-Ann";
        QTest::newRow("suffix") << MonitoringMode::GuestUserIdentityExtensionType::Suffix << "Ann" << "Annguest-";
        QTest::newRow("empty identity") << MonitoringMode::GuestUserIdentityExtensionType::Prefix << "" << "guest-";
    }

    void guestIdentity()
    {
        QFETCH(MonitoringMode::GuestUserIdentityExtensionType, extensionType);
        QFETCH(QString, identity);
        QFETCH(QString, expected);

        // The extension is read when the provider is built.
        m_core->configuration()->setGuestUserIdentityExtensionType(extensionType);
        m_core->configuration()->setGuestUserIdentityExtensionValue(QStringLiteral("guest-"));
        // Built after the settings are changed, unlike the core's provider, so it reads the new
        // extension.
        MonitoringMode monitoringMode;

        ComputerControlInterface computer;
        // The identify feature is taken as the last in the list, matching the "identify" row of
        // features_data.
        const auto identifyUserUid = monitoringMode.featureList().last().uid();
        QVERIFY(monitoringMode.handleFeatureMessage(
            computer.weakPointer(), FeatureMessage(identifyUserUid, 0).setArgument(Argument::UserIdentity, identity)));
        // Login name and full name both get the extended identity.
        QCOMPARE(computer.userLoginName(), expected);
        QCOMPARE(computer.userFullName(), expected);
    }

    void workerAsksForIdentity()
    {
        auto& monitoringMode = m_core->builtinFeatures()->monitoringMode();
        const auto identifyUserUid = monitoringMode.featureList().last().uid();
        const auto requestId = QUuid::createUuid();

        // A name typed and then cancelled is still the answer.
        QTimer::singleShot(0, this, []() {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Identification request"));
            dialog->setTextValue(QStringLiteral("Ann Example"));
            dialog->reject();
        });

        // Records the replies sent back by the provider.
        RecordingWorker worker;
        QVERIFY(monitoringMode.handleFeatureMessage(
            worker, FeatureMessage(identifyUserUid, 0).setArgument(Argument::UserIdentificationContextId, requestId)));
        // Exactly one reply is sent. It carries the typed text and returns the request's context
        // id, so the asker can match it to its request.
        QCOMPARE(worker.replies.size(), 1);
        QCOMPARE(worker.replies.first().featureUid(), identifyUserUid);
        QCOMPARE(worker.replies.first().argument(Argument::UserIdentity).toString(), QStringLiteral("Ann Example"));
        QCOMPARE(worker.replies.first().argument(Argument::UserIdentificationContextId).toUuid(), requestId);

        // A message for an unknown feature uid is not handled.
        QVERIFY(!monitoringMode.handleFeatureMessage(worker, FeatureMessage(QUuid::createUuid(), 0)));
    }

private:
    std::unique_ptr<PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(BuiltinFeaturesMasterTest)
#include "test_builtinfeaturesmaster.moc"
