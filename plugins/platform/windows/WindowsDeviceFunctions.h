#pragma once

#include <QList>
#include <QString>

#include "standin/Devices.h"

// The device nodes a screen lock switches off: keyboards, mice, touchpads and touch screens, and
// switching one node by its instance ID. Class-level operations only.
class WindowsDeviceFunctions
{
public:
    struct Device
    {
        QString instanceId;
        QString name;

        bool operator==(const Device& other) const
        {
            return instanceId == other.instanceId && name == other.name;
        }
    };
    using DeviceList = QList<Device>;

    enum class State {
        Disabled = 0,
        Enabled = 1
    };

    // The four texts of a HID-class device that tell touchpads and touch screens from the rest,
    // each lower-cased.
    struct TouchDeviceTexts
    {
        QString name;
        QString manufacturer;
        // Hardware IDs, a line feed, compatible IDs.
        QString identifiers;
        // Name, manufacturer and identifiers, separated by line feeds.
        QString all;

        static TouchDeviceTexts make(const QString& name, const QString& manufacturer, const QString& hardwareIds,
                                     const QString& compatibleIds);
    };

    static bool isTouchpad(const TouchDeviceTexts& texts);
    static bool isTouchScreen(const TouchDeviceTexts& texts);
    static bool isTouchDevice(const TouchDeviceTexts& texts)
    {
        return isTouchpad(texts) || isTouchScreen(texts);
    }

    static DeviceList configuredInputDevices();
    static DeviceList findDevicesByClass(const QUuid& setupClass);
    static DeviceList findKeyboardDevices();
    static DeviceList findMouseDevices();
    static DeviceList findTouchDevices();

    static bool setDeviceState(const Device& device, State state);
    static bool setDevicesState(const DeviceList& devices, State state);

    static QString deviceRegistryProperty(standin::devices::DeviceInfoSet set, quint32 index,
                                          standin::devices::Property property);
    static QString deviceDisplayName(standin::devices::DeviceInfoSet set, quint32 index);

private:
    // Walks the present devices of a class; the filter decides on each (set, index) with its
    // instance ID.
    template<typename Filter>
    static DeviceList findDevices(const QUuid& setupClass, Filter filter);
};
