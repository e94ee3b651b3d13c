#pragma once

#include "CryptoCore.h"

class QObject;
class QTcpSocket;
class VncProxyConnection;

// Turns an accepted master socket into a proxy connection.
class VncProxyConnectionFactory
{
public:
    virtual ~VncProxyConnectionFactory() = default;

    // The connection takes over the socket; null when no connection could be made.
    virtual VncProxyConnection* createVncProxyConnection(QTcpSocket* clientSocket, int vncServerPort,
                                                         const CryptoCore::PlaintextPassword& vncServerPassword,
                                                         QObject* parent) = 0;
};
