/*
 * ServerStatus keeps the session's user informed through the tray icon. updateTrayIconToolTip
 * builds a tool tip from the version, this host's name and port, and the connected hosts; hosts
 * without a cached name show as their address while resolveFQDNs looks the names up on the global
 * thread pool, and storeFQDNs caches them before the tool tip is rebuilt. The show*Message methods
 * log access control and authentication outcomes; a failure balloon appears only when a host is
 * not already in its bounded list of failed hosts. m_dataLock guards the name cache, the pending
 * lookups and both failed-host lists.
 */
#include <QCoreApplication>
#include <QPromise>
#include <QThreadPool>

#include "BuiltinFeatures.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "HostAddress.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "ServerStatus.h"
#include "SystemTrayIcon.h"
#include "VncServerClient.h"

namespace
{

// The texts belong to the server program's central object, where translators expect them.
QString translated(const char* text)
{
    return QCoreApplication::translate("ComputerControlServer", text);
}

bool currentSessionHasUser()
{
    return CorlanCore::instance()->platformPlugin()->sessionFunctions().currentSessionHasUser();
}

}

ServerStatus::ServerStatus(FeatureWorkerManager& featureWorkerManager, ConnectedHosts connectedHosts, QObject* parent) :
    QObject(parent),
    m_featureWorkerManager(featureWorkerManager),
    m_connectedHosts(std::move(connectedHosts))
{
}

void ServerStatus::updateTrayIconToolTip()
{
    if (!currentSessionHasUser()) {
        return;
    }

    const auto* core = CorlanCore::instance();
    // The port shown is the configured server port plus the session id; for example, port 5000 in
    // session 2 shows as 5000 + 2 = 5002.
    QString toolTip = translated("Labrix Service %1 at %2:%3")
                          .arg(CorlanCore::versionString(), HostAddress::localFQDN(),
                               QString::number(core->configuration()->corlanServerPort() + core->sessionId()));

    // The lock is held until the tool tip is set, including the call to m_connectedHosts.
    QMutexLocker locker(&m_dataLock);

    QStringList hostNames;
    QStringList hostAddressesToLookUp;
    const auto connectedHosts = m_connectedHosts();
    for (const auto& hostAddress : connectedHosts) {
        const auto cachedName = m_fqdnCache.constFind(hostAddress);
        if (cachedName != m_fqdnCache.constEnd()) {
            hostNames.append(*cachedName);
            continue;
        }
        // The address until its name is known, so the tool tip never waits for a name server.
        hostNames.append(hostAddress);
        // An address being resolved is not looked up a second time by a rebuild that runs first;
        // storeFQDNs removes it from m_pendingLookups when its lookup ends.
        if (!m_pendingLookups.contains(hostAddress)) {
            m_pendingLookups.insert(hostAddress);
            hostAddressesToLookUp.append(hostAddress);
        }
    }

    if (!hostAddressesToLookUp.isEmpty()) {
        // resolveFQDNs connects storeFQDNs before returning, and Qt calls slots in the order they
        // were connected, so the rebuild already finds the new names in the cache.
        connect(resolveFQDNs(hostAddressesToLookUp), &QFutureWatcherBase::finished, this,
                &ServerStatus::updateTrayIconToolTip);
    }

    if (!hostNames.isEmpty()) {
        toolTip += QLatin1Char('\n') + translated("Active connections:") + QLatin1Char('\n') + hostNames.join(QLatin1Char('\n'));
    }

    CorlanCore::instance()->builtinFeatures()->systemTrayIcon().setToolTip(toolTip, m_featureWorkerManager);
}

QFutureWatcher<ServerStatus::HostNames>* ServerStatus::resolveFQDNs(const QStringList& hostAddresses)
{
    // The watcher is a child of this object and deletes itself once finished, so the caller never
    // has to free it.
    auto* watcher = new QFutureWatcher<HostNames>(this);

    // The promise is shared with the pool task, which outlives this call; the watcher holds its
    // future.
    auto promise = std::make_shared<QPromise<HostNames>>();
    promise->start();
    watcher->setFuture(promise->future());

    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, hostAddresses] { storeFQDNs(hostAddresses, watcher->result()); });
    connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);

    // Touches nothing of this object: the results are merged on the main thread.
    QThreadPool::globalInstance()->start([promise, hostAddresses] {
        HostNames hostNames;
        for (const auto& hostAddress : hostAddresses) {
            // Runs on a pool thread, so a slow name server delays only this task, not the tool
            // tip.
            hostNames[hostAddress] = fqdn(hostAddress);
        }
        promise->addResult(hostNames);
        promise->finish();
    });

    return watcher;
}

void ServerStatus::showAccessControlMessage(VncServerClient* client)
{
    const auto* configuration = CorlanCore::instance()->configuration();

    switch (client->accessControlState()) {
    case VncServerClient::AccessControlState::Successful:
        // The remote-access balloon is only for a client still in the AccessControl protocol
        // state; in any other protocol state, a Successful result returns without logging or
        // updating the tool tip.
        if (client->protocolState() != VncServerProtocol::AccessControl) {
            return;
        }
        vInfo() << "Access control successful for" << client->hostAddress() << client->username();
        if (configuration->remoteConnectionNotifications() && currentSessionHasUser()) {
            showMessage(translated("Remote access"), translated("User \"%1\" at host \"%2\" is now accessing this computer.")
                                                 .arg(client->username(), fqdn(client->hostAddress())));
        }
        // Runs whether or not notifications are on; updateTrayIconToolTip checks for a user
        // itself.
        updateTrayIconToolTip();
        break;

    case VncServerClient::AccessControlState::Failed:
        vWarning() << "Access control failed for" << client->hostAddress() << client->username();
        if (configuration->failedAuthenticationNotifications()) {
            QMutexLocker locker(&m_dataLock);
            // Hosts are remembered only while failure notifications are enabled, so one that fails
            // with them off is announced once they are on.
            if (rememberFailedHost(m_failedAccessControlHosts, client->hostAddress())) {
                showMessage(translated("Access control error"),
                            translated("User \"%1\" at host \"%2\" attempted to access this computer but has been blocked "
                               "due to access control settings.")
                                .arg(client->username(), fqdn(client->hostAddress())));
            }
        }
        break;

    default:
        break;
    }
}

void ServerStatus::showAuthenticationMessage(VncServerClient* client)
{
    vWarning() << "Authentication failed for" << client->hostAddress() << client->username();

    if (!CorlanCore::instance()->configuration()->failedAuthenticationNotifications() || !currentSessionHasUser()) {
        return;
    }

    QMutexLocker locker(&m_dataLock);
    if (rememberFailedHost(m_failedAuthenticationHosts, client->hostAddress())) {
        showMessage(translated("Authentication error"),
                    translated("User \"%1\" at host \"%2\" attempted to access this computer but could not authenticate "
                       "successfully.")
                        .arg(client->username(), fqdn(client->hostAddress())));
    }
}

void ServerStatus::checkForIncompleteAuthentication(VncServerClient* client)
{
    // A master whose check already failed was reported then; the protocol closed it in this state.
    const auto protocolState = client->protocolState();
    // For example, a master that disconnects while Authenticating with any state other than Failed
    // is marked Failed and reported once.
    if ((protocolState == VncServerProtocol::AuthenticationTypes || protocolState == VncServerProtocol::Authenticating) &&
        client->authState() != VncServerClient::AuthState::Failed) {
        client->setAuthState(VncServerClient::AuthState::Failed);
        showAuthenticationMessage(client);
    }
}

void ServerStatus::storeFQDNs(const QStringList& hostAddresses, const HostNames& hostNames)
{
    QMutexLocker locker(&m_dataLock);

    for (const auto& hostAddress : hostAddresses) {
        m_pendingLookups.remove(hostAddress);
    }

    for (auto it = hostNames.constBegin(); it != hostNames.constEnd(); ++it) {
        // QMap iterates in key order, so a full cache drops the smallest address, not the oldest.
        // An address that is already cached only has its name replaced, so the size stays at most
        // MaximumHostCount.
        if (m_fqdnCache.size() >= MaximumHostCount && !m_fqdnCache.contains(it.key())) {
            m_fqdnCache.erase(m_fqdnCache.begin());
        }
        m_fqdnCache[it.key()] = it.value();
    }
}

bool ServerStatus::rememberFailedHost(QStringList& failedHosts, const QString& hostAddress)
{
    if (failedHosts.contains(hostAddress)) {
        return false;
    }
    // The list runs first in, first out: with 1024 hosts, the first one appended is dropped. That
    // host is announced again if it fails later.
    if (failedHosts.size() >= MaximumHostCount) {
        failedHosts.removeFirst();
    }
    failedHosts.append(hostAddress);
    return true;
}

QString ServerStatus::fqdn(const QString& hostAddress)
{
    return HostAddress(hostAddress).tryConvert(HostAddress::Type::FullyQualifiedDomainName);
}

void ServerStatus::showMessage(const QString& title, const QString& text)
{
    CorlanCore::instance()->builtinFeatures()->systemTrayIcon().showMessage(title, text, m_featureWorkerManager);
}
