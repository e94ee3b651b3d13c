#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../capture/desktopSelector.h"
#include "VncTypes.h"

class VSocket;
class vncClient;
class vncServer;

// The protocol thread of one session: RFB 3.8 version exchange, VNC authentication, ClientInit and
// ServerInit, then the client messages until the connection ends.
class vncClientThread
{
public:
    // Largest ClientCutText body read (and dropped); a longer one ends the session.
    static constexpr uint32_t MaximumCutTextLength = 16u * 1024 * 1024;
    // Time a connection has to authenticate (and send ClientInit); CORLAN_VNC_HANDSHAKE_TIMEOUT_MS
    // replaces it (tests).
    static constexpr int HandshakeTimeoutMs = 30000;

    vncClientThread() = default;
    ~vncClientThread();

    vncClientThread(const vncClientThread&) = delete;
    vncClientThread& operator=(const vncClientThread&) = delete;

    BOOL Init(vncClient* client, vncServer* server, VSocket* socket, BOOL skipHostCheck, BOOL outgoing);
    void join();

    void run();
    BOOL InitVersion();
    BOOL InitAuthenticate();
    BOOL NegotiateSecurity(std::vector<uint8_t>& doneTypes, bool chained);
    bool InitSocket();
    bool Reconnect();
    BOOL AuthVnc(std::string& reason);
    void LogAuthResult(bool success, bool chained);
    void SendConnectionFailed(const char* reason);

    int majorVersion{0};
    int minorVersion{0};
    uint8_t keepSession{0};

    // The desktop name announced in ServerInit.
    static std::string DesktopName();

private:
    void Serve();
    bool SendServerInit();
    void ServeMessages();
    bool HandleSetPixelFormat();
    void HandleSetEncodings();
    bool HandleScaleRequest(uint8_t type);
    bool DropCutText();
    bool DropSetDesktopSize();
    void EndSession();

    // The handshake deadline: shuts the socket down when the viewer has not authenticated in time.
    void StartHandshakeWatch();
    void StopHandshakeWatch();

    VSocket* socket{nullptr};
    vncServer* server{nullptr};
    vncClient* client{nullptr};
    BOOL skipHostCheck{FALSE};
    BOOL outgoing{FALSE};
    HDESK startDesktop{0};
    HDESK ownDesktop{0};

    std::thread m_thread;
    std::thread m_watch;
    std::mutex m_watchLock;
    std::condition_variable m_watchSignal;
    bool m_watchDone{false};
};
