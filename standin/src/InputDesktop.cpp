#include <QHash>
#include <QMutex>

#include "State.h"
#include "standin/Desktop.h"
#include "standin/InputDesktop.h"

namespace standin::detail
{
std::optional<QString> attachedDesktopName();
}

namespace standin::desktops
{

namespace
{

// Stands for the desktop a thread starts on, whatever it is named at the time.
constexpr DesktopHandle StartDesktop = 0x40;

struct Desktops
{
    QMutex mutex;
    QHash<DesktopHandle, QString> open;
    DesktopHandle next = 0x100;
    QString inputName;
    quint32 inputError = 0;
};

Desktops& desktopsState()
{
    static Desktops instance;
    return instance;
}

thread_local DesktopHandle t_attached = 0;

QString startName()
{
    return desktop::threadDesktopName().value_or(QString());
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
        // The thread's own query would answer with an attached desktop; the start one is meant.
        const auto saved = t_attached;
        t_attached = 0;
        name = startName();
        t_attached = saved;
    }
    return openDesktop(name);
}

std::optional<DesktopHandle> openDesktop(const QString& name)
{
    if (name.isEmpty()) {
        return detail::fail(ErrorFileNotFound, std::optional<DesktopHandle>());
    }
    auto& s = desktopsState();
    QMutexLocker locker(&s.mutex);
    const auto handle = s.next++;
    s.open.insert(handle, name);
    return handle;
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
    return *found;
}

bool setThreadDesktop(DesktopHandle desktop)
{
    if (desktop != StartDesktop) {
        auto& s = desktopsState();
        QMutexLocker locker(&s.mutex);
        if (!s.open.contains(desktop)) {
            return detail::fail(ErrorInvalidHandle, false);
        }
    }
    t_attached = desktop == StartDesktop ? 0 : desktop;
    return true;
}

bool closeDesktop(DesktopHandle desktop)
{
    auto& s = desktopsState();
    QMutexLocker locker(&s.mutex);
    // A thread's own desktop stays usable by that thread, as a desktop in use is not destroyed.
    if (!s.open.contains(desktop)) {
        return detail::fail(ErrorInvalidHandle, false);
    }
    if (desktop != t_attached) {
        s.open.remove(desktop);
    }
    return true;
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
    return found == s.open.constEnd() ? std::nullopt : std::optional<QString>(*found);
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
