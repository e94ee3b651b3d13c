/*
 * Declares the central object that each program constructs with its application, its component
 * kind and a log name. Other code reaches the process-wide services (configuration, logger,
 * credentials, crypto, plugins, features, user groups and network directory) through accessors
 * that hand out the pointers it holds. A static instance() gives access to that object without
 * passing it around, and private init steps set up the services. The enums define the component
 * kinds and the version, style, colour-scheme and authentication choices that the configuration
 * table stores. The log macros at the end put the caller's shortened signature in front of each
 * line.
 */
#pragma once

#include <QDebug>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "CorlanCoreExport.h"

class QCoreApplication;
class QScreen;

class AuthenticationCredentials;
class BuiltinFeatures;
class CorlanConfiguration;
class CryptoCore;
class FeatureManager;
class Filesystem;
class Logger;
class NetworkObjectDirectoryManager;
class PlatformPluginInterface;
class PlatformPluginManager;
class PluginManager;
class UserGroupsBackendManager;

// The one object every program builds first and tears down last; it owns the process-wide
// services and hands them out through its accessors.
class CORLAN_CORE_EXPORT CorlanCore : public QObject
{
    Q_OBJECT
public:
    enum class Component {
        Service,
        Server,
        Worker,
        Master,
        CLI,
        Configurator,
        AuthHelper
    };
    Q_ENUM(Component)

    enum class ApplicationVersion {
        // Unknown is -1 and the named versions count up from 0 in declaration order, from
        // Version_4_0 = 0 to Version_4_11 = 11. Comparing their underlying values therefore orders
        // versions, and Unknown sorts below every named one.
        Unknown = -1,
        Version_4_0,
        Version_4_1,
        Version_4_2,
        Version_4_3,
        Version_4_4,
        Version_4_5,
        Version_4_6,
        Version_4_7,
        Version_4_8,
        Version_4_9,
        Version_4_10,
        Version_4_11
    };
    Q_ENUM(ApplicationVersion)

    enum class UiStyle {
        Fusion,
        Native
    };
    Q_ENUM(UiStyle)

    enum class UiColorScheme {
        System,
        Light,
        Dark
    };
    Q_ENUM(UiColorScheme)

    enum class AuthenticationMethod {
        LogonAuthentication,
        KeyFileAuthentication
    };
    Q_ENUM(AuthenticationMethod)

    CorlanCore(QCoreApplication* application, Component component, const QString& logName);
    ~CorlanCore() override;

    // Returns the static pointer as it stands and creates nothing, so it is null wherever
    // s_instance has not been assigned.
    static CorlanCore* instance()
    {
        return s_instance;
    }

    int exec();

    Filesystem* filesystem() const { return m_filesystem; }
    CorlanConfiguration* configuration() const { return m_configuration; }
    Logger* logger() const { return m_logger; }
    AuthenticationCredentials* credentials() const { return m_credentials; }
    CryptoCore* cryptoCore() const { return m_cryptoCore; }
    PluginManager* pluginManager() const { return m_pluginManager; }
    PlatformPluginManager* platformPluginManager() const { return m_platformPluginManager; }
    PlatformPluginInterface* platformPlugin() const { return m_platformPlugin; }
    BuiltinFeatures* builtinFeatures() const { return m_builtinFeatures; }
    FeatureManager* featureManager() const { return m_featureManager; }
    UserGroupsBackendManager* userGroupsBackendManager() const { return m_userGroupsBackendManager; }
    NetworkObjectDirectoryManager* networkObjectDirectoryManager() const { return m_networkObjectDirectoryManager; }
    Component component() const { return m_component; }
    int sessionId() const { return m_sessionId; }

    static QString versionString();
    static QString pluginDir();
    static QString executableSuffix();
    static QString sharedLibrarySuffix();
    static QString applicationsDirectory();
    static QString sessionIdEnvironmentVariable();
    static QString translationsDirectory();
    static QString qtTranslationsDirectory();

    static void setupApplicationParameters();
    static bool isDebugging();
    static bool useDarkMode();

    // Takes its argument by value and returns a new array, leaving the caller's array unchanged,
    // whereas shortenFuncinfo reads its argument through a const reference.
    static QByteArray cleanupFuncinfo(QByteArray signature);
    static QByteArray shortenFuncinfo(const QByteArray& signature);
    static QString stripDomain(const QString& userName);
    static QString stringify(const QVariantMap& map);
    static QString screenName(const QScreen& screen, int index);
    static bool isAuthenticationKeyNameValid(const QString& name);

    bool initAuthentication();
    bool initLogonAuthentication();
    bool initKeyFileAuthentication();

Q_SIGNALS:
    void initialized();
    void applicationLoaded();
    void exited();

private:
    void initPlatformPlugin();
    void initConfiguration();
    void initSession();
    void initLogging(const QString& logName);
    void initLocaleAndTranslation();
    void initUi();
    void initCryptoCore();
    void initAuthenticationCredentials();
    void initPlugins();
    void initManagers();
    void initFeatures();
    void initSystemInfo();

    static CorlanCore* s_instance;

    // Each service pointer starts as nullptr, so its accessor returns null until that service has
    // been assigned.
    Filesystem* m_filesystem{nullptr};
    CorlanConfiguration* m_configuration{nullptr};
    Logger* m_logger{nullptr};
    AuthenticationCredentials* m_credentials{nullptr};
    CryptoCore* m_cryptoCore{nullptr};
    PluginManager* m_pluginManager{nullptr};
    PlatformPluginManager* m_platformPluginManager{nullptr};
    PlatformPluginInterface* m_platformPlugin{nullptr};
    BuiltinFeatures* m_builtinFeatures{nullptr};
    FeatureManager* m_featureManager{nullptr};
    UserGroupsBackendManager* m_userGroupsBackendManager{nullptr};
    NetworkObjectDirectoryManager* m_networkObjectDirectoryManager{nullptr};
    Component m_component;
    bool m_debugging{false};
    int m_sessionId{0};
};

// Log lines name their origin with the shortened signature of the emitting function.
// Debug lines are only formatted at all while debugging.
#define vDebug() \
    if (!CorlanCore::isDebugging()) {} else qDebug() << CorlanCore::shortenFuncinfo(Q_FUNC_INFO).constData()
// Unlike vDebug, these macros have no debugging check, so their arguments are formatted on every
// call. Q_FUNC_INFO expands at the call site, so the prefix names the function that logs, not this
// header.
#define vInfo() qInfo() << CorlanCore::shortenFuncinfo(Q_FUNC_INFO).constData()
#define vWarning() qWarning() << CorlanCore::shortenFuncinfo(Q_FUNC_INFO).constData()
#define vCritical() qCritical() << CorlanCore::shortenFuncinfo(Q_FUNC_INFO).constData()
