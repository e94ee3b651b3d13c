#pragma once

#include <QJsonArray>
#include <QJsonObject>

#include "ConfigurationAccessors.h"
#include "ConfigurationObject.h"
#include "ConfigurationProperty.h"

// The master's settings of each operator (window layout, checked computers, view options), kept
// as "<name>.json" in the operator's configuration folder. A file of the same name in the
// configuration templates folder is laid over them at every start.
#define USER_CONFIG_PROPERTIES(OP) \
    OP(QJsonArray, checkedNetworkObjects, CheckedNetworkObjects, UI, CheckedNetworkObjects, QJsonArray()) \
    OP(QJsonArray, computerPositions, ComputerPositions, UI, ComputerPositions, QJsonArray()) \
    OP(bool, useCustomComputerPositions, UseCustomComputerPositions, UI, UseCustomComputerPositions, false) \
    OP(bool, filterPoweredOnComputers, FilterPoweredOnComputers, UI, FilterPoweredOnComputers, false) \
    OP(bool, filterComputersWithLoggedOnUsers, FilterComputersWithLoggedOnUsers, UI, FilterComputersWithLoggedOnUsers, false) \
    OP(int, monitoringScreenSize, MonitoringScreenSize, UI, MonitoringScreenSize, 150) \
    OP(bool, autoAdjustMonitoringIconSize, AutoAdjustMonitoringIconSize, UI, AutoAdjustMonitoringIconSize, true) \
    OP(int, slideshowDuration, SlideshowDuration, UI, SlideshowDuration, 3000) \
    OP(bool, spotlightRealtime, SpotlightRealtime, UI, SpotlightRealtime, true) \
    OP(int, defaultRole, DefaultRole, Authentication, DefaultRole, 0) \
    OP(bool, toolButtonIconOnlyMode, ToolButtonIconOnlyMode, UI, ToolButtonIconOnlyMode, false) \
    OP(bool, noToolTips, NoToolTips, UI, NoToolTips, false) \
    OP(QJsonObject, splitterStates, SplitterStates, UI, SplitterStates, QJsonObject()) \
    OP(QString, windowState, WindowState, UI, WindowState, QString()) \
    OP(QString, windowGeometry, WindowGeometry, UI, WindowGeometry, QString())

class UserConfig : public Configuration::Object
{
    Q_OBJECT
public:
    // The operator's own file, with the template of the same name applied.
    explicit UserConfig(const QString& storeName);
    // The same settings over a store the caller keeps; no template.
    explicit UserConfig(Configuration::Store* store);

    // Where the template of a store name is looked for.
    static QString templateFilePath(const QString& storeName);

#define USER_CONFIG_ACCESSORS(type, getter, Setter, section, key, defaultValue) CORLAN_CONFIGURATION_PROPERTY_ACCESSORS(type, getter, Setter)
    USER_CONFIG_PROPERTIES(USER_CONFIG_ACCESSORS)
#undef USER_CONFIG_ACCESSORS

private:
    void createProperties();

#define USER_CONFIG_MEMBER(type, getter, Setter, section, key, defaultValue) \
    Configuration::TypedProperty<type>* m_##getter{nullptr};
    USER_CONFIG_PROPERTIES(USER_CONFIG_MEMBER)
#undef USER_CONFIG_MEMBER
};
