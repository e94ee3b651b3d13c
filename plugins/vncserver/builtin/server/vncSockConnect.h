#pragma once

#include <atomic>
#include <thread>

#include "VSocket.h"

class vncServer;

// The accept loop of the listener: hands every accepted connection to the server until it is
// stopped, the listening socket fails or the server shuts down.
class vncSockConnectThread
{
public:
    vncSockConnectThread(VSocket* socket, vncServer* server) : m_socket(socket), m_server(server) {}

    void start();
    void join();
    void run_undetached();

    std::atomic_int m_shutdown{0};

private:
    VSocket* m_socket;
    vncServer* m_server;
    std::thread m_thread;
};

// The server's listening socket and its accept thread.
class vncSockConnect
{
public:
    vncSockConnect() = default;
    virtual ~vncSockConnect();

    virtual BOOL Init(vncServer* server, int port);

    int port() const { return m_port; }

private:
    VSocket m_socket;
    int m_port{0};
    vncSockConnectThread* m_thread{nullptr};
};
