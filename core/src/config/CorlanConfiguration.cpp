#include <QCoreApplication>
#include <QDir>

#include "ConfigurationValidator.h"
#include "CorlanConfiguration.h"

namespace
{

// Marks a key whose default is an empty variant (it reads as an empty JSON object or array).
struct NoDefault
{
};

template<typename T, typename V>
QVariant toDefaultValue(const V& value)
{
    return QVariant::fromValue(T(value));
}

template<typename T>
QVariant toDefaultValue(NoDefault)
{
    return {};
}

QString nativePath(const char* path)
{
    return QDir::toNativeSeparators(QString::fromLatin1(path));
}

template<typename T>
CorlanConfiguration::LegacyKey legacyKey(Configuration::TypedProperty<T>* key, Configuration::TypedProperty<T>* successor,
                                         CorlanCore::ApplicationVersion copiedBelow)
{
    return {key, successor, copiedBelow, [key, successor]() { successor->setValue(key->value()); }};
}

}

CorlanConfiguration::CorlanConfiguration() :
    Configuration::Object(Configuration::Store::Backend::Local, Configuration::Store::Scope::System)
{
    createProperties();
}

CorlanConfiguration::CorlanConfiguration(Configuration::Store* store) :
    Configuration::Object(store)
{
    createProperties();
}

void CorlanConfiguration::createProperties()
{
#define CORLAN_CONFIGURATION_CREATE(type, getter, Setter, section, key, defaultValue, flag) \
    m_##getter = new Configuration::TypedProperty<type>(this, QStringLiteral(#key), QStringLiteral(#section), \
                                                        toDefaultValue<type>(defaultValue), \
                                                        Configuration::Property::Flag::flag);
    CORLAN_CONFIGURATION_PROPERTIES(CORLAN_CONFIGURATION_CREATE)
#undef CORLAN_CONFIGURATION_CREATE

    // The values the configurator's widgets can show, and so the only ones an import, the command
    // line or a program accepts. The ports stay above the privileged ones: the session id is added.
    using Configuration::Validator;
    constexpr int HighestPort = 65535;
    for (auto* port : {m_corlanServerPort, m_vncServerPort, m_featureWorkerManagerPort, m_demoServerPort}) {
        Validator::declareRange(port, 1024, HighestPort);
    }
    Validator::declareRange(m_primaryServicePort, 1, HighestPort);
    Validator::declareRange(m_serverConnectionLimit, 1, 10000);
    Validator::declareRange(m_maximumSessionCount, 1, 1000);
    Validator::declareRange(m_networkObjectDirectoryUpdateInterval, 10, 3600);
    Validator::declareRange(m_logFileSizeLimit, 1, 999);
    Validator::declareRange(m_logFileRotationCount, 1, 10);
    Validator::declareRange(m_computerMonitoringUpdateInterval, 250, 10000);
    Validator::declareRange(m_computerMonitoringThumbnailSpacing, 2, 50);
    Validator::declareRange(m_logLevel, int(Logger::LogLevel::Nothing), int(Logger::LogLevel::Debug));
    Validator::declareRange(m_updateMode, 0, 2);
    Validator::declareRange(m_updateWindowStart, 0, 23);
    Validator::declareRange(m_updateWindowEnd, 0, 23);
}

QList<CorlanConfiguration::LegacyKey> CorlanConfiguration::legacyKeys() const
{
    using Version = CorlanCore::ApplicationVersion;
    return {
        legacyKey(m_autoSwitchToCurrentRoom, m_autoSelectCurrentLocation, Version::Version_4_2),
        legacyKey(m_onlyCurrentRoomVisible, m_showCurrentLocationOnly, Version::Version_4_2),
        legacyKey(m_manualRoomAdditionAllowed, m_allowAddingHiddenLocations, Version::Version_4_2),
        legacyKey(m_emptyRoomsHidden, m_hideEmptyLocations, Version::Version_4_2),
        legacyKey(m_openComputerManagementAtStart, m_autoOpenComputerSelectPanel, Version::Version_4_2),
        legacyKey(m_confirmDangerousActions, m_confirmUnsafeActions, Version::Version_4_2),
        legacyKey(m_primaryServicePort, m_corlanServerPort, Version::Version_4_5),
        legacyKey(m_localComputerHidden, m_hideLocalComputer, Version::Version_4_5),
        legacyKey(m_computerFilterHidden, m_hideComputerFilter, Version::Version_4_5),
        legacyKey(m_autoAdjustGridSize, m_autoAdjustMonitoringIconSize, Version::Version_4_5),
        legacyKey(m_accessControlUserGroupsBackend, m_userGroupsBackend, Version::Version_4_9),
        legacyKey(m_domainGroupsEnabled, m_useDomainUserGroups, Version::Version_4_9),
    };
}

void CorlanConfiguration::upgrade()
{
    using Version = CorlanCore::ApplicationVersion;
    // Every step raises the version to its own target, so an old configuration passes through all
    // later steps; the superseded keys keep their values.
    static constexpr Version steps[] = {Version::Version_4_2, Version::Version_4_5, Version::Version_4_7,
                                        Version::Version_4_8, Version::Version_4_9, Version::Version_4_10,
                                        Version::Version_4_11};

    const auto mappings = legacyKeys();
    for (const auto target : steps) {
        if (int(applicationVersion()) >= int(target)) {
            continue;
        }
        for (const auto& mapping : mappings) {
            // A value written under the new key (a configuration imported or edited without a
            // version) must not be replaced by the old key's default.
            if (mapping.copiedBelow == target &&
                (hasValue(mapping.key->key(), mapping.key->parentKey()) ||
                 !hasValue(mapping.successor->key(), mapping.successor->parentKey()))) {
                mapping.copy();
            }
        }
        setApplicationVersion(target);
    }
}
