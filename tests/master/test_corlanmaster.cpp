/*
 * Drives a CorlanMaster against a small directory and checks it two ways: through the feature
 * lists it returns, and through the start and stop calls that the recording test providers log,
 * which startsAndStops turns into readable strings. init builds the directory core, points the
 * user configuration at a temporary folder, shows the local computer, disables one letter feature
 * and clears the call log. Each test then builds its own master. Tests that need computers first
 * call checkLab, which ticks the location so the list model holds both hosts. Clearing the log
 * right before an action limits the assertions to what that action caused.
 */
#include <QtTest>

#include "BuiltinFeatures.h"
#include "ComputerControlListModel.h"
#include "ComputerManager.h"
#include "ComputerMonitoringModel.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "FeatureManager.h"
#include "MasterTestSupport.h"
#include "MonitoringMode.h"
#include "TestEnvironment.h"
#include "masterfeatures/MasterTestFeatures.h"

using namespace MasterTestSupport;
using namespace MasterTestFeatures;

namespace
{

// Keeps the order of the list, so comparing its result also checks the order in which the master
// hands out features.
QStringList names(const FeatureList& features)
{
    QStringList result;
    for (const auto& feature : features) {
        result.append(feature.name());
    }
    return result;
}

// "<Start|Stop> <feature name> <hosts>" for every start and stop the test plug-ins saw.
QStringList startsAndStops()
{
    QStringList result;
    // The manager turns each logged uid back into a feature name.
    const auto* manager = CorlanCore::instance()->featureManager();
    // Only controlFeature calls matter here, because those are the ones that carry start and stop
    // commands.
    for (const auto& call : RecordingFeatureProvider::callsOf(QStringLiteral("controlFeature"))) {
        // Every provider is offered every call: one provider's log has them all.
        if (call.provider != QStringLiteral("DigitFeatures") || !call.arguments.contains(QStringLiteral("hosts"))) {
            continue;
        }
        // Any command other than Start is written as Stop.
        const auto operation =
            call.command == int(FeatureProviderInterface::Operation::Start) ? QStringLiteral("Start") : QStringLiteral("Stop");
        const auto name = manager->feature(call.featureUid).name();
        const QString entry = operation + QLatin1Char(' ') +
                           (name.isEmpty() ? call.featureUid.toString() : name) + QLatin1Char(' ') +
                           call.arguments.value(QStringLiteral("hosts")).toStringList().join(QLatin1Char(','));
        result.append(entry);
    }
    return result;
}

}

// The master object over a directory with one location, the two master test plug-ins and no
// server: feature lists, running features and the designated-mode rule.
class CorlanMasterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // One location that both hosts name as their parent, so ticking it selects both.
        const NetworkObject lab(NetworkObject::Type::Location, QStringLiteral("Lab"));
        // Nobody listens at these ports: the computers never connect.
        m_local = NetworkObject(NetworkObject::Type::Host, QStringLiteral("local"), QStringLiteral("127.0.0.1"), {}, {}, {},
                                lab.uid());
        // The same address as the local host but a different port, so the two hosts differ only
        // after the colon in the logged host lists.
        m_remote = NetworkObject(NetworkObject::Type::Host, QStringLiteral("remote"), QStringLiteral("127.0.0.1:1"), {}, {}, {},
                                 lab.uid());

        // The directory core is given the test name, the three objects and the two master test
        // plug-ins to load.
        m_directoryCore.reset(new DirectoryCore(QStringLiteral("CorlanMasterTest"), {lab, m_local, m_remote},
                                                {QStringLiteral("test-master-features-letter"),
                                                 QStringLiteral("test-master-features-digit")}));
        auto* configuration = m_directoryCore->core().configuration();
        m_userFolder.reset(new QTemporaryDir);
        // Settings written during a test land in a folder that cleanup deletes.
        configuration->setUserConfigurationDirectory(m_userFolder->path());
        // Shows the local computer, so the list holds two rows and checkLab's count of 2 can hold.
        configuration->setHideLocalComputer(false);
        // LetterDisabled is switched off here, which is why later assertions expect it in no list
        // and in no stop call.
        configuration->setDisabledFeatures({LetterDisabledUid.toString()});
        // Drops the calls logged while the core was being built.
        RecordingFeatureProvider::clearCalls();
    }

    void cleanup()
    {
        m_userFolder.reset();
        m_directoryCore.reset();
    }

    void featureOrder()
    {
        CorlanMaster master;
        // The master builds its window last, without a parent.
        QVERIFY(master.mainWindow() != nullptr);
        QCOMPARE(master.mainWindow()->objectName(), QStringLiteral("MainWindow"));
        QVERIFY(master.mainWindow()->parent() == nullptr);

        QStringList ours;
        const QStringList testNames{QStringLiteral("LetterAction"), QStringLiteral("LetterMode"), QStringLiteral("LetterMeta"),
                                    QStringLiteral("LetterServiceMode"), QStringLiteral("LetterDisabled"),
                                    QStringLiteral("DigitAction"), QStringLiteral("DigitMode"), QStringLiteral("DigitSubMode")};
        // Built-in features also appear in the master's list, so only the test plug-ins' features
        // are compared.
        for (const auto& name : names(master.features())) {
            if (testNames.contains(name)) {
                ours.append(name);
            }
        }
        // Modes first; the digit-led plug-in before the letter-led one, whatever the load order.
        QCOMPARE(ours, (QStringList{QStringLiteral("DigitMode"), QStringLiteral("LetterMode"), QStringLiteral("DigitAction"),
                                    QStringLiteral("LetterAction")}));

        // Once a feature without the Mode flag has been seen, any later mode fails the comparison.
        // This proves all modes come before all other features. Every feature must also carry the
        // Master flag.
        bool modes = true;
        for (const auto& feature : master.features()) {
            QVERIFY(feature.flags().testFlag(Feature::Flag::Master));
            if (!feature.flags().testFlag(Feature::Flag::Mode)) {
                modes = false;
            }
            QCOMPARE(feature.flags().testFlag(Feature::Flag::Mode), modes);
        }

        // Sub-modes are left out of features() and show up only under their parent. In allFeatures
        // they come right after the parent.
        QCOMPARE(names(master.subFeatures(DigitModeUid)), QStringList{QStringLiteral("DigitSubMode")});
        const auto all = names(master.allFeatures());
        QCOMPARE(all.indexOf(QStringLiteral("DigitSubMode")), all.indexOf(QStringLiteral("DigitMode")) + 1);

        // Disabling the parent empties its sub-feature list at once, without building a new
        // master.
        CorlanCore::instance()->configuration()->setDisabledFeatures({DigitModeUid.toString()});
        QVERIFY(master.subFeatures(DigitModeUid).isEmpty());
    }

    void modeToggleAndLocalHost()
    {
        CorlanMaster master;
        const auto& monitoring = CorlanCore::instance()->builtinFeatures()->monitoringMode().monitoringModeFeature();
        const auto* manager = CorlanCore::instance()->featureManager();
        // A fresh master starts in the monitoring mode of the built-in features.
        QCOMPARE(master.currentMode(), monitoring.uid());

        QVERIFY(checkLab(master));
        // Both hosts are selected once the location is ticked.
        QCOMPARE(master.filteredComputerControlInterfaces().size(), 2);

        RecordingFeatureProvider::clearCalls();
        master.runFeature(manager->feature(DigitModeUid));
        QCOMPARE(master.currentMode(), DigitModeUid);

        // Every feature of the master is stopped on both computers, then the mode starts on the
        // one that is not this computer.
        auto calls = startsAndStops();
        QVERIFY(!calls.isEmpty());
        // The mode itself is the last call. The hosts in the stop calls follow the order of the
        // list.
        QCOMPARE(calls.last(), QStringLiteral("Start DigitMode 127.0.0.1:1"));
        for (const auto& call : calls.mid(0, calls.size() - 1)) {
            QVERIFY2(call.startsWith(QLatin1String("Stop ")) && call.endsWith(QLatin1String(" 127.0.0.1,127.0.0.1:1")),
                     qPrintable(call));
        }
        QVERIFY(calls.contains(QStringLiteral("Stop DigitSubMode 127.0.0.1,127.0.0.1:1")));
        QVERIFY(calls.contains(QStringLiteral("Stop LetterAction 127.0.0.1,127.0.0.1:1")));
        // A disabled feature is not stopped either.
        QVERIFY(!calls.contains(QStringLiteral("Stop LetterDisabled 127.0.0.1,127.0.0.1:1")));

        // The same mode again returns to monitoring.
        RecordingFeatureProvider::clearCalls();
        master.runFeature(manager->feature(DigitModeUid));
        QCOMPARE(master.currentMode(), monitoring.uid());

        // A sub-mode, then its parent: back to monitoring as well.
        master.runFeature(manager->feature(DigitSubModeUid));
        QCOMPARE(master.currentMode(), DigitSubModeUid);
        master.runFeature(manager->feature(DigitModeUid));
        QCOMPARE(master.currentMode(), monitoring.uid());

        // Another mode replaces the current one.
        master.runFeature(manager->feature(LetterModeUid));
        QCOMPARE(master.currentMode(), LetterModeUid);
        master.runFeature(manager->feature(DigitModeUid));
        QCOMPARE(master.currentMode(), DigitModeUid);

        // An action stops nothing and leaves the mode.
        RecordingFeatureProvider::clearCalls();
        master.runFeature(manager->feature(LetterActionUid));
        // Exactly one call is expected: the action starts only on the remote host, with no stop
        // before it.
        QCOMPARE(startsAndStops(), QStringList{QStringLiteral("Start LetterAction 127.0.0.1:1")});
        QCOMPARE(master.currentMode(), DigitModeUid);
    }

    void enforcementNeedsConnection()
    {
        // Enforcement has to be on before the master is built.
        CorlanCore::instance()->configuration()->setEnforceSelectedModeForClients(true);
        CorlanMaster master;
        QVERIFY(checkLab(master));

        auto* model = master.computerControlListModel();
        // Row 1 of the list model is given a designated mode that differs from the current
        // monitoring mode.
        const auto index = model->index(1);
        const auto controlInterface = model->computerControlInterface(index);
        QVERIFY(controlInterface);
        controlInterface->setDesignatedModeFeature(DigitModeUid);

        RecordingFeatureProvider::clearCalls();
        master.enforceDesignatedMode(index);
        // Both a valid row and an invalid index are passed. Because the computers never connect,
        // neither may start or stop anything.
        master.enforceDesignatedMode({});
        QVERIFY(startsAndStops().isEmpty());
    }

    void shutdownWithoutComputersReturnsAtOnce()
    {
        CorlanMaster master;
        // No location is ticked, so the master holds no computer interfaces.
        QVERIFY(master.allComputerControlInterfaces().isEmpty());
        QElapsedTimer timer;
        timer.start();
        master.shutdown();
        // Ten seconds is a generous upper bound: the test only checks that shutdown does not wait
        // on computers that are not there.
        QVERIFY(timer.elapsed() < 10000);
    }

private:
    // Ticks the Lab node of the computer tree. It returns false if the model refuses the check
    // state or the list then holds anything other than two rows.
    static bool checkLab(CorlanMaster& master)
    {
        auto* tree = master.computerManager().computerTreeModel();
        if (!tree->setData(find(tree, {QStringLiteral("Lab")}), Qt::Checked, Qt::CheckStateRole)) {
            return false;
        }
        return master.computerControlListModel()->rowCount() == 2;
    }

    // Owns the core that every master in a test reads through CorlanCore::instance().
    std::unique_ptr<DirectoryCore> m_directoryCore;
    std::unique_ptr<QTemporaryDir> m_userFolder;
    // Kept as members so their uids stay available after init.
    NetworkObject m_local;
    NetworkObject m_remote;
};

CORLAN_TEST_MAIN(CorlanMasterTest)

#include "test_corlanmaster.moc"
