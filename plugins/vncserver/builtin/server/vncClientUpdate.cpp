/*
 * Runs one viewer's update thread and the vncClient methods that write its framebuffer updates.
 * The thread waits on `signal` under the client's update lock until the requested region meets the
 * tracker's changed, copied or cached regions, or a cursor or size event is pending. It then
 * flushes the tracker, answers scale requests, repaints moved cursors, sends the palette, and
 * calls SendUpdate while the socket collects output. The collected bytes go out after the lock is
 * released. EnableUpdates and the thread meet through `syncSignal`, which the thread broadcasts
 * each time it checks `enabled` and once more when it ends.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "../capture/vncBuffer.h"
#include "../capture/vncDesktop.h"
#include "../capture/vncDesktopThread.h"
#include "../encoders/vncEncoder.h"
#include "VNCLog.h"
#include "RfbWire.h"
#include "VSocket.h"
#include "standin/Desktop.h"
#include "vncClient.h"
#include "vncSettings.h"

namespace
{

using rfbWire::put16;
using rfbWire::put32;

// Encoding numbers written into the 32-bit encoding field of rectangle headers.
constexpr int EncodingCopyRect = 1;
constexpr int32_t EncodingPointerPos = -232;
constexpr int32_t EncodingLastRect = -224;
constexpr int32_t EncodingDesktopSize = -223;
constexpr int32_t EncodingExtendedDesktopSize = -308;
constexpr uint32_t EncodingCache = 0xFFFF0000u;
constexpr uint32_t EncodingCacheZip = 0xFFFF0007u;
// A rectangle count of this value leaves the update's length open: SendUpdate then ends the update
// with a LastRect header instead of relying on the count.
constexpr int OpenCount = 0xFFFF;
// Up to this many cached rectangles are sent one header each; more are packed into a single
// CacheZip rectangle, which counts as one.
constexpr int MaximumSingleCacheRects = 5;



// Fills a 12-byte rectangle header: x, y, width and height as 16-bit fields at offsets 0, 2, 4 and
// 6, and the encoding as a 32-bit field at offset 8.
void rectHeader(uint8_t* p, int x, int y, int width, int height, uint32_t encoding)
{
    put16(p, uint32_t(x));
    put16(p + 2, uint32_t(y));
    put16(p + 4, uint32_t(width));
    put16(p + 6, uint32_t(height));
    put32(p + 8, encoding);
}

// Yields 100 when no settings are loaded; SendUpdate marks the client as sending only when this is
// exactly 100.
int maxCpu()
{
    const auto* settings = vncSettings::current();
    return settings != nullptr ? settings->MaxCpu2 : 100;
}

// Clamps each edge to the bounds, e.g. (10,10,50,50) within (0,0,40,40) gives (10,10,40,40);
// callers test the result with is_empty before using it.
rfb::Rect clipTo(const rfb::Rect& rect, const rfb::Rect& bounds)
{
    return rfb::Rect(std::max(rect.left, bounds.left), std::max(rect.top, bounds.top),
                     std::min(rect.right, bounds.right), std::min(rect.bottom, bounds.bottom));
}

}

// The update thread.

vncClientUpdateThread::~vncClientUpdateThread()
{
    // Joins before deleting the conditions, because the running thread waits on both and
    // broadcasts syncSignal as it exits.
    join();
    delete signal;
    delete syncSignal;
}

void vncClientUpdateThread::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

BOOL vncClientUpdateThread::Init(vncClient* owner)
{
    VNCLog::Print(9, "init update thread\n");
    client = owner;
    // The conditions and flags are set up under the update lock. The new thread's first
    // lock.lock() in Serve therefore waits until Init returns. If thread creation fails, the
    // conditions stay allocated and the destructor frees them.
    RecursiveMutexLock locker(client->GetUpdateLock());
    signal = new RecursiveCondition(&client->GetUpdateLock());
    syncSignal = new RecursiveCondition(&client->GetUpdateLock());
    active = 1;
    enabled = client->protocolDisabled == 0;
    try {
        m_thread = std::thread([this] { run_undetached(); });
    } catch (const std::system_error&) {
        return FALSE;
    }
    return TRUE;
}

void vncClientUpdateThread::EnableUpdates(BOOL enable)
{
    // `enabled` is set even when no answer comes. A 60-second timeout is only logged.
    enabled = enable ? 1 : 0;
    if (finished) {
        // Nobody is left to answer.
        return;
    }
    signal->signal();
    // Every level the caller holds is let go while waiting, so the thread can answer even when
    // the lock was taken more than once on the way here.
    if (!syncSignal->timedwaitReleasingAll(60000)) {
        VNCLog::Print(9, "wait timeout\n");
    }
}

void vncClientUpdateThread::run_undetached()
{
    Serve();
    // A caller waiting for an answer must not wait for a thread that has gone.
    RecursiveMutexLock locker(client->GetUpdateLock());
    // Set under the lock, so a later EnableUpdates returns at once instead of waiting on a thread
    // that has gone.
    finished = true;
    syncSignal->broadcast();
}

void vncClientUpdateThread::Serve()
{
    // Holds what was taken from the client's tracker but not sent yet; it lives across passes, so
    // held-back content is not lost.
    rfb::SimpleUpdateTracker update(false);
    update.set_copy_tracking(true);
    // The region requested but not yet answered. It is merged back into requestedRegion each pass
    // and cleared only after SendUpdate reports it sent something.
    rfb::Region2D clip;
    firstWait = 1;
    VNCLog::Print(9, "starting update thread\n");

    RecursiveMutex& lock = client->GetUpdateLock();
    bool held = false;
    while (DesktopThreadRunning) {
        if (!client->running) {
            return;
        }
        lock.lock();
        // `held` is set only when a capture exists but does not match the encoder's screen info,
        // or is not ready. The 100 ms wait gives the capture a chance to change that before
        // looking again.
        if (held && active) {
            // The last pass could not send (no capture yet, or the desktop is changing): wait for
            // the next wake-up rather than spin on the lock the capture needs.
            signal->timedwait(100);
        }
        held = false;
        client->requestedRegion.assign_union(clip);

        // Wait for work.
        for (;;) {
            if (!active) {
                lock.unlock();
                return;
            }
            // On the thread's first wait, work found at once is still served. Otherwise it waits
            // once for up to 4 seconds, and the cursor-shape and size checks below are skipped.
            const bool first = firstWait != 0;
            // Whoever changed `enabled` learns that it has been seen, whether or not the thread
            // goes on to wait (it may find work it cannot send yet).
            syncSignal->broadcast();
            if (enabled) {
                vncBuffer* buffer = client->GetBuffer();
                // What an earlier pass took out of the tracker and could not send yet counts too:
                // it is in no tracker the capture adds to.
                bool work = !client->tracker.changed_region().intersect(client->requestedRegion).is_empty() ||
                            !client->tracker.copied_region().intersect(client->requestedRegion).is_empty() ||
                            !client->tracker.cached_region().intersect(client->requestedRegion).is_empty() ||
                            client->cursorPosPending || !update.is_empty();
                // A cursor shape change counts only when the viewer takes X or rich cursors; a
                // pending size report always counts.
                if (!work && !first) {
                    work = ((client->encodeMgr.IsXCursorEnabled() || client->encodeMgr.IsRichCursorEnabled()) &&
                            buffer != nullptr && buffer->CursorShapeChanged()) ||
                           client->newSizePending;
                }
                if (work) {
                    break;
                }
            }
            syncSignal->broadcast();
            if (first) {
                // Bounded like every other wait: a lost wake-up costs at most this long.
                signal->timedwait(4000);
                firstWait = 0;
                continue;
            }
            if (!client->running) {
                lock.unlock();
                return;
            }
            // timedwait returns false on timeout. Instead of sleeping again, the thread asks the
            // desktop and itself for an update, so missed changes are picked up.
            if (!signal->timedwait(4000)) {
                // A lost wake-up costs at most this long; the desktop is asked to look again.
                if (vncDesktop* desktop = client->GetDesktop()) {
                    desktop->TriggerUpdate();
                }
                client->TriggerUpdateThread();
            }
        }
        if (!active) {
            lock.unlock();
            return;
        }

        // The requested region is moved into `clip` and emptied, so requests that arrive during
        // this pass start a fresh region.
        clip = client->requestedRegion;
        client->requestedRegion.clear();

        // Everything this pass writes is encoded under the lock and sent after it is released.
        client->socket->BeginCollect();

        vncBuffer* buffer = client->GetBuffer();
        // Two reply forms exist. The plain one (type 4) carries the viewer size and also updates
        // screenRect and scale, with scale kept at least 1. The alternative (type 15) carries both
        // the screen and the viewer size. Either way the buffer's cache is cleared.
        if (client->scalePending && buffer != nullptr) {
            const rfb::Rect viewer = buffer->GetViewerRect();
            if (!client->altScaleReply) {
                uint8_t reply[6] = {4, 0};
                put16(reply + 2, uint32_t(viewer.right));
                put16(reply + 4, uint32_t(viewer.bottom));
                client->socket->SendExact(reinterpret_cast<const char*>(reply), 6, 4);
                client->screenRect = viewer;
                client->scale = std::max(buffer->GetScale(), 1);
            } else {
                const rfb::Rect screen = buffer->GetScreenRect();
                uint8_t reply[12] = {15, 0};
                put16(reply + 2, uint32_t(screen.right));
                put16(reply + 4, uint32_t(screen.bottom));
                put16(reply + 6, uint32_t(viewer.right));
                put16(reply + 8, uint32_t(viewer.bottom));
                client->socket->SendExact(reinterpret_cast<const char*>(reply), 12, 15);
            }
            buffer->ClearCache();
            client->scalePending = 0;
            client->altScaleReply = 0;
        }

        // Read and cleared under the lock, so a change made during this pass is kept for the next
        // one.
        const bool paletteChanged = client->paletteChanged != 0;
        client->paletteChanged = 0;

        // Moves the tracker's content inside `clip` into `update`; what lies outside stays in the
        // tracker.
        client->tracker.flush_update(update, clip);

        client->cursorShapePending = buffer != nullptr ? buffer->TakeCursorShapeChanged() : 0;

        // When the cursor shape is not being sent to the viewer and the pointer moved, both the
        // old and the new cursor rectangles, clipped to screenRect, are marked changed so both
        // areas are resent.
        if (!client->cursorShapePending && !client->cursorShapeSent && client->cursorMoved) {
            const rfb::Rect old = clipTo(client->cursorRect, client->screenRect);
            if (!old.is_empty()) {
                update.add_changed(rfb::Region2D(old));
            }
            client->cursorRect = buffer != nullptr ? buffer->GetMouseRect() : rfb::Rect();
            const rfb::Rect now = clipTo(client->cursorRect, client->screenRect);
            if (!now.is_empty()) {
                update.add_changed(rfb::Region2D(now));
            }
            client->cursorMoved = 0;
        }

        if (paletteChanged) {
            client->SendPalette();
        }

        if (buffer != nullptr) {
            rfbServerInitMsg local{};
            if (vncDesktop* desktop = client->GetDesktop()) {
                desktop->CopyScreenInfo(&local);
            }
            const rfbServerInitMsg& known = client->encodeMgr.GetScreenInfo();
            // Sending only when the desktop's current size and depth match what the encoder was
            // set up for. Otherwise the pass is held and `clip` is kept, so the same region is
            // asked for again.
            if (local.framebufferWidth == known.framebufferWidth && local.framebufferHeight == known.framebufferHeight &&
                local.format.bitsPerPixel == known.format.bitsPerPixel && client->bufferReady) {
                client->sendingUpdate = maxCpu() == 100 ? 1 : 0;
                if (client->SendUpdate(update)) {
                    clip.clear();
                }
                client->sendingUpdate = 0;
            } else {
                held = true;
            }
        }

        // The lock is released before the collected bytes are written, so the capture and other
        // sessions are not held up by a slow socket.
        lock.unlock();
        // A viewer that stops reading holds up only its own session: the others and the capture
        // go on while this waits, and the write time-out cuts it.
        if (!client->socket->SendCollected()) {
            // A viewer that closed its end (one that got what it wanted and left) is no fault.
            if (client->socket->peerClosed()) {
                VNCLog::Print(1, "client closed its connection\n");
            } else {
                VNCLog::Print(3, "failed to send update to client, closing the connection\n");
            }
            client->Kill(false);
            return;
        }
        // Lets other threads take the update lock before the next pass locks it again.
        std::this_thread::yield();
    }
}

// Sending.

BOOL vncClient::SendRFBMsgQueue(uint8_t type, uint8_t* buffer, int length)
{
    // Byte 0 of the caller's buffer is overwritten with the message type, so the buffer must
    // reserve it. A failed write kills the client.
    buffer[0] = type;
    if (!socket->SendExactQueue(reinterpret_cast<const char*>(buffer), VCard(length), type)) {
        VNCLog::Print(3, "failed to send RFB message to client\n");
        Kill(false);
        return FALSE;
    }
    return TRUE;
}

int vncClient::ViewerX(int x) const
{
    // Removes the screen offset and divides by scale, which the assignments in this file keep at 1
    // or more. Example: x 1930, offset 1920, scale 2 gives 5.
    return int(unsigned(x - screenOffsetX) / unsigned(scale));
}

int vncClient::ViewerY(int y) const
{
    return int(unsigned(y - screenOffsetY) / unsigned(scale));
}

BOOL vncClient::SendUpdate(rfb::SimpleUpdateTracker& update)
{
    // FALSE tells Serve that nothing was sent, so it keeps `clip` for the next pass.
    if (update.is_empty() && !cursorShapePending && !newSizePending && !cursorPosPending) {
        return FALSE;
    }
    rfb::UpdateInfo info;
    update.get_update(info);
    update.clear();

    // A size change from the desktop sends only the size report. The rectangles taken from
    // `update` above are not sent in that pass.
    if (newSizePending) {
        const bool desktopChanged = newSizeFromDesktop != 0;
        SendSizeReport();
        if (desktopChanged) {
            return TRUE;
        }
        // The report a full request brings while the size is unchanged: the picture that was
        // asked for follows in its own update (a viewer keeping its size does not ask again).
        if (info.changed.empty() && info.cached.empty() && info.copied.empty() && !cursorShapePending &&
            !cursorPosPending) {
            return TRUE;
        }
    }

    vncEncoder* encoder = encodeMgr.GetEncoder();
    if (encoder == nullptr) {
        return FALSE;
    }

    // Pixel rectangles are clipped to the frame the encoders read before they are counted: one
    // beyond it would be announced and never written.
    const rfbServerInitMsg& frame = encodeMgr.GetScreenInfo();
    // Bounds in unscaled coordinates, like the rectangles. Example: an 800x600 frame at scale 2
    // gives 1600x1200.
    const rfb::Rect bounds(0, 0, int(frame.framebufferWidth) * scale, int(frame.framebufferHeight) * scale);
    const bool cacheOn = encodeMgr.IsCacheEnabled() != 0;
    const auto clipAll = [&](rfb::RectVector& rects) {
        rfb::RectVector kept;
        for (const auto& rect : rects) {
            const rfb::Rect part = clipTo(rect, bounds);
            if (!part.is_empty()) {
                kept.push_back(part);
            }
        }
        rects.swap(kept);
    };
    clipAll(info.changed);
    // Cached rectangles are clipped only when the cache is off, since then they go out as pixel
    // rectangles.
    if (!cacheOn) {
        clipAll(info.cached);
    }

    // Each copy counts one. Cached rectangles count one each up to five, or one in total as a
    // CacheZip; seven cached rectangles count 1.
    int count = int(info.copied.size());
    if (cacheOn) {
        count += info.cached.size() <= MaximumSingleCacheRects ? int(info.cached.size()) : 1;
    }
    // Each rectangle is scaled down and the encoder says how many rectangles it will write. A zero
    // from the encoder, or a total reaching OpenCount, switches to an open count.
    const auto countPixels = [&](const rfb::RectVector& rects) {
        for (const auto& rect : rects) {
            const rfb::Rect scaled(rect.left / scale, rect.top / scale, rect.right / scale, rect.bottom / scale);
            const UINT n = encodeMgr.GetNumCodedRects(scaled);
            if (n == 0) {
                count = OpenCount;
                return;
            }
            count += int(n);
            if (count >= OpenCount) {
                count = OpenCount;
                return;
            }
        }
    };
    if (count < OpenCount) {
        countPixels(info.changed);
    }
    if (!cacheOn && count < OpenCount) {
        countPixels(info.cached);
    }
    if (!encoder->IsCursorShapeEnabled()) {
        cursorShapePending = 0;
    }
    if (count < OpenCount) {
        count += (cursorShapePending ? 1 : 0) + (cursorPosPending ? 1 : 0);
        // A zero count means there is nothing to write, so no empty update is sent.
        if (count == 0) {
            return FALSE;
        }
        count = std::min(count, OpenCount);
    }
    const bool open = count == OpenCount;

    // Serve already holds this recursive lock; taking it again keeps the update whole when it is
    // called from elsewhere.
    RecursiveMutexLock locker(GetUpdateLock());
    // FramebufferUpdate header: type 0, one padding byte, then the 16-bit rectangle count.
    uint8_t header[4] = {0, 0};
    put16(header + 2, uint32_t(count));
    if (!SendRFBMsgQueue(0, header, 4)) {
        return FALSE;
    }
    if (cursorShapePending) {
        cursorShapePending = 0;
        // cursorShapeSent records whether the real shape went out. When it did not, an empty shape
        // is sent, and Serve then repaints moved cursor areas itself.
        if (encoder->SendCursorShape(socket, GetDesktop())) {
            cursorShapeSent = 1;
        } else {
            cursorShapeSent = 0;
            if (!encoder->SendEmptyCursorShape(socket)) {
                return FALSE;
            }
        }
    }
    if (cursorPosPending) {
        cursorPosPending = 0;
        uint8_t pos[12];
        // A pointer-position pseudo-rectangle: the cursor's x and y with zero size.
        rectHeader(pos, cursorPosX, cursorPosY, 0, 0, uint32_t(EncodingPointerPos));
        if (!socket->SendExactQueue(reinterpret_cast<const char*>(pos), 12)) {
            return FALSE;
        }
    }
    for (const auto& rect : info.copied) {
        // The copy's source is the destination moved back by the copy delta.
        const rfb::Point source(rect.left - info.copy_delta.dx, rect.top - info.copy_delta.dy);
        if (!SendCopyRect(rect, source)) {
            return FALSE;
        }
    }
    if (!cacheOn) {
        for (const auto& rect : info.cached) {
            if (!SendRectangle(rect)) {
                return FALSE;
            }
        }
    } else if (info.cached.size() <= MaximumSingleCacheRects) {
        if (!SendCacheRectangles(info.cached)) {
            return FALSE;
        }
    } else if (!SendCacheZip(info.cached)) {
        return FALSE;
    }
    for (const auto& rect : info.changed) {
        if (!SendRectangle(rect)) {
            return FALSE;
        }
    }
    // An open count needs the encoder's queued output flushed before the LastRect header that ends
    // the update.
    if (open) {
        encoder->FlushQueue(socket);
        uint8_t last[12];
        rectHeader(last, 0, 0, 0, 0, uint32_t(EncodingLastRect));
        if (!socket->SendExactQueue(reinterpret_cast<const char*>(last), 12)) {
            return FALSE;
        }
    }
    socket->FlushQueue();
    return TRUE;
}

vncClient::SizeReport vncClient::SizeReportFor(bool extendedEnabled, bool extendedDue, bool plainEnabled,
                                               bool onDefaultDesktop)
{
    // Extended is chosen only when it is enabled, still due, and the thread is on the default
    // desktop. Example: enabled and due on another desktop with the plain report enabled gives
    // Plain.
    if (extendedEnabled && extendedDue && onDefaultDesktop) {
        return SizeReport::Extended;
    }
    // On another desktop (the secure one) the extended report waits for the next change; the
    // viewer still learns this size in the plain form.
    return plainEnabled ? SizeReport::Plain : SizeReport::None;
}

void vncClient::SendSizeReport()
{
    // Queued output is flushed first so the size report does not overtake earlier messages. The
    // viewer rect and scale are then refreshed for the new size.
    socket->FlushQueue();
    if (vncBuffer* buffer = GetBuffer()) {
        screenRect = buffer->GetViewerRect();
        scale = std::max(buffer->GetScale(), 1);
    }
    bool onDefault = false;
    // The desktop name is looked up only when an extended report could be chosen.
    if (extDesktopSizeEnabled && extDesktopSizeFirst) {
        const auto desktopName = standin::desktop::threadDesktopName();
        onDefault = desktopName && *desktopName == QLatin1String("Default");
    }
    const SizeReport report = SizeReportFor(extDesktopSizeEnabled, extDesktopSizeFirst, desktopSizeEnabled, onDefault);
    uint8_t header[4] = {0, 0};
    put16(header + 2, 1);
    if (report == SizeReport::Extended) {
        rfbServerInitMsg info{};
        if (vncDesktop* desktop = GetDesktop()) {
            desktop->CopyScreenInfo(&info);
        }
        // Scaled size for the report, e.g. a width of 1920 with numerator 1 and scale 2 gives 960.
        const uint32_t width = uint32_t(info.framebufferWidth) * scaleNumerator / scale;
        const uint32_t height = uint32_t(info.framebufferHeight) * scaleNumerator / scale;
        uint8_t body[12 + 4 + 16] = {};
        // The y field carries sizeStatus. After the 12-byte header come a screen count of 1 at
        // offset 12, a screen id of 1 at 16, a zero position, and the screen width and height at
        // 24 and 26.
        rectHeader(body, 0, sizeStatus, int(width), int(height), uint32_t(EncodingExtendedDesktopSize));
        body[12] = 1;
        put32(body + 16, 1);
        put16(body + 24, width);
        put16(body + 26, height);
        if (SendRFBMsgQueue(0, header, 4)) {
            socket->SendExact(reinterpret_cast<const char*>(body), sizeof(body));
        }
        // The extended report is sent only once; both flags are cleared after it.
        extDesktopSizeEnabled = 0;
        extDesktopSizeFirst = 0;
    } else if (report == SizeReport::Plain) {
        uint8_t rect[12];
        rectHeader(rect, 0, 0, newWidth * scaleNumerator / scale, newHeight * scaleNumerator / scale,
                   uint32_t(EncodingDesktopSize));
        if (SendRFBMsgQueue(0, header, 4)) {
            socket->SendExact(reinterpret_cast<const char*>(rect), 12);
        }
    }
    // Cleared whatever the report, including None, where nothing was written.
    newSizePending = 0;
    newSizeFromDesktop = 0;
}

BOOL vncClient::SendRectangle(const rfb::Rect& rect)
{
    // Rectangles arrive in unscaled coordinates and are divided by scale into the encoder's frame.
    const rfb::Rect scaled(rect.left / scale, rect.top / scale, rect.right / scale, rect.bottom / scale);
    const rfbServerInitMsg& frame = encodeMgr.GetScreenInfo();
    if (scaled.right > frame.framebufferWidth || scaled.bottom > frame.framebufferHeight || scaled.left < 0 ||
        scaled.top < 0) {
        // Clipped before counting; cannot happen.
        return TRUE;
    }
    // The encoder writes the rectangle into its client buffer and returns the byte count, which is
    // queued as is.
    const UINT length = encodeMgr.EncodeRect(scaled, socket);
    return socket->SendExactQueue(reinterpret_cast<const char*>(encodeMgr.GetClientBuffer()), length);
}

BOOL vncClient::SendCopyRect(const rfb::Rect& rect, const rfb::Point& source)
{
    uint8_t message[16];
    // CopyRect message: a 12-byte header in viewer coordinates, followed by the source position as
    // two 16-bit fields.
    rectHeader(message, ViewerX(rect.left), ViewerY(rect.top), rect.width() / scale, rect.height() / scale,
               EncodingCopyRect);
    put16(message + 12, uint32_t(ViewerX(source.dx)));
    put16(message + 14, uint32_t(ViewerY(source.dy)));
    return socket->SendExactQueue(reinterpret_cast<const char*>(message), 16);
}

BOOL vncClient::SendCacheRectangles(const rfb::RectVector& rects)
{
    if (rects.empty()) {
        return TRUE;
    }
    VNCLog::Print(9, "******** Sending %d Cache Rects \r\n", int(rects.size()));
    for (const auto& rect : rects) {
        // Each cache rectangle is 14 bytes: a header with the Cache encoding plus one 16-bit
        // field.
        uint8_t message[14];
        rectHeader(message, ViewerX(rect.left), ViewerY(rect.top), rect.width() / scale, rect.height() / scale,
                   EncodingCache);
        put16(message + 12, 9999);
        if (!socket->SendExactQueue(reinterpret_cast<const char*>(message), 14)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL vncClient::SendCacheZip(const rfb::RectVector& rects)
{
    const size_t n = rects.size();
    if (n == 0) {
        return TRUE;
    }
    // Eight bytes per rectangle (x, y, width and height); seven rectangles give 56 raw bytes and a
    // bound of 56 + 0 + 8 = 64.
    const size_t raw = 8 * n;
    const size_t bound = raw + raw / 100 + 8;
    // Both buffers only grow and are reused between calls.
    if (cacheRectBuffer.size() < raw) {
        cacheRectBuffer.assign(raw + 1, 0);
    }
    for (size_t i = 0; i < n; ++i) {
        const auto& rect = rects[i];
        uint8_t* p = cacheRectBuffer.data() + 8 * i;
        put16(p, uint32_t(ViewerX(rect.left)));
        put16(p + 2, uint32_t(ViewerY(rect.top)));
        put16(p + 4, uint32_t(rect.width() / scale));
        put16(p + 6, uint32_t(rect.height() / scale));
    }
    // zlib's own bound, in case it asks for more than the old rule of thumb.
    const size_t room = std::max<size_t>(bound, compressBound(uLong(raw)));
    if (cacheZipBuffer.size() < room) {
        cacheZipBuffer.assign(room + 1000, 0);
    }
    // compress reads the capacity from compressedSize and writes back the length it produced. A
    // failure makes SendUpdate return FALSE.
    uLongf compressedSize = uLongf(cacheZipBuffer.size());
    if (compress(cacheZipBuffer.data(), &compressedSize, cacheRectBuffer.data(), uLong(raw)) != Z_OK) {
        return FALSE;
    }
    VNCLog::Print(9, "*** Sending CacheZip Rects=%d Size=%d (%d)\r\n", int(n), int(compressedSize), int(n * 14));
    uint8_t header[16];
    // The header's x field carries the rectangle count; the 32-bit compressed length follows at
    // offset 12, then the compressed data.
    rectHeader(header, int(n), 0, 0, 0, EncodingCacheZip);
    put32(header + 12, uint32_t(compressedSize));
    return socket->SendExactQueue(reinterpret_cast<const char*>(header), 16)
        && socket->SendExactQueue(reinterpret_cast<const char*>(cacheZipBuffer.data()), VCard(compressedSize));
}

BOOL vncClient::SendPalette()
{
    // With no encoder or no remote palette, nothing is sent and TRUE is returned, so the pass goes
    // on.
    if (encodeMgr.GetEncoder() == nullptr) {
        VNCLog::Print(8, "GetPalette called but no encoder set\n");
        return TRUE;
    }
    RGBQUAD quads[256];
    if (!encodeMgr.GetEncoder()->GetRemotePalette(quads, 256)) {
        return TRUE;
    }
    // Colour map message: padding, first colour 0, count 256, then six bytes per entry. Each 8-bit
    // channel is shifted into 16 bits, e.g. 0xFF becomes 0xFF00.
    uint8_t message[6 + 256 * 6];
    message[1] = 0;
    put16(message + 2, 0);
    put16(message + 4, 256);
    for (int i = 0; i < 256; ++i) {
        put16(message + 6 + i * 6, uint32_t(quads[i].rgbRed) << 8);
        put16(message + 8 + i * 6, uint32_t(quads[i].rgbGreen) << 8);
        put16(message + 10 + i * 6, uint32_t(quads[i].rgbBlue) << 8);
    }
    if (!SendRFBMsgQueue(1, message, sizeof(message))) {
        return FALSE;
    }
    // Flushed at once so the palette reaches the viewer before any pixels encoded with it.
    socket->FlushQueue();
    return TRUE;
}
