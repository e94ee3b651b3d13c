#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../capture/rfbRegion.h"
#include "../capture/rfbUpdateTracker.h"
#include "../encoders/vncEncodeMgr.h"
#include "RecursiveLock.h"
#include "VncTypes.h"
#include "vncPointer.h"
#include "vncServer.h"

class VSocket;
class vncBuffer;
class vncClient;
class vncClientThread;
class vncDesktop;

// The update thread of one session: waits on the desktop's update lock until the viewer's
// requested area meets something to send, then writes one FramebufferUpdate.
class vncClientUpdateThread
{
public:
    vncClientUpdateThread() = default;
    ~vncClientUpdateThread();

    vncClientUpdateThread(const vncClientUpdateThread&) = delete;
    vncClientUpdateThread& operator=(const vncClientUpdateThread&) = delete;

    BOOL Init(vncClient* client);
    // The caller holds the update lock; waits (at most 60 s) until the thread has seen the change.
    void EnableUpdates(BOOL enable);
    void run_undetached();
    void join();

    vncClient* client{nullptr};
    RecursiveCondition* signal{nullptr};
    RecursiveCondition* syncSignal{nullptr};
    int active{0};
    int enabled{0};
    uint8_t firstWait{0};
    // Set (under the update lock) when the thread has left its loop.
    bool finished{false};

private:
    void Serve();

    std::thread m_thread;
};

// One viewer's session: its socket, its protocol thread (handshake and client messages), its
// update thread (server messages), its encoder manager and update tracker.
//
// Ownership: the protocol thread ends with vncServer::RemoveClient and never deletes its session;
// the server deletes every session exactly once, after its thread has ended.
//
// Locks: the update lock is the desktop's (reached through the framebuffer), shared by every
// session and the capture loop; it is taken before the server's session-list lock, never after.
class vncClient
{
public:
    // The session's tracker: every addition wakes the update thread.
    class ClientUpdateTracker : public rfb::SimpleUpdateTracker
    {
    public:
        explicit ClientUpdateTracker(vncClient* owner) : rfb::SimpleUpdateTracker(false), client(owner) {}

        void add_changed(const rfb::Region2D& region) override;
        void add_cached(const rfb::Region2D& region) override;
        void add_copied(const rfb::Region2D& dest, const rfb::Point& delta) override;

        bool copy_tracking() const { return copy_enabled; }

        vncClient* client;
    };

    vncClient();
    virtual ~vncClient();

    vncClient(const vncClient&) = delete;
    vncClient& operator=(const vncClient&) = delete;

    // Takes the socket over and starts the protocol thread; FALSE when the thread cannot start
    // (the socket then goes with the session).
    virtual BOOL Init(vncServer* server, VSocket* socket, BOOL skipHostCheck, BOOL outgoing, vncClientId id);
    // Shuts the connection down so that the protocol thread ends.
    virtual void Kill(bool keepSession);
    virtual void SetBuffer(vncBuffer* buffer);
    virtual void UpdateCursorPosition();
    virtual void SetPaletteChanged(bool waitForLock);
    virtual void UpdateLocalFormat(bool withLock);
    virtual BOOL UpdateWanted();
    virtual RecursiveMutex& GetUpdateLock();
    virtual void SetServerTag(int tag) { serverTag = tag; }
    virtual int GetServerTag() { return serverTag; }
    virtual const char* GetExtraName() { return extraName.empty() ? nullptr : extraName.c_str(); }
    virtual const char* GetClientName() { return clientName.c_str(); }
    virtual vncClientId GetClientId() const { return clientId; }
    virtual void DisableProtocol();
    virtual void EnableProtocol();
    virtual void DisableProtocol_no_mutex();
    virtual void EnableProtocol_no_mutex();
    virtual BOOL SetNewSWSize(long width, long height, BOOL desktopChanged);
    virtual void SetScreenOffset(int x, int y);
    virtual void SetPointerOrigin(int x, int y, BOOL absolute);
    virtual void EnableCache(BOOL on);
    virtual void SetConnectTime(uint32_t tick) { connectTick = tick; }
    virtual uint32_t GetConnectTime() { return connectTick; }
    virtual BOOL UsesZlibEncoding();
    virtual BOOL UsesUltraEncoding();
    virtual BOOL UsesUltra2Encoding();

    // Stops the update thread and waits for it; none is made again afterwards.
    void StopUpdateThread();
    void ClearUpdates();
    void TriggerDesktopCapture();
    void TriggerUpdateThread();
    // After each capture cycle (the caller holds the update lock); the first one wakes the update
    // thread, which holds still until then.
    void MarkBufferReady()
    {
        if (!bufferReady.exchange(1)) {
            TriggerUpdateThread();
        }
    }
    // A viewer that joins a running desktop finds its picture there already; nothing is woken,
    // the update thread is made once the session serves.
    void PresetBufferReady() { bufferReady = 1; }
    ClientUpdateTracker& GetTracker() { return tracker; }
    bool EncodingsReceived() const { return encodingsReceived != 0; }

    // Update sending.
    BOOL SendUpdate(rfb::SimpleUpdateTracker& update);
    BOOL SendRectangle(const rfb::Rect& rect);
    BOOL SendCopyRect(const rfb::Rect& rect, const rfb::Point& source);
    BOOL SendCacheRectangles(const rfb::RectVector& rects);
    BOOL SendCacheZip(const rfb::RectVector& rects);
    BOOL SendPalette();
    BOOL SendRFBMsgQueue(uint8_t type, uint8_t* buffer, int length);

    // Which report a size change gets: the extended one while it is due (and only on the
    // "Default" desktop), else the plain one when the viewer takes it, else none.
    enum class SizeReport { None, Plain, Extended };
    static SizeReport SizeReportFor(bool extendedEnabled, bool extendedDue, bool plainEnabled, bool onDefaultDesktop);

    // The FramebufferUpdateRequest handler; false ends the session.
    bool HandleUpdateRequest(const uint8_t* message);

    vncBuffer* GetBuffer() const { return encodeMgr.Buffer(); }
    vncDesktop* GetDesktop() const;
    VSocket* GetSocket() const { return socket; }
    vncServer* GetServer() const { return server; }
    bool IsKilled() const { return m_killed; }

    uint32_t createdTick{0};
    char presetVersion[13] = {};
    std::string reconnectText;
    std::string reconnectHost;
    VCard reconnectPort{0};
    BOOL reconnectMarker{FALSE};

private:
    friend class vncClientThread;
    friend class vncClientUpdateThread;

    void SendSizeReport();
    void RefreshLocalFormat();
    // Scaled and offset coordinates of a desktop point, as every header carries them.
    int ViewerX(int x) const;
    int ViewerY(int y) const;

    // Connection and identity.
    VSocket* socket{nullptr};
    vncServer* server{nullptr};
    vncClientThread* protocolThread{nullptr};
    vncClientUpdateThread* updateThread{nullptr};
    vncClientId clientId{NoClientId};
    std::string clientName;
    std::string clientAddress;
    std::string extraName;
    char clientInitName[256] = {};
    uint32_t connectTick{0};
    int serverTag{0};
    std::atomic<uint8_t> challengeSent{0};
    std::atomic<uint8_t> running{0};

    // Input.
    PointerSessionState pointerState;
    bool tightRequested{false};
    bool zrleRequested{false};

    // Protocol state.
    int protocolDisabled{1};
    std::atomic_int encodingsReceived{0};
    uint8_t initialUpdatePending{1};
    int desktopSizeEnabled{0};
    int extDesktopSizeEnabled{0};
    uint8_t extDesktopSizeFirst{1};
    int cursorPosEnabled{0};
    int cursorShapePending{0};
    int cursorShapeSent{0};
    int cursorPosPending{0};
    int cursorPosX{0};
    int cursorPosY{0};
    int cursorMoved{0};
    rfb::Rect cursorRect;
    int paletteChanged{0};
    int newSizePending{0};
    // The pending report is for a change of the desktop (not a full request's first report).
    int newSizeFromDesktop{0};
    int newWidth{0};
    int newHeight{0};
    uint16_t sizeStatus{0};
    uint8_t scalePending{0};
    uint8_t altScaleReply{0};
    std::atomic<uint8_t> bufferReady{0};
    uint8_t sendingUpdate{0};
    int updateWaitCount{0};

    // Geometry.
    int screenOffsetX{0};
    int screenOffsetY{0};
    int pointerOriginX{0};
    int pointerOriginY{0};
    int pointerAbsolute{0};
    rfb::Rect screenRect;
    int scale{1};
    int scaleNumerator{1};
    char displayName[256] = {};
    uint8_t namedDisplay{0};

    // Update machinery.
    ClientUpdateTracker tracker{this};
    rfb::Region2D requestedRegion;
    vncEncodeMgr encodeMgr;
    std::vector<uint8_t> cacheRectBuffer;
    std::vector<uint8_t> cacheZipBuffer;

    // Set once the protocol thread has stopped the update thread: none is made again.
    bool m_ending{false};
    std::atomic_bool m_killed{false};
    std::atomic_bool m_keepSession{false};
    std::thread m_thread;
};
