#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "RecursiveLock.h"
#include "VncTypes.h"

class VSocket;
class vncClient;
class vncDesktop;
class vncSockConnect;

#include "../capture/rfbUpdateTracker.h"

// The id of a session: 1 to 127; -1 when no session was made.
using vncClientId = int16_t;
constexpr vncClientId NoClientId = -1;
constexpr int MaximumClientId = 127;

// The hub of the VNC server: the listener while connections are enabled, every session from its
// accepted connection until it is removed, the desktop capture while a viewer is authenticated,
// and the failed-logon list of the hosts that connect.
//
// Locks: desktopLock before clientsLock; blacklistLock is never held with another one.
class vncServer
{
public:
    enum AcceptQueryReject {
        aqrAccept = 0,
        aqrQuery = 1,
        aqrReject = 2
    };

    // A host with failed attempts; until is in whole seconds since 1601-01-01 UTC.
    struct FailedLogonRecord
    {
        std::string host;
        int64_t until = 0;
        uint32_t failures = 0;
        int blocked = 0;
    };

    // Hands every change the capture loop reports to every authenticated session's tracker; holds
    // nothing itself.
    class ServerUpdateTracker : public rfb::UpdateTracker
    {
    public:
        void add_changed(const rfb::Region2D& region) override;
        void add_cached(const rfb::Region2D& region) override;
        void add_copied(const rfb::Region2D& dest, const rfb::Point& delta) override;
        void SetServer(vncServer* owner) { server = owner; }

    private:
        vncServer* server{nullptr};
    };

    static constexpr uint32_t FailuresBeforeBlocking = 50;
    static constexpr int64_t SecondsPerFailure = 10;

    vncServer();
    virtual ~vncServer();

    vncServer(const vncServer&) = delete;
    vncServer& operator=(const vncServer&) = delete;

    // Registry.
    virtual vncClientId AddClient(VSocket* socket, BOOL skipHostCheck, BOOL outgoing, char (*presetVersion)[13],
                                  BOOL reconnectMarker);
    virtual vncClientId AddClient(VSocket* socket, BOOL skipHostCheck, BOOL outgoing, int serverTag,
                                  char (*presetVersion)[13], VString reconnectText, VString reconnectHost,
                                  VCard reconnectPort, BOOL reconnectMarker);
    virtual BOOL Authenticated(vncClientId id);
    virtual void KillClient(vncClientId id);
    virtual int AuthClientCount();
    virtual void KillAuthClients();
    virtual void WaitUntilNoAuthClients();
    virtual void KillUnauthClients();
    virtual void WaitUntilNoUnauthClients();
    virtual bool AnyClientWaitingForUpdate();
    virtual vncClient* GetClient(vncClientId id);
    virtual void RemoveClient(vncClientId id);
    virtual void SetNewSWSize(long width, long height, BOOL desktopChanged);
    virtual void SetScreenOffset(int x, int y);
    virtual void SetMonitorOrigin(int x, int y, BOOL absolute);
    virtual bool AllClientsHaveEncodings();
    virtual void ShutdownServer();
    virtual rfb::UpdateTracker* GetUpdateTracker();
    virtual void PollClientCursors();
    virtual void NotifyPaletteChanged(bool waitForLock);
    virtual void UpdateLocalFormat(bool lock);
    virtual void SetDriverSetting(int value);
    virtual void SetHookSetting(int value);
    virtual void SetName(const char* name);
    virtual void SetPorts(int port, int httpPort);
    virtual BOOL EnableConnections(BOOL on);
    virtual BOOL SockConnected();
    virtual BOOL SetLoopbackOnly(int loopbackOnly);
    virtual void GetScreenInfo(int& width, int& height, int& depth);
    virtual AcceptQueryReject VerifyHost(const char* host);
    virtual void RecordFailedLogon(const char* host);
    virtual void ClearFailedLogons(const char* host);
    virtual void SetCursorFlag(int flag);
    virtual int GetCursorFlag();
    virtual void DisableCacheForAll();
    virtual bool AnyClientUsesUltra();
    virtual bool AnyClientUsesUltra2();
    virtual bool DisplayChangeSuspended();
    virtual void ClearClientUpdates();
    // Whether a session still holds changes it has not sent (the caller holds the update lock).
    virtual bool ClientUpdatesPending();
    virtual void TriggerClientUpdates();

    bool AuthClientCountAboveOne();
    bool AnyClientUsesNamedDisplay();
    void MarkClientsBufferReady();
    int MarkInjectedInput();

    int GetPort() const { return port; }
    int GetHttpPort() const { return httpPort; }
    const char* GetName() const { return name.empty() ? nullptr : name.c_str(); }
    vncDesktop* GetDesktop() const { return desktop; }
    std::vector<vncClientId> UnauthClientIds();
    std::vector<vncClientId> AuthClientIds();
    std::vector<FailedLogonRecord> FailedLogons();

    // The current time for the failed-logon list, in whole seconds since 1601-01-01 UTC; tests
    // put a clock of their own here.
    void SetClock(std::function<int64_t()> clock);
    static int64_t SystemTimeSeconds();

    // Locks the capture side and the sessions share.
    RecursiveMutex& ClientsLock() { return clientsLock; }
    RecursiveMutex& DesktopLock() { return desktopLock; }

    // The process-wide flag a desktop object keeps set while it exists.
    static std::atomic_bool DesktopAlive;

private:
    // Set by the desktop's first capture cycle: a viewer that comes later finds the picture ready
    // (on a still screen no further cycle would tell it so).
    std::atomic_bool buffersReady{false};
    // The desktop saves and restores the capture switches through the server.
    friend class vncDesktop;

    // Calls the operation for every authenticated session, in list order, under clientsLock;
    // stops at the first that returns true and reports whether one did.
    bool forEachAuthClient(const std::function<bool(vncClient*)>& operation);

    // Calls the operation for every authenticated session without holding clientsLock during the
    // calls; sessions that end meanwhile are deleted only after the walk.
    void forEachAuthClientUnlocked(const std::function<void(vncClient*)>& operation);

    // Deletes the sessions whose threads have removed themselves; never under clientsLock.
    void reapFinishedClients();
    bool contains(const std::list<vncClientId>& list, vncClientId id) const;
    void destroyDesktop();
    int64_t now() const;

    RecursiveMutex clientsLock{LockOrder::Role::Clients};
    RecursiveMutex blacklistLock;
    int port{5900};
    int httpPort{5800};
    int savedDriverSetting{0};
    int savedHookSetting{0};
    int restoreCaptureSettings{0};
    vncSockConnect* socketConnect{nullptr};
    vncDesktop* desktop{nullptr};
    std::string name;
    std::list<FailedLogonRecord> blacklist;
    std::list<vncClientId> unauthClients;
    std::list<vncClientId> authClients;
    vncClient* clientTable[MaximumClientId + 1] = {};
    // Sessions whose threads have called RemoveClient, waiting to be joined and deleted.
    std::vector<vncClient*> finishedClients;
    int unlockedWalks{0};
    RecursiveMutex desktopLock;
    RecursiveCondition clientQuitSignal{&clientsLock};
    uint32_t startTick;
    std::atomic_int cursorFlag{0};
    int markInjectedInput{1};
    ServerUpdateTracker updateTracker;
    std::function<int64_t()> m_clock;
};
