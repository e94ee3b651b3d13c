#include <QTemporaryDir>
#include <QtTest>

#include "TestEnvironment.h"
#include "standin/Devices.h"
#include "standin/InputFilter.h"
#include "standin/Keyboard.h"
#include "standin/KeyboardHook.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// As a laptop's kernel lists its input devices.
const QByteArray MachineDevices = R"(I: Bus=0019 Vendor=0000 Product=0001 Version=0000
N: Name="Power Button"
P: Phys=LNXPWRBN/button/input0
S: Sysfs=/devices/LNXSYSTM:00/LNXPWRBN:00/input/input0
U: Uniq=
H: Handlers=kbd event0
B: PROP=0
B: EV=3
B: KEY=10000000000000 0

I: Bus=0011 Vendor=0001 Product=0001 Version=ab83
N: Name="AT Translated Set 2 keyboard"
P: Phys=isa0060/serio0/input0
S: Sysfs=/devices/platform/i8042/serio0/input/input3
U: Uniq=
H: Handlers=sysrq kbd leds event3
B: PROP=0
B: EV=120013

I: Bus=0018 Vendor=06cb Product=cd8b Version=0100
N: Name="SYNA3602:00 06CB:CD8B Touchpad"
P: Phys=i2c-SYNA3602:00
S: Sysfs=/devices/platform/AMDI0010:03/i2c-1/i2c-SYNA3602:00/0018:06CB:CD8B.0001/input/input12
U: Uniq=
H: Handlers=mouse0 event9
B: PROP=5
B: EV=1b
)";

// Each hook appends its digit, so the call order reads as a decimal number: 21 means passingHook
// and then swallowingHook.
qintptr s_order = 0;

qintptr swallowingHook(int code, quintptr message, const keyboardhook::KeyboardEvent& event)
{
    Q_UNUSED(code)
    Q_UNUSED(message)
    s_order = s_order * 10 + 1;
    // A non-zero result swallows the event; only vkCode 0x09 is swallowed.
    return event.vkCode == 0x09 ? 1 : 0;
}

// Handle of passingHook, which callNextHook needs to find the hook after it.
keyboardhook::HookHandle s_newer = 0;

qintptr passingHook(int code, quintptr message, const keyboardhook::KeyboardEvent& event)
{
    s_order = s_order * 10 + 2;
    // Hands the event to the next hook in the chain and returns that hook's answer.
    return keyboardhook::callNextHook(s_newer, code, message, event);
}

}

class InputDevicesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // No grabs on a display of the developer's.
        qunsetenv("DISPLAY");
    }

    void cleanup()
    {
        testing::clearDevices();
        qunsetenv(devices::DeviceTreeVariable);
    }

    void machineInputDevices()
    {
        // Each device yields an hid node, and some also yield a keyboard or mouse node whose id
        // adds &KBD or &MOUSE, as listed below; the power button gets only the hid node. Ids are
        // built from Bus, Vendor, Product and the inputN at the end of Sysfs, in upper case, so
        // 06cb becomes 06CB and input12 becomes INPUT12.
        const auto nodes = devices::parseInputDevices(MachineDevices);
        QStringList listed;
        for (const auto& node : nodes) {
            const auto setupClass = node.classGuid == devices::KeyboardClass ? "keyboard"
                                    : node.classGuid == devices::MouseClass  ? "mouse"
                                                                             : "hid";
            listed.append(QStringLiteral("%1 %2 %3").arg(QLatin1String(setupClass), node.instanceId, node.friendlyName));
        }
        QCOMPARE(listed, (QStringList{
                             QStringLiteral("hid INPUT\\BUS_0019&VID_0000&PID_0001\\INPUT0 Power Button"),
                             QStringLiteral("hid INPUT\\BUS_0011&VID_0001&PID_0001\\INPUT3 AT Translated Set 2 keyboard"),
                             QStringLiteral("keyboard INPUT\\BUS_0011&VID_0001&PID_0001\\INPUT3&KBD AT Translated Set 2 keyboard"),
                             QStringLiteral("hid INPUT\\BUS_0018&VID_06CB&PID_CD8B\\INPUT12 SYNA3602:00 06CB:CD8B Touchpad"),
                             QStringLiteral("mouse INPUT\\BUS_0018&VID_06CB&PID_CD8B\\INPUT12&MOUSE SYNA3602:00 06CB:CD8B Touchpad"),
                         }));
        // A device on the I2C bus carries the I2C HID mark.
        QCOMPARE(nodes.at(3).compatibleIds, QStringList{QStringLiteral("HIDI2C\\BUS_0018&VID_06CB&PID_CD8B")});
    }

    // A tree file is shared by processes: a switch is recorded and written back, never done.
    void switchingInATreeFile()
    {
        QTemporaryDir folder;
        const auto tree = folder.filePath(QStringLiteral("tree.json"));
        const auto log = folder.filePath(QStringLiteral("actions.log"));
        devices::Device pad;
        pad.instanceId = QStringLiteral("HID\\PAD\\1");
        pad.classGuid = devices::HidClass;
        pad.friendlyName = QStringLiteral("Touchpad");
        pad.hardwareIds = {QStringLiteral("HID\\VID_1"), QStringLiteral("HID\\VID_1&PID_2")};
        QVERIFY(testing::writeDeviceTree(tree, {pad}));
        qputenv(devices::DeviceTreeVariable, tree.toUtf8());
        qputenv(testing::ActionLogVariable, log.toUtf8());
        // The guard unsets the action-log variable even when a check fails; the tree variable is
        // unset in cleanup.
        const auto restore = qScopeGuard([]() { qunsetenv(testing::ActionLogVariable); });

        const auto set = devices::getClassDevices(&devices::HidClass, devices::Present);
        // The set holds the one HID device, so index 0 enumerates and index 1 does not.
        QVERIFY(set != devices::InvalidDeviceInfoSet);
        QVERIFY(devices::enumDeviceInfo(set, 0));
        QVERIFY(!devices::enumDeviceInfo(set, 1));
        QCOMPARE(devices::deviceInstanceId(set, 0, 200), pad.instanceId);
        // A buffer of exactly the id's length fails while 200 succeeds, so the size must be larger
        // than the length.
        QVERIFY(!devices::deviceInstanceId(set, 0, pad.instanceId.size()));
        const auto ids = devices::registryProperty(set, 0, devices::HardwareId);
        QVERIFY(ids);
        QCOMPARE(ids->type, quint32(devices::MultiTextValue));
        QCOMPARE(ids->strings, pad.hardwareIds);
        // No manufacturer was written to the tree, so that property is absent.
        QVERIFY(!devices::registryProperty(set, 0, devices::Manufacturer));

        // The class installer needs the parameters first.
        QVERIFY(!devices::callClassInstaller(devices::PropertyChange, set, 0));
        devices::PropertyChangeParameters parameters;
        parameters.stateChange = devices::Disable;
        // Disable is stored as the state change for device 0, and only after that does the
        // installer call succeed.
        QVERIFY(devices::setClassInstallParams(set, 0, parameters));
        QVERIFY(devices::callClassInstaller(devices::PropertyChange, set, 0));
        // Destroying the same set a second time fails.
        QVERIFY(devices::destroyDeviceInfoList(set));
        QVERIFY(!devices::destroyDeviceInfoList(set));

        // The tree file now shows the pad disabled, and the log holds one entry with facility,
        // operation and the instance id.
        QCOMPARE(testing::readDeviceTree(tree).value(0).enabled, false);
        const auto entries = testing::actionLog(log);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.at(0).value(QStringLiteral("facility")).toString(), QStringLiteral("Devices"));
        QCOMPARE(entries.at(0).value(QStringLiteral("operation")).toString(), QStringLiteral("disable"));
        QCOMPARE(entries.at(0).value(QStringLiteral("arguments")).toStringList(), QStringList{pad.instanceId});
    }

    void noFilterWithoutDisplay()
    {
        // DISPLAY was unset in initTestCase, so no filter context is made and none is counted.
        QCOMPARE(inputfilter::createContext(), nullptr);
        QCOMPARE(testing::inputFilterContextCount(), 0);
    }

    // The newest hook is asked first and hands events on; key states follow what passed.
    void hookChain()
    {
        // A null hook is refused; the real hooks are then set oldest first.
        QVERIFY(!keyboardhook::setHook(nullptr));
        const auto older = keyboardhook::setHook(swallowingHook);
        s_newer = keyboardhook::setHook(passingHook);
        QCOMPARE(testing::keyboardHookCount(), 2);

        s_order = 0;
        // 0x09 reaches passingHook first and is then swallowed by swallowingHook, giving order 21
        // and a true result.
        QVERIFY(testing::feedKeyboardHookEvent(0x09, 0x20, keyboardhook::SystemKeyDown));
        QCOMPARE(s_order, 21);
        // 0xA2 passes every hook, so its key state changes: 0xA2 and 0x11 both read negative
        // (down) until the release.
        QVERIFY(!testing::feedKeyboardHookEvent(0xA2, 0, keyboardhook::KeyDown));
        QVERIFY(keyboard::asyncKeyState(0x11) < 0);
        QVERIFY(keyboard::asyncKeyState(0xA2) < 0);
        QVERIFY(!testing::feedKeyboardHookEvent(0xA2, 0x80, keyboardhook::KeyUp));
        QCOMPARE(keyboard::asyncKeyState(0x11), 0);

        // A handle unhooks once, and the second attempt fails.
        QVERIFY(keyboardhook::unhook(s_newer));
        QVERIFY(!keyboardhook::unhook(s_newer));
        s_order = 0;
        QVERIFY(testing::feedKeyboardHookEvent(0x09, 0x20, keyboardhook::SystemKeyDown));
        // With only the older hook left, the order is 1.
        QCOMPARE(s_order, 1);
        QVERIFY(keyboardhook::unhook(older));
        // With no hooks left, the event is not swallowed.
        QVERIFY(!testing::feedKeyboardHookEvent(0x09, 0x20, keyboardhook::SystemKeyDown));
    }
};

CORLAN_TEST_GUILESS_MAIN(InputDevicesTest)

#include "test_inputdevices.moc"
