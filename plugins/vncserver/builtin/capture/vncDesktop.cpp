/*
 * Builds the capture bitmap and the pixel format the viewers are told about from the screen's
 * format and the monitor table, then copies screen areas into that bitmap. SetupBitmap runs the
 * steps in a fixed order: InitBitmap reads the monitors, places the captured area and fills the
 * bitmap header; ThunkBitmapInfo widens depths the capture does not read; EnableOptimisedBlits
 * allocates the pixel memory; SetPixFormat, SetPixShifts and SetPalette derive the server-init
 * message from that header. Each later step reads what the earlier ones left in m_bitmapInfo,
 * m_bitmapRect and m_monitors, so the order matters. CaptureScreen, the clipboard call and the
 * size queries read this state afterwards.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../server/VNCLog.h"
#include "../server/vncServer.h"
#include "standin/Clipboard.h"
#include "standin/Desktop.h"
#include "standin/Screen.h"
#include "ScreenCapture.h"
#include "vncDesktop.h"

namespace
{

// Function labels passed to vnclog with each message of the matching set-up step.
constexpr char InitBitmapSignature[] = "DWORD vncDesktop::InitBitmap()";
constexpr char ThunkSignature[] = "BOOL vncDesktop::ThunkBitmapInfo()";
constexpr char BlitsSignature[] = "DWORD vncDesktop::EnableOptimisedBlits()";
constexpr char ShiftsSignature[] = "BOOL vncDesktop::SetPixShifts()";
constexpr char PaletteSignature[] = "BOOL vncDesktop::SetPalette()";

// Bytes of a bitmap of width × height pixels at bitCount bits, computed in 64 bits and made
// positive so a negative (top-down) height gives the same size: 1920 × -1080 × 32 / 8 = 8294400.
uint32_t imageSize(int32_t width, int32_t height, int bitCount)
{
    return uint32_t(std::llabs(int64_t(width) * height * bitCount / 8));
}

}

DWORD vncDesktop::SetupBitmap()
{
    if (const auto code = InitBitmap()) {
        return code;
    }
    // ThunkBitmapInfo returns TRUE in every case, so its result is not checked; it must still run
    // before EnableOptimisedBlits, which sizes the memory from the widened bit count.
    ThunkBitmapInfo();
    if (const auto code = EnableOptimisedBlits()) {
        return code;
    }
    if (const auto code = SetPixFormat()) {
        return code;
    }
    // SetPixShifts fails only for a true-colour format other than 16 or 32 bits; SetPalette
    // returns TRUE in every case.
    if (!SetPixShifts() || !SetPalette()) {
        return 11;
    }
    return 0;
}

DWORD vncDesktop::InitBitmap()
{
    const auto format = standin::screen::format();
    if (!format) {
        vnclog(5, InitBitmapSignature, "Failed m_rootdc \n");
        return 6;
    }
    // m_captureAllMonitors is cleared here and raised below only when several monitors are
    // captured; SetCaptureArea reads it to choose the capture origin.
    m_haveScreen = true;
    m_captureAllMonitors = false;

    // All monitors when the viewers want them and there are several, else the primary one. A
    // running engine's frame was made for the table as it is (InitVideoDriver): read again, it
    // could describe a screen that changed its size since, and the bitmap would not fit the frame.
    // Such a change is a display change of its own, which sets the capture up again.
    if (m_videodriver == nullptr || m_videodriver->changeList == nullptr) {
        EnumerateMonitors();
    }
    // The buffer's multi-monitor setting at this set-up is recorded; capturing all needs it and at
    // least two monitors.
    m_multiMonitorSeen = m_buffer.IsMultiMonitor();
    const auto& all = m_monitors[AllMonitors];
    bool placed = false;
    if (m_multiMonitorSeen && m_monitorCount >= 2) {
        m_captureAllMonitors = true;
        m_appliedMonitor = AllMonitors;
        m_selectedMonitor = AllMonitors;
        if (m_videodriver == nullptr) {
            SetCaptureArea(0, 0, all.width, all.height);
            placed = true;
        }
    }
    // Cases traced: several monitors without an engine place the area at (0, 0) with the virtual
    // screen's size; an engine with a change list places it at the virtual screen's corner; an
    // engine without one raises the hook switch and a pending hook request and, like every other
    // case, takes the default below: the virtual screen when capturing all, else the primary
    // monitor's size.
    if (!placed && m_videodriver != nullptr) {
        if (m_videodriver->changeList != nullptr) {
            SetCaptureArea(all.offsetx, all.offsety, all.width, all.height);
            placed = true;
        } else {
            m_hookswitch = 1;
            m_hookRequestPending = 1;
        }
    }
    if (!placed) {
        if (m_captureAllMonitors) {
            SetCaptureArea(0, 0, all.width, all.height);
        } else {
            SetCaptureArea(0, 0, m_monitors[0].width, m_monitors[0].height);
        }
    }
    // SetCaptureArea stores its last two arguments as the rectangle's right and bottom, so those
    // edges give the bitmap's size.
    const int width = m_bitmapRect.right;
    const int height = m_bitmapRect.bottom;
    vnclog(9, InitBitmapSignature, "bitmap dimensions are %d x %d\n", width, height);

    m_trueColour = 0;
    memset(&m_bitmapInfo, 0, sizeof(m_bitmapInfo));
    auto& header = m_bitmapInfo.header;
    // 40 is the byte size of BitmapInfo::Header.
    header.size = 40;
    header.planes = 1;
    header.bitCount = uint16_t(format->bitsPerPixel);
    header.compression = BitmapInfo::Rgb;
    // 16-bit true colour other than 5-5-5 (the masks Rgb stands for, see SetPixShifts) carries its
    // masks as bit fields: 5-6-5 with 0xF800/0x07E0/0x001F does, 0x7C00/0x03E0/0x001F does not.
    if (format->trueColour && format->bitsPerPixel == 16 &&
        !(format->redMask == 0x7C00 && format->greenMask == 0x03E0 && format->blueMask == 0x001F)) {
        header.compression = BitmapInfo::BitFields;
        m_bitmapInfo.colours[0] = format->redMask;
        m_bitmapInfo.colours[1] = format->greenMask;
        m_bitmapInfo.colours[2] = format->blueMask;
    }
    if (!format->trueColour) {
        // clrUsed keeps the palette's full size, but at most 256 colours are copied.
        header.clrUsed = uint32_t(format->palette.size());
        for (int i = 0; i < format->palette.size() && i < 256; ++i) {
            m_bitmapInfo.colours[i] = format->palette[i];
        }
    }
    vnclog(9, InitBitmapSignature, "got bitmap format\n");

    header.width = width;
    header.sizeImage = imageSize(width, height, header.bitCount);
    // A negative height makes the rows top-down; sizeImage is the same either way since imageSize
    // takes the absolute value.
    header.height = -std::abs(height);
    m_trueColour = format->trueColour ? 1 : 0;
    return 0;
}

BOOL vncDesktop::ThunkBitmapInfo()
{
    // 24-bit is stored as 32-bit, and 1- or 4-bit as 8-bit indexed with true colour cleared; other
    // depths pass unchanged. CaptureScreen only reads 8, 16 and 32 bits.
    auto& header = m_bitmapInfo.header;
    if (header.bitCount == 24) {
        header.planes = 1;
        header.bitCount = 32;
        header.compression = BitmapInfo::Rgb;
        header.sizeImage = imageSize(header.width, header.height, 32);
    } else if (header.bitCount == 1 || header.bitCount == 4) {
        vnclog(9, ThunkSignature, "DBG:used/bits/planes/comp/size = %d/%d/%d/%d/%d\n", int(header.clrUsed),
               int(header.bitCount), int(header.planes), int(header.compression), int(header.sizeImage));
        m_trueColour = 0;
        header.planes = 1;
        header.bitCount = 8;
        header.compression = BitmapInfo::Rgb;
        header.clrUsed = 0;
        header.clrImportant = 0;
        header.sizeImage = imageSize(header.width, header.height, 8);
    }
    return TRUE;
}

DWORD vncDesktop::EnableOptimisedBlits()
{
    vnclog(9, BlitsSignature, "attempting to enable DIBsection blits\n");
    const auto& header = m_bitmapInfo.header;
    // A zero size, from a zero width, height or bit count, fails with 12 before any memory is
    // touched.
    const auto size = imageSize(header.width, header.height, header.bitCount);
    if (size == 0) {
        vnclog(5, BlitsSignature, "failed to create memory bitmap(%d)\n", 0);
        return 12;
    }
    // m_dibBits and m_dibBytes are taken after assign because assign may move the vector's
    // storage, leaving a pointer taken earlier pointing at freed memory. The memory starts zeroed.
    m_dibSection.assign(size, 0);
    m_dibBits = m_dibSection.data();
    m_dibBytes = m_dibSection.size();
    vnclog(9, BlitsSignature, "enabled fast DIBsection blits OK\n");
    return 0;
}

DWORD vncDesktop::SetPixFormat()
{
    auto& format = m_serverInit.format;
    format.bigEndian = 0;
    format.trueColour = uint8_t(m_trueColour);
    // The width is the right edge less the left one clamped at 0: Rect(0, 0, 1920, 1080) gives
    // 1920 × 1080, and a negative left counts as 0. Both are cut to 16 bits as the message holds
    // them.
    m_serverInit.framebufferWidth = uint16_t(uint16_t(m_bitmapRect.right) - std::max(m_bitmapRect.left, 0));
    m_serverInit.framebufferHeight = uint16_t(uint16_t(m_bitmapRect.bottom) - std::max(m_bitmapRect.top, 0));
    format.bitsPerPixel = uint8_t(m_bitmapInfo.header.bitCount);
    // 32 bits per pixel carries 24 bits of colour; other depths use every bit.
    format.depth = format.bitsPerPixel == 32 ? 24 : format.bitsPerPixel;
    // For example 32 × 1920 / 8 = 7680 bytes per row.
    m_bytesPerRow = format.bitsPerPixel * m_serverInit.framebufferWidth / 8;
    return 0;
}

BOOL vncDesktop::SetPixShifts()
{
    const auto& header = m_bitmapInfo.header;
    uint32_t masks[3] = {};
    // Masks come from the bit fields, else the Rgb defaults: 5-5-5 for 16 bits and 8-8-8 for 32.
    // Other depths need no shifts: indexed ones succeed, true-colour ones fail.
    if (header.compression == BitmapInfo::BitFields && (header.bitCount == 16 || header.bitCount == 32)) {
        masks[0] = m_bitmapInfo.colours[0];
        masks[1] = m_bitmapInfo.colours[1];
        masks[2] = m_bitmapInfo.colours[2];
    } else if (header.bitCount == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    } else if (header.bitCount == 32) {
        masks[0] = 0xFF0000;
        masks[1] = 0x00FF00;
        masks[2] = 0x0000FF;
    } else {
        if (m_trueColour) {
            vnclog(5, ShiftsSignature, "unsupported truecolour pixel format for setpixshifts\n");
            return FALSE;
        }
        return TRUE;
    }

    uint8_t shifts[3] = {};
    uint16_t maxima[3] = {};
    // Each mask is shifted right past its trailing zero bits; the count is the shift and what
    // remains the maximum: 0xF800 gives shift 11 and maximum 31, 0xFF0000 gives 16 and 255.
    for (int i = 0; i < 3; ++i) {
        uint32_t mask = masks[i];
        uint8_t shift = 0;
        // A mask without bits has no shift; it gives a maximum of 0.
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        shifts[i] = shift;
        maxima[i] = uint16_t(mask);
    }
    auto& format = m_serverInit.format;
    format.redShift = shifts[0];
    format.greenShift = shifts[1];
    format.blueShift = shifts[2];
    format.redMax = maxima[0];
    format.greenMax = maxima[1];
    format.blueMax = maxima[2];
    return TRUE;
}

BOOL vncDesktop::SetPalette()
{
    // A true-colour display has no palette; that is logged and still counts as success.
    if (m_trueColour) {
        vnclog(5, PaletteSignature, "no palette data for truecolour display\n");
        return TRUE;
    }
    // The colours the screen shows now (they change when another colormap is installed); when it
    // gives none, those the bitmap was made with. The entries beyond come from the index bits.
    const auto format = standin::screen::format();
    const bool fresh = format && !format->palette.isEmpty();
    const uint32_t entries = fresh ? uint32_t(std::min<qsizetype>(format->palette.size(), 256))
                                   : std::min<uint32_t>(m_bitmapInfo.header.clrUsed, 256);
    vnclog(5, PaletteSignature, "framebuffer has %u palette entries", entries);
    // Colours from the screen are masked to 0xRRGGBB; when the screen gives none, the entries
    // InitBitmap copied stay as they are.
    for (uint32_t index = 0; fresh && index < entries; ++index) {
        m_bitmapInfo.colours[index] = format->palette[qsizetype(index)] & 0xFFFFFF;
    }
    // Entries past the known ones take bits 0, 1 and 2 of their index as full red, green and blue:
    // index 5 gives 0xFF00FF, and the pattern repeats every 8 so index 8 is black.
    for (uint32_t index = entries; index < 256; ++index) {
        m_bitmapInfo.colours[index] = ((index & 1) ? 0xFF0000u : 0) | ((index & 2) ? 0x00FF00u : 0) |
                                      ((index & 4) ? 0x0000FFu : 0);
    }
    return TRUE;
}

void vncDesktop::EnumerateMonitors()
{
    // Only the count and the name map are cleared; slots of m_monitors not written below keep
    // earlier values.
    m_monitorCount = 0;
    m_monitorsByName.clear();

    const auto format = standin::screen::format();
    // 24-bit screens are counted as 32, as ThunkBitmapInfo stores them.
    const int32_t depth = format ? (format->bitsPerPixel == 24 ? 32 : format->bitsPerPixel) : 0;
    auto monitors = standin::desktop::monitors();
    if (monitors.isEmpty() && format) {
        // A screen without monitor information is one monitor.
        monitors.append({QStringLiteral("\\\\.\\DISPLAY1"), QRect(0, 0, format->width, format->height), true, {}});
    }
    // The first monitor marked primary, or the first in the list when none is.
    int primaryIndex = 0;
    for (int i = 0; i < monitors.size(); ++i) {
        if (monitors[i].primary) {
            primaryIndex = i;
            break;
        }
    }

    // Screen coordinates put the primary monitor's corner at (0, 0); a monitor left of it has a
    // negative x.
    const QPoint primaryCorner = monitors.isEmpty() ? QPoint() : monitors[primaryIndex].geometry.topLeft();
    // virtualScreen starts null, so the first monitor's geometry becomes the union; a 1920 × 1080
    // primary with a 1280 × 1024 monitor on its left gives x -1280, width 3200, height 1080.
    QRect virtualScreen;
    int next = 1;
    for (int i = 0; i < monitors.size(); ++i) {
        const auto geometry = monitors[i].geometry.translated(-primaryCorner);
        const MonitorEntry entry{geometry.width(), geometry.height(), depth, geometry.x(), geometry.y()};
        virtualScreen = virtualScreen.united(geometry);
        // Every monitor is counted and named, but slots only go up to 98, so later ones get no
        // slot. A repeated name keeps the last monitor.
        ++m_monitorCount;
        if (i == primaryIndex) {
            m_monitors[0] = entry;
        } else if (next < AllMonitors) {
            m_monitors[next++] = entry;
        }
        m_monitorsByName[monitors[i].name.toStdString()] = entry;
    }
    // Slot 99 is the virtual screen, with the primary's depth.
    m_monitors[AllMonitors] = {virtualScreen.width(), virtualScreen.height(), m_monitors[0].depth, virtualScreen.x(),
                               virtualScreen.y()};
    m_monitorsByName[AllMonitorsName] = m_monitors[AllMonitors];
}

void vncDesktop::SetCaptureArea(int32_t x, int32_t y, int32_t width, int32_t height)
{
    const auto& all = m_monitors[AllMonitors];
    // A zero width or height means the virtual screen's.
    if (width == 0) {
        width = all.width;
    }
    if (height == 0) {
        height = all.height;
    }
    // Capturing all, the origin is the virtual screen's corner; else the primary monitor's.
    m_captureOrigin = m_captureAllMonitors ? rfb::Point(all.offsetx, all.offsety)
                                           : rfb::Point(m_monitors[0].offsetx, m_monitors[0].offsety);
    // rfb::Rect takes left, top, right, bottom, so width and height become the right and bottom
    // edges.
    m_bitmapRect = rfb::Rect(x, y, width, height);
    m_monitorOffset = rfb::Point(x, y);
    m_captureRect = rfb::Rect(0, 0, width, height);
    if (m_videodriver != nullptr && m_selectedMonitor != AllMonitors) {
        // The engine's frame is the virtual screen; the capture rectangle cuts the monitor out.
        const auto& monitor = m_monitors[std::clamp(m_selectedMonitor, 0, AllMonitors)];
        m_captureOrigin = rfb::Point(monitor.offsetx, monitor.offsety);
        m_monitorOffset = rfb::Point(monitor.offsetx - all.offsetx, monitor.offsety - all.offsety);
        m_captureRect = rfb::Rect(monitor.offsetx - all.offsetx, monitor.offsety - all.offsety,
                                  monitor.offsetx + monitor.width - all.offsetx, monitor.offsety + monitor.height - all.offsety);
    }
}

rfb::Rect vncDesktop::GetCaptureSize()
{
    if (m_videodriver == nullptr) {
        // Without a capture engine the bitmap is the framebuffer.
        m_monitorOffset = rfb::Point(0, 0);
        return rfb::Rect(0, 0, m_serverInit.framebufferWidth, m_serverInit.framebufferHeight);
    }
    if (m_captureAllMonitors) {
        // The engine's frame covers the whole virtual screen, whatever the number of monitors.
        return rfb::Rect(0, 0, m_monitors[AllMonitors].width, m_monitors[AllMonitors].height);
    }
    // The selected index is clamped to the table's 0..99.
    const auto& monitor = m_monitors[std::clamp(m_selectedMonitor, 0, AllMonitors)];
    return rfb::Rect(0, 0, monitor.width, monitor.height);
}

bool vncDesktop::CaptureScreen(const rfb::Rect& area)
{
    const int bitCount = m_bitmapInfo.header.bitCount;
    // Only 8, 16 and 32 bits are read; a bitmap without memory reads nothing.
    if (m_dibBits == nullptr || (bitCount != 32 && bitCount != 16 && bitCount != 8)) {
        return false;
    }
    // The area is clipped to the bitmap: left, right and bottom to its edges, top to 0.
    const rfb::Rect part(std::max(area.left, m_bitmapRect.left), std::max(area.top, 0),
                         std::min(area.right, m_bitmapRect.right), std::min(area.bottom, m_bitmapRect.bottom));
    if (part.is_empty()) {
        return false;
    }
    const int bytesPerPixel = bitCount / 8;
    // Rows are header.width pixels long; the negative header height makes row 0 the top, so the
    // offset grows downward.
    const int stride = m_bitmapInfo.header.width * bytesPerPixel;
    auto* start = m_dibBits + qsizetype(part.top) * stride + qsizetype(part.left) * bytesPerPixel;
    // The display's own coordinates start at the virtual screen's corner.
    const auto& all = m_monitors[AllMonitors];
    // Bitmap coordinates become display ones by the capture origin less the virtual screen's
    // corner: capturing the primary with a monitor at x -1280 on its left shifts by (1280, 0).
    const QPoint displayOrigin(m_captureOrigin.dx - all.offsetx, m_captureOrigin.dy - all.offsety);
    const QRect displayArea = QRect(part.left, part.top, part.width(), part.height()).translated(displayOrigin);
    if (bitCount == 32) {
        return standin::screen::grab(displayArea, start, stride);
    }
    if (bitCount == 8) {
        return standin::screen::grabIndexed(displayArea, start, stride);
    }
    // 16-bit screens are grabbed as 32-bit into a temporary buffer, each row width × 4 bytes, then
    // every pixel is converted to the local format and written as 2 bytes.
    std::vector<uint32_t> rgb(size_t(part.width()) * size_t(part.height()));
    if (!standin::screen::grab(displayArea, reinterpret_cast<uchar*>(rgb.data()), part.width() * 4)) {
        return false;
    }
    for (int y = 0; y < part.height(); ++y) {
        for (int x = 0; x < part.width(); ++x) {
            WriteLocalPixel(start + qsizetype(y) * stride + x * 2, LocalPixel(rgb[size_t(y) * part.width() + x]));
        }
    }
    return true;
}

BOOL vncDesktop::SetClipText(const char* text)
{
    namespace clipboard = standin::clipboard;
    // The calls short-circuit: if opening fails nothing is emptied, and a null text leaves the
    // clipboard emptied with nothing set. The text is stored with its terminating zero;
    // closeClipboard runs in every case.
    if (clipboard::openClipboard(m_hwnd) && clipboard::emptyClipboard() && text != nullptr) {
        clipboard::setClipboardData(clipboard::CfText, QByteArray(text, qsizetype(std::strlen(text)) + 1));
    }
    return clipboard::closeClipboard() ? TRUE : FALSE;
}

void vncDesktop::CopyScreenInfo(rfbServerInitMsg* out) const
{
    // Copies the whole message, format included, byte for byte.
    memcpy(out, &m_serverInit, sizeof(m_serverInit));
}

int32_t vncDesktop::FrameBufferBytes() const
{
    // Bits per pixel are divided by 8 first: 32 bits at 1920 × 1080 gives 4 × 1920 × 1080 =
    // 8294400.
    return int32_t(m_serverInit.format.bitsPerPixel / 8) * m_serverInit.framebufferWidth * m_serverInit.framebufferHeight;
}

void vncDesktop::ScreenSize(int& width, int& height, int& depth) const
{
    width = m_serverInit.framebufferWidth;
    height = m_serverInit.framebufferHeight;
    // The depth given is bits per pixel, so 32 here where the format's depth says 24.
    depth = m_serverInit.format.bitsPerPixel;
}

bool vncDesktop::QueryScreen(int& width, int& height, int& depth)
{
    // Outputs are zeroed first so a failed read leaves zeros; the sizes are cut to 16 bits.
    width = height = depth = 0;
    const auto format = standin::screen::format();
    if (!format) {
        return false;
    }
    width = uint16_t(format->width);
    height = uint16_t(format->height);
    depth = format->bitsPerPixel == 24 ? 32 : format->bitsPerPixel;
    return true;
}
