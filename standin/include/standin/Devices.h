#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

#include "Standin.h"

// The device tree (SetupAPI and the configuration manager): device nodes with their setup class,
// instance ID and registry properties. Enabling and disabling a node is recorded (a machine
// action), never done; the node's state in the tree follows.
//
// Where the tree comes from, first present wins: the devices a test scripted in this process; the
// JSON file named by DeviceTreeVariable (a list of objects with the fields of Device; a state
// change is written back, so other processes see it); the input devices of this machine from
// /proc/bus/input/devices (keyboards with key repeat in the keyboard class, devices with a mouse
// handler in the mouse class, every device also as a node of the HID class).
namespace standin::devices
{

inline constexpr char DeviceTreeVariable[] = "CORLAN_STANDIN_DEVICE_TREE";

// The setup classes the lock looks at.
inline const QUuid KeyboardClass{QStringLiteral("{4d36e96b-e325-11ce-bfc1-08002be10318}")};
inline const QUuid MouseClass{QStringLiteral("{4d36e96f-e325-11ce-bfc1-08002be10318}")};
inline const QUuid HidClass{QStringLiteral("{745a17a0-74d3-11d0-b6fe-00a0c90f57da}")};

struct Device
{
    QString instanceId;
    QUuid classGuid;
    QString friendlyName;
    QString description;
    QString manufacturer;
    QStringList hardwareIds;
    QStringList compatibleIds;
    bool enabled = true;
    // False: the class installer refuses to change this node (ErrorAccessDenied).
    bool switchable = true;
};

// Flags of getClassDevices.
enum Flag : quint32 {
    Present = 0x2,
    AllClasses = 0x4
};

// Registry properties of a node, with the numbers of the setup interface.
enum Property : quint32 {
    DeviceDescription = 0x0,
    HardwareId = 0x1,
    CompatibleIds = 0x2,
    Manufacturer = 0xB,
    FriendlyName = 0xC
};

// Value types of a registry property.
enum ValueType : quint32 {
    TextValue = 1,
    ExpandableTextValue = 2,
    MultiTextValue = 7
};

struct PropertyValue
{
    quint32 type = TextValue;
    // One string for the text types, the list for the multi-text type.
    QStringList strings;
};

constexpr quint32 PropertyChange = 0x12;

enum StateChange : quint32 {
    Enable = 1,
    Disable = 2
};

constexpr quint32 ScopeGlobal = 1;

// The class-install parameters of a property change.
struct PropertyChangeParameters
{
    quint32 installFunction = PropertyChange;
    quint32 stateChange = Enable;
    quint32 scope = ScopeGlobal;
    quint32 hardwareProfile = 0;
};

// A device information set: the nodes present when it was opened.
using DeviceInfoSet = quintptr;
constexpr DeviceInfoSet InvalidDeviceInfoSet = ~DeviceInfoSet(0);

// The present nodes of a class (null: every class, with AllClasses).
STANDIN_EXPORT DeviceInfoSet getClassDevices(const QUuid* classGuid, quint32 flags);
STANDIN_EXPORT bool destroyDeviceInfoList(DeviceInfoSet set);
// Whether the set has an element at the index.
STANDIN_EXPORT bool enumDeviceInfo(DeviceInfoSet set, quint32 index);
// The instance ID read into a buffer of bufferLength UTF-16 units; nothing when it does not fit
// (with its terminating NUL) or there is no such element.
STANDIN_EXPORT std::optional<QString> deviceInstanceId(DeviceInfoSet set, quint32 index, int bufferLength);
// Nothing when the node has no such property.
STANDIN_EXPORT std::optional<PropertyValue> registryProperty(DeviceInfoSet set, quint32 index, Property property);
STANDIN_EXPORT bool setClassInstallParams(DeviceInfoSet set, quint32 index, const PropertyChangeParameters& parameters);
// Carries out the install function with the parameters set for the element.
STANDIN_EXPORT bool callClassInstaller(quint32 installFunction, DeviceInfoSet set, quint32 index);

// The nodes of this machine's input devices, parsed from the text of /proc/bus/input/devices.
STANDIN_EXPORT QList<Device> parseInputDevices(const QByteArray& text);

}

namespace standin::testing
{
// The device tree of this process, in place of the other sources until clearDevices().
STANDIN_EXPORT void setDevices(const QList<devices::Device>& devices);
STANDIN_EXPORT void clearDevices();
STANDIN_EXPORT QList<devices::Device> devices();
// Reads and writes a device tree file as DeviceTreeVariable names it.
STANDIN_EXPORT QList<devices::Device> readDeviceTree(const QString& path);
STANDIN_EXPORT bool writeDeviceTree(const QString& path, const QList<devices::Device>& devices);
}
