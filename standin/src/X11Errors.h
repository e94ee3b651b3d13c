#pragma once

#include <X11/Xlib.h>

#include <mutex>

// Xlib ends the process on an error unless a handler says otherwise; ours only notes it. The
// handler is process-wide, so it is set only around our own requests.
namespace standin::detail::x11
{

inline thread_local bool t_failed = false;

inline int noteError(Display*, XErrorEvent*)
{
    t_failed = true;
    return 0;
}

// A display that went away (the session ended) must not end this process with it, as Xlib does
// by default: the connection is only dead from then on.
inline void survive(Display*, void*)
{
    t_failed = true;
}

// Xlib's own handler of a lost connection ends the process before a display's exit handler is
// asked; a handler that returns leaves the decision to the exit handler (survive above).
inline int returnFromLostConnection(Display*)
{
    return 0;
}

inline void keepProcessOnLostConnection(Display* display)
{
    XSetIOErrorExitHandler(display, survive, nullptr);
    static std::once_flag handlerSet;
    std::call_once(handlerSet, [] { XSetIOErrorHandler(returnFromLostConnection); });
}

}
