/*
 * Keeps the registry of viewer sessions, the listener, the capture desktop and the failed-logon
 * list behind one server object. A session enters the unauthenticated list through AddClient,
 * moves to the authenticated list in Authenticated, and leaves through RemoveClient, which parks
 * it in finishedClients until reapFinishedClients deletes it outside clientsLock. The first
 * authenticated session creates the desktop and the last one to leave destroys it, both under
 * desktopLock, which is taken before clientsLock. Capture changes reach the sessions through
 * ServerUpdateTracker and the forEachAuthClient walks. VerifyHost and RecordFailedLogon share the
 * blacklist under its own lock and read the time from now().
 */
#include <QtGlobal>

#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>

#include "../capture/vncDesktop.h"
#include "TesselSrvAppMain.h"
#include "VNCLog.h"
#include "VSocket.h"
#include "vncClient.h"
#include "vncServer.h"
#include "vncSettings.h"
#include "vncSockConnect.h"

namespace
{

// Text passed as the second argument of vnclog, one constant for each method here that logs.
constexpr char AddClientSignature[] =
    "virtual vncClientId vncServer::AddClient(VSocket*, BOOL, BOOL, int, char (*)[13], VString, VString, VCard, BOOL)";
constexpr char AuthenticatedSignature[] = "virtual BOOL vncServer::Authenticated(vncClientId)";
constexpr char RemoveClientSignature[] = "virtual void vncServer::RemoveClient(vncClientId)";
constexpr char KillClientSignature[] = "virtual void vncServer::KillClient(vncClientId)";
constexpr char KillAuthClientsSignature[] = "virtual void vncServer::KillAuthClients()";
constexpr char KillUnauthClientsSignature[] = "virtual void vncServer::KillUnauthClients()";
constexpr char ShutdownServerSignature[] = "virtual void vncServer::ShutdownServer()";
constexpr char EnableConnectionsSignature[] = "virtual BOOL vncServer::EnableConnections(BOOL)";
constexpr char VerifyHostSignature[] = "virtual vncServer::AcceptQueryReject vncServer::VerifyHost(const char*)";
constexpr char GetScreenInfoSignature[] = "virtual void vncServer::GetScreenInfo(int&, int&, int&)";
constexpr char SetNewSWSizeSignature[] = "virtual void vncServer::SetNewSWSize(long int, long int, BOOL)";

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t EpochOffsetSeconds = 11644473600LL;

// Milliseconds of the steady clock cut to 32 bits, so the value wraps about every 49.7 days; it is
// only stored as a creation or start tick.
uint32_t tickCount()
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Host names match without regard to case, so "LocalHost" and "localhost" count as the same host
// in the blacklist.
bool sameHost(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

}

// Starts false; ShutdownServer polls it until the desktop object has cleared it.
std::atomic_bool vncServer::DesktopAlive{false};

// The tracker needs its owner before the capture loop reports any change, or its add_* calls would
// have no sessions to reach.
vncServer::vncServer() : startTick(tickCount())
{
    updateTracker.SetServer(this);
}

vncServer::~vncServer()
{
    // Tears everything down, so deleting the server blocks until every session thread has removed
    // itself and the desktop has gone.
    ShutdownServer();
}

int64_t vncServer::SystemTimeSeconds()
{
    // Unix seconds shifted by the offset; at Unix time 0 this returns 11644473600.
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()) +
           EpochOffsetSeconds;
}

void vncServer::SetClock(std::function<int64_t()> clock)
{
    // Taken because now() is read under blacklistLock, so the clock never changes during a
    // blacklist walk.
    RecursiveMutexLock locker(blacklistLock);
    m_clock = std::move(clock);
}

int64_t vncServer::now() const
{
    // An empty clock falls back to the system time.
    return m_clock ? m_clock() : SystemTimeSeconds();
}

bool vncServer::contains(const std::list<vncClientId>& list, vncClientId id) const
{
    // A linear scan; the lists never hold more than 127 ids.
    for (const auto entry : list) {
        if (entry == id) {
            return true;
        }
    }
    return false;
}

void vncServer::SetName(const char* text)
{
    // A null name is stored as empty, which GetName reports as nullptr.
    name = text ? text : "";
}

vncClientId vncServer::AddClient(VSocket* socket, BOOL skipHostCheck, BOOL outgoing, char (*presetVersion)[13],
                                 BOOL reconnectMarker)
{
    // The short form has no server tag (0), no reconnect text or host and reconnect port 0.
    return AddClient(socket, skipHostCheck, outgoing, 0, presetVersion, nullptr, nullptr, 0, reconnectMarker);
}

vncClientId vncServer::AddClient(VSocket* socket, BOOL skipHostCheck, BOOL outgoing, int serverTag,
                                 char (*presetVersion)[13], VString reconnectText, VString reconnectHost,
                                 VCard reconnectPort, BOOL reconnectMarker)
{
    vnclog(1, AddClientSignature, "AddClient() started\n");

    // Done before clientsLock is taken, since reaping waits on unlocked walks and must not run
    // under that lock.
    reapFinishedClients();

    RecursiveMutexLock locker(clientsLock);

    vncClientId id = NoClientId;
    // Takes the lowest free slot from 1 to 127; slot 0 is never handed out.
    for (int candidate = 1; candidate <= MaximumClientId; ++candidate) {
        if (clientTable[candidate] == nullptr) {
            id = vncClientId(candidate);
            break;
        }
    }
    // With all 127 slots in use the connection is dropped: the socket is deleted and -1 returned.
    if (id == NoClientId) {
        delete socket;
        return NoClientId;
    }

    auto* client = new vncClient;
    client->createdTick = tickCount();
    if (presetVersion != nullptr) {
        // Exactly 12 characters are copied and the 13th byte terminates them, whatever the source
        // held.
        memcpy(client->presetVersion, *presetVersion, 12);
        client->presetVersion[12] = 0;
    } else {
        strcpy(client->presetVersion, "0.0.0.0");
    }
    client->SetServerTag(serverTag);
    if (reconnectText != nullptr) {
        // An empty string is stored as an empty string, not as the caller's pointer.
        client->reconnectText = reconnectText[0] ? reconnectText : "";
    }
    if (reconnectHost != nullptr) {
        client->reconnectHost = reconnectHost[0] ? reconnectHost : "";
    }
    client->reconnectPort = reconnectPort;
    client->reconnectMarker = reconnectMarker;

    // The table slot is filled only after Init succeeds, so a failed session never becomes visible
    // to the walks.
    if (!client->Init(this, socket, skipHostCheck, outgoing, id)) {
        vnclog(3, AddClientSignature, "failed to initialise client object\n");
        delete client;
        return NoClientId;
    }

    clientTable[id] = client;
    // Every new session starts unauthenticated; only Authenticated moves it on.
    unauthClients.push_back(id);
    vnclog(9, AddClientSignature, "AddClient() done\n");
    return id;
}

BOOL vncServer::Authenticated(vncClientId id)
{
    // desktopLock before clientsLock, the order every method taking both keeps.
    RecursiveMutexLock desktopLocker(desktopLock);
    RecursiveMutexLock clientsLocker(clientsLock);

    BOOL result = TRUE;
    // Only an id still in the unauthenticated list moves; an id already authenticated, or unknown,
    // leaves the lists alone and still yields TRUE.
    if (contains(unauthClients, id)) {
        auto* client = clientTable[id];
        unauthClients.remove(id);
        authClients.push_back(id);

        // The first viewer to authenticate creates the capture; buffersReady is reset so it
        // reports the new desktop's first cycle, not an old one.
        if (desktop == nullptr) {
            buffersReady = false;
            desktop = new vncDesktop;
            desktop->m_buffer.SetMultiMonitor(false);
            // A nonzero secondary setting turns multi-monitor capture on; without settings it
            // stays off.
            const auto* settings = vncSettings::current();
            if (settings && settings->secondary != 0) {
                desktop->m_buffer.SetMultiMonitor(true);
            }
            // A nonzero result from Init is failure: the session is told to end, the desktop goes
            // and FALSE is returned, while the id stays in authClients until the session thread
            // calls RemoveClient.
            if (desktop->Init(this) != 0) {
                vnclog(9, AuthenticatedSignature, "Desktop init failed, unlock in application mode ? \n");
                client->Kill(false);
                destroyDesktop();
                result = FALSE;
            }
        }
        if (result && desktop != nullptr) {
            client->SetBuffer(&desktop->m_buffer);
            // A viewer that arrives after the first capture cycle is told at once that the picture
            // is ready; earlier ones get MarkBufferReady instead.
            if (buffersReady) {
                client->PresetBufferReady();
            }
        }
    }

    vnclog(9, AuthenticatedSignature, "Authenticated() done\n");
    VNCLog::Print(-1, "Viewer authenticated");
    return result;
}

void vncServer::RemoveClient(vncClientId id)
{
    RecursiveMutexLock desktopLocker(desktopLock);
    {
        RecursiveMutexLock clientsLocker(clientsLock);
        bool found = false;
        if (contains(unauthClients, id)) {
            vnclog(9, RemoveClientSignature, "removing unauthorised client\n");
            unauthClients.remove(id);
            found = true;
        } else if (contains(authClients, id)) {
            authClients.remove(id);
            found = true;
        }
        if (found) {
            // The server deletes the session once its thread has ended, whoever asked it to end.
            finishedClients.push_back(clientTable[id]);
            clientTable[id] = nullptr;
        }
        // Signalled even for an unknown id; the waiters recheck their list anyway.
        clientQuitSignal.signal();
    }

    // The last authenticated viewer to leave ends the capture; this runs after clientsLock is
    // released but still under desktopLock.
    if (authClients.empty() && desktop != nullptr) {
        destroyDesktop();
        vnclog(1, RemoveClientSignature, "desktop deleted\n");
    }
    vnclog(9, RemoveClientSignature, "RemoveClient() done\n");
}

void vncServer::destroyDesktop()
{
    delete desktop;
    desktop = nullptr;
}

void vncServer::reapFinishedClients()
{
    std::vector<vncClient*> finished;
    for (;;) {
        {
            RecursiveMutexLock locker(clientsLock);
            // While a forEachAuthClientUnlocked walk holds raw session pointers, nothing is
            // deleted; the swap takes every pending session in one step.
            if (unlockedWalks == 0) {
                finished.swap(finishedClients);
                break;
            }
        }
        // Polls every 5 ms without the lock so the walk can finish and decrement unlockedWalks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Deleting a session joins its thread, which has nothing left to do after RemoveClient.
    for (auto* client : finished) {
        delete client;
    }
}

vncClient* vncServer::GetClient(vncClientId id)
{
    // The unsigned cast turns negative ids into large values, so -1 becomes 65535 and also yields
    // nullptr.
    if (uint16_t(id) > MaximumClientId) {
        return nullptr;
    }
    return clientTable[id];
}

int vncServer::AuthClientCount()
{
    RecursiveMutexLock locker(clientsLock);
    return int(authClients.size());
}

bool vncServer::AuthClientCountAboveOne()
{
    RecursiveMutexLock locker(clientsLock);
    return authClients.size() > 1;
}

std::vector<vncClientId> vncServer::UnauthClientIds()
{
    RecursiveMutexLock locker(clientsLock);
    return {unauthClients.begin(), unauthClients.end()};
}

std::vector<vncClientId> vncServer::AuthClientIds()
{
    RecursiveMutexLock locker(clientsLock);
    return {authClients.begin(), authClients.end()};
}

void vncServer::KillClient(vncClientId id)
{
    RecursiveMutexLock locker(clientsLock);
    // Kill only asks the session to end; its id leaves the lists when its thread calls
    // RemoveClient. An unknown id does nothing.
    if (contains(unauthClients, id)) {
        vnclog(9, KillClientSignature, "killing unauth client\n");
        clientTable[id]->Kill(true);
    } else if (contains(authClients, id)) {
        vnclog(9, KillClientSignature, "killing auth client\n");
        clientTable[id]->Kill(false);
    }
    vnclog(9, KillClientSignature, "KillClient() done\n");
}

void vncServer::KillAuthClients()
{
    RecursiveMutexLock locker(clientsLock);
    for (const auto id : authClients) {
        vnclog(9, KillAuthClientsSignature, "killing auth client\n");
        clientTable[id]->Kill(false);
    }
    vnclog(9, KillAuthClientsSignature, "KillAuthClients() done\n");
}

void vncServer::KillUnauthClients()
{
    RecursiveMutexLock locker(clientsLock);
    for (const auto id : unauthClients) {
        vnclog(9, KillUnauthClientsSignature, "killing unauth client\n");
        clientTable[id]->Kill(true);
    }
    vnclog(9, KillUnauthClientsSignature, "KillUnauthClients() done\n");
}

void vncServer::WaitUntilNoAuthClients()
{
    RecursiveMutexLock locker(clientsLock);
    // The wait releases clientsLock so RemoveClient can run, and the loop rechecks because every
    // removal signals, not only the last.
    while (!authClients.empty()) {
        clientQuitSignal.wait();
    }
}

void vncServer::WaitUntilNoUnauthClients()
{
    RecursiveMutexLock locker(clientsLock);
    while (!unauthClients.empty()) {
        clientQuitSignal.wait();
    }
}

void vncServer::ShutdownServer()
{
    vnclog(1, ShutdownServerSignature, "shutting down server object2\n");

    // The listener goes first so no new session can arrive while the existing ones are being
    // ended.
    delete socketConnect;
    socketConnect = nullptr;

    // Ask first, then wait, then reap: waiting before every session was asked would block on
    // sessions that were never told to end.
    KillAuthClients();
    KillUnauthClients();
    WaitUntilNoAuthClients();
    WaitUntilNoUnauthClients();
    reapFinishedClients();

    {
        RecursiveMutexLock locker(desktopLock);
        destroyDesktop();
    }

    // The desktop may still be finishing on another thread after its deletion; the flag is polled
    // every 100 ms until it clears.
    while (DesktopAlive) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vnclog(1, ShutdownServerSignature, "Waiting for desktop to shutdown\n");
    }

    name.clear();
    // Every failed-logon record is dropped, so a later start begins with no blocked hosts.
    RecursiveMutexLock locker(blacklistLock);
    blacklist.clear();
}

// The connection switch, ports and host check.

BOOL vncServer::EnableConnections(BOOL on)
{
    if (on) {
        // Enabling twice keeps the running listener and reports success.
        if (socketConnect != nullptr) {
            return TRUE;
        }
        socketConnect = new vncSockConnect;
        // A listener that fails to start on port is deleted, leaving connections disabled and
        // FALSE returned.
        if (socketConnect->Init(this, port)) {
            return TRUE;
        }
        delete socketConnect;
        socketConnect = nullptr;
        return FALSE;
    }

    // Disabling when nothing listens succeeds without touching the sessions.
    if (socketConnect == nullptr) {
        return TRUE;
    }
    vnclog(9, EnableConnectionsSignature, "KillAuthClients() fix up a lock-up \n");
    // Same order as ShutdownServer, but the desktop is left to RemoveClient, which ends it when
    // the last authenticated session leaves.
    KillAuthClients();
    KillUnauthClients();
    WaitUntilNoAuthClients();
    WaitUntilNoUnauthClients();
    reapFinishedClients();
    delete socketConnect;
    socketConnect = nullptr;
    return TRUE;
}

BOOL vncServer::SockConnected()
{
    return socketConnect != nullptr;
}

void vncServer::SetPorts(int newPort, int newHttpPort)
{
    // An unchanged pair of ports does nothing; otherwise the new values are stored and used by the
    // next listener made in EnableConnections.
    if (newPort == port && newHttpPort == httpPort) {
        return;
    }
    port = newPort;
    httpPort = newHttpPort;
    EnableConnections(SockConnected());
}

BOOL vncServer::SetLoopbackOnly(int)
{
    return TRUE;
}

void vncServer::RecordFailedLogon(const char* host)
{
    if (host == nullptr) {
        return;
    }
    RecursiveMutexLock locker(blacklistLock);
    // Only the first record whose host matches is updated, and a blocked record ignores further
    // failures.
    for (auto& record : blacklist) {
        if (!sameHost(record.host, host)) {
            continue;
        }
        if (record.blocked == 0) {
            const auto failures = record.failures;
            record.failures = failures + 1;
            // The wait grows with the failures before this one: a new record holds 0, so the next
            // failure waits 0 seconds, the one after 10, then 20.
            record.until = now() + SecondsPerFailure * failures;
            // A record becomes blocked when its count passes 50, that is on the 52nd failure
            // counting the one that created it; by then until is now plus 500 seconds.
            if (record.failures > FailuresBeforeBlocking) {
                record.blocked = 1;
                VNCLog::Print(-1, "%s Blacklisten failed passwords %d \n", record.host.c_str(), int(record.failures));
            }
        }
        return;
    }
    // The local proxy reconnects freely.
    if (strcmp(host, "127.0.0.1") != 0) {
        FailedLogonRecord record;
        record.host = host;
        record.until = now() + SecondsPerFailure;
        blacklist.push_front(record);
    }
}

void vncServer::ClearFailedLogons(const char* host)
{
    if (host == nullptr) {
        return;
    }
    RecursiveMutexLock locker(blacklistLock);
    // Removes every record of the host, matched without regard to case.
    blacklist.remove_if([host](const FailedLogonRecord& record) { return sameHost(record.host, host); });
}

vncServer::AcceptQueryReject vncServer::VerifyHost(const char* host)
{
    if (host == nullptr) {
        vnclog(8, VerifyHostSignature, "verify failed - null hostname\n");
        return aqrReject;
    }

    {
        RecursiveMutexLock locker(blacklistLock);
        const auto current = now();
        for (auto record = blacklist.begin(); record != blacklist.end();) {
            // A record expires only once the time is strictly past until. An expired blocked
            // record is unblocked for 10 more seconds with its count kept, so one more failure
            // blocks it again at once (51 becomes 52, until now plus 510); an expired unblocked
            // record is erased.
            if (current > record->until) {
                if (record->blocked) {
                    record->blocked = 0;
                    record->until = current + SecondsPerFailure;
                } else {
                    record = blacklist.erase(record);
                    continue;
                }
            }
            // Only a blocked record rejects; an unblocked record with time left still lets the
            // host in.
            if (record->blocked && sameHost(record->host, host)) {
                vnclog(3, VerifyHostSignature, "client %s rejected due to blacklist entry\n", host);
                return aqrReject;
            }
            ++record;
        }
    }

    // The host list ("AuthHosts") is empty here, which accepts every host.
    return aqrAccept;
}

std::vector<vncServer::FailedLogonRecord> vncServer::FailedLogons()
{
    RecursiveMutexLock locker(blacklistLock);
    // A copy made under the lock, so the caller can read it without blacklistLock.
    return {blacklist.begin(), blacklist.end()};
}

// Operations on every authenticated session.

bool vncServer::forEachAuthClient(const std::function<bool(vncClient*)>& operation)
{
    RecursiveMutexLock locker(clientsLock);
    for (const auto id : authClients) {
        // Empty slots are skipped, so an id whose slot was just cleared is not visited.
        if (auto* client = clientTable[id]) {
            if (operation(client)) {
                return true;
            }
        }
    }
    return false;
}

void vncServer::ServerUpdateTracker::add_changed(const rfb::Region2D& region)
{
    // Each session's tracker is changed under its own update lock while clientsLock is held;
    // returning false makes the walk visit every session.
    server->forEachAuthClient([&](vncClient* client) {
        RecursiveMutexLock locker(client->GetUpdateLock());
        client->GetTracker().add_changed(region);
        return false;
    });
}

void vncServer::ServerUpdateTracker::add_cached(const rfb::Region2D& region)
{
    server->forEachAuthClient([&](vncClient* client) {
        RecursiveMutexLock locker(client->GetUpdateLock());
        client->GetTracker().add_cached(region);
        return false;
    });
}

void vncServer::ServerUpdateTracker::add_copied(const rfb::Region2D& dest, const rfb::Point& delta)
{
    server->forEachAuthClient([&](vncClient* client) {
        RecursiveMutexLock locker(client->GetUpdateLock());
        client->GetTracker().add_copied(dest, delta);
        return false;
    });
}

rfb::UpdateTracker* vncServer::GetUpdateTracker()
{
    return &updateTracker;
}

bool vncServer::AnyClientWaitingForUpdate()
{
    // Stops at the first session that wants an update.
    return forEachAuthClient([](vncClient* client) { return client->UpdateWanted() != 0; });
}

void vncServer::forEachAuthClientUnlocked(const std::function<void(vncClient*)>& operation)
{
    // Pointers are copied under the lock so the operations can run without it, while AddClient and
    // RemoveClient change the lists meanwhile.
    std::vector<vncClient*> clients;
    {
        RecursiveMutexLock locker(clientsLock);
        for (const auto id : authClients) {
            if (auto* client = clientTable[id]) {
                clients.push_back(client);
            }
        }
        // No session is deleted until the walk is over.
        ++unlockedWalks;
    }
    for (auto* client : clients) {
        operation(client);
    }
    RecursiveMutexLock locker(clientsLock);
    --unlockedWalks;
}

void vncServer::SetNewSWSize(long width, long height, BOOL desktopChanged)
{
    // The sessions wait for their update threads here, which lets the update lock go for a
    // while: clientsLock must not be held then (a session thread may hold the update lock and
    // want clientsLock).
    std::vector<vncClientId> refused;
    // Sessions that refuse the new size are only collected here and killed after the walk, through
    // KillClient under clientsLock.
    forEachAuthClientUnlocked([&](vncClient* client) {
        if (!client->SetNewSWSize(width, height, desktopChanged)) {
            vnclog(9, SetNewSWSizeSignature, "Unable to set new desktop size\n");
            refused.push_back(client->GetClientId());
        }
    });
    for (const auto id : refused) {
        KillClient(id);
    }
}

void vncServer::SetScreenOffset(int x, int y)
{
    forEachAuthClient([&](vncClient* client) {
        client->SetScreenOffset(x, y);
        return false;
    });
}

void vncServer::SetMonitorOrigin(int x, int y, BOOL absolute)
{
    forEachAuthClient([&](vncClient* client) {
        // Only the low byte of absolute counts, so 0x100 passes as false.
        client->SetPointerOrigin(x, y, BOOL(uint8_t(absolute)));
        return false;
    });
}

bool vncServer::AllClientsHaveEncodings()
{
    // True when no session lacks its encodings, and so also true with no authenticated session.
    return !forEachAuthClient([](vncClient* client) { return !client->EncodingsReceived(); });
}

void vncServer::PollClientCursors()
{
    forEachAuthClient([](vncClient* client) {
        client->UpdateCursorPosition();
        return false;
    });
}

void vncServer::NotifyPaletteChanged(bool waitForLock)
{
    forEachAuthClient([&](vncClient* client) {
        client->SetPaletteChanged(waitForLock);
        return false;
    });
}

void vncServer::UpdateLocalFormat(bool lock)
{
    // As SetNewSWSize: the sessions wait for their update threads.
    forEachAuthClientUnlocked([&](vncClient* client) { client->UpdateLocalFormat(lock); });
}

void vncServer::SetDriverSetting(int value)
{
    if (auto* settings = vncSettings::current()) {
        settings->EnableDriver = value;
    }
}

void vncServer::SetHookSetting(int value)
{
    if (auto* settings = vncSettings::current()) {
        settings->EnableHook = value;
    }
}

void vncServer::GetScreenInfo(int& width, int& height, int& depth)
{
    RecursiveMutexLock locker(desktopLock);
    width = height = depth = 0;
    // A running desktop answers from its ServerInit data; without one the screen is queried
    // directly, and a failed query leaves all three at 0.
    if (desktop != nullptr) {
        rfbServerInitMsg info;
        desktop->CopyScreenInfo(&info);
        width = info.framebufferWidth;
        height = info.framebufferHeight;
        depth = info.format.bitsPerPixel;
        return;
    }
    if (!vncDesktop::QueryScreen(width, height, depth)) {
        vnclog(5, GetScreenInfoSignature, "Failed rootdc \n");
        width = height = depth = 0;
    }
}

void vncServer::SetCursorFlag(int flag)
{
    cursorFlag = flag;
}

int vncServer::GetCursorFlag()
{
    return cursorFlag;
}

void vncServer::DisableCacheForAll()
{
    forEachAuthClient([](vncClient* client) {
        client->EnableCache(FALSE);
        return false;
    });
}

bool vncServer::AnyClientUsesUltra()
{
    return forEachAuthClient([](vncClient* client) { return client->UsesUltraEncoding() != 0; });
}

bool vncServer::AnyClientUsesUltra2()
{
    return forEachAuthClient([](vncClient* client) { return client->UsesUltra2Encoding() != 0; });
}

bool vncServer::DisplayChangeSuspended()
{
    return false;
}

void vncServer::ClearClientUpdates()
{
    forEachAuthClient([](vncClient* client) {
        client->ClearUpdates();
        return false;
    });
}

bool vncServer::ClientUpdatesPending()
{
    return forEachAuthClient([](vncClient* client) { return !client->GetTracker().is_empty(); });
}

void vncServer::TriggerClientUpdates()
{
    forEachAuthClient([](vncClient* client) {
        client->TriggerUpdateThread();
        return false;
    });
}

bool vncServer::AnyClientUsesNamedDisplay()
{
    return false;
}

void vncServer::MarkClientsBufferReady()
{
    // Set before the walk: a viewer authenticating at the same time either is already in
    // authClients and marked here, or finds the flag set in Authenticated, since both run under
    // clientsLock.
    buffersReady = true;
    forEachAuthClient([](vncClient* client) {
        client->MarkBufferReady();
        return false;
    });
}

int vncServer::MarkInjectedInput()
{
    return markInjectedInput;
}
