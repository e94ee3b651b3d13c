/*
 * Stands in for the hook library. Each exported call appends its name, and any argument, to a
 * semicolon-separated log that HookCalls hands out. SetHooks also posts a drawn area and a cursor
 * change to the given thread.
 */
#include <QString>

#include <mutex>
#include <string>

#include "standin/Messages.h"

#define HOOKS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
std::mutex g_lock;
std::string g_calls;

void note(const std::string& call)
{
    std::lock_guard<std::mutex> locker(g_lock);
    g_calls += call + ";";
}
}

// Reports the area (100, 50)-(200, 150) as drawn and the cursor 0x4242 as the new one.
HOOKS_EXPORT int SetHooks(uint32_t thread, uint32_t drawRect, uint32_t copyRect, uint32_t mouse, int)
{
    note("SetHooks");
    // Each argument packs one corner, with x in the low 16 bits and y in the high 16.
    standin::messages::postThreadMessage(thread, drawRect, 100 | (50 << 16), 200 | (150 << 16));
    standin::messages::postThreadMessage(thread, mouse, 0x4242, 0);
    (void)copyRect;
    return 1;
}

HOOKS_EXPORT int UnSetHooks(uint32_t)
{
    note("UnSetHooks");
    return 1;
}

HOOKS_EXPORT void SetKeyboardFilterHook(int block)
{
    note("SetKeyboardFilterHook " + std::to_string(block));
}

HOOKS_EXPORT void SetMouseFilterHook(int block)
{
    note("SetMouseFilterHook " + std::to_string(block));
}

HOOKS_EXPORT const char* HookCalls()
{
    std::lock_guard<std::mutex> locker(g_lock);
    // A static copy keeps the returned pointer valid after the lock is released, until the next
    // call.
    static std::string copy;
    copy = g_calls;
    return copy.c_str();
}
