/*
 * Copies screen areas from the captured bitmap into caller buffers, draws the mouse cursor into
 * that bitmap, reports moves of the foreground window as copied areas, and probes a sparse grid of
 * pixels to find changed parts of the screen. The pixel helpers convert between 0xRRGGBB and the
 * server's pixel format, and BlendCursor uses them for both the live cursor and the cursor shape
 * sent to clients. Every routine works on m_dibBits with the stride m_bytesPerRow. m_captureOrigin
 * maps screen coordinates to bitmap coordinates and back. SampleGrid needs m_dibBits to be set,
 * and it moves m_gridPhase forward across calls, so that successive calls probe different points.
 */
#include <algorithm>
#include <cstring>
#include <thread>

#include "../server/TesselSrvAppMain.h"
#include "../server/VNCLog.h"
#include "vncDesktop.h"

namespace
{

// The size the system gives cursors.
constexpr int CursorSize = 32;

// Tag passed to vnclog, so that desktop-selection messages carry this method's name.
constexpr char InitDesktopSignature[] = "BOOL vncDesktop::InitDesktop()";

// Takes the larger left and top and the smaller right and bottom; when the rects do not overlap,
// the result is inverted, and callers screen it out with is_empty.
rfb::Rect intersect(const rfb::Rect& a, const rfb::Rect& b)
{
    return rfb::Rect(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                     std::min(a.bottom, b.bottom));
}

// Turns width and height into exclusive right and bottom edges: QRect(10, 20, 30, 40) becomes (10,
// 20, 40, 60).
rfb::Rect fromQRect(const QRect& rect)
{
    return rfb::Rect(rect.x(), rect.y(), rect.x() + rect.width(), rect.y() + rect.height());
}

// Shifts all four edges by the same amount; callers pass the capture origin, or its negative, to
// map between screen and bitmap coordinates.
rfb::Rect moved(const rfb::Rect& rect, int dx, int dy)
{
    return rfb::Rect(rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy);
}

}

BOOL vncDesktop::InitDesktop()
{
    // A desktop is selected only when no input desktop is selected yet; otherwise the call
    // succeeds without doing anything.
    if (InputDesktopSelected() == 0) {
        vnclog(9, InitDesktopSignature, "InitDesktop...\n");
        return desktopSelector::SelectDesktop(nullptr, &m_inputDesktop);
    }
    return TRUE;
}

// Maps 0xRRGGBB to a server pixel value. In true colour, each 8-bit channel is scaled to the
// channel's maximum with rounding: red 128 with redMax 31 gives (3968 + 127) / 255 = 16, and that
// value is then shifted into place.
uint32_t vncDesktop::LocalPixel(uint32_t rgb) const
{
    const auto& format = m_serverInit.format;
    const uint32_t red = (rgb >> 16) & 0xFF;
    const uint32_t green = (rgb >> 8) & 0xFF;
    const uint32_t blue = rgb & 0xFF;
    if (format.trueColour) {
        return ((red * format.redMax + 127) / 255) << format.redShift |
               ((green * format.greenMax + 127) / 255) << format.greenShift |
               ((blue * format.blueMax + 127) / 255) << format.blueShift;
    }
    // A palette format: the nearest colour of the palette.
    uint32_t best = 0;
    // Starting at the largest value lets palette entry 0 always become the first candidate; a
    // later entry must be strictly nearer to replace it, so ties keep the lower index.
    uint32_t bestDistance = UINT32_MAX;
    for (uint32_t index = 0; index < 256; ++index) {
        const uint32_t colour = m_bitmapInfo.colours[index];
        const int dr = int((colour >> 16) & 0xFF) - int(red);
        const int dg = int((colour >> 8) & 0xFF) - int(green);
        const int db = int(colour & 0xFF) - int(blue);
        // Squared distance across the three channels; its largest value, 3 * 255 * 255 = 195075,
        // fits in 32 bits.
        const auto distance = uint32_t(dr * dr + dg * dg + db * db);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = index;
            // An exact match cannot be beaten, so the search of the 256 entries stops there.
            if (distance == 0) {
                break;
            }
        }
    }
    return best;
}

// Reads one pixel in the server format and returns it as 0xRRGGBB. memcpy reads 4, 2 or 1 bytes in
// host order without needing alignment.
uint32_t vncDesktop::PixelRgb(const uint8_t* at) const
{
    const auto& format = m_serverInit.format;
    uint32_t value = 0;
    switch (format.bitsPerPixel) {
    case 32:
        memcpy(&value, at, 4);
        break;
    case 16: {
        uint16_t pixel = 0;
        memcpy(&pixel, at, 2);
        value = pixel;
        break;
    }
    default:
        value = *at;
        break;
    }
    if (!format.trueColour) {
        // In palette mode, the low byte indexes the colour table.
        return m_bitmapInfo.colours[value & 0xFF] & 0xFFFFFF;
    }
    const auto channel = [value](uint32_t shift, uint32_t maximum) {
        // Scales a channel back to the range 0..255: the value 16 with a maximum of 31 gives 16 *
        // 255 / 31 = 131. A maximum of zero yields 0, so there is no division by zero.
        return maximum == 0 ? 0u : ((value >> shift) & maximum) * 255u / maximum;
    };
    return channel(format.redShift, format.redMax) << 16 | channel(format.greenShift, format.greenMax) << 8 |
           channel(format.blueShift, format.blueMax);
}

void vncDesktop::WriteLocalPixel(uint8_t* at, uint32_t value) const
{
    // The width comes from the bitmap header, not from the server format that LocalPixel and
    // PixelRgb read; any count other than 32 or 16 writes a single byte.
    switch (m_bitmapInfo.header.bitCount) {
    case 32:
        memcpy(at, &value, 4);
        break;
    case 16: {
        const auto pixel = uint16_t(value);
        memcpy(at, &pixel, 2);
        break;
    }
    default:
        *at = uint8_t(value);
        break;
    }
}

// Draws a 32-bit ARGB cursor image with its top-left at (x, y) into a bits buffer of width by
// height pixels. Pixels that fall outside the buffer are clipped one by one.
void vncDesktop::BlendCursor(const standin::screen::CursorImage& image, uint8_t* bits, int rowBytes, int width,
                             int height, int x, int y) const
{
    const int bytesPerPixel = m_bitmapInfo.header.bitCount / 8;
    for (int row = 0; row < image.height; ++row) {
        const int ty = y + row;
        if (ty < 0 || ty >= height) {
            continue;
        }
        for (int column = 0; column < image.width; ++column) {
            const int tx = x + column;
            if (tx < 0 || tx >= width) {
                continue;
            }
            const uint32_t source = image.pixels[row * image.width + column];
            const uint32_t alpha = source >> 24;
            // Pixels that are fully transparent and black leave the screen untouched. A pixel with
            // zero alpha but some colour goes through the branch below and is added onto the
            // screen colour.
            if (alpha == 0 && (source & 0xFFFFFF) == 0) {
                continue;
            }
            // qsizetype keeps the byte offset from overflowing int on large bitmaps.
            uint8_t* at = bits + qsizetype(ty) * rowBytes + qsizetype(tx) * bytesPerPixel;
            uint32_t result = source & 0xFFFFFF;
            if (alpha != 255) {
                // Premultiplied colours: the screen shows through by what the cursor leaves.
                const uint32_t under = PixelRgb(at);
                result = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    // Example: alpha 128, cursor channel 64, screen channel 200 gives 64 + 200 *
                    // 127 / 255 = 163. The sum is capped at 255.
                    const uint32_t value =
                        std::min(255u, ((source >> shift) & 0xFF) + ((under >> shift) & 0xFF) * (255 - alpha) / 255);
                    result |= value << shift;
                }
            }
            WriteLocalPixel(at, LocalPixel(result));
        }
    }
}

// Copies the area, clipped to the framebuffer, row by row from m_dibBits into the buffer at the
// same offsets, so the buffer must have the bitmap's stride and size. When the buffer is the
// bitmap itself, there is nothing to copy.
void vncDesktop::CopyRectToBuffer(const rfb::Rect& area, uint8_t* buffer)
{
    if (buffer == nullptr || m_dibBits == nullptr || buffer == m_dibBits) {
        return;
    }
    const rfb::Rect part = intersect(area, rfb::Rect(0, 0, m_serverInit.framebufferWidth, m_serverInit.framebufferHeight));
    if (part.is_empty()) {
        return;
    }
    // sizeImage is set to the byte size of the clipped rows' full stride, not to the size of the
    // whole frame.
    m_bitmapInfo.header.sizeImage = uint32_t(m_bytesPerRow * part.height());
    const int bytesPerPixel = m_serverInit.format.bitsPerPixel / 8;
    for (int row = part.top; row < part.bottom; ++row) {
        // Example: row 5, left 10, 4 bytes per pixel: offset 5 * m_bytesPerRow + 40, and width * 4
        // bytes are copied.
        const size_t offset = size_t(row) * size_t(m_bytesPerRow) + size_t(part.left) * size_t(bytesPerPixel);
        memcpy(buffer + offset, m_dibBits + offset, size_t(part.width()) * size_t(bytesPerPixel));
    }
}

void vncDesktop::GrabScreenRect(const rfb::Rect& area, uint8_t* buffer, int, bool blit)
{
    // With blit set, the bitmap is captured again first; if that capture fails, the buffer keeps
    // its old contents.
    if (blit && !CaptureScreen(area)) {
        return;
    }
    CopyRectToBuffer(area, buffer);
}

// Blends the current cursor into m_dibBits, then copies the cursor's area into the buffer. This
// happens only when a cursor handle and a bitmap exist and the pointer lies inside the captured
// screen area.
void vncDesktop::DrawCursorIntoBitmap(uint8_t* buffer, int)
{
    if (m_cursor == 0 || m_dibBits == nullptr) {
        return;
    }
    const auto position = standin::screen::cursorPosition();
    if (!position) {
        return;
    }
    // m_captureRect is in bitmap coordinates; adding the origin compares it in the same screen
    // coordinates that cursorPosition uses.
    const rfb::Rect screenCapture = moved(m_captureRect, m_captureOrigin.dx, m_captureOrigin.dy);
    if (position->x() < screenCapture.left || position->x() >= screenCapture.right ||
        position->y() < screenCapture.top || position->y() >= screenCapture.bottom) {
        return;
    }
    const int width = m_bitmapRect.right;
    const int height = m_bitmapRect.bottom;
    if (const auto image = standin::screen::cursorImage(m_cursor)) {
        // Top-left corner of the image in bitmap coordinates: the pointer at screen x 1930 with
        // hotX 0 and origin dx 1920 gives px 10.
        const int px = position->x() - image->hotX - m_captureOrigin.dx;
        const int py = position->y() - image->hotY - m_captureOrigin.dy;
        // The strict comparisons leave the cursor undrawn when its corner lies on the first row or
        // column of the bitmap, or before them.
        if (m_bitmapRect.left < px && m_bitmapRect.top < py && px < width && py < height) {
            // A cursor larger than the system size keeps all of its pixels inside the area that
            // is grabbed again next time.
            m_cursorRect = rfb::Rect(px, py, std::min(width, px + std::max(CursorSize, image->width)),
                                     std::min(height, py + std::max(CursorSize, image->height)));
            BlendCursor(*image, m_dibBits, m_bytesPerRow, width, height, px, py);
        } else {
            // A stored rect that touches or passes the bitmap's edges is replaced by a 16 by 16
            // rect at the origin. Nothing is copied on this path.
            if (m_cursorRect.left <= m_bitmapRect.left || m_cursorRect.top <= m_bitmapRect.top ||
                width <= m_cursorRect.right || height <= m_cursorRect.bottom) {
                m_cursorRect = rfb::Rect(0, 0, 16, 16);
            }
            return;
        }
    }
    // This step is also reached when no image is available for the handle; the previous
    // m_cursorRect is then copied unchanged.
    if (!m_cursorRect.is_empty()) {
        CopyRectToBuffer(m_cursorRect, buffer);
    }
}

// Renders a cursor handle into a buffer of width by height pixels in the bitmap's pixel size, over
// a black or magenta background. The function holds m_bitmapLock while reading the format. It
// fails on a null buffer, a non-positive size, a depth other than 8, 16 or 32, or a handle with no
// image.
bool vncDesktop::GetRichCursorData(uint8_t* buffer, HCURSOR cursor, int width, int height, int magentaBackground)
{
    RecursiveMutexLock locker(m_bitmapLock);
    const int bitCount = m_bitmapInfo.header.bitCount;
    if (buffer == nullptr || width <= 0 || height <= 0 || (bitCount != 8 && bitCount != 16 && bitCount != 32)) {
        return false;
    }
    const auto image = standin::screen::cursorImage(cursor);
    if (!image) {
        return false;
    }
    const int bytesPerPixel = bitCount / 8;
    // Rows are padded to 4 bytes: a width of 5 at 16 bits gives 10 bytes, rounded up to 12.
    const int rowBytes = (width * bytesPerPixel + 3) & ~3;
    memset(buffer, 0, size_t(rowBytes) * size_t(height));
    const uint32_t background = LocalPixel(magentaBackground ? 0xFF00FF : 0x000000);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            WriteLocalPixel(buffer + qsizetype(y) * rowBytes + qsizetype(x) * bytesPerPixel, background);
        }
    }
    // The image is placed at (0, 0), so the hotspot does not move it; parts wider or taller than
    // the buffer are clipped.
    BlendCursor(*image, buffer, rowBytes, width, height, 0, 0);
    return true;
}

void vncDesktop::SetCursorHandle(HCURSOR cursor)
{
    // A nonzero handle becomes the current cursor, and the old one is kept in m_previousCursor. A
    // zero handle restores the default and leaves m_previousCursor as it was.
    if (cursor != 0) {
        m_previousCursor = m_cursor;
        m_cursor = cursor;
    } else {
        m_cursor = m_defaultCursor;
    }
}

// Follows the foreground window's rect, in bitmap coordinates, across calls. When the window's
// top-left corner moves, the window's area is reported to the tracker as copied by the move, and
// the function returns true.
bool vncDesktop::DetectWindowMove(rfb::UpdateTracker& tracker)
{
    const HWND window = standin::screen::foregroundWindow();
    const auto readRect = [&]() -> std::optional<rfb::Rect> {
        if (window == 0 || !standin::screen::windowVisible(window)) {
            return std::nullopt;
        }
        const auto rect = standin::screen::windowRect(window);
        if (!rect) {
            return std::nullopt;
        }
        return fromQRect(*rect);
    };
    // A different window only records its position as the new baseline; with no earlier position
    // for it, no move can be reported.
    if (window != m_lastForeground) {
        m_lastForeground = window;
        const auto rect = readRect();
        m_lastForegroundRect = rect ? moved(*rect, -m_captureOrigin.dx, -m_captureOrigin.dy) : rfb::Rect();
        return false;
    }
    const auto windowRect = readRect();
    if (!windowRect) {
        // A hidden or vanished window clears the baseline, so the next call only records a
        // position.
        m_lastForegroundRect = rfb::Rect();
        return false;
    }
    const rfb::Rect now = moved(*windowRect, -m_captureOrigin.dx, -m_captureOrigin.dy);
    // A window that reaches outside the captured area is not reported, and the baseline is not
    // updated, so the next move is measured from the older position.
    if (now.left < 0 || now.top < 0 || now.right < 0 || now.bottom < 0 ||
        std::max(now.left, now.right) > m_captureRect.right || std::max(now.top, now.bottom) > m_captureRect.bottom) {
        return false;
    }
    const rfb::Rect old = m_lastForegroundRect;
    m_lastForegroundRect = now;
    // Only motion of the top-left corner counts: resizing with the same corner is no move.
    if (windowRect->is_empty() || old.is_empty() || (now.left == old.left && now.top == old.top)) {
        return false;
    }
    // Example: old left 100 and top 100, now 130 and 90 gives a delta of (30, -10).
    const rfb::Point delta(now.left - old.left, now.top - old.top);
    const rfb::Rect bitmap(m_bitmapRect.left, m_bitmapRect.top, m_bitmapRect.right, m_bitmapRect.bottom);
    const rfb::Rect destination = intersect(now, bitmap);
    if (destination.is_empty()) {
        return false;
    }
    // The source is the destination shifted back by the delta and then clipped again: a
    // destination left of 130 with a delta of 30 gives a source left of 100.
    const rfb::Rect source = intersect(moved(destination, -delta.dx, -delta.dy), bitmap);
    if (source.left < 0 || source.top < 0 || source.right < 0 || source.bottom < 0 ||
        source.left > m_captureRect.right || source.right > m_captureRect.right || source.top > m_captureRect.bottom ||
        source.bottom > m_captureRect.bottom) {
        return false;
    }
    m_buffer.ClearCacheRect(source);
    // The target is rebuilt from the clipped source, so it can be smaller than the destination.
    const rfb::Rect target = moved(source, delta.dx, delta.dy);
    m_buffer.ClearCacheRect(target);
    if (target.is_empty()) {
        return false;
    }
    tracker.add_copied(rfb::Region2D(target), delta);
    return true;
}

GridSampler::GridSampler()
{
    const auto& os = OSVersion::instance();
    // Direct access, which means reading samples from the bitmap, is on only for the listed system
    // versions.
    directAccess = (os.windowsVista || os.windows7 || os.windows8OrNewer || os.windows10) ? 1 : 0;
}

BOOL GridSampler::Snapshot(const rfb::Rect& rect)
{
    // Without direct access, nothing is captured: samples are then read from the screen one pixel
    // at a time.
    if (!directAccess) {
        return TRUE;
    }
    snapshotRect = rect;
    return desktop != nullptr && desktop->CaptureScreen(rect) ? TRUE : FALSE;
}

// Probes one pixel per 32 by 32 cell of the frame and compares it with the value stored for that
// cell in the grid chosen by phase and set. Each changed sample adds regions to changed. The
// return value tells whether samples came from the bitmap.
bool vncDesktop::SampleGrid(rfb::Region2D& changed, const rfb::Rect& frame, int32_t set, bool restartPass)
{
    if (m_dibBits == nullptr) {
        return false;
    }
    if (restartPass || m_gridPhase == 0) {
        // The set of windows already added is emptied at the start of each cycle of eight phases,
        // or on a restart, so each window's rect is added at most once per cycle.
        m_sampledWindows.clear();
    }
    // Grids hold the positions of the frame they were filled for: another frame size fills them
    // anew, so no sample is ever read or written past what a grid holds.
    if (!m_lGridsList.empty() && frame != m_gridFrame) {
        m_lGridsList.clear();
    }
    if (m_lGridsList.empty()) {
        m_gridFrame = frame;
        m_lGridsList.assign(GridCount, {});
        for (auto& grid : m_lGridsList) {
            // One entry per 32-pixel cell in each direction.
            grid.reserve(size_t(std::max(0, frame.height() / 32)) * size_t(std::max(0, frame.width() / 32)));
        }
        m_desktopWindow = standin::screen::desktopWindow();
        // The desktop's icon list view ("Progman" / "SHELLDLL_DefView" / "FolderView") is a
        // Windows shell window; an X desktop has none, so icons get no special handling.
        m_folderView = 0;
        m_iconRegion.clear();
    }

    // The sampler is refreshed on every call, because the bitmap pointer and the origin can change
    // between calls.
    m_sampler.desktop = this;
    m_sampler.pixels = m_dibBits;
    m_sampler.bytesPerPixel = m_serverInit.format.bitsPerPixel / 8;
    m_sampler.bytesPerRow = m_bytesPerRow;
    m_sampler.originX = m_captureOrigin.dx;
    m_sampler.originY = m_captureOrigin.dy;
    m_sampler.captureBlt = OSVersion::CaptureAlphaBlending() ? 1 : 0;

    // The phase (0..7) plus 8 times the set clamped to 0..4 picks one of the grids: set 2 in phase
    // 3 uses grid 19.
    auto& grid = m_lGridsList[size_t(m_gridPhase + 8 * std::clamp(set, 0, 4))];
    const bool wasEmpty = grid.empty();
    // The result of the capture is ignored: a failed capture leaves the previous bitmap contents
    // to be sampled.
    m_sampler.Snapshot(frame);
    m_samplerChanged = 0;

    // The probe offset is 0..28 in steps of 4, so over eight phases it walks diagonally through
    // each cell: phase 3 starts at left + 12 and top + 12.
    const int k = 4 * m_gridPhase;
    size_t index = 0;
    for (int y = frame.top + k; y < frame.bottom - 1; y += 32) {
        // index counts the cells in the same order on every pass, so grid[index] stays tied to the
        // same probe point while the frame is unchanged.
        for (int x = frame.left + k; x < frame.right; x += 32, ++index) {
            uint32_t value = 0;
            if (m_sampler.directAccess) {
                memcpy(&value, m_sampler.pixels + qsizetype(y) * m_sampler.bytesPerRow + qsizetype(x) * m_sampler.bytesPerPixel,
                       size_t(m_sampler.bytesPerPixel));
            } else {
                // Without direct access the screen's own pixel is read.
                uint32_t pixel = 0;
                // A bitmap point becomes a screen point by adding the origin and subtracting the
                // offset of the all-monitors entry.
                standin::screen::grab(QRect(x + m_sampler.originX - m_monitors[AllMonitors].offsetx,
                                            y + m_sampler.originY - m_monitors[AllMonitors].offsety, 1, 1),
                                      reinterpret_cast<uchar*>(&pixel), 4);
                value = pixel;
            }
            // The first pass over an empty grid stores every sample and marks the whole frame as
            // changed.
            if (wasEmpty) {
                grid.push_back(value);
                changed.assign_union(rfb::Region2D(frame));
                continue;
            }
            if (index >= grid.size() || grid[index] == value) {
                continue;
            }
            m_samplerChanged = 1;
            grid[index] = value;
            // A point already inside the changed region needs no window lookup.
            if (changed.contains(x, y)) {
                continue;
            }
            const HWND window = standin::screen::windowFromPoint(QPoint(x + m_sampler.originX, y + m_sampler.originY));
            if (window != 0 && window == m_folderView) {
                if (m_iconRegion.contains(x, y)) {
                    changed.assign_union(m_iconRegion);
                } else {
                    const rfb::Rect square = intersect(rfb::Rect(x - 32, y - 32, x + 32, y + 32), m_captureRect);
                    if (!square.is_empty()) {
                        changed.assign_union(rfb::Region2D(square));
                    }
                }
            }
            // The first change seen inside a window other than the desktop adds that window's
            // whole rect, clipped to the captured area.
            if (window != m_desktopWindow && window != m_folderView && m_sampledWindows.count(window) == 0) {
                const auto rect = standin::screen::windowRect(window);
                if (!rect) {
                    continue;
                }
                const rfb::Rect area =
                    intersect(moved(fromQRect(*rect), -m_captureOrigin.dx, -m_captureOrigin.dy), m_captureRect);
                if (!area.is_empty()) {
                    changed.assign_union(rfb::Region2D(area));
                    m_sampledWindows.insert(window);
                }
            }
        }
    }

    if (m_samplerChanged) {
        m_samplerBackoff = 0;
    } else {
        // Each pass without a change adds 5 ms. The fifth such pass in a row sleeps 25 ms, and
        // later passes sleep longer, up to 1005 ms, because the cap of 1000 is applied after the
        // sleep. Any change resets the delay to 0.
        m_samplerBackoff += 5;
        if (m_samplerBackoff > 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_samplerBackoff));
            m_samplerBackoff = std::min(m_samplerBackoff, 1000);
        }
    }
    if (set == 0 || set == 4) {
        // Only sets 0 and 4 move the phase forward; calls for the other sets sample at the current
        // phase.
        m_gridPhase = (m_gridPhase + 1) % 8;
    }
    return m_sampler.directAccess != 0;
}
