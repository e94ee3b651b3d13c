/*
 * Checks the device helpers against a scripted device list: how touch devices are recognised from
 * their texts, which nodes are found as touch devices or chosen by the screen-block input
 * settings, and how switching a list of devices on or off behaves when some entries fail. Each
 * test starts from a reset testing facility, sets the devices it needs, and reads back the
 * recorded device operations to see what was switched and in which order.
 */
#include <QtTest>

#include "TestEnvironment.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsDeviceFunctions.h"
#include "standin/Devices.h"
#include "standin/Testing.h"

using namespace standin;
using Functions = WindowsDeviceFunctions;

namespace
{

// Builds a node from the given identity and texts; every other field, such as description or
// switchable, keeps its default and is set by the caller where a test needs it.
devices::Device node(const QString& instanceId, const QUuid& setupClass, const QString& name,
                     const QString& manufacturer = {}, const QStringList& hardwareIds = {},
                     const QStringList& compatibleIds = {})
{
    devices::Device device;
    device.instanceId = instanceId;
    device.classGuid = setupClass;
    device.friendlyName = name;
    device.manufacturer = manufacturer;
    device.hardwareIds = hardwareIds;
    device.compatibleIds = compatibleIds;
    return device;
}

// Instance IDs in list order, so a comparison also checks the order and that no node appears
// twice.
QStringList ids(const Functions::DeviceList& list)
{
    QStringList result;
    for (const auto& device : list) {
        result.append(device.instanceId);
    }
    return result;
}

// Each recorded device operation as one line of operation and arguments, for example "disable
// HID\A\1", in the order the operations were made.
QStringList switches()
{
    QStringList result;
    for (const auto& call : testing::calls(testing::Facility::Devices)) {
        result.append(call.operation + QLatin1Char(' ') + call.arguments.join(QLatin1Char(' ')));
    }
    return result;
}

// The configuration object is local, so the tests rely on the three flags outliving it for the
// device functions to read.
void setInputSettings(bool keyboard, bool mouse, bool touch)
{
    Win32PlatformConfiguration configuration;
    configuration.setDisableKeyboardDevicesForScreenBlock(keyboard);
    configuration.setDisableMouseDevicesForScreenBlock(mouse);
    configuration.setDisableTouchDevicesForScreenBlock(touch);
}

}

class DeviceFunctionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Only touch devices are switched by default; configuredDevices overrides this baseline.
    void init()
    {
        testing::reset();
        setInputSettings(false, false, true);
    }

    void cleanup()
    {
        testing::clearDevices();
    }

    // The ID columns are single strings; where a row needs several IDs they are joined with a
    // newline, as in the second row.
    void classification_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("manufacturer");
        QTest::addColumn<QString>("hardwareIds");
        QTest::addColumn<QString>("compatibleIds");
        QTest::addColumn<bool>("touchpad");
        QTest::addColumn<bool>("touchScreen");

        // The first two rows differ only in the HIDI2C entry: with it, a node whose maker is its
        // only hint counts as a touchpad; without it, it counts as neither.
        QTest::newRow("synaptics without a touchpad word or I2C mark")
            << "HID-compliant device" << "Synaptics" << "HID\\VID_06CB&PID_0001" << "HID_DEVICE" << false << false;
        QTest::newRow("synaptics on I2C HID")
            << "HID-compliant device" << "Synaptics" << "HID\\VID_06CB&PID_0001\nHIDI2C\\VEN_SYNA" << "HID_DEVICE"
            << true << false;
        // A touch screen word does not win over a mouse word in the name: the expected answer is
        // neither.
        QTest::newRow("touch screen that calls itself a mouse")
            << "HID touch screen mouse" << "" << "HID\\VID_1" << "" << false << false;
        // The same maker text gives a touch screen only while the name has no pen in it, as the
        // next row shows.
        QTest::newRow("digitizer with a pen")
            << "HID pen" << "Digitizer Corp" << "HID\\VID_2" << "" << false << false;
        QTest::newRow("digitizer without a pen") << "HID device" << "Digitizer Corp" << "HID\\VID_2" << "" << false << true;
        QTest::newRow("pen inside a word") << "Open Keyboard" << "Synaptics" << "HIDI2C\\X" << "" << false << false;
        QTest::newRow("precision touchpad") << "Precision TouchPad" << "" << "" << "" << true << false;
        // A touchpad word counts even beside a mouse word, while a mouse word blocks the route
        // through a maker and an I2C mark in the next row.
        QTest::newRow("touchpad word with a mouse in the name") << "Touchpad mouse" << "" << "" << "" << true << false;
        QTest::newRow("maker and I2C mark but a mouse") << "ELAN mouse" << "" << "I2C HID" << "" << false << false;
        QTest::newRow("touch screen name") << "HID-compliant touch screen" << "" << "" << "" << false << true;
        QTest::newRow("touch screen identifier") << "HID device" << "" << "HID\\TOUCHSCREEN_1" << "" << false << true;
        // Same as the row before except for a touchpad word in the compatible IDs, which turns the
        // touch screen answer off without making the node a touchpad.
        QTest::newRow("touch screen beside a touchpad word")
            << "HID device" << "" << "HID\\TOUCHSCREEN_1" << "touchpad" << false << false;
        QTest::newRow("plain keyboard") << "HID Keyboard Device" << "Logitech" << "HID\\VID_046D" << "" << false << false;
    }

    void classification()
    {
        QFETCH(QString, name);
        QFETCH(QString, manufacturer);
        QFETCH(QString, hardwareIds);
        QFETCH(QString, compatibleIds);
        QFETCH(bool, touchpad);
        QFETCH(bool, touchScreen);

        const auto texts = Functions::TouchDeviceTexts::make(name, manufacturer, hardwareIds, compatibleIds);
        QCOMPARE(Functions::isTouchpad(texts), touchpad);
        QCOMPARE(Functions::isTouchScreen(texts), touchScreen);
    }

    // Only HID-class nodes that classify as touch devices are expected: the keyboard is dropped by
    // its texts, the mouse-class touchpad by its class.
    void touchDevicesFromTheHidClass()
    {
        testing::setDevices({
            node(QStringLiteral("HID\\I2C&COL01\\1"), devices::HidClass, QStringLiteral("HID device"),
                 QStringLiteral("Synaptics"), {QStringLiteral("HID\\X"), QStringLiteral("HIDI2C\\Y")}),
            // The same node again under another case: listed once, as first read.
            node(QStringLiteral("hid\\i2c&col01\\1"), devices::HidClass, QStringLiteral("HID device"),
                 QStringLiteral("Synaptics"), {QStringLiteral("HIDI2C\\Y")}),
            node(QStringLiteral("HID\\SCREEN\\2"), devices::HidClass, QStringLiteral("HID-compliant touch screen")),
            node(QStringLiteral("HID\\KBD\\3"), devices::HidClass, QStringLiteral("HID Keyboard Device")),
            // A touch pad of the mouse class is no HID-class node.
            node(QStringLiteral("ACPI\\PNP0F13\\4"), devices::MouseClass, QStringLiteral("Synaptics touchpad")),
        });

        const auto found = Functions::findTouchDevices();
        QCOMPARE(ids(found), (QStringList{QStringLiteral("HID\\I2C&COL01\\1"), QStringLiteral("HID\\SCREEN\\2")}));
        QCOMPARE(found.first().name, QStringLiteral("HID device"));
    }

    void configuredDevices()
    {
        auto keyboard = node(QStringLiteral("HID\\KBD\\1"), devices::KeyboardClass, QString());
        keyboard.description = QStringLiteral("HID Keyboard Device");
        auto unnamed = node(QStringLiteral("HID\\KBD\\2"), devices::KeyboardClass, QString());
        testing::setDevices({keyboard, unnamed, node(QStringLiteral("HID\\MOUSE\\1"), devices::MouseClass, QStringLiteral("Mouse")),
                             node(QStringLiteral("HID\\PAD\\1"), devices::HidClass, QStringLiteral("Touchpad"))});

        // With every flag off no device is chosen, even though each class is present.
        setInputSettings(false, false, false);
        QVERIFY(Functions::configuredInputDevices().isEmpty());

        // The expected order here is also the order of the device list.
        setInputSettings(true, true, true);
        const auto all = Functions::configuredInputDevices();
        QCOMPARE(ids(all), (QStringList{QStringLiteral("HID\\KBD\\1"), QStringLiteral("HID\\KBD\\2"),
                                        QStringLiteral("HID\\MOUSE\\1"), QStringLiteral("HID\\PAD\\1")}));
        // Friendly name, else description, else a mark.
        QCOMPARE(all.at(0).name, QStringLiteral("HID Keyboard Device"));
        QCOMPARE(all.at(1).name, QStringLiteral("<unknown>"));
    }

    // Three of five entries cannot be switched; the two good ones must still be switched and the
    // call must report failure.
    void switchingGoesOnAfterAFailure()
    {
        auto refusing = node(QStringLiteral("HID\\LOCKED\\4"), devices::KeyboardClass, QStringLiteral("Locked"));
        refusing.switchable = false;
        testing::setDevices({node(QStringLiteral("HID\\A\\1"), devices::KeyboardClass, QStringLiteral("A")),
                             node(QStringLiteral("HID\\C\\3"), devices::KeyboardClass, QStringLiteral("C")), refusing});

        // Entries in order: a lower-case ID of a present node, an ID with no node, a good node,
        // the refusing node, and an empty ID.
        const Functions::DeviceList list{{QStringLiteral("hid\\a\\1"), QStringLiteral("A")},
                                         {QStringLiteral("HID\\GONE\\2"), QStringLiteral("B")},
                                         {QStringLiteral("HID\\C\\3"), QStringLiteral("C")},
                                         {QStringLiteral("HID\\LOCKED\\4"), QStringLiteral("Locked")},
                                         {QString(), QStringLiteral("no ID")}};

        // Each failure must log its warning. The ID shows each backslash doubled, so matching two
        // backslashes takes four in the pattern and eight in the C++ literal.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device not found: \"HID\\\\\\\\GONE\\\\\\\\2\"")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("SetupDiCallClassInstaller failed for .*LOCKED.* error 5")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("empty instance ID")));
        // One failure makes the whole call return false, but the loop goes on past it.
        QVERIFY(!Functions::setDevicesState(list, Functions::State::Disabled));
        // Found without regard to case; the node's own ID is what is switched.
        QCOMPARE(switches(), (QStringList{QStringLiteral("disable HID\\A\\1"), QStringLiteral("disable HID\\C\\3")}));

        // An empty list has nothing to fail and returns true.
        QVERIFY(Functions::setDevicesState({}, Functions::State::Enabled));
        // Only the first entry, the lower-case ID, is switched back on, and that succeeds.
        QVERIFY(Functions::setDevicesState(list.mid(0, 1), Functions::State::Enabled));
        // Afterwards only HID\C\3 stays off: A was disabled and enabled again, and the refusing
        // node was never switched. The message names the node that broke the rule.
        for (const auto& device : testing::devices()) {
            QVERIFY2(device.enabled != (device.instanceId == QLatin1String("HID\\C\\3")), qPrintable(device.instanceId));
        }
    }
};

CORLAN_TEST_GUILESS_MAIN(DeviceFunctionsTest)

#include "test_devicefunctions.moc"
