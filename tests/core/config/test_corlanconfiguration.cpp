/*
 * Checks CorlanConfiguration's schema against a table written out here by hand: each property's
 * path, flags, default, metatype and order, the legacy key pairs, typed accessors, case-sensitive
 * lookup, the default constructor over the system LocalStore, and upgrade(). Most tests build
 * their configuration over a JSON file in a fresh temporary folder through JsonConfiguration, so
 * they share no stored state. The upgrade tests use versionJson to seed a stored
 * ApplicationVersion and a legacy value. They then check which values reach the successor keys,
 * which version upgrade() leaves behind, and that a second upgrade changes nothing.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationLocalStore.h"
#include "CorlanConfiguration.h"
#include "TestEnvironment.h"

using Configuration::JsonStore;
using Configuration::Property;
using Configuration::Store;
using Flag = Configuration::Property::Flag;
using Version = CorlanCore::ApplicationVersion;

namespace
{

// One expected schema entry: "Section/Key" path, default value (its metatype is compared too) and
// the single flag the property carries.
struct Key
{
    QString path;
    QVariant defaultValue;
    Flag flag;
};

// Wraps with fromValue so an enumerator keeps its enum metatype instead of becoming an int;
// keyTable compares metatypes as well as values.
template<typename T>
QVariant v(T value)
{
    return QVariant::fromValue(value);
}

// The core keys as the product defines them, written out independently of the schema's own table.
QList<Key> expectedKeys()
{
    using Q = VncConnectionConfiguration::Quality;
    using M = ComputerListModel;
    // An invalid QVariant, used for the two keys whose default is none (PluginVersions,
    // AccessControlRules). Their typed accessors still return an empty QJsonObject and QJsonArray.
    const QVariant none;
    // Wrapped by v this gives a QString-typed QVariant, which compares unequal in type to none.
    const QString empty;
    // keyTable compares this list with the configuration's children index by index, so the entries
    // must follow the order in which the schema creates its properties. The Legacy keys come after
    // the current ones, and each legacy key also appears here as a property of its own.
    return {
        {"Core/ApplicationVersion", v(Version::Version_4_0), Flag::Hidden},
        {"Core/PluginVersions", none, Flag::Hidden},
        {"Core/InstallationID", v(empty), Flag::Hidden},
        {"Core/ComputerStatePollingInterval", v(-1), Flag::Hidden},
        {"VncConnection/UseCustomSettings", v(false), Flag::Hidden},
        {"VncConnection/ThreadTerminationTimeout", v(30000), Flag::Hidden},
        {"VncConnection/ConnectTimeout", v(10000), Flag::Hidden},
        {"VncConnection/ReadTimeout", v(30000), Flag::Hidden},
        {"VncConnection/ConnectionRetryInterval", v(1000), Flag::Hidden},
        {"VncConnection/MessageWaitTimeout", v(500), Flag::Hidden},
        {"VncConnection/FastFramebufferUpdateInterval", v(100), Flag::Hidden},
        {"VncConnection/InitialFramebufferUpdateTimeout", v(10000), Flag::Hidden},
        {"VncConnection/FramebufferUpdateTimeout", v(60000), Flag::Hidden},
        {"VncConnection/SocketKeepaliveIdleTime", v(1000), Flag::Hidden},
        {"VncConnection/SocketKeepaliveInterval", v(500), Flag::Hidden},
        {"VncConnection/SocketKeepaliveCount", v(5), Flag::Hidden},
        {"UI/Language", v(empty), Flag::Standard},
        {"UI/Style", v(CorlanCore::UiStyle::Fusion), Flag::Standard},
        {"UI/ColorScheme", v(CorlanCore::UiColorScheme::System), Flag::Standard},
        {"Service/HideTrayIcon", v(false), Flag::Advanced},
        {"Service/FailedAuthenticationNotifications", v(true), Flag::Standard},
        {"Service/RemoteConnectionNotifications", v(false), Flag::Standard},
        {"Service/ActiveSession", v(false), Flag::Standard},
        {"Service/MultiSession", v(false), Flag::Standard},
        {"Service/MaximumSessionCount", v(100), Flag::Standard},
        {"Service/ServerConnectionLimit", v(128), Flag::Advanced},
        {"Service/Autostart", v(true), Flag::Advanced},
        {"Service/ClipboardSynchronizationDisabled", v(false), Flag::Advanced},
        {"Service/SessionMetaDataContent", v(PlatformSessionFunctions::SessionMetaDataContent::None), Flag::Advanced},
        {"Service/SessionMetaDataEnvironmentVariable", v(empty), Flag::Advanced},
        {"Service/SessionMetaDataRegistryKey", v(empty), Flag::Advanced},
        {"Logging/LogLevel", v(Logger::LogLevel::Warning), Flag::Standard},
        {"Logging/LogFileSizeLimitEnabled", v(false), Flag::Advanced},
        {"Logging/LogFileRotationEnabled", v(false), Flag::Advanced},
        {"Logging/LogToStdErr", v(true), Flag::Advanced},
        {"Logging/LogToSystem", v(false), Flag::Advanced},
        {"Logging/LogFileSizeLimit", v(100), Flag::Advanced},
        {"Logging/LogFileRotationCount", v(10), Flag::Advanced},
        {"Logging/LogFileDirectory", v(QStringLiteral("%TEMP%")), Flag::Standard},
        {"NetworkObjectDirectory/Plugin", v(QUuid()), Flag::Standard},
        {"NetworkObjectDirectory/UpdateInterval", v(60), Flag::Standard},
        {"UserGroups/Backend", v(QUuid()), Flag::Standard},
        {"UserGroups/UseDomainUserGroups", v(false), Flag::Standard},
        {"Features/DisabledFeatures", v(QStringList()), Flag::Standard},
        {"VncServer/Plugin", v(QUuid()), Flag::Standard},
        {"Network/CorlanServerPort", v(21100), Flag::Advanced},
        {"Network/VncServerPort", v(21200), Flag::Advanced},
        {"Network/FeatureWorkerManagerPort", v(21300), Flag::Advanced},
        {"Network/DemoServerPort", v(21400), Flag::Advanced},
        {"Network/FirewallExceptionEnabled", v(true), Flag::Advanced},
        {"Network/LocalConnectOnly", v(false), Flag::Advanced},
        {"Directories/ConfigurationTemplates", v(QDir::toNativeSeparators(QStringLiteral("%GLOBALAPPDATA%/Config/Templates"))), Flag::Standard},
        {"Directories/UserConfiguration", v(QDir::toNativeSeparators(QStringLiteral("%APPDATA%/Config"))), Flag::Standard},
        {"Directories/Screenshots", v(QDir::toNativeSeparators(QStringLiteral("%APPDATA%/Screenshots"))), Flag::Standard},
        {"Master/ComputerMonitoringUpdateInterval", v(1000), Flag::Standard},
        {"Master/ComputerMonitoringImageQuality", v(Q::Medium), Flag::Standard},
        {"Master/ServerSideThumbnailScaling", v(true), Flag::Advanced},
        {"Master/RemoteDeskImageQuality", v(Q::Highest), Flag::Standard},
        {"Master/ComputerMonitoringThumbnailSpacing", v(5), Flag::Standard},
        {"Master/ComputerDisplayRoleContent", v(M::DisplayRoleContent::UserAndComputerName), Flag::Standard},
        {"Master/ComputerUidRoleContent", v(M::UidRoleContent::NetworkObjectUid), Flag::Advanced},
        {"Master/ComputerMonitoringGridSizingMode", v(M::GridSizingMode::FullLengthLabels), Flag::Standard},
        {"Master/ComputerMonitoringVisibilityMode", v(M::VisibilityMode::Normal), Flag::Standard},
        {"Master/ComputerMonitoringSortOrder", v(M::SortOrder::ComputerAndUserName), Flag::Standard},
        {"Master/ComputerMonitoringAspectRatio", v(M::AspectRatio::Auto), Flag::Standard},
        {"Master/ComputerMonitoringBackgroundColor", v(QColor(Qt::white)), Flag::Standard},
        {"Master/ComputerMonitoringTextColor", v(QColor(Qt::black)), Flag::Standard},
        {"Master/AccessControlForMasterEnabled", v(false), Flag::Standard},
        {"Master/AutoAdjustMonitoringIconSize", v(false), Flag::Standard},
        {"Master/AutoSelectCurrentLocation", v(false), Flag::Standard},
        {"Master/ShowCurrentLocationOnly", v(false), Flag::Standard},
        {"Master/AllowAddingHiddenLocations", v(false), Flag::Standard},
        {"Master/ExpandLocations", v(false), Flag::Standard},
        {"Master/HideLocalComputer", v(true), Flag::Standard},
        {"Master/HideOwnSession", v(false), Flag::Standard},
        {"Master/HideEmptyLocations", v(false), Flag::Standard},
        {"Master/HideComputerFilter", v(false), Flag::Standard},
        {"Master/ComputerDoubleClickFeature", v(QUuid(QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8"))), Flag::Standard},
        {"Master/EnforceSelectedModeForClients", v(false), Flag::Standard},
        {"Master/AutoOpenComputerSelectPanel", v(false), Flag::Standard},
        {"Master/ConfirmUnsafeActions", v(false), Flag::Standard},
        {"Master/ShowFeatureWindowsOnSameScreen", v(false), Flag::Standard},
        {"Master/ComputerNameSource", v(Computer::NameSource::Default), Flag::Advanced},
        {"Master/GuestUserProperty", v(PlatformUserFunctions::UserProperty::None), Flag::Advanced},
        {"Master/GuestUserValue", v(QStringLiteral("Guest")), Flag::Advanced},
        {"Master/GuestUserIdentityExtensionType", v(MonitoringMode::GuestUserIdentityExtensionType::None), Flag::Advanced},
        {"Master/GuestUserIdentityExtensionValue", v(empty), Flag::Advanced},
        {"Authentication/Method", v(CorlanCore::AuthenticationMethod::LogonAuthentication), Flag::Standard},
        {"Authentication/AllowPairingInvites", v(true), Flag::Standard},
        {"Authentication/PrivateKeyBaseDir", v(QDir::toNativeSeparators(QStringLiteral("%APPDATA%/keys/private"))), Flag::Advanced},
        {"Authentication/PublicKeyBaseDir", v(QDir::toNativeSeparators(QStringLiteral("%GLOBALAPPDATA%/keys/public"))), Flag::Advanced},
        {"AccessControl/AccessRestrictedToUserGroups", v(false), Flag::Standard},
        {"AccessControl/AccessControlRulesProcessingEnabled", v(false), Flag::Standard},
        {"AccessControl/AuthorizedUserGroups", v(QStringList()), Flag::Standard},
        {"AccessControl/AccessControlRules", none, Flag::Standard},
        {"Update/Mode", v(0), Flag::Standard},
        {"Update/WindowStart", v(0), Flag::Standard},
        {"Update/WindowEnd", v(0), Flag::Standard},
        {"Update/Channel", v(QStringLiteral("stable")), Flag::Hidden},
        {"Update/ManifestUrl", v(empty), Flag::Hidden},
        {"Update/PublisherKey", v(QStringLiteral("0b19c385278abfb4c5c76f4213087a6f5bca80317080198a15b1b3b5df6489b9")), Flag::Hidden},
        {"Update/ExtraCaCertificates", v(empty), Flag::Hidden},
        {"Update/TermsVersion", v(empty), Flag::Hidden},
        {"Update/TermsAccepted", v(empty), Flag::Hidden},
        {"UI/TermsNoticeVersion", v(empty), Flag::Hidden},
        {"AccessControl/UserGroupsBackend", v(QUuid()), Flag::Standard},
        {"AccessControl/DomainGroupsEnabled", v(false), Flag::Standard},
        {"Master/AutoAdjustGridSize", v(false), Flag::Legacy},
        {"Master/OpenComputerManagementAtStart", v(false), Flag::Legacy},
        {"Master/AutoSwitchToCurrentRoom", v(false), Flag::Legacy},
        {"Master/OnlyCurrentRoomVisible", v(false), Flag::Legacy},
        {"Master/ManualRoomAdditionAllowed", v(false), Flag::Legacy},
        {"Master/EmptyRoomsHidden", v(false), Flag::Legacy},
        {"Master/ConfirmDangerousActions", v(false), Flag::Legacy},
        {"Service/SoftwareSASEnabled", v(true), Flag::Legacy},
        {"Master/LocalComputerHidden", v(false), Flag::Legacy},
        {"Master/ComputerFilterHidden", v(false), Flag::Legacy},
        {"Network/PrimaryServicePort", v(21100), Flag::Legacy},
        {"Core/PasswordKeyFile", v(QStringLiteral(":/core/default-pkey.pem")), Flag::Hidden},
    };
}

// One legacy pair: the old key's path, its successor's path, the version below which upgrade
// copies the old value, and a sample stored value. The sample must differ from the successor's
// value before the upgrade, so that a copy can be seen.
struct LegacyMapping
{
    QString key;
    QString successor;
    Version copiedBelow;
    QVariant storedValue;
};

QList<LegacyMapping> expectedLegacyKeys()
{
    // A sample QUuid for the UserGroupsBackend pair. The successor's default is the null QUuid, so
    // this value can only appear there through the copy.
    const auto uid = QVariant(QUuid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}")));
    // Same order as configuration->legacyKeys() returns them. The steps used are Version_4_2,
    // Version_4_5 and Version_4_9.
    return {
        {"Master/AutoSwitchToCurrentRoom", "Master/AutoSelectCurrentLocation", Version::Version_4_2, true},
        {"Master/OnlyCurrentRoomVisible", "Master/ShowCurrentLocationOnly", Version::Version_4_2, true},
        {"Master/ManualRoomAdditionAllowed", "Master/AllowAddingHiddenLocations", Version::Version_4_2, true},
        {"Master/EmptyRoomsHidden", "Master/HideEmptyLocations", Version::Version_4_2, true},
        {"Master/OpenComputerManagementAtStart", "Master/AutoOpenComputerSelectPanel", Version::Version_4_2, true},
        {"Master/ConfirmDangerousActions", "Master/ConfirmUnsafeActions", Version::Version_4_2, true},
        {"Network/PrimaryServicePort", "Network/CorlanServerPort", Version::Version_4_5, 11100},
        {"Master/LocalComputerHidden", "Master/HideLocalComputer", Version::Version_4_5, false},
        {"Master/ComputerFilterHidden", "Master/HideComputerFilter", Version::Version_4_5, true},
        {"Master/AutoAdjustGridSize", "Master/AutoAdjustMonitoringIconSize", Version::Version_4_5, true},
        {"AccessControl/UserGroupsBackend", "UserGroups/Backend", Version::Version_4_9, uid},
        {"AccessControl/DomainGroupsEnabled", "UserGroups/UseDomainUserGroups", Version::Version_4_9, true},
    };
}

// Joins parent key and key, e.g. "Network" and "CorlanServerPort" give "Network/CorlanServerPort".
QString pathOf(const Property* property)
{
    return property->parentKey() + QLatin1Char('/') + property->key();
}

// Splits at the last slash, so nested sections survive: "SomePlugin/Instances/first/Name" gives
// key "Name" in section "SomePlugin/Instances/first". Callers use the result directly, so every
// path passed here must name a schema property.
Property* propertyAt(QObject* configuration, const QString& path)
{
    const auto separator = path.lastIndexOf(QLatin1Char('/'));
    return Property::find(configuration, path.mid(separator + 1), path.left(separator));
}

// Collects only direct children that are Property objects, in child order. Properties nested under
// other children are not included.
QList<Property*> properties(const QObject* configuration)
{
    QList<Property*> result;
    for (auto child : configuration->children()) {
        if (const auto property = qobject_cast<Property*>(child)) {
            result.append(property);
        }
    }
    return result;
}

// A configuration over a JSON file with the given text; the store lives as long as the configuration.
class JsonConfiguration
{
public:
    // Writes the text to config.json in the temporary folder, builds a System-scope JsonStore on
    // that file, and then builds the configuration over the store. The file is closed first so the
    // store reads the complete text.
    explicit JsonConfiguration(const QByteArray& json)
    {
        QFile file(m_folder.filePath(QStringLiteral("config.json")));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(json);
        }
        file.close();
        m_store = std::make_unique<JsonStore>(Store::Scope::System, file.fileName());
        m_configuration = std::make_unique<CorlanConfiguration>(m_store.get());
    }

    // Gives JsonConfiguration pointer syntax; &*configuration yields the raw CorlanConfiguration
    // for find, properties and signal spies.
    CorlanConfiguration* operator->() const
    {
        return m_configuration.get();
    }

    CorlanConfiguration& operator*() const
    {
        return *m_configuration;
    }

private:
    // Members are destroyed in reverse order: the configuration goes before the store it points
    // to, and the folder holding the file is removed last.
    QTemporaryDir m_folder;
    std::unique_ptr<JsonStore> m_store;
    std::unique_ptr<CorlanConfiguration> m_configuration;
};

// Builds {"Core":{"ApplicationVersion":version}} and, if extraPath is given, one more key, with
// the path split at its first slash. For example, versionJson(1, "Master/EmptyRoomsHidden", true)
// adds "Master":{"EmptyRoomsHidden":true}.
QByteArray versionJson(int version, const QString& extraPath = {}, const QVariant& extraValue = {})
{
    QJsonObject json{{QStringLiteral("Core"), QJsonObject{{QStringLiteral("ApplicationVersion"), version}}}};
    if (!extraPath.isEmpty()) {
        const auto separator = extraPath.indexOf(QLatin1Char('/'));
        const auto section = extraPath.left(separator);
        // The existing section object is read first, so an extra path under Core is merged next to
        // ApplicationVersion instead of replacing it.
        auto sectionObject = json.value(section).toObject();
        sectionObject.insert(extraPath.mid(separator + 1), QJsonValue::fromVariant(extraValue));
        json.insert(section, sectionObject);
    }
    return QJsonDocument(json).toJson();
}

}

class CorlanConfigurationTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Building the schema over an empty store creates every property in table order, each owned
    // directly by the configuration, and writes nothing into its data.
    void keyTable()
    {
        JsonConfiguration configuration("{}");
        const auto actual = properties(&*configuration);
        const auto expected = expectedKeys();
        // The fixed count is checked apart from the table, so adding a property to both the schema
        // and the table still fails here until this number is raised too.
        QCOMPARE(actual.size(), 119);
        QCOMPARE(actual.size(), expected.size());

        for (int i = 0; i < expected.size(); ++i) {
            const auto& key = expected[i];
            const auto property = actual[i];
            QCOMPARE(pathOf(property), key.path);
            QCOMPARE(property->flags(), Property::Flags(key.flag));
            QCOMPARE(property->defaultValue().metaType(), key.defaultValue.metaType());
            QCOMPARE(property->defaultValue(), key.defaultValue);
            QCOMPARE(property->object(), &*configuration);
        }
        QVERIFY(configuration->data().isEmpty());
    }

    // On an empty store each accessor returns its schema default in its own type. Reading never
    // writes, so the data stays empty afterwards.
    void typedDefaults()
    {
        JsonConfiguration configuration("{}");
        QCOMPARE(configuration->corlanServerPort(), 21100);
        QCOMPARE(configuration->vncServerPort(), 21200);
        QCOMPARE(configuration->featureWorkerManagerPort(), 21300);
        QCOMPARE(configuration->demoServerPort(), 21400);
        QCOMPARE(configuration->logLevel(), Logger::LogLevel::Warning);
        QCOMPARE(configuration->updateChannel(), QStringLiteral("stable"));
        QCOMPARE(configuration->computerMonitoringImageQuality(), VncConnectionConfiguration::Quality::Medium);
        QCOMPARE(configuration->remoteDeskImageQuality(), VncConnectionConfiguration::Quality::Highest);
        QCOMPARE(configuration->computerStatePollingInterval(), -1);
        QCOMPARE(configuration->userConfigurationDirectory(), QDir::toNativeSeparators(QStringLiteral("%APPDATA%/Config")));
        QCOMPARE(configuration->pluginVersions(), QJsonObject());
        QCOMPARE(configuration->accessControlRules(), QJsonArray());
        QCOMPARE(configuration->passwordKeyFile(), QStringLiteral(":/core/default-pkey.pem"));
        QCOMPARE(configuration->applicationVersion(), Version::Version_4_0);
        QVERIFY(configuration->data().isEmpty());
    }

    // Each of the three setters emits configurationChanged once. A setter's write can be read back
    // through the generic value(key, section) with the schema's path. The *Property() getters
    // return the Property objects at those paths.
    void accessors()
    {
        JsonConfiguration configuration("{}");
        QSignalSpy changed(&*configuration, &Configuration::Object::configurationChanged);
        configuration->setMultiSession(true);
        configuration->setUiStyle(CorlanCore::UiStyle::Native);
        configuration->setNetworkObjectDirectoryPlugin(QUuid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}")));
        QCOMPARE(changed.count(), 3);
        QVERIFY(configuration->multiSession());
        QCOMPARE(configuration->uiStyle(), CorlanCore::UiStyle::Native);
        QCOMPARE(configuration->value(QStringLiteral("Plugin"), QStringLiteral("NetworkObjectDirectory")),
                 QVariant(QUuid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}"))));
        QCOMPARE(pathOf(configuration->multiSessionProperty()), QStringLiteral("Service/MultiSession"));
        QCOMPARE(pathOf(configuration->authenticationMethodProperty()), QStringLiteral("Authentication/Method"));
        QCOMPARE(pathOf(configuration->screenshotDirectoryProperty()), QStringLiteral("Directories/Screenshots"));
    }

    // A legacy property can be found by its own key and section like any other. The section match
    // is case-sensitive, so "network" finds nothing.
    void findsLegacyKeys()
    {
        JsonConfiguration configuration("{}");
        const auto legacy = Property::find(&*configuration, QStringLiteral("PrimaryServicePort"), QStringLiteral("Network"));
        QCOMPARE(legacy, configuration->primaryServicePortProperty());
        QCOMPARE(Property::find(&*configuration, QStringLiteral("CorlanServerPort"), QStringLiteral("Network")),
                 configuration->corlanServerPortProperty());
        QVERIFY(Property::find(&*configuration, QStringLiteral("CorlanServerPort"), QStringLiteral("network")) == nullptr);
    }

    // Only the paths and the step versions are compared; storedValue exists for the upgrade tests.
    void legacyKeyTable()
    {
        JsonConfiguration configuration("{}");
        const auto actual = configuration->legacyKeys();
        const auto expected = expectedLegacyKeys();
        QCOMPARE(actual.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(pathOf(actual[i].key), expected[i].key);
            QCOMPARE(pathOf(actual[i].successor), expected[i].successor);
            QCOMPARE(actual[i].copiedBelow, expected[i].copiedBelow);
        }
    }

    // Over the machine-wide store (here in the isolated system folder): same properties, store loaded.
    void defaultConstructorUsesTheSystemStore()
    {
        {
            // The inner scope destroys the QSettings, which writes the values to the INI file
            // before the configuration reads it.
            QSettings raw(Configuration::LocalStore(Store::Scope::System).filePath(), QSettings::IniFormat);
            raw.setValue(QStringLiteral("Network/CorlanServerPort"), 11111);
            // A section that no schema property describes, used to check that a flush keeps it.
            raw.setValue(QStringLiteral("SomePlugin/Instances/first/Name"), QStringLiteral("kept"));
        }

        // The default constructor chooses the Local backend at System scope and loads it, so the
        // seeded port 11111 is read back.
        CorlanConfiguration configuration;
        QVERIFY(configuration.store() != nullptr);
        QCOMPARE(configuration.store()->backend(), Store::Backend::Local);
        QCOMPARE(configuration.store()->scope(), Store::Scope::System);
        QCOMPARE(configuration.corlanServerPort(), 11111);

        // Both backends must produce the same properties in the same order; only the paths are
        // compared.
        JsonConfiguration other("{}");
        const auto expected = properties(&*other);
        const auto actual = properties(&configuration);
        QCOMPARE(actual.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(pathOf(actual[i]), pathOf(expected[i]));
        }

        // Sections no schema describes are written back unchanged.
        configuration.setLogLevel(Logger::LogLevel::Debug);
        // flush writes the whole configuration back to the INI file. A second default-built
        // configuration then reads the changed log level, the untouched seeded port and the
        // unknown plugin section.
        QVERIFY(configuration.store()->flush(&configuration));
        CorlanConfiguration reloaded;
        QCOMPARE(reloaded.value(QStringLiteral("Name"), QStringLiteral("SomePlugin/Instances/first")),
                 QVariant(QStringLiteral("kept")));
        QCOMPARE(reloaded.logLevel(), Logger::LogLevel::Debug);
        QCOMPARE(reloaded.corlanServerPort(), 11111);
    }

    // Each row gives the stored JSON, one key checked after upgrade, its expected value, and the
    // expected ApplicationVersion afterwards. When no version is stored, a successor that has its
    // own stored value keeps it unless its legacy key is also stored. When neither key is stored,
    // the successor takes the legacy key's default.
    void upgradeEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("checkedKey");
        QTest::addColumn<QVariant>("checkedValue");
        QTest::addColumn<int>("version");

        // LocalComputerHidden defaults to false and HideLocalComputer to true, so reading false
        // shows the legacy default was copied.
        QTest::newRow("empty store: successors take the old keys' defaults")
            << QByteArray("{}") << "Master/HideLocalComputer" << QVariant(false) << 11;
        QTest::newRow("empty store: port") << QByteArray("{}") << "Network/CorlanServerPort" << QVariant(21100) << 11;
        QTest::newRow("new key written without a version is kept")
            << QByteArray(R"({"Network":{"CorlanServerPort":21111}})") << "Network/CorlanServerPort" << QVariant(21111) << 11;
        QTest::newRow("new flag written without a version is kept")
            << QByteArray(R"({"Master":{"HideLocalComputer":true}})") << "Master/HideLocalComputer" << QVariant(true) << 11;
        // With both keys stored and no version, the legacy value 11100 replaces the stored 21111.
        QTest::newRow("old and new key without a version: the old one is copied")
            << QByteArray(R"({"Network":{"PrimaryServicePort":11100,"CorlanServerPort":21111}})") << "Network/CorlanServerPort"
            << QVariant(11100) << 11;
        QTest::newRow("4.1 with EmptyRoomsHidden")
            << versionJson(1, QStringLiteral("Master/EmptyRoomsHidden"), true) << "Master/HideEmptyLocations" << QVariant(true) << 11;
        // A stored version of 5 is not below the PrimaryServicePort step, so the stored 11100 is
        // not copied and the port keeps its default 21100.
        QTest::newRow("4.5 keeps CorlanServerPort")
            << versionJson(5, QStringLiteral("Network/PrimaryServicePort"), 11100) << "Network/CorlanServerPort" << QVariant(21100) << 11;
        QTest::newRow("4.8 with DomainGroupsEnabled")
            << versionJson(8, QStringLiteral("AccessControl/DomainGroupsEnabled"), true) << "UserGroups/UseDomainUserGroups"
            << QVariant(true) << 11;
        // A stored version of -1 is handled like no version at all, so the empty-store defaults
        // apply.
        QTest::newRow("unknown version is like an empty store")
            << versionJson(-1) << "Master/HideLocalComputer" << QVariant(false) << 11;
        // Version text that is not a number also counts as no version, so EmptyRoomsHidden true is
        // copied to HideEmptyLocations.
        QTest::newRow("version text that is no number")
            << QByteArray(R"({"Core":{"ApplicationVersion":"abc"},"Master":{"EmptyRoomsHidden":true}})")
            << "Master/HideEmptyLocations" << QVariant(true) << 11;
        // A version above the schema is left at 12 and nothing is copied; HideLocalComputer reads
        // true only because that is its own default.
        QTest::newRow("newer than the schema")
            << versionJson(12, QStringLiteral("Master/LocalComputerHidden"), true) << "Master/HideLocalComputer" << QVariant(true) << 12;
        QTest::newRow("newer than the schema leaves successors")
            << versionJson(12, QStringLiteral("Master/EmptyRoomsHidden"), true) << "Master/HideEmptyLocations" << QVariant(false) << 12;
    }

    // After upgrade the checked value and the version must match the row. A second upgrade must
    // emit no change and leave the data identical, so upgrade can safely be run on every load.
    void upgradeEdgeCases()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, checkedKey);
        QFETCH(QVariant, checkedValue);
        QFETCH(int, version);

        JsonConfiguration configuration(json);
        configuration->upgrade();
        QCOMPARE(propertyAt(&*configuration, checkedKey)->variantValue(), checkedValue);
        QCOMPARE(int(configuration->applicationVersion()), version);

        const auto upgraded = configuration->data();
        QSignalSpy changed(&*configuration, &Configuration::Object::configurationChanged);
        configuration->upgrade();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(configuration->data(), upgraded);
    }

    // Every copied key: copied when the stored version is below its step's target, not at the target.
    void upgradeSteps_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("successor");
        QTest::addColumn<QVariant>("storedValue");
        QTest::addColumn<int>("storedVersion");
        QTest::addColumn<bool>("copied");

        // Two rows per pair: the stored version one below the step, which must copy, and exactly
        // at the step, which must not. For PrimaryServicePort that means target-1 and target, each
        // seeded with 11100.
        for (const auto& mapping : expectedLegacyKeys()) {
            const auto target = int(mapping.copiedBelow);
            QTest::addRow("%s below %d", qPrintable(mapping.key), target)
                << mapping.key << mapping.successor << mapping.storedValue << target - 1 << true;
            QTest::addRow("%s at %d", qPrintable(mapping.key), target)
                << mapping.key << mapping.successor << mapping.storedValue << target << false;
        }
    }

    void upgradeSteps()
    {
        QFETCH(QString, key);
        QFETCH(QString, successor);
        QFETCH(QVariant, storedValue);
        QFETCH(int, storedVersion);
        QFETCH(bool, copied);

        // Only the legacy key and the version are seeded, so the successor starts from its
        // default.
        JsonConfiguration configuration(versionJson(storedVersion, key, storedValue));
        const auto successorProperty = propertyAt(&*configuration, successor);
        const auto before = successorProperty->variantValue();
        // Ensures the sample differs from the successor's starting value; otherwise copied and not
        // copied would look the same.
        QVERIFY(before != storedValue);

        QSignalSpy changed(&*configuration, &Configuration::Object::configurationChanged);
        configuration->upgrade();

        // Whether or not the copy happens, the version ends at Version_4_11, and raising it emits
        // at least one change.
        QCOMPARE(successorProperty->variantValue() == storedValue, copied);
        QCOMPARE(configuration->applicationVersion(), Version::Version_4_11);
        QVERIFY(changed.count() > 0);
        // The old key keeps its value.
        QCOMPARE(QJsonValue::fromVariant(propertyAt(&*configuration, key)->variantValue()), QJsonValue::fromVariant(storedValue));
    }

    // Stored version 6 is raised one step at a time: each configurationChanged records the version
    // whenever it differs from the last one seen. The list 6 through 11 shows each intermediate
    // version was written, not just the final one.
    void upgradeRaisesTheVersionStepByStep()
    {
        JsonConfiguration configuration(versionJson(6));
        QList<int> versions{6};
        connect(&*configuration, &Configuration::Object::configurationChanged, this, [&]() {
            const auto version = int(configuration->applicationVersion());
            // The list starts with 6 and is never empty, so value(size - 1) always reads its last
            // entry.
            if (versions.value(versions.size() - 1) != version) {
                versions.append(version);
            }
        });
        configuration->upgrade();
        QCOMPARE(versions, (QList<int>{6, 7, 8, 9, 10, 11}));
    }
};

CORLAN_TEST_GUILESS_MAIN(CorlanConfigurationTest)
#include "test_corlanconfiguration.moc"
