#include <system_error>

#include "TesselSrvAppMain.h"
#include "VSocket.h"
#include "vncClient.h"

vncClient::vncClient() = default;

vncClient::~vncClient()
{
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    delete m_socket;
}

BOOL vncClient::Init(vncServer* server, VSocket* socket, BOOL skipHostCheck, BOOL outgoing, vncClientId id)
{
    m_server = server;
    m_socket = socket;
    m_skipHostCheck = skipHostCheck;
    m_outgoing = outgoing;
    m_id = id;
    try {
        m_thread = std::thread(&vncClient::run, this);
    } catch (const std::system_error&) {
        return FALSE;
    }
    return TRUE;
}

void vncClient::Kill(bool keepSession)
{
    m_keepSession = keepSession;
    m_killed = true;
    // A shutdown wakes the thread's read; the socket itself is closed with the session.
    if (m_socket != nullptr) {
        m_socket->Shutdown();
    }
}

void vncClient::SetBuffer(vncBuffer* buffer)
{
    m_buffer = buffer;
}

void vncClient::run()
{
    // Until the protocol is spoken here, the session only keeps its connection: it reads and
    // drops what arrives until the peer leaves or the session is killed.
    char byte = 0;
    while (!m_killed && !ShutdownRequested && m_socket->ReadExact(&byte, 1)) {
    }
    m_server->RemoveClient(m_id);
}
