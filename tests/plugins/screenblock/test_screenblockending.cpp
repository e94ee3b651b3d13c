#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

#include "CorlanConfiguration.h"
#include "FeatureServerProcess.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "standin/Desktop.h"
#include "standin/Devices.h"
#include "standin/Services.h"

using namespace standin;

namespace
{

// Room for a loaded machine: the undo may wait for a new server's start.
constexpr int Bound = TestEnvironment::ConditionTimeout;
const QUuid ScreenBlockUid(QStringLiteral("ccb535a2-1d24-4cc1-a709-8b47d2b2ac79"));
const QString HidService = QStringLiteral("hidserv");
// The screen saver's time-out: its query and set codes, and the user's value.
constexpr quint32 ScreenSaverQuery = 0x0E;
constexpr quint32 ScreenSaverSet = 0x0F;
constexpr quint32 UserTimeout = 600;
// Whether the display's power saving (DPMS) runs: its query and set codes.
constexpr quint32 PowerSavingQuery = 0x54;
constexpr quint32 PowerSavingSet = 0x56;

XvfbServer* s_xvfb = nullptr;

devices::Device device(const QString& instanceId, const QUuid& setupClass, const QString& name)
{
    devices::Device device;
    device.instanceId = instanceId;
    device.classGuid = setupClass;
    device.friendlyName = name;
    return device;
}

const QList<devices::Device> InputDevices{
    device(QStringLiteral("HID\\VID_046D&PID_C31C\\7&1A2B&0&0000"), devices::KeyboardClass, QStringLiteral("HID Keyboard Device")),
    device(QStringLiteral("HID\\VID_046D&PID_C077\\7&3C4D&0&0000"), devices::MouseClass, QStringLiteral("HID-compliant mouse")),
    device(QStringLiteral("ACPI\\SYN1B7F\\4&5E6F&0"), devices::HidClass, QStringLiteral("Synaptics TouchPad"))};

// The folder where locks write down what they changed.
QString journalFolder()
{
    return QDir(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR")).filePath(QStringLiteral("Labrix/InputLock"));
}

QStringList lockRecords()
{
    return QDir(journalFolder()).entryList({QStringLiteral("*.json")}, QDir::Files);
}

}

// A screen lock with the input devices switched off, through a real server and its worker on a
// private X display, ended in every way but the teacher's unlock: whatever ends it, the devices,
// the input-device service, the user's screen-saver time-out and the display's power saving come
// back.
class ScreenBlockEndingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        m_server = std::make_unique<FeatureServerProcess>([](CorlanConfiguration& configuration) {
            const auto windows = QStringLiteral("Windows");
            configuration.setValue(QStringLiteral("DisableKeyboardDevicesForScreenBlock"), true, windows);
            configuration.setValue(QStringLiteral("DisableMouseDevicesForScreenBlock"), true, windows);
            configuration.setValue(QStringLiteral("DisableTouchDevicesForScreenBlock"), true, windows);
        });
        QVERIFY(m_server->isPrepared());
        QVERIFY(m_folder.isValid());
        // The server and its workers switch the devices of this tree.
        qputenv(devices::DeviceTreeVariable, QFile::encodeName(treePath()));
        // Xvfb offers no DPMS: its switch is a file that the test and its programs share.
        qputenv(desktop::DisplayPowerSavingVariable, QFile::encodeName(m_folder.filePath(QStringLiteral("dpms"))));
    }

    void cleanupTestCase()
    {
        m_server.reset();
        qunsetenv(devices::DeviceTreeVariable);
        qunsetenv(desktop::DisplayPowerSavingVariable);
    }

    // Every case starts from a machine as the user had it, with a server in the user's session.
    void init()
    {
        QVERIFY(testing::writeDeviceTree(treePath(), InputDevices));
        if (services::state(HidService) != services::State::Running) {
            QVERIFY(services::start(HidService));
        }
        QVERIFY(desktop::setSystemParameter(ScreenSaverSet, UserTimeout));
        QVERIFY(desktop::setSystemParameter(PowerSavingSet, 1));
        QDir(journalFolder()).removeRecursively();
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
    }

    void cleanup()
    {
        m_server->stop();
        for (const auto worker : FeatureServerProcess::anyWorkerProcesses(ScreenBlockUid)) {
            ::kill(pid_t(worker), SIGKILL);
        }
    }

    void lockEndsWithItsProcess_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("worker killed") << QStringLiteral("kill worker");
        QTest::newRow("worker terminated") << QStringLiteral("terminate worker");
        QTest::newRow("server terminated") << QStringLiteral("terminate server");
        QTest::newRow("server killed, then started again") << QStringLiteral("kill server");
        QTest::newRow("worker and server killed, then the server started again") << QStringLiteral("kill both");
    }

    void lockEndsWithItsProcess()
    {
        QFETCH(QString, end);

        const auto worker = lock();
        QVERIFY(worker > 0);

        if (end == QLatin1String("kill worker")) {
            QCOMPARE(::kill(pid_t(worker), SIGKILL), 0);
        } else if (end == QLatin1String("terminate worker")) {
            QCOMPARE(::kill(pid_t(worker), SIGTERM), 0);
        } else if (end == QLatin1String("terminate server")) {
            m_server->stop();
        } else if (end == QLatin1String("kill server")) {
            m_server->kill();
            QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        } else {
            // Neither may undo it: the stopped server cannot see its worker go.
            QCOMPARE(::kill(pid_t(m_server->processId()), SIGSTOP), 0);
            QCOMPARE(::kill(pid_t(worker), SIGKILL), 0);
            m_server->kill();
            QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(worker), 0) != 0, Bound);
            QVERIFY(!isRestored());
            QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        }

        QTRY_VERIFY2_WITH_TIMEOUT(isRestored(), qPrintable(machineState()), Bound);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(worker), 0) != 0, Bound);
    }

    // The teacher's unlock reaches a computer whose lock has no worker any more.
    void unlockUndoesLockWithoutWorker()
    {
        leaveAbandonedLock();

        const auto run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"), QStringLiteral("ScreenBlock")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_VERIFY2_WITH_TIMEOUT(isRestored(), qPrintable(machineState()), Bound);
        QVERIFY(FeatureServerProcess::anyWorkerProcesses(ScreenBlockUid).isEmpty());
    }

    // A lock after one that left the screen saver off keeps the user's time-out, not the 0.
    void lockAfterAbandonedLockKeepsUserTimeout()
    {
        leaveAbandonedLock();

        lockAndUnlock();
    }

    // A lock after one whose worker was killed finds the power saving as the user had it, and
    // gives it back so after its unlock.
    void lockAfterKilledLockKeepsPowerSaving()
    {
        const auto killed = lock();
        QVERIFY(killed > 0);
        QCOMPARE(::kill(pid_t(killed), SIGKILL), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(isRestored(), qPrintable(machineState()), Bound);

        lockAndUnlock();
    }

    // The session's X server is restarted under a lock: the undo gives the devices back but
    // leaves the new server's screen saver and power saving as they are, whatever the old
    // server's were.
    void displayRestartedUnderLockKeepsNewServersSettings()
    {
        constexpr quint32 NewServersTimeout = 1200;
        const auto worker = lock();
        QVERIFY(worker > 0);

        // Nothing may undo the lock before the new X server is there.
        QCOMPARE(::kill(pid_t(m_server->processId()), SIGSTOP), 0);
        QCOMPARE(::kill(pid_t(worker), SIGSTOP), 0);
        if (!s_xvfb->restart()) {
            QSKIP("the display number was taken by another X server meanwhile");
        }
        QCOMPARE(::kill(pid_t(worker), SIGKILL), 0);
        m_server->kill();
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(worker), 0) != 0, Bound);
        QVERIFY(desktop::setSystemParameter(ScreenSaverSet, NewServersTimeout));
        QVERIFY(desktop::setSystemParameter(PowerSavingSet, 0));
        QCOMPARE(lockRecords().size(), 1);

        // The server undoes what ended processes left, as it starts.
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        QTRY_VERIFY_WITH_TIMEOUT(lockRecords().isEmpty() && devicesAndServiceRestored(), Bound);
        QCOMPARE(desktop::querySystemParameter(ScreenSaverQuery).value_or(0), NewServersTimeout);
        QCOMPARE(desktop::querySystemParameter(PowerSavingQuery).value_or(2), 0u);
    }

private:
    // A lock and the teacher's unlock, after which the machine is as the user had it.
    void lockAndUnlock()
    {
        const auto worker = lock();
        QVERIFY(worker > 0);
        const auto run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"), QStringLiteral("ScreenBlock")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(worker), 0) != 0, Bound);
        QTRY_VERIFY2_WITH_TIMEOUT(isRestored(), qPrintable(machineState()), Bound);
    }

    QString treePath() const
    {
        return m_folder.filePath(QStringLiteral("devices.json"));
    }

    // Locks through the command line; the worker once the devices are off, the input-device
    // service stopped, the screen saver off and the lock written down; 0 when that did not come.
    qint64 lock()
    {
        const auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("ScreenBlock")});
        if (run.output.trimmed() != QLatin1String("[OK]")) {
            qWarning() << "start answered" << run.output;
            return 0;
        }
        const auto locked = [this]() {
            const auto tree = testing::readDeviceTree(treePath());
            return m_server->workerProcesses(ScreenBlockUid).size() == 1 &&
                   std::none_of(tree.cbegin(), tree.cend(), [](const devices::Device& node) { return node.enabled; }) &&
                   services::state(HidService) == services::State::Stopped &&
                   desktop::querySystemParameter(ScreenSaverQuery) == quint32(0) &&
                   desktop::querySystemParameter(PowerSavingQuery) == quint32(0) && lockRecords().size() == 1;
        };
        if (!QTest::qWaitFor(locked, Bound)) {
            qWarning() << "not locked: workers" << m_server->workerProcesses(ScreenBlockUid) << "records" << lockRecords()
                       << "screen saver" << desktop::querySystemParameter(ScreenSaverQuery).value_or(0) << "power saving"
                       << desktop::querySystemParameter(PowerSavingQuery).value_or(2);
            return 0;
        }
        return m_server->workerProcesses(ScreenBlockUid).constFirst();
    }

    bool devicesAndServiceRestored() const
    {
        const auto tree = testing::readDeviceTree(treePath());
        return tree.size() == InputDevices.size() &&
               std::all_of(tree.cbegin(), tree.cend(), [](const devices::Device& node) { return node.enabled; }) &&
               services::state(HidService) == services::State::Running;
    }

    // What a failed wait for the restored machine reports.
    QString machineState() const
    {
        const auto tree = testing::readDeviceTree(treePath());
        return QStringLiteral("server %7, devices enabled %1 of %2, input-device service %3, records %4, screen saver %5, power saving %6")
            .arg(std::count_if(tree.cbegin(), tree.cend(), [](const devices::Device& node) { return node.enabled; }))
            .arg(tree.size())
            .arg(int(services::state(HidService).value_or(services::State::Stopped)))
            .arg(lockRecords().join(QLatin1Char(',')))
            .arg(desktop::querySystemParameter(ScreenSaverQuery).value_or(0))
            .arg(desktop::querySystemParameter(PowerSavingQuery).value_or(2))
            .arg(m_server->processId() > 0 ? QStringLiteral("running") : QStringLiteral("ended"));
    }

    bool isRestored() const
    {
        return devicesAndServiceRestored() && lockRecords().isEmpty() &&
               desktop::querySystemParameter(ScreenSaverQuery) == UserTimeout &&
               desktop::querySystemParameter(PowerSavingQuery) == quint32(1);
    }

    // The machine as a lock leaves it whose process ended without a trace but its record: the
    // devices off, the input-device service stopped, the screen saver and the power saving off.
    void leaveAbandonedLock()
    {
        auto tree = InputDevices;
        QJsonArray devices;
        for (auto& node : tree) {
            node.enabled = false;
            devices.append(QJsonObject{{QStringLiteral("instanceId"), node.instanceId}, {QStringLiteral("name"), node.friendlyName}});
        }
        QVERIFY(testing::writeDeviceTree(treePath(), tree));
        QVERIFY(services::stop(HidService));
        QVERIFY(desktop::setSystemParameter(ScreenSaverSet, 0));
        QVERIFY(desktop::setSystemParameter(PowerSavingSet, 0));

        const QJsonObject record{
            {QStringLiteral("pid"), 999999},
            {QStringLiteral("devices"), devices},
            {QStringLiteral("savedPowerScheme"), QString()},
            {QStringLiteral("hidServiceStopped"), true},
            {QStringLiteral("screenSaver"),
             QJsonArray{QJsonObject{{QStringLiteral("set"), qint64(ScreenSaverSet)}, {QStringLiteral("value"), qint64(UserTimeout)}},
                        QJsonObject{{QStringLiteral("set"), qint64(PowerSavingSet)}, {QStringLiteral("value"), 1}}}},
            {QStringLiteral("display"), qEnvironmentVariable("DISPLAY")}};
        QVERIFY(QDir().mkpath(journalFolder()));
        QSaveFile file(QDir(journalFolder()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QJsonDocument(record).toJson()) > 0);
        QVERIFY(file.commit());
        QVERIFY(!isRestored());
    }

    QTemporaryDir m_folder;
    std::unique_ptr<FeatureServerProcess> m_server;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer xvfb(1280, 800);
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // The test itself keeps no connection to the display, which one case replaces.
    QCoreApplication app(argc, argv);
    ScreenBlockEndingTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_screenblockending.moc"
