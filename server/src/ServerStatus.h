#pragma once

#include <functional>

#include <QFutureWatcher>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>

class FeatureWorkerManager;
class VncServerClient;

// What the server tells the user of its session through the tray icon: a tool tip with the
// service, this computer and the masters connected, and balloons when a remote user starts
// accessing the computer or fails to authenticate or to pass access control. A failing host is
// announced once while it stays among the last hosts that failed; names of connected hosts are
// looked up in the background and cached.
class ServerStatus : public QObject
{
    Q_OBJECT
public:
    using HostNames = QMap<QString, QString>;
    // The peer addresses of the open master connections, in the order they were accepted.
    using ConnectedHosts = std::function<QStringList()>;

    // Bound of the name cache and of each list of failed hosts.
    static constexpr int MaximumHostCount = 1024;

    ServerStatus(FeatureWorkerManager& featureWorkerManager, ConnectedHosts connectedHosts, QObject* parent = nullptr);

    void updateTrayIconToolTip();
    // Looks the names of the addresses up in the global thread pool and caches them; the watcher
    // reports when the cache holds them.
    QFutureWatcher<HostNames>* resolveFQDNs(const QStringList& hostAddresses);

    void showAccessControlMessage(VncServerClient* client);
    void showAuthenticationMessage(VncServerClient* client);
    // For a master whose connection ended: one that left during authentication failed it.
    void checkForIncompleteAuthentication(VncServerClient* client);

private:
    void storeFQDNs(const QStringList& hostAddresses, const HostNames& hostNames);
    // Whether the host is new to the list; then it is appended, the oldest entry making room.
    static bool rememberFailedHost(QStringList& failedHosts, const QString& hostAddress);
    static QString fqdn(const QString& hostAddress);
    void showMessage(const QString& title, const QString& text);

    FeatureWorkerManager& m_featureWorkerManager;
    const ConnectedHosts m_connectedHosts;

    QMutex m_dataLock;
    HostNames m_fqdnCache;
    QSet<QString> m_pendingLookups;
    QStringList m_failedAuthenticationHosts;
    QStringList m_failedAccessControlHosts;
};
