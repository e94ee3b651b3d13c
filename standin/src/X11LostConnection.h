#pragma once

#include <mutex>

#include "X11Errors.h"

namespace standin::detail::x11
{

// Xlib's own handler of a lost connection ends the process before a display's exit handler is
// asked; a handler that returns leaves the decision to the exit handler (survive), which keeps
// the process.
inline int returnFromLostConnection(Display*)
{
    return 0;
}

// exitHandler, when given, is the display's own (it must return, as survive does).
inline void keepProcessOnLostConnection(Display* display, XIOErrorExitHandler exitHandler = survive, void* data = nullptr)
{
    XSetIOErrorExitHandler(display, exitHandler, data);
    static std::once_flag handlerSet;
    std::call_once(handlerSet, [] { XSetIOErrorHandler(returnFromLostConnection); });
}

}
