#include <algorithm>

#include "State.h"
#include "standin/Desktop.h"

namespace standin::desktop
{

using detail::fail;
using detail::state;

namespace
{

struct ParameterPair
{
    quint32 queryCode;
    quint32 setCode;
    quint32 defaultValue;
};

// The time-outs a fresh desktop has: a screen saver after ten minutes, no power phases.
constexpr ParameterPair Parameters[] = {
    {0x0E, 0x0F, 600},
    {0x4F, 0x51, 0},
    {0x50, 0x52, 0},
};

thread_local quint32 t_executionState = 0;

// Applies a change to one window under the state's lock; false for an unknown window.
template<typename Change>
bool changeWindow(WindowId id, const QString& operation, const QVariantMap& details, Change change)
{
    detail::record(testing::Facility::Desktop, operation, {QString::number(id)}, details);
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const auto it = std::find_if(s.windows.begin(), s.windows.end(), [id](const Window& window) { return window.id == id; });
    if (it == s.windows.end()) {
        return fail(ErrorInvalidWindowHandle, false);
    }
    change(*it);
    return true;
}

}

QList<Window> windows()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.windows;
}

std::optional<Window> findWindow(const QString& className, const QString& title)
{
    const auto all = windows();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Window& window) {
        return window.className.compare(className, Qt::CaseInsensitive) == 0 && (title.isNull() || window.title == title);
    });
    return it != all.end() ? std::optional<Window>(*it) : fail(ErrorFileNotFound, std::nullopt);
}

bool showWindow(WindowId id, ShowCommand command)
{
    return changeWindow(id, QStringLiteral("showWindow"), {{QStringLiteral("command"), int(command)}},
                        [command](Window& window) { window.visible = command != ShowCommand::Hide; });
}

bool enableWindow(WindowId id, bool enabled)
{
    return changeWindow(id, QStringLiteral("enableWindow"), {{QStringLiteral("enabled"), enabled}},
                        [enabled](Window& window) { window.enabled = enabled; });
}

bool setExtendedStyle(WindowId id, quint32 extendedStyle)
{
    return changeWindow(id, QStringLiteral("setExtendedStyle"), {{QStringLiteral("style"), extendedStyle}},
                        [extendedStyle](Window& window) { window.extendedStyle = extendedStyle; });
}

std::optional<Window> layeredAttributes(WindowId id)
{
    const auto all = windows();
    const auto it = std::find_if(all.begin(), all.end(), [id](const Window& window) { return window.id == id; });
    if (it == all.end()) {
        return fail(ErrorInvalidWindowHandle, std::nullopt);
    }
    if (!(it->extendedStyle & Layered) || it->layeredFlags == 0) {
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    return *it;
}

bool setLayeredAttributes(WindowId id, quint32 colorKey, quint8 alpha, quint32 flags)
{
    return changeWindow(id, QStringLiteral("setLayeredAttributes"),
                        {{QStringLiteral("colorKey"), colorKey}, {QStringLiteral("alpha"), alpha}, {QStringLiteral("flags"), flags}},
                        [=](Window& window) {
                            window.colorKey = colorKey;
                            window.alpha = alpha;
                            window.layeredFlags = flags;
                        });
}

bool redrawWindow(WindowId id, quint32 flags)
{
    return changeWindow(id, QStringLiteral("redrawWindow"), {{QStringLiteral("flags"), flags}}, [](Window&) {});
}

bool postQuit(WindowId id)
{
    return changeWindow(id, QStringLiteral("postQuit"), {}, [](Window&) {});
}

std::optional<quint32> querySystemParameter(quint32 queryCode)
{
    const auto pair = std::find_if(std::begin(Parameters), std::end(Parameters),
                                   [queryCode](const ParameterPair& entry) { return entry.queryCode == queryCode; });
    if (pair == std::end(Parameters)) {
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.systemParameters.value(pair->queryCode, pair->defaultValue);
}

bool setSystemParameter(quint32 setCode, quint32 value)
{
    detail::record(testing::Facility::Desktop, QStringLiteral("setSystemParameter"), {QString::number(setCode)},
                   {{QStringLiteral("value"), value}});
    const auto pair = std::find_if(std::begin(Parameters), std::end(Parameters),
                                   [setCode](const ParameterPair& entry) { return entry.setCode == setCode; });
    if (pair == std::end(Parameters)) {
        return fail(ErrorInvalidParameter, false);
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.systemParameters.insert(pair->queryCode, value);
    return true;
}

quint32 setThreadExecutionState(quint32 flags)
{
    detail::record(testing::Facility::Desktop, QStringLiteral("setThreadExecutionState"), {},
                   {{QStringLiteral("flags"), flags}});
    const auto previous = t_executionState;
    if (flags & Continuous) {
        t_executionState = flags;
    }
    return previous;
}

quint32 threadExecutionState()
{
    return t_executionState;
}

std::optional<QString> threadDesktopName()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const auto name = s.desktopName.value_or(QStringLiteral("Default"));
    return name.isEmpty() ? fail(ErrorAccessDenied, std::nullopt) : std::optional<QString>(name);
}

QList<DisplayPath> activeDisplayPaths()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.displayPaths;
}

std::optional<QString> monitorDeviceString(const QString& displayDeviceName)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const auto it = s.monitorDeviceStrings.constFind(displayDeviceName);
    return it != s.monitorDeviceStrings.constEnd() ? std::optional<QString>(*it) : fail(ErrorFileNotFound, std::nullopt);
}

}
