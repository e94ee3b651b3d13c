/*
 * Builds and tears down the capture state of vncDesktop. The constructor creates private events.
 * Init starts the desktop thread. Startup selects the desktop and may start a capture engine
 * through InitVideoDriver. It then builds the bitmap and either swaps in the engine's frame or
 * sets up blits, and finally sets the pixel format and palette and starts the window thread. When
 * the engine fails, InitVideoDriver falls back to hooks and polling, and it saves the user's
 * settings for Startup to restore next time. SethookMechanism turns the hook and driver wishes
 * into the flags m_hookswitch and m_hookRequestPending. Shutdown and the destructor release the
 * window thread, bitmap, engine, desktops and events in that order.
 */
#include <algorithm>
#include <cstring>
#include <thread>

#include "../server/TesselSrvAppMain.h"
#include "../server/VNCLog.h"
#include "../server/vncServer.h"
#include "../server/vncSettings.h"
#include "DesktopWindow.h"
#include "ScreenCapture.h"
#include "standin/Desktop.h"
#include "standin/System.h"
#include "vncDesktop.h"
#include "vncDesktopThread.h"

namespace
{

// Tags passed to vnclog, so that each message names its method.
constexpr char StartupSignature[] = "DWORD vncDesktop::Startup()";
constexpr char InitVideoDriverSignature[] = "BOOL vncDesktop::InitVideoDriver()";
constexpr char SethookSignature[] = "void vncDesktop::SethookMechanism(BOOL, BOOL)";
constexpr char ShutdownSignature[] = "BOOL vncDesktop::Shutdown()";
constexpr char DestructorSignature[] = "virtual vncDesktop::~vncDesktop()";
constexpr char WindowThreadSignature[] = "void vncDesktop::StartInitWindowthread()";
constexpr char StopWindowSignature[] = "void vncDesktop::StopInitWindowthread()";
constexpr char ShutdownWindowSignature[] = "void vncDesktop::ShutdownInitWindowthread()";
constexpr char ScreenSaverSignature[] = "void vncDesktop::KillScreenSaver()";

// Raster operation for blits; Startup adds CaptureBlt to it in m_bltRop when alpha-blended windows
// are to be captured.
constexpr uint32_t SrcCopy = 0x00CC0020;

// How often an engine start is tried while the screen changes its size under it, and the pause
// before each new try (the screen's notices reach every connection of the process by then).
constexpr int EngineStartAttempts = 5;
constexpr int EngineRestartPauseMs = 100;
constexpr uint32_t CaptureBlt = 0x40000000;
// Base for the message ids posted to the window thread, which are WmApp + 7 and WmApp + 9.
constexpr int32_t WmApp = int32_t(standin::messages::WmApp);

vncSettings& settings()
{
    // With no current settings, reads and writes go to this function-local object, and only later
    // calls that also find no current settings see them.
    static vncSettings defaults;
    auto* current = vncSettings::current();
    return current ? *current : defaults;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}

vncDesktop::vncDesktop()
{
    using standin::events::Event;
    using standin::events::Reset;
    // Private to the process: another program must not be able to stop or wake the capture.
    const auto event = [](bool set) { return Event::create(QString(), Reset::Manual, set); };
    // Every slot from TimerEvent to QuitEvent gets its own unsignalled manual-reset event.
    for (int slot = TimerEvent; slot <= QuitEvent; ++slot) {
        m_events[slot] = event(false);
    }
    m_events[Placeholder1Event] = event(false);
    m_events[Placeholder2Event] = event(false);
    // The engine slots hold the placeholder events until InitVideoDriver puts an engine's events
    // there; Shutdown puts the placeholders back.
    m_events[EngineScreenEvent] = m_events[Placeholder1Event];
    m_events[EnginePointerEvent] = m_events[Placeholder2Event];
    // Created signalled; StartInitWindowthread resets it before starting the window and then waits
    // for it.
    m_events[RestartEvent] = event(true);
    vncServer::DesktopAlive = true;
}

vncDesktop::~vncDesktop()
{
    vnclog(9, DestructorSignature, "~vncDesktop \n");
    if (m_thread != nullptr) {
        StopInitWindowthread();
        int pass = 0;
        // Polls DesktopThreadRunning for up to 51 passes of 100 ms. While there is no window
        // handle, each pass signals quit as well.
        for (; pass < 51 && DesktopThreadRunning; ++pass) {
            if (m_hwnd == 0) {
                m_events[QuitEvent].set();
            }
            sleepMs(100);
        }
        // After the wait, quit is signalled regardless; Join then blocks until the thread has
        // ended.
        if (DesktopThreadRunning) {
            vnclog(9, DestructorSignature, "Desktop thread running, force close \n");
            m_events[QuitEvent].set();
        }
        m_thread->Join();
        delete m_thread;
        m_thread = nullptr;
    }
    if (m_server != nullptr) {
        SetKeepAwake(false);
    }
    // Shutdown runs after the thread has been joined, so the thread no longer uses the bitmap or
    // engine being freed.
    Shutdown();
    vnclog(9, DestructorSignature, "~vncDesktop Shutdown()\n");
    m_sampledWindows.clear();
    m_lGridsList.clear();
    vnclog(9, DestructorSignature, "~vncDesktop m_lGridsList.clear\n");
    vncServer::DesktopAlive = false;
    if (m_window != nullptr && m_window->Running()) {
        vnclog(5, DestructorSignature, "~vncDesktop:: second request to close InitWindowthread\n");
        StopInitWindowthread();
    }
    // The window is deleted only here, after the capture thread has ended.
    delete m_window;
    m_window = nullptr;
    for (auto& event : m_events) {
        event.close();
    }
}

DWORD vncDesktop::Init(vncServer* server)
{
    m_server = server;
    m_cursor = standin::screen::ArrowCursor;
    m_defaultCursor = standin::screen::ArrowCursor;
    m_previousCursor = 0;
    m_thread = new vncDesktopThread;
    // The flag is set before the thread starts, so that the destructor waits for the thread.
    DesktopThreadRunning = true;
    return m_thread->Init(this, server);
}

// Returns 0 on success or an error code: 2 for the desktop, the code from InitBitmap, 12 for
// blits, 3, 4 or 1 for the pixel setup, and 11 for the buffer. The order matters: ThunkBitmapInfo
// must run before the engine's frame replaces the bitmap.
DWORD vncDesktop::Startup()
{
    // The shared arrow is never deleted; after a rebuild it is the cursor again until the next
    // shape change.
    if (m_defaultCursor == 0) {
        m_defaultCursor = standin::screen::ArrowCursor;
    }
    if (m_cursor == 0) {
        m_cursor = m_defaultCursor;
    }
    if (!InitDesktop()) {
        vnclog(9, StartupSignature, "InitDesktop Failed\n");
        return 2;
    }
    m_bltRop = OSVersion::CaptureAlphaBlending() ? (SrcCopy | CaptureBlt) : SrcCopy;
    vnclog(9, StartupSignature, "InitVideoDriver Called\n");
    // Settings saved by an earlier failed engine start are put back, so each Startup tries the
    // user's choice again.
    if (m_server != nullptr && m_server->restoreCaptureSettings) {
        m_server->SetDriverSetting(m_server->savedDriverSetting);
        m_server->SetHookSetting(m_server->savedHookSetting);
        m_server->restoreCaptureSettings = 0;
    }
    m_noDefaultDesktop = 0;
    if (settings().EnableDriver) {
        vnclog(9, StartupSignature, "Driver option enabled \n");
        // The engine is tried only on the desktop named Default. When no name can be read, neither
        // branch runs and m_noDefaultDesktop stays 0.
        if (const auto name = standin::desktop::threadDesktopName()) {
            if (*name == QLatin1String("Default")) {
                InitVideoDriver();
                m_noDefaultDesktop = 0;
            } else {
                vnclog(9, StartupSignature, "no default desktop: %s\n", name->toLocal8Bit().constData());
                m_noDefaultDesktop = 1;
            }
        }
    } else {
        vnclog(9, StartupSignature, "Driver option disabled \n");
    }
    // An engine object that exists without a change list asks for a switch of hooks.
    if (m_videodriver != nullptr && m_videodriver->changeList == nullptr) {
        m_hookswitch = 1;
        m_hookRequestPending = 1;
    }
    if (const auto code = InitBitmap()) {
        vnclog(9, StartupSignature, "InitBitmap Failed\n");
        return code;
    }
    ThunkBitmapInfo();
    if (m_videodriver != nullptr && m_videodriver->changeList != nullptr) {
        vnclog(9, StartupSignature, "Removing real Dib buffer and replace by driver communication buffer\n");
        m_dibSection.clear();
        m_dibSection.shrink_to_fit();
        // With a running engine, the bitmap's pixels are the engine's frame. The size falls back
        // to the header's sizeImage when the engine reports 0.
        m_dibBits = m_videodriver->framebuffer;
        m_dibBytes = m_videodriver->framebufferSize != 0 ? m_videodriver->framebufferSize : size_t(m_bitmapInfo.header.sizeImage);
        m_driverChangeBuffer = m_videodriver->changeList;
        m_buffer.SetEngineFrame(true);
    } else {
        if (m_videodriver != nullptr) {
            m_hookswitch = 1;
            m_hookRequestPending = 1;
        }
        // A nonzero result means failure.
        if (EnableOptimisedBlits() != 0) {
            vnclog(9, StartupSignature, "EnableOptimisedBlits Failed\n");
            m_buffer.SetEngineFrame(false);
            return 12;
        }
        m_buffer.SetEngineFrame(false);
    }
    if (SetPixFormat() != 0) {
        vnclog(9, StartupSignature, "SetPixFormat Failed\n");
        return 3;
    }
    if (!SetPixShifts()) {
        vnclog(9, StartupSignature, "SetPixShift Failed\n");
        return 4;
    }
    if (!SetPalette()) {
        vnclog(9, StartupSignature, "SetPalette Failed\n");
        return 1;
    }
    StartInitWindowthread();
    if (!m_buffer.SetDesktop(this)) {
        return 11;
    }
    return 0;
}

// Runs under m_engineLock and replaces any earlier engine. A duplication engine is used on system
// version 6.2 or later when the setting allows it; otherwise a VideoDriver is used.
BOOL vncDesktop::InitVideoDriver()
{
    RecursiveMutexLock locker(m_engineLock);
    if (m_videodriver != nullptr) {
        vnclog(5, InitVideoDriverSignature, "Closing pending driver version\n");
        delete m_videodriver;
        m_videodriver = nullptr;
    }
    const bool duplication = standin::system::versionAtLeast(6, 2, 0) && settings().windows8OrLater;
    if (duplication) {
        vnclog(5, InitVideoDriverSignature, "Try DDEngine\n");
    } else {
        vnclog(5, InitVideoDriverSignature, "Try Mirror Driver\n");
    }
    const auto makeEngine = [duplication]() -> ScreenCapture* {
        if (duplication) {
            return new DeskDupEngine;
        }
        return new VideoDriver;
    };
    // The engine takes the screen's size when it starts, the monitor table is read a moment before:
    // a screen that changes its size in between would leave a frame of one size under a bitmap of
    // the other. The table is read again, and the engine started again, until both agree.
    const bool namedDisplay = m_server != nullptr && m_server->AnyClientUsesNamedDisplay();
    for (int attempt = 1;; ++attempt) {
        m_videodriver = makeEngine();
        EnumerateMonitors();
        // With one monitor, its own entry is used; otherwise the entry that spans all monitors.
        const auto& entry = m_monitorCount == 1 ? m_monitors[0] : m_monitors[AllMonitors];
        if (m_monitorCount >= 1) {
            m_videodriver->videoDriver_start(entry.offsetx, entry.offsety, entry.width, entry.height, namedDisplay,
                                             settings().MaxFPS);
        }
        // An engine without a change list did not start, so retrying is pointless; the fallback
        // below handles it.
        if (m_videodriver->changeList == nullptr || EngineFrameFitsMonitors()) {
            break;
        }
        // The table may be the older of the two.
        EnumerateMonitors();
        // On the fifth attempt, the mismatched engine is kept, and the checks after the loop
        // reject it.
        if (EngineFrameFitsMonitors() || attempt == EngineStartAttempts) {
            break;
        }
        vnclog(5, InitVideoDriverSignature, "Screen size changed while the engine started (frame %dx%d, screen %dx%d)\n",
               int(m_videodriver->frameWidth), int(m_videodriver->frameHeight), int(m_monitors[AllMonitors].width),
               int(m_monitors[AllMonitors].height));
        delete m_videodriver;
        m_videodriver = nullptr;
        sleepMs(EngineRestartPauseMs);
    }
    vnclog(5, InitVideoDriverSignature, "Start Mirror Driver\n");

    // An engine must offer a frame of the virtual screen's size in the bitmap's layout (32-bit
    // pixels) behind its change list; a partial start is no start.
    auto* engine = m_videodriver;
    const auto& all = m_monitors[AllMonitors];
    // Usable only with a change list, a frame, a frame that matches the monitor table, and 32-bit
    // pixels.
    const bool usable = engine->changeList != nullptr && engine->framebuffer != nullptr && EngineFrameFitsMonitors() &&
                        all.depth == 32;
    if (engine->changeList != nullptr && !EngineFrameFitsMonitors()) {
        // The screen kept changing: captured without the engine for now, and the next cycle sets
        // up the capture again (and tries the engine again).
        m_displayChanged = 1;
    }
    if (usable) {
        m_driverActive = 1;
        m_useHooks = 0;
        vnclog(5, InitVideoDriverSignature, "Driver Used\n");
        vnclog(5, InitVideoDriverSignature, "Shared memory mapped\n");
        if (auto* event = engine->screenEvent()) {
            m_events[EngineScreenEvent] = *event;
        }
        if (auto* event = engine->pointerEvent()) {
            m_events[EnginePointerEvent] = *event;
        }
        return TRUE;
    }
    vnclog(5, InitVideoDriverSignature, "Start Mirror Driver/DDengine Failed\n");
    vnclog(5, InitVideoDriverSignature, "Using non driver mode\n");
    delete m_videodriver;
    m_videodriver = nullptr;
    m_driverActive = 0;
    m_useHooks = 1;
    // Fallback: the user's driver and hook settings are saved, and the server is switched to
    // hooks. restoreCaptureSettings makes Startup restore them.
    if (m_server != nullptr) {
        m_server->restoreCaptureSettings = 1;
        m_server->savedDriverSetting = settings().EnableDriver;
        m_server->savedHookSetting = settings().EnableHook;
        m_server->SetDriverSetting(0);
        m_server->SetHookSetting(1);
    }
    settings().PollFullScreen = 1;
    settings().TurboMode = 1;
    return FALSE;
}

// True when the engine has a frame, the all-monitors size is positive, and any reported frame size
// holds width * height * 4 bytes (1920 by 1080 needs 8294400). The engine's dimensions must either
// be unreported (both 0) or equal to the table's.
bool vncDesktop::EngineFrameFitsMonitors() const
{
    const auto* engine = m_videodriver;
    if (engine == nullptr || engine->framebuffer == nullptr) {
        return false;
    }
    const auto& all = m_monitors[AllMonitors];
    if (all.width <= 0 || all.height <= 0) {
        return false;
    }
    const size_t frameBytes = size_t(all.width) * size_t(all.height) * 4;
    if (engine->framebufferSize != 0 && engine->framebufferSize < frameBytes) {
        return false;
    }
    // The bitmap's rows are the frame's: the same width, and as many of them.
    return (engine->frameWidth == 0 && engine->frameHeight == 0) ||
           (engine->frameWidth == all.width && engine->frameHeight == all.height);
}

// True when the bitmap is not the engine's frame, since there is nothing to check then. Otherwise
// the stride times the height must fit in m_dibBytes, and a reported frame width of 1920 requires
// a stride of 7680.
bool vncDesktop::BitmapFitsEngineFrame() const
{
    const auto* engine = m_videodriver;
    if (engine == nullptr || engine->changeList == nullptr || m_dibBits == nullptr || m_dibBits != engine->framebuffer) {
        return true;
    }
    if (size_t(std::max(m_bytesPerRow, 0)) * m_serverInit.framebufferHeight > m_dibBytes) {
        return false;
    }
    return engine->frameWidth == 0 || int64_t(engine->frameWidth) * 4 == int64_t(m_bytesPerRow);
}

// With neither hooks nor driver: poll only when PollFullScreen is set, otherwise turn on hooks and
// force full-screen polling. Hooks alone use hooks. Any call with hookdriver set uses the driver.
// A request is pending when the hook wish changes, and on the listed system versions it is pending
// regardless.
void vncDesktop::SethookMechanism(BOOL hookdll, BOOL hookdriver)
{
    m_hookswitch = 0;
    int wish = 0;
    if (!hookdll && !hookdriver) {
        if (settings().PollFullScreen) {
            m_useHooks = 0;
            m_driverActive = 0;
            wish = 0;
        } else {
            m_useHooks = 1;
            m_driverActive = 0;
            wish = 1;
            settings().PollFullScreen = 1;
        }
    } else if (hookdll && !hookdriver) {
        m_useHooks = 1;
        m_driverActive = 0;
        wish = 1;
    } else {
        m_useHooks = 0;
        m_driverActive = 1;
        wish = 0;
    }
    m_hookRequestPending = wish != m_hooksWanted ? 1 : 0;
    m_hooksWanted = wish;
    const auto& os = OSVersion::instance();
    if (os.windows10 || os.windows8OrNewer || os.windows7 || os.windowsVista) {
        m_hookRequestPending = 1;
    }
    vnclog(5, SethookSignature, "Sethook_restart_wanted hook=%d driver=%d \r\n", int(m_useHooks), int(m_driverActive));
    if (m_hookRequestPending) {
        vnclog(5, SethookSignature, "Hookdll status changed \r\n");
    }
    const bool engine = m_videodriver != nullptr;
    const bool runs = engine && m_videodriver->changeList != nullptr;
    // Then reconciles with the engine. When the driver is wanted and already running, nothing more
    // happens. When it is wanted but not running, a switch is flagged. When it is not wanted but
    // an engine exists, a switch is flagged as well, together with a request if that engine is not
    // running.
    if (m_driverActive) {
        if (runs) {
            return;
        }
        if (engine) {
            m_hookRequestPending = 1;
        }
        m_hookswitch = 1;
        vnclog(5, SethookSignature, "Driver Status changed\r\n");
    } else if (engine) {
        m_hookswitch = 1;
        if (runs) {
            vnclog(5, SethookSignature, "Driver Status changed\r\n");
        } else {
            m_hookRequestPending = 1;
        }
    }
}

void vncDesktop::ApplyHookSettings()
{
    SethookMechanism(settings().EnableHook, settings().EnableDriver);
}

// An engine without a change list flags a switch and a request. No engine returns false without
// touching the flags.
bool vncDesktop::VideoDriverRunning()
{
    if (m_videodriver == nullptr) {
        return false;
    }
    if (m_videodriver->changeList != nullptr) {
        return true;
    }
    m_hookswitch = 1;
    m_hookRequestPending = 1;
    return false;
}

BOOL vncDesktop::Shutdown()
{
    // The listed objects are freed in order, and TRUE is always returned. m_cursor is zeroed so
    // that Startup picks the default cursor again.
    ShutdownInitWindowthread();
    m_dibSection.clear();
    m_dibSection.shrink_to_fit();
    m_dibBits = nullptr;
    m_dibBytes = 0;
    m_cursor = 0;
    m_previousCursor = 0;
    // The arrow is shared by the whole process: it is never deleted, and Startup has it again.
    {
        // The same lock as InitVideoDriver, so the delete and the pointer reset cannot interleave
        // with an engine start.
        RecursiveMutexLock locker(m_engineLock);
        delete m_videodriver;
        m_videodriver = nullptr;
        m_driverChangeBuffer = nullptr;
    }
    if (m_homeDesktop != 0) {
        // The thread is switched back to its home desktop before the input desktop is closed.
        desktopSelector::SelectHDESK(m_homeDesktop);
    }
    if (m_inputDesktop != 0) {
        if (!standin::desktops::closeDesktop(m_inputDesktop)) {
            vnclog(5, ShutdownSignature, "failed to close desktop\n");
        }
        // The handle is cleared even when closing fails.
        m_inputDesktop = 0;
    }
    m_lGridsList.clear();
    // The slots no longer hold the events taken from the deleted engine.
    m_events[EngineScreenEvent] = m_events[Placeholder1Event];
    m_events[EnginePointerEvent] = m_events[Placeholder2Event];
    m_lastForegroundRect = rfb::Rect();
    return TRUE;
}

void vncDesktop::ApplyInputBlocking()
{
    m_appliedBlockState = 0;
}

int32_t vncDesktop::RefreshInputBlocking(bool stateOnly)
{
    // With stateOnly set, 0 is returned without applying anything; otherwise the state just
    // applied is returned.
    if (stateOnly) {
        return 0;
    }
    ApplyInputBlocking();
    return m_appliedBlockState;
}

BOOL vncDesktop::RequestFullScreenUpdate()
{
    // Setting User2Event asks for a full-screen update; the result is whether the event could be
    // set.
    return m_events[User2Event].set() ? TRUE : FALSE;
}

void vncDesktop::TriggerUpdate()
{
    // The timer event is set only when no engine exists.
    if (m_videodriver == nullptr) {
        m_events[TimerEvent].set();
    }
}

BOOL vncDesktop::PostHookRequest(int32_t wParam)
{
    // FALSE when there is no window or the post fails.
    return m_window != nullptr && m_window->Post(uint32_t(WmApp + 7), uintptr_t(wParam), 0) ? TRUE : FALSE;
}

BOOL vncDesktop::ScheduleCursorShapeUpdate()
{
    return m_window != nullptr && m_window->Post(uint32_t(WmApp + 9), 0, 0) ? TRUE : FALSE;
}

// The argument is ignored.
BOOL vncDesktop::SetKeepAwake(bool)
{
    // Either way any keep-awake request of this thread ends.
    standin::desktop::setThreadExecutionState(standin::desktop::Continuous);
    return TRUE;
}

void vncDesktop::KillScreenSaver()
{
    vnclog(9, ScreenSaverSignature, "KillScreenSaver...\n");
    // The screen saver of an X display is no window of its own to close: there is nothing to do.
}

// Runs only on the desktop named Default and reuses a running window. Otherwise it creates a new
// window and waits up to 10 s for RestartEvent; on timeout it deletes the window and clears m_hwnd
// and m_hooksActive.
void vncDesktop::StartInitWindowthread()
{
    m_hooksActive = 0;
    const auto name = standin::desktop::threadDesktopName();
    if (!name || *name != QLatin1String("Default")) {
        return;
    }
    if (m_window != nullptr && m_window->Running()) {
        m_hooksActive = 1;
        return;
    }
    delete m_window;
    m_window = nullptr;
    m_events[RestartEvent].reset();
    m_window = new DesktopWindow(this);
    m_window->Start();
    if (m_events[RestartEvent].wait(10000) == standin::events::WaitResult::Signaled) {
        m_hooksActive = 1;
        return;
    }
    vnclog(9, WindowThreadSignature, "ERROR: initwindowthread failed to start \n");
    delete m_window;
    m_window = nullptr;
    m_hwnd = 0;
    m_hooksActive = 0;
}

void vncDesktop::StopInitWindowthread()
{
    m_hooksActive = 1;
    if (m_window == nullptr || !m_window->Running()) {
        vnclog(9, StopWindowSignature, "initwindowthread already closed \n");
        return;
    }
    // The object stays until the capture thread has ended: that thread still posts to it.
    if (m_window->Stop(2000)) {
        vnclog(5, StopWindowSignature, "~vncDesktop:: iniwindowthread proper closed \n");
    } else {
        vnclog(5, StopWindowSignature, "~vncDesktop::ERROR:  messageloop blocked \n");
        m_hwnd = 0;
    }
}

// Only clears m_hooksActive and logs; the window thread is not stopped here.
void vncDesktop::ShutdownInitWindowthread()
{
    m_hooksActive = 0;
    vnclog(9, ShutdownWindowSignature, "ShutdownInitWindowthread \n");
}
