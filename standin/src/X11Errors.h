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

// The same for requests that all have replies: Xlib has handled a request's error by the time its
// reply call returns, so no closing round trip is needed.
template<typename Requests>
bool withErrorsNotedOnReplies(Requests requests)
{
    t_failed = false;
    const auto previous = XSetErrorHandler(noteError);
    requests();
    XSetErrorHandler(previous);
    return !t_failed;
}

}
