#include <chrono>
#include <cstring>

#include "TesselSrvAppMain.h"
#include "VNCLog.h"
#include "vncServer.h"
#include "vncSettings.h"
#include "vncSockConnect.h"

namespace
{
constexpr char AcceptSignature[] = "virtual void* vncSockConnectThread::run_undetached(void*)";
constexpr int AcceptRetryMs = 200;
}

void vncSockConnectThread::start()
{
    m_thread = std::thread(&vncSockConnectThread::run_undetached, this);
}

void vncSockConnectThread::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void vncSockConnectThread::run_undetached()
{
    bool failing = false;
    while (!m_shutdown && !ShutdownRequested) {
        auto* socket = m_socket->Accept();
        if (socket == nullptr) {
            const int error = m_socket->lastAcceptError();
            if (m_shutdown || ShutdownRequested || !VSocket::IsPassingAcceptError(error)) {
                break;
            }
            // Out of descriptors, say: the socket still listens, so viewers keep connecting and
            // must be taken once descriptors are free again. Logged once per run of failures.
            if (!failing) {
                vnclog(3, AcceptSignature, "accept failed (%s), trying again\n", strerror(error));
                failing = true;
            }
            for (int waited = 0; waited < AcceptRetryMs && !m_shutdown && !ShutdownRequested; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        if (failing) {
            vnclog(2, AcceptSignature, "accepting connections again\n");
            failing = false;
        }
        const QByteArray peer(socket->GetPeerName());
        VNCLog::Print(-1, "connection from %s", peer.constData());
        vnclog(2, AcceptSignature, "accepted connection from %s\n", peer.constData());
        if (m_shutdown || ShutdownRequested) {
            delete socket;
            break;
        }
        m_server->AddClient(socket, FALSE, FALSE, nullptr, FALSE);
    }
    vnclog(1, AcceptSignature, "quitting socket connection thread\n");
}

BOOL vncSockConnect::Init(vncServer* server, int port)
{
    m_port = port;
    const auto* settings = vncSettings::current();
    const bool loopbackOnly = settings ? settings->LoopbackOnly != 0 : true;
    if (!m_socket.Create() || !m_socket.Bind(port, loopbackOnly) || !m_socket.Listen()) {
        return FALSE;
    }
    m_thread = new vncSockConnectThread(&m_socket, server);
    m_thread->m_shutdown = 0;
    m_thread->start();
    return TRUE;
}

vncSockConnect::~vncSockConnect()
{
    // Shutting the listening socket down wakes an accept that is waiting (on Linux a plain close
    // would not).
    m_socket.Shutdown();
    if (m_thread != nullptr) {
        m_thread->m_shutdown = 1;
        // A connection of our own wakes an accept that the shutdown did not reach.
        VSocket wakeUp;
        if (wakeUp.Create() && wakeUp.Bind(0, false)) {
            wakeUp.Connect("127.0.0.1", m_port);
        }
        wakeUp.Close();
        m_thread->join();
        delete m_thread;
        m_thread = nullptr;
    }
    m_socket.Close();
}
