#pragma once

#include <QString>

#include <optional>

#include "Standin.h"

// Message queues of threads, with timers: a thread that makes a queue receives the messages other
// threads post to its id, the ticks of its timers as WM_TIMER, and, while it watches the display,
// what top-level windows are told of the display and the system: WM_DISPLAYCHANGE when the
// screen's size or colour depth changes (RandR notices on an X display; without one the
// synthetic screen is looked at every 250 ms), WM_PALETTECHANGED when a colormap is installed or
// taken out, WM_SYSCOLORCHANGE when the X resources (RESOURCE_MANAGER) change, and
// WM_POWERBROADCAST when logind announces sleep (PBT_APMSUSPEND) or wake-up
// (PBT_APMRESUMEAUTOMATIC).
namespace standin::messages
{

using ThreadId = quint64;

constexpr quint32 WmDisplayChange = 0x007E;
constexpr quint32 WmPaletteChanged = 0x0311;
constexpr quint32 WmSysColorChange = 0x0015;
constexpr quint32 WmPowerBroadcast = 0x0218;
constexpr quintptr PbtApmSuspend = 0x0004;
constexpr quintptr PbtApmResumeAutomatic = 0x0012;
constexpr quint32 WmQuit = 0x0012;
constexpr quint32 WmTimer = 0x0113;
constexpr quint32 WmApp = 0x8000;

struct Message
{
    quint32 message = 0;
    quintptr wParam = 0;
    qintptr lParam = 0;
};

// The calling thread's id (never 0).
STANDIN_EXPORT ThreadId currentThreadId();
// Gives the calling thread a queue (nothing when it has one) and removes it again.
STANDIN_EXPORT void createQueue();
STANDIN_EXPORT void destroyQueue();
// False (ErrorInvalidParameter) when the thread has no queue.
STANDIN_EXPORT bool postThreadMessage(ThreadId thread, quint32 message, quintptr wParam, qintptr lParam);
// The next message of the calling thread's queue; nothing after timeoutMs (-1: no limit) or
// without a queue.
STANDIN_EXPORT std::optional<Message> getMessage(int timeoutMs);
// Timers of the calling thread's queue: WM_TIMER with the id as wParam every intervalMs.
STANDIN_EXPORT bool setTimer(quintptr id, int intervalMs);
STANDIN_EXPORT bool killTimer(quintptr id);
// The display's and the system's notices (above) for the calling thread's queue; WM_DISPLAYCHANGE
// has wParam bits per pixel and lParam width | height << 16.
STANDIN_EXPORT void watchDisplay(bool on);
// A process-wide message id for a name, the same for every call with that name (0xC000 up).
STANDIN_EXPORT quint32 registerWindowMessage(const QString& name);

}
