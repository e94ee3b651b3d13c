/*
 * Answers window queries and performs window actions, either against a scripted window list in the
 * shared state or against the live X11 desktop. When the state holds a list, the list alone
 * decides the result, including for unknown handles, and X11 is never consulted. Otherwise each
 * call goes to detail::x11. Actions record their name and handle before anything else. Unknown
 * windows are reported through fail with ErrorInvalidWindowHandle, and refused X11 requests with
 * ErrorAccessDenied.
 */
#include <algorithm>

#include "State.h"
#include "X11Desktop.h"
#include "standin/Screen.h"

namespace standin::screen
{

using detail::fail;
using detail::state;

namespace
{

// Runs a query on the scripted window of that handle; nothing when windows are not scripted.
// The query gets a null pointer for a handle that names no scripted window.
template<typename Result, typename Query>
std::optional<Result> scripted(WindowHandle window, Query query)
{
    // The mutex stays locked while the query runs, so a query may change the window it receives,
    // as restoreWindow's does.
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    if (!s.windows) {
        return std::nullopt;
    }
    const auto it = std::find_if(s.windows->begin(), s.windows->end(),
                                 [window](const desktop::Window& w) { return w.id == window; });
    // An empty optional means only that no script is set; a handle the script does not know still
    // produces a value, computed from the null pointer.
    return query(it != s.windows->end() ? &*it : nullptr);
}

}

bool isWindow(WindowHandle window)
{
    // With a script present its answer is final, even false for an unknown handle.
    if (const auto known = scripted<bool>(window, [](desktop::Window* w) { return w != nullptr; })) {
        return *known;
    }
    // Handle 0 is never a window, and a missing display (nullopt from x11::isWindow) counts as no
    // window.
    return window != 0 && detail::x11::isWindow(window).value_or(false);
}

bool windowMinimised(WindowHandle window)
{
    if (const auto known = scripted<bool>(window, [](desktop::Window* w) { return w && w->minimised; })) {
        return *known;
    }
    return window != 0 && detail::x11::minimised(window).value_or(false);
}

bool windowCloaked(WindowHandle window)
{
    if (const auto known = scripted<bool>(window, [](desktop::Window* w) { return w && w->cloaked; })) {
        return *known;
    }
    // Cloaking exists only in scripted windows; a live X11 window always reports false.
    return false;
}

std::optional<QRect> windowFrameBounds(WindowHandle window)
{
    // The query itself returns an optional, so the outer one says a script exists and the inner
    // one says the frame is usable; an invalid frame is treated like an unknown handle.
    if (const auto known = scripted<std::optional<QRect>>(window, [](desktop::Window* w) {
            return (w && w->frame.isValid()) ? std::optional<QRect>(w->frame) : std::nullopt;
        })) {
        return *known ? *known : fail(ErrorInvalidWindowHandle, std::optional<QRect>());
    }
    if (window == 0 || !detail::x11::isWindow(window).value_or(false)) {
        return fail(ErrorInvalidWindowHandle, std::optional<QRect>());
    }
    // The rect grows by the manager's frame extents: a rect at 100,100 sized 400x300 with left 2,
    // right 2, top 24, bottom 2 becomes 98,76 sized 404x326. Without extents the bare rect is
    // returned.
    const auto rect = windowRect(window);
    if (!rect) {
        return rect;
    }
    if (const auto extents = detail::x11::frameExtents(window)) {
        return rect->marginsAdded(*extents);
    }
    return rect;
}

bool restoreWindow(WindowHandle window)
{
    // Recorded before the handle is checked, so calls that fail are recorded too.
    detail::record(testing::Facility::Desktop, QStringLiteral("restoreWindow"), {QString::number(window)});
    // Restoring a scripted window also makes it visible, under the lock held by scripted.
    if (const auto known = scripted<bool>(window, [](desktop::Window* w) {
            if (w) {
                w->minimised = false;
                w->visible = true;
            }
            return w != nullptr;
        })) {
        return *known ? true : fail(ErrorInvalidWindowHandle, false);
    }
    if (!isWindow(window)) {
        return fail(ErrorInvalidWindowHandle, false);
    }
    return detail::x11::restore(window) ? true : fail(ErrorAccessDenied, false);
}

bool setForegroundWindow(WindowHandle window)
{
    detail::record(testing::Facility::Desktop, QStringLiteral("setForegroundWindow"), {QString::number(window)});
    {
        // The inner block releases the mutex before the X11 path, where isWindow locks it again
        // through scripted.
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.windows) {
            const bool known = std::any_of(s.windows->begin(), s.windows->end(),
                                           [window](const desktop::Window& w) { return w.id == window; });
            if (!known) {
                return fail(ErrorInvalidWindowHandle, false);
            }
            // Only the stored foreground handle changes; the scripted order stays as it is.
            s.foregroundWindow = window;
            return true;
        }
    }
    if (!isWindow(window)) {
        return fail(ErrorInvalidWindowHandle, false);
    }
    return detail::x11::activate(window) ? true : fail(ErrorAccessDenied, false);
}

bool bringWindowToTop(WindowHandle window)
{
    detail::record(testing::Facility::Desktop, QStringLiteral("bringWindowToTop"), {QString::number(window)});
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.windows) {
            const auto it = std::find_if(s.windows->begin(), s.windows->end(),
                                         [window](const desktop::Window& w) { return w.id == window; });
            if (it == s.windows->end()) {
                return fail(ErrorInvalidWindowHandle, false);
            }
            // Copied before erase, which invalidates the iterator; prepending puts the window
            // first, the top position in the top-first order that x11::windows also uses.
            const auto raised = *it;
            s.windows->erase(it);
            s.windows->prepend(raised);
            return true;
        }
    }
    if (!isWindow(window)) {
        return fail(ErrorInvalidWindowHandle, false);
    }
    return detail::x11::raise(window) ? true : fail(ErrorAccessDenied, false);
}

}
