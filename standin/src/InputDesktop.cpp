#include <QElapsedTimer>
#include <QHash>
#include <QMutex>

#include "KeyboardDesktop.h"
#include "State.h"
#include "standin/Desktop.h"
#include "standin/InputDesktop.h"

namespace standin::detail
{
std::optional<QString> attachedDesktopName();
}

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

// Kept to the end of the process and never destroyed: an X connection is not to be talked to
// while the process exits (another thread may have held its lock when it ended).
ProcessDesktop& processDesktop()
{
    static auto* instance = new ProcessDesktop;
    return *instance;
}

// A display that could not be reached is tried again now and then, not on every key.
constexpr int RetryIntervalMs = 1000;

// This process's own desktop, for the DISPLAY it has now; with verify, one whose display went
// away since (a new server may have taken its name) is opened anew.
DesktopPointer ownDesktop(bool verify = false)
{
    auto& own = processDesktop();
    QMutexLocker locker(&own.mutex);
    const auto displayName = qgetenv("DISPLAY");
    const bool wentAway = verify && own.desktop && !own.desktop->failed && !checkReachable(*own.desktop);
    const bool stale = !own.desktop || own.desktop->displayName != displayName || wentAway ||
                       (own.desktop->failed && own.sinceFailure.hasExpired(RetryIntervalMs));
    if (stale) {
        own.desktop = openDesktop();
        if (own.desktop->failed) {
            own.sinceFailure.start();
        }
    }
    return own.desktop;
}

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
    return t_attached ? t_attached : ownDesktop();
}

}

namespace standin::desktops
{

namespace
{

// Stands for the desktop a thread starts on, whatever it is named at the time.
constexpr DesktopHandle StartDesktop = 0x40;

struct OpenDesktop
{
    QString name;
    // Where its input goes.
    detail::keyboard::DesktopPointer input;
};

struct Desktops
{
    QMutex mutex;
    QHash<DesktopHandle, OpenDesktop> open;
    DesktopHandle next = 0x100;
    QString inputName;
    quint32 inputError = 0;
};

// Not destroyed either: it holds desktops.
Desktops& desktopsState()
{
    static auto* instance = new Desktops;
    return *instance;
}

thread_local DesktopHandle t_attached = 0;

QString startName()
{
    // The thread's own query would answer with an attached desktop; the start one is meant.
    const auto saved = t_attached;
    t_attached = 0;
    const auto name = desktop::threadDesktopName();
    t_attached = saved;
    return name.value_or(QString());
}

std::optional<DesktopHandle> openWithInput(const QString& name, detail::keyboard::DesktopPointer input)
{
    if (name.isEmpty()) {
        return detail::fail(ErrorFileNotFound, std::optional<DesktopHandle>());
    }
    auto& s = desktopsState();
    QMutexLocker locker(&s.mutex);
    const auto handle = s.next++;
    s.open.insert(handle, {name, std::move(input)});
    return handle;
}

}

std::optional<DesktopHandle> openInputDesktop()
{
    auto& s = desktopsState();
    QString name;
    {
        QMutexLocker locker(&s.mutex);
        if (s.inputError != 0) {
            return detail::fail(Error(s.inputError), std::optional<DesktopHandle>());
        }
        name = s.inputName;
    }
    if (name.isEmpty()) {
        name = startName();
    }
    auto input = detail::keyboard::ownDesktop(true);
    if (input->failed) {
        return detail::fail(ErrorAccessDenied, std::optional<DesktopHandle>());
    }
    return openWithInput(name, std::move(input));
}

std::optional<DesktopHandle> openDesktop(const QString& name)
{
    return openWithInput(name, detail::keyboard::ownDesktop());
}

DesktopHandle threadDesktop()
{
    return t_attached != 0 ? t_attached : StartDesktop;
}

std::optional<QString> desktopName(DesktopHandle desktop)
{
    if (desktop == StartDesktop) {
        const auto saved = t_attached;
        t_attached = 0;
        const auto name = desktop::threadDesktopName();
        t_attached = saved;
        return name;
    }
    auto& s = desktopsState();
    QMutexLocker locker(&s.mutex);
    const auto found = s.open.constFind(desktop);
    if (found == s.open.constEnd()) {
        return detail::fail(ErrorInvalidHandle, std::optional<QString>());
    }
    return found->name;
}

bool setThreadDesktop(DesktopHandle desktop)
{
    detail::keyboard::DesktopPointer input;
    if (desktop != StartDesktop) {
        auto& s = desktopsState();
        QMutexLocker locker(&s.mutex);
        const auto found = s.open.constFind(desktop);
        if (found == s.open.constEnd()) {
            return detail::fail(ErrorInvalidHandle, false);
        }
        input = found->input;
    }
    t_attached = desktop == StartDesktop ? 0 : desktop;
    detail::keyboard::attachThread(input);
    return true;
}

bool closeDesktop(DesktopHandle desktop)
{
    auto& s = desktopsState();
    QMutexLocker locker(&s.mutex);
    if (!s.open.contains(desktop)) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    // A thread's own desktop stays usable by that thread, as a desktop in use is not destroyed.
    if (desktop != t_attached) {
        s.open.remove(desktop);
    }
    return true;
}

QString desktopKind(DesktopHandle desktop)
{
    detail::keyboard::DesktopPointer input;
    if (desktop == StartDesktop) {
        input = detail::keyboard::ownDesktop();
    } else {
        auto& s = desktopsState();
        QMutexLocker locker(&s.mutex);
        const auto found = s.open.constFind(desktop);
        if (found == s.open.constEnd()) {
            return {};
        }
        input = found->input;
    }
    return input->isRecording() ? QStringLiteral("recording") : QStringLiteral("x11:") + QString::fromLocal8Bit(input->displayName);
}

}

namespace standin::detail
{

std::optional<QString> attachedDesktopName()
{
    if (desktops::t_attached == 0) {
        return std::nullopt;
    }
    auto& s = desktops::desktopsState();
    QMutexLocker locker(&s.mutex);
    const auto found = s.open.constFind(desktops::t_attached);
    return found == s.open.constEnd() ? std::nullopt : std::optional<QString>(found->name);
}

}

namespace standin::testing
{

void setInputDesktop(const QString& name, quint32 openError)
{
    auto& s = desktops::desktopsState();
    QMutexLocker locker(&s.mutex);
    s.inputName = name;
    s.inputError = openError;
}

}
