/*
 * Tests the worker side of the screen-block plugin inside the test process. A TestPlatform records
 * each platform operation the plugin calls, in order. initTestCase copies the built plugin into a
 * plugin folder and takes that folder's platform. Each case clears the recorded calls before the
 * step it measures, so counts and orders reflect only that step. Feature messages with command 0
 * start a lock and command 1 stops it; the lock shows up as top-level LockWidget windows.
 */
#include <QApplication>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FeatureTestMaster.h"
#include "LockWidget.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{

const Feature::Uid ScreenBlockUid(QStringLiteral("ccb535a2-1d24-4cc1-a709-8b47d2b2ac79"));
const Feature::Uid InputDevicesLockUid(QStringLiteral("e4a77879-e544-4fec-bc18-e534f33b934c"));

// Accepts every reply and drops it, since the cases check only the widgets and platform calls, not
// the replies.
class Worker : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage& reply) override
    {
        Q_UNUSED(reply)
        return true;
    }
};

// Counts lock windows by checking every top-level widget with qobject_cast, which returns null for
// widgets that are not LockWidgets.
QList<LockWidget*> lockWidgets()
{
    QList<LockWidget*> widgets;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* lock = qobject_cast<LockWidget*>(widget)) {
            widgets.append(lock);
        }
    }
    return widgets;
}

}

// The lock's worker side and its start-up step in the service, over the test platform.
class ScreenBlockWorkerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        QVERIFY(FeatureTestSupport::copyBuiltPlugin(m_plugins->path(), QStringLiteral("screenblock")));
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        m_plugins.reset();
    }

    void workerHoldsOneLockUntilStopped_data()
    {
        QTest::addColumn<Feature::Uid>("featureUid");
        QTest::newRow("screen lock") << ScreenBlockUid;
        QTest::newRow("input lock") << InputDevicesLockUid;
    }

    void workerHoldsOneLockUntilStopped()
    {
        QFETCH(Feature::Uid, featureUid);

        // Built as the Worker component, so the plugin handles the messages as a worker would.
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Worker, QStringLiteral("ScreenBlockWorkerTest"));
        auto* plugin = FeatureTestSupport::provider(core, featureUid);
        QVERIFY(plugin);
        // Clears what building the core recorded, so the counts below come only from the messages.
        m_platform->clearCalls();
        Worker worker;

        QVERIFY(plugin->handleFeatureMessage(worker, FeatureMessage(featureUid, 0)));
        // A second start is still accepted, but the checks below require one widget and one call
        // of each disable operation: the lock is not stacked.
        QVERIFY(plugin->handleFeatureMessage(worker, FeatureMessage(featureUid, 0)));
        QCOMPARE(lockWidgets().size(), 1);
        QCOMPARE(m_platform->callsOf(QStringLiteral("disableScreenSaver")).size(), 1);
        QCOMPARE(m_platform->callsOf(QStringLiteral("disableInputDevices")).size(), 1);
        // The screen saver goes before the lock comes.
        QVERIFY(m_platform->operations().indexOf(QStringLiteral("disableScreenSaver")) <
                m_platform->operations().indexOf(QStringLiteral("disableInputDevices")));

        // Neither another feature's message nor an unknown command touches the lock.
        QVERIFY(!plugin->handleFeatureMessage(worker, FeatureMessage(Feature::Uid::createUuid(), 1)));
        // Command 7 is neither start nor stop; the plugin rejects it and leaves the lock as it is.
        QVERIFY(!plugin->handleFeatureMessage(worker, FeatureMessage(featureUid, 7)));
        QCOMPARE(lockWidgets().size(), 1);

        QVERIFY(plugin->handleFeatureMessage(worker, FeatureMessage(featureUid, 1)));
        QVERIFY(lockWidgets().isEmpty());
        const auto operations = m_platform->operations();
        // indexOf returns -1 for a missing entry, so this check keeps the ordering test below from
        // passing when enableInputDevices never ran.
        QVERIFY(operations.indexOf(QStringLiteral("enableInputDevices")) >= 0);
        QVERIFY(operations.indexOf(QStringLiteral("enableInputDevices")) <
                operations.indexOf(QStringLiteral("restoreScreenSaverSettings")));
        // The quit the stop asked for ends no test: there is no event loop to end.
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
    }

    void serviceEnablesInputDevicesOnceAtStart_data()
    {
        QTest::addColumn<CorlanCore::Component>("component");
        QTest::addColumn<int>("enabled");
        // Only the Service component enables the input devices as it is built; a Server core makes
        // no such call.
        QTest::newRow("service") << CorlanCore::Component::Service << 1;
        QTest::newRow("server") << CorlanCore::Component::Server << 0;
    }

    void serviceEnablesInputDevicesOnceAtStart()
    {
        QFETCH(CorlanCore::Component, component);
        QFETCH(int, enabled);

        // Cleared before the core is built, so only construction's calls are counted.
        m_platform->clearCalls();
        CorlanCore core(QCoreApplication::instance(), component, QStringLiteral("ScreenBlockWorkerTest"));
        QCOMPARE(m_platform->callsOf(QStringLiteral("enableInputDevices")).size(), enabled);
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    // Taken from m_plugins in initTestCase; it is used only while m_plugins is alive.
    TestPlatform* m_platform{nullptr};
};

CORLAN_TEST_MAIN(ScreenBlockWorkerTest)

#include "test_screenblockworker.moc"
