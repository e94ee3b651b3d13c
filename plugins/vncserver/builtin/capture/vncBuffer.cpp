/*
 * Keeps the pixel buffers used to find what changed on the screen. m_screen holds the latest
 * screen pixels, either the desktop's own bitmap or a copy owned here. m_frame holds the pixels
 * last compared, m_cache holds the earlier frame contents for cached detection, and m_scaled is a
 * working copy written when scaling or grey applies. The grab methods fill m_screen and then build
 * the working copy, CheckRegion and CheckRect compare the source against m_frame in blocks and
 * report changed or cached areas, and MoveRect repeats a screen copy inside m_frame. The grab and
 * compare methods begin with BindBuffers, which reruns CheckBuffer when the desktop's bitmap moved
 * or resized; m_bufferLock guards reallocation and buffer contents.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../server/VNCLog.h"
#include "vncBuffer.h"
#include "vncDesktop.h"

namespace
{

// Passed to vnclog as the source tag of each CheckBuffer message.
constexpr char CheckBufferSignature[] = "BOOL vncBuffer::CheckBuffer()";

uint8_t* allocateFrame(int size)
{
    // Zero-filled and at least one byte, so a zero or negative size still gets an allocation.
    return static_cast<uint8_t*>(calloc(size_t(std::max(size, 1)), 1));
}

}

vncBuffer::vncBuffer() = default;

vncBuffer::~vncBuffer()
{
    // m_screen is freed only when it was allocated here; the desktop's bitmap is left to the
    // desktop.
    if (m_ownScreenCopy) {
        free(m_screen);
    }
    free(m_frame);
    free(m_cache);
    free(m_scaled);
}

BOOL vncBuffer::SetDesktop(vncDesktop* desktop)
{
    m_desktop = desktop;
    return CheckBuffer();
}

int vncBuffer::BytesPerPixel() const
{
    // Rounds down but never below 1: 8 bits give 1, 32 give 4, and 4 bits also give 1.
    return std::max(1, int(m_screenInfo.format.bitsPerPixel) / 8);
}

BOOL vncBuffer::CheckBuffer()
{
    if (m_desktop == nullptr) {
        return TRUE;
    }
    // The format and size are read again on every call, so a mode change is seen at the next call.
    m_desktop->CopyScreenInfo(&m_screenInfo);
    m_bytesPerRow = uint32_t(m_screenInfo.framebufferWidth) * m_screenInfo.format.bitsPerPixel / 8;
    const int size = m_desktop->FrameBufferBytes();

    // Buffers are rebuilt unless the size is unchanged and the screen copy is already owned; while
    // the desktop bitmap is in use they are rebound on every call, so a new bitmap address is
    // taken up.
    if (!(m_frameSize == size && m_ownScreenCopy)) {
        RecursiveMutexLock locker(m_bufferLock);
        vnclog(9, CheckBufferSignature, "request local buffer[%d]\n", size);
        if (m_ownScreenCopy) {
            free(m_screen);
        }
        free(m_cache);
        m_cache = nullptr;
        // The desktop's bitmap is used directly when it exists; m_screenBytes records its own
        // size, which can differ from the frame size.
        m_screen = m_desktop->m_dibBits;
        if (m_screen != nullptr) {
            m_ownScreenCopy = 0;
            m_screenBytes = m_desktop->m_dibBytes;
            vnclog(9, CheckBufferSignature, "fast blits detected - using DIBsection buffer\n");
        } else {
            m_ownScreenCopy = 1;
            m_screen = allocateFrame(size);
            m_screenBytes = size_t(std::max(size, 0));
        }
        // m_frame survives a rebind of the same size, keeping the pixels it last compared.
        if (m_frameSize != size) {
            free(m_frame);
            m_frame = allocateFrame(size);
            m_frameSize = size;
        }
        if (m_cacheEnabled) {
            m_cache = allocateFrame(size);
            // A new cache holds no valid pixels, so it is spoiled and the cursor is marked for
            // resending.
            m_cursorResend = 1;
            SpoilCache(rfb::Rect(0, 0, m_screenInfo.framebufferWidth, m_screenInfo.framebufferHeight));
        }
        // The working copy is made when a scale or grey first needs it (ScaledBuffer), and then
        // follows the frame's size.
        if (m_scaled != nullptr && m_scaledSize != size) {
            free(m_scaled);
            m_scaled = allocateFrame(size);
            m_scaledSize = size;
        }
    }
    vnclog(9, CheckBufferSignature, "local buffer=%d\n", m_frameSize);
    return TRUE;
}

uint8_t* vncBuffer::ScaledBuffer()
{
    RecursiveMutexLock locker(m_bufferLock);
    // Allocated on first need, under the same lock CheckBuffer holds when it reallocates this
    // buffer.
    if (m_scaled == nullptr && m_frameSize > 0) {
        m_scaled = allocateFrame(m_frameSize);
        m_scaledSize = m_frameSize;
    }
    return m_scaled;
}

bool vncBuffer::GreyApplies() const
{
    const auto& format = m_screenInfo.format;
    return m_greyScale && (format.redMax ^ format.greenMax ^ format.blueMax) == 255;
}

bool vncBuffer::ComparesWorkingCopy() const
{
    // Grey asked of a format it does not apply to writes no working copy: comparing that one
    // would send a picture frozen at black.
    return m_scale > 1 || GreyApplies();
}

void vncBuffer::BindBuffers()
{
    // The desktop's memory may be another of the same address (an engine's frame made again).
    if (m_desktop != nullptr &&
        (m_screen != m_desktop->m_dibBits || (!m_ownScreenCopy && m_screenBytes != m_desktop->m_dibBytes))) {
        // Rebinding rereads the format and may reallocate every buffer.
        CheckBuffer();
    }
}

int vncBuffer::ScreenRows() const
{
    // The screen buffer can be shorter than the height says; width 100 at 32 bits is 400 bytes per
    // row, so a 40000-byte bitmap gives 100 rows even if the height is 120.
    return m_bytesPerRow == 0 ? 0 : int(std::min<size_t>(m_screenInfo.framebufferHeight, m_screenBytes / m_bytesPerRow));
}

int vncBuffer::RowsInBuffers(bool workingCopy) const
{
    if (m_bytesPerRow == 0) {
        return 0;
    }
    // The cache, where there is one, is as large as the frame.
    const size_t bytes = std::min(workingCopy ? size_t(std::max(m_scaledSize, 0)) : m_screenBytes,
                                  size_t(std::max(m_frameSize, 0)));
    // Rows that both the compared source and m_frame can hold.
    return int(std::min<size_t>(m_screenInfo.framebufferHeight, bytes / m_bytesPerRow));
}

BOOL vncBuffer::SetScale(int scale)
{
    // Scales below 1 become 1, which also keeps the divisions by m_scale elsewhere off zero.
    m_scale = std::max(scale, 1);
    CheckBuffer();
    if (m_scaled) {
        // Both are zeroed, so the next compare reports every non-zero pixel as changed.
        memset(m_scaled, 0, size_t(m_scaledSize));
    }
    if (m_frame) {
        memset(m_frame, 0, size_t(m_frameSize));
    }
    return TRUE;
}

void vncBuffer::SpoilCache(const rfb::Rect& rect)
{
    if (m_cache == nullptr) {
        return;
    }
    const int bpp = BytesPerPixel();
    const int height = m_screenInfo.framebufferHeight;
    const int width = m_screenInfo.framebufferWidth;
    // The rectangle is clipped to the frame before anything is written.
    const int left = std::clamp(rect.left, 0, width);
    const int right = std::clamp(rect.right, 0, width);
    for (int y = std::max(rect.top, 0), n = 0; y < std::min(rect.bottom, height); ++y, ++n) {
        if (right > left) {
            // Each row is filled with n % 255, n counting rows from the clipped top, so the first
            // three rows get bytes 0, 1 and 2.
            memset(m_cache + size_t(y) * m_bytesPerRow + size_t(left) * bpp, n % 255, size_t(right - left) * bpp);
        }
    }
}

void vncBuffer::EnableCache(int on)
{
    RecursiveMutexLock locker(m_bufferLock);
    m_cacheEnabled = on;
    // Turning the cache off keeps the allocation; CheckRect and the other cache users ignore it
    // while m_cacheEnabled is zero.
    if (on && m_frameSize > 0) {
        free(m_cache);
        m_cache = allocateFrame(m_frameSize);
        m_cursorResend = 1;
        SpoilCache(rfb::Rect(0, 0, m_screenInfo.framebufferWidth, m_screenInfo.framebufferHeight));
    }
}

void vncBuffer::ClearCache()
{
    m_cursorResend = 1;
    // The cursor is marked for resending even when there is no cache to spoil.
    if (m_cacheEnabled && m_cache) {
        RecursiveMutexLock locker(m_bufferLock);
        SpoilCache(rfb::Rect(0, 0, m_screenInfo.framebufferWidth, m_screenInfo.framebufferHeight));
    }
}

void vncBuffer::ClearCacheRect(const rfb::Rect& rect)
{
    RecursiveMutexLock locker(m_bufferLock);
    if (m_cacheEnabled && m_cache) {
        SpoilCache(rect);
    }
}

BOOL vncBuffer::SetCompareSlices(int slices)
{
    m_compareSlices = std::max(slices, 1);
    // Restarting the phase makes the next compare begin at slice 0.
    m_slicePhase = 0;
    return TRUE;
}

int vncBuffer::TakeCursorResend()
{
    // Returns the flag and clears it, so each request is reported once.
    const int value = m_cursorResend;
    m_cursorResend = 0;
    return value;
}

void vncBuffer::InvalidateFrame()
{
    if (m_frame == nullptr) {
        return;
    }
    const size_t rowBytes = size_t(m_screenInfo.framebufferWidth) * BytesPerPixel();
    for (int y = 0; y < m_screenInfo.framebufferHeight; ++y) {
        // Filled with 1 bytes, so a screen area of zero bytes differs from it at the next compare.
        memset(m_frame + size_t(y) * m_bytesPerRow, 1, rowBytes);
    }
}

rfb::Rect vncBuffer::GetScreenRect() const
{
    return m_desktop != nullptr ? m_desktop->GetCaptureSize() : rfb::Rect();
}

rfb::Rect vncBuffer::GetViewerRect() const
{
    rfb::Rect rect = GetScreenRect();
    // Integer division: a 1025-pixel-wide screen at scale 2 gives 512.
    rect.right /= m_scale;
    rect.bottom /= m_scale;
    return rect;
}

rfb::Rect vncBuffer::GetMouseRect() const
{
    return m_desktop != nullptr ? m_desktop->GetCursorRect() : rfb::Rect();
}

int vncBuffer::TakeCursorShapeChanged()
{
    const int value = m_cursorShapeChanged;
    m_cursorShapeChanged = 0;
    return value;
}

void vncBuffer::GrabMouse()
{
    if (m_desktop == nullptr) {
        return;
    }
    BindBuffers();
    m_desktop->DrawCursorIntoBitmap(m_screen, m_frameSize);
    rfb::Rect area = m_desktop->GetCursorRect();
    if (!area.is_empty()) {
        ScaleRect(area);
    }
}

void vncBuffer::GrabRegion(const rfb::Region2D& region, bool engine, bool blit)
{
    if (m_desktop == nullptr) {
        return;
    }
    // Only the capture area is grabbed.
    const rfb::Region2D clipped = region.intersect(rfb::Region2D(m_desktop->m_captureRect));
    rfb::RectVector rects;
    if (!clipped.get_rects(rects)) {
        return;
    }
    // Vertical runs: few, large grabs.
    rfb::Rect run;
    bool open = false;
    for (const auto& rect : rects) {
        if (rect.is_empty()) {
            continue;
        }
        // get_rects lists top to bottom, so a rectangle starting at or above the run's bottom
        // joins the run as its bounding box; a region made of [0,0,10,10] and [50,5,60,20] is
        // grabbed as [0,0,60,20].
        if (open && rect.top <= run.bottom) {
            run = rfb::Rect(std::min(run.left, rect.left), std::min(run.top, rect.top), std::max(run.right, rect.right),
                            std::max(run.bottom, rect.bottom));
            continue;
        }
        if (open) {
            GrabRect(run, engine, blit);
        }
        run = rect;
        open = true;
    }
    if (open) {
        GrabRect(run, engine, blit);
    }
}

void vncBuffer::GrabRect(const rfb::Rect& rect, bool engine, bool blit)
{
    BindBuffers();
    // With engine set, m_screen is not read from the desktop here; only greying or scaling runs.
    if (!engine && m_desktop != nullptr) {
        m_desktop->GrabScreenRect(rect, m_screen, m_frameSize, blit);
    }
    rfb::Rect area = rect;
    // Grey writes the working copy itself, so scaling is skipped when it applies.
    if (GreyRect(area)) {
        return;
    }
    ScaleRect(area);
}

uint32_t vncBuffer::GreyLevel(uint32_t red, uint32_t green, uint32_t blue)
{
    // Weighted channel sum mapped to eight grey steps; red=green=blue=40 gives 32*40=1280, below
    // 2080, so 0x303030.
    const uint32_t g = 11 * red + 16 * green + 5 * blue;
    static const uint32_t limits[] = {1056, 2080, 3104, 4128, 5152, 6176, 7200};
    static const uint32_t levels[] = {0x101010, 0x303030, 0x505050, 0x707070, 0x909090, 0xB0B0B0, 0xD0D0D0};
    for (int i = 0; i < 7; ++i) {
        if (g < limits[i]) {
            return levels[i];
        }
    }
    return 0xF0F0F0;
}

uint32_t vncBuffer::ReadPixel(const uint8_t* at) const
{
    uint32_t value = 0;
    // Only the pixel's bytes go into the low-addressed bytes of value, so the result follows host
    // byte order.
    memcpy(&value, at, size_t(BytesPerPixel()));
    return value;
}

void vncBuffer::WritePixel(uint8_t* at, uint32_t value) const
{
    memcpy(at, &value, size_t(BytesPerPixel()));
}

void vncBuffer::AlignToScale(rfb::Rect& rect) const
{
    const int s = m_scale;
    // Widens to whole scale blocks and then clips to the frame; at scale 1 the edges stay as they
    // are and are only clipped.
    rect.left -= rect.left % s;
    rect.top -= rect.top % s;
    rect.right = rect.right + s - rect.right % s - 1;
    rect.bottom = rect.bottom + s - rect.bottom % s - 1;
    // Never past the frame (the raised edges could point beyond it).
    rect.left = std::max(rect.left, 0);
    rect.top = std::max(rect.top, 0);
    rect.right = std::min<int32_t>(rect.right, m_screenInfo.framebufferWidth);
    rect.bottom = std::min<int32_t>(rect.bottom, m_screenInfo.framebufferHeight);
}

bool vncBuffer::GreyRect(rfb::Rect& rect)
{
    if (!GreyApplies()) {
        return false;
    }
    const auto& format = m_screenInfo.format;
    BindBuffers();
    uint8_t* scaled = ScaledBuffer();
    if (scaled == nullptr) {
        return false;
    }
    AlignToScale(rect);
    const int s = m_scale;
    const int bpp = BytesPerPixel();
    const int screenRows = ScreenRows();
    // Grey takes the top-left screen pixel of each s-by-s block without averaging; at scale 1
    // every pixel is converted.
    for (int y = rect.top / s; y < rect.bottom / s; ++y) {
        for (int x = rect.left / s; x < rect.right / s; ++x) {
            const int sx = x * s;
            const int sy = y * s;
            // Pixels past the width or past the rows present in m_screen are skipped.
            if (sx >= m_screenInfo.framebufferWidth || sy >= screenRows) {
                continue;
            }
            const uint32_t pixel = ReadPixel(m_screen + size_t(sy) * m_bytesPerRow + size_t(sx) * bpp);
            const uint32_t grey = GreyLevel((pixel >> format.redShift) & format.redMax, (pixel >> format.greenShift) & format.greenMax,
                                            (pixel >> format.blueShift) & format.blueMax);
            // Written at scaled coordinates with the full row stride, so the working copy has
            // m_frame's layout for CheckRect.
            WritePixel(scaled + size_t(y) * m_bytesPerRow + size_t(x) * bpp, grey);
        }
    }
    return true;
}

void vncBuffer::ScaleRect(rfb::Rect& rect)
{
    BindBuffers();
    const auto& format = m_screenInfo.format;
    const bool grey = GreyApplies();
    AlignToScale(rect);
    const int s = m_scale;
    const int bpp = BytesPerPixel();
    // At the screen's own scale the comparison reads the screen copy itself, an engine's live
    // frame too: it compares under the engine's lock, so the frame holds still while it reads,
    // and a snapshot of it would only cost one more frame of memory and a copy of every area.
    if (s == 1) {
        return;
    }
    uint8_t* scaled = ScaledBuffer();
    if (scaled == nullptr) {
        return;
    }
    const int screenRows = ScreenRows();
    for (int y = rect.top / s; y < rect.bottom / s; ++y) {
        for (int x = rect.left / s; x < rect.right / s; ++x) {
            const int sx = x * s;
            const int sy = y * s;
            // Blocks not wholly inside the width and the rows of m_screen are left unwritten.
            if (sx + s > m_screenInfo.framebufferWidth || sy + s > screenRows) {
                continue;
            }
            uint8_t* out = scaled + size_t(y) * m_bytesPerRow + size_t(x) * bpp;
            // Without true colour the block's first pixel is copied unaveraged; with grey the
            // block is left unwritten.
            if (!format.trueColour) {
                if (!grey) {
                    WritePixel(out, ReadPixel(m_screen + size_t(sy) * m_bytesPerRow + size_t(sx) * bpp));
                }
                continue;
            }
            uint32_t red = 0;
            uint32_t green = 0;
            uint32_t blue = 0;
            for (int j = 0; j < s; ++j) {
                for (int i = 0; i < s; ++i) {
                    const uint32_t pixel = ReadPixel(m_screen + size_t(sy + j) * m_bytesPerRow + size_t(sx + i) * bpp);
                    red += (pixel >> format.redShift) & format.redMax;
                    green += (pixel >> format.greenShift) & format.greenMax;
                    blue += (pixel >> format.blueShift) & format.blueMax;
                }
            }
            // Each channel is averaged over the s*s block; at scale 2, red values 10, 20, 30 and
            // 40 give 25.
            const uint32_t count = uint32_t(s * s);
            red /= count;
            green /= count;
            blue /= count;
            WritePixel(out, grey ? GreyLevel(red, green, blue)
                                 : (red << format.redShift) | (green << format.greenShift) | (blue << format.blueShift));
        }
    }
}

void vncBuffer::CheckRegion(rfb::Region2D& changed, rfb::Region2D& cached, const rfb::Region2D& region, bool full)
{
    BindBuffers();
    // Each pass starts one slice further than the one before: otherwise a pass whose rows advance
    // the phase by a multiple of 2 would compare the same few slices of a row for ever and
    // never see a change elsewhere in it.
    m_slicePhase = m_passCount++ % m_compareSlices;
    rfb::RectVector rects;
    if (region.get_rects(rects)) {
        for (const auto& rect : rects) {
            CheckRect(changed, cached, rect, full);
        }
    }
}

void vncBuffer::CheckRect(rfb::Region2D& changed, rfb::Region2D& cached, const rfb::Rect& rect, bool full)
{
    BindBuffers();
    RecursiveMutexLock locker(m_bufferLock);
    if (m_frame == nullptr || m_screen == nullptr) {
        return;
    }

    const int s = m_scale;
    const int bpp = BytesPerPixel();
    // Coordinates go to the compared buffer's scale after negatives are raised to 0.
    int left = std::max(rect.left, 0) / s;
    const int top = std::max(rect.top, 0) / s;
    const int right = std::min<int>(std::max(rect.right, 0) / s, m_screenInfo.framebufferWidth);
    int bottom = std::min<int>(std::max(rect.bottom, 0) / s, m_screenInfo.framebufferHeight);
    if (bpp < 4) {
        // left is rounded down to a multiple of 4 pixels at 1 byte per pixel and of 2 otherwise;
        // left 7 at 1 byte becomes 4.
        left -= left % (bpp == 1 ? 4 : 2);
    }
    if (left >= right || top >= bottom) {
        return;
    }

    // The working copy is compared when scaling or grey wrote it; otherwise the screen pixels
    // themselves are.
    const bool workingCopy = ComparesWorkingCopy();
    const uint8_t* source = workingCopy ? ScaledBuffer() : m_screen;
    if (source == nullptr) {
        return;
    }
    // Rows past what the source and m_frame hold are not compared.
    bottom = std::min(bottom, RowsInBuffers(workingCopy));
    if (top >= bottom) {
        return;
    }
    const int width = right - left;
    // Narrow rectangles use smaller square blocks: widths below 16 give 8, below 32 give 16,
    // others 32.
    const int blockSize = width < 16 ? 8 : (width < 32 ? 16 : 32);
    const bool smallBlocks = blockSize == 8;
    const bool useCache = m_cacheEnabled && m_cache != nullptr && !(m_desktop && m_desktop->m_anyUltra);

    for (int blockTop = top; blockTop < bottom; blockTop += blockSize) {
        const int blockBottom = std::min(blockTop + blockSize, bottom);
        for (int blockLeft = left; blockLeft < right; blockLeft += blockSize) {
            const int blockRight = std::min(blockLeft + blockSize, right);
            const size_t blockBytes = size_t(blockRight - blockLeft) * bpp;
            const size_t offsetX = size_t(blockLeft) * bpp;

            // Each row is compared over one slice; the slice rotates from row to row. A slice is
            // at least one pixel wide, so narrow blocks are compared too.
            size_t sliceLength = blockBytes / size_t(m_compareSlices);
            sliceLength = std::max(sliceLength, size_t(bpp));
            int firstDiffering = -1;
            // A full check without a cache takes each block as changed outright; otherwise rows
            // are compared slice by slice.
            if (!full || useCache) {
                for (int y = blockTop; y < blockBottom; ++y) {
                    // A 32-pixel block at 4 bytes is 128 bytes; with 4 slices each is 32 bytes,
                    // and phase 2 compares bytes 64 to 95 of the row.
                    const size_t start = (size_t(m_slicePhase) * sliceLength) % blockBytes;
                    // The last slice takes the bytes the division left over, or they would never
                    // be compared.
                    const size_t length = m_slicePhase == m_compareSlices - 1 ? blockBytes - start
                                                                               : std::min(sliceLength, blockBytes - start);
                    const size_t at = size_t(y) * m_bytesPerRow + offsetX + start;
                    if (memcmp(source + at, m_frame + at, length) != 0) {
                        firstDiffering = y;
                        break;
                    }
                    // Without a cache the phase does not advance after a block's last row, so the
                    // next block starts at that row's phase.
                    if (useCache || y + 1 < blockBottom) {
                        m_slicePhase = (m_slicePhase + 1) % m_compareSlices;
                    }
                }
            } else {
                firstDiffering = blockTop;
            }
            if (firstDiffering < 0) {
                continue;
            }

            // For 8-pixel blocks the area starts at the first differing row, because the rows
            // above matched on their slice; a full check without a cache reports the whole block.
            const int areaTop = (smallBlocks && !(full && !useCache)) ? firstDiffering : blockTop;
            const rfb::Rect area(blockLeft * s, areaTop * s, blockRight * s, blockBottom * s);
            // Without a cache m_frame takes the new pixels and the area is reported changed.
            if (!useCache) {
                for (int y = areaTop; y < blockBottom; ++y) {
                    const size_t at = size_t(y) * m_bytesPerRow + offsetX;
                    memcpy(m_frame + at, source + at, blockBytes);
                }
                changed.assign_union(rfb::Region2D(area));
                continue;
            }
            // An area whose new pixels all equal the cache is reported cached; row by row the
            // cache then takes m_frame's old pixels and m_frame the new ones, in that order.
            bool allMatched = true;
            for (int y = areaTop; y < blockBottom; ++y) {
                const size_t at = size_t(y) * m_bytesPerRow + offsetX;
                if (allMatched && memcmp(source + at, m_cache + at, blockBytes) != 0) {
                    allMatched = false;
                }
                memcpy(m_cache + at, m_frame + at, blockBytes);
                memcpy(m_frame + at, source + at, blockBytes);
            }
            (allMatched ? cached : changed).assign_union(rfb::Region2D(area));
        }
    }
}

void vncBuffer::MoveRect(const rfb::Rect& rect, const rfb::Point& delta)
{
    const int s = m_scale;
    // Screen coordinates are divided down to the frame's scale; the source is the destination
    // moved back by the displacement.
    const rfb::Rect dest(rect.left / s, rect.top / s, rect.right / s, rect.bottom / s);
    const rfb::Point d(delta.dx / s, delta.dy / s);
    const rfb::Rect src(dest.left - d.dx, dest.top - d.dy, dest.right - d.dx, dest.bottom - d.dy);
    {
        RecursiveMutexLock locker(m_bufferLock);
        if (m_cacheEnabled && m_cache) {
            // Both areas are spoiled in the cache, so neither is matched as cached afterwards.
            SpoilCache(src);
            SpoilCache(dest);
        }
    }
    if (m_frame == nullptr || dest.is_empty()) {
        return;
    }
    const int width = m_screenInfo.framebufferWidth;
    const int height = m_screenInfo.framebufferHeight;
    // Both areas must lie inside the frame.
    if (src.left < 0 || src.top < 0 || dest.left < 0 || dest.top < 0 || src.right > width || dest.right > width ||
        src.bottom > height || dest.bottom > height) {
        return;
    }
    const int bpp = BytesPerPixel();
    const size_t rowBytes = size_t(dest.width()) * bpp;
    const auto moveRow = [&](int y) {
        memmove(m_frame + size_t(dest.top + y) * m_bytesPerRow + size_t(dest.left) * bpp,
                m_frame + size_t(src.top + y) * m_bytesPerRow + size_t(src.left) * bpp, rowBytes);
    };
    // memmove copes with overlap within a row; for overlap between rows, a move up runs from the
    // top and a move down from the bottom, so no source row is overwritten before it is moved.
    if (dest.top < src.top) {
        for (int y = 0; y < dest.height(); ++y) {
            moveRow(y);
        }
    } else {
        for (int y = dest.height() - 1; y >= 0; --y) {
            moveRow(y);
        }
    }
}
