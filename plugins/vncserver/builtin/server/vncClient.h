#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "VncTypes.h"
#include "vncServer.h"

class VSocket;
class vncBuffer;

// One viewer's session: its socket and its protocol thread. The thread runs until the
// connection ends or the session is killed, removes the session from the server as its last act
// and never deletes it: the server deletes every session exactly once, after joining its thread.
class vncClient
{
public:
    vncClient();
    virtual ~vncClient();

    vncClient(const vncClient&) = delete;
    vncClient& operator=(const vncClient&) = delete;

    // Takes the socket over and starts the protocol thread; FALSE when the thread cannot start
    // (the socket then goes with the session).
    BOOL Init(vncServer* server, VSocket* socket, BOOL skipHostCheck, BOOL outgoing, vncClientId id);
    // Shuts the connection down so that the protocol thread ends. keepSession: the server, not
    // the thread, releases the session (it always does here).
    void Kill(bool keepSession);
    void SetBuffer(vncBuffer* buffer);
    void SetServerTag(int tag) { m_serverTag = tag; }

    vncClientId GetClientId() const { return m_id; }
    vncBuffer* GetBuffer() const { return m_buffer; }
    bool IsKilled() const { return m_killed; }

    uint32_t createdTick{0};
    char presetVersion[13] = {};
    std::string reconnectText;
    std::string reconnectHost;
    VCard reconnectPort{0};
    BOOL reconnectMarker{FALSE};

private:
    void run();

    vncServer* m_server{nullptr};
    VSocket* m_socket{nullptr};
    vncClientId m_id{NoClientId};
    BOOL m_skipHostCheck{FALSE};
    BOOL m_outgoing{FALSE};
    int m_serverTag{0};
    vncBuffer* m_buffer{nullptr};
    std::atomic_bool m_killed{false};
    std::atomic_bool m_keepSession{false};
    std::thread m_thread;
};
