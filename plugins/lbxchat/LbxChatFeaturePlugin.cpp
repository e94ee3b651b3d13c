/*
 * Runs the chat across three processes. In the master, starting the Chat feature creates the hub
 * on the configured port and the teacher window. It then sends each chosen computer a start
 * message with the access token, port and display name, and repeats that every ResendInterval
 * while the feature runs. The student's server relays start and stop messages to the session
 * worker, adding the teacher's address taken from the connection the message came on. The worker
 * builds a chat client from those arguments, keeps it while the token stays equal, and quits on
 * stop. Meanwhile the hub learns which display names may join from which addresses, with host
 * names resolved asynchronously.
 */
#include "LbxChatFeaturePlugin.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QHostInfo>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "CryptoCore.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "LbxChatClient.h"
#include "LbxChatConfiguration.h"
#include "LbxChatMasterWindow.h"
#include "LbxChatServer.h"
#include "MessageContext.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "SecureArray.h"

// The master, server and worker match messages by these identifiers, so all three must use the
// same values.
const Feature::Uid LbxChatFeaturePlugin::ChatUid(QStringLiteral("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"));
const Feature::Uid LbxChatFeaturePlugin::ClientUid(QStringLiteral("b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e"));

// The access token is generated once per plugin object, so every start message from this master
// carries the same token; the Client feature has no name or icon and only carries the start and
// stop messages.
LbxChatFeaturePlugin::LbxChatFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_chatFeature(QStringLiteral("LbxChat"),
                  Feature::Flag::Action | Feature::Flag::Master | Feature::Flag::Service | Feature::Flag::Worker, ChatUid,
                  {}, tr("Chat"), {},
                  tr("Open a two-way text chat with students. The teacher can always message a student while a "
                     "student may reply only when allowed."),
                  QStringLiteral(":/lbxchat/chat.png")),
    m_clientFeature(QStringLiteral("LbxChatClient"),
                    Feature::Flag::Meta | Feature::Flag::Master | Feature::Flag::Service | Feature::Flag::Worker,
                    ClientUid, {}, {}, {}, {}, QString()),
    m_features({m_chatFeature, m_clientFeature}),
    m_accessToken(CryptoCore::generateChallenge())
{
    // The timer is not started here: controlFeature starts it and stopFeature stops it.
    m_resendTimer.setInterval(ResendInterval);
    connect(&m_resendTimer, &QTimer::timeout, this, &LbxChatFeaturePlugin::controlChatClients);
}

LbxChatFeaturePlugin::~LbxChatFeaturePlugin()
{
    // The client and hub are deleted through raw pointers; the teacher window is deleted only if
    // still alive, since the QPointer is null once its parent has deleted it.
    delete m_client;
    delete m_teacherWindow.data();
    delete m_hub;
}

Plugin::Uid LbxChatFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("c3d4e5f6-a7b8-4c9d-8e1f-2a3b4c5d6e7f"));
}

QVersionNumber LbxChatFeaturePlugin::version() const
{
    return QVersionNumber(1, 0);
}

QString LbxChatFeaturePlugin::name() const
{
    return QStringLiteral("LbxChat");
}

QString LbxChatFeaturePlugin::description() const
{
    return tr("Two-way text chat between teacher and students");
}

QString LbxChatFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString LbxChatFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

bool LbxChatFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                          const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(arguments)
    if (featureUid != ClientUid) {
        return false;
    }
    if (operation == Operation::Start) {
        // Stored so the resend timer and updateExpectedPeers work on the latest selection.
        m_computers = computerControlInterfaces;
        // A host that did not resolve before may now.
        for (auto it = m_resolvedHosts.begin(); it != m_resolvedHosts.end();) {
            it = it->isEmpty() ? m_resolvedHosts.erase(it) : std::next(it);
        }
        updateExpectedPeers();
        // Starting only when idle keeps a running resend cycle from being reset.
        if (!m_resendTimer.isActive()) {
            m_resendTimer.start();
        }
        // The first round goes out at once instead of after ResendInterval.
        startChatClients(m_computers);
        return true;
    }
    if (operation == Operation::Stop) {
        // The stop reaches only the given computers; m_computers stays as it is.
        const FeatureMessage message(ClientUid, StopClient);
        for (const auto& computer : computerControlInterfaces) {
            if (computer) {
                computer->sendFeatureMessage(message);
            }
        }
        return true;
    }
    return false;
}

bool LbxChatFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                        const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() != ChatUid) {
        return false;
    }
    // The hub is created once and kept across stops, so the port is read only on the first start;
    // without a core or configuration the HubPort default stays.
    if (!m_hub) {
        const auto core = CorlanCore::instance();
        if (core && core->configuration()) {
            m_hubPort = LbxChatConfiguration(core->configuration()).hubPort();
        }
        m_hub = new LbxChatServer(m_accessToken, quint16(m_hubPort), this);
    }
    if (!m_teacherWindow) {
        // The master's main window owns the teacher window; if it is deleted, the QPointer turns
        // null and a new window is made here.
        m_teacherWindow = new LbxChatMasterWindow(m_hub, master.mainWindow());
    }
    m_teacherWindow->show();
    m_teacherWindow->raise();
    m_teacherWindow->activateWindow();
    // Computers already running a client are included too, because the worker ignores a start with
    // the same token.
    controlFeature(ClientUid, Operation::Start, {}, computerControlInterfaces);
    return true;
}

bool LbxChatFeaturePlugin::stopFeature(CorlanMasterInterface& master, const Feature& feature,
                                       const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(master)
    if (feature.uid() != ChatUid) {
        return false;
    }
    // The timer stops first so no resend restarts clients after the stop messages.
    m_resendTimer.stop();
    controlFeature(ClientUid, Operation::Stop, {}, computerControlInterfaces);
    if (m_teacherWindow) {
        m_teacherWindow->hide();
    }
    return true;
}

void LbxChatFeaturePlugin::controlChatClients()
{
    startChatClients(m_computers);
}

void LbxChatFeaturePlugin::startChatClients(const ComputerControlInterfaceList& computers)
{
    for (const auto& computer : computers) {
        if (!computer) {
            continue;
        }
        // The host argument stays empty here; the student's server fills it in.
        FeatureMessage message(ClientUid, StartClient);
        message.setArgument(Argument::ChatAccessToken, m_accessToken);
        message.setArgument(Argument::ChatServerPort, m_hubPort);
        message.setArgument(Argument::SenderName, computer->computer().displayName());
        computer->sendFeatureMessage(message);
    }
}

void LbxChatFeaturePlugin::updateExpectedPeers()
{
    if (!m_hub) {
        return;
    }
    // Each name gets the parsed address, else a literal address in the host text, else the lookup
    // result. For example, "pc1.local:11100" gives host "pc1.local", which is no literal, so its
    // resolved addresses are used or a lookup starts.
    QMap<QString, QList<QHostAddress>> expected;
    for (const auto& computer : std::as_const(m_computers)) {
        if (!computer || computer->computer().displayName().isEmpty()) {
            continue;
        }
        const auto& name = computer->computer().displayName();
        const auto& parsed = computer->computer().parsedHostAddress();
        if (!parsed.isNull()) {
            expected[name].append(parsed);
            continue;
        }
        const auto host = hostPart(computer->computer().hostAddress());
        if (host.isEmpty()) {
            continue;
        }
        const QHostAddress literal(host);
        if (!literal.isNull()) {
            expected[name].append(literal);
            continue;
        }
        const auto resolved = m_resolvedHosts.constFind(host);
        if (resolved != m_resolvedHosts.cend() && !resolved->isEmpty()) {
            expected[name].append(*resolved);
            continue;
        }
        // A null address matches no peer: the name waits for its host's addresses.
        expected[name].append(QHostAddress());
        // An empty stored result means a lookup already failed; it is not retried until the next
        // Start erases it.
        if (resolved == m_resolvedHosts.cend()) {
            lookUpHost(host);
        }
    }
    m_hub->setExpectedPeers(expected);
}

void LbxChatFeaturePlugin::lookUpHost(const QString& host)
{
    // Only one lookup per host runs at a time; repeated calls meanwhile add nothing.
    if (m_pendingLookups.contains(host)) {
        return;
    }
    m_pendingLookups.insert(host);
    QHostInfo::lookupHost(host, this, [this, host](const QHostInfo& info) {
        m_pendingLookups.remove(host);
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            vWarning() << "could not resolve" << host << "- its computer cannot join the chat";
        }
        // Even an empty result is stored to mark the host as tried.
        m_resolvedHosts.insert(host, info.addresses());
        // Rebuilding the whole list replaces the null placeholder in the hub with the new
        // addresses.
        updateExpectedPeers();
    });
}

// For example, "[fe80::1]:11100" gives "fe80::1", "[]" gives empty, "PC1:11100" gives "pc1", and
// "fe80::1" with several colons is kept whole as a bare IPv6 address.
QString LbxChatFeaturePlugin::hostPart(const QString& hostAddress)
{
    auto host = hostAddress.trimmed();
    // "[v6]:port", "[v6]", "name:port" or "v4:port": the port says nothing about who connects.
    if (host.startsWith(QLatin1Char('['))) {
        const auto end = host.indexOf(QLatin1Char(']'));
        return end > 1 ? host.mid(1, end - 1) : QString();
    }
    if (host.count(QLatin1Char(':')) == 1) {
        host = host.left(host.indexOf(QLatin1Char(':')));
    }
    return host.toLower();
}

bool LbxChatFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                                const FeatureMessage& message)
{
    if (message.featureUid() != ClientUid) {
        return false;
    }
    auto& workers = server.featureWorkerManager();
    // A stop for a computer with no running worker needs no worker started just to quit.
    if (message.command() == StopClient && !workers.isWorkerRunning(ClientUid)) {
        return true;
    }
    const auto core = CorlanCore::instance();
    // Outside a user session no worker is started, yet the message counts as handled.
    if (core && core->platformPlugin() && !core->platformPlugin()->sessionFunctions().currentSessionHasUser()) {
        vDebug() << "not starting lbxchat client since not running in a user session";
        return true;
    }
    // Stops, and starts that already carry a host, pass through unchanged; only a fresh start from
    // the master needs the host added.
    if (message.command() != StartClient || !message.argument(Argument::ChatServerHost).toString().isEmpty()) {
        workers.sendMessageToUnmanagedSessionWorker(message);
        if (message.command() == StopClient) {
            // The worker ends on it; a start right after must reach a new one.
            workers.retireWorker(ClientUid);
        }
        return true;
    }
    auto* socket = qobject_cast<QAbstractSocket*>(messageContext.ioDevice());
    if (!socket) {
        vCritical() << "invalid socket";
        return false;
    }
    auto withHost = message;
    // The teacher's address is the peer of the connection the start arrived on, so the client
    // connects back to the machine that sent it.
    withHost.setArgument(Argument::ChatServerHost, LbxChatServer::addressText(socket->peerAddress()));
    workers.sendMessageToUnmanagedSessionWorker(withHost);
    return true;
}

bool LbxChatFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)
    if (message.featureUid() != ClientUid) {
        return false;
    }
    if (message.command() == StartClient) {
        const auto host = message.argument(Argument::ChatServerHost).toString();
        const auto port = message.argument(Argument::ChatServerPort).toInt();
        const auto token = message.argument(Argument::ChatAccessToken).toByteArray();
        const auto name = message.argument(Argument::SenderName).toString();
        // A resent start with an equal token keeps the running client and its connection, so the
        // two-second resend does not reconnect it; a different token replaces the client.
        if (m_client && m_clientToken.size() == token.size() &&
            crypto::SecureArray::constantTimeEquals(m_clientToken, token)) {
            return true;
        }
        delete m_client;
        vDebug() << "connecting with lbxchat hub" << host;
        // The client has no parent and is deleted either here or on stop.
        m_client = new LbxChatClient(host, port, token, name);
        m_clientToken = token;
        return true;
    }
    if (message.command() == StopClient) {
        delete m_client;
        m_client = nullptr;
        m_clientToken.clear();
        // Quitting ends the worker process; the server then retires it so the next start reaches a
        // new worker.
        QCoreApplication::quit();
        return true;
    }
    return false;
}

bool LbxChatFeaturePlugin::isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const
{
    // On a student, Chat counts as active while its client worker runs.
    return featureUid == ChatUid && server.featureWorkerManager().isWorkerRunning(ClientUid);
}
