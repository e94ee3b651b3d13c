#pragma once

#include "CorlanServerInterface.h"
#include "FeatureMessageWorker.h"
#include "FeatureWorkerManager.h"
#include "LbxPairAgent.h"
#include "ServerAccessControlManager.h"
#include "ServerAuthenticationManager.h"
#include "ServerStatus.h"
#include "VncProxyConnectionFactory.h"
#include "VncProxyServer.h"
#include "VncServer.h"

class ComputerControlClient;
class QHostAddress;

// The server program's central object: it owns the worker manager, the authentication and
// access-control managers, the session's status, the internal VNC server and the proxy, turns every accepted master
// socket into a master connection, and is what feature providers reach the masters through.
// It must be a child of the core object: the monitoring mode looks for it there.
class ComputerControlServer : public CorlanServerInterface, private VncProxyConnectionFactory
{
    Q_OBJECT
public:
    // Feature messages larger than this are decoded off the event loop.
    static constexpr quint32 LargeFeatureMessageSize = 64 * 1024;

    // Why the configured ports cannot be listened on (a value that is no port, or one that the
    // session id pushes beyond the last port); empty when they can.
    static QString configuredPortProblem();

    explicit ComputerControlServer(QObject* parent = nullptr);
    ~ComputerControlServer() override;

    // Starts the proxy, then the internal VNC server and the pairing agent; false (nothing started)
    // when the proxy cannot listen.
    bool start();

    FeatureWorkerManager& featureWorkerManager() override
    {
        return m_featureWorkerManager;
    }

    bool sendFeatureMessageReply(const MessageContext& context, const FeatureMessage& reply) override;
    int vncServerBasePort() const override;
    void setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval) override;

    // Reads one feature message of the master connection and dispatches it; false while it has not
    // fully arrived or when it is unreadable.
    bool handleFeatureMessage(ComputerControlClient* client);
    void sendAsyncFeatureMessages(VncProxyConnection* connection);

    ServerAuthenticationManager& authenticationManager()
    {
        return m_authenticationManager;
    }

    ServerAccessControlManager& accessControlManager()
    {
        return m_accessControlManager;
    }

    ServerStatus& status()
    {
        return m_status;
    }

    VncProxyServer& vncProxyServer()
    {
        return m_vncProxyServer;
    }

    VncServer& vncServer()
    {
        return m_vncServer;
    }

    LbxPairAgent& pairAgent()
    {
        return m_pairAgent;
    }

private:
    VncProxyConnection* createVncProxyConnection(QTcpSocket* clientSocket, int vncServerPort,
                                                 const CryptoCore::PlaintextPassword& vncServerPassword,
                                                 QObject* parent) override;

    static QHostAddress listenAddress();
    QStringList connectedHosts() const;
    bool handleLargeFeatureMessage(ComputerControlClient* client, quint32 length);
    void undoLocksOfEndedProcesses();

    FeatureWorkerManager m_featureWorkerManager;
    ServerAuthenticationManager m_authenticationManager;
    ServerAccessControlManager m_accessControlManager;
    ServerStatus m_status;
    VncServer m_vncServer;
    VncProxyServer m_vncProxyServer;
    LbxPairAgent m_pairAgent;
    // The connection whose large message is being dispatched: its replies are encoded off the
    // event loop as well.
    ComputerControlClient* m_largeMessageClient{nullptr};
    // Last, so that its thread has ended before anything it reports to goes.
    FeatureMessageWorker m_featureMessageWorker;
};
