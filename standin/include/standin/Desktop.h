#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

#include "Standin.h"

// The desktop of the session: its top-level windows, the screen-saver time-outs, the display
// requirement of threads, the name of the thread's desktop and the display devices. With an X
// display (DISPLAY set and reachable) they are the display's: the window manager's client list
// with titles, classes, process ids (_NET_WM_PID), "above" state and opacity; the screen saver's
// time-out and the DPMS phases; the X screen-saver suspension and DPMS for the display
// requirement; the XRandR monitors. Without a display the window list and the display paths are
// empty and the time-outs and execution states live in this process. Tests script windows and
// display paths (standin::testing). Every change is recorded.
namespace standin::desktop
{

using WindowId = quintptr;

// Extended window styles.
enum ExtendedStyle : quint32 {
    TopMost = 0x8,
    Transparent = 0x20,
    // A helper window (tool bar, palette, dock) that is not offered as a window of its own.
    ToolWindow = 0x80,
    Layered = 0x80000
};

// How the attributes of a layered window apply.
enum LayeredFlag : quint32 {
    ColorKey = 0x1,
    Alpha = 0x2
};

enum class ShowCommand {
    Hide = 0,
    Show = 5,
    ShowDefault = 10
};

struct Window
{
    WindowId id = 0;
    ProcessId processId = InvalidProcess;
    QString className;
    QString title;
    quint32 extendedStyle = 0;
    // The attributes of a layered window; layeredFlags 0 means none were set.
    quint32 colorKey = 0;
    quint8 alpha = 255;
    quint32 layeredFlags = 0;
    bool visible = true;
    bool enabled = true;
    // Scripted windows only (the display's are asked through standin::screen): minimised,
    // cloaked, and the bounds with frame in screen coordinates (null: none known).
    bool minimised = false;
    bool cloaked = false;
    QRect frame;
};

// The top-level windows, top of the stack first.
STANDIN_EXPORT QList<Window> windows();
// The first top-level window of that class and, when the title is not null, that title;
// nothing (ErrorFileNotFound) when there is none.
STANDIN_EXPORT std::optional<Window> findWindow(const QString& className, const QString& title = QString());
// The operations on one window fail with ErrorInvalidWindowHandle for an unknown window.
STANDIN_EXPORT bool showWindow(WindowId id, ShowCommand command);
STANDIN_EXPORT bool enableWindow(WindowId id, bool enabled);
STANDIN_EXPORT bool setExtendedStyle(WindowId id, quint32 extendedStyle);
// Nothing (ErrorInvalidParameter) for a window that is not layered or has no attributes yet.
STANDIN_EXPORT std::optional<Window> layeredAttributes(WindowId id);
STANDIN_EXPORT bool setLayeredAttributes(WindowId id, quint32 colorKey, quint8 alpha, quint32 flags);
STANDIN_EXPORT bool redrawWindow(WindowId id, quint32 flags);
// Asks the window's thread to quit.
STANDIN_EXPORT bool postQuit(WindowId id);

// System parameters by the codes of the system's parameter call: the screen-saver time-out
// (query 0x0E, set 0x0F), the low-power (0x4F, 0x51) and the power-off (0x50, 0x52) time-outs in
// seconds, and whether the display's power saving runs at all (0x54, 0x56; 1 or 0: DPMS on or
// off, which the display requirement switches off). An unknown code fails with
// ErrorInvalidParameter.
STANDIN_EXPORT std::optional<quint32> querySystemParameter(quint32 queryCode);
STANDIN_EXPORT bool setSystemParameter(quint32 setCode, quint32 value);

// A file holding "1" or "0" that stands in for the display's DPMS switch, for tests on a display
// without DPMS (Xvfb); the processes started with the variable share it.
inline constexpr char DisplayPowerSavingVariable[] = "CORLAN_STANDIN_DISPLAY_POWER_SAVING";

// The identity of the X server that serves the display now: the same for every process on it,
// another one for a server started later under the same display name (which has none of the
// settings made on the old one). With create, the first asker gives the server one; without,
// nothing when it has none. Nothing without a display.
STANDIN_EXPORT std::optional<QString> displayInstance(bool create);

// Execution state flags of a thread.
enum ExecutionState : quint32 {
    SystemRequired = 0x1,
    DisplayRequired = 0x2,
    Continuous = 0x80000000
};

// Sets the calling thread's execution state; the previous one. With Continuous the state lasts
// until the next call with Continuous, without it the requirement is a one-time reset.
STANDIN_EXPORT quint32 setThreadExecutionState(quint32 flags);
STANDIN_EXPORT quint32 threadExecutionState();

// The name of the desktop the calling thread is on ("Default" unless a test scripts another);
// nothing (ErrorAccessDenied) when scripted empty.
STANDIN_EXPORT std::optional<QString> threadDesktopName();

// Output technologies of a display target.
enum class OutputTechnology : quint32 {
    Other = 0xFFFFFFFF,
    SVideo = 1,
    Dvi = 4,
    Hdmi = 5,
    Lvds = 6,
    DisplayPortExternal = 10,
    DisplayPortEmbedded = 11,
    Miracast = 15,
    Internal = 0x80000000
};

// An active display path: a source (the display device a screen is shown on, such as
// "\\.\DISPLAY1") and its target (the monitor).
struct DisplayPath
{
    QString sourceDeviceName;
    QString monitorFriendlyName;
    OutputTechnology outputTechnology = OutputTechnology::Other;
    quint32 connectorInstance = 0;
};

// A monitor of the X display, by its XRandR name, with the outputs (connectors) it shows on.
struct Monitor
{
    QString name;
    QRect geometry;
    bool primary = false;
    QStringList outputs;
};

// The XRandR monitors; empty without a display.
STANDIN_EXPORT QList<Monitor> monitors();

// The active display paths; empty when none is known. Under X, one per output of each monitor,
// named by the output (as the screens of the windowing system are), the monitor's name as its
// friendly name and the connector kind and number read from the output's name ("HDMI-2").
STANDIN_EXPORT QList<DisplayPath> activeDisplayPaths();
// The description of the first monitor attached to a display device; nothing (ErrorFileNotFound)
// when there is none.
STANDIN_EXPORT std::optional<QString> monitorDeviceString(const QString& displayDeviceName);

}
