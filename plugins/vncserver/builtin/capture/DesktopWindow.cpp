/*
 * Runs a message loop on its own thread in place of the desktop's hidden window. Start() spawns
 * Run(), which creates the thread's message queue, publishes the thread id as the desktop's
 * m_hwnd, joins the clipboard viewer chain, loads the hook libraries and then sets RestartEvent.
 * Other threads reach the loop only by posting thread messages through Post(). Draw-rect and mouse
 * messages from the hooks are handled directly; all others go to WndProc(), which acts like a
 * window procedure and mostly updates vncDesktop fields and sets its events. Stop() posts a quit
 * message and waits for Run() to set its end flag under m_endLock before joining.
 */
#include <dlfcn.h>

#include <string>

#include "../server/TesselSrvAppMain.h"
#include "../server/VNCLog.h"
#include "../server/vncServer.h"
#include "../server/vncSettings.h"
#include "DesktopWindow.h"
#include "ScreenCapture.h"
#include "standin/Clipboard.h"
#include "vncDesktop.h"

namespace
{

// These strings only label log lines.
constexpr char InitWindowSignature[] = "BOOL vncDesktop::InitWindow()";
constexpr char WndProcSignature[] = "LRESULT DesktopWndProc(HWND, UINT, WPARAM, LPARAM)";

constexpr uint32_t WmApp = standin::messages::WmApp;
// The timer ids tell the WmTimer case which timer fired; the tick timer runs every 1000 ms for the
// loop's whole life.
constexpr uintptr_t HookTimer = 100;
constexpr uintptr_t CursorTimer = 110;
constexpr uintptr_t TickTimer = 1001;

// Blocking of local input is never asked for.
constexpr BOOL Block = FALSE;

// Coordinates are packed as signed 16-bit halves, so 0xFFFF gives -1; for example 0x00200010 gives
// 16 as the low half and 32 as the high half.
int16_t low16(uintptr_t value)
{
    return int16_t(value & 0xFFFF);
}

int16_t high16(uintptr_t value)
{
    return int16_t((value >> 16) & 0xFFFF);
}

void* loadLibrary(const char* name)
{
    const std::string path = companionLibraryPath(name);
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the library's symbols from
    // later libraries. A library that fails to load gives nullptr, which callers check.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}

uint32_t DesktopWindow::DrawRectMessage()
{
    // A function-local static registers the message once, on the first call, with C++11
    // thread-safe initialisation.
    static const uint32_t id = standin::messages::registerWindowMessage(QStringLiteral("TesselSrv.Update.DrawRect"));
    return id;
}

uint32_t DesktopWindow::CopyRectMessage()
{
    static const uint32_t id = standin::messages::registerWindowMessage(QStringLiteral("TesselSrv.Update.CopyRect"));
    return id;
}

uint32_t DesktopWindow::MouseMessage()
{
    static const uint32_t id = standin::messages::registerWindowMessage(QStringLiteral("TesselSrv.Update.Mouse"));
    return id;
}

namespace
{
// Registered at load, in their order, before any other code of the server runs.
const bool registered = [] {
    DesktopWindow::DrawRectMessage();
    DesktopWindow::CopyRectMessage();
    DesktopWindow::MouseMessage();
    return true;
}();
}

// The desktop is not owned and must outlive this object.
DesktopWindow::DesktopWindow(vncDesktop* desktop) : m_desktop(desktop) {}

DesktopWindow::~DesktopWindow()
{
    if (m_thread.joinable()) {
        // Stop() waits up to 2000 ms for the loop to end.
        Stop(2000);
    }
    if (m_thread.joinable()) {
        // A blocked loop cannot be ended from outside; it is left to finish on its own.
        m_thread.detach();
    }
}

void DesktopWindow::Start()
{
    m_thread = std::thread([this] { Run(); });
}

bool DesktopWindow::Stop(int timeoutMs)
{
    // A thread that was never started, or is already joined, counts as stopped.
    if (!m_thread.joinable()) {
        return true;
    }
    Post(standin::messages::WmQuit, 0, 0);
    std::unique_lock<std::mutex> locker(m_endLock);
    // The predicate also covers an end that happened before the wait began. On timeout the thread
    // stays joinable.
    if (!m_endSignal.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; })) {
        return false;
    }
    locker.unlock();
    m_thread.join();
    return true;
}

bool DesktopWindow::Running()
{
    std::lock_guard<std::mutex> locker(m_endLock);
    // False once the loop has ended, even before the thread is joined.
    return m_thread.joinable() && !m_ended;
}

bool DesktopWindow::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) const
{
    // An id of 0 means that Run() has not yet published its queue, so nothing is posted and false
    // is returned.
    const auto thread = m_threadId.load();
    return thread != 0 && standin::messages::postThreadMessage(thread, message, wParam, lParam);
}

void DesktopWindow::LoadHookLibraries()
{
    vnclog(5, InitWindowSignature, "OOOOOOOOOOOO load hookdll's\n");
    // Either library may be missing; symbols are looked up only in a library that loaded, and any
    // symbol not found stays null.
    m_hookLibrary = loadLibrary(HookLibraryName);
    m_legacyHookLibrary = loadLibrary(LegacyHookLibraryName);
    if (m_hookLibrary != nullptr) {
        m_UnSetHooks = reinterpret_cast<BOOL (*)(uint32_t)>(dlsym(m_hookLibrary, "UnSetHooks"));
        m_SetMouseFilterHook = reinterpret_cast<void (*)(BOOL)>(dlsym(m_hookLibrary, "SetMouseFilterHook"));
        m_SetKeyboardFilterHook = reinterpret_cast<void (*)(BOOL)>(dlsym(m_hookLibrary, "SetKeyboardFilterHook"));
        m_SetHooks = reinterpret_cast<BOOL (*)(uint32_t, uint32_t, uint32_t, uint32_t, int)>(dlsym(m_hookLibrary, "SetHooks"));
    }
    if (m_legacyHookLibrary != nullptr) {
        m_UnSetHook = reinterpret_cast<void (*)(uintptr_t)>(dlsym(m_legacyHookLibrary, "UnSetHook"));
        m_SetHook = reinterpret_cast<void (*)(uintptr_t)>(dlsym(m_legacyHookLibrary, "SetHook"));
        m_legacySetMouseFilterHook = reinterpret_cast<void (*)(BOOL)>(dlsym(m_legacyHookLibrary, "SetMouseFilterHook"));
        m_legacySetKeyboardFilterHook = reinterpret_cast<void (*)(BOOL)>(dlsym(m_legacyHookLibrary, "SetKeyboardFilterHook"));
    }
}

void DesktopWindow::Run()
{
    standin::messages::createQueue();
    // The id is published only after the queue exists, so Post() never targets a thread without a
    // queue.
    m_threadId = standin::messages::currentThreadId();
    standin::messages::setTimer(TickTimer, 1000);
    standin::messages::watchDisplay(true);
    m_desktop->m_hwnd = m_threadId;
    // The window's creation, as its procedure hears of it.
    WndProc(WmCreate, 0, 0);
    // The previous first viewer is returned and kept, so clipboard notifications can be passed on
    // to it.
    m_desktop->m_nextClipboardViewer = standin::clipboard::setClipboardViewer(m_threadId);
    m_inClipboardChain = true;
    LoadHookLibraries();
    vnclog(5, InitWindowSignature, "OOOOOOOOOOOO start dispatch\n");
    // Waiting code is released only after the hook libraries are loaded.
    m_desktop->m_events[vncDesktop::RestartEvent].set();

    while (true) {
        const auto message = standin::messages::getMessage(-1);
        if (!message) {
            // An empty result ends the loop without the destroy steps and without QuitEvent.
            break;
        }
        // ShutdownRequested is checked only when a message arrives. Of the two ways out, only this
        // one sets QuitEvent.
        if (message->message == standin::messages::WmQuit || ShutdownRequested) {
            DestroyWindow();
            m_desktop->m_events[vncDesktop::QuitEvent].set();
            break;
        }
        if (message->message == WmApp + 8) {
            DestroyWindow();
            break;
        }
        // The hook message ids are registered at run time and cannot be switch cases in WndProc(),
        // so they are compared here first.
        if (message->message == DrawRectMessage()) {
            HandleDrawRect(message->wParam, message->lParam);
            continue;
        }
        if (message->message == MouseMessage()) {
            if (m_desktop->m_hooksActive) {
                // wParam carries the cursor handle.
                m_desktop->SetCursorHandle(HCURSOR(message->wParam));
                m_desktop->m_events[vncDesktop::MouseUpdateEvent].set();
            }
            continue;
        }
        WndProc(message->message, message->wParam, message->lParam);
    }

    // The cleanup runs however the loop ended. The libraries are closed after their last possible
    // use, m_hwnd is cleared before the queue goes away, and the end flag is set last, so Stop()
    // sees the end only after all cleanup is done.
    standin::messages::killTimer(TickTimer);
    // A window that is gone is no viewer any more, however it went.
    LeaveClipboardChain();
    standin::messages::watchDisplay(false);
    if (m_hookLibrary != nullptr) {
        dlclose(m_hookLibrary);
    }
    if (m_legacyHookLibrary != nullptr) {
        dlclose(m_legacyHookLibrary);
    }
    m_desktop->m_hwnd = 0;
    standin::messages::destroyQueue();
    std::lock_guard<std::mutex> locker(m_endLock);
    m_ended = true;
    m_endSignal.notify_all();
}

// wParam packs the left and top edges and lParam the right and bottom edges, in screen
// coordinates; they are shifted by the capture origin and clipped to the capture rectangle. For
// example, with origin (100,0), capture rectangle 0,0–800,600, left/top 150,20 and right/bottom
// 1000,50, the added region is 50,20–800,50.
void DesktopWindow::HandleDrawRect(uintptr_t wParam, intptr_t lParam)
{
    if (!m_desktop->m_hooksActive) {
        return;
    }
    const auto origin = m_desktop->m_captureOrigin;
    const auto& capture = m_desktop->m_captureRect;
    const int left = std::max(low16(wParam) - origin.dx, capture.left);
    const int top = std::max(high16(wParam) - origin.dy, capture.top);
    const int right = std::min(low16(uintptr_t(lParam)) - origin.dx, capture.right);
    const int bottom = std::min(high16(uintptr_t(lParam)) - origin.dy, capture.bottom);
    if (left >= right || top >= bottom) {
        return;
    }
    // The rectangle is added only while m_hookRegionBusy is clear, with a check every 5 ms, and
    // then under the region mutex; ScreenUpdateEvent is set after the mutex is released.
    while (m_desktop->m_hookRegionBusy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> locker(m_desktop->m_hookRegionMutex);
        m_desktop->m_hookRegion.assign_union(rfb::Region2D(left, top, right, bottom));
    }
    m_desktop->m_events[vncDesktop::ScreenUpdateEvent].set();
}

void DesktopWindow::ResolutionSwitch()
{
    // The capture thread replaces and deletes the engine under this lock.
    RecursiveMutexLock locker(m_desktop->m_engineLock);
    // With no engine, the change is flagged and the driver is marked inactive. An engine that
    // expects a change only has the expectation cleared. Otherwise the change is flagged and the
    // expectation is set, so of two switches in a row, the first is flagged and the second only
    // clears the expectation.
    auto* engine = m_desktop->m_videodriver;
    if (engine == nullptr) {
        m_desktop->m_displayChanged = 1;
        m_desktop->m_driverActive = 0;
        vnclog(5, WndProcSignature, "Resolution switch detected, driver NOT active\n");
    } else if (engine->displayChangeExpected) {
        engine->displayChangeExpected = false;
        vnclog(5, WndProcSignature, "Resolution switch by driver activation removed\n");
    } else {
        m_desktop->m_displayChanged = 1;
        m_desktop->m_driverActive = 1;
        engine->displayChangeExpected = true;
        vnclog(5, WndProcSignature, "Resolution switch detected, driver active\n");
    }
}

void DesktopWindow::DestroyWindow()
{
    // The flag makes the destroy steps run only once, even though the quit path, WmClose and WmApp
    // + 8 can all reach this method.
    if (!m_destroyed) {
        m_destroyed = true;
        WndProc(WmDestroy, 0, 0);
    }
}

void DesktopWindow::LeaveClipboardChain()
{
    // Also as the last window of the chain, which would otherwise stay in it after it is gone.
    const auto next = m_desktop->m_nextClipboardViewer.exchange(0);
    // Both exchanges make the leaving run only once; the next viewer is cleared even when this
    // window was not in the chain.
    if (m_inClipboardChain.exchange(false)) {
        standin::clipboard::changeClipboardChain(m_threadId, next);
    }
}

intptr_t DesktopWindow::WndProc(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case WmCreate:
        vnclog(5, WndProcSignature, "wmcreate  \n");
        return 0;
    case WmDestroy:
        // The hook timer is stopped first so that InstallHooks() cannot set hooks again while they
        // are being removed.
        standin::messages::killTimer(HookTimer);
        LeaveClipboardChain();
        if (m_desktop->m_filterHooksSet) {
            RemoveHooks();
            m_desktop->m_filterHooksSet = 0;
        }
        vnclog(5, WndProcSignature, "WM_DESTROY\n");
        Post(standin::messages::WmQuit, 0, 0);
        return 0;
    case WmClose:
        LeaveClipboardChain();
        DestroyWindow();
        return 0;
    case standin::messages::WmSysColorChange:
    case standin::messages::WmPaletteChanged:
        // Palette updates wait while a display change is pending.
        if (m_desktop->m_displayChanged == 0) {
            m_desktop->SetPalette();
            if (m_desktop->m_server != nullptr) {
                m_desktop->m_server->NotifyPaletteChanged(false);
            }
        }
        return 0;
    case WmPower:
    case standin::messages::WmPowerBroadcast:
        if (wParam == ScMonitorPower) {
            vnclog(9, WndProcSignature, "Monitor222 %i\n", int(lParam));
        }
        vnclog(9, WndProcSignature, "Power3 %i %i\n", int(wParam), int(lParam));
        return 0;
    case WmSysCommand:
        // The monitor's power is the machine's own business; the command is only noted.
        if (wParam == ScMonitorPower) {
            vnclog(9, WndProcSignature, "Monitor22 %i\n", int(lParam));
        }
        vnclog(9, WndProcSignature, "Monitor3 %i %i\n", int(wParam), int(lParam));
        return 0;
    case WmCopyData:
        // For example, a cbData of 45 holds two whole records and requests two full-screen
        // updates.
        if (const auto* data = reinterpret_cast<const CopyDataStruct*>(lParam); data != nullptr && data->dwData == 112233) {
            // The data counts in whole 20-byte records; their text is not looked at.
            for (uint32_t i = 0; i < data->cbData / 20; ++i) {
                m_desktop->RequestFullScreenUpdate();
            }
        }
        return 0;
    case standin::clipboard::WmDrawClipboard:
        // The notification goes on to the next viewer; 1 means it was sent, and 0 means there is
        // no next viewer or sending failed.
        if (const auto next = m_desktop->m_nextClipboardViewer.load(); next != 0) {
            return standin::clipboard::sendNotifyMessage(next, message, wParam, lParam) ? 1 : 0;
        }
        return 0;
    case standin::clipboard::WmChangeCbChain:
        // When the window leaving the chain is this window's next viewer, its successor in lParam
        // becomes the next viewer; any other change is passed along the chain.
        if (wParam == m_desktop->m_nextClipboardViewer.load()) {
            m_desktop->m_nextClipboardViewer = uint64_t(lParam);
        } else if (const auto next = m_desktop->m_nextClipboardViewer.load(); next != 0) {
            standin::clipboard::sendNotifyMessage(next, message, wParam, lParam);
        }
        return 0;
    case standin::messages::WmDisplayChange:
        vnclog(5, WndProcSignature, "WM_DISPLAYCHANGE\n");
        ResolutionSwitch();
        return 0;
    case WmDpiChanged:
        // A DPI change also marks the size as changed and then takes the same path as a display
        // change.
        m_desktop->m_sizeChanged = 1;
        vnclog(5, WndProcSignature, "WM_DISPLAYCHANGE\n");
        ResolutionSwitch();
        return 0;
    case standin::messages::WmTimer:
        if (wParam == HookTimer) {
            InstallHooks();
        } else if (wParam == CursorTimer) {
            m_desktop->m_buffer.RequestCursorResend();
            // The cursor timer fires once: it is stopped after the first resend request, 3000 ms
            // after WmApp + 9.
            standin::messages::killTimer(CursorTimer);
        }
        return 0;
    case WmApp + 6:
        if (m_desktop->m_hooksActive) {
            m_desktop->m_events[vncDesktop::User1Event].set();
        }
        return 0;
    case WmApp + 7:
        // wParam 1 starts the hook timer when no filters are set, 2 applies the filters again, and
        // any other value removes hooks that are set.
        if (wParam == 1) {
            if (!m_desktop->m_filterHooksSet) {
                standin::messages::setTimer(HookTimer, 1000);
            }
        } else if (wParam == 2) {
            if (m_desktop->m_filterHooksSet) {
                ApplyFilterHooks();
            }
        } else if (m_desktop->m_filterHooksSet) {
            m_desktop->m_filterHooksSet = 0;
            RemoveHooks();
        }
        return 1;
    case WmApp + 9:
        standin::messages::setTimer(CursorTimer, 3000);
        return 0;
    // The braces scope the engine lock to this case. Arming the expectation makes
    // ResolutionSwitch() treat the next display change as expected.
    case WmApp + 10: {
        RecursiveMutexLock locker(m_desktop->m_engineLock);
        m_desktop->m_displayChanged = 1;
        m_desktop->m_driverActive = 1;
        if (m_desktop->m_videodriver != nullptr) {
            m_desktop->m_videodriver->displayChangeExpected = true;
        }
        return 0;
    }
    case WmApp + 11:
        m_desktop->m_events[vncDesktop::User1Event].set();
        return 0;
    case WmApp + 12:
        m_desktop->m_events[vncDesktop::TimerEvent].set();
        return 0;
    default:
        return 0;
    }
}

void DesktopWindow::InstallHooks()
{
    // Tried again at every tick until the desktop is served.
    if (!m_desktop->m_hooksActive) {
        return;
    }
    // The timer stops once the desktop is served, so a failed attempt below is not retried.
    standin::messages::killTimer(HookTimer);
    // The legacy SetHook is preferred; SetHooks is used only when it is missing.
    if (m_SetHook != nullptr) {
        m_SetHook(uintptr_t(m_threadId.load()));
        vnclog(5, WndProcSignature, "set SC hooks OK\n");
        m_desktop->m_filterHooksSet = 1;
        ApplyFilterHooks();
    } else if (m_SetHooks != nullptr) {
        if (!m_SetHooks(uint32_t(m_threadId.load()), DrawRectMessage(), CopyRectMessage(), MouseMessage(), 0)) {
            vnclog(5, WndProcSignature, "failed to set system hooks\n");
            // When the hooks cannot be set, the current settings are switched to PollFullScreen
            // and no filters are marked as set.
            if (auto* settings = vncSettings::current()) {
                settings->PollFullScreen = 1;
            }
            m_desktop->m_filterHooksSet = 0;
        } else {
            vnclog(5, WndProcSignature, "set hooks OK\n");
            m_desktop->m_filterHooksSet = 1;
            ApplyFilterHooks();
        }
    }
}

// The filters of the library whose hooks are in use: the legacy one when it is there.
void DesktopWindow::ApplyFilterHooks()
{
    // The filters are always called with Block, that is FALSE.
    if (m_SetHook != nullptr) {
        if (m_legacySetKeyboardFilterHook) {
            m_legacySetKeyboardFilterHook(Block);
        }
        if (m_legacySetMouseFilterHook) {
            m_legacySetMouseFilterHook(Block);
        }
    } else if (m_SetHooks != nullptr) {
        if (m_SetKeyboardFilterHook) {
            m_SetKeyboardFilterHook(Block);
        }
        if (m_SetMouseFilterHook) {
            m_SetMouseFilterHook(Block);
        }
    }
}

void DesktopWindow::RemoveHooks()
{
    // The same preference as in InstallHooks(). RemoveHooks() runs only on the loop thread, so
    // currentThreadId() below is the same id as m_threadId.
    if (m_UnSetHook != nullptr) {
        vnclog(5, WndProcSignature, "unset SC hooks OK\n");
        m_UnSetHook(uintptr_t(m_threadId.load()));
    } else if (m_UnSetHooks != nullptr) {
        if (m_UnSetHooks(uint32_t(standin::messages::currentThreadId()))) {
            vnclog(5, WndProcSignature, "Unsethooks OK\n");
        } else {
            vnclog(5, WndProcSignature, "Unsethooks Failed\n");
        }
    }
}
