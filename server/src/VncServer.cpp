/*
 * Runs the chosen VNC server plugin on a thread of its own. The constructor picks a random
 * internal password and selects the plugin. prepare() must be called on the main thread before the
 * thread starts: it writes the plugin's configured port and password into the shared configuration
 * and credentials, and stores the values run() will use. serverPort() and password() report the
 * plugin's own settings when it has any, and the shared ones otherwise.
 */
#include "AuthenticationCredentials.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "VncServer.h"
#include "VncServerPluginInterface.h"

VncServer::VncServer(QObject* parent) :
    QThread(parent)
{
    // VNC authentication uses at most 8 password bytes: 8 characters of Base64 text of random bytes,
    // new for every server process.
    CorlanCore::instance()->credentials()->setInternalVncServerPassword(
        crypto::SecureArray(CryptoCore::generateChallenge().toBase64().left(PasswordLength)));

    // May be null; prepare() and run() then do nothing.
    m_plugin = choosePlugin();
}

VncServer::~VncServer()
{
    vDebug();

    // Asks the thread to stop, ends any event loop it runs, and blocks until run() returns, so the
    // object is never destroyed under a running thread.
    if (isRunning()) {
        requestInterruption();
        quit();
        wait();
    }
}

VncServerPluginInterface* VncServer::choosePlugin()
{
    const auto* core = CorlanCore::instance();
    const auto sessionType = core->platformPlugin()->sessionFunctions().currentSessionType();
    const auto configuredPluginUid = core->configuration()->vncServerPlugin();

    VncServerPluginInterface* configuredPlugin = nullptr;
    QList<VncServerPluginInterface*> defaultPlugins;

    for (auto* object : core->pluginManager()->pluginObjects()) {
        auto* pluginInterface = qobject_cast<PluginInterface*>(object);
        auto* vncServerPluginInterface = qobject_cast<VncServerPluginInterface*>(object);
        if (pluginInterface == nullptr || vncServerPluginInterface == nullptr) {
            continue;
        }

        const auto sessionTypes = vncServerPluginInterface->supportedSessionTypes();
        // An empty list means the plugin supports every session type; names are compared without
        // regard to case.
        if (!sessionTypes.isEmpty() && !sessionTypes.contains(sessionType, Qt::CaseInsensitive)) {
            continue;
        }

        // The configured plugin wins whatever its flags; the others count only if they provide a
        // default implementation.
        if (pluginInterface->uid() == configuredPluginUid) {
            configuredPlugin = vncServerPluginInterface;
        } else if (pluginInterface->flags().testFlag(Plugin::ProvidesDefaultImplementation)) {
            defaultPlugins.append(vncServerPluginInterface);
        }
    }

    if (configuredPlugin) {
        return configuredPlugin;
    }
    if (!defaultPlugins.isEmpty()) {
        // Several default plugins: the first in the plugin manager's order is taken.
        return defaultPlugins.first();
    }

    vCritical() << "no VNC server plugins found!";
    return nullptr;
}

void VncServer::prepare()
{
    vDebug();

    if (m_plugin == nullptr) {
        return;
    }

    m_plugin->prepareServer();

    // The values the thread runs with are settled here, on the main thread, so that the thread
    // never writes the configuration or the credentials while others read them.
    auto* core = CorlanCore::instance();
    const auto configuredPort = m_plugin->configuredServerPort();
    if (configuredPort > 0) {
        core->configuration()->setVncServerPort(configuredPort);
    }
    const auto configuredPassword = m_plugin->configuredPassword();
    if (!configuredPassword.isEmpty()) {
        core->credentials()->setInternalVncServerPassword(configuredPassword);
    }

    // Each session gets its own port, the base plus the session id: base 6000 in session 2 gives
    // 6002.
    m_runPort = serverBasePort() + core->sessionId();
    m_runPassword = password();
}

int VncServer::serverBasePort() const
{
    if (m_plugin) {
        if (const auto configuredPort = m_plugin->configuredServerPort(); configuredPort > 0) {
            return configuredPort;
        }
    }

    return CorlanCore::instance()->configuration()->vncServerPort();
}

int VncServer::serverPort() const
{
    // Computed afresh from current settings, so it can differ from the port run() uses if the
    // configuration changed after prepare().
    return serverBasePort() + CorlanCore::instance()->sessionId();
}

CryptoCore::PlaintextPassword VncServer::password() const
{
    if (m_plugin) {
        if (auto configuredPassword = m_plugin->configuredPassword(); !configuredPassword.isEmpty()) {
            return configuredPassword;
        }
    }

    // Without a password of the plugin's own, this is the random one set in the constructor, or
    // the one prepare() stored.
    return CorlanCore::instance()->credentials()->internalVncServerPassword();
}

void VncServer::run()
{
    if (m_plugin == nullptr) {
        return;
    }

    vDebug() << "running";

    if (!m_plugin->runServer(m_runPort, m_runPassword)) {
        vCritical() << "An error occurred while running the VNC server plugin";
    }

    vDebug() << "finished";
}
