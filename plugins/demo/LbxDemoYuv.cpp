#include <algorithm>
#include <exception>

#include "LbxDemoYuv.h"

namespace
{

// Plain loops over one row the compiler vectorises: a row of pixels in, independent outputs, no
// aliasing. On x86-64 a second copy for AVX2, chosen when the program loads, halves the cost of the
// baseline SSE2 one; the conversion then runs at about the speed the memory delivers the pixels.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define LBX_DEMO_VECTORISED __attribute__((optimize("O3"), target_clones("avx2", "default")))
#elif defined(__GNUC__) && !defined(__clang__)
#define LBX_DEMO_VECTORISED __attribute__((optimize("O3")))
#else
#define LBX_DEMO_VECTORISED
#endif

LBX_DEMO_VECTORISED
void lumaRow(const uint32_t* __restrict pixels, uint8_t* __restrict luma, int width)
{
    for (int x = 0; x < width; ++x) {
        const uint32_t pixel = pixels[x];
        const auto red = uint16_t((pixel >> 16) & 0xFF);
        const auto green = uint16_t((pixel >> 8) & 0xFF);
        const auto blue = uint16_t(pixel & 0xFF);
        // At most (66 + 129 + 25) * 255 + 128 = 56228: the sum is exact in 16 bits, which lets the
        // vectors work on twice as many pixels as with 32-bit lanes.
        const auto sum = uint16_t(66 * red + 129 * green + 25 * blue + 128);
        luma[x] = uint8_t((sum >> 8) + 16);
    }
}

LBX_DEMO_VECTORISED
void chromaRow(const uint32_t* __restrict top, const uint32_t* __restrict bottom, uint8_t* __restrict u,
               uint8_t* __restrict v, int chromaWidth)
{
    constexpr uint32_t RedBlue = 0x00FF00FF;
    // 128 << 10 inside the shift instead of 128 after it: the same value, as the shift rounds down
    // either way, and the sum stays positive.
    constexpr int Offset = 512 + (128 << 10);
    for (int x = 0; x < chromaWidth; ++x) {
        const uint32_t a = top[2 * x];
        const uint32_t b = top[2 * x + 1];
        const uint32_t c = bottom[2 * x];
        const uint32_t d = bottom[2 * x + 1];
        // Red and blue of the four pixels summed side by side in 16-bit halves (at most 1020 each).
        const uint32_t redBlue = (a & RedBlue) + (b & RedBlue) + (c & RedBlue) + (d & RedBlue);
        const int red = int(redBlue >> 16);
        const int blue = int(redBlue & 0xFFFF);
        const int green = int(((a >> 8) & 0xFF) + ((b >> 8) & 0xFF) + ((c >> 8) & 0xFF) + ((d >> 8) & 0xFF));
        u[x] = uint8_t((-38 * red - 74 * green + 112 * blue + Offset) >> 10);
        v[x] = uint8_t((112 * red - 94 * green - 18 * blue + Offset) >> 10);
    }
}

}

void LbxDemoYuv::convertBgraToYuv420(const uint8_t* source, qsizetype sourceStride, int width, int height,
                                     uint8_t* const planes[3], const int strides[3])
{
    for (int y = 0; y + 1 < height; y += 2) {
        const auto* top = reinterpret_cast<const uint32_t*>(source + qsizetype(y) * sourceStride);
        const auto* bottom = reinterpret_cast<const uint32_t*>(source + qsizetype(y + 1) * sourceStride);
        auto* luma = planes[0] + qsizetype(y) * strides[0];
        lumaRow(top, luma, width);
        lumaRow(bottom, luma + strides[0], width);
        chromaRow(top, bottom, planes[1] + qsizetype(y / 2) * strides[1], planes[2] + qsizetype(y / 2) * strides[2],
                  width / 2);
    }
}


LbxDemoYuvConverter::LbxDemoYuvConverter(int helpers) :
    m_helperCount(helpers >= 0 ? helpers : std::clamp(int(std::thread::hardware_concurrency()) - 1, 0, 3))
{
}

LbxDemoYuvConverter::~LbxDemoYuvConverter()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads) {
        thread.join();
    }
}

void LbxDemoYuvConverter::convert(const uint8_t* source, qsizetype sourceStride, int width, int height,
                                  uint8_t* const planes[3], const int strides[3])
{
    const int bands = (height / 2 * 2 + BandRows - 1) / BandRows;
    if (m_helperCount <= 0 || bands < 2 || qint64(width) * height < MinimumSharedPixels) {
        LbxDemoYuv::convertBgraToYuv420(source, sourceStride, width, height, planes, strides);
        return;
    }
    if (!m_started) {
        startHelpers();
    }
    if (m_threads.empty()) {
        LbxDemoYuv::convertBgraToYuv420(source, sourceStride, width, height, planes, strides);
        return;
    }

    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_job = Job{source, sourceStride, width, height, {planes[0], planes[1], planes[2]},
                    {strides[0], strides[1], strides[2]}};
        m_bands = bands;
        m_nextBand.store(0, std::memory_order_relaxed);
        m_active = true;
        ++m_generation;
    }
    m_wake.notify_all();

    convertBands(m_job, bands);

    std::unique_lock<std::mutex> lock(m_mutex);
    m_active = false;
    m_done.wait(lock, [this] { return m_busyHelpers == 0; });
}

void LbxDemoYuvConverter::startHelpers()
{
    m_started = true;
    try {
        m_threads.reserve(size_t(m_helperCount));
        for (int i = 0; i < m_helperCount; ++i) {
            m_threads.emplace_back([this] { helperLoop(); });
        }
    } catch (const std::exception&) {
        // A machine out of threads converts with the helpers it gave, or on the calling thread alone.
    }
}

void LbxDemoYuvConverter::helperLoop()
{
    quint64 seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || (m_active && m_generation != seen); });
        if (m_stopping) {
            return;
        }
        seen = m_generation;
        ++m_busyHelpers;
        const auto job = m_job;
        const auto bands = m_bands;
        lock.unlock();
        convertBands(job, bands);
        lock.lock();
        if (--m_busyHelpers == 0) {
            m_done.notify_one();
        }
    }
}

void LbxDemoYuvConverter::convertBands(const Job& job, int bands)
{
    for (int band = m_nextBand.fetch_add(1, std::memory_order_relaxed); band < bands;
         band = m_nextBand.fetch_add(1, std::memory_order_relaxed)) {
        const int top = band * BandRows;
        const int rows = std::min(BandRows, job.height - top);
        uint8_t* const planes[3] = {job.planes[0] + qsizetype(top) * job.strides[0],
                                    job.planes[1] + qsizetype(top / 2) * job.strides[1],
                                    job.planes[2] + qsizetype(top / 2) * job.strides[2]};
        LbxDemoYuv::convertBgraToYuv420(job.source + qsizetype(top) * job.sourceStride, job.sourceStride, job.width,
                                        rows, planes, job.strides);
    }
}
