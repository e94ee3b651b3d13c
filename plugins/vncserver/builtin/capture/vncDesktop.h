#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../server/RecursiveLock.h"
#include "../server/VncTypes.h"
#include "rfbRegion.h"
#include "rfbServerInit.h"
#include <atomic>
#include <thread>

#include "desktopSelector.h"
#include "standin/Events.h"
#include "rfbUpdateTracker.h"
#include "standin/Screen.h"
#include "vncBuffer.h"

class vncServer;
class vncDesktopThread;
class ScreenCapture;
class DesktopWindow;

using HCURSOR = standin::screen::CursorHandle;
using HWND = standin::screen::WindowHandle;

// The format of the capture bitmap: a bitmap header followed by room for 257 colour entries
// (0x00RRGGBB each), or, with bit fields, the red, green and blue masks in the first three.
struct BitmapInfo
{
    static constexpr uint32_t Rgb = 0;
    static constexpr uint32_t BitFields = 3;

    struct Header
    {
        uint32_t size;
        int32_t width;
        int32_t height;
        uint16_t planes;
        uint16_t bitCount;
        uint32_t compression;
        uint32_t sizeImage;
        int32_t xPelsPerMeter;
        int32_t yPelsPerMeter;
        uint32_t clrUsed;
        uint32_t clrImportant;
    } header;
    uint32_t colours[257];
};
static_assert(sizeof(BitmapInfo) == 1068, "bitmap info is 1068 bytes");

// One monitor, its position in screen coordinates (the primary monitor's top-left corner is (0, 0)).
struct MonitorEntry
{
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t offsetx;
    int32_t offsety;
};

// The pixel source of the sampled change detection: with direct access one snapshot of the frame
// is taken into the bitmap and the samples are read from its memory.
struct GridSampler
{
    GridSampler();
    // Copies the area of the screen into the bitmap (nothing without direct access).
    BOOL Snapshot(const rfb::Rect& rect);

    uint8_t directAccess{0};
    vncDesktop* desktop{nullptr};
    const uint8_t* pixels{nullptr};
    rfb::Rect snapshotRect;
    uint8_t captureBlt{0};
    int32_t bytesPerPixel{0};
    int32_t bytesPerRow{0};
    int32_t originX{0};
    int32_t originY{0};
};

// The desktop capture of the server: exists while at least one viewer is authenticated. It keeps
// the screen's bitmap in a format the encoders read and the local pixel format every viewer's
// translation starts from.
class vncDesktop
{
public:
    vncDesktop();
    virtual ~vncDesktop();

    vncDesktop(const vncDesktop&) = delete;
    vncDesktop& operator=(const vncDesktop&) = delete;

    // Links the desktop to the server and starts the capture thread; 0 when the capture runs,
    // else the code of the start-up step that failed.
    DWORD Init(vncServer* server);

    // Start-up and shutdown of the capture on the capture thread (codes as the start-up table).
    DWORD Startup();
    BOOL Shutdown();
    BOOL InitVideoDriver();
    // Whether the running engine's frame is as large as the virtual screen of the monitor table,
    // row for row (InitVideoDriver uses the engine only then).
    bool EngineFrameFitsMonitors() const;
    // Whether the bitmap can be read from the engine's frame it lies over: true when it lies over
    // no frame of an engine. A frame of another size is never read.
    bool BitmapFitsEngineFrame() const;
    void SethookMechanism(BOOL hookdll, BOOL hookdriver);
    void ApplyHookSettings();
    bool VideoDriverRunning();

    // The server never blocks local input; these only release it (there is no block to release on
    // this system, so the state simply becomes "released").
    void ApplyInputBlocking();
    int32_t RefreshInputBlocking(bool stateOnly);
    int32_t m_appliedBlockState{2};

    BOOL RequestFullScreenUpdate();
    void TriggerUpdate();
    BOOL PostHookRequest(int32_t wParam);
    BOOL ScheduleCursorShapeUpdate();
    BOOL SetKeepAwake(bool on);
    void KillScreenSaver();

    // The desktop window's thread.
    void StartInitWindowthread();
    void StopInitWindowthread();
    void ShutdownInitWindowthread();

    // The events, in their slots.
    enum EventSlot {
        TimerEvent = 0,
        ScreenUpdateEvent,
        MouseUpdateEvent,
        User1Event,
        User2Event,
        QuitEvent,
        EngineScreenEvent,
        EnginePointerEvent,
        Placeholder1Event,
        Placeholder2Event,
        RestartEvent,
        EventCount
    };
    standin::events::Event m_events[EventCount];

    // The bitmap and format set-up, stopping at the first failure: InitBitmap, ThunkBitmapInfo,
    // EnableOptimisedBlits, SetPixFormat, SetPixShifts, SetPalette. 0 on success, else the code
    // of the failed step (the boolean steps fail with 11).
    DWORD SetupBitmap();

    DWORD InitBitmap();
    BOOL ThunkBitmapInfo();
    DWORD EnableOptimisedBlits();
    DWORD SetPixFormat();
    BOOL SetPixShifts();
    BOOL SetPalette();

    static constexpr int AllMonitors = 99;
    static constexpr char AllMonitorsName[] = "MULTI_MON_ALL";

    // The monitor table: entry 0 the primary monitor, 1.. the others, 99 the virtual screen.
    void EnumerateMonitors();
    // Places the bitmap: origin and size (0 for the virtual screen's) of the captured area.
    void SetCaptureArea(int32_t x, int32_t y, int32_t width, int32_t height);
    rfb::Rect GetCaptureSize();

    // Copies an area of the screen (bitmap coordinates) into the bitmap; false when the screen
    // could not be read or the bitmap is not a 32-bit one.
    bool CaptureScreen(const rfb::Rect& area);

    // Screen grabbing into the framebuffer's screen copy (buffer); rows are m_bytesPerRow long.
    void CopyRectToBuffer(const rfb::Rect& area, uint8_t* buffer);
    void GrabScreenRect(const rfb::Rect& area, uint8_t* buffer, int frameSize, bool blit);
    // Draws the cursor into the bitmap at the pointer and copies its area into the buffer.
    void DrawCursorIntoBitmap(uint8_t* buffer, int frameSize);
    // Reports a dragged foreground window as one copy.
    bool DetectWindowMove(rfb::UpdateTracker& tracker);
    // Samples one pixel per 32 × 32 cell of the frame at a rotating phase; a changed sample makes
    // the window under it changed.
    bool SampleGrid(rfb::Region2D& changed, const rfb::Rect& frame, int32_t set, bool restartPass);

    // The cursor rendered in the local pixel format onto black (or magenta) into a buffer of
    // height rows of width pixels, each row padded to 4 bytes.
    bool GetRichCursorData(uint8_t* buffer, HCURSOR cursor, int width, int height, int magentaBackground);
    rfb::Rect GetCursorRect() const { return m_cursorRect; }
    void SetCursorHandle(HCURSOR cursor);
    // Puts the zero-terminated 8-bit text on the local clipboard as CF_TEXT; the result is the
    // clipboard's close. Failures are silent; the clipboard is closed in every case.
    BOOL SetClipText(const char* text);

    // Attaches the calling thread to the input desktop when it is not on it.
    BOOL InitDesktop();

    void CopyScreenInfo(rfbServerInitMsg* out) const;
    int32_t FrameBufferBytes() const;

    // The framebuffer's size and bits per pixel.
    void ScreenSize(int& width, int& height, int& depth) const;
    // The screen's size and colour depth (24 reported as 32); false when the screen cannot be read.
    static bool QueryScreen(int& width, int& height, int& depth);

    const uint8_t* Bits() const { return m_dibBits; }

    vncBuffer m_buffer;
    rfbServerInitMsg m_serverInit{};
    BitmapInfo m_bitmapInfo{};
    int32_t m_trueColour{0};
    int32_t m_bytesPerRow{0};
    MonitorEntry m_monitors[100]{};
    std::map<std::string, MonitorEntry> m_monitorsByName;
    int32_t m_monitorCount{0};
    int32_t m_selectedMonitor{0};
    int32_t m_appliedMonitor{0};
    bool m_captureAllMonitors{true};
    bool m_multiMonitorSeen{false};
    rfb::Point m_captureOrigin;
    rfb::Point m_monitorOffset;
    rfb::Rect m_bitmapRect;
    rfb::Rect m_captureRect;
    uint8_t* m_dibBits{nullptr};
    // Bytes at m_dibBits (the bitmap's own memory or the engine's frame).
    size_t m_dibBytes{0};
    // Some viewer uses an Ultra encoding (set by the capture loop); the cache is not used then.
    bool m_anyUltra{false};
    RecursiveMutex m_bitmapLock{LockOrder::Role::Update};

    HCURSOR m_cursor{0};
    HCURSOR m_previousCursor{0};
    HCURSOR m_defaultCursor{0};
    rfb::Rect m_cursorRect;
    HWND m_lastForeground{0};
    rfb::Rect m_lastForegroundRect;
    HDESK m_inputDesktop{0};

    vncServer* m_server{nullptr};
    vncDesktopThread* m_thread{nullptr};
    ScreenCapture* m_videodriver{nullptr};
    RecursiveMutex m_engineLock;
    std::atomic_int m_driverActive{0};
    const uint8_t* m_driverChangeBuffer{nullptr};
    std::atomic_int m_useHooks{0};
    std::atomic_int m_noDefaultDesktop{0};
    HDESK m_homeDesktop{0};
    std::atomic_int m_hooksWanted{0};
    std::atomic_int m_hookswitch{0};
    std::atomic_int m_hookRequestPending{0};
    std::atomic_int m_filterHooksSet{0};
    std::atomic_int m_hooksActive{0};
    std::atomic_int m_displayChanged{0};
    std::atomic_int m_sizeChanged{0};
    uint32_t m_bltRop{0x00CC0020};
    rfb::Region2D m_hookRegion;
    std::mutex m_hookRegionMutex;
    std::atomic_bool m_hookRegionBusy{false};
    DesktopWindow* m_window{nullptr};
    // The desktop window (its thread's id); 0 while there is none.
    std::atomic<uint64_t> m_hwnd{0};
    // The window after ours in the clipboard-viewer chain.
    std::atomic<uint64_t> m_nextClipboardViewer{0};

    // Sampled change detection.
    static constexpr int GridCount = 40;
    std::vector<std::vector<uint32_t>> m_lGridsList;
    std::set<HWND> m_sampledWindows;
    int32_t m_gridPhase{0};
    HWND m_desktopWindow{0};
    HWND m_folderView{0};
    rfb::Region2D m_iconRegion;
    GridSampler m_sampler;
    int32_t m_samplerBackoff{0};
    uint8_t m_samplerChanged{0};
    // The frame the grids were filled for; another one refills them.
    rfb::Rect m_gridFrame;

private:
    // Writes a 0x00RRGGBB colour as a pixel of the local format.
    uint32_t LocalPixel(uint32_t rgb) const;
    uint32_t PixelRgb(const uint8_t* at) const;
    void WriteLocalPixel(uint8_t* at, uint32_t value) const;
    // Draws a cursor image with its top-left corner at (x, y) into rows of the local format.
    void BlendCursor(const standin::screen::CursorImage& image, uint8_t* bits, int rowBytes, int width, int height,
                     int x, int y) const;

    bool m_haveScreen{false};
    std::vector<uint8_t> m_dibSection;
};
