#pragma once

#include <cstdint>
#include <vector>

#include "../server/RecursiveLock.h"
#include "../server/VncTypes.h"
#include "rfbRegion.h"
#include "rfbServerInit.h"

class vncDesktop;

// The framebuffer: the screen copy, a working copy at the viewers' scale or in grey, the picture
// the sessions have been sent ("frame", read by the encoders) and the cache image. The capture
// loop grabs areas into the screen copy and compares them block by block with the frame; blocks
// that differ are copied into the frame and reported as changed (or cached).
class vncBuffer
{
public:
    vncBuffer();
    ~vncBuffer();

    vncBuffer(const vncBuffer&) = delete;
    vncBuffer& operator=(const vncBuffer&) = delete;

    BOOL SetDesktop(vncDesktop* desktop);
    BOOL CheckBuffer();
    BOOL SetScale(int scale);
    void EnableCache(int on);
    void ClearCache();
    void ClearCacheRect(const rfb::Rect& rect);
    void EnableGreyScale(int on) { m_greyScale = on; }
    void SetMultiMonitor(bool multiMonitor) { m_multiMonitor = multiMonitor; }
    bool IsMultiMonitor() const { return m_multiMonitor; }
    BOOL SetCompareSlices(int slices);
    int TakeCursorResend();
    int GetScale() const { return m_scale; }
    const rfbPixelFormat& GetLocalFormat() const { return m_screenInfo.format; }
    // The captured area in screen pixels, and the same area as the viewers see it (right and
    // bottom divided by the scale); all zeros without a desktop.
    rfb::Rect GetScreenRect() const;
    rfb::Rect GetViewerRect() const;
    rfb::Rect GetMouseRect() const;
    // Whether the capture loop raised the cursor-changed flag (without taking it).
    bool CursorShapeChanged() const { return m_cursorShapeChanged != 0; }
    uint32_t BytesPerRow() const { return m_bytesPerRow; }

    void SetEngineFrame(bool engineFrame) { m_engineFrame = engineFrame; }
    // The capture loop raises this when the cursor shape changed; a session's update thread
    // takes it.
    void SetCursorShapeChanged() { m_cursorShapeChanged = 1; }
    int TakeCursorShapeChanged();
    void RequestCursorResend() { m_cursorResend = 1; }
    // Draws the cursor into the screen copy and prepares its area.
    void GrabMouse();

    void GrabRegion(const rfb::Region2D& region, bool engine, bool blit);
    void GrabRect(const rfb::Rect& rect, bool engine, bool blit);
    // One comparison pass over a region (the capture loop's); see CheckRect for one rectangle.
    void CheckRegion(rfb::Region2D& changed, rfb::Region2D& cached, const rfb::Region2D& region, bool full = false);
    void CheckRect(rfb::Region2D& changed, rfb::Region2D& cached, const rfb::Rect& rect, bool full = false);
    void MoveRect(const rfb::Rect& rect, const rfb::Point& delta);
    void InvalidateFrame();

    // The 8 grey levels a pixel's red, green and blue become.
    static uint32_t GreyLevel(uint32_t red, uint32_t green, uint32_t blue);

    uint8_t* Frame() const { return m_frame; }
    uint8_t* Screen() const { return m_screen; }
    uint8_t* Cache() const { return m_cache; }
    vncDesktop* Desktop() const { return m_desktop; }

private:
    bool GreyRect(rfb::Rect& rect);
    void ScaleRect(rfb::Rect& rect);
    void AlignToScale(rfb::Rect& rect) const;
    void BindBuffers();
    // How many rows of the picture every buffer a comparison reads or writes holds whole: the
    // comparison never goes past the end of one, whatever size another part of the capture thinks
    // the picture has.
    int RowsInBuffers(bool workingCopy) const;
    // The rows of the picture the screen copy holds whole.
    int ScreenRows() const;
    // The working copy, made on first use; null without a frame.
    uint8_t* ScaledBuffer();
    // Grey is applied only to 8 bits per channel; other formats keep their colours.
    bool GreyApplies() const;
    // Whether the comparison reads the working copy (a scale, or grey) rather than the screen copy.
    bool ComparesWorkingCopy() const;
    void SpoilCache(const rfb::Rect& rect);
    int BytesPerPixel() const;
    uint32_t ReadPixel(const uint8_t* at) const;
    void WritePixel(uint8_t* at, uint32_t value) const;

    int m_ownScreenCopy{0};
    uint32_t m_bytesPerRow{0};
    int m_cacheEnabled{0};
    bool m_multiMonitor{true};
    int m_scaledSize{0};
    int m_scale{1};
    uint8_t* m_scaled{nullptr};
    int m_compareSlices{4};
    int m_slicePhase{0};
    unsigned m_passCount{0};
    int m_cursorShapeChanged{0};
    rfbServerInitMsg m_screenInfo{};
    uint8_t* m_frame{nullptr};
    int m_frameSize{0};
    RecursiveMutex m_bufferLock;
    uint8_t* m_cache{nullptr};
    uint8_t* m_screen{nullptr};
    // Bytes at m_screen.
    size_t m_screenBytes{0};
    vncDesktop* m_desktop{nullptr};
    int m_cursorResend{0};
    int m_greyScale{0};
    bool m_engineFrame{false};
};
