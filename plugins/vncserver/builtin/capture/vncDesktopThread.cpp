/*
 * Runs the desktop capture thread. It waits on the desktop's eight events, and each timer, timeout
 * or engine-screen wake-up runs a capture cycle. A cycle gathers the areas to check from the
 * engine's change list, the shared hook block, grid sampling or window polling. It grabs them into
 * the frame buffer, applies detected copies, finds changed and cached areas, and hands them to the
 * server's update tracker. Init blocks until the thread reports its startup status through
 * ReportStartup. handle_display_change rebuilds the capture on a display, monitor or hook change
 * before a cycle goes on. The hook and cursor watcher threads share the atomic flags with the
 * loop, and EndSequence joins them.
 */
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "../server/TesselSrvAppMain.h"
#include "../server/VNCLog.h"
#include "../server/vncServer.h"
#include "../server/vncSettings.h"
#include "DesktopWindow.h"
#include "ScreenCapture.h"
#include "vncDesktop.h"
#include "vncDesktopThread.h"

// Index of the last hook-block entry already taken. GetHookChanges advances it, and
// HookChangeWatcher compares the block's newest index against it.
std::atomic_int LastHookCounter{0};
// Ends the HookChangeWatcher loop. It is cleared when the thread starts and set by a capture
// rebuild and by EndSequence.
std::atomic_bool HookWatcherStop{false};
// Cleared on a failed startup, at the end of the thread and in the destructor.
std::atomic_bool DesktopThreadRunning{false};

namespace
{

// Function labels passed to vnclog for the messages logged from the main loop and from
// handle_display_change.
constexpr char RunSignature[] = "virtual void* vncDesktopThread::run_undetached(void*)";
constexpr char DisplayChangeSignature[] =
    "bool vncDesktopThread::handle_display_change(void*&, rfb::Region2D&, rfb::SimpleUpdateTracker&, "
    "rfb::ClippedUpdateTracker&)";

// Takes no special case for disjoint inputs: (0,0,10,10) and (20,0,30,10) give (20,0,10,10), with
// left past right. The result is only meaningful after an is_empty test or when the inputs
// overlap.
rfb::Rect intersect(const rfb::Rect& a, const rfb::Rect& b)
{
    return rfb::Rect(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                     std::min(a.bottom, b.bottom));
}

rfb::Rect bitmapArea(const vncDesktop* desktop)
{
    return rfb::Rect(desktop->m_bitmapRect.left, desktop->m_bitmapRect.top, desktop->m_bitmapRect.right,
                     desktop->m_bitmapRect.bottom);
}

// Falls back to one default-constructed vncSettings when there is no current one, so every caller
// gets a usable reference.
const vncSettings& settings()
{
    static vncSettings defaults;
    const auto* current = vncSettings::current();
    return current ? *current : defaults;
}

// Zero and negative durations return at once, so callers can pass a computed remainder without
// checking it.
void sleepMs(int64_t ms)
{
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// The pacing clock: monotonic, in microseconds. Whole milliseconds would stretch every interval by
// up to one (the sleep rounds down the time already gone), about 4 % of the 25 ms interval.
int64_t monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 3 s and 250000000 ns give 3000000 + 250000 = 3250000 µs.
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The process-wide state of the CPU load samples.
struct CpuSamples
{
    // Wall-clock time of the last sample, in 100 ns units; 0 means no sample has been taken yet.
    int64_t lastTime = 0;
    // Process CPU time at the last sample, in the same units.
    int64_t lastCpu = 0;
    // TickCount() at the last sample, used to space samples at least 200 ms apart.
    int64_t lastTick = 0;
    int lastResult = 0;
    // The last five load values. next is the slot to write and count how many slots hold data (at
    // most 5).
    int ring[5] = {};
    int next = 0;
    int count = 0;
};

// A function-local static, so every CpuLoadSampler reads and writes the same samples.
CpuSamples& cpuSamples()
{
    static CpuSamples samples;
    return samples;
}

// Times in 100 ns units.
int64_t wallTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

// CPU time of all the process's threads, so a load above 100 is possible when several threads run
// at once.
int64_t processTime()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

}

// Monotonic milliseconds, used for the coarse timing: CPU sample spacing, polling gaps and the
// periodic full refresh.
int64_t TickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int CpuLoadSampler::ProcessLoad()
{
    auto& samples = cpuSamples();
    // A caller that finds another sample in progress gets the previous result instead of waiting
    // on the mutex.
    if (busy.exchange(true)) {
        return samples.lastResult;
    }
    std::lock_guard<std::mutex> locker(mutex);
    const int64_t tick = TickCount();
    // Samples closer than 200 ms reuse the last result. The mask keeps the difference within 31
    // bits.
    if (samples.lastTime != 0 && ((tick - samples.lastTick) & 0x7FFFFFFF) <= 200) {
        busy = false;
        return samples.lastResult;
    }
    const int64_t now = wallTime();
    const int64_t cpu = processTime();
    // The first call only records the baseline and reports 0 load.
    if (samples.lastTime == 0) {
        samples.lastTime = now;
        samples.lastCpu = cpu;
        samples.lastTick = tick;
        samples.lastResult = 0;
        busy = false;
        return 0;
    }
    // Equal wall times would divide by zero below.
    if (now == samples.lastTime) {
        busy = false;
        return samples.lastResult;
    }
    // Example: 50000 units of CPU over 100000 units of wall time give 50 (percent of one core).
    // The result is averaged with up to four earlier values.
    const int load = int((cpu - samples.lastCpu) * 100 / (now - samples.lastTime));
    samples.ring[samples.next] = load;
    samples.next = (samples.next + 1) % 5;
    samples.count = std::min(samples.count + 1, 5);
    int sum = 0;
    // Only the filled slots are summed, so with two samples 40 and 60 the result is 50, not 20.
    for (int i = 0; i < samples.count; ++i) {
        sum += samples.ring[i];
    }
    samples.lastResult = sum / samples.count;
    samples.lastTime = now;
    samples.lastCpu = cpu;
    samples.lastTick = tick;
    busy = false;
    return samples.lastResult;
}

void CpuLoadSampler::Reset()
{
    // Zeroes every field, so the next ProcessLoad seeds a new baseline and reports 0.
    cpuSamples() = CpuSamples();
}

CIPC::CIPC()
{
    // Creates the named block, or opens it when it already exists.
    m_mapping = standin::mappings::Mapping::create(QString::fromLatin1(BlockName), BlockSize);
    if (m_mapping.isNull()) {
        m_mapping = standin::mappings::Mapping::open(QString::fromLatin1(BlockName));
    }
    // A block someone else made too small is not read.
    if (!m_mapping.isNull() && m_mapping.size() < BlockSize) {
        m_mapping.close();
    }
}

int16_t* CIPC::GetBuffer() const
{
    // Null when no block could be used; callers check for this before reading.
    return m_mapping.isNull() ? nullptr : reinterpret_cast<int16_t*>(m_mapping.data());
}

vncDesktopThread::vncDesktopThread() = default;

vncDesktopThread::~vncDesktopThread()
{
    // Stops the loop first so that Join can return. Join skips the join when called from the
    // capture thread itself, since joining one's own thread throws.
    running = false;
    Join();
    DesktopThreadRunning = false;
}

void vncDesktopThread::Join()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

// Starts run_undetached and blocks until it calls ReportStartup. startupReported is cleared
// beforehand so that a report from an earlier start is not taken. A non-zero result means the
// thread has already returned.
DWORD vncDesktopThread::Init(vncDesktop* desktop, vncServer* server)
{
    this->desktop = desktop;
    this->server = server;
    {
        std::lock_guard<std::mutex> locker(startupLock);
        startupReported = false;
    }
    m_thread = std::thread([this] { run_undetached(); });
    std::unique_lock<std::mutex> locker(startupLock);
    startupSignal.wait(locker, [this] { return startupReported; });
    if (startupStatus != 0) {
        DesktopThreadRunning = false;
    }
    return startupStatus;
}

// Wakes the waiter in Init. It is called exactly once per run, before the loop starts or on the
// startup failure path.
void vncDesktopThread::ReportStartup(DWORD status)
{
    std::lock_guard<std::mutex> locker(startupLock);
    startupStatus = status;
    startupReported = true;
    startupSignal.notify_all();
}

// Moves the capture interval toward keeping load at maxCpu. Example: with an interval of 40 ms,
// load 60 and maxCpu 40, d = 20 > 11 adds 10, giving 50. Load 30 gives d = -10, a step of 5 and 35
// ms. Load 0 gives d = -40, a step of 10.
void vncDesktopThread::Throttle(int load, int maxCpu)
{
    const int d = load - maxCpu;
    auto interval = int64_t(captureIntervalMs);
    if (d > 0) {
        interval += d > 11 ? d / 2 : 5;
    } else {
        const int step = d < -23 ? -d / 4 : 5;
        // A step that would reach or pass the minimum snaps to the minimum instead of going below
        // it.
        if (int64_t(captureIntervalMinMs) + step >= interval) {
            interval = captureIntervalMinMs;
        } else {
            interval -= step;
        }
    }
    // The result always lies within [captureIntervalMinMs, captureIntervalMaxMs].
    captureIntervalMs = uint32_t(std::clamp<int64_t>(interval, captureIntervalMinMs, captureIntervalMaxMs));
}

// Body of the capture thread. It starts the desktop, reports the status to Init, sets up hooks,
// cursor handling and event sources, then loops on events until stopped and finishes with
// EndSequence.
void vncDesktopThread::run_undetached()
{
    blitNeeded = true;
    desktop->m_homeDesktop = standin::desktops::threadDesktop();
    desktop->KillScreenSaver();

    const DWORD status = desktop->Startup();
    // On failure the thread returns to its home desktop and closes any input desktop it opened,
    // then reports the status and ends without entering the loop.
    if (status != 0) {
        desktopSelector::SelectHDESK(desktop->m_homeDesktop);
        if (desktop->m_inputDesktop != 0) {
            standin::desktops::closeDesktop(desktop->m_inputDesktop);
            desktop->m_inputDesktop = 0;
        }
        ReportStartup(status);
        return;
    }
    ReportStartup(0);

    desktop->SethookMechanism(settings().EnableHook, settings().EnableDriver);
    initialUpdateDone = false;
    // tracker collects changed and copied areas; clipped feeds it while clipping to the capture
    // rect. check is the region to compare in the next cycle, starting as the whole capture rect.
    rfb::SimpleUpdateTracker tracker(false);
    rfb::ClippedUpdateTracker clipped(tracker, desktop->m_captureRect);
    tracker.set_copy_tracking(true);
    rfb::Region2D check(desktop->m_captureRect);

    server->SetMonitorOrigin(desktop->m_captureOrigin.dx, desktop->m_captureOrigin.dy, desktop->m_monitorCount == 1);
    if (const auto position = standin::screen::cursorPosition()) {
        lastCursorX = position->x();
        lastCursorY = position->y();
    }
    if (desktop->VideoDriverRunning() && desktop->m_driverActive) {
        server->SetScreenOffset(desktop->m_monitorOffset.dx, desktop->m_monitorOffset.dy);
        desktop->m_buffer.SetCompareSlices(4);
    }
    // Clears pending change flags. m_hookRequestPending = 1 makes the first cycle post the hook
    // request.
    desktop->m_displayChanged = 0;
    desktop->m_hookswitch = 0;
    desktop->m_hookRequestPending = 1;
    desktop->m_filterHooksSet = 0;

    // Waits up to about 5.1 s (51 × 100 ms) for every client to have its encodings. The last pass
    // does not log.
    for (int i = 1; i <= 51 && !server->AllClientsHaveEncodings(); ++i) {
        sleepMs(100);
        if (i < 51) {
            vnclog(5, RunSignature, "Wait for viewer init \n");
        }
    }

    // When clients take cursor shapes the engine is asked to hide the cursor, otherwise to show
    // it.
    cursorShapesOn = server->GetCursorFlag() != 0;
    if (desktop->m_videodriver != nullptr) {
        if (cursorShapesOn) {
            desktop->m_videodriver->hideCursor();
        } else {
            desktop->m_videodriver->showCursor();
        }
    }
    if (cursorShapesOn) {
        server->TriggerClientUpdates();
    }

    // Seeds the pacing clock so that the first cycle is due one interval from now.
    lastCaptureTick = monotonicUs();
    HookWatcherStop = false;
    running = true;
    // The loop waits on RestartEvent on every pass and stops when it is not signalled within 10 s.
    desktop->m_events[vncDesktop::RestartEvent].set();
    int64_t fullRefresh = TickCount();
    check.assign_union(rfb::Region2D(desktop->m_captureRect));
    desktop->SetKeepAwake(true);

    // Polls the cursor every 50 ms and sets TimerEvent while its position differs from the last
    // one a cycle recorded. A move therefore wakes a cycle, which updates lastCursorX/Y.
    const auto cursorWatch = [this] {
        while (running) {
            const auto position = standin::screen::cursorPosition();
            if (position && (position->x() != lastCursorX || position->y() != lastCursorY)) {
                desktop->m_events[vncDesktop::TimerEvent].set();
            }
            sleepMs(50);
        }
    };
    // Polling mode wakes at least every 33 ms. With the engine its events wake the loop, so the
    // timeout is 1000 ms.
    int timeout = 33;
    bool pollingMode = true;
    if (desktop->VideoDriverRunning() && desktop->m_driverActive) {
        // Windows 8 or later: the engine's events wake the loop.
        if (auto* event = desktop->m_videodriver->screenEvent()) {
            // The engine's own events take these slots, so waitAny below also waits on them.
            desktop->m_events[vncDesktop::EngineScreenEvent] = *event;
        }
        if (auto* event = desktop->m_videodriver->pointerEvent()) {
            desktop->m_events[vncDesktop::EnginePointerEvent] = *event;
        }
        if (cursorShapesOn) {
            m_cursorWatch = std::thread(cursorWatch);
        }
        timeout = 1000;
        pollingMode = false;
    } else {
        // Without the engine the cursor watcher always runs, since nothing else wakes the loop on
        // pointer moves.
        m_cursorWatch = std::thread(cursorWatch);
    }

    std::thread hookWatcher;
    int pollCounter = 0;
    while (running && !ShutdownRequested) {
        if (!pollingMode) {
            // No cycle starts before it is due: sleeping till then first spares the wake-up for
            // each report the engine makes in between. Only a short wait is slept, so that a stop
            // is never kept waiting long.
            const int64_t early = lastCaptureTick + int64_t(captureIntervalMs) * 1000 - monotonicUs();
            if (early > 0 && early <= 50000) {
                std::this_thread::sleep_for(std::chrono::microseconds(early));
            }
        }
        // All eight event slots are waited on. The result is the index of the signalled one, and
        // -1 is handled below like the timer.
        QList<standin::events::Event> waitSet;
        for (int i = 0; i < 8; ++i) {
            waitSet.append(desktop->m_events[i]);
        }
        const int wakeUp = standin::events::Event::waitAny(waitSet, timeout);
        if (desktop->m_events[vncDesktop::RestartEvent].wait(10000) != standin::events::WaitResult::Signaled) {
            running = false;
        }
        bool cycle = false;
        switch (wakeUp) {
        case vncDesktop::TimerEvent:
            desktop->m_events[vncDesktop::TimerEvent].reset();
            cycle = true;
            break;
        // Takes the hook-reported region under its mutex and empties it. m_hookRegionBusy is
        // raised around the transfer.
        case vncDesktop::ScreenUpdateEvent: {
            desktop->m_events[vncDesktop::ScreenUpdateEvent].reset();
            desktop->m_hookRegionBusy = true;
            std::lock_guard<std::mutex> locker(desktop->m_hookRegionMutex);
            check.assign_union(desktop->m_hookRegion);
            desktop->m_hookRegion.clear();
            desktop->m_hookRegionBusy = false;
            break;
        }
        case vncDesktop::MouseUpdateEvent:
            desktop->m_events[vncDesktop::MouseUpdateEvent].reset();
            break;
        case vncDesktop::User1Event:
            if (const auto current = standin::screen::currentCursor()) {
                desktop->m_cursor = current->handle;
            }
            desktop->m_events[vncDesktop::User1Event].reset();
            break;
        // Queues the whole capture rect for checking in the next cycle.
        case vncDesktop::User2Event:
            desktop->m_hookRegionBusy = true;
            check.assign_union(rfb::Region2D(desktop->m_captureRect));
            desktop->m_events[vncDesktop::User2Event].reset();
            desktop->m_hookRegionBusy = false;
            break;
        case vncDesktop::QuitEvent:
            running = false;
            desktop->m_events[vncDesktop::QuitEvent].reset();
            break;
        // Also clears a pending timer, so the same change does not run a second cycle straight
        // after this one.
        case vncDesktop::EngineScreenEvent:
            desktop->m_events[vncDesktop::EngineScreenEvent].reset();
            desktop->m_events[vncDesktop::TimerEvent].reset();
            cycle = true;
            break;
        case vncDesktop::EnginePointerEvent:
            desktop->m_events[vncDesktop::EnginePointerEvent].reset();
            if (const auto current = standin::screen::currentCursor()) {
                desktop->m_cursor = current->handle;
            }
            break;
        case -1:
            desktop->m_events[vncDesktop::TimerEvent].reset();
            cycle = true;
            break;
        // Any other index stops the loop.
        default:
            running = false;
            break;
        }
        // Results outside -1..7 end the loop before any cycle runs.
        if (wakeUp < -1 || wakeUp > 7) {
            break;
        }
        // Only the timer, timeout and engine-screen wake-ups run a cycle. The other events only
        // record state for the next one.
        if (cycle && running) {
            CaptureCycle(wakeUp, pollingMode, check, tracker, clipped, hookWatcher, pollCounter, fullRefresh);
        }
    }
    EndSequence(hookWatcher);
}

// One capture pass. It paces itself, reads engine changes, handles display changes, chooses how to
// find changed areas, grabs and compares them, and passes the result to the server's tracker.
// check carries areas across cycles, and pollCounter and fullRefresh persist in the caller.
void vncDesktopThread::CaptureCycle(int wakeUp, bool pollingMode, rfb::Region2D& check, rfb::SimpleUpdateTracker& tracker,
                                    rfb::ClippedUpdateTracker& clipped, std::thread& hookWatcher, int& pollCounter,
                                    int64_t& fullRefresh)
{
    const auto& config = settings();
    // At MaxCpu2 = 100 the interval stays at 25 ms. Otherwise load is sampled and throttled when
    // pollCounter is 0, 5 or 10, and PollScreen advances and resets that counter.
    if (config.MaxCpu2 == 100) {
        captureIntervalMs = 25;
    } else if (pollCounter == 0 || pollCounter == 5 || pollCounter == 10) {
        cpuLoad = int16_t(sampler.ProcessLoad());
        Throttle(cpuLoad, config.MaxCpu2);
    }
    int64_t now = TickCount();
    // Sleeps until the interval since the last paced cycle has passed.
    if (wakeUp == -1 || wakeUp == vncDesktop::EngineScreenEvent || !pollingMode) {
        const int64_t due = lastCaptureTick + int64_t(captureIntervalMs) * 1000;
        const int64_t early = due - monotonicUs();
        if (early > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(early));
        }
    }
    // Cycles are paced from here: the work before the gate does not stretch the interval.
    const int64_t pacedAt = monotonicUs();
    const bool engineRunning = desktop->VideoDriverRunning() && desktop->m_driverActive;
    if (engineRunning) {
        ReadChangeList(check, clipped);
    }
    // Posts the hook request once, unless a hook switch is pending. Clearing m_previousCursor
    // makes the cursor shape go out again.
    if (desktop->m_hookRequestPending && !desktop->m_hookswitch) {
        desktop->PostHookRequest(desktop->m_hooksWanted);
        if (desktop->m_hooksWanted) {
            desktop->m_previousCursor = 0;
        }
        desktop->m_hookRequestPending = 0;
    }
    // A false result means the capture could not be rebuilt, and the thread stops.
    if (!handle_display_change(hookWatcher, check, tracker, clipped)) {
        running = false;
        return;
    }
    if (!desktop->BitmapFitsEngineFrame()) {
        // Never read: the capture is set up again first.
        vnclog(5, RunSignature, "Engine frame and bitmap differ in size\n");
        // The next cycle's handle_display_change then rebuilds the capture.
        desktop->m_displayChanged = 1;
        return;
    }
    const bool anyUltra = server->AnyClientUsesUltra();
    const bool anyUltra2 = server->AnyClientUsesUltra2();
    desktop->m_anyUltra = anyUltra;

    // A recursive lock, so the inner lock below can take it again on the same thread.
    RecursiveMutexLock outer(desktop->m_bitmapLock);
    // Nothing is captured while no client waits, once the first update is done. lastCaptureTick is
    // left unchanged, so the next cycle is not delayed.
    if (!server->AnyClientWaitingForUpdate() && initialUpdateDone) {
        return;
    }
    now = TickCount();
    lastCaptureTick = pacedAt;
    bool cursorMoved = false;
    // Recording the new position here also stops the cursor watcher from firing again for the same
    // move.
    if (const auto position = standin::screen::cursorPosition()) {
        if (position->x() != lastCursorX || position->y() != lastCursorY) {
            cursorMoved = true;
            lastCursorX = position->x();
            lastCursorY = position->y();
            server->PollClientCursors();
            if (const auto current = standin::screen::currentCursor()) {
                desktop->m_cursor = current->handle;
            }
        }
    }
    const rfb::Rect bitmap = bitmapArea(desktop);
    bool copyFound = false;
    // Without the engine, window moves are looked for first and the screen is polled only when
    // none is found. With engine and hooks only the compare sampling is set. Otherwise the screen
    // is polled.
    if (!desktop->m_driverActive) {
        copyFound = desktop->DetectWindowMove(clipped);
        if (!copyFound) {
            PollScreen(hookWatcher, check, pollCounter, cursorMoved);
        }
    } else if (desktop->m_hooksActive && !desktop->m_noDefaultDesktop) {
        // Denser comparison while the cursor moves: 1 slice (2 in turbo mode), otherwise 2 (4 in
        // turbo mode).
        desktop->m_buffer.SetCompareSlices(cursorMoved ? (config.TurboMode ? 2 : 1) : (config.TurboMode ? 4 : 2));
    } else {
        PollScreen(hookWatcher, check, pollCounter, cursorMoved);
    }
    if (cursorMoved && !desktop->m_driverActive) {
        check.assign_union(rfb::Region2D(intersect(desktop->m_cursorRect, bitmap)));
    }

    RecursiveMutexLock inner(desktop->m_bitmapLock);
    // A second window-move check, taken only under half the CPU limit and when none was found yet.
    if (cpuLoad < config.MaxCpu2 / 2 && !desktop->m_driverActive && !copyFound) {
        copyFound = desktop->DetectWindowMove(clipped);
    }
    desktop->m_buffer.GrabRegion(check, desktop->VideoDriverRunning() && desktop->m_driverActive, blitNeeded);
    // Reset so that the next grab copies again, unless PollScreen's sampling clears it.
    blitNeeded = true;

    // Clients may switch cursor shapes on or off during a session, and the engine's cursor
    // follows.
    const bool shapes = server->GetCursorFlag() != 0;
    if (shapes != cursorShapesOn) {
        cursorShapesOn = shapes;
        if (desktop->m_videodriver != nullptr) {
            if (shapes) {
                desktop->m_videodriver->hideCursor();
            } else {
                desktop->m_videodriver->showCursor();
            }
        }
    }
    if (cursorShapesOn) {
        // The shape goes out when the cursor handle changed or the buffer asks for a resend, and
        // the cursor area is added for checking.
        if (desktop->m_cursor != desktop->m_previousCursor || desktop->m_buffer.TakeCursorResend()) {
            desktop->m_previousCursor = desktop->m_cursor;
            desktop->m_buffer.SetCursorShapeChanged();
            if (!(desktop->m_driverActive && desktop->m_hooksActive)) {
                desktop->m_buffer.GrabMouse();
            }
            server->PollClientCursors();
            check.assign_union(rfb::Region2D(intersect(desktop->m_cursorRect, bitmap)));
            server->TriggerClientUpdates();
        }
    } else if (!(desktop->m_driverActive && desktop->m_hooksActive)) {
        desktop->m_buffer.GrabMouse();
        if (cursorMoved) {
            server->PollClientCursors();
            check.assign_union(rfb::Region2D(intersect(desktop->m_cursorRect, bitmap)));
        }
    }

    // Copies are applied to the buffer before comparing, so that moved pixels already match their
    // new place.
    rfb::UpdateInfo info;
    if (!tracker.copied_region().is_empty()) {
        tracker.get_update(info);
        for (const auto& rect : info.copied) {
            desktop->m_buffer.MoveRect(rect, info.copy_delta);
        }
    }
    // The areas just copied are left out of this comparison.
    const rfb::Region2D toCheckBase = check.subtract(tracker.copied_region());
    rfb::Region2D toCheck = toCheckBase;
    // Under half the CPU limit, each copy is widened by 4 px and both it and its source are queued
    // in check for the next cycle. Example: a copy (100,100,200,150) with delta (10,0) queues
    // (96,96,204,154) and (86,96,194,154). Otherwise check keeps only the copied region.
    if (!tracker.copied_region().is_empty() && cpuLoad < config.MaxCpu2 / 2) {
        for (const auto& rect : info.copied) {
            rfb::Rect widened(rect.left - 4, rect.top - 4, rect.right + 4, rect.bottom + 4);
            if (desktop->m_videodriver != nullptr) {
                widened = intersect(widened, desktop->m_captureRect);
            }
            check.assign_union(rfb::Region2D(widened));
            const rfb::Rect back(widened.left - info.copy_delta.dx, widened.top - info.copy_delta.dy,
                                 widened.right - info.copy_delta.dx, widened.bottom - info.copy_delta.dy);
            check.assign_union(rfb::Region2D(intersect(back, desktop->m_captureRect)));
        }
    } else {
        check = tracker.copied_region();
    }

    if (desktop->m_videodriver != nullptr) {
        desktop->m_videodriver->lock();
    }
    bool full = false;
    // Ultra2 clients get the whole capture rect compared at least 2000 ms apart.
    if (anyUltra2 && now - fullRefresh > 1999) {
        toCheck.assign_union(rfb::Region2D(desktop->m_captureRect));
        fullRefresh = now;
        full = true;
    }
    // A sampled comparison sees only part of each row, and an area is checked only as often as
    // something reports it: areas the engine reports (exactly what changed) and the periodic
    // whole-screen pass are compared completely, or a small change there would never be found.
    if (engineRunning || completePass) {
        desktop->m_buffer.SetCompareSlices(1);
    }
    // One complete pass per request from PollScreen.
    completePass = false;
    rfb::Region2D changed;
    rfb::Region2D cached;
    // Fills changed with areas that differ and cached with areas found in the cache.
    desktop->m_buffer.CheckRegion(changed, cached, toCheck, full);
    if (desktop->m_videodriver != nullptr) {
        desktop->m_videodriver->unlock();
    }
    server->MarkClientsBufferReady();
    // After the first update the applied monitor is flipped, so that when it no longer equals the
    // selected monitor the next handle_display_change applies the selection again.
    if (!initialUpdateDone) {
        initialUpdateDone = true;
        desktop->m_appliedMonitor = desktop->m_appliedMonitor == vncDesktop::AllMonitors ? 1 : vncDesktop::AllMonitors;
    }
    clipped.add_changed(changed);
    clipped.add_cached(cached);
    // Hands this cycle's changes to the server, then clears the tracker for the next cycle.
    if (auto* target = server->GetUpdateTracker()) {
        tracker.get_update(*target);
    }
    tracker.clear();
}

// Adds areas to check when there is no hook or engine feed. Legacy hook entries are used when
// present, and otherwise grid sampling and the windows under focus and under the cursor are
// polled.
void vncDesktopThread::PollScreen(std::thread& hookWatcher, rfb::Region2D& check, int& pollCounter, bool cursorMoved)
{
    const auto& config = settings();
    if (desktop->m_hooksWanted && desktop->m_window != nullptr && desktop->m_window->HasLegacyHooks() &&
        hookChannel.GetBuffer() != nullptr && desktop->m_hooksActive) {
        // The watcher is started once and runs until HookWatcherStop. If the hook block added any
        // area, polling is skipped.
        if (!hookWatcher.joinable()) {
            hookWatcher = std::thread([this] { HookChangeWatcher(); });
        }
        if (GetHookChanges(hookChannel.GetBuffer(), check)) {
            return;
        }
    }
    const int64_t now = TickCount();
    desktop->m_buffer.SetCompareSlices(config.TurboMode ? 8 : 4);
    // A cursor move resets the sampler backoff and the poll clock, so grid sampling waits more
    // than 50 ms past the latest move.
    if (cursorMoved) {
        desktop->m_samplerBackoff = 0;
        lastPollTick = now;
    } else if ((config.PollFullScreen || !desktop->m_hooksActive) && now - lastPollTick > 50) {
        ++pollCounter;
        if (desktop->SampleGrid(check, desktop->GetCaptureSize(), 0, true)) {
            blitNeeded = false;
        }
        // Every 21st sampling pass (the counter rises from 1 to 21, then resets) queues the whole
        // capture rect and asks for a complete comparison.
        if (pollCounter > 20) {
            check.assign_union(rfb::Region2D(desktop->m_captureRect));
            pollCounter = 0;
            completePass = true;
        }
    }
    // With hooks active the window polling below is not needed.
    if (desktop->m_hooksActive) {
        return;
    }
    const auto foreground = standin::screen::foregroundWindow();
    if (foreground != 0) {
        PollWindow(check, foreground);
    }
    if (const auto position = standin::screen::cursorPosition()) {
        const auto under = standin::screen::windowFromPoint(*position);
        // The window under the cursor is polled too, unless it is the foreground or desktop
        // window.
        if (under != 0 && under != foreground && under != standin::screen::desktopWindow()) {
            PollWindow(check, under);
        }
    }
}

// Converts a window's screen rect to capture coordinates and queues the part inside the capture
// rect. Example: a window at (1930,10), 100×50, with origin (1920,0) gives (10,10,110,60).
void vncDesktopThread::PollWindow(rfb::Region2D& check, uintptr_t window)
{
    const auto rect = standin::screen::windowRect(window);
    if (!rect) {
        return;
    }
    const rfb::Rect area = intersect(rfb::Rect(rect->x() - desktop->m_captureOrigin.dx, rect->y() - desktop->m_captureOrigin.dy,
                                               rect->x() + rect->width() - desktop->m_captureOrigin.dx,
                                               rect->y() + rect->height() - desktop->m_captureOrigin.dy),
                                     desktop->m_captureRect);
    if (!area.is_empty()) {
        check.assign_union(rfb::Region2D(area));
    }
}

// Takes the engine's new change records since consumedCounter into check, adding copies to
// clipped. Returns false when there is no engine, no list or nothing new.
bool vncDesktopThread::ReadChangeList(rfb::Region2D& check, rfb::UpdateTracker& clipped)
{
    RecursiveMutexLock locker(desktop->m_engineLock);
    auto* engine = desktop->m_videodriver;
    if (engine == nullptr || engine->changeList == nullptr) {
        return false;
    }
    const uint32_t counter = engine->Counter();
    // A counter of 0, or one at or beyond ChangeListRecords, is ignored, and consumedCounter is
    // left unchanged.
    if (counter == engine->consumedCounter || counter == 0 || counter >= uint32_t(ScreenCapture::ChangeListRecords)) {
        return false;
    }
    // Window moves are looked for once per batch. A found move keeps the records below from adding
    // copies of their own.
    copyFoundThisCycle = desktop->DetectWindowMove(clipped);
    const uint32_t last = engine->consumedCounter;
    // Wrap-around: slot 0 is never read. Example: with 2000 records, last = 1998 and counter = 3,
    // slot 1999 is read, then 1, 2 and 3.
    if (last >= counter) {
        for (uint32_t i = last + 1; i < uint32_t(ScreenCapture::ChangeListRecords); ++i) {
            HandleChangeRecord(int(i), check, clipped);
        }
        for (uint32_t i = 1; i <= counter; ++i) {
            HandleChangeRecord(int(i), check, clipped);
        }
    } else {
        for (uint32_t i = last + 1; i <= counter; ++i) {
            HandleChangeRecord(int(i), check, clipped);
        }
    }
    engine->consumedCounter = counter;
    // The engine may read the pixels of what it reported only when its frame is locked: the
    // areas taken now are read before anything of this cycle looks at them.
    engine->lock();
    engine->unlock();
    // More than 150 rects are snapped outward to a 32 px grid, clamped to the bitmap's right and
    // bottom. Example: (33,10,40,20) becomes (32,0,64,32). More than 50 after snapping collapse to
    // their bounding rect.
    if (check.rect_count() > 150) {
        rfb::RectVector rects;
        check.get_rects(rects);
        rfb::Region2D snapped;
        for (const auto& rect : rects) {
            snapped.assign_union(rfb::Region2D(rect.left / 32 * 32, rect.top / 32 * 32,
                                               std::min(rect.right / 32 * 32 + 32, desktop->m_bitmapRect.right),
                                               std::min(rect.bottom / 32 * 32 + 32, desktop->m_bitmapRect.bottom)));
        }
        check = snapped.rect_count() <= 50 ? snapped : rfb::Region2D(snapped.bounding_rect());
    }
    return true;
}

// Clips one change record to the bitmap, anchored at 0,0, and queues it. A type-11 record with a
// purely horizontal or vertical offset is also recorded as a copy.
void vncDesktopThread::HandleChangeRecord(int index, rfb::Region2D& check, rfb::UpdateTracker& tracker)
{
    const auto record = desktop->m_videodriver->Record(index);
    const rfb::Rect rect = intersect(rfb::Rect(record.left, record.top, record.right, record.bottom),
                                     rfb::Rect(0, 0, desktop->m_bitmapRect.right, desktop->m_bitmapRect.bottom));
    if (rect.is_empty()) {
        return;
    }
    // These types only mark their area for checking.
    if ((record.type >= 12 && record.type <= 15) || record.type == 17 || record.type == 18) {
        check.assign_union(rfb::Region2D(rect));
        return;
    }
    if (record.type != 11) {
        return;
    }
    check.assign_union(rfb::Region2D(rect));
    // No copy is recorded when this batch already found a window move or when both offsets are
    // non-zero.
    if (copyFoundThisCycle || (record.x != 0 && record.y != 0)) {
        return;
    }
    // A purely horizontal or vertical move: the part whose source lies inside the bitmap is a copy.
    const rfb::Rect bitmap(0, 0, desktop->m_bitmapRect.right, desktop->m_bitmapRect.bottom);
    // Example: rect (0,100,200,150) with x = 0 and y = 20 has source (0,120,200,170). Shifted
    // back, that gives (0,100,200,150), recorded as copied with delta (0,-20).
    const rfb::Rect source = intersect(rfb::Rect(rect.left + record.x, rect.top + record.y, rect.right + record.x,
                                                 rect.bottom + record.y),
                                       bitmap);
    const rfb::Rect copied(source.left - record.x, source.top - record.y, source.right - record.x, source.bottom - record.y);
    if (!copied.is_empty() && !source.is_empty()) {
        check.assign_union(rfb::Region2D(copied));
        tracker.add_copied(rfb::Region2D(copied), rfb::Point(-record.x, -record.y));
    }
}

// Reads the shared hook block. block[0] is the newest entry index (1 to 1999), and the entries
// after LastHookCounter up to it are taken, wrapping from 1999 to 1. Each entry holds four int32
// screen coordinates at 4 + 16·entry and a 16-bit type at 64004 + 2·entry. Only type 0 is used.
// Returns whether any area was added.
bool vncDesktopThread::GetHookChanges(const int16_t* block, rfb::Region2D& check)
{
    if (block == nullptr) {
        return false;
    }
    const int b = block[0];
    const int c = LastHookCounter;
    // An unchanged or out-of-range index is ignored, and LastHookCounter stays as it is.
    if (b == c || b < 1 || b > 1999) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    bool added = false;
    const auto take = [&](int entry) {
        int16_t type = 0;
        memcpy(&type, bytes + 64004 + 2 * entry, 2);
        if (type != 0) {
            return;
        }
        int32_t values[4];
        memcpy(values, bytes + 4 + 16 * entry, 16);
        const rfb::Rect rect = intersect(rfb::Rect(values[0] - desktop->m_captureOrigin.dx, values[1] - desktop->m_captureOrigin.dy,
                                                   values[2] - desktop->m_captureOrigin.dx, values[3] - desktop->m_captureOrigin.dy),
                                         desktop->m_captureRect);
        if (!rect.is_empty()) {
            check.assign_union(rfb::Region2D(rect));
            added = true;
        }
    };
    if (c < b) {
        for (int entry = c + 1; entry <= b; ++entry) {
            take(entry);
        }
    } else {
        for (int entry = c + 1; entry <= 1999; ++entry) {
            take(entry);
        }
        for (int entry = 1; entry <= b; ++entry) {
            take(entry);
        }
    }
    // Advanced even when no entry added an area, so the same entries are never taken twice.
    LastHookCounter = b;
    return added;
}

// Polls the hook block every 5 ms. When its newest index differs from LastHookCounter it triggers
// an update and pauses 20 ms in all. It does not advance the counter itself, so it keeps
// triggering until a cycle takes the entries.
void vncDesktopThread::HookChangeWatcher()
{
    while (!HookWatcherStop) {
        const auto* block = hookChannel.GetBuffer();
        if (block == nullptr || block[0] == LastHookCounter) {
            sleepMs(5);
            continue;
        }
        desktop->TriggerUpdate();
        sleepMs(15);
        sleepMs(5);
    }
}

// Rebuilds the capture after a display, input-desktop, hook or monitor change. It clears pending
// updates, restarts the desktop when needed, applies the chosen monitor, and tells the server the
// new size and format. Returns false only when shutdown or startup fails.
bool vncDesktopThread::handle_display_change(std::thread& hookWatcher, rfb::Region2D& check,
                                             rfb::SimpleUpdateTracker& tracker, rfb::ClippedUpdateTracker& clipped)
{
    const bool multi = desktop->m_buffer.IsMultiMonitor();
    // The common case: nothing changed, so the cycle goes on untouched.
    if (desktop->m_displayChanged == 0 && InputDesktopSelected() != 0 && desktop->m_hookswitch == 0 &&
        desktop->m_multiMonitorSeen == multi && desktop->m_appliedMonitor == desktop->m_selectedMonitor) {
        return true;
    }
    if (!server->AllClientsHaveEncodings()) {
        sleepMs(30);
        vnclog(5, DisplayChangeSignature, "Wait for viewer init \n");
    }
    if (desktop->m_displayChanged) {
        vnclog(5, DisplayChangeSignature, "++++Screensize changed \n");
    }
    if (desktop->m_hookswitch) {
        vnclog(5, DisplayChangeSignature, "m_hookswitch \n");
    }
    if (desktop->m_multiMonitorSeen != multi) {
        vnclog(5, DisplayChangeSignature, "desktop switch %i %i \n", int(desktop->m_multiMonitorSeen), int(multi));
    }
    if (InputDesktopSelected() == 0) {
        vnclog(5, DisplayChangeSignature, "++++InputDesktopSelected \n");
    }
    if (cursorShapesOn) {
        server->TriggerClientUpdates();
    }

    RecursiveMutexLock locker(desktop->m_bitmapLock);
    // The request is taken now: a change that comes while the capture is set up again below stays
    // for the next cycle instead of going with this one.
    const bool displayChanged = desktop->m_displayChanged.exchange(0) != 0;
    // Noted before the clear, so that the dropped updates are resent as a whole below.
    const bool dropped = server->ClientUpdatesPending();
    server->ClearClientUpdates();
    check.clear();
    tracker.clear();
    // Kept to compare size and pixel format after the rebuild.
    const rfbServerInitMsg previous = desktop->m_serverInit;
    desktop->m_cursorRect = rfb::Rect();

    bool reconfigured = false;
    if (desktop->m_multiMonitorSeen != desktop->m_buffer.IsMultiMonitor()) {
        desktop->EnumerateMonitors();
        desktop->m_multiMonitorSeen = desktop->m_buffer.IsMultiMonitor();
        const bool all = desktop->m_multiMonitorSeen && desktop->m_monitorCount > 1;
        if (all != desktop->m_captureAllMonitors) {
            desktop->m_captureAllMonitors = all;
            desktop->m_appliedMonitor = desktop->m_selectedMonitor;
            reconfigured = true;
        }
    } else if (desktop->m_appliedMonitor != desktop->m_selectedMonitor) {
        reconfigured = desktop->m_appliedMonitor != vncDesktop::AllMonitors;
        desktop->m_appliedMonitor = desktop->m_selectedMonitor;
    }

    const bool rebuild = server->DisplayChangeSuspended() || displayChanged || InputDesktopSelected() == 0 ||
                         desktop->m_hookswitch != 0 || (reconfigured && desktop->m_videodriver == nullptr);
    if (rebuild) {
        vnclog(5, DisplayChangeSignature, "m_desktop->Shutdown");
        // A failed shutdown or startup drops the authenticated clients and returns false, which
        // stops the thread.
        if (!desktop->Shutdown()) {
            vnclog(5, DisplayChangeSignature, "Shutdown KillAuthClients\n");
            server->KillAuthClients();
            return false;
        }
        const bool driverWasActive = desktop->m_driverActive;
        // Pauses 1 s between shutdown and startup.
        sleepMs(1000);
        vnclog(5, DisplayChangeSignature, "m_desktop->Startup");
        if (desktop->Startup() != 0) {
            vnclog(5, DisplayChangeSignature, "Startup KillAuthClients\n");
            server->KillAuthClients();
            desktop->m_events[vncDesktop::RestartEvent].set();
            return false;
        }
        if (desktop->m_videodriver != nullptr) {
            if (cursorShapesOn) {
                desktop->m_videodriver->hideCursor();
            } else {
                desktop->m_videodriver->showCursor();
            }
        }
        server->SetMonitorOrigin(desktop->m_captureOrigin.dx, desktop->m_captureOrigin.dy, desktop->m_monitorCount == 1);
        // When the engine was active but is gone after startup, the hook mechanism is reset to
        // neither hooks nor driver.
        if (driverWasActive && desktop->m_videodriver == nullptr) {
            vnclog(5, DisplayChangeSignature, "m_videodriver == NULL \n");
            desktop->SethookMechanism(0, 0);
        }
        // The hook watcher is stopped and joined, so PollScreen starts a new one on the rebuilt
        // desktop.
        HookWatcherStop = true;
        vnclog(5, DisplayChangeSignature, "threadHandle \n");
        if (hookWatcher.joinable()) {
            hookWatcher.join();
            HookWatcherStop = false;
        }
        vnclog(5, DisplayChangeSignature, "threadHandle2 \n");
        // The restart already set up the capture, so the monitor branch below is skipped unless
        // the size changed.
        reconfigured = false;
    }

    if (desktop->m_serverInit.framebufferWidth != previous.framebufferWidth ||
        desktop->m_serverInit.framebufferHeight != previous.framebufferHeight) {
        desktop->m_sizeChanged = 1;
        vnclog(9, DisplayChangeSignature, "SCR: new screen format %dx%dx%d\n", int(desktop->m_serverInit.framebufferWidth),
               int(desktop->m_serverInit.framebufferHeight), int(desktop->m_serverInit.format.bitsPerPixel));
    }
    desktop->m_hookswitch = 0;
    // The hook request is posted again on the next cycle when hooks are wanted.
    desktop->m_hookRequestPending = int(desktop->m_hooksWanted);

    if (desktop->m_sizeChanged) {
        vnclog(5, DisplayChangeSignature, "Size changed\n");
        if (const auto position = standin::screen::cursorPosition()) {
            const int x = position->x() - desktop->m_captureOrigin.dx;
            const int y = position->y() - desktop->m_captureOrigin.dy;
            // A 32×32 cursor area at the pointer, in capture coordinates.
            desktop->m_cursorRect = rfb::Rect(x, y, x + 32, y + 32);
        }
        server->SetScreenOffset(desktop->m_monitorOffset.dx, desktop->m_monitorOffset.dy);
        clipped.set_clip_region(rfb::Region2D(desktop->m_captureRect));
        desktop->m_buffer.ClearCache();
        reconfigured = true;
    }

    int width = 0;
    int height = 0;
    // With the engine, the capture rect follows the monitor choice. All monitors give the whole
    // area at 0,0. A single monitor is placed relative to the all-monitors origin. Example: all at
    // (-1920,0) and the monitor at (0,0), 1920 wide, give left 1920 and right 3840.
    if (reconfigured && desktop->m_videodriver != nullptr) {
        const auto& all = desktop->m_monitors[vncDesktop::AllMonitors];
        if (desktop->m_captureAllMonitors) {
            vnclog(9, DisplayChangeSignature, "Request Monitor %d\n", int(desktop->m_selectedMonitor));
            desktop->m_monitorOffset = rfb::Point(0, 0);
            server->SetScreenOffset(0, 0);
            desktop->m_captureRect = rfb::Rect(0, 0, all.width, all.height);
            vnclog(9, DisplayChangeSignature, "Monitor %d: width = %d height = %d\n", int(desktop->m_selectedMonitor),
                   int(all.width), int(all.height));
            desktop->m_captureOrigin = rfb::Point(all.offsetx, all.offsety);
            server->SetMonitorOrigin(all.offsetx, all.offsety, desktop->m_monitorCount == 1);
        } else {
            // The index is clamped to 0..99 before the monitor table is read.
            const auto& entry = desktop->m_monitors[std::clamp(desktop->m_selectedMonitor, 0, 99)];
            desktop->m_monitorOffset = rfb::Point(entry.offsetx - all.offsetx, entry.offsety - all.offsety);
            server->SetScreenOffset(desktop->m_monitorOffset.dx, desktop->m_monitorOffset.dy);
            desktop->m_captureOrigin = rfb::Point(entry.offsetx, entry.offsety);
            server->SetMonitorOrigin(entry.offsetx, entry.offsety, desktop->m_monitorCount == 1);
            desktop->m_captureRect = rfb::Rect(entry.offsetx - all.offsetx, entry.offsety - all.offsety,
                                               entry.offsetx + entry.width - all.offsetx, entry.offsety + entry.height - all.offsety);
            width = entry.width;
            height = entry.height;
            vnclog(9, DisplayChangeSignature, "Monitor %d: width = %d height = %d\n", int(desktop->m_selectedMonitor), width,
                   height);
        }
        vnclog(5, DisplayChangeSignature, "***********###############************ %i %i %i %i %i %i\n",
               int(desktop->m_monitorOffset.dx), int(desktop->m_monitorOffset.dy), int(desktop->m_captureRect.left),
               int(desktop->m_captureRect.top), int(desktop->m_captureRect.right), int(desktop->m_captureRect.bottom));
        check.assign_union(rfb::Region2D(desktop->m_captureRect));
        clipped.set_clip_region(rfb::Region2D(desktop->m_captureRect));
        desktop->m_buffer.ClearCache();
        desktop->m_buffer.InvalidateFrame();
    }
    // After any change the whole capture rect is compared in this cycle.
    check.assign_union(rfb::Region2D(desktop->m_captureRect));
    if (dropped || desktop->m_sizeChanged) {
        // What the sessions still had to send was dropped above, and on a still screen the check
        // of the whole area would not find it again: the whole area goes to them as changed, from
        // the frame this cycle's check brings up to date (the monitor applied again after the
        // first cycle would otherwise cost a viewer that had not fetched its first picture yet that
        // picture). After a new size the viewers' pictures are new too: a viewer that asks
        // incrementally gets all of it, not only what differs from a cleared frame. The frame and
        // the cache keep their contents, so cached areas are still found.
        clipped.add_changed(rfb::Region2D(desktop->m_captureRect));
    }

    // The pixel formats are compared byte for byte; a difference notifies the server of a palette
    // and local format change.
    if (memcmp(&desktop->m_serverInit.format, &previous.format, sizeof(previous.format)) != 0) {
        vnclog(5, DisplayChangeSignature, "Format changed\n");
        server->NotifyPaletteChanged(false);
        server->UpdateLocalFormat(true);
    }
    if (desktop->m_sizeChanged) {
        desktop->m_sizeChanged = 0;
        // Without the engine, the size and origin come from the applied monitor's entry.
        if (desktop->m_videodriver == nullptr) {
            const auto& entry = desktop->m_monitors[std::clamp(desktop->m_appliedMonitor, 0, 99)];
            width = entry.width;
            height = entry.height;
            desktop->m_captureOrigin = rfb::Point(entry.offsetx, entry.offsety);
        }
        server->SetNewSWSize(width, height, FALSE);
        server->SetMonitorOrigin(desktop->m_captureOrigin.dx, desktop->m_captureOrigin.dy, desktop->m_monitorCount == 1);
    } else if (reconfigured && desktop->m_videodriver != nullptr) {
        server->SetNewSWSize(width, height, TRUE);
    }
    return true;
}

// Stops the capture and drops the authenticated clients. It joins every helper thread that runs,
// then releases the keep-awake request and shuts the desktop down.
void vncDesktopThread::EndSequence(std::thread& hookWatcher)
{
    running = false;
    server->KillAuthClients();
    HookWatcherStop = true;
    for (auto* thread : {&hookWatcher, &m_changeWatch, &m_cursorWatch}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    desktop->SetKeepAwake(false);
    DesktopThreadRunning = false;
    desktop->Shutdown();
}
