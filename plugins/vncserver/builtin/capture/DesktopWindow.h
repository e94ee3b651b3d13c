#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "../server/VncTypes.h"
#include "standin/Messages.h"

class vncDesktop;

// The desktop's hidden window: a thread with a message queue where display changes, requests of
// the capture side and the hook libraries' reports arrive.
class DesktopWindow
{
public:
    static constexpr char HookLibraryName[] = "corlan-vnchooks.so";
    static constexpr char LegacyHookLibraryName[] = "corlan-schook.so";
    static constexpr uint32_t WmCreate = 0x0001;
    static constexpr uint32_t WmDestroy = 0x0002;
    static constexpr uint32_t WmClose = 0x0010;
    static constexpr uint32_t WmPower = 0x0048;
    static constexpr uint32_t WmCopyData = 0x004A;
    static constexpr uint32_t WmSysCommand = 0x0112;
    static constexpr uint32_t WmDpiChanged = 0x02E0;
    static constexpr uintptr_t ScMonitorPower = 0xF170;
    // The data of WM_COPYDATA, which lParam points at.
    struct CopyDataStruct
    {
        uintptr_t dwData;
        uint32_t cbData;
        const void* lpData;
    };

    // The registered update messages.
    static uint32_t DrawRectMessage();
    static uint32_t CopyRectMessage();
    static uint32_t MouseMessage();

    explicit DesktopWindow(vncDesktop* desktop);
    ~DesktopWindow();

    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // Starts the thread; the desktop's "restart" event says when it is ready.
    void Start();
    // Asks the thread to quit and waits up to timeoutMs; false when it did not end.
    bool Stop(int timeoutMs);
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) const;
    // Started and its loop not ended yet.
    bool Running();
    bool HasLegacyHooks() const { return m_SetHook != nullptr; }
    standin::messages::ThreadId ThreadId() const { return m_threadId; }

    // The window procedure; public for tests, which deliver messages as the system would.
    intptr_t WndProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The loop's own handling of the update messages.
    void HandleDrawRect(uintptr_t wParam, intptr_t lParam);

private:
    void Run();
    void LoadHookLibraries();
    void InstallHooks();
    void RemoveHooks();
    void ApplyFilterHooks();
    void ResolutionSwitch();
    // The window goes (WM_DESTROY once, however often it is asked).
    void DestroyWindow();
    // Leaves the clipboard-viewer chain when it is in it.
    void LeaveClipboardChain();

    vncDesktop* m_desktop;
    std::thread m_thread;
    std::atomic<standin::messages::ThreadId> m_threadId{0};
    std::mutex m_endLock;
    std::condition_variable m_endSignal;
    bool m_ended{false};
    bool m_destroyed{false};
    std::atomic_bool m_inClipboardChain{false};

    void* m_hookLibrary{nullptr};
    void* m_legacyHookLibrary{nullptr};
    BOOL (*m_SetHooks)(uint32_t, uint32_t, uint32_t, uint32_t, int){nullptr};
    BOOL (*m_UnSetHooks)(uint32_t){nullptr};
    void (*m_SetKeyboardFilterHook)(BOOL){nullptr};
    void (*m_SetMouseFilterHook)(BOOL){nullptr};
    void (*m_SetHook)(uintptr_t){nullptr};
    void (*m_UnSetHook)(uintptr_t){nullptr};
    void (*m_legacySetKeyboardFilterHook)(BOOL){nullptr};
    void (*m_legacySetMouseFilterHook)(BOOL){nullptr};
};
