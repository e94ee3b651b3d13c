/*
 * Declares the test versions of the platform's seven function sets, plus a standard-input reader
 * and a keyboard-shortcut trapper. Every function set, and the trapper, keeps only a reference to
 * one TestPlatformScript handed in at construction. As a result, all of them read and write the
 * same shared answers and call log. TestPlatformPlugin owns that script and one instance of each
 * set. It pushes lines and shortcuts into the code under test through whichever readers and
 * trappers the script has registered.
 */
#pragma once

#include "KeyboardShortcutTrapper.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformServiceFunctions.h"
#include "PlatformSessionFunctions.h"
#include "PlatformUserFunctions.h"
#include "StandardInputReader.h"

// Only referenced, never used by value here, so a forward declaration suffices.
class TestPlatformScript;

// The function sets of the test platform: each call is recorded under the operation's name and
// answered from the script, or with a default that makes a plausible, quiet computer.

class TestStandardInputReader : public StandardInputReader
{
    Q_OBJECT
public:
    // Only forwards the parent. The distinct type lets the script register it and lets the plugin
    // emit lineRead on it from a test.
    explicit TestStandardInputReader(QObject* parent) :
        StandardInputReader(parent)
    {
    }
};

class TestKeyboardShortcutTrapper : public KeyboardShortcutTrapper
{
    Q_OBJECT
public:
    // Keeps a reference to the script, which must outlive this trapper.
    TestKeyboardShortcutTrapper(TestPlatformScript& script, QObject* parent);

    void setEnabled(bool on) override;

    // TestPlatformPlugin::trapShortcut reads this and emits shortcutTrapped only on trappers for
    // which it returns true.
    bool isEnabled() const
    {
        return m_enabled;
    }

private:
    TestPlatformScript& m_script;
    // Starts false, so trapShortcut skips a freshly made trapper while the flag stays unset.
    bool m_enabled{false};
};

class TestCoreFunctions : public PlatformCoreFunctions
{
public:
    // Stores only the reference. The script must live longer than this object, which
    // TestPlatformPlugin ensures by declaring its script before the function sets.
    explicit TestCoreFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    bool applyConfiguration() override;
    bool reservedQuery() override;
    void initNativeLoggingSystem(const QString& appName) override;
    void writeToNativeLoggingSystem(const QString& message, Logger::LogLevel logLevel) override;
    // TestPlatformPlugin::feedStandardInput reaches a reader only if the script holds it in its
    // reader registry.
    StandardInputReader* createStandardInputReader(QObject* parent) override;
    bool reboot() override;
    bool powerDown(bool installUpdates) override;
    void raiseWindow(QWidget* widget, bool stayOnTop) override;
    void disableScreenSaver() override;
    void restoreScreenSaverSettings() override;
    void setSystemUiState(bool enabled) override;
    QString activeDesktopName() override;
    bool isRunningAsAdmin() override;
    bool runProgramAsAdmin(const QString& program, const QStringList& parameters) override;
    // The default for extraEnvironment applies only when the call is made through this class's
    // static type. A call through a PlatformCoreFunctions reference uses whatever default that
    // declaration gives.
    bool runProgramAsUser(const QString& program, const QStringList& parameters, const QString& username,
                          const QString& desktop, const QByteArray& standardInputData,
                          const QStringList& extraEnvironment = {}) override;
    QString genericUrlHandler() override;
    QString queryDisplayDeviceName(const QScreen& screen) override;
    QString processName(ProcessId processId) override;

private:
    // Shared with every other function set of the same plugin, so answers set or calls logged
    // through one are seen by all.
    TestPlatformScript& m_script;
};

class TestFilesystemFunctions : public PlatformFilesystemFunctions
{
public:
    explicit TestFilesystemFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    QString personalAppDataPath() override;
    QString globalAppDataPath() override;
    QString globalTempPath() override;
    QString fileOwnerGroup(const QString& filePath) override;
    bool setFileOwnerGroup(const QString& filePath, const QString& ownerGroup) override;
    bool setFileOwnerGroupPermissions(const QString& filePath, QFileDevice::Permissions permissions) override;
    bool openFileSafely(QFile* file, QIODevice::OpenMode openMode, QFileDevice::Permissions permissions) override;
    PlatformCoreFunctions::ProcessId processesUsingFile(const QString& filePath) override;

private:
    TestPlatformScript& m_script;
};

class TestInputDeviceFunctions : public PlatformInputDeviceFunctions
{
public:
    explicit TestInputDeviceFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    void enableInputDevices() override;
    void disableInputDevices() override;
    // TestPlatformPlugin::trapShortcut reaches a trapper only if the script holds it in its
    // trapper registry.
    KeyboardShortcutTrapper* createKeyboardShortcutTrapper(QObject* parent) override;

private:
    TestPlatformScript& m_script;
};

class TestNetworkFunctions : public PlatformNetworkFunctions
{
public:
    explicit TestNetworkFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    PingResult ping(const QString& hostAddress) override;
    bool configureFirewallException(const QString& applicationPath, const QString& description, bool enabled) override;
    bool configureSocketKeepalive(Socket socket, bool enabled, int idleTime, int interval, int probes) override;
    QNetworkInterface defaultRouteNetworkInterface() override;
    int networkInterfaceSpeedInMBitPerSecond(const QNetworkInterface& networkInterface) override;

private:
    TestPlatformScript& m_script;
};

class TestServiceFunctions : public PlatformServiceFunctions
{
public:
    explicit TestServiceFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    QString serviceName() override;
    bool isRegistered(const QString& name) override;
    bool isRunning(const QString& name) override;
    bool start(const QString& name) override;
    bool stop(const QString& name) override;
    bool install(const QString& name, const QString& filePath, StartMode startMode, const QString& displayName) override;
    bool uninstall(const QString& name) override;
    bool setStartMode(const QString& name, StartMode startMode) override;
    bool runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint) override;
    void manageServerInstances() override;

private:
    TestPlatformScript& m_script;
};

class TestSessionFunctions : public PlatformSessionFunctions
{
public:
    explicit TestSessionFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    SessionId currentSessionId() override;
    int currentSessionUptime() override;
    QString currentSessionClientAddress() override;
    QString currentSessionClientName() override;
    QString currentSessionHostName() override;
    QString currentSessionType() override;
    bool currentSessionHasUser() override;
    EnvironmentVariables currentSessionEnvironmentVariables() override;
    QVariant querySettingsValueInCurrentSession(const QString& key) override;

private:
    TestPlatformScript& m_script;
};

class TestUserFunctions : public PlatformUserFunctions
{
public:
    explicit TestUserFunctions(TestPlatformScript& script) :
        m_script(script)
    {
    }

    QString currentUser(UserProperty property) override;
    QStringList userGroups(bool queryDomainGroups) override;
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override;
    QString userGroupSecurityIdentifier(const QString& groupName) override;
    bool isAnyUserLoggedOn() override;
    bool prepareLogon(const QString& username, const Password& password) override;
    bool performLogon(const QString& username, const Password& password) override;
    void logoff() override;
    bool authenticate(const QString& username, const Password& password) override;

private:
    // The same shared script as the other sets. Accounts added through
    // TestPlatformPlugin::addAccount are stored there, keyed by username.
    TestPlatformScript& m_script;
};
