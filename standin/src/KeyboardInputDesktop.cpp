/*
 * Tracks which keyboard desktop each thread sends input to, and hands out numbered handles for
 * desktops opened on request. A thread attached through setThreadDesktop uses that desktop. Any
 * other thread shares one process-wide desktop, which currentDesktop reopens when DISPLAY changes,
 * or after a failed open once a second has passed. Handles stay in a mutex-guarded table until
 * closeDesktop removes them. Closing a handle does not detach threads already attached to its
 * desktop.
 */
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>

#include "KeyboardDesktop.h"
#include "standin/KeyboardInputDesktop.h"

namespace standin::detail::keyboard
{

namespace
{

thread_local DesktopPointer t_attached;

struct ProcessDesktop
{
    QMutex mutex;
    DesktopPointer desktop;
    QElapsedTimer sinceFailure;
};

ProcessDesktop& processDesktop()
{
    static ProcessDesktop instance;
    return instance;
}

// A display that could not be reached is tried again now and then, not on every key.
constexpr int RetryIntervalMs = 1000;

}

void attachThread(const DesktopPointer& desktop)
{
    t_attached = desktop;
}

DesktopPointer attachedDesktop()
{
    return t_attached;
}

DesktopPointer currentDesktop()
{
    if (t_attached) {
        return t_attached;
    }
    auto& own = processDesktop();
    QMutexLocker locker(&own.mutex);
    const auto displayName = qgetenv("DISPLAY");
    // Worked example: a desktop that failed 1500 ms ago has passed the 1000 ms interval and is
    // reopened. One that failed 400 ms ago is returned as it is, still failed.
    const bool stale = !own.desktop || own.desktop->displayName != displayName ||
                       (own.desktop->failed && own.sinceFailure.hasExpired(RetryIntervalMs));
    if (stale) {
        own.desktop = openDesktop();
        if (own.desktop->failed) {
            // The timer restarts only on a failed open, so failures are retried at most once per
            // interval.
            own.sinceFailure.start();
        }
    }
    return own.desktop;
}

}

namespace standin::desktop
{

namespace
{

struct Handles
{
    QMutex mutex;
    QHash<DesktopHandle, detail::keyboard::DesktopPointer> open;
    // Handles run 0x100, 0x104, 0x108 and so on, so none of them is 0, which openInputDesktop
    // returns on failure.
    DesktopHandle next = 0x100;
};

Handles& handles()
{
    static Handles instance;
    return instance;
}

detail::keyboard::DesktopPointer find(DesktopHandle desktop)
{
    auto& h = handles();
    QMutexLocker locker(&h.mutex);
    return h.open.value(desktop);
}

}

DesktopHandle openInputDesktop(quint32 flags, bool inherit, quint32 access)
{
    Q_UNUSED(flags)
    Q_UNUSED(inherit)
    Q_UNUSED(access)
    auto desktop = detail::keyboard::openDesktop();
    if (desktop->failed) {
        setLastError(ErrorAccessDenied);
        return 0;
    }
    auto& h = handles();
    QMutexLocker locker(&h.mutex);
    const auto handle = h.next;
    h.next += 4;
    h.open.insert(handle, desktop);
    return handle;
}

bool setThreadDesktop(DesktopHandle desktop)
{
    const auto open = find(desktop);
    if (!open) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    detail::keyboard::attachThread(open);
    return true;
}

bool closeDesktop(DesktopHandle desktop)
{
    auto& h = handles();
    QMutexLocker locker(&h.mutex);
    if (!h.open.remove(desktop)) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    return true;
}

QString desktopKind(DesktopHandle desktop)
{
    const auto open = find(desktop);
    if (!open) {
        return {};
    }
    // An unknown or closed handle gives an empty string rather than an error.
    return open->isRecording() ? QStringLiteral("recording") : QStringLiteral("x11:") + QString::fromLocal8Bit(open->displayName);
}

}
