/*
 * Drives the input lock of WindowsInputDeviceFunctions and checks its effects: input held back on
 * an X server when the driver setting is on, the HID service stopped and started, a custom power
 * scheme copied from the active one and removed again, configured devices switched off and back
 * on, and a journal that lets a lock left behind by a killed process be undone later. Calls made
 * in this process are read back from the recorded facilities. Calls made by the helper program and
 * the service program are read from a shared device-tree file and an action log named through
 * environment variables. The helper also runs the driver check against an installer script placed
 * beside a copy of it.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "InputLockJournal.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsInputDeviceFunctions.h"
#include "XvfbServer.h"
#include "standin/Devices.h"
#include "standin/InputFilter.h"
#include "standin/Testing.h"
// Last: the X headers define macros (None, Status, ...) that clash with names above.
#include "XInputClient.h"

using namespace standin;

namespace
{

// These identifiers are compared as text only: the saved and custom schemes, and the setting group
// and settings that the lock writes.
const QString Balanced = QStringLiteral("381b4222-f694-41f0-9685-ff5bb260df2e");
const QString Custom = QStringLiteral("2699bf3e-30c6-4c74-914a-47d4504203f6");
const QString ButtonsGroup = QStringLiteral("4f971e89-eebd-4455-a8de-9e59040e7347");
const QString PowerButton = QStringLiteral("7648efa3-dd9c-4e3e-b566-50f929386280");
const QString SleepButton = QStringLiteral("96996bc0-ad50-47ec-923b-6f41874dd9eb");

// One line as the scheme query prints it, with the given identifier after the colon; the label in
// parentheses stays the same for every scheme.
QByteArray activeSchemeOutput(const QString& scheme)
{
    return QStringLiteral("Power Scheme GUID: %1  (Balanced)\r\n").arg(scheme).toUtf8();
}

// The powercfg runs a lock makes, in order: drop any custom scheme left over, copy the saved
// scheme into it, set the power and sleep button values to 0 on AC and DC, then activate it.
QList<QStringList> lockRuns(const QString& saved)
{
    return {{QStringLiteral("/delete"), Custom},
            {QStringLiteral("/duplicatescheme"), saved, Custom},
            {QStringLiteral("/setacvalueindex"), Custom, ButtonsGroup, PowerButton, QStringLiteral("0")},
            {QStringLiteral("/setdcvalueindex"), Custom, ButtonsGroup, PowerButton, QStringLiteral("0")},
            {QStringLiteral("/setacvalueindex"), Custom, ButtonsGroup, SleepButton, QStringLiteral("0")},
            {QStringLiteral("/setdcvalueindex"), Custom, ButtonsGroup, SleepButton, QStringLiteral("0")},
            {QStringLiteral("/setactive"), Custom}};
}

// An unlock first reactivates the saved scheme, then deletes the custom one.
QList<QStringList> restoreRuns(const QString& saved)
{
    return {{QStringLiteral("/setactive"), saved}, {QStringLiteral("/delete"), Custom}};
}

// The single scheme query a lock starts with when the custom scheme setting is on.
const QList<QStringList> QueryRun{{QStringLiteral("/getactivescheme")}};

// Only powercfg runs, without the program name, so other commands in the power facility are
// ignored.
QList<QStringList> powercfgRuns()
{
    QList<QStringList> runs;
    for (const auto& call : testing::calls(testing::Facility::Power)) {
        if (call.operation == QLatin1String("run") && call.arguments.value(0) == QLatin1String("powercfg")) {
            runs.append(call.arguments.mid(1));
        }
    }
    return runs;
}

// Each recorded call of one facility as operation and arguments, for example "stop hidserv".
QStringList callTexts(testing::Facility facility)
{
    QStringList result;
    for (const auto& call : testing::calls(facility)) {
        result.append(call.operation + QLatin1Char(' ') + call.arguments.join(QLatin1Char(' ')));
    }
    return result;
}

devices::Device device(const QString& instanceId, const QUuid& setupClass, const QString& name)
{
    devices::Device device;
    device.instanceId = instanceId;
    device.classGuid = setupClass;
    device.friendlyName = name;
    return device;
}

// Keyboard is switched by the keyboard setting; Touchpad, a HID-class node, is switched by the
// touch setting that the default settings turn on.
const auto Keyboard = device(QStringLiteral("HID\\VID_046D&PID_C31C\\7&1&0&KBD"), devices::KeyboardClass,
                             QStringLiteral("HID Keyboard Device"));
const auto Touchpad = device(QStringLiteral("HID\\VID_06CB&PID_CD8B&COL01\\5&1&0"), devices::HidClass,
                             QStringLiteral("HID-compliant touch pad"));

// Entries written by other processes, in the same text form as callTexts; a powercfg run appears
// as "run powercfg" followed by its arguments.
QStringList actionLogLines(const QString& path)
{
    QStringList lines;
    for (const auto& entry : testing::actionLog(path)) {
        lines.append(entry.value(QStringLiteral("operation")).toString() + QLatin1Char(' ') +
                     entry.value(QStringLiteral("arguments")).toStringList().join(QLatin1Char(' ')));
    }
    return lines;
}

// The helper says when its lock is complete.
bool waitUntilLocked(QProcess& locker)
{
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    // Output is collected across reads because the word can arrive in pieces; the loop ends on the
    // word, on the helper ending, or after 30 seconds.
    while (!output.contains("locked") && locker.state() == QProcess::Running && timer.elapsed() < 30000) {
        locker.waitForReadyRead(100);
        output += locker.readAllStandardOutput();
    }
    // True only while the helper still runs, so a helper that printed the word and then ended
    // counts as a failure.
    return output.contains("locked") && locker.state() == QProcess::Running;
}

void setDefaultSettings()
{
    Win32PlatformConfiguration configuration;
    // Only the test under its own X server holds input back.
    configuration.setUseInterceptionDriver(false);
    // The defaults: custom power scheme on, and only touch devices switched.
    configuration.setUseCustomPowerSchemeForScreenBlock(true);
    configuration.setDisableTouchDevicesForScreenBlock(true);
    configuration.setDisableKeyboardDevicesForScreenBlock(false);
    configuration.setDisableMouseDevicesForScreenBlock(false);
}

}

class InputLockTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Only the test's own X server is ever locked.
        qunsetenv("DISPLAY");
    }

    void init()
    {
        setDefaultSettings();
        testing::reset();
        // Each test starts with the HID service running, both devices present and the scheme query
        // answering with Balanced.
        testing::setServiceState(QStringLiteral("hidserv"), services::State::Running);
        testing::setDevices({Keyboard, Touchpad});
        testing::setCommandResult(QStringLiteral("powercfg"), {QStringLiteral("/getactivescheme")},
                                  {0, activeSchemeOutput(Balanced)});
    }

    void cleanup()
    {
        testing::clearDevices();
        // Journals left by one test would otherwise be found by the next, and the abandoned-lock
        // counts below depend on there being none.
        QDir(InputLockJournal::directory()).removeRecursively();
    }

    void lockHoldsBackKeysAndClicks()
    {
        XvfbServer xvfb;
        CORLAN_REQUIRE_XVFB(xvfb);
        // Exported so that the client and the lock both connect to this X server.
        xvfb.exportToEnvironment();
        XInputClient client;
        QVERIFY(client.isOpen());
        Win32PlatformConfiguration().setUseInterceptionDriver(true);

        // A baseline before the lock: one key press and one click arrive, so the zero counts later
        // come from the lock and not from lost events.
        client.tap(XK_a);
        client.click();
        auto events = client.collect(300);
        QCOMPARE(XInputClient::count(events, KeyPress), 1);
        QCOMPARE(XInputClient::count(events, ButtonPress), 1);

        WindowsInputDeviceFunctions functions;
        functions.disableInputDevices();
        QVERIFY(functions.areInputDevicesDisabled());
        QCOMPARE(testing::inputFilterContextCount(), 1);
        // A second lock changes nothing.
        functions.disableInputDevices();
        // The context count stays at one, so the second call added no filter.
        QCOMPARE(testing::inputFilterContextCount(), 1);

        client.tap(XK_a);
        client.tap(XK_Tab);
        client.click();
        // No press of any kind, Tab included, reaches the client within half a second.
        events = client.collect(500);
        QCOMPARE(XInputClient::count(events, KeyPress), 0);
        QCOMPARE(XInputClient::count(events, ButtonPress), 0);

        functions.enableInputDevices();
        QVERIFY(!functions.areInputDevicesDisabled());
        QCOMPARE(testing::inputFilterContextCount(), 0);
        client.tap(XK_b);
        client.click();
        events = client.collect(500);
        // Counting only the keycode of b makes sure it is the new key and not an earlier one let
        // through late.
        QCOMPARE(XInputClient::count(events, KeyPress, client.keycode(XK_b)), 1);
        QCOMPARE(XInputClient::count(events, ButtonPress), 1);

        // Under the default settings the lock queries the scheme, switches to the custom one, and
        // the unlock restores Balanced.
        QCOMPARE(powercfgRuns(), QueryRun + lockRuns(Balanced) + restoreRuns(Balanced));
        QCOMPARE(callTexts(testing::Facility::Services), (QStringList{QStringLiteral("stop hidserv"), QStringLiteral("start hidserv")}));
        // The touchpad (the default settings: touch devices only) went off and came back.
        QCOMPARE(callTexts(testing::Facility::Devices),
                 (QStringList{QStringLiteral("disable ") + Touchpad.instanceId, QStringLiteral("enable ") + Touchpad.instanceId}));
        // Nothing of the lock is left to undo.
        QVERIFY(QDir(InputLockJournal::directory()).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());
    }

    // The student holds a menu open (another client's grab) when the lock comes: the lock takes
    // keyboard and pointer the moment the menu lets go, not never.
    void lockTakesTheInputWhenAnotherGrabEnds()
    {
        XvfbServer xvfb;
        CORLAN_REQUIRE_XVFB(xvfb);
        xvfb.exportToEnvironment();
        Win32PlatformConfiguration().setUseInterceptionDriver(true);

        // A second connection takes both grabs, as a client with an open menu would, before the
        // lock comes.
        auto* menu = XOpenDisplay(nullptr);
        QVERIFY(menu != nullptr);
        const auto root = DefaultRootWindow(menu);
        QCOMPARE(XGrabKeyboard(menu, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
        QCOMPARE(XGrabPointer(menu, root, False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime), GrabSuccess);

        WindowsInputDeviceFunctions functions;
        functions.disableInputDevices();
        QVERIFY(functions.areInputDevicesDisabled());
        // The filter context exists at once, even while the other client still holds the grabs.
        QCOMPARE(testing::inputFilterContextCount(), 1);

        XUngrabKeyboard(menu, CurrentTime);
        XUngrabPointer(menu, CurrentTime);
        XSync(menu, False);
        // Tries a grab from the menu's connection. Success means the lock does not hold it yet, so
        // the grab is released at once to leave the way free; AlreadyGrabbed means another client
        // holds it.
        const auto held = [menu, root](bool keyboard) {
            const auto result = keyboard ? XGrabKeyboard(menu, root, False, GrabModeAsync, GrabModeAsync, CurrentTime)
                                         : XGrabPointer(menu, root, False, 0, GrabModeAsync, GrabModeAsync, 0, 0,
                                                        CurrentTime);
            if (result == GrabSuccess) {
                keyboard ? XUngrabKeyboard(menu, CurrentTime) : XUngrabPointer(menu, CurrentTime);
                XSync(menu, False);
            }
            return result == AlreadyGrabbed;
        };
        // Retried until both the keyboard and the pointer are held or the timeout passes.
        QTRY_VERIFY_WITH_TIMEOUT(held(true) && held(false), TestEnvironment::ConditionTimeout);

        functions.enableInputDevices();
        QCOMPARE(testing::inputFilterContextCount(), 0);
        // After the unlock, both grabs succeed again from the menu connection.
        QVERIFY(!held(true));
        QVERIFY(!held(false));
        XCloseDisplay(menu);
    }

    void powerScheme_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("useCustomScheme");
        QTest::addColumn<bool>("changed");

        QTest::newRow("another scheme active") << activeSchemeOutput(Balanced) << true << true;
        // A custom scheme already active, a line with no colon, or a line naming no scheme leaves
        // the power settings alone; with the setting off, not even the query runs.
        QTest::newRow("custom scheme already active") << activeSchemeOutput(Custom) << true << false;
        QTest::newRow("output without a colon") << QByteArray("Power Scheme GUID unknown\r\n") << true << false;
        QTest::newRow("no scheme in the output") << QByteArray("Power Scheme GUID: (none)") << true << false;
        QTest::newRow("setting off") << activeSchemeOutput(Balanced) << false << false;
    }

    void powerScheme()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, useCustomScheme);
        QFETCH(bool, changed);

        Win32PlatformConfiguration().setUseCustomPowerSchemeForScreenBlock(useCustomScheme);
        testing::setCommandResult(QStringLiteral("powercfg"), {QStringLiteral("/getactivescheme")}, {0, output});

        WindowsInputDeviceFunctions functions;
        functions.disableInputDevices();
        functions.enableInputDevices();

        // The query runs whenever the setting is on; the lock and restore runs follow only when
        // the scheme was changed.
        const auto query = useCustomScheme ? QueryRun : QList<QStringList>{};
        QCOMPARE(powercfgRuns(), changed ? query + lockRuns(Balanced) + restoreRuns(Balanced) : query);
    }

    void unlockWithoutLock()
    {
        // Keyboard switching is turned on besides the default touch switching.
        Win32PlatformConfiguration().setDisableKeyboardDevicesForScreenBlock(true);
        WindowsInputDeviceFunctions functions;
        // An unlock with no lock before it touches neither the power scheme nor the HID service,
        // yet still switches on the devices of the current settings, keyboard then touchpad.
        functions.enableInputDevices();

        QCOMPARE(powercfgRuns(), QList<QStringList>{});
        QCOMPARE(callTexts(testing::Facility::Services), QStringList{});
        QCOMPARE(callTexts(testing::Facility::Devices),
                 (QStringList{QStringLiteral("enable ") + Keyboard.instanceId, QStringLiteral("enable ") + Touchpad.instanceId}));
    }

    void lockUnlockLockAgain()
    {
        WindowsInputDeviceFunctions functions;
        functions.disableInputDevices();
        functions.enableInputDevices();
        // The HID service was sampled once, as running: the second lock stops it again.
        testing::clearCalls();
        // The second lock is compared alone, because the calls of the first cycle were cleared.
        functions.disableInputDevices();
        QCOMPARE(powercfgRuns(), QueryRun + lockRuns(Balanced));
        QCOMPARE(callTexts(testing::Facility::Services), QStringList{QStringLiteral("stop hidserv")});
        testing::clearCalls();
    }

    void destructionUnlocks()
    {
        {
            // Leaving the scope destroys the locked object; since the lock's calls were cleared,
            // only the calls of that destruction remain.
            WindowsInputDeviceFunctions functions;
            functions.disableInputDevices();
            testing::clearCalls();
        }
        // The destruction undoes the lock: saved scheme back, custom scheme deleted, HID service
        // started.
        QCOMPARE(powercfgRuns(), restoreRuns(Balanced));
        QCOMPARE(callTexts(testing::Facility::Services), QStringList{QStringLiteral("start hidserv")});
    }

    void devicesOfEarlierSettingsComeBack()
    {
        Win32PlatformConfiguration().setDisableKeyboardDevicesForScreenBlock(true);
        WindowsInputDeviceFunctions functions;
        functions.disableInputDevices();
        // Both settings are turned off between lock and unlock, yet the unlock still switches on
        // the keyboard and touchpad that the lock switched off.
        Win32PlatformConfiguration().setDisableKeyboardDevicesForScreenBlock(false);
        Win32PlatformConfiguration().setDisableTouchDevicesForScreenBlock(false);
        functions.enableInputDevices();

        QCOMPARE(callTexts(testing::Facility::Devices),
                 (QStringList{QStringLiteral("disable ") + Keyboard.instanceId, QStringLiteral("disable ") + Touchpad.instanceId,
                              QStringLiteral("enable ") + Keyboard.instanceId, QStringLiteral("enable ") + Touchpad.instanceId}));
    }

    void killedLockIsUndone_data()
    {
        QTest::addColumn<QString>("undoneBy");
        QTest::newRow("unlock in another process") << QStringLiteral("unlock");
        QTest::newRow("service start") << QStringLiteral("service");
    }

    // A lock whose process is killed leaves devices off, the HID service stopped and the custom
    // scheme active; the next unlock anywhere, or the next service start, gives all of it back.
    void killedLockIsUndone()
    {
        QFETCH(QString, undoneBy);

        QTemporaryDir folder;
        // The device tree lives in a file named by an environment variable, so the helper, this
        // process and the service program all see the same nodes; the action log collects what
        // they do.
        const auto tree = folder.filePath(QStringLiteral("devices.json"));
        const auto actions = folder.filePath(QStringLiteral("actions.log"));
        QVERIFY(testing::writeDeviceTree(tree, {Keyboard, Touchpad}));
        qputenv(devices::DeviceTreeVariable, tree.toUtf8());
        qputenv(testing::ActionLogVariable, actions.toUtf8());
        qunsetenv(services::serviceMarkerVariable());
        // Unsets both variables on every way out of the test, including a failed check.
        const auto restore = qScopeGuard([&]() {
            qunsetenv(devices::DeviceTreeVariable);
            qunsetenv(testing::ActionLogVariable);
        });

        QProcess locker;
        locker.setProgram(QStringLiteral(INPUT_LOCK_HELPER));
        locker.setArguments({QStringLiteral("lock"), QString::fromUtf8(activeSchemeOutput(Balanced)), QStringLiteral("keyboard")});
        locker.start();
        QVERIFY(locker.waitForStarted());
        QVERIFY(waitUntilLocked(locker));
        QCOMPARE(locker.state(), QProcess::Running);

        // While the helper holds the lock, both nodes are off in the shared tree and exactly one
        // journal exists.
        for (const auto& node : testing::readDeviceTree(tree)) {
            QVERIFY2(!node.enabled, qPrintable(node.instanceId));
        }
        QCOMPARE(QDir(InputLockJournal::directory()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 1);
        // The lock's own actions, skipped when the undo actions are picked out below.
        const auto lockActions = actionLogLines(actions);

        // Killed, the helper runs no unlock, so the journal, the devices, the service and the
        // scheme stay as the lock left them.
        locker.kill();
        QVERIFY(locker.waitForFinished());

        if (undoneBy == QLatin1String("unlock")) {
            QProcess unlocker;
            unlocker.start(QStringLiteral(INPUT_LOCK_HELPER), {QStringLiteral("unlock")});
            QVERIFY(unlocker.waitForFinished(30000));
            QCOMPARE(unlocker.exitCode(), 0);
        } else {
            // Not started by the service manager, the service program ends at once, but only
            // after the start-up steps.
            const auto result = TestProgram::run(QStringLiteral("corlan-service"), {});
            QVERIFY(result.finished);
            QCOMPARE(result.exitCode, 255);
        }

        for (const auto& node : testing::readDeviceTree(tree)) {
            QVERIFY2(node.enabled, qPrintable(node.instanceId));
        }
        // Only the actions after the lock's own are kept; each undo step must be among them, and
        // the saved scheme must be activated exactly once.
        const auto undoActions = actionLogLines(actions).mid(lockActions.size());
        QVERIFY2(undoActions.contains(QStringLiteral("start hidserv")), qPrintable(undoActions.join(QLatin1Char('\n'))));
        QVERIFY(undoActions.contains(QStringLiteral("run powercfg /setactive ") + Balanced));
        QVERIFY(undoActions.contains(QStringLiteral("run powercfg /delete ") + Custom));
        QVERIFY(undoActions.contains(QStringLiteral("enable ") + Keyboard.instanceId));
        QVERIFY(undoActions.contains(QStringLiteral("enable ") + Touchpad.instanceId));
        QCOMPARE(undoActions.count(QStringLiteral("run powercfg /setactive ") + Balanced), 1);
        QVERIFY(QDir(InputLockJournal::directory()).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());

        // Undone once: a further unlock finds nothing of it.
        QProcess again;
        again.start(QStringLiteral(INPUT_LOCK_HELPER), {QStringLiteral("unlock")});
        QVERIFY(again.waitForFinished(30000));
        // Nothing after the first undo starts hidserv again.
        QVERIFY(!actionLogLines(actions).mid(lockActions.size() + undoActions.size()).contains(QStringLiteral("start hidserv")));
    }

    void liveLockIsLeftAlone()
    {
        // The HID service the killed lock stopped, as this process's script has it.
        testing::setServiceState(QStringLiteral("hidserv"), services::State::Stopped);
        QTemporaryDir folder;
        const auto tree = folder.filePath(QStringLiteral("devices.json"));
        QVERIFY(testing::writeDeviceTree(tree, {Keyboard, Touchpad}));
        qputenv(devices::DeviceTreeVariable, tree.toUtf8());
        const auto restore = qScopeGuard([&]() { qunsetenv(devices::DeviceTreeVariable); });

        QProcess locker;
        locker.start(QStringLiteral(INPUT_LOCK_HELPER), {QStringLiteral("lock"), QString::fromUtf8(activeSchemeOutput(Balanced))});
        QVERIFY(locker.waitForStarted());
        QVERIFY(waitUntilLocked(locker));

        // Another process's lock is its own to undo while it runs.
        QCOMPARE(WindowsInputDeviceFunctions::undoAbandonedLocks(), 0);
        QCOMPARE(QDir(InputLockJournal::directory()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 1);

        locker.kill();
        QVERIFY(locker.waitForFinished());
        // Once the helper is dead, its lock counts as abandoned and is undone here; a second pass
        // finds none.
        QCOMPARE(WindowsInputDeviceFunctions::undoAbandonedLocks(), 1);
        QCOMPARE(WindowsInputDeviceFunctions::undoAbandonedLocks(), 0);
    }

    void driverCheck_data()
    {
        QTest::addColumn<bool>("multiSession");
        QTest::addColumn<bool>("useDriver");
        QTest::addColumn<bool>("driverPresent");
        QTest::addColumn<int>("installerExitCode");
        QTest::addColumn<QStringList>("runs");

        const QStringList none;
        const QStringList install{QStringLiteral("/install")};
        const QStringList uninstall{QStringLiteral("/uninstall")};
        // Multi-session uninstalls whatever the driver setting or presence; a failed installation,
        // exit code 1, is followed by an uninstall.
        QTest::newRow("multi-session") << true << true << false << 0 << uninstall;
        QTest::newRow("multi-session without the driver setting") << true << false << true << 0 << uninstall;
        QTest::newRow("driver not wanted") << false << false << false << 0 << none;
        QTest::newRow("driver missing") << false << true << false << 0 << install;
        QTest::newRow("failed installation") << false << true << false << 1 << install + uninstall;
        QTest::newRow("driver present") << false << true << true << 0 << none;
    }

    void driverCheck()
    {
        QFETCH(bool, multiSession);
        QFETCH(bool, useDriver);
        QFETCH(bool, driverPresent);
        QFETCH(int, installerExitCode);
        QFETCH(QStringList, runs);

        // The installer lies beside the program that runs the step.
        QTemporaryDir application;
        const auto program = application.filePath(QStringLiteral("corlan-test-inputlock"));
        QVERIFY(QFile::copy(QStringLiteral(INPUT_LOCK_HELPER), program));
        QVERIFY(QDir(application.path()).mkdir(QStringLiteral("interception")));
        const auto installer = application.filePath(QStringLiteral("interception/install-interception"));
        const auto record = application.filePath(QStringLiteral("runs.txt"));
        QFile script(installer);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script appends its arguments to runs.txt, one line per run, and exits with the row's
        // code.
        script.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\nexit %2\n").arg(record).arg(installerExitCode).toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        std::unique_ptr<XvfbServer> xvfb;
        auto environment = QProcessEnvironment::systemEnvironment();
        // DISPLAY is removed so the check never uses a display from the outer environment; only
        // the driver-present rows get the test's own X server.
        environment.remove(QStringLiteral("DISPLAY"));
        if (driverPresent) {
            xvfb = std::make_unique<XvfbServer>();
            CORLAN_REQUIRE_XVFB(*xvfb);
            environment.insert(QStringLiteral("DISPLAY"), xvfb->display());
            environment.insert(QStringLiteral("XAUTHORITY"), xvfb->authorityFile());
        }

        QProcess check;
        check.setProcessEnvironment(environment);
        // QString::number of a bool gives "1" or "0".
        check.start(program, {QStringLiteral("check"), QString::number(multiSession), QString::number(useDriver)});
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitCode(), 0);

        QFile recorded(record);
        // A missing record file means the installer never ran, and it is compared as an empty
        // list.
        const auto lines = recorded.open(QIODevice::ReadOnly) ? QString::fromUtf8(recorded.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                                              : QStringList{};
        QCOMPARE(lines, runs);
    }

    // Without an installer beside the program (none ships here) there is nothing to install and
    // nothing an administrator could do: no warning, every time the service starts.
    void missingInstallerIsNoWarning()
    {
        QTemporaryDir application;
        const auto program = application.filePath(QStringLiteral("corlan-test-inputlock"));
        QVERIFY(QFile::copy(QStringLiteral(INPUT_LOCK_HELPER), program));
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        // Debug output is turned off, so only messages above debug level are searched for the
        // installer's name.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
        QProcess check;
        check.setProcessEnvironment(environment);
        // "0" and "1": a single session with the driver wanted, the case that installs in
        // driverCheck.
        check.start(program, {QStringLiteral("check"), QStringLiteral("0"), QStringLiteral("1")});
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitCode(), 0);
        const QByteArray output = check.readAllStandardError() + check.readAllStandardOutput();
        // Both streams are searched, and on failure the message shows them.
        QVERIFY2(!output.contains("install-interception"), output.constData());
    }
};

CORLAN_TEST_GUILESS_MAIN(InputLockTest)

#include "test_inputlock.moc"
