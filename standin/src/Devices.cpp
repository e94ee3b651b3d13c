/*
 * Models a device tree whose devices can be listed through numbered info sets and switched on or
 * off. The tree comes from devices scripted by tests if any are set, else from a JSON file named
 * by an environment variable, else from /proc/bus/input/devices. getClassDevices copies the
 * matching devices into a new set, and later calls address one device by set handle and index.
 * Switching a device takes two calls: setClassInstallParams stores an Enable or Disable change for
 * an index, then callClassInstaller records the action and writes the new state back to whichever
 * source is current. All shared state lives in one function-local object guarded by its mutex.
 */
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMap>
#include <QMutex>
#include <QSaveFile>

#include "State.h"
#include "standin/Devices.h"

namespace standin::devices
{

namespace
{

// An open set's own copy of the devices, plus pending state changes keyed by device index; the
// copy is not refreshed when the tree changes later.
struct InfoSet
{
    QList<Device> devices;
    QMap<quint32, PropertyChangeParameters> parameters;
};

struct DeviceState
{
    QMutex mutex;
    // When present, these devices take the place of both the tree file and the machine's devices.
    std::optional<QList<Device>> scripted;
    // State changes of the machine's own devices, which are never really switched.
    QHash<QString, bool> machineStates;
    QMap<DeviceInfoSet, InfoSet> sets;
    // Handles are handed out counting up from 1.
    DeviceInfoSet nextSet = 1;
};

DeviceState& deviceState()
{
    static DeviceState s;
    return s;
}

QString treeFile()
{
    // An empty result (variable unset) means "no tree file" to both currentTree and storeState.
    return qEnvironmentVariable(DeviceTreeVariable);
}

QJsonObject toJson(const Device& device)
{
    // The keys must match those fromJson reads so a written tree reads back unchanged.
    return {{QStringLiteral("instanceId"), device.instanceId},
            {QStringLiteral("classGuid"), device.classGuid.toString(QUuid::WithoutBraces)},
            {QStringLiteral("friendlyName"), device.friendlyName},
            {QStringLiteral("description"), device.description},
            {QStringLiteral("manufacturer"), device.manufacturer},
            {QStringLiteral("hardwareIds"), QJsonArray::fromStringList(device.hardwareIds)},
            {QStringLiteral("compatibleIds"), QJsonArray::fromStringList(device.compatibleIds)},
            {QStringLiteral("enabled"), device.enabled},
            {QStringLiteral("switchable"), device.switchable}};
}

// A missing or non-array value gives an empty list, and each non-string entry becomes an empty
// string.
QStringList stringList(const QJsonValue& value)
{
    QStringList strings;
    for (const auto& entry : value.toArray()) {
        strings.append(entry.toString());
    }
    return strings;
}

Device fromJson(const QJsonObject& object)
{
    Device device;
    device.instanceId = object.value(QStringLiteral("instanceId")).toString();
    device.classGuid = QUuid::fromString(object.value(QStringLiteral("classGuid")).toString());
    device.friendlyName = object.value(QStringLiteral("friendlyName")).toString();
    device.description = object.value(QStringLiteral("description")).toString();
    device.manufacturer = object.value(QStringLiteral("manufacturer")).toString();
    device.hardwareIds = stringList(object.value(QStringLiteral("hardwareIds")));
    device.compatibleIds = stringList(object.value(QStringLiteral("compatibleIds")));
    // Absent or non-boolean values leave a device enabled and switchable.
    device.enabled = object.value(QStringLiteral("enabled")).toBool(true);
    device.switchable = object.value(QStringLiteral("switchable")).toBool(true);
    return device;
}

QList<Device> machineDevices(const DeviceState& s)
{
    QFile file(QStringLiteral("/proc/bus/input/devices"));
    // An unreadable file gives an empty tree rather than an error.
    auto devices = file.open(QIODevice::ReadOnly) ? parseInputDevices(file.readAll()) : QList<Device>{};
    for (auto& device : devices) {
        // Lookups use the lower-cased id, matching how storeState inserts, and a device never
        // switched reads as enabled.
        device.enabled = s.machineStates.value(device.instanceId.toLower(), true);
    }
    return devices;
}

// The whole tree, as the first present source has it.
QList<Device> currentTree()
{
    auto& s = deviceState();
    // The lock is held across the file read as well.
    QMutexLocker locker(&s.mutex);
    if (s.scripted) {
        return *s.scripted;
    }
    if (const auto file = treeFile(); !file.isEmpty()) {
        return testing::readDeviceTree(file);
    }
    return machineDevices(s);
}

// Writes the new state of a node to the source it came from.
void storeState(const QString& instanceId, bool enabled)
{
    auto& s = deviceState();
    QMutexLocker locker(&s.mutex);
    // Every entry whose id matches without regard to case is updated, not just the first.
    const auto apply = [&](QList<Device>& devices) {
        for (auto& device : devices) {
            if (device.instanceId.compare(instanceId, Qt::CaseInsensitive) == 0) {
                device.enabled = enabled;
            }
        }
    };
    if (s.scripted) {
        apply(*s.scripted);
    } else if (const auto file = treeFile(); !file.isEmpty()) {
        // Several processes may switch devices of one tree at the same time.
        QLockFile lock(file + QStringLiteral(".lock"));
        // Blocks until the lock file is held; the read, change and write happen under it so two
        // processes do not overwrite each other's change.
        lock.lock();
        auto devices = testing::readDeviceTree(file);
        apply(devices);
        testing::writeDeviceTree(file, devices);
    } else {
        // Nothing on the machine is switched; the state is only remembered here for machineDevices
        // to report.
        s.machineStates.insert(instanceId.toLower(), enabled);
    }
}

const Device* element(const InfoSet& set, quint32 index)
{
    // For a set of 3 devices, indexes 0 to 2 give an element and 3 or more give null.
    return index < quint32(set.devices.size()) ? &set.devices.at(int(index)) : nullptr;
}

// The element of an open set, copied out under the lock.
std::optional<Device> elementCopy(DeviceInfoSet set, quint32 index)
{
    auto& s = deviceState();
    QMutexLocker locker(&s.mutex);
    const auto it = s.sets.constFind(set);
    const auto* device = it != s.sets.constEnd() ? element(*it, index) : nullptr;
    // A copy is returned so the caller can use it after the lock is released.
    return device ? std::optional<Device>(*device) : std::nullopt;
}

}

DeviceInfoSet getClassDevices(const QUuid* classGuid, quint32 flags)
{
    // A null classGuid is only accepted together with AllClasses, and then it is never
    // dereferenced in the loop below.
    if (classGuid == nullptr && (flags & AllClasses) == 0) {
        return detail::fail(ErrorInvalidParameter, InvalidDeviceInfoSet);
    }
    InfoSet set;
    // currentTree takes the mutex itself, so the tree is read before locking here.
    for (const auto& device : currentTree()) {
        if ((flags & AllClasses) || device.classGuid == *classGuid) {
            set.devices.append(device);
        }
    }
    auto& s = deviceState();
    QMutexLocker locker(&s.mutex);
    // The handle is taken and the counter advanced under the same lock, so concurrent callers get
    // different handles.
    const auto handle = s.nextSet++;
    s.sets.insert(handle, set);
    return handle;
}

bool destroyDeviceInfoList(DeviceInfoSet set)
{
    auto& s = deviceState();
    QMutexLocker locker(&s.mutex);
    // An unknown or already destroyed handle removes nothing and fails.
    if (s.sets.remove(set) == 0) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    return true;
}

bool enumDeviceInfo(DeviceInfoSet set, quint32 index)
{
    auto& s = deviceState();
    QMutexLocker locker(&s.mutex);
    const auto it = s.sets.constFind(set);
    if (it == s.sets.constEnd()) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    // The end of the list reads as "no more items".
    return element(*it, index) ? true : detail::fail(ErrorInvalidParameter, false);
}

std::optional<QString> deviceInstanceId(DeviceInfoSet set, quint32 index, int bufferLength)
{
    const auto device = elementCopy(set, index);
    // An unknown set and an index past the end both report an invalid handle here.
    if (!device) {
        return detail::fail(ErrorInvalidHandle, std::optional<QString>{});
    }
    // The length must leave room for a terminator: a 10-character id needs a bufferLength of at
    // least 11.
    if (device->instanceId.size() + 1 > bufferLength) {
        return detail::fail(ErrorInsufficientBuffer, std::optional<QString>{});
    }
    return device->instanceId;
}

std::optional<PropertyValue> registryProperty(DeviceInfoSet set, quint32 index, Property property)
{
    const auto device = elementCopy(set, index);
    if (!device) {
        return detail::fail(ErrorInvalidHandle, std::optional<PropertyValue>{});
    }
    // An empty string or list counts as a missing property.
    const auto text = [](const QString& value) {
        return value.isEmpty() ? std::optional<PropertyValue>{} : PropertyValue{TextValue, {value}};
    };
    const auto list = [](const QStringList& values) {
        return values.isEmpty() ? std::optional<PropertyValue>{} : PropertyValue{MultiTextValue, values};
    };
    std::optional<PropertyValue> value;
    switch (property) {
    case DeviceDescription: value = text(device->description); break;
    case HardwareId: value = list(device->hardwareIds); break;
    case CompatibleIds: value = list(device->compatibleIds); break;
    case Manufacturer: value = text(device->manufacturer); break;
    case FriendlyName: value = text(device->friendlyName); break;
    }
    // A missing property, or a property value not handled by the switch, fails with
    // ErrorInvalidParameter.
    return value ? value : detail::fail(ErrorInvalidParameter, value);
}

bool setClassInstallParams(DeviceInfoSet set, quint32 index, const PropertyChangeParameters& parameters)
{
    auto& s = deviceState();
    QMutexLocker locker(&s.mutex);
    // A non-const lookup, since the parameters are stored into the set.
    const auto it = s.sets.find(set);
    if (it == s.sets.end() || element(*it, index) == nullptr) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    if (parameters.installFunction != PropertyChange ||
        (parameters.stateChange != Enable && parameters.stateChange != Disable)) {
        return detail::fail(ErrorInvalidParameter, false);
    }
    // Replaces any change stored earlier for the same index.
    it->parameters.insert(index, parameters);
    return true;
}

bool callClassInstaller(quint32 installFunction, DeviceInfoSet set, quint32 index)
{
    // Device and parameters are copied under the lock, which is released before storeState,
    // because storeState takes the same mutex itself.
    Device device;
    PropertyChangeParameters parameters;
    {
        auto& s = deviceState();
        QMutexLocker locker(&s.mutex);
        const auto it = s.sets.constFind(set);
        const auto* found = it != s.sets.constEnd() ? element(*it, index) : nullptr;
        if (found == nullptr) {
            return detail::fail(ErrorInvalidHandle, false);
        }
        // Parameters must have been stored for this index by setClassInstallParams first.
        if (installFunction != PropertyChange || !it->parameters.contains(index)) {
            return detail::fail(ErrorInvalidParameter, false);
        }
        device = *found;
        parameters = it->parameters.value(index);
    }
    // A non-switchable device is refused before anything is recorded or stored.
    if (!device.switchable) {
        return detail::fail(ErrorAccessDenied, false);
    }
    const bool enable = parameters.stateChange == Enable;
    detail::recordMachineAction(testing::Facility::Devices, enable ? QStringLiteral("enable") : QStringLiteral("disable"),
                                {device.instanceId}, {{QStringLiteral("name"), device.friendlyName}});
    // Open sets keep their old copy; only sets made by later getClassDevices calls show the new
    // state.
    storeState(device.instanceId, enable);
    return true;
}

// Each device block ends at a blank line. A line "N: Name=..." gives the name, "H: Handlers=..."
// the handlers, and any other one-letter type adds its key=value pairs to fields.
QList<Device> parseInputDevices(const QByteArray& text)
{
    QList<Device> devices;
    const auto blocks = text.split('\n');
    QMap<QByteArray, QByteArray> fields;
    QByteArray name;
    QByteArray handlers;

    const auto flush = [&]() {
        // Consecutive blank lines reach here with nothing gathered and add no device.
        if (fields.isEmpty() && name.isEmpty()) {
            return;
        }
        const auto sysfs = fields.value("Sysfs");
        // The node is the last part of the Sysfs path, so a block with no Sysfs line adds no
        // device.
        const auto node = sysfs.mid(sysfs.lastIndexOf('/') + 1).toUpper();
        if (!node.isEmpty()) {
            const auto bus = fields.value("Bus").toUpper();
            // With Bus=0018 Vendor=abcd Product=1234 and Sysfs ending in input5, ids becomes
            // BUS_0018&VID_ABCD&PID_1234 and baseId becomes
            // INPUT\BUS_0018&VID_ABCD&PID_1234\INPUT5.
            const auto ids = QStringLiteral("BUS_%1&VID_%2&PID_%3")
                                 .arg(QString::fromLatin1(bus), QString::fromLatin1(fields.value("Vendor").toUpper()),
                                      QString::fromLatin1(fields.value("Product").toUpper()));
            Device device;
            device.friendlyName = QString::fromUtf8(name);
            device.hardwareIds = {QStringLiteral("INPUT\\") + ids, QStringLiteral("INPUT\\BUS_") + QString::fromLatin1(bus)};
            // Devices on the I2C bus are what the I2C HID driver serves elsewhere.
            if (bus == "0018") {
                device.compatibleIds = {QStringLiteral("HIDI2C\\") + ids};
            }
            const auto baseId = QStringLiteral("INPUT\\%1\\%2").arg(ids, QString::fromLatin1(node));
            const auto handlerList = handlers.split(' ');
            const auto events = fields.value("EV").toULongLong(nullptr, 16);
            constexpr quint64 KeyRepeat = 1ULL << 20;

            // Each block gives a HID entry; the same Device is reused, so the keyboard and mouse
            // entries keep its names and ids and only change the id suffix and class.
            device.instanceId = baseId;
            device.classGuid = HidClass;
            devices.append(device);
            // A keyboard entry needs both the kbd handler and the key repeat bit in the
            // hexadecimal EV mask.
            if (handlerList.contains("kbd") && (events & KeyRepeat)) {
                device.instanceId = baseId + QStringLiteral("&KBD");
                device.classGuid = KeyboardClass;
                devices.append(device);
            }
            for (const auto& handler : handlerList) {
                // A handler such as mouse0 matches; the break keeps this to at most one mouse
                // entry per block.
                if (handler.startsWith("mouse")) {
                    device.instanceId = baseId + QStringLiteral("&MOUSE");
                    device.classGuid = MouseClass;
                    devices.append(device);
                    break;
                }
            }
        }
        fields.clear();
        name.clear();
        handlers.clear();
    };

    for (const auto& rawLine : blocks) {
        const auto line = rawLine.trimmed();
        if (line.isEmpty()) {
            flush();
            continue;
        }
        const auto colon = line.indexOf(':');
        // Only lines with the colon second, as in "I: Bus=0003", are read; all others are skipped.
        if (colon != 1) {
            continue;
        }
        const auto type = line.at(0);
        const auto rest = line.mid(2).trimmed();
        if (type == 'N') {
            // Without an '=' the whole rest is taken as the name.
            name = rest.mid(rest.indexOf('=') + 1);
            if (name.startsWith('"') && name.endsWith('"') && name.size() >= 2) {
                name = name.mid(1, name.size() - 2);
            }
        } else if (type == 'H') {
            handlers = rest.mid(rest.indexOf('=') + 1).trimmed();
        } else {
            for (const auto& pair : rest.split(' ')) {
                const auto equals = pair.indexOf('=');
                // Pairs with no '=' or an empty key are dropped.
                if (equals > 0) {
                    fields.insert(pair.left(equals), pair.mid(equals + 1));
                }
            }
        }
    }
    // The last block may not be followed by a blank line.
    flush();
    return devices;
}

}

namespace standin::testing
{

void setDevices(const QList<devices::Device>& devices)
{
    auto& s = devices::deviceState();
    QMutexLocker locker(&s.mutex);
    // Machine states are kept here; only clearDevices drops them.
    s.scripted = devices;
}

void clearDevices()
{
    auto& s = devices::deviceState();
    QMutexLocker locker(&s.mutex);
    // Open sets are left as they are.
    s.scripted.reset();
    s.machineStates.clear();
}

QList<devices::Device> devices()
{
    return devices::currentTree();
}

QList<devices::Device> readDeviceTree(const QString& path)
{
    QFile file(path);
    QList<devices::Device> devices;
    if (file.open(QIODevice::ReadOnly)) {
        // An unreadable file or content that is not a JSON array gives an empty list.
        for (const auto& entry : QJsonDocument::fromJson(file.readAll()).array()) {
            devices.append(devices::fromJson(entry.toObject()));
        }
    }
    return devices;
}

bool writeDeviceTree(const QString& path, const QList<devices::Device>& devices)
{
    QJsonArray array;
    for (const auto& device : devices) {
        array.append(devices::toJson(device));
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and only commit replaces the target, so readers never
    // see a half-written tree.
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(array).toJson()) >= 0 && file.commit();
}

}
