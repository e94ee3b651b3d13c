/*
 * Binds the plug-in to the embedded VNC server code. That code reads its settings through the free
 * functions readIntegerSetting() and readPasswordSetting() at the end of the file, which reach the
 * plug-in through a process-wide atomic pointer set by the constructor. The expected order is
 * prepareServer(), which creates the log-off filter, then runServer(), which stores port and
 * password, loads the settings and blocks in TesselSrvAppMain() until the server ends. Integer
 * settings are fixed values, values of TesselVncConfiguration, or the port.
 */
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstring>

#include "BuiltinTesselVncServer.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LogoffEventFilter.h"
#include "TesselVncConfigurationWidget.h"
#include "server/SettingsHooks.h"
#include "server/TesselSrvAppMain.h"
#include "server/vncSettings.h"

namespace
{

// The pointer refers to the instance constructed last; the destructor clears it only when it still
// refers to itself.
std::atomic<BuiltinTesselVncServer*> currentPlugin{nullptr};

int propertyInt(const Configuration::Property* property)
{
    bool ok = false;
    const auto value = property->variantValue().toInt(&ok);
    // A value that is not a number counts as 0.
    return ok ? value : 0;
}

int propertyBool(const Configuration::Property* property)
{
    // The server code takes flags as integers, so true and false become 1 and 0.
    return property->variantValue().toBool() ? 1 : 0;
}

}

BuiltinTesselVncServer::BuiltinTesselVncServer(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration())
{
    currentPlugin = this;
}

BuiltinTesselVncServer::~BuiltinTesselVncServer()
{
    // The filter installed itself on the application, so it is removed before the unique_ptr
    // deletes it; without this the application would keep a pointer to a deleted filter.
    if (auto* application = QCoreApplication::instance(); application && m_logoffEventFilter) {
        application->removeNativeEventFilter(m_logoffEventFilter.get());
    }
    BuiltinTesselVncServer* self = this;
    // If a later instance has registered in the meantime, the exchange fails and that instance
    // stays registered.
    currentPlugin.compare_exchange_strong(self, nullptr);
}

BuiltinTesselVncServer* BuiltinTesselVncServer::instance()
{
    return currentPlugin;
}

QWidget* BuiltinTesselVncServer::createConfigurationWidget()
{
    return new TesselVncConfigurationWidget(m_configuration);
}

void BuiltinTesselVncServer::prepareServer()
{
    ApplicationInstance = this;
    // Repeated calls keep the filter that was created first.
    if (!m_logoffEventFilter) {
        m_logoffEventFilter = std::make_unique<LogoffEventFilter>();
    }
}

bool BuiltinTesselVncServer::loadSettings(int serverPort, const crypto::SecureArray& password)
{
    // Port and password are stored before Setup(), because Setup() reads them back through the
    // hooks below.
    m_serverPort = serverPort;
    m_password = password;
    return vncSettings::Setup();
}

bool BuiltinTesselVncServer::runServer(int serverPort, const crypto::SecureArray& password)
{
    if (!loadSettings(serverPort, password)) {
        // The password decides the authentication: a wrong size must not start a server.
        return false;
    }

    // The only trace a teacher's pictureless tile leaves on the student's side: say why, once.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        vWarning() << "this session has no display: masters see no picture of this computer until a user is "
                      "logged on to a graphical session here";
    }

    // The host program's interruption of this thread stops the server as the stop event would.
    auto* hostThread = QThread::currentThread();
    HostInterruptionCheck = [hostThread]() { return hostThread->isInterruptionRequested(); };

    const auto result = TesselSrvAppMain() == 1;

    // Cleared after the server returns, so no later check refers to this thread.
    HostInterruptionCheck = nullptr;
    return result;
}

bool BuiltinTesselVncServer::readIntegerSetting(const char* key, int* value) const
{
    if (key == nullptr || value == nullptr) {
        return false;
    }

    // Fixed values are checked first and win over the configuration; for example "LoopbackOnly"
    // always reads 1 and "HTTPConnect" always reads 0. strcmp() is case-sensitive, so a key must
    // match exactly.
    static const char* const alwaysOn[] = {"LoopbackOnly", "DisableTrayIcon", "AuthRequired", "AllowLoopback"};
    static const char* const alwaysOff[] = {"NewMSLogon",   "MSLogonRequired", "RemoveWallpaper", "FileRelayEnabled",
                                            "AutoPortSelect", "HTTPConnect",   "autocapt"};
    for (const auto* name : alwaysOn) {
        if (strcmp(key, name) == 0) {
            *value = 1;
            return true;
        }
    }
    for (const auto* name : alwaysOff) {
        if (strcmp(key, name) == 0) {
            *value = 0;
            return true;
        }
    }

    // The table is built on each call from the current configuration. Each boolean entry gives 0
    // or 1, and "MaxCpu2" gives the number itself, for example 100 by default.
    const struct
    {
        const char* key;
        const Configuration::Property* property;
        bool isBool;
    } fromConfiguration[] = {
        {"CaptureAlphaBlending", m_configuration.captureLayeredWindowsProperty(), true},
        {"secondary", m_configuration.multiMonitorSupportProperty(), true},
        {"PollFullScreen", m_configuration.pollFullScreenProperty(), true},
        {"TurboMode", m_configuration.lowAccuracyProperty(), true},
        {"DeskDupEngine", m_configuration.deskDupEngineProperty(), true},
        {"MaxCpu2", m_configuration.maxCpuProperty(), false},
    };
    for (const auto& entry : fromConfiguration) {
        if (strcmp(key, entry.key) == 0) {
            *value = entry.isBool ? propertyBool(entry.property) : propertyInt(entry.property);
            return true;
        }
    }

    // The port from the last loadSettings(), or 5900 before any.
    if (strcmp(key, "PortNumber") == 0) {
        *value = m_serverPort;
        return true;
    }

    // For an unknown key, *value is left unchanged.
    return false;
}

bool BuiltinTesselVncServer::readPasswordSetting(char* buffer, int size) const
{
    if (buffer == nullptr || size != m_password.size()) {
        vCritical() << "Requested password too short!";
        return false;
    }
    // Exactly size bytes are copied, and no terminating zero is added.
    memcpy(buffer, m_password.constData(), size_t(size));
    return true;
}

// Both free functions return false while no plug-in instance exists, for example before
// construction or after destruction.
bool readIntegerSetting(const char* key, int* value)
{
    const auto* plugin = BuiltinTesselVncServer::instance();
    return plugin != nullptr && plugin->readIntegerSetting(key, value);
}

bool readPasswordSetting(char* buffer, int size)
{
    const auto* plugin = BuiltinTesselVncServer::instance();
    return plugin != nullptr && plugin->readPasswordSetting(buffer, size);
}
