#pragma once

#include <X11/Xlib.h>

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

// Runs X requests with errors noted instead of ending the process; whether all succeeded.
template<typename Requests>
bool withErrorsNoted(Display* display, Requests requests)
{
    t_failed = false;
    const auto previous = XSetErrorHandler(noteError);
    requests();
    XSync(display, False);
    XSetErrorHandler(previous);
    return !t_failed;
}

}
