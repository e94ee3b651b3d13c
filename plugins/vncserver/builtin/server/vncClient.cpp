/*
 * Runs one viewer session. Init hands the socket to a protocol thread, and screen changes reach a
 * per-session tracker whose additions wake an update thread that is created on first need. The
 * requested area, the tracker and the cursor flags are shared between these threads and are mostly
 * changed under GetUpdateLock. DisableProtocol and EnableProtocol nest as a counter that pauses
 * and resumes the update thread around format and size changes. Teardown first blocks new update
 * threads, then waits for the protocol thread, then frees the socket.
 */
#include "vncClient.h"

#include <system_error>

#include "../capture/vncBuffer.h"
#include "../capture/vncDesktop.h"
#include "../encoders/vncEncoder.h"
#include "VNCLog.h"
#include "VSocket.h"
#include "standin/Screen.h"
#include "vncClientThread.h"

namespace
{

constexpr char UpdateLocalFormatSignature[] = "virtual void vncClient::UpdateLocalFormat(bool)";
constexpr char SetNewSWSizeSignature[] = "virtual BOOL vncClient::SetNewSWSize(long int, long int, BOOL)";
constexpr char CheckBufferSignature[] = "BOOL vncEncodeMgr::CheckBuffer()";

// The lock of a session that has no desktop yet (before authentication nothing shares it).
RecursiveMutex& lockWithoutDesktop()
{
    // One lock for every session still without a desktop, built on first use.
    static RecursiveMutex lock(LockOrder::Role::Update);
    return lock;
}

}

// The tracker.

void vncClient::ClientUpdateTracker::add_changed(const rfb::Region2D& region)
{
    // Each addition to the tracker wakes the session's update thread, or creates it once the
    // session runs.
    rfb::SimpleUpdateTracker::add_changed(region);
    client->TriggerUpdateThread();
}

void vncClient::ClientUpdateTracker::add_cached(const rfb::Region2D& region)
{
    rfb::SimpleUpdateTracker::add_cached(region);
    client->TriggerUpdateThread();
}

void vncClient::ClientUpdateTracker::add_copied(const rfb::Region2D& dest, const rfb::Point& delta)
{
    rfb::SimpleUpdateTracker::add_copied(dest, delta);
    client->TriggerUpdateThread();
}

// The session.

vncClient::vncClient()
{
    VNCLog::Print(9, "vncClient() executing...\n");
}

vncClient::~vncClient()
{
    // Cleared first so that TriggerUpdateThread, which checks it, makes no new update thread
    // during teardown.
    running = 0;
    VNCLog::Print(9, "~vncClient() executing...\n");
    // The protocol thread removed the session from the server as its last act; wait for it to end.
    delete protocolThread;
    protocolThread = nullptr;
    // The socket goes only after the protocol thread, which received it in Init, has been deleted.
    if (socket != nullptr) {
        VNCLog::Print(9, "deleting socket\n");
        delete socket;
        socket = nullptr;
    }
    if (updateThread != nullptr) {
        // Only a session that never served gets here with an update thread: no desktop went yet.
        StopUpdateThread();
    }
}

BOOL vncClient::Init(vncServer* owner, VSocket* sock, BOOL skipHostCheck, BOOL outgoing, vncClientId id)
{
    server = owner;
    socket = sock;
    clientId = id;
    // GetPeerName gives "<unavailable>" when the address can't be read, so "<unknown>" stands only
    // for a missing socket.
    const char* peer = socket != nullptr ? socket->GetPeerName() : nullptr;
    clientName = peer != nullptr ? peer : "<unknown>";
    clientAddress = clientName;
    protocolThread = new vncClientThread;
    return protocolThread->Init(this, server, socket, skipHostCheck, outgoing);
}

void vncClient::Kill(bool keepSession)
{
    VNCLog::Print(5, "client Kill() called");
    m_keepSession = keepSession;
    m_killed = true;
    // A shutdown wakes the protocol thread's read; the socket itself is closed with the session.
    if (socket != nullptr) {
        socket->Shutdown();
    }
}

vncDesktop* vncClient::GetDesktop() const
{
    vncBuffer* buffer = encodeMgr.Buffer();
    return buffer != nullptr ? buffer->Desktop() : nullptr;
}

RecursiveMutex& vncClient::GetUpdateLock()
{
    vncDesktop* desktop = GetDesktop();
    // Sessions on one desktop share its bitmap lock, so their tracker and request changes exclude
    // each other.
    return desktop != nullptr ? desktop->m_bitmapLock : lockWithoutDesktop();
}

void vncClient::SetBuffer(vncBuffer* buffer)
{
    // Binds the manager, copies the screen information, takes the local format as the viewer's
    // until it sends its own, selects Raw and sizes the client buffer.
    encodeMgr.SetBuffer(buffer);
}

void vncClient::UpdateCursorPosition()
{
    vncDesktop* desktop = GetDesktop();
    if (desktop == nullptr) {
        return;
    }
    // The viewer sees the capture rectangle shifted by screen offset plus pointer origin. With
    // capture (0,0,1920,1080), x offset 100 and origin 0, the area is (100,0,2020,1080), and a
    // cursor at (150,20) is reported as (50,20).
    const int dx = screenOffsetX + pointerOriginX;
    const int dy = screenOffsetY + pointerOriginY;
    const rfb::Rect area(desktop->m_captureRect.left + dx, desktop->m_captureRect.top + dy,
                         desktop->m_captureRect.right + dx, desktop->m_captureRect.bottom + dy);
    const auto position = standin::screen::cursorPosition();
    // No known position, or one outside the area (right and bottom edges excluded), changes
    // nothing.
    if (!position || position->x() < area.left || position->x() >= area.right || position->y() < area.top ||
        position->y() >= area.bottom) {
        return;
    }
    // Set once, and only while no cursor shape has gone out; the lock is held just for the write.
    if (!cursorMoved && !cursorShapeSent) {
        RecursiveMutexLock locker(GetUpdateLock());
        cursorMoved = 1;
    }
    // While a position is pending, later moves are not recorded here, and an unchanged position
    // wakes nothing.
    if (cursorPosEnabled && !cursorPosPending) {
        const int x = position->x() - dx;
        const int y = position->y() - dy;
        if (x != cursorPosX || y != cursorPosY) {
            RecursiveMutexLock locker(GetUpdateLock());
            cursorPosPending = 1;
            cursorPosX = x;
            cursorPosY = y;
            TriggerUpdateThread();
        }
    }
}

void vncClient::SetPaletteChanged(bool waitForLock)
{
    if (waitForLock) {
        RecursiveMutexLock locker(GetUpdateLock());
    }
    paletteChanged = 1;
}

// TRUE while an update is being sent, or when the viewer has asked but no changed, cached or
// copied region touches the request. FALSE when nothing is asked or something asked for is
// pending.
BOOL vncClient::UpdateWanted()
{
    RecursiveMutexLock locker(GetUpdateLock());
    if (sendingUpdate) {
        return TRUE;
    }
    if (requestedRegion.is_empty()) {
        if (++updateWaitCount > 300) {
            // A viewer that stopped asking gets the whole screen as if it had asked for it.
            updateWaitCount = 0;
            // Sent after 301 calls in a row with nothing requested. The zero second byte makes
            // HandleUpdateRequest take its non-incremental path, which ignores the coordinates and
            // asks for the whole viewer rectangle.
            uint8_t message[10] = {3, 0, 0, 0, 0, 0, 0x0A, 0x00, 0x0A, 0x00};
            HandleUpdateRequest(message);
        }
        return FALSE;
    }
    updateWaitCount = 0;
    const bool pending = !requestedRegion.intersect(tracker.changed_region()).is_empty() ||
                         !requestedRegion.intersect(tracker.cached_region()).is_empty() ||
                         !requestedRegion.intersect(tracker.copied_region()).is_empty();
    return pending ? FALSE : TRUE;
}

void vncClient::DisableProtocol()
{
    RecursiveMutexLock locker(GetUpdateLock());
    DisableProtocol_no_mutex();
}

void vncClient::DisableProtocol_no_mutex()
{
    // A counter, not a flag: only the first disable turns updates off, and nested ones just count.
    if (protocolDisabled == 0) {
        protocolDisabled = 1;
        if (updateThread != nullptr) {
            updateThread->EnableUpdates(FALSE);
        }
    } else {
        ++protocolDisabled;
    }
}

void vncClient::EnableProtocol()
{
    RecursiveMutexLock locker(GetUpdateLock());
    EnableProtocol_no_mutex();
}

void vncClient::EnableProtocol_no_mutex()
{
    if (protocolDisabled != 0) {
        // Updates come back only when the last nested disable is undone.
        if (--protocolDisabled == 0 && updateThread != nullptr) {
            updateThread->EnableUpdates(TRUE);
        }
        return;
    }
    // An enable without a matching disable shuts the socket down, which wakes the protocol
    // thread's read as in Kill.
    VNCLog::Print(5, "protocol enabled too many times!\n");
    if (socket != nullptr) {
        socket->Shutdown();
    }
}

void vncClient::UpdateLocalFormat(bool withLock)
{
    if (withLock) {
        DisableProtocol();
    } else {
        DisableProtocol_no_mutex();
    }
    vnclog(5, UpdateLocalFormatSignature, "updating local pixel format\n");
    if (vncEncoder* encoder = encodeMgr.GetEncoder()) {
        if (encodeMgr.CheckBuffer()) {
            const rfbServerInitMsg& info = encodeMgr.GetScreenInfo();
            encoder->SetLocalFormat(info.format, info.framebufferWidth, info.framebufferHeight);
        } else {
            // When the buffer check fails, the encoder keeps its old local format and only a debug
            // line is written.
            vnclog(9, CheckBufferSignature, "request client buffer[%u]\n", 0u);
        }
    }
    if (withLock) {
        EnableProtocol();
    } else {
        EnableProtocol_no_mutex();
    }
}

BOOL vncClient::SetNewSWSize(long width, long height, BOOL desktopChanged)
{
    // Without the desktop-size capability, nothing is changed and FALSE is returned.
    if (!desktopSizeEnabled) {
        return FALSE;
    }
    DisableProtocol_no_mutex();
    vnclog(5, SetNewSWSizeSignature, "updating local pixel format and buffer size\n");
    if (vncEncoder* encoder = encodeMgr.GetEncoder()) {
        if (encodeMgr.CheckBuffer()) {
            const rfbServerInitMsg& info = encodeMgr.GetScreenInfo();
            encoder->SetLocalFormat(info.format, info.framebufferWidth, info.framebufferHeight);
        }
    }
    paletteChanged = 1;
    if (desktopChanged) {
        // A changed desktop also resets the manager to encoding 0, Raw.
        encodeMgr.SetEncoding(0, TRUE);
    }
    // The new size is only recorded here; newSizePending marks it for a later update.
    newSizePending = 1;
    newWidth = int(width);
    newHeight = int(height);
    EnableProtocol_no_mutex();
    return TRUE;
}

void vncClient::SetScreenOffset(int x, int y)
{
    screenOffsetX = x;
    screenOffsetY = y;
    // The manager hands it on to its current encoder.
    encodeMgr.SetScreenOffset(x, y);
}

void vncClient::SetPointerOrigin(int x, int y, BOOL absolute)
{
    pointerOriginX = x;
    pointerOriginY = y;
    pointerAbsolute = uint8_t(absolute);
}

void vncClient::EnableCache(BOOL on)
{
    // The manager switches the framebuffer's cache with it.
    encodeMgr.EnableCache(on);
}

BOOL vncClient::UsesZlibEncoding()
{
    const CARD32 encoding = encodeMgr.GetEncoding();
    return encoding == 6 || encoding == 7 || encoding == 16 || encoding == 17;
}

BOOL vncClient::UsesUltraEncoding()
{
    // Encoding 10 satisfies both this check and UsesUltra2Encoding.
    const CARD32 encoding = encodeMgr.GetEncoding();
    return encoding == 9 || encoding == 10;
}

BOOL vncClient::UsesUltra2Encoding()
{
    return encodeMgr.GetEncoding() == 10;
}

void vncClient::ClearUpdates()
{
    tracker.clear();
}

void vncClient::TriggerDesktopCapture()
{
    if (vncDesktop* desktop = GetDesktop()) {
        desktop->TriggerUpdate();
    }
}

void vncClient::TriggerUpdateThread()
{
    if (updateThread == nullptr) {
        // Before the session serves, changes only collect in the tracker: the start of serving
        // wakes the thread; after the end no thread is made again.
        if (!running || m_ending) {
            return;
        }
        updateThread = new vncClientUpdateThread;
        // A thread that fails to start ends the session through Kill(false).
        if (!updateThread->Init(this)) {
            delete updateThread;
            updateThread = nullptr;
            Kill(false);
            return;
        }
    }
    // While the protocol is disabled no signal is sent; the changes stay in the tracker.
    if (protocolDisabled == 0) {
        updateThread->signal->signal();
    }
}

void vncClient::StopUpdateThread()
{
    vncClientUpdateThread* thread = nullptr;
    {
        RecursiveMutexLock locker(GetUpdateLock());
        // Set under the lock so that TriggerUpdateThread makes no new thread once stopping has
        // begun; clearing active and signalling tells the thread to stop.
        m_ending = true;
        thread = updateThread;
        if (thread != nullptr) {
            thread->active = 0;
            thread->signal->signal();
        }
    }
    if (thread != nullptr) {
        // The join runs with the lock released; the lock is taken again only to delete the thread
        // and clear the pointer.
        thread->join();
        RecursiveMutexLock locker(GetUpdateLock());
        delete thread;
        updateThread = nullptr;
    }
}

bool vncClient::HandleUpdateRequest(const uint8_t* message)
{
    vncBuffer* buffer = GetBuffer();
    if (buffer == nullptr) {
        return false;
    }
    RecursiveMutexLock locker(GetUpdateLock());
    screenRect = buffer->GetViewerRect();
    const int s = scale;
    const int ox = screenOffsetX;
    const int oy = screenOffsetY;
    // The viewer rectangle in scaled, offset coordinates. Left 0, top 0, right 1920, bottom 1080
    // with scale 1 and no offset give x0 0, y0 0, w 1920, h 1080.
    const int x0 = (screenRect.left + ox) * s;
    const int y0 = (screenRect.top + oy) * s;
    const int w = (screenRect.right - screenRect.left) * s;
    const int h = (screenRect.bottom - screenRect.top) * s;

    // An RFB FramebufferUpdateRequest: type, incremental flag, then x, y, width and height as
    // big-endian 16-bit values.
    const bool incremental = message[1] != 0;
    const int x = (message[2] << 8) | message[3];
    const int y = (message[4] << 8) | message[5];
    const int width = (message[6] << 8) | message[7];
    const int height = (message[8] << 8) | message[9];

    rfb::Region2D region;
    // A non-incremental request, or the first incremental one, asks for the whole rectangle. Only
    // an incremental request clears initialUpdatePending, so after a full request the next
    // incremental one is full too.
    if (!incremental || initialUpdatePending) {
        if (!incremental && extDesktopSizeEnabled && extDesktopSizeFirst) {
            newSizePending = 1;
        }
        if (incremental) {
            initialUpdatePending = 0;
        }
        region = rfb::Region2D(x0, y0, x0 + w, y0 + h);
        if (region.is_empty()) {
            // An empty viewer rectangle, such as one of zero width, fails the request.
            return false;
        }
        tracker.add_changed(region);
        TriggerUpdateThread();
        if (vncDesktop* desktop = GetDesktop()) {
            desktop->RequestFullScreenUpdate();
        }
    } else {
        // A partial request is clipped to the rectangle. With the numbers above, x 1900 and width
        // 100 give right min(2000, 1920) = 1920.
        const rfb::Rect wanted(std::max((x + ox) * s, x0), std::max((y + oy) * s, y0),
                               std::min((x + ox) * s + width * s, x0 + w), std::min((y + oy) * s + height * s, y0 + h));
        if (wanted.is_empty()) {
            // Viewers ask for empty areas now and then (a window shrunk to nothing); nothing is
            // due for them and the session goes on.
            return true;
        }
        region = rfb::Region2D(wanted);
    }
    // Requests add to the requested area rather than replace it.
    requestedRegion.assign_union(region);
    if (vncDesktop* desktop = GetDesktop()) {
        desktop->TriggerUpdate();
    }
    TriggerUpdateThread();
    return true;
}
