/*
 * Replaces the platform functions with ones that record each call in a shared TestPlatformScript
 * and return what the script gives back. Each function passes its own name, through OPERATION,
 * together with its arguments. Most go through answer(), which is also given that function's
 * default result. The few that use call() directly decide for themselves what an invalid result
 * means. Objects these functions create, standard input readers and shortcut trappers, are also
 * registered with the script so tests can reach them. openFileSafely and runAsService do real work
 * after asking the script: one opens the file, the other runs the entry point.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QScreen>
#include <QWidget>

#include "TestPlatformFunctions.h"
#include "TestPlatformScript.h"

// Every operation records itself under its own name, so tests ask for the names they read in the
// function sets.
#define OPERATION QLatin1String(__func__)

namespace
{

// Wraps the pointer as a QObject* variant, so the record holds the object itself, such as the
// parent passed to a factory.
QVariant objectArgument(QObject* object)
{
    return QVariant::fromValue(object);
}

QVariant passwordArgument(const crypto::SecureArray& password)
{
    // Kept so tests can check which password reached the platform; this record never leaves the test.
    return password.toByteArray();
}

}

TestKeyboardShortcutTrapper::TestKeyboardShortcutTrapper(TestPlatformScript& script, QObject* parent) :
    KeyboardShortcutTrapper(parent),
    m_script(script)
{
}

void TestKeyboardShortcutTrapper::setEnabled(bool on)
{
    // Records the call before storing the flag; the script has no say in whether enabling takes
    // effect.
    m_script.call(OPERATION, {on});
    m_enabled = on;
}

bool TestCoreFunctions::applyConfiguration()
{
    // Actions default to true, so code under test takes its success path unless a test scripts a
    // failure.
    return m_script.answer(OPERATION, {}, true);
}

bool TestCoreFunctions::reservedQuery()
{
    // Queries like this one default to false.
    return m_script.answer(OPERATION, {}, false);
}

void TestCoreFunctions::initNativeLoggingSystem(const QString& appName)
{
    m_script.call(OPERATION, {appName});
}

void TestCoreFunctions::writeToNativeLoggingSystem(const QString& message, Logger::LogLevel logLevel)
{
    m_script.call(OPERATION, {message, QVariant::fromValue(logLevel)});
}

StandardInputReader* TestCoreFunctions::createStandardInputReader(QObject* parent)
{
    m_script.call(OPERATION, {objectArgument(parent)});
    // With a non-null parent, the parent owns the reader; the script is only told about it.
    auto* reader = new TestStandardInputReader(parent);
    m_script.addStandardInputReader(reader);
    return reader;
}

bool TestCoreFunctions::reboot()
{
    return m_script.answer(OPERATION, {}, true);
}

bool TestCoreFunctions::powerDown(bool installUpdates)
{
    return m_script.answer(OPERATION, {installUpdates}, true);
}

void TestCoreFunctions::raiseWindow(QWidget* widget, bool stayOnTop)
{
    m_script.call(OPERATION, {objectArgument(widget), stayOnTop});
}

void TestCoreFunctions::disableScreenSaver()
{
    m_script.call(OPERATION);
}

void TestCoreFunctions::restoreScreenSaverSettings()
{
    m_script.call(OPERATION);
}

void TestCoreFunctions::setSystemUiState(bool enabled)
{
    m_script.call(OPERATION, {enabled});
}

QString TestCoreFunctions::activeDesktopName()
{
    return m_script.answer(OPERATION, {}, QStringLiteral("default"));
}

bool TestCoreFunctions::isRunningAsAdmin()
{
    return m_script.answer(OPERATION, {}, false);
}

bool TestCoreFunctions::runProgramAsAdmin(const QString& program, const QStringList& parameters)
{
    return m_script.answer(OPERATION, {program, parameters}, true);
}

bool TestCoreFunctions::runProgramAsUser(const QString& program, const QStringList& parameters, const QString& username,
                                         const QString& desktop, const QByteArray& standardInputData,
                                         const QStringList& extraEnvironment)
{
    return m_script.answer(OPERATION, {program, parameters, username, desktop, standardInputData, extraEnvironment}, true);
}

QString TestCoreFunctions::genericUrlHandler()
{
    return m_script.answer(OPERATION, {}, QStringLiteral("xdg-open"));
}

QString TestCoreFunctions::queryDisplayDeviceName(const QScreen& screen)
{
    return m_script.answer(OPERATION, {screen.name()}, QString());
}

QString TestCoreFunctions::processName(ProcessId processId)
{
    return m_script.answer(OPERATION, {processId}, QString());
}

QString TestFilesystemFunctions::personalAppDataPath()
{
    // The default path is built on every call, even when the script has a value, because arguments
    // are evaluated before answer runs.
    return m_script.answer(OPERATION, {}, QDir::home().filePath(QStringLiteral(".corlan")));
}

QString TestFilesystemFunctions::globalAppDataPath()
{
    return m_script.answer(OPERATION, {}, QDir::temp().filePath(QStringLiteral("corlan-global")));
}

QString TestFilesystemFunctions::globalTempPath()
{
    return m_script.answer(OPERATION, {}, QDir::tempPath());
}

QString TestFilesystemFunctions::fileOwnerGroup(const QString& filePath)
{
    return m_script.answer(OPERATION, {filePath}, QString());
}

bool TestFilesystemFunctions::setFileOwnerGroup(const QString& filePath, const QString& ownerGroup)
{
    return m_script.answer(OPERATION, {filePath, ownerGroup}, true);
}

bool TestFilesystemFunctions::setFileOwnerGroupPermissions(const QString& filePath, QFileDevice::Permissions permissions)
{
    return m_script.answer(OPERATION, {filePath, int(permissions)}, true);
}

// Opens for real unless the script says false, so code under test can go on writing the file.
bool TestFilesystemFunctions::openFileSafely(QFile* file, QIODevice::OpenMode openMode, QFileDevice::Permissions permissions)
{
    // A null file is recorded with an empty name, so the call appears in the record even when no
    // file was given.
    const auto scripted =
        m_script.call(OPERATION, {file ? file->fileName() : QString(), int(openMode), int(permissions)});
    // Only an explicit false from the script refuses. An invalid result lets the real open go
    // ahead.
    if (file == nullptr || (scripted.isValid() && !scripted.toBool())) {
        return false;
    }

    // Refuses a symbolic link before opening. If opening or setting permissions fails, the file is
    // closed again, and zero permissions skip setPermissions.
    if (QFileInfo(file->fileName()).isSymLink() || !file->open(openMode) ||
        (permissions && !file->setPermissions(permissions))) {
        file->close();
        return false;
    }
    return true;
}

PlatformCoreFunctions::ProcessId TestFilesystemFunctions::processesUsingFile(const QString& filePath)
{
    // The default, InvalidProcessId, reports that no process is using the file.
    return m_script.answer(OPERATION, {filePath}, PlatformCoreFunctions::InvalidProcessId);
}

void TestInputDeviceFunctions::enableInputDevices()
{
    m_script.call(OPERATION);
}

void TestInputDeviceFunctions::disableInputDevices()
{
    m_script.call(OPERATION);
}

KeyboardShortcutTrapper* TestInputDeviceFunctions::createKeyboardShortcutTrapper(QObject* parent)
{
    m_script.call(OPERATION, {objectArgument(parent)});
    auto* trapper = new TestKeyboardShortcutTrapper(m_script, parent);
    m_script.addKeyboardShortcutTrapper(trapper);
    return trapper;
}

PlatformNetworkFunctions::PingResult TestNetworkFunctions::ping(const QString& hostAddress)
{
    return m_script.answer(OPERATION, {hostAddress}, PingResult::Undetermined);
}

bool TestNetworkFunctions::configureFirewallException(const QString& applicationPath, const QString& description, bool enabled)
{
    return m_script.answer(OPERATION, {applicationPath, description, enabled}, true);
}

bool TestNetworkFunctions::configureSocketKeepalive(Socket socket, bool enabled, int idleTime, int interval, int probes)
{
    // The socket handle is widened to qint64 so it can be stored in a QVariant.
    return m_script.answer(OPERATION, {qint64(socket), enabled, idleTime, interval, probes}, true);
}

QNetworkInterface TestNetworkFunctions::defaultRouteNetworkInterface()
{
    return m_script.answer(OPERATION, {}, QNetworkInterface());
}

int TestNetworkFunctions::networkInterfaceSpeedInMBitPerSecond(const QNetworkInterface& networkInterface)
{
    return m_script.answer(OPERATION, {networkInterface.name()}, 0);
}

QString TestServiceFunctions::serviceName()
{
    return m_script.answer(OPERATION, {}, QStringLiteral("CorlanService"));
}

bool TestServiceFunctions::isRegistered(const QString& name)
{
    return m_script.answer(OPERATION, {name}, false);
}

bool TestServiceFunctions::isRunning(const QString& name)
{
    return m_script.answer(OPERATION, {name}, false);
}

bool TestServiceFunctions::start(const QString& name)
{
    return m_script.answer(OPERATION, {name}, true);
}

bool TestServiceFunctions::stop(const QString& name)
{
    return m_script.answer(OPERATION, {name}, true);
}

bool TestServiceFunctions::install(const QString& name, const QString& filePath, StartMode startMode, const QString& displayName)
{
    return m_script.answer(OPERATION, {name, filePath, startMode, displayName}, true);
}

bool TestServiceFunctions::uninstall(const QString& name)
{
    return m_script.answer(OPERATION, {name}, true);
}

bool TestServiceFunctions::setStartMode(const QString& name, StartMode startMode)
{
    return m_script.answer(OPERATION, {name, startMode}, true);
}

// Runs the body in the calling thread, as a service manager would hand it the process.
bool TestServiceFunctions::runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint)
{
    // A scripted false returns before the entry point runs, so its code is never reached.
    if (!m_script.answer(OPERATION, {name}, true)) {
        return false;
    }
    // Blocks until the entry point returns.
    serviceEntryPoint();
    return true;
}

void TestServiceFunctions::manageServerInstances()
{
    m_script.call(OPERATION);
}

PlatformSessionFunctions::SessionId TestSessionFunctions::currentSessionId()
{
    // The explicit template argument makes the default 1 a SessionId rather than an int.
    return m_script.answer<SessionId>(OPERATION, {}, 1);
}

int TestSessionFunctions::currentSessionUptime()
{
    return m_script.answer(OPERATION, {}, 0);
}

QString TestSessionFunctions::currentSessionClientAddress()
{
    return m_script.answer(OPERATION, {}, QString());
}

QString TestSessionFunctions::currentSessionClientName()
{
    return m_script.answer(OPERATION, {}, QString());
}

QString TestSessionFunctions::currentSessionHostName()
{
    // The default is the real host name, looked up on every call.
    return m_script.answer(OPERATION, {}, QHostInfo::localHostName());
}

QString TestSessionFunctions::currentSessionType()
{
    return m_script.answer(OPERATION, {}, QStringLiteral("console"));
}

bool TestSessionFunctions::currentSessionHasUser()
{
    return m_script.answer(OPERATION, {}, true);
}

PlatformSessionFunctions::EnvironmentVariables TestSessionFunctions::currentSessionEnvironmentVariables()
{
    return m_script.answer(OPERATION, {}, EnvironmentVariables());
}

QVariant TestSessionFunctions::querySettingsValueInCurrentSession(const QString& key)
{
    // Returns the script's value as it is, so an unset entry gives the caller an invalid QVariant.
    return m_script.call(OPERATION, {key});
}

QString TestUserFunctions::currentUser(UserProperty property)
{
    const auto scripted = m_script.call(OPERATION, {QVariant::fromValue(property)});
    // Any scripted value, even an empty string, overrides the defaults below.
    if (scripted.isValid()) {
        return scripted.toString();
    }
    switch (property) {
    case UserProperty::LoginName:
        return QStringLiteral("testuser");
    case UserProperty::FullName:
        return QStringLiteral("Test User");
    // None, and any value outside the listed cases, gives an empty string.
    case UserProperty::None:
        break;
    }
    return {};
}

QStringList TestUserFunctions::userGroups(bool queryDomainGroups)
{
    return m_script.answer(OPERATION, {queryDomainGroups}, QStringList());
}

QStringList TestUserFunctions::groupsOfUser(const QString& username, bool queryDomainGroups)
{
    return m_script.answer(OPERATION, {username, queryDomainGroups}, QStringList());
}

QString TestUserFunctions::userGroupSecurityIdentifier(const QString& groupName)
{
    return m_script.answer(OPERATION, {groupName}, QString());
}

bool TestUserFunctions::isAnyUserLoggedOn()
{
    return m_script.answer(OPERATION, {}, true);
}

bool TestUserFunctions::prepareLogon(const QString& username, const Password& password)
{
    return m_script.answer(OPERATION, {username, passwordArgument(password)}, true);
}

bool TestUserFunctions::performLogon(const QString& username, const Password& password)
{
    return m_script.answer(OPERATION, {username, passwordArgument(password)}, true);
}

void TestUserFunctions::logoff()
{
    m_script.call(OPERATION);
}

bool TestUserFunctions::authenticate(const QString& username, const Password& password)
{
    const auto scripted = m_script.call(OPERATION, {username, passwordArgument(password)});
    // Without a scripted answer, the result comes from the script's hasAccount check on the name
    // and password.
    return scripted.isValid() ? scripted.toBool() : m_script.hasAccount(username, password);
}
