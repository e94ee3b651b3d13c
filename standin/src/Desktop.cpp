/*
 * Answers desktop, window, system-parameter and display queries from two sources: scripted values
 * in detail::state() under its mutex, and the live X display through detail::x11. Window changes
 * go through changeWindow, which records the call and then edits the scripted list when there is
 * one, or else acts on the display after checking that the window is listed. System parameters
 * come from a fixed table of query and set codes, read from the display first and otherwise from
 * stored values or the table's defaults. Display paths and monitor strings come from scripted data
 * when displays are scripted, and otherwise from the X monitors.
 */
#include <algorithm>

#include <QRegularExpression>

#include "State.h"
#include "X11Desktop.h"
#include "standin/Desktop.h"

namespace standin::detail
{
// The desktop the calling thread attached itself to (InputDesktop.cpp).
std::optional<QString> attachedDesktopName();
}

namespace standin::desktop
{

using detail::fail;
using detail::state;

namespace
{

// Pairs a query code with its set code and with the value returned when neither the display nor a
// stored value answers.
struct ParameterPair
{
    quint32 queryCode;
    quint32 setCode;
    quint32 defaultValue;
};

// The time-outs a fresh desktop has: a screen saver after ten minutes, no power phases, power
// saving on.
constexpr ParameterPair Parameters[] = {
    {0x0E, 0x0F, 600},
    {0x4F, 0x51, 0},
    {0x50, 0x52, 0},
    {0x54, 0x56, 1},
};

// Kept per thread, and 0 until that thread sets a continuous state.
thread_local quint32 t_executionState = 0;

constexpr quint32 ScreenSaverTimeout = 0x0E;
constexpr quint32 LowPowerTimeout = 0x4F;
constexpr quint32 PowerSavingActive = 0x54;

// A parameter of the X display by its query code: the screen saver's time-out, a DPMS phase or
// the DPMS switch.
std::optional<quint32> displayParameter(quint32 queryCode)
{
    if (queryCode == ScreenSaverTimeout) {
        return detail::x11::screenSaverTimeout();
    }
    if (queryCode == PowerSavingActive) {
        const auto enabled = detail::x11::dpmsEnabled();
        return enabled ? std::optional<quint32>(*enabled ? 1 : 0) : std::nullopt;
    }
    // Any other code in the table is a DPMS time-out; the argument is false only for
    // LowPowerTimeout.
    return detail::x11::dpmsTimeout(queryCode != LowPowerTimeout);
}

bool setDisplayParameter(quint32 queryCode, quint32 value)
{
    if (queryCode == ScreenSaverTimeout) {
        return detail::x11::setScreenSaverTimeout(value);
    }
    if (queryCode == PowerSavingActive) {
        return detail::x11::setDpmsEnabled(value != 0);
    }
    return detail::x11::setDpmsTimeout(queryCode != LowPowerTimeout, value);
}

bool windowsScripted()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.windows.has_value();
}

// Applies a change to one window: to the scripted list under the state's lock, else to the X
// display's window; false for an unknown window.
template<typename Change, typename DisplayChange>
bool changeWindow(WindowId id, const QString& operation, const QVariantMap& details, Change change, DisplayChange displayChange)
{
    // Recorded before any check, so failed calls are recorded too.
    detail::record(testing::Facility::Desktop, operation, {QString::number(id)}, details);
    if (!windowsScripted()) {
        // Without a scripted list the id is checked against the display's windows first, so an
        // unknown window reports an invalid handle rather than access denied.
        const auto all = windows();
        if (std::none_of(all.begin(), all.end(), [id](const Window& window) { return window.id == id; })) {
            return fail(ErrorInvalidWindowHandle, false);
        }
        return displayChange() ? true : fail(ErrorAccessDenied, false);
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const auto it = std::find_if(s.windows->begin(), s.windows->end(), [id](const Window& window) { return window.id == id; });
    if (it == s.windows->end()) {
        return fail(ErrorInvalidWindowHandle, false);
    }
    // In the scripted case the change cannot fail, and displayChange is never called.
    change(*it);
    return true;
}

// The connector kind and number an output's name tells ("HDMI-2", "eDP-1", "DP-3").
std::pair<OutputTechnology, quint32> connectorOf(const QString& outputName)
{
    // The letters before the first hyphen give the kind, further letter groups ending in a hyphen
    // are skipped, and the trailing digits give the number; "HDMI-A-1" yields HDMI and 1.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("([A-Za-z]+)-?(?:[A-Za-z]+-)*([0-9]+)")));
    const auto match = pattern.match(outputName);
    if (!match.hasMatch()) {
        return {OutputTechnology::Other, 0};
    }
    const auto kind = match.captured(1).toUpper();
    const auto number = match.captured(2).toUInt();
    static const QList<std::pair<QString, OutputTechnology>> kinds{
        {QStringLiteral("HDMI"), OutputTechnology::Hdmi}, {QStringLiteral("DP"), OutputTechnology::DisplayPortExternal},
        {QStringLiteral("EDP"), OutputTechnology::DisplayPortEmbedded}, {QStringLiteral("DVI"), OutputTechnology::Dvi},
        {QStringLiteral("LVDS"), OutputTechnology::Lvds}, {QStringLiteral("TV"), OutputTechnology::SVideo},
        {QStringLiteral("SVIDEO"), OutputTechnology::SVideo}};
    for (const auto& entry : kinds) {
        if (kind == entry.first) {
            return {entry.second, number};
        }
    }
    // An unknown kind keeps its number, so "VGA-1" gives Other and 1.
    return {OutputTechnology::Other, number};
}

}

QList<Window> windows()
{
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        // A scripted list, even an empty one, fully replaces the display; an unreachable display
        // gives an empty list.
        if (s.windows) {
            return *s.windows;
        }
    }
    return detail::x11::windows().value_or(QList<Window>());
}

std::optional<Window> findWindow(const QString& className, const QString& title)
{
    const auto all = windows();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Window& window) {
        // Class names are compared without regard to case; a null title matches any title, while
        // an empty title matches only empty ones.
        return window.className.compare(className, Qt::CaseInsensitive) == 0 && (title.isNull() || window.title == title);
    });
    return it != all.end() ? std::optional<Window>(*it) : fail(ErrorFileNotFound, std::nullopt);
}

bool showWindow(WindowId id, ShowCommand command)
{
    return changeWindow(id, QStringLiteral("showWindow"), {{QStringLiteral("command"), int(command)}},
                        [command](Window& window) { window.visible = command != ShowCommand::Hide; },
                        [id, command] { return detail::x11::showWindow(id, command != ShowCommand::Hide); });
}

bool enableWindow(WindowId id, bool enabled)
{
    return changeWindow(id, QStringLiteral("enableWindow"), {{QStringLiteral("enabled"), enabled}},
                        [enabled](Window& window) { window.enabled = enabled; },
                        // X leaves input to the window's own client; there is nothing to switch.
                        [] { return true; });
}

bool setExtendedStyle(WindowId id, quint32 extendedStyle)
{
    return changeWindow(id, QStringLiteral("setExtendedStyle"), {{QStringLiteral("style"), extendedStyle}},
                        [extendedStyle](Window& window) { window.extendedStyle = extendedStyle; },
                        [id, extendedStyle] {
                            // TopMost maps to the above state, and a style without Layered also
                            // sets the window fully opaque.
                            return detail::x11::setAbove(id, extendedStyle & TopMost) &&
                                   ((extendedStyle & Layered) || detail::x11::setOpacity(id, 255));
                        });
}

std::optional<Window> layeredAttributes(WindowId id)
{
    const auto all = windows();
    const auto it = std::find_if(all.begin(), all.end(), [id](const Window& window) { return window.id == id; });
    if (it == all.end()) {
        return fail(ErrorInvalidWindowHandle, std::nullopt);
    }
    // Only windows that are layered and have attribute flags set give an answer.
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
                        },
                        // X knows no colour key; the opacity is what a compositor applies.
                        [id, alpha, flags] { return detail::x11::setOpacity(id, (flags & Alpha) ? alpha : 255); });
}

bool redrawWindow(WindowId id, quint32 flags)
{
    return changeWindow(id, QStringLiteral("redrawWindow"), {{QStringLiteral("flags"), flags}}, [](Window&) {},
                        [id] { return detail::x11::redraw(id); });
}

bool postQuit(WindowId id)
{
    return changeWindow(id, QStringLiteral("postQuit"), {}, [](Window&) {}, [id] { return detail::x11::closeWindow(id); });
}

std::optional<quint32> querySystemParameter(quint32 queryCode)
{
    const auto pair = std::find_if(std::begin(Parameters), std::end(Parameters),
                                   [queryCode](const ParameterPair& entry) { return entry.queryCode == queryCode; });
    if (pair == std::end(Parameters)) {
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    // The display's value wins; the stored value or the table default is used only when the
    // display gives none.
    if (const auto value = displayParameter(pair->queryCode)) {
        return value;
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
    // With a display the value goes only to the display and is not stored; a refusal is reported
    // as access denied.
    if (detail::x11::available()) {
        return setDisplayParameter(pair->queryCode, value) ? true : fail(ErrorAccessDenied, false);
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.systemParameters.insert(pair->queryCode, value);
    return true;
}

std::optional<QString> displayInstance(bool create)
{
    return detail::x11::serverInstance(create);
}

quint32 setThreadExecutionState(quint32 flags)
{
    detail::record(testing::Facility::Desktop, QStringLiteral("setThreadExecutionState"), {},
                   {{QStringLiteral("flags"), flags}});
    const auto previous = t_executionState;
    // Without Continuous the flags are ignored and nothing changes, but the previous state is
    // still returned.
    if (flags & Continuous) {
        t_executionState = flags;
        // The display's screen saver and power saving follow the requirement.
        detail::x11::requireDisplay(flags & DisplayRequired);
    }
    return previous;
}

quint32 threadExecutionState()
{
    return t_executionState;
}

std::optional<QString> threadDesktopName()
{
    if (const auto attached = detail::attachedDesktopName()) {
        return attached;
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    // No stored name gives "Default", while a stored empty name means access denied.
    const auto name = s.desktopName.value_or(QStringLiteral("Default"));
    return name.isEmpty() ? fail(ErrorAccessDenied, std::nullopt) : std::optional<QString>(name);
}

QList<Monitor> monitors()
{
    return detail::x11::monitors();
}

QList<DisplayPath> activeDisplayPaths()
{
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        // Scripted displays return the scripted paths even when that list is empty.
        if (s.displaysScripted) {
            return s.displayPaths;
        }
    }
    QList<DisplayPath> paths;
    for (const auto& monitor : monitors()) {
        for (const auto& output : monitor.outputs) {
            DisplayPath path;
            path.sourceDeviceName = output;
            // A monitor named after its only output tells nothing more than the connector.
            path.monitorFriendlyName = monitor.name == output ? QString() : monitor.name;
            const auto connector = connectorOf(output);
            path.outputTechnology = connector.first;
            path.connectorInstance = connector.second;
            paths.append(path);
        }
    }
    return paths;
}

std::optional<QString> monitorDeviceString(const QString& displayDeviceName)
{
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.displaysScripted) {
            // A scripted lookup that misses reports file not found without consulting the X
            // monitors.
            const auto it = s.monitorDeviceStrings.constFind(displayDeviceName);
            return it != s.monitorDeviceStrings.constEnd() ? std::optional<QString>(*it) : fail(ErrorFileNotFound, std::nullopt);
        }
    }
    // Under X the monitor that shows the output, or the monitor of that name.
    for (const auto& monitor : monitors()) {
        if (monitor.name == displayDeviceName || monitor.outputs.contains(displayDeviceName)) {
            return monitor.name;
        }
    }
    return fail(ErrorFileNotFound, std::nullopt);
}

}
