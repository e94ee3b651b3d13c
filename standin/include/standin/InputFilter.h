#pragma once

#include "Standin.h"

// The keyboard and mouse filter driver (Interception). A context stands for an X connection to
// the display of this process that grabs the keyboard and the pointer on the root window, so no
// other client gets a keystroke or a click while it exists. The grabs end when the context is
// destroyed or the process ends (the X server drops them with the connection). Without a display,
// or when another client holds a grab, there is no context, as if the driver were missing.
namespace standin::inputfilter
{

using Context = void*;
// Devices 1 to 10 are keyboards, 11 to 20 mice, as the driver numbers them.
using Device = int;
using Predicate = int (*)(Device device);

constexpr int MaxKeyboard = 10;
constexpr int MaxMouse = 10;
// Every key state and every mouse state.
constexpr quint16 FilterAll = 0xFFFF;

// Null when there is no display or the grabs are refused.
STANDIN_EXPORT Context createContext();
// Holds back the input of the devices the predicate accepts (filter 0: lets them go again).
STANDIN_EXPORT void setFilter(Context context, Predicate predicate, quint16 filter);
STANDIN_EXPORT void destroyContext(Context context);

}

namespace standin::testing
{
// The contexts of this process that exist now.
STANDIN_EXPORT int inputFilterContextCount();
}
