#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "../server/VncTypes.h"
#include "rfbRegion.h"
#include "rfbUpdateTracker.h"
#include "standin/Mappings.h"

class vncDesktop;
class vncServer;

// The process's CPU load in percent of one processor, averaged over the last five samples taken
// at least 200 ms apart.
class CpuLoadSampler
{
public:
    int ProcessLoad();
    // Forgets every sample (the state is process-wide).
    static void Reset();

private:
    std::atomic_bool busy{false};
    std::mutex mutex;
};

// The shared block through which the legacy hook library reports drawn areas.
class CIPC
{
public:
    static constexpr char BlockName[] = "{34F673E0-878F-11D5-B98A-00B0D07B8C7C}";
    static constexpr size_t BlockSize = 68008;

    CIPC();
    // The block as its 16-bit counter at its start; null when it could not be mapped.
    int16_t* GetBuffer() const;

private:
    standin::mappings::Mapping m_mapping;
};

// The entries up to which the hook channel has been read, and the watcher's stop switch.
extern std::atomic_int LastHookCounter;
extern std::atomic_bool HookWatcherStop;
// Set while a capture thread runs its loop.
extern std::atomic_bool DesktopThreadRunning;

// The capture thread: waits on the desktop's events, gathers the areas that may have changed,
// lets the framebuffer compare them and hands the result to the server's update tracker.
class vncDesktopThread
{
public:
    vncDesktopThread();
    virtual ~vncDesktopThread();

    // Starts the thread and waits for its start-up status (0 when the desktop started).
    virtual DWORD Init(vncDesktop* desktop, vncServer* server);
    virtual void ReportStartup(DWORD status);
    virtual bool ReadChangeList(rfb::Region2D& check, rfb::UpdateTracker& clipped);
    virtual void HandleChangeRecord(int index, rfb::Region2D& check, rfb::UpdateTracker& tracker);

    void PollScreen(std::thread& hookWatcher, rfb::Region2D& check, int& pollCounter, bool cursorMoved);
    void PollWindow(rfb::Region2D& check, uintptr_t window);
    bool handle_display_change(std::thread& hookWatcher, rfb::Region2D& check, rfb::SimpleUpdateTracker& tracker,
                               rfb::ClippedUpdateTracker& clipped);
    // Adds the hook channel's new entries to the region; true when it added any.
    bool GetHookChanges(const int16_t* block, rfb::Region2D& check);
    void HookChangeWatcher();

    // Joins the thread (after the loop ended).
    void Join();

    CIPC hookChannel;
    vncDesktop* desktop{nullptr};
    std::atomic_bool running{false};
    std::atomic_int lastCursorX{0};
    std::atomic_int lastCursorY{0};
    vncServer* server{nullptr};
    bool copyFoundThisCycle{false};
    bool cursorShapesOn{false};
    // Monotonic microseconds of the last capture cycle's start (after its pacing).
    int64_t lastCaptureTick{0};
    int64_t lastPollTick{0};
    CpuLoadSampler sampler;
    int16_t cpuLoad{0};
    uint32_t captureIntervalMs{33};
    uint32_t captureIntervalMaxMs{500};
    uint32_t captureIntervalMinMs{33};
    bool blitNeeded{true};
    // The whole screen is due this cycle: it is compared completely, not sampled.
    bool completePass{false};
    bool initialUpdateDone{false};

    // The interval step of one CPU sample (the capture cycle's throttle), exposed for tests.
    void Throttle(int load, int maxCpu);

private:
    void run_undetached();
    void CaptureCycle(int wakeUp, bool pollingMode, rfb::Region2D& check, rfb::SimpleUpdateTracker& tracker,
                      rfb::ClippedUpdateTracker& clipped, std::thread& hookWatcher, int& pollCounter, int64_t& fullRefresh);
    void EndSequence(std::thread& hookWatcher);

    std::thread m_thread;
    std::thread m_cursorWatch;
    std::thread m_changeWatch;
    std::mutex startupLock;
    std::condition_variable startupSignal;
    DWORD startupStatus{0};
    bool startupReported{false};
};

// Milliseconds of a monotonic clock.
int64_t TickCount();
