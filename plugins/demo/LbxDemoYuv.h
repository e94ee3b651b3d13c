#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <QtGlobal>

namespace LbxDemoYuv
{

// BGRA (the memory order of QImage's 32-bit formats on little-endian machines) to planar 4:2:0 at
// the same size, BT.601 limited range as the scaler's default, each chroma sample from the mean of
// its 2x2 pixels. Width and height are even. The scaler's generic path costs several times as much
// per frame and, with its fast bilinear filter, even softens the luma. One thread.
void convertBgraToYuv420(const uint8_t* source, qsizetype sourceStride, int width, int height,
                         uint8_t* const planes[3], const int strides[3]);

}

// The same conversion, its rows shared with a few helper threads that live as long as the object,
// so a frame costs a wake-up, not a thread start. The calling thread converts too and takes every
// band no helper has claimed yet: a helper the scheduler keeps waiting on a busy machine delays the
// frame by one band at most. Used by one thread at a time.
class LbxDemoYuvConverter
{
public:
    // Frames smaller than this stay on the calling thread, where waking helpers costs more than
    // it saves.
    static constexpr qint64 MinimumSharedPixels = 256 * 1024;
    static constexpr int BandRows = 32;

    // helpers < 0: one fewer than the cores, at most 3 (the encoder's own threads wait meanwhile).
    explicit LbxDemoYuvConverter(int helpers = -1);
    ~LbxDemoYuvConverter();

    LbxDemoYuvConverter(const LbxDemoYuvConverter&) = delete;
    LbxDemoYuvConverter& operator=(const LbxDemoYuvConverter&) = delete;

    void convert(const uint8_t* source, qsizetype sourceStride, int width, int height, uint8_t* const planes[3],
                 const int strides[3]);

    int helperCount() const { return m_helperCount; }
    // Helpers started so far: they start with the first frame large enough to share.
    int runningHelpers() const { return int(m_threads.size()); }

private:
    struct Job
    {
        const uint8_t* source;
        qsizetype sourceStride;
        int width;
        int height;
        uint8_t* planes[3];
        int strides[3];
    };

    void startHelpers();
    void helperLoop();
    void convertBands(const Job& job, int bands);

    const int m_helperCount;
    bool m_started = false;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    // Guarded by m_mutex: a helper joins only a frame still in progress, so one that wakes late
    // never touches the next frame's bands with the last frame's pointers.
    bool m_active = false;
    bool m_stopping = false;
    quint64 m_generation = 0;
    int m_busyHelpers = 0;
    Job m_job{};
    int m_bands = 0;
    std::atomic<int> m_nextBand{0};
};
