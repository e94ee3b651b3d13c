/*
 * Finds present keyboard, mouse and touch devices and enables or disables devices by instance ID
 * through the setup-API wrappers. findDevices enumerates one setup class, applies a filter and
 * drops duplicate instance IDs case-insensitively. Touch devices come from the HID class, filtered
 * by matching word lists against lowercased device texts. setDeviceState searches all present
 * devices for the instance ID and sends a property-change request. Each enumeration set is
 * destroyed before the function returns.
 */
#include <QSet>

#include "CorlanCore.h"
#include "Win32PlatformConfiguration.h"
#include "WindowsDeviceFunctions.h"

namespace devices = standin::devices;

namespace
{

// Instance IDs are read into a buffer of this many UTF-16 units.
constexpr int InstanceIdBufferLength = 200;

// A plain substring test that is case-sensitive. Callers therefore pass lowercased text to match
// these lowercase lists. An empty list yields false.
bool containsAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const auto* word : words) {
        if (text.contains(QLatin1String(word))) {
            return true;
        }
    }
    return false;
}

// All lists are lowercase, as they are matched against the lowercased texts of TouchDeviceTexts.
const std::initializer_list<const char*> TouchpadWords{"touchpad", "touch pad", "precision touchpad",
                                                       "precision touch pad"};
const std::initializer_list<const char*> TouchpadMakers{"synaptics", "elan", "alps", "sentelic", "cypress"};
const std::initializer_list<const char*> I2cHidMarks{"i2c hid", "hidi2c"};
const std::initializer_list<const char*> TouchScreenAndPenMarks{"touch screen", "touchscreen", "digitizer", "pen",
                                                                "stylus"};
const std::initializer_list<const char*> TouchScreenNames{"touch screen", "touchscreen", "hid-compliant touch screen",
                                                          "hid compliant touch screen"};
const std::initializer_list<const char*> TouchScreenIdentifiers{"touch screen", "touchscreen"};
const std::initializer_list<const char*> PenMarks{"pen", "stylus"};

// Empty when the ID cannot be read into the buffer of the given length.
std::optional<QString> instanceIdAt(devices::DeviceInfoSet set, quint32 index)
{
    return devices::deviceInstanceId(set, index, InstanceIdBufferLength);
}

}

WindowsDeviceFunctions::TouchDeviceTexts WindowsDeviceFunctions::TouchDeviceTexts::make(const QString& name,
                                                                                      const QString& manufacturer,
                                                                                      const QString& hardwareIds,
                                                                                      const QString& compatibleIds)
{
    TouchDeviceTexts texts;
    texts.name = name.toLower();
    texts.manufacturer = manufacturer.toLower();
    // Hardware and compatible IDs each may hold several lines; joining with a newline keeps one ID
    // per line.
    texts.identifiers = (hardwareIds + QLatin1Char('\n') + compatibleIds).toLower();
    // The newline separators keep a match from spanning two fields. A name ending in "touch"
    // followed by a manufacturer "screen" gives "touch\nscreen", which no "touchscreen" entry
    // matches.
    texts.all = texts.name + QLatin1Char('\n') + texts.manufacturer + QLatin1Char('\n') + texts.identifiers;
    return texts;
}

bool WindowsDeviceFunctions::isTouchpad(const TouchDeviceTexts& texts)
{
    // The order decides the result: pen and touch-screen marks reject first, touchpad words in the
    // name accept, "mouse" in the name rejects, and only then do maker and I2C marks decide.
    // Example: name "hid-compliant mouse" made by "elan" is rejected even over I2C HID.
    if (containsAny(texts.all, TouchScreenAndPenMarks)) {
        return false;
    }
    if (containsAny(texts.name, TouchpadWords)) {
        return true;
    }
    if (texts.name.contains(QLatin1String("mouse"))) {
        return false;
    }
    return (containsAny(texts.manufacturer, TouchpadMakers) || containsAny(texts.name, TouchpadMakers)) &&
           containsAny(texts.all, I2cHidMarks);
}

bool WindowsDeviceFunctions::isTouchScreen(const TouchDeviceTexts& texts)
{
    // A mouse name or any touchpad word rejects first. Otherwise a touch-screen name or identifier
    // accepts, as does a "digitizer" without pen marks. "usb digitizer" is accepted, "digitizer
    // stylus" is not.
    if (texts.name.contains(QLatin1String("mouse")) || containsAny(texts.all, TouchpadWords)) {
        return false;
    }
    return containsAny(texts.name, TouchScreenNames) || containsAny(texts.identifiers, TouchScreenIdentifiers) ||
           ((texts.name.contains(QLatin1String("digitizer")) || texts.manufacturer.contains(QLatin1String("digitizer"))) &&
            !containsAny(texts.all, PenMarks));
}

WindowsDeviceFunctions::DeviceList WindowsDeviceFunctions::configuredInputDevices()
{
    DeviceList devices;
    const Win32PlatformConfiguration configuration;
    // Categories are appended in the order keyboard, mouse, touch, with no removal of devices
    // found by more than one.
    if (configuration.disableKeyboardDevicesForScreenBlock()) {
        devices += findKeyboardDevices();
    }
    if (configuration.disableMouseDevicesForScreenBlock()) {
        devices += findMouseDevices();
    }
    if (configuration.disableTouchDevicesForScreenBlock()) {
        devices += findTouchDevices();
    }
    return devices;
}

template<typename Filter>
WindowsDeviceFunctions::DeviceList WindowsDeviceFunctions::findDevices(const QUuid& setupClass, Filter filter)
{
    // Only devices currently present are enumerated. A failed query gives an empty list after a
    // warning.
    const auto set = devices::getClassDevices(&setupClass, devices::Present);
    if (set == devices::InvalidDeviceInfoSet) {
        vWarning() << "SetupDiGetClassDevsW failed";
        return {};
    }
    DeviceList list;
    QSet<QString> seen;
    // The loop ends at the first index that enumDeviceInfo rejects. Devices with an unreadable or
    // empty ID, or rejected by the filter, are left out.
    for (quint32 index = 0; devices::enumDeviceInfo(set, index); ++index) {
        const auto instanceId = instanceIdAt(set, index);
        if (!instanceId || instanceId->isEmpty() || !filter(set, index)) {
            continue;
        }
        // Duplicates are compared in lower case, but the first occurrence is kept with its
        // original spelling.
        const auto key = instanceId->toLower();
        if (seen.contains(key)) {
            continue;
        }
        seen.insert(key);
        list.append({*instanceId, deviceDisplayName(set, index)});
    }
    // The early return above had no valid set to destroy.
    devices::destroyDeviceInfoList(set);
    return list;
}

WindowsDeviceFunctions::DeviceList WindowsDeviceFunctions::findDevicesByClass(const QUuid& setupClass)
{
    return findDevices(setupClass, [](devices::DeviceInfoSet, quint32) { return true; });
}

WindowsDeviceFunctions::DeviceList WindowsDeviceFunctions::findKeyboardDevices()
{
    return findDevicesByClass(devices::KeyboardClass);
}

WindowsDeviceFunctions::DeviceList WindowsDeviceFunctions::findMouseDevices()
{
    return findDevicesByClass(devices::MouseClass);
}

WindowsDeviceFunctions::DeviceList WindowsDeviceFunctions::findTouchDevices()
{
    // Four properties are read for each HID device so the touch classification can use them.
    return findDevices(devices::HidClass, [](devices::DeviceInfoSet set, quint32 index) {
        return isTouchDevice(TouchDeviceTexts::make(deviceDisplayName(set, index),
                                                    deviceRegistryProperty(set, index, devices::Manufacturer),
                                                    deviceRegistryProperty(set, index, devices::HardwareId),
                                                    deviceRegistryProperty(set, index, devices::CompatibleIds)));
    });
}

bool WindowsDeviceFunctions::setDeviceState(const Device& device, State state)
{
    if (device.instanceId.isEmpty()) {
        vWarning() << "empty instance ID";
        return false;
    }
    // All classes are searched, since the device may have been found under the keyboard, mouse or
    // HID class.
    const auto set = devices::getClassDevices(nullptr, devices::AllClasses | devices::Present);
    if (set == devices::InvalidDeviceInfoSet) {
        vWarning() << "SetupDiGetClassDevsW failed";
        return false;
    }
    bool result = false;
    bool found = false;
    for (quint32 index = 0; devices::enumDeviceInfo(set, index); ++index) {
        // An unreadable ID becomes an empty string. It never matches, because an empty instance ID
        // was already rejected above.
        if (instanceIdAt(set, index).value_or(QString()).compare(device.instanceId, Qt::CaseInsensitive) != 0) {
            continue;
        }
        found = true;
        devices::PropertyChangeParameters parameters;
        parameters.installFunction = devices::PropertyChange;
        parameters.stateChange = state == State::Enabled ? devices::Enable : devices::Disable;
        parameters.scope = devices::ScopeGlobal;
        // Global scope with hardware profile 0 applies the change to the device in every profile.
        parameters.hardwareProfile = 0;
        if (!devices::setClassInstallParams(set, index, parameters)) {
            vWarning() << "SetupDiSetClassInstallParamsW failed for" << device.instanceId << "error"
                       << standin::lastError();
        } else if (!devices::callClassInstaller(devices::PropertyChange, set, index)) {
            vWarning() << "SetupDiCallClassInstaller failed for" << device.instanceId << "error"
                       << standin::lastError();
        } else {
            result = true;
        }
        // Only the first matching device is changed. A failed request still ends the search, with
        // a false result.
        break;
    }
    if (!found) {
        vWarning() << "device not found:" << device.instanceId;
    }
    devices::destroyDeviceInfoList(set);
    return result;
}

bool WindowsDeviceFunctions::setDevicesState(const DeviceList& devices, State state)
{
    bool result = true;
    for (const auto& device : devices) {
        // setDeviceState is called before the &&, so every device is tried even after a failure.
        // With three devices where the second fails, all three are tried and the result is false.
        result = setDeviceState(device, state) && result;
    }
    return result;
}

QString WindowsDeviceFunctions::deviceRegistryProperty(devices::DeviceInfoSet set, quint32 index,
                                                       devices::Property property)
{
    const auto value = devices::registryProperty(set, index, property);
    if (!value) {
        return {};
    }
    switch (value->type) {
    case devices::TextValue:
    case devices::ExpandableTextValue:
        // Text types yield their first string, or an empty one when the value holds none.
        return value->strings.value(0);
    case devices::MultiTextValue:
        // Multi-string values such as hardware IDs become one entry per line.
        return value->strings.join(QLatin1Char('\n'));
    default:
        return {};
    }
}

QString WindowsDeviceFunctions::deviceDisplayName(devices::DeviceInfoSet set, quint32 index)
{
    auto name = deviceRegistryProperty(set, index, devices::FriendlyName);
    if (name.isEmpty()) {
        name = deviceRegistryProperty(set, index, devices::DeviceDescription);
    }
    // Never empty, so each found device has a display name, even when both properties are missing.
    return name.isEmpty() ? QStringLiteral("<unknown>") : name;
}
