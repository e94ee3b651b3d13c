#pragma once

#include <QElapsedTimer>

#include "CryptoCore.h"
#include "CorlanServerProtocol.h"
#include "VncClientProtocol.h"
#include "VncProxyConnection.h"
#include "VncServerClient.h"

class ComputerControlServer;

// One master's connection to the server: a proxy connection that takes feature messages out of the
// master's stream for the server's feature manager and can thin out incremental framebuffer
// update requests to a minimum interval.
class ComputerControlClient : public VncProxyConnection
{
    Q_OBJECT
public:
    ComputerControlClient(ComputerControlServer* server, QTcpSocket* clientSocket, int vncServerPort,
                          const CryptoCore::PlaintextPassword& vncServerPassword, QObject* parent);
    ~ComputerControlClient() override;

    VncServerClient* serverClient()
    {
        return &m_serverClient;
    }

    // Milliseconds; 0 or less forwards every request.
    void setMinimumFramebufferUpdateInterval(int interval)
    {
        m_minimumFramebufferUpdateInterval = interval;
    }

    int minimumFramebufferUpdateInterval() const
    {
        return m_minimumFramebufferUpdateInterval;
    }

    // While work for one of the master's feature messages runs elsewhere, its later messages wait.
    void beginFeatureMessageWork()
    {
        ++m_featureMessageWork;
    }

    void endFeatureMessageWork();

protected:
    bool receiveClientMessage() override;

    VncClientProtocol& clientProtocol() override
    {
        return m_clientProtocol;
    }

    VncServerProtocol& serverProtocol() override
    {
        return m_serverProtocol;
    }

private:
    bool receiveFramebufferUpdateRequest();

    ComputerControlServer* const m_server;
    VncServerClient m_serverClient;
    CorlanServerProtocol m_serverProtocol;
    VncClientProtocol m_clientProtocol;
    int m_minimumFramebufferUpdateInterval{-1};
    int m_featureMessageWork{0};
    QElapsedTimer m_framebufferUpdateTimer;
};
