/*
 * Lists every core setting once, as rows of a macro table, and builds a configuration class from
 * it by expanding that table with different row macros. One row macro keeps the type and names to
 * produce public accessors, and another declares one private typed-property pointer per row, so a
 * setting's accessors and member always come from the same row. Each row also carries its section
 * and key, its default and a flag among Hidden, Standard, Advanced and Legacy. Both constructors
 * load the configuration from a store. upgrade() then walks legacyKeys() in order and carries the
 * values of superseded keys over to their successors.
 */
#pragma once

#include <functional>

#include <QColor>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QUuid>

#include "ConfigurationAccessors.h"
#include "ComputerListModel.h"
#include "Computer.h"
#include "ConfigurationObject.h"
#include "ConfigurationProperty.h"
#include "CorlanCore.h"
#include "Logger.h"
#include "MonitoringMode.h"
#include "PlatformSessionFunctions.h"
#include "PlatformUserFunctions.h"
#include "VncConnectionConfiguration.h"

// Every core setting, in construction order (which is also the order Property::find meets them):
// OP(type, getter, Setter, section, key, default, flag)
// gives getter(), setSetter(value) and getterProperty(). Defaults written as NoDefault are empty
// variants; nativePath() turns "/" into the platform's separator and leaves path variables alone.
#define CORLAN_CONFIGURATION_PROPERTIES(OP) \
    OP(CorlanCore::ApplicationVersion, applicationVersion, ApplicationVersion, Core, ApplicationVersion, CorlanCore::ApplicationVersion::Version_4_0, Hidden) \
    OP(QJsonObject, pluginVersions, PluginVersions, Core, PluginVersions, NoDefault{}, Hidden) \
    OP(QString, installationID, InstallationID, Core, InstallationID, QString(), Hidden) \
    OP(int, computerStatePollingInterval, ComputerStatePollingInterval, Core, ComputerStatePollingInterval, -1, Hidden) \
    OP(bool, useCustomSettings, UseCustomSettings, VncConnection, UseCustomSettings, false, Hidden) \
    OP(int, threadTerminationTimeout, ThreadTerminationTimeout, VncConnection, ThreadTerminationTimeout, 30000, Hidden) \
    OP(int, connectTimeout, ConnectTimeout, VncConnection, ConnectTimeout, 10000, Hidden) \
    OP(int, readTimeout, ReadTimeout, VncConnection, ReadTimeout, 30000, Hidden) \
    OP(int, connectionRetryInterval, ConnectionRetryInterval, VncConnection, ConnectionRetryInterval, 1000, Hidden) \
    OP(int, messageWaitTimeout, MessageWaitTimeout, VncConnection, MessageWaitTimeout, 500, Hidden) \
    OP(int, fastFramebufferUpdateInterval, FastFramebufferUpdateInterval, VncConnection, FastFramebufferUpdateInterval, 100, Hidden) \
    OP(int, initialFramebufferUpdateTimeout, InitialFramebufferUpdateTimeout, VncConnection, InitialFramebufferUpdateTimeout, 10000, Hidden) \
    OP(int, framebufferUpdateTimeout, FramebufferUpdateTimeout, VncConnection, FramebufferUpdateTimeout, 60000, Hidden) \
    OP(int, socketKeepaliveIdleTime, SocketKeepaliveIdleTime, VncConnection, SocketKeepaliveIdleTime, 1000, Hidden) \
    OP(int, socketKeepaliveInterval, SocketKeepaliveInterval, VncConnection, SocketKeepaliveInterval, 500, Hidden) \
    OP(int, socketKeepaliveCount, SocketKeepaliveCount, VncConnection, SocketKeepaliveCount, 5, Hidden) \
    OP(QString, uiLanguage, UiLanguage, UI, Language, QString(), Standard) \
    OP(CorlanCore::UiStyle, uiStyle, UiStyle, UI, Style, CorlanCore::UiStyle::Fusion, Standard) \
    OP(CorlanCore::UiColorScheme, uiColorScheme, UiColorScheme, UI, ColorScheme, CorlanCore::UiColorScheme::System, Standard) \
    OP(bool, hideTrayIcon, HideTrayIcon, Service, HideTrayIcon, false, Advanced) \
    OP(bool, failedAuthenticationNotifications, FailedAuthenticationNotifications, Service, FailedAuthenticationNotifications, true, Standard) \
    OP(bool, remoteConnectionNotifications, RemoteConnectionNotifications, Service, RemoteConnectionNotifications, false, Standard) \
    OP(bool, activeSession, ActiveSession, Service, ActiveSession, false, Standard) \
    OP(bool, multiSession, MultiSession, Service, MultiSession, false, Standard) \
    OP(int, maximumSessionCount, MaximumSessionCount, Service, MaximumSessionCount, 100, Standard) \
    OP(int, serverConnectionLimit, ServerConnectionLimit, Service, ServerConnectionLimit, 128, Advanced) \
    OP(bool, autostart, Autostart, Service, Autostart, true, Advanced) \
    OP(bool, clipboardSynchronizationDisabled, ClipboardSynchronizationDisabled, Service, ClipboardSynchronizationDisabled, false, Advanced) \
    OP(PlatformSessionFunctions::SessionMetaDataContent, sessionMetaDataContent, SessionMetaDataContent, Service, SessionMetaDataContent, PlatformSessionFunctions::SessionMetaDataContent::None, Advanced) \
    OP(QString, sessionMetaDataEnvironmentVariable, SessionMetaDataEnvironmentVariable, Service, SessionMetaDataEnvironmentVariable, QString(), Advanced) \
    OP(QString, sessionMetaDataRegistryKey, SessionMetaDataRegistryKey, Service, SessionMetaDataRegistryKey, QString(), Advanced) \
    OP(Logger::LogLevel, logLevel, LogLevel, Logging, LogLevel, Logger::LogLevel::Warning, Standard) \
    OP(bool, logFileSizeLimitEnabled, LogFileSizeLimitEnabled, Logging, LogFileSizeLimitEnabled, false, Advanced) \
    OP(bool, logFileRotationEnabled, LogFileRotationEnabled, Logging, LogFileRotationEnabled, false, Advanced) \
    OP(bool, logToStdErr, LogToStdErr, Logging, LogToStdErr, true, Advanced) \
    OP(bool, logToSystem, LogToSystem, Logging, LogToSystem, false, Advanced) \
    OP(int, logFileSizeLimit, LogFileSizeLimit, Logging, LogFileSizeLimit, 100, Advanced) \
    OP(int, logFileRotationCount, LogFileRotationCount, Logging, LogFileRotationCount, 10, Advanced) \
    OP(QString, logFileDirectory, LogFileDirectory, Logging, LogFileDirectory, QStringLiteral("%TEMP%"), Standard) \
    OP(QUuid, networkObjectDirectoryPlugin, NetworkObjectDirectoryPlugin, NetworkObjectDirectory, Plugin, QUuid(), Standard) \
    OP(int, networkObjectDirectoryUpdateInterval, NetworkObjectDirectoryUpdateInterval, NetworkObjectDirectory, UpdateInterval, 60, Standard) \
    OP(QUuid, userGroupsBackend, UserGroupsBackend, UserGroups, Backend, QUuid(), Standard) \
    OP(bool, useDomainUserGroups, UseDomainUserGroups, UserGroups, UseDomainUserGroups, false, Standard) \
    OP(QStringList, disabledFeatures, DisabledFeatures, Features, DisabledFeatures, QStringList(), Standard) \
    OP(QUuid, vncServerPlugin, VncServerPlugin, VncServer, Plugin, QUuid(), Standard) \
    OP(int, corlanServerPort, CorlanServerPort, Network, CorlanServerPort, 21100, Advanced) \
    OP(int, vncServerPort, VncServerPort, Network, VncServerPort, 21200, Advanced) \
    OP(int, featureWorkerManagerPort, FeatureWorkerManagerPort, Network, FeatureWorkerManagerPort, 21300, Advanced) \
    OP(int, demoServerPort, DemoServerPort, Network, DemoServerPort, 21400, Advanced) \
    OP(bool, firewallExceptionEnabled, FirewallExceptionEnabled, Network, FirewallExceptionEnabled, true, Advanced) \
    OP(bool, localConnectOnly, LocalConnectOnly, Network, LocalConnectOnly, false, Advanced) \
    OP(QString, configurationTemplatesDirectory, ConfigurationTemplatesDirectory, Directories, ConfigurationTemplates, nativePath("%GLOBALAPPDATA%/Config/Templates"), Standard) \
    OP(QString, userConfigurationDirectory, UserConfigurationDirectory, Directories, UserConfiguration, nativePath("%APPDATA%/Config"), Standard) \
    OP(QString, screenshotDirectory, ScreenshotDirectory, Directories, Screenshots, nativePath("%APPDATA%/Screenshots"), Standard) \
    OP(int, computerMonitoringUpdateInterval, ComputerMonitoringUpdateInterval, Master, ComputerMonitoringUpdateInterval, 1000, Standard) \
    OP(VncConnectionConfiguration::Quality, computerMonitoringImageQuality, ComputerMonitoringImageQuality, Master, ComputerMonitoringImageQuality, VncConnectionConfiguration::Quality::Medium, Standard) \
    OP(bool, serverSideThumbnailScaling, ServerSideThumbnailScaling, Master, ServerSideThumbnailScaling, true, Advanced) \
    OP(VncConnectionConfiguration::Quality, remoteDeskImageQuality, RemoteDeskImageQuality, Master, RemoteDeskImageQuality, VncConnectionConfiguration::Quality::Highest, Standard) \
    OP(int, computerMonitoringThumbnailSpacing, ComputerMonitoringThumbnailSpacing, Master, ComputerMonitoringThumbnailSpacing, 5, Standard) \
    OP(ComputerListModel::DisplayRoleContent, computerDisplayRoleContent, ComputerDisplayRoleContent, Master, ComputerDisplayRoleContent, ComputerListModel::DisplayRoleContent::UserAndComputerName, Standard) \
    OP(ComputerListModel::UidRoleContent, computerUidRoleContent, ComputerUidRoleContent, Master, ComputerUidRoleContent, ComputerListModel::UidRoleContent::NetworkObjectUid, Advanced) \
    OP(ComputerListModel::GridSizingMode, computerMonitoringGridSizingMode, ComputerMonitoringGridSizingMode, Master, ComputerMonitoringGridSizingMode, ComputerListModel::GridSizingMode::FullLengthLabels, Standard) \
    OP(ComputerListModel::VisibilityMode, computerMonitoringVisibilityMode, ComputerMonitoringVisibilityMode, Master, ComputerMonitoringVisibilityMode, ComputerListModel::VisibilityMode::Normal, Standard) \
    OP(ComputerListModel::SortOrder, computerMonitoringSortOrder, ComputerMonitoringSortOrder, Master, ComputerMonitoringSortOrder, ComputerListModel::SortOrder::ComputerAndUserName, Standard) \
    OP(ComputerListModel::AspectRatio, computerMonitoringAspectRatio, ComputerMonitoringAspectRatio, Master, ComputerMonitoringAspectRatio, ComputerListModel::AspectRatio::Auto, Standard) \
    OP(QColor, computerMonitoringBackgroundColor, ComputerMonitoringBackgroundColor, Master, ComputerMonitoringBackgroundColor, QColor(Qt::white), Standard) \
    OP(QColor, computerMonitoringTextColor, ComputerMonitoringTextColor, Master, ComputerMonitoringTextColor, QColor(Qt::black), Standard) \
    OP(bool, accessControlForMasterEnabled, AccessControlForMasterEnabled, Master, AccessControlForMasterEnabled, false, Standard) \
    OP(bool, autoAdjustMonitoringIconSize, AutoAdjustMonitoringIconSize, Master, AutoAdjustMonitoringIconSize, false, Standard) \
    OP(bool, autoSelectCurrentLocation, AutoSelectCurrentLocation, Master, AutoSelectCurrentLocation, false, Standard) \
    OP(bool, showCurrentLocationOnly, ShowCurrentLocationOnly, Master, ShowCurrentLocationOnly, false, Standard) \
    OP(bool, allowAddingHiddenLocations, AllowAddingHiddenLocations, Master, AllowAddingHiddenLocations, false, Standard) \
    OP(bool, expandLocations, ExpandLocations, Master, ExpandLocations, false, Standard) \
    OP(bool, hideLocalComputer, HideLocalComputer, Master, HideLocalComputer, true, Standard) \
    OP(bool, hideOwnSession, HideOwnSession, Master, HideOwnSession, false, Standard) \
    OP(bool, hideEmptyLocations, HideEmptyLocations, Master, HideEmptyLocations, false, Standard) \
    OP(bool, hideComputerFilter, HideComputerFilter, Master, HideComputerFilter, false, Standard) \
    OP(QUuid, computerDoubleClickFeature, ComputerDoubleClickFeature, Master, ComputerDoubleClickFeature, QUuid(QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8")), Standard) \
    OP(bool, enforceSelectedModeForClients, EnforceSelectedModeForClients, Master, EnforceSelectedModeForClients, false, Standard) \
    OP(bool, autoOpenComputerSelectPanel, AutoOpenComputerSelectPanel, Master, AutoOpenComputerSelectPanel, false, Standard) \
    OP(bool, confirmUnsafeActions, ConfirmUnsafeActions, Master, ConfirmUnsafeActions, false, Standard) \
    OP(bool, showFeatureWindowsOnSameScreen, ShowFeatureWindowsOnSameScreen, Master, ShowFeatureWindowsOnSameScreen, false, Standard) \
    OP(Computer::NameSource, computerNameSource, ComputerNameSource, Master, ComputerNameSource, Computer::NameSource::Default, Advanced) \
    OP(PlatformUserFunctions::UserProperty, guestUserProperty, GuestUserProperty, Master, GuestUserProperty, PlatformUserFunctions::UserProperty::None, Advanced) \
    OP(QString, guestUserValue, GuestUserValue, Master, GuestUserValue, QCoreApplication::translate("CorlanCore", "Guest"), Advanced) \
    OP(MonitoringMode::GuestUserIdentityExtensionType, guestUserIdentityExtensionType, GuestUserIdentityExtensionType, Master, GuestUserIdentityExtensionType, MonitoringMode::GuestUserIdentityExtensionType::None, Advanced) \
    OP(QString, guestUserIdentityExtensionValue, GuestUserIdentityExtensionValue, Master, GuestUserIdentityExtensionValue, QString(), Advanced) \
    OP(CorlanCore::AuthenticationMethod, authenticationMethod, AuthenticationMethod, Authentication, Method, CorlanCore::AuthenticationMethod::LogonAuthentication, Standard) \
    OP(bool, allowPairingInvites, AllowPairingInvites, Authentication, AllowPairingInvites, true, Standard) \
    OP(QString, privateKeyBaseDir, PrivateKeyBaseDir, Authentication, PrivateKeyBaseDir, nativePath("%APPDATA%/keys/private"), Advanced) \
    OP(QString, publicKeyBaseDir, PublicKeyBaseDir, Authentication, PublicKeyBaseDir, nativePath("%GLOBALAPPDATA%/keys/public"), Advanced) \
    OP(bool, accessRestrictedToUserGroups, AccessRestrictedToUserGroups, AccessControl, AccessRestrictedToUserGroups, false, Standard) \
    OP(bool, accessControlRulesProcessingEnabled, AccessControlRulesProcessingEnabled, AccessControl, AccessControlRulesProcessingEnabled, false, Standard) \
    OP(QStringList, authorizedUserGroups, AuthorizedUserGroups, AccessControl, AuthorizedUserGroups, QStringList(), Standard) \
    OP(QJsonArray, accessControlRules, AccessControlRules, AccessControl, AccessControlRules, NoDefault{}, Standard) \
    OP(int, updateMode, UpdateMode, Update, Mode, 0, Standard) \
    OP(int, updateWindowStart, UpdateWindowStart, Update, WindowStart, 0, Standard) \
    OP(int, updateWindowEnd, UpdateWindowEnd, Update, WindowEnd, 0, Standard) \
    OP(QString, updateChannel, UpdateChannel, Update, Channel, QStringLiteral("stable"), Hidden) \
    OP(QString, updateManifestUrl, UpdateManifestUrl, Update, ManifestUrl, QString(), Hidden) \
    /* The publisher's Ed25519 public key (64 hexadecimal characters) that update manifests must */ \
    /* be signed with, and a PEM file of CA certificates trusted beside the system's for the */ \
    /* update server: settings of the machine-wide part, so no user file can change them. */ \
    OP(QString, updatePublisherKey, UpdatePublisherKey, Update, PublisherKey, QStringLiteral("0b19c385278abfb4c5c76f4213087a6f5bca80317080198a15b1b3b5df6489b9"), Hidden) \
    OP(QString, updateExtraCaCertificates, UpdateExtraCaCertificates, Update, ExtraCaCertificates, QString(), Hidden) \
    OP(QString, updateTermsVersion, UpdateTermsVersion, Update, TermsVersion, QString(), Hidden) \
    OP(QString, updateTermsAccepted, UpdateTermsAccepted, Update, TermsAccepted, QString(), Hidden) \
    OP(QString, uiTermsNoticeVersion, UiTermsNoticeVersion, UI, TermsNoticeVersion, QString(), Hidden) \
    OP(QUuid, accessControlUserGroupsBackend, AccessControlUserGroupsBackend, AccessControl, UserGroupsBackend, QUuid(), Standard) \
    OP(bool, domainGroupsEnabled, DomainGroupsEnabled, AccessControl, DomainGroupsEnabled, false, Standard) \
    OP(bool, autoAdjustGridSize, AutoAdjustGridSize, Master, AutoAdjustGridSize, false, Legacy) \
    OP(bool, openComputerManagementAtStart, OpenComputerManagementAtStart, Master, OpenComputerManagementAtStart, false, Legacy) \
    OP(bool, autoSwitchToCurrentRoom, AutoSwitchToCurrentRoom, Master, AutoSwitchToCurrentRoom, false, Legacy) \
    OP(bool, onlyCurrentRoomVisible, OnlyCurrentRoomVisible, Master, OnlyCurrentRoomVisible, false, Legacy) \
    OP(bool, manualRoomAdditionAllowed, ManualRoomAdditionAllowed, Master, ManualRoomAdditionAllowed, false, Legacy) \
    OP(bool, emptyRoomsHidden, EmptyRoomsHidden, Master, EmptyRoomsHidden, false, Legacy) \
    OP(bool, confirmDangerousActions, ConfirmDangerousActions, Master, ConfirmDangerousActions, false, Legacy) \
    OP(bool, softwareSASEnabled, SoftwareSASEnabled, Service, SoftwareSASEnabled, true, Legacy) \
    OP(bool, localComputerHidden, LocalComputerHidden, Master, LocalComputerHidden, false, Legacy) \
    OP(bool, computerFilterHidden, ComputerFilterHidden, Master, ComputerFilterHidden, false, Legacy) \
    OP(int, primaryServicePort, PrimaryServicePort, Network, PrimaryServicePort, 21100, Legacy) \
    /* The RSA key that encrypts configuration passwords: a setting (key file path) instead of a */ \
    /* key built into every installation, so an installation can bring its own. */ \
    OP(QString, passwordKeyFile, PasswordKeyFile, Core, PasswordKeyFile, QStringLiteral(":/core/default-pkey.pem"), Hidden)

// The schema of every core setting over a configuration object; see the table above.
class CORLAN_CORE_EXPORT CorlanConfiguration : public Configuration::Object
{
    Q_OBJECT
public:
    // A superseded key and the key that took over its value when a configuration older than
    // copiedBelow is upgraded.
    struct LegacyKey
    {
        // The superseded property. It is held through a const pointer, so the struct neither owns
        // it nor changes it through this pointer. The pointer must stay valid for as long as the
        // LegacyKey is used.
        const Configuration::Property* key;
        // The property that takes over the value. Like key, it is a non-owning const pointer.
        // Together the two pointers only describe the move; the value itself is moved by copy.
        const Configuration::Property* successor;
        // Versions order by their underlying values, from Version_4_0 = 0 up to Version_4_11 = 11,
        // with Unknown = -1 below all of them. So for copiedBelow = Version_4_5 (5), a
        // configuration of Version_4_3 (3) is older and gets the copy, while one of Version_4_5
        // does not.
        CorlanCore::ApplicationVersion copiedBelow;
        // Performs the actual move of the value. It takes no arguments and returns nothing, so it
        // must capture the configuration it reads from and writes to, and any conversion between
        // the two properties' types is its job. A default-constructed std::function is empty, and
        // invoking an empty one throws std::bad_function_call.
        std::function<void()> copy;
    };

    // Over the machine-wide settings store, loaded at once.
    CorlanConfiguration();
    // Over a store the caller owns, loaded at once.
    explicit CorlanConfiguration(Configuration::Store* store);

    // Brings a configuration written by an older version to the current keys (in memory only).
    void upgrade();

    // In the order in which upgrade() copies them.
    QList<LegacyKey> legacyKeys() const;

// Forwards only type, getter and Setter to the accessor macro from ConfigurationAccessors.h, and
// drops section, key, default and flag. For the row (int, vncServerPort, VncServerPort, Network,
// VncServerPort, 21200, Advanced), the expansion yields vncServerPort(), setVncServerPort(value)
// and vncServerPortProperty(). The macro must still accept all seven columns in the table's order,
// including the ones it ignores, or no row expands.
#define CORLAN_CONFIGURATION_ACCESSORS(type, getter, Setter, section, key, defaultValue, flag) CORLAN_CONFIGURATION_PROPERTY_ACCESSORS(type, getter, Setter)
    // Expands the table in the public section, so every setting's accessors become public members
    // of the class. The helper name is undefined right after, so a later expansion of the table
    // can reuse that name with a different body.
    CORLAN_CONFIGURATION_PROPERTIES(CORLAN_CONFIGURATION_ACCESSORS)
#undef CORLAN_CONFIGURATION_ACCESSORS

private:
    void createProperties();

// Declares one pointer member per row, named by pasting m_ onto the getter; the row for
// corlanServerPort gives Configuration::TypedProperty<int>* m_corlanServerPort{nullptr}. Only the
// type and getter columns are used. The pointer's template argument is the row's type, so a row
// type that TypedProperty cannot take fails here at compile time. Getter names must be unique
// across the table, since two rows with the same getter would declare the same member and
// accessors twice and not compile. Each pointer starts as nullptr and stays so until it is
// assigned.
#define CORLAN_CONFIGURATION_MEMBER(type, getter, Setter, section, key, defaultValue, flag) \
    Configuration::TypedProperty<type>* m_##getter{nullptr};
    // Expanded in the private section, so outside code reaches these pointers only through the
    // public accessors generated above.
    CORLAN_CONFIGURATION_PROPERTIES(CORLAN_CONFIGURATION_MEMBER)
#undef CORLAN_CONFIGURATION_MEMBER
};
